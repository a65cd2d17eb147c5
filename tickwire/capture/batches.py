"""A capture's feed as typed batches, with no server and no socket: the captured feed bytes go
straight through the channel module's batch decoder, with the captured product table."""
from __future__ import annotations

import os
from typing import Any, List, Optional, Union

from tickwire import feeds

from .format import DEFAULT_EXPONENT, CaptureError, CapturedSession, read_capture
from .replay import feed_of_ptype

__all__ = ["CaptureBatches", "capture_batches", "session_of"]

#: rows per batch
MAX_ROWS = 65536


class CaptureBatches:
    """The batches of one captured connection's feed: ``batches`` (``channel._Batch``), and
    ``error``, the exception the feed's line generator raised after their rows (None when the
    feed ended cleanly). ``__arrow_c_stream__`` gives them to Arrow consumers (pyarrow, polars,
    DuckDB), ending with that error when there is one."""

    def __init__(self, feed: str, batches: List[Any], error: Optional[BaseException]) -> None:
        self.feed = feed
        self.batches = batches
        self.error = error

    @property
    def num_rows(self) -> int:
        return sum(len(b) for b in self.batches)

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        import channel

        error = None if self.error is None else f"{type(self.error).__name__}: {self.error}"
        return channel._stream_of(self.feed, self.batches, error)


def session_of(path: Union[str, "os.PathLike[str]"], feed: str,
               connection: Optional[int] = None) -> CapturedSession:
    """The captured session to read: ``connection``, or the first connection whose subscription
    ``feed`` decodes and that received feed bytes."""
    if feed not in feeds.NAMES:
        raise CaptureError(f"no feed {feed!r}")
    cap = read_capture(path)
    if connection is not None:
        return cap.session(connection)
    for conn in cap.connections():
        try:
            session = cap.session(conn)
        except CaptureError:
            continue
        if session.chunks and session.ptype is not None and feed_of_ptype(session.ptype) in (feed, None):
            return session
    raise CaptureError(f"the capture holds no connection with the {feed} feed")


def capture_batches(path: Union[str, "os.PathLike[str]"], feed: str,
                    connection: Optional[int] = None, max_rows: int = MAX_ROWS) -> CaptureBatches:
    """The typed batches of ``feed`` in the capture at ``path`` (see :class:`CaptureBatches`)."""
    import channel

    session = session_of(path, feed, connection)
    products = {seq: channel.Format(DEFAULT_EXPONENT if exp is None else exp, code)
                for code, exp, seq in session.table}
    batches, error = channel._decode_records(feed, session.feed_bytes, products, max_rows)
    return CaptureBatches(feed, batches, error)
