"""Capture files: record what a quote server sends, and serve it again.

:class:`RecordProxy` is a transparent loopback TCP proxy between a host script
and a quote server. It forwards every byte unchanged in both directions and
writes what the server sends, with receive times, to a capture file, along
with the session's product type, subscription and product format table. The
client's login line (account and password digest) is never written: only
the fact that a login happened.

:func:`replay_server` builds a quote server stand-in that answers the usual
login, status commands and subscription and then plays a captured feed,
paced as captured (``speed`` times faster) or as fast as the client reads.

Capture format, version 1 (integers big-endian)::

    magic    8 bytes   b"TWCAPTUR"
    version  2 bytes   1
    entries, to the end of the file, each:
      kind     1 byte    ASCII letter, below
      conn     2 bytes   connection number, 0 for the first client
      time     8 bytes   nanoseconds since the capture started (monotonic)
      length   4 bytes   payload size
      payload  length bytes

    kind  payload
    H     JSON header: {"created": ISO 8601 local time of the start,
          "upstream": "host:port", "format": "tickwire capture"}; first entry
    O     connection opened (empty)
    L     the client logged in (empty: the login line is not kept)
    R     server bytes answering the client's latest message (raw)
    C     a client message other than login and subscription: JSON {"text": ...}
    S     a subscription: JSON {"records": [[seq, code], ...]}
    P     product format table of the subscription: JSON
          {"rows": [[code, exponent or null, seq], ...]}
    F     feed bytes: server bytes that answer nothing (raw, as received)
    X     connection closed: JSON {"by": "client" | "server"}

A reader skips kinds it does not know, so later versions can add kinds
without breaking version 1 readers.
"""
from __future__ import annotations

import datetime
import json
import os
import socket
import struct
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import IO, Any, BinaryIO, Dict, Iterator, List, Optional, Tuple

from tickwire.sim.service import BoundedService, join_others, shutdown
from tickwire.sim.quote_server import (
    DEFAULT_PRODUCT_TYPES,
    END,
    SUBSCRIPTION_RECORD_SIZE,
    QuoteServer,
    Session,
    parse_subscription,
)

__all__ = [
    "MAGIC",
    "VERSION",
    "Entry",
    "Capture",
    "CaptureWriter",
    "CaptureError",
    "RecordProxy",
    "read_capture",
    "replay_server",
    "replay_feed",
    "fetch_format_table",
]

MAGIC = b"TWCAPTUR"
VERSION = 1
_FILE_HEAD = struct.Struct(">8sH")
_ENTRY_HEAD = struct.Struct(">cHQI")

FORMAT_PATH = "/api/orvane_1/orvane/format.php"
DEFAULT_API_HOST = "api.quote-service.test"
DEFAULT_EXPONENT = 2

_RECV_SIZE = 65536
_ACCEPT_POLL = 0.1
_TABLE_TIMEOUT = 10.0
_PACING_SLICE = 0.2
_ACCEPTED = b"1"


class CaptureError(ValueError):
    """The file is not a capture this version can read, or holds no feed."""


@dataclass
class Entry:
    kind: str
    conn: int
    time_ns: int
    payload: bytes

    def json(self) -> Any:
        return json.loads(self.payload.decode("utf-8"))


# -- writing and reading -------------------------------------------------------

class CaptureWriter:
    """Appends entries to a capture file; safe to share between threads."""

    def __init__(self, out: BinaryIO, upstream: str = "") -> None:
        self._out = out
        self._lock = threading.Lock()
        self._t0 = time.monotonic_ns()
        out.write(_FILE_HEAD.pack(MAGIC, VERSION))
        self.write("H", 0, json.dumps({
            "format": "tickwire capture",
            "created": datetime.datetime.now().astimezone().isoformat(timespec="microseconds"),
            "upstream": upstream,
        }).encode("utf-8"), time_ns=0)

    def write(self, kind: str, conn: int, payload: bytes = b"", time_ns: Optional[int] = None) -> None:
        with self._lock:
            if self._out.closed:
                return
            when = time.monotonic_ns() - self._t0 if time_ns is None else time_ns
            self._out.write(_ENTRY_HEAD.pack(kind.encode("ascii"), conn, when, len(payload)))
            self._out.write(payload)
            self._out.flush()

    def write_json(self, kind: str, conn: int, value: Any) -> None:
        self.write(kind, conn, json.dumps(value, ensure_ascii=False).encode("utf-8"))

    def close(self) -> None:
        with self._lock:
            self._out.close()


