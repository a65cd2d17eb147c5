"""A capture's feed as typed batches, with no server and no socket: the captured feed bytes go
straight through the channel module's batch decoder, with the captured product table."""
from __future__ import annotations

import datetime
import logging
import os
from typing import Any, Dict, List, Optional, Union

from tickwire import feeds

from .format import DEFAULT_EXPONENT, Capture, CaptureError, CapturedSession, read_capture
from .replay import feed_sessions

__all__ = ["CaptureBatches", "CapturedConnection", "capture_batches", "created_ns"]

log = logging.getLogger("tickwire.capture")

#: rows per batch
MAX_ROWS = 65536
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class CapturedConnection:
    """The part of a captured feed one connection holds: its connection number, the product
    table its batches were decoded with ({seq: channel.Format}), its batches, and the records cut
    short by its end (or by the damage) that make no row."""

    def __init__(self, conn: int, products: Dict[int, Any], batches: List[Any], dropped: int) -> None:
        self.conn = conn
        self.products = products
        self.batches = batches
        self.dropped = dropped


class CaptureBatches:
    """The batches of a captured feed, its connections one after the other: ``batches``
    (``channel.Batch``, each of one connection, with a last int64 column ``receive_time``: ns
    since the epoch at which the record's last byte was received), and ``error``: the exception
    the feed's line generator raised after their rows, or a :class:`CaptureError` (with its
    ``damage``) when damage ended the capture; None when every connection ended cleanly.
    ``connections`` are the captured connections read, ``dropped`` the records cut short by the
    end of a connection or by the damage: they make no row. ``__arrow_c_stream__`` gives the
    batches to Arrow consumers (pyarrow, polars, DuckDB), ending with that error when there is
    one. ``by_connection`` has the same batches connection by connection
    (:class:`CapturedConnection`), with each one's product table."""

    def __init__(self, feed: str, by_connection: List[CapturedConnection],
                 error: Optional[BaseException]) -> None:
        self.feed = feed
        self.by_connection = by_connection
        self.batches = [b for c in by_connection for b in c.batches]
        self.error = error
        self.connections = [c.conn for c in by_connection]
        self.dropped = sum(c.dropped for c in by_connection)

    @property
    def num_rows(self) -> int:
        return sum(len(b) for b in self.batches)

    @property
    def damaged(self) -> bool:
        return isinstance(self.error, CaptureError) and self.error.damage is not None

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        import channel

        error = None if self.error is None else f"{type(self.error).__name__}: {self.error}"
        return channel._stream_of(self.feed, self.batches, error, receive_time=True)


def created_ns(cap: Capture) -> int:
    """The capture's start in ns since the epoch, from its header's creation time (entry times
    count from it). A header without one (never written so) counts from the epoch."""
    text = cap.header.get("created")
    try:
        created = datetime.datetime.fromisoformat(str(text))
    except ValueError:
        created = None
    if created is None or created.tzinfo is None:
        log.warning("the capture's header has no creation time with its offset (%r): receive "
                    "times count from the epoch", text)
        return 0
    return (created - _EPOCH) // datetime.timedelta(microseconds=1) * 1000


def capture_batches(path: Union[str, "os.PathLike[str]"], feed: str,
                    connection: Optional[int] = None, max_rows: int = MAX_ROWS) -> CaptureBatches:
    """The typed batches of ``feed`` in the capture at ``path``: of connection ``connection``,
    or of every connection that holds the feed, in order (see :class:`CaptureBatches`)."""
    import channel

    if feed not in feeds.NAMES:
        raise CaptureError(f"no feed {feed!r}")
    cap = read_capture(path)
    sessions: List[CapturedSession]
    if connection is not None:
        try:
            sessions = [cap.session(connection)]
        except CaptureError as exc:
            if cap.damage is None:
                raise
            raise CaptureError(f"{exc} (damaged capture: {cap.damage})", cap.damage) from None
    else:
        sessions = feed_sessions(cap, feed)
        if not sessions:
            raise CaptureError(f"the capture holds no connection with the {feed} feed"
                               + ("" if cap.damage is None else f" (damaged capture: {cap.damage})"),
                               cap.damage)
    start = created_ns(cap)
    read: List[CapturedConnection] = []
    error: Optional[BaseException] = None
    for session in sessions:
        products = {seq: channel.Format(DEFAULT_EXPONENT if exp is None else exp, code)
                    for code, exp, seq in session.table}
        chunks = [(start + when, chunk) for when, chunk in session.chunks]
        got, error, cut = channel._decode_chunks(feed, chunks, products, max_rows)
        read.append(CapturedConnection(session.conn, products, got, cut))
        if error is not None:
            break   # the line generator ends there: nothing after it is the session's
    if error is None and cap.damage is not None:
        error = CaptureError(f"damaged capture: {cap.damage}", cap.damage)
    return CaptureBatches(feed, read, error)
