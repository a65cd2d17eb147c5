"""Serve a capture again, or print its lines offline.

:func:`replay_server` builds a quote server stand-in that answers the usual login, the captured
status commands and the captured product type only, then plays the captured feed, paced as
captured (``speed`` times faster) or as fast as the client reads.

:func:`replay_lines` is the offline replay: an in-process replay server on loopback, a real
``channel.Channel`` logged in to it, the captured subscription, and the captured product table
set on the channel; the lines come from the channel's own feed decoder, so they are the lines the
original session produced.
"""
from __future__ import annotations

import secrets
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Tuple

from tickwire import feeds
from tickwire.sim.quote_server import END, QuoteServer, Session, subscription_record

from .format import DEFAULT_EXPONENT, Capture, CaptureError, CapturedSession

__all__ = ["replay_feed", "replay_server", "replay_lines", "feed_of_ptype", "feed_sessions",
           "table_warning", "SimReplay", "sim_replay"]

_PACING_SLICE = 0.2
_ACCEPTED = b"1"
_REPLAY_LIFETIME = 7 * 24 * 3600.0   # the offline server lives as long as the longest capture
_REPLAY_ACCOUNT = "replay"


def feed_of_ptype(ptype: str) -> Optional[str]:
    """The feed that decodes product type ``ptype``, or None when the registry has none."""
    feed = feeds.of_ptype(ptype)
    return None if feed is None else feed.name


def feed_sessions(cap: Capture, feed: str) -> List[CapturedSession]:
    """The sessions of ``cap`` that carry ``feed``, in connection order: every connection whose
    subscription ``feed`` decodes (its product type's feed, or a type the registry does not know)
    and that received feed bytes. A reconnecting client's connections follow one another."""
    out = []
    for conn in cap.connections():
        try:
            session = cap.session(conn)
        except CaptureError:
            continue   # never subscribed
        if session.chunks and session.ptype is not None and feed_of_ptype(session.ptype) in (feed, None):
            out.append(session)
    return out


def table_warning(path: str, session: CapturedSession) -> str:
    """What to say of a session whose capture lacks its product table."""
    return (f"{path} holds no product table for connection {session.conn}: prices are shown "
            f"with exponent {DEFAULT_EXPONENT}, which may not be theirs")


def replay_feed(chunks: List[Tuple[int, bytes]], speed: Optional[float] = 1.0,
                stop: Optional[threading.Event] = None) -> Iterator[bytes]:
    """The captured feed chunks, paced as received (``speed`` times faster; None: no pacing).
    Each chunk goes out with one write, as it came in. The capture reader bounds the times, so
    no wait is longer than a capture can last."""
    stop = stop or threading.Event()
    if not chunks:
        return
    t0 = time.monotonic()
    first = chunks[0][0]
    for when, chunk in chunks:
        if speed is not None:
            due = t0 + (when - first) / 1e9 / speed
            while not stop.is_set():
                left = due - time.monotonic()
                if left <= 0:
                    break
                stop.wait(min(left, _PACING_SLICE))
        if stop.is_set():
            return
        yield chunk


def replay_server(session: CapturedSession, *, speed: Optional[float] = 1.0,
                  accounts: Optional[Dict[str, str]] = None, port: int = 0,
                  lifetime: float = 3600.0, stop: Optional[threading.Event] = None,
                  feed_delay: float = 0.2) -> QuoteServer:
    """A quote server (not started) that serves ``session``'s feed to every client after login
    and subscription, then closes the connection. Only the captured product type is accepted:
    the capture holds no feed for any other. Status commands get the captured replies.
    ``feed_delay`` separates the acknowledgment from the feed: a client that reads the
    acknowledgment with one read must not pick up feed bytes."""
    if session.ptype is None:
        raise CaptureError(f"connection {session.conn} has no product type")
    ptype = session.ptype
    commands: Dict[str, bytes] = {text: reply for text, reply in session.replies.items()
                                  if text != ptype}
    chunks = list(session.chunks)

    def feed(_: Session) -> Iterator[bytes]:
        return replay_feed(chunks, speed, stop)

    kwargs: Dict[str, Any] = {}
    if accounts is not None:
        kwargs["accounts"] = accounts
    return QuoteServer(port=port, commands=commands, product_types=(ptype,), feed=feed,
                       end="close", feed_delay=feed_delay, lifetime=lifetime, **kwargs)