@dataclass
class Capture:
    header: Dict[str, Any]
    entries: List[Entry] = field(default_factory=list)

    def connections(self) -> List[int]:
        return sorted({e.conn for e in self.entries if e.kind == "O"})

    def session(self, conn: Optional[int] = None) -> "CapturedSession":
        """The first subscription of connection ``conn`` (default: the first connection
        that received feed bytes)."""
        if conn is None:
            with_feed = [e.conn for e in self.entries if e.kind == "F"]
            if not with_feed:
                raise CaptureError("the capture holds no feed bytes")
            conn = with_feed[0]
        mine = [e for e in self.entries if e.conn == conn]
        out = CapturedSession(conn=conn)
        last_text: Optional[str] = None
        subscribed = False
        for i, e in enumerate(mine):
            if e.kind in ("C", "S") and subscribed:
                break  # the next exchange: this subscription's feed is over
            if e.kind == "C":
                last_text = e.json()["text"]
                nxt = mine[i + 1] if i + 1 < len(mine) else None
                if nxt is not None and nxt.kind == "R":
                    out.replies.setdefault(last_text, nxt.payload)
            elif e.kind == "S":
                out.ptype = last_text
                if last_text is not None:
                    out.replies.pop(last_text, None)  # the product type, not a status command
                out.records = [(int(seq), str(code)) for seq, code in e.json()["records"]]
                subscribed = True
            elif e.kind == "F" and subscribed:
                out.chunks.append((e.time_ns, e.payload))
        if not subscribed:
            raise CaptureError(f"connection {conn} has no subscription")
        # the table is fetched while the feed runs: its entry may come after feed bytes
        tables = [e.json()["rows"] for e in mine if e.kind == "P"]
        if tables:
            out.table = [(str(c), None if x is None else int(x), int(s)) for c, x, s in tables[0]]
        else:
            out.table = [(code, None, seq) for seq, code in out.records]
        return out


@dataclass
class CapturedSession:
    conn: int
    ptype: Optional[str] = None
    records: List[Tuple[int, str]] = field(default_factory=list)
    #: (code, exponent or None, seq)
    table: List[Tuple[str, Optional[int], int]] = field(default_factory=list)
    #: status command text -> the reply captured for it
    replies: Dict[str, bytes] = field(default_factory=dict)
    #: (receive time ns, bytes) of the feed, in order
    chunks: List[Tuple[int, bytes]] = field(default_factory=list)

    def catalogue(self) -> Dict[str, Tuple[int, int]]:
        """The product table as a web API catalogue {code: (exponent, seq)}."""
        return {code: (DEFAULT_EXPONENT if exp is None else exp, seq) for code, exp, seq in self.table}

    @property
    def feed_bytes(self) -> bytes:
        return b"".join(chunk for _, chunk in self.chunks)


def read_capture(path: "os.PathLike[str] | str") -> Capture:
    with open(path, "rb") as f:
        return _read(f)


def _read(f: IO[bytes]) -> Capture:
    head = f.read(_FILE_HEAD.size)
    if len(head) < _FILE_HEAD.size:
        raise CaptureError("not a tickwire capture (file too short)")
    magic, version = _FILE_HEAD.unpack(head)
    if magic != MAGIC:
        raise CaptureError("not a tickwire capture (bad magic)")
    if version != VERSION:
        raise CaptureError(f"capture version {version}; this tickwire reads version {VERSION}")
    entries: List[Entry] = []
    while True:
        raw = f.read(_ENTRY_HEAD.size)
        if not raw:
            break
        if len(raw) < _ENTRY_HEAD.size:
            break  # a capture cut short while writing: keep what is whole
        kind, conn, when, length = _ENTRY_HEAD.unpack(raw)
        payload = f.read(length)
        if len(payload) < length:
            break
        entries.append(Entry(kind.decode("ascii", "replace"), conn, when, payload))
    if not entries or entries[0].kind != "H":
        raise CaptureError("capture without header")
    return Capture(header=entries[0].json(), entries=entries[1:])


# -- the recording proxy ---------------------------------------------------------

