"""Helpers shared by the feed tests (no tests here).

``logged_in(server)`` connects a Channel to a loopback quote server and logs in.
``ByteSource`` stands in for the channel's socket: it serves a fixed byte string through
``recv_into``/``recv`` like a socket whose peer wrote it and then closed, in chunks of at most
``chunk`` bytes, and records every size asked for (to check that nothing is read ahead).
"""
from __future__ import annotations

import contextlib
import io
from typing import Dict, Iterator, List, Optional, Tuple

import channel
from tickwire.sim import QuoteServer, subscription_record

ACCOUNT = ("demo", "demo-password")


def logged_in(server: QuoteServer) -> "channel.Channel":
    ch = channel.Channel(*server.address, *ACCOUNT)
    assert ch.rtn_status == 1
    return ch


class ByteSource:
    def __init__(self, data: bytes, chunk: Optional[int] = None) -> None:
        self.data = bytes(data)
        self.pos = 0
        self.chunk = chunk
        self.asked: List[int] = []

    def _take(self, n: int) -> bytes:
        self.asked.append(n)
        if self.chunk is not None:
            n = min(n, self.chunk)
        piece = self.data[self.pos:self.pos + n]
        self.pos += len(piece)
        return piece

    def recv_into(self, buffer, nbytes: int = 0) -> int:
        piece = self._take(nbytes or len(buffer))
        buffer[:len(piece)] = piece
        return len(piece)

    def recv(self, n: int) -> bytes:
        return self._take(n)


def stream_with(ch: "channel.Channel", feed: str, data: bytes, products: dict,
                chunk: Optional[int] = None) -> "tuple[list, str, ByteSource]":
    """Run one feed over ``data`` (then a close); returns (lines, printed text, source)."""
    src = ByteSource(data, chunk)
    saved = ch.s
    ch.s = src
    ch.products = products
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            lines = list(getattr(ch, feed)())
    finally:
        ch.s = saved
    return lines, out.getvalue(), src


def first_line(ch: "channel.Channel", feed: str, record: bytes, divisor: object = 2,
               code: object = "ABC", seq: int = 1) -> str:
    """The line of one record (the stream then sees a close)."""
    lines, _, _ = stream_with(ch, feed, record, {seq: channel.Format(divisor, code)})
    assert len(lines) == 1, lines
    return lines[0]


@contextlib.contextmanager
def served_channel(**options: object) -> Iterator["channel.Channel"]:
    server = QuoteServer(**options).start()
    try:
        ch = logged_in(server)
        try:
            yield ch
        finally:
            ch.close()
    finally:
        server.stop()


def subscribe(ch: "channel.Channel", code: str = "ABC", seq: int = 1, *, ptype: str = "I020",
              products: Optional[Dict[int, Tuple[int, str]]] = None) -> None:
    """Subscribe products on the wire (what set_product_info sends, without the web API) and
    give the channel its product table: ``products`` as {seq: (exponent, code)}, or the one
    product ``code`` (exponent 2) numbered ``seq``."""
    table = products if products is not None else {seq: (2, code)}
    ch.s.sendall(ptype.encode())
    assert ch.s.recv(256) == b"1"
    ch.s.sendall(b"".join(subscription_record(n, c) for n, (_, c) in table.items()) + b"end")
    assert ch.s.recv(256) == b"1"
    ch.products = {n: channel.Format(e, c) for n, (e, c) in table.items()}