def replay_lines(session: CapturedSession, feed: str,
                 on_cut: Optional[Callable[[], None]] = None) -> Iterator[str]:
    """The lines ``feed`` of the channel module makes of ``session``'s captured feed.

    The channel prints ``disconnected`` when the feed ends (the capture's end), as it did in
    the original session. A record cut short by the end of the captured feed (the connection
    closed, or damage ended the capture, in the middle of it) gives no line: ``on_cut`` is
    called instead."""
    import channel

    if feed not in feeds.NAMES:
        raise CaptureError(f"no feed {feed!r}")
    if session.ptype is None:
        raise CaptureError(f"connection {session.conn} has no product type")
    # a throwaway account: the server lives on loopback only for this replay
    password = secrets.token_hex(16)
    # the acknowledgment is read here with an exact size, so the feed may follow at once
    server = replay_server(session, speed=None, accounts={_REPLAY_ACCOUNT: password},
                           lifetime=_REPLAY_LIFETIME, feed_delay=0.0).start()
    try:
        ch = channel.Channel(*server.address, _REPLAY_ACCOUNT, password)
        try:
            if getattr(ch, "rtn_status", None) != 1:
                raise CaptureError("the replay server refused the login")
            _subscribe(ch.s, session)
            ch.products = {seq: channel.Format(DEFAULT_EXPONENT if exp is None else exp, code)
                           for code, exp, seq in session.table}
            lines = getattr(ch, feed)()
            try:
                for line in lines:
                    if not ch.last_record_whole:   # made from the bytes that came: no record
                        if on_cut is not None:
                            on_cut()
                        continue
                    yield line
            finally:
                lines.close()
        finally:
            ch.close()
    finally:
        server.stop()


def _subscribe(sock: Any, session: CapturedSession) -> None:
    """What the channel's subscription sends, with the captured records instead of a
    format table fetched over HTTPS."""
    assert session.ptype is not None
    sock.sendall(session.ptype.encode("utf-8"))
    if _recv_exactly(sock, len(_ACCEPTED)) != _ACCEPTED:
        raise CaptureError(f"the replay server refused product type {session.ptype}")
    sock.sendall(b"".join(subscription_record(seq, code) for seq, code in session.records) + END)
    if _recv_exactly(sock, len(_ACCEPTED)) != _ACCEPTED:
        raise CaptureError("the replay server did not acknowledge the subscription")


def _recv_exactly(sock: Any, size: int) -> bytes:
    data = b""
    while len(data) < size:   # at most `size` rounds: each one returns a byte or ends
        got = sock.recv(size - len(data))
        if not got:
            break
        data += got
    return bytes(data)


@dataclass
class SimReplay:
    """What ``sim --replay`` serves, and what it tells its user."""

    server: QuoteServer              # not started
    catalogue: Dict[str, Tuple[int, int]]
    ptype: str
    #: what to stream this capture with: its feed, or "FEED --ptype T" when the registry has none
    hint_feed: str
    products: List[str]
    #: one line each, for stderr
    warnings: List[str]
    damaged: bool


def sim_replay(path: str, cap: Capture, session: CapturedSession, *, speed: Optional[float],
               accounts: Optional[Mapping[str, str]], port: int, lifetime: float,
               stop: threading.Event, feed_delay: float) -> SimReplay:
    """The replay server of ``sim --replay`` for ``session`` of ``cap`` (read from ``path``)."""
    assert session.ptype is not None
    warnings = [] if session.has_table else [table_warning(path, session)]
    if cap.damage is not None:
        warnings.append(f"damaged capture: {cap.damage}; serving the intact part before it")
    server = replay_server(session, speed=speed, accounts=None if accounts is None else dict(accounts),
                           port=port, lifetime=lifetime, stop=stop, feed_delay=feed_delay)
    return SimReplay(server=server, catalogue=session.catalogue(), ptype=session.ptype,
                     hint_feed=feed_of_ptype(session.ptype) or f"FEED --ptype {session.ptype}",
                     products=[code for _, code in session.records], warnings=warnings,
                     damaged=cap.damage is not None)