def fetch_format_table(api_host: str, codes: List[str],
                       timeout: float = _TABLE_TIMEOUT) -> List[Tuple[str, int, int]]:
    """The product format table for ``codes`` from the web API, as the channel asks
    for it (HTTPS, the environment's proxy and CA settings apply)."""
    import requests

    reply = requests.post(f"https://{api_host}{FORMAT_PATH}", data={"product": "|".join(codes)},
                          timeout=timeout)
    rows = []
    for row in reply.text.split("|"):
        fields = row.split(",")
        if len(fields) >= 3:
            rows.append((fields[0], int(fields[1]), int(fields[2])))
    return rows


class _Link:
    """State of one proxied connection, shared by its two pumping threads."""

    def __init__(self, conn: int, client: socket.socket, server: socket.socket) -> None:
        self.conn = conn
        self.client = client
        self.server = server
        self.lock = threading.Lock()
        self.pending = bytearray()   # client bytes not yet answered
        self.logged_in = False
        self.last_reply = b""
        self.closed_by: Optional[str] = None


class RecordProxy(BoundedService):
    """Loopback proxy that records a quote server's side of every connection.

    ``upstream``: (host, port) of the quote server; ``listen``: loopback (host,
    port), port 0 picks one; ``out``: capture file path; ``api_host``: web API
    host asked for the product table of each subscription (None: not asked,
    the table then lacks exponents); ``lifetime``: seconds after which the
    proxy stops by itself.
    """

    def __init__(self, upstream: Tuple[str, int], out: "os.PathLike[str] | str",
                 listen: Tuple[str, int] = ("127.0.0.1", 0), *,
                 api_host: Optional[str] = DEFAULT_API_HOST, lifetime: float = 3600.0,
                 log: Optional[IO[str]] = None) -> None:
        self.upstream = upstream
        self.listen = listen
        self.out = out
        self.api_host = api_host
        self.lifetime = lifetime
        self.log = log
        self.connections = 0
        self.errors: List[str] = []
        self._stopping = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._writer: Optional[CaptureWriter] = None
        self._threads: List[threading.Thread] = []
        self._links: List[_Link] = []
        self._lock = threading.Lock()

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "RecordProxy":
        host, port = self.listen
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            lst.bind((host, port))
        except OSError:
            lst.close()
            raise
        lst.listen(16)
        lst.settimeout(_ACCEPT_POLL)
        self._listener = lst
        self.listen = lst.getsockname()[:2]
        self._writer = CaptureWriter(open(self.out, "wb"), f"{self.upstream[0]}:{self.upstream[1]}")
        self._spawn(self._accept_loop, "record-accept")
        self._arm_lifetime()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._disarm_lifetime()
        with self._lock:
            links = list(self._links)
            threads = list(self._threads)
        for link in links:
            for sock in (link.client, link.server):
                shutdown(sock)
        join_others(threads)
        if self._listener is not None:
            self._listener.close()
        if self._writer is not None:
            self._writer.close()

    @property
    def address(self) -> Tuple[str, int]:
        return (str(self.listen[0]), int(self.listen[1]))

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Block until the proxy stops (or ``timeout``); True when stopped."""
        return self._stopping.wait(timeout)

    # -- work ---------------------------------------------------------------

    def _spawn(self, target: Any, name: str, *args: Any) -> None:
        t = threading.Thread(target=target, args=args, name=name, daemon=True)
        with self._lock:
            self._threads = [x for x in self._threads if x.is_alive()]
            self._threads.append(t)
        t.start()

    def _note(self, text: str) -> None:
        self.errors.append(text)
        if self.log is not None:
            print(f"tickwire record: {text}", file=self.log, flush=True)

    def _accept_loop(self) -> None:
        assert self._listener is not None and self._writer is not None
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            client.settimeout(None)
            try:
                server = socket.create_connection(self.upstream, timeout=10)
                server.settimeout(None)
            except OSError as exc:
                self._note(f"cannot reach upstream {self.upstream[0]}:{self.upstream[1]}: {exc}")
                client.close()
                continue
            for sock in (client, server):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                link = _Link(self.connections, client, server)
                self.connections += 1
                self._links.append(link)
            self._writer.write("O", link.conn)
            self._spawn(self._pump_client, f"record-client-{link.conn}", link)
            self._spawn(self._pump_server, f"record-server-{link.conn}", link)

    def _pump_client(self, link: _Link) -> None:
        try:
            while True:
                data = link.client.recv(_RECV_SIZE)
                if not data:
                    link.closed_by = link.closed_by or "client"
                    break
                with link.lock:
                    # noted before it is forwarded, so that the reply finds it
                    link.pending += data
                link.server.sendall(data)
        except OSError:
            link.closed_by = link.closed_by or "client"
        finally:
            shutdown(link.server)

    def _pump_server(self, link: _Link) -> None:
        assert self._writer is not None
        try:
            while True:
                data = link.server.recv(_RECV_SIZE)
                if not data:
                    link.closed_by = link.closed_by or "server"
                    break
                with link.lock:
                    request = bytes(link.pending)
                    link.pending.clear()
                    self._classify(link, request, data)
                link.client.sendall(data)
        except OSError:
            link.closed_by = link.closed_by or "server"
        finally:
            shutdown(link.client)
            self._writer.write_json("X", link.conn, {"by": link.closed_by or "server"})

    def _classify(self, link: _Link, request: bytes, data: bytes) -> None:
        """Write what the server sent, and first the client message it answers."""
        assert self._writer is not None
        w = self._writer
        if not request:
            w.write("F", link.conn, data)
            return
        if not link.logged_in:
            link.logged_in = True
            w.write("L", link.conn)  # never the line itself: it carries the password digest
        elif link.last_reply == _ACCEPTED and request.endswith(END):
            recs = parse_subscription(request[:-len(END)], SUBSCRIPTION_RECORD_SIZE)
            w.write_json("S", link.conn, {"records": recs})
            self._spawn(self._fetch_table, f"record-table-{link.conn}", link.conn, recs)
        else:
            w.write_json("C", link.conn, {"text": request.decode("utf-8", "replace")})
        w.write("R", link.conn, data)
        link.last_reply = data

    def _fetch_table(self, conn: int, recs: List[Tuple[int, str]]) -> None:
        assert self._writer is not None
        rows: List[Tuple[str, Optional[int], int]] = [(code, None, seq) for seq, code in recs]
        if self.api_host:
            try:
                rows = list(fetch_format_table(self.api_host, [code for _, code in recs]))
            except Exception as exc:  # noqa: BLE001 - a missing table must not stop the recording
                self._note(f"product table not fetched ({type(exc).__name__}: {exc}); "
                           f"exponents left out")
        self._writer.write_json("P", conn, {"rows": rows})


# -- replay ---------------------------------------------------------------------

def replay_feed(chunks: List[Tuple[int, bytes]], speed: Optional[float] = 1.0,
                stop: Optional[threading.Event] = None) -> Iterator[bytes]:
    """The captured feed chunks, paced as received (``speed`` times faster; None:
    no pacing). Each chunk goes out with one write, as it came in."""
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
                time.sleep(min(left, _PACING_SLICE))
        if stop.is_set():
            return
        yield chunk


def replay_server(session: CapturedSession, *, speed: Optional[float] = 1.0,
                  accounts: Optional[Dict[str, str]] = None, port: int = 0,
                  lifetime: float = 3600.0, stop: Optional[threading.Event] = None,
                  feed_delay: float = 0.2) -> QuoteServer:
    """A quote server (not started) that serves ``session``'s feed to every client
    after login and subscription, then closes the connection. The captured product
    type is accepted (with the usual ones); status commands get the captured replies.
    ``feed_delay`` separates the acknowledgment from the feed: the client reads the
    acknowledgment with one read, which must not pick up feed bytes."""
    types = set(DEFAULT_PRODUCT_TYPES)
    if session.ptype is not None:
        types.add(session.ptype)
    commands: Dict[str, Any] = {text: reply for text, reply in session.replies.items()
                                if text not in types}
    chunks = list(session.chunks)

    def feed(_: Session) -> Iterator[bytes]:
        return replay_feed(chunks, speed, stop)

    kwargs: Dict[str, Any] = {}
    if accounts is not None:
        kwargs["accounts"] = accounts
    return QuoteServer(port=port, commands=commands, product_types=types, feed=feed,
                       end="close", feed_delay=feed_delay, lifetime=lifetime, **kwargs)


if __name__ == "__main__":  # pragma: no cover - a quick look at a capture
    cap = read_capture(sys.argv[1])
    print(json.dumps(cap.header))
    for e in cap.entries:
        print(e.kind, e.conn, e.time_ns, len(e.payload))
