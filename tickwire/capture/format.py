"""The capture file: what a quote server sent, with receive times, entry by entry.

Capture format, version 2 (integers big-endian)::

    magic    8 bytes   b"TWCAPTUR"
    version  2 bytes   2
    entries, to the end of the file, each:
      kind     1 byte    ASCII letter, below
      conn     2 bytes   connection number: 0 for the first client, then 1, 2, ...
      time     8 bytes   nanoseconds since the capture started (monotonic clock)
      length   4 bytes   payload size, at most MAX_PAYLOAD
      check    4 bytes   CRC-32 of the 15 bytes kind..length followed by the payload
      payload  length bytes

    kind  payload
    H     JSON header: {"created": ISO 8601 local time of the start,
          "upstream": "host:port", "format": "tickwire capture"}; first entry, time 0
    O     connection opened (empty); connections are numbered in the order they open
    L     the client logged in (empty: the login line is not kept)
    R     server bytes answering the client's latest message (raw)
    C     a client message other than login and subscription: JSON {"text": ...}
    S     a subscription: JSON {"records": [[seq, code], ...]}
    P     product format table of the subscription: JSON
          {"rows": [[code, exponent or null, seq], ...]}
    F     feed bytes: server bytes that answer nothing (raw, as received)
    X     connection closed: JSON {"by": "client" | "server"}
    E     closing entry, last in the file: JSON {"entries": entries before it, header included}

Times never go back and stay below MAX_TIME_NS. A reader stops at the first entry that breaks a
rule (a checksum that does not match, an entry cut short, a time that goes back or out of range,
a connection never opened, a payload that is not what its kind says) and reports it as the
capture's damage; everything before it is intact and usable, nothing after it is used. A file
that ends without its closing entry was cut short (the recorder was killed, the disk filled).
With a valid checksum a kind this reader does not know is kept and ignored, so later versions can
add kinds.

Version 1 is the same without the check field and without the closing entry. It is still read,
with every rule that does not need the checksum; its kinds are the fixed set above but E, so an
unknown kind there is damage.
"""
from __future__ import annotations

import contextlib
import datetime
import json
import os
import struct
import threading
import time
import zlib
from dataclasses import dataclass, field
from typing import IO, Any, BinaryIO, Dict, List, Optional, Tuple, Union

__all__ = [
    "MAGIC",
    "VERSION",
    "READABLE_VERSIONS",
    "MAX_PAYLOAD",
    "MAX_TIME_NS",
    "DEFAULT_EXPONENT",
    "Entry",
    "Damage",
    "Capture",
    "CapturedSession",
    "CaptureWriter",
    "CaptureError",
    "read_capture",
]

MAGIC = b"TWCAPTUR"
VERSION = 2
READABLE_VERSIONS = (1, 2)
_FILE_HEAD = struct.Struct(">8sH")
_ENTRY_HEAD = struct.Struct(">cHQI")   # kind, conn, time, length; version 2 adds the check
_CHECK = struct.Struct(">I")
_ENTRY_HEAD_V2_SIZE = _ENTRY_HEAD.size + _CHECK.size

#: The largest payload a writer produces (a subscription of every sequence number fits easily);
#: a longer length field is damage, never a reason to read megabytes.
MAX_PAYLOAD = 16 * 1024 * 1024
#: Captures last at most a week: a time beyond it is damage, so a paced replay never waits longer.
MAX_TIME_NS = 7 * 24 * 3600 * 10**9
#: Exponent a replay uses for a product the capture has no table row for.
DEFAULT_EXPONENT = 2

PathLike = Union["os.PathLike[str]", str]

_HEADER, _OPENED, _LOGIN, _REPLY, _COMMAND = "H", "O", "L", "R", "C"
_SUBSCRIPTION, _TABLE, _FEED, _CLOSED, _END = "S", "P", "F", "X", "E"
_V1_KINDS = frozenset("HOLRCSPFX")
_EMPTY_KINDS = frozenset((_OPENED, _LOGIN))
_MAX_SEQ = 0xFFFF


class CaptureError(ValueError):
    """The file is not a capture this version can read, or holds no usable session.

    ``damage`` is set when the reason is damage: the header itself could not be trusted."""

    def __init__(self, message: str, damage: Optional["Damage"] = None) -> None:
        super().__init__(message)
        self.damage = damage


@dataclass
class Entry:
    kind: str
    conn: int
    time_ns: int
    payload: bytes
    #: the decoded payload of a JSON kind, None otherwise
    value: Any = None

    def json(self) -> Any:
        return self.value


@dataclass(frozen=True)
class Damage:
    """The first entry a reader could not trust: it and everything after it are left out."""

    index: int      # entry number, the header being 0
    offset: int     # byte offset of the entry in the file
    reason: str

    def __str__(self) -> str:
        return f"entry {self.index} at byte {self.offset}: {self.reason}"


# -- writing ---------------------------------------------------------------------------

class CaptureWriter:
    """Appends entries to a capture file; safe to share between threads.

    ``close()`` writes the closing entry: a file without it reads as cut short."""

    def __init__(self, out: BinaryIO, upstream: str = "") -> None:
        self._out = out
        self._lock = threading.Lock()
        self._t0 = time.monotonic_ns()
        self.entries = 0
        self.feed_bytes = 0
        self.connections = 0
        #: the first failure to write: nothing is written after it
        self.error: Optional[OSError] = None
        out.write(_FILE_HEAD.pack(MAGIC, VERSION))
        self.write_json(_HEADER, 0, {
            "format": "tickwire capture",
            "created": datetime.datetime.now().astimezone().isoformat(timespec="microseconds"),
            "upstream": upstream,
        }, time_ns=0)

    @property
    def closed(self) -> bool:
        return self._out.closed

    def write(self, kind: str, conn: int, payload: bytes = b"", time_ns: Optional[int] = None) -> None:
        with self._lock:
            if self._out.closed or self.error is not None:
                return
            # taken under the lock, so that times never go back from one entry to the next
            when = time.monotonic_ns() - self._t0 if time_ns is None else time_ns
            try:
                self._out.write(_entry_bytes(kind, conn, when, payload))
                self._out.flush()
            except OSError as exc:   # a full disk: the capture ends here, the owner is told
                self.error = exc
                return
            self.entries += 1
            if kind == _FEED:
                self.feed_bytes += len(payload)
            elif kind == _OPENED:
                self.connections += 1

    def write_json(self, kind: str, conn: int, value: Any, time_ns: Optional[int] = None) -> None:
        self.write(kind, conn, json.dumps(value, ensure_ascii=False).encode("utf-8"), time_ns)

    def close(self) -> None:
        """Write the closing entry, put the file on disk and close it (once)."""
        with self._lock:
            if self._out.closed:
                return
            try:
                if self.error is None:
                    when = time.monotonic_ns() - self._t0
                    payload = json.dumps({"entries": self.entries}).encode("utf-8")
                    self._out.write(_entry_bytes(_END, 0, when, payload))
                    self._out.flush()
                    with contextlib.suppress(OSError, ValueError, AttributeError):
                        os.fsync(self._out.fileno())   # not possible for a test's buffer
            except OSError as exc:
                self.error = exc
            finally:
                with contextlib.suppress(OSError):
                    self._out.close()


def _entry_bytes(kind: str, conn: int, when: int, payload: bytes) -> bytes:
    head = _ENTRY_HEAD.pack(kind.encode("ascii"), conn, when, len(payload))
    return head + _CHECK.pack(zlib.crc32(payload, zlib.crc32(head))) + payload


# -- reading ---------------------------------------------------------------------------

@dataclass
class Capture:
    version: int
    header: Dict[str, Any]
    #: the intact entries after the header, in file order
    entries: List[Entry] = field(default_factory=list)
    #: the first entry that could not be trusted, None when the whole file is intact
    damage: Optional[Damage] = None

    @property
    def damaged(self) -> bool:
        return self.damage is not None

    def connections(self) -> List[int]:
        return sorted({e.conn for e in self.entries if e.kind == _OPENED})

    def session(self, conn: Optional[int] = None) -> "CapturedSession":
        """The first subscription of connection ``conn`` (default: the first connection
        that received feed bytes)."""
        if conn is None:
            with_feed = [e.conn for e in self.entries if e.kind == _FEED]
            if not with_feed:
                raise CaptureError("the capture holds no feed bytes")
            conn = with_feed[0]
        elif conn not in self.connections():
            raise CaptureError(f"the capture has no connection {conn}")
        mine = [e for e in self.entries if e.conn == conn and e.kind != _END]
        out = CapturedSession(conn=conn)
        last_text: Optional[str] = None
        subscribed = False
        for i, e in enumerate(mine):
            if e.kind in (_COMMAND, _SUBSCRIPTION) and subscribed:
                break  # the next exchange: this subscription's feed is over
            if e.kind == _COMMAND:
                last_text = e.value["text"]
                nxt = mine[i + 1] if i + 1 < len(mine) else None
                if nxt is not None and nxt.kind == _REPLY and last_text is not None:
                    out.replies.setdefault(last_text, nxt.payload)
            elif e.kind == _SUBSCRIPTION:
                out.ptype = last_text
                if last_text is not None:
                    out.replies.pop(last_text, None)  # the product type, not a status command
                out.records = [(int(seq), str(code)) for seq, code in e.value["records"]]
                subscribed = True
            elif e.kind == _FEED and subscribed:
                out.chunks.append((e.time_ns, e.payload))
        if not subscribed or out.ptype is None:
            raise CaptureError(f"connection {conn} has no subscription")
        # the table is fetched while the feed runs: its entry may come after feed bytes
        tables = [e.value["rows"] for e in mine if e.kind == _TABLE]
        if tables:
            out.table = [(str(c), None if x is None else int(x), int(s)) for c, x, s in tables[0]]
            out.has_table = all(x is not None for _, x, _ in out.table)
        else:
            out.table = [(code, None, seq) for seq, code in out.records]
        return out

    def span_ns(self) -> int:
        """Time from the start of the capture to its last intact entry."""
        return self.entries[-1].time_ns if self.entries else 0


@dataclass
class CapturedSession:
    conn: int
    ptype: Optional[str] = None
    records: List[Tuple[int, str]] = field(default_factory=list)
    #: (code, exponent or None, seq)
    table: List[Tuple[str, Optional[int], int]] = field(default_factory=list)
    #: True when the capture holds the product table, with every exponent
    has_table: bool = False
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


def read_capture(path: PathLike) -> Capture:
    """Read a capture: its intact entries, and its damage if any.

    Raises CaptureError for a file that is no capture at all (no magic, a version this reader
    does not know, no intact header), OSError when it cannot be read."""
    with open(path, "rb") as f:
        return _read(f)


class _Reader:
    def __init__(self, f: IO[bytes], version: int) -> None:
        self.f = f
        self.version = version
        self.offset = _FILE_HEAD.size
        self.index = 0
        self.last_time = 0
        self.opened = 0
        self.closed = False

    def next(self) -> Optional[Entry]:
        """The next entry; None at a clean end of file; raises _Bad at damage."""
        head_size = _ENTRY_HEAD_V2_SIZE if self.version >= 2 else _ENTRY_HEAD.size
        raw = self.f.read(head_size)
        if not raw:
            if self.version >= 2 and not self.closed:
                raise _Bad("no closing entry: the recording was cut short (or is still running)")
            return None
        if self.closed:
            raise _Bad("data after the closing entry")
        if len(raw) < head_size:
            raise _Bad("cut short inside the entry head")
        kind_byte, conn, when, length = _ENTRY_HEAD.unpack_from(raw)
        if length > MAX_PAYLOAD:
            raise _Bad(f"payload length {length} is beyond {MAX_PAYLOAD}")
        payload = self.f.read(length)
        if len(payload) < length:
            raise _Bad(f"cut short inside the payload ({len(payload)} of {length} bytes)")
        if self.version >= 2:
            (check,) = _CHECK.unpack_from(raw, _ENTRY_HEAD.size)
            if zlib.crc32(payload, zlib.crc32(raw[:_ENTRY_HEAD.size])) != check:
                raise _Bad("checksum does not match")
        kind = kind_byte.decode("latin-1")
        entry = Entry(kind, conn, when, payload)
        self._check(entry)
        self.offset += head_size + length
        self.index += 1
        return entry

    def _check(self, e: Entry) -> None:
        if e.time_ns < self.last_time:
            raise _Bad(f"time goes back ({e.time_ns} ns after {self.last_time} ns)")
        if e.time_ns > MAX_TIME_NS:
            raise _Bad(f"time {e.time_ns} ns is beyond {MAX_TIME_NS} ns")
        if self.index == 0:
            if e.kind != _HEADER or e.time_ns != 0 or e.conn != 0:
                raise _Bad("the first entry is not the header")
        elif e.kind == _HEADER:
            raise _Bad("a second header")
        if self.version < 2 and e.kind not in _V1_KINDS:
            raise _Bad(f"unknown kind {e.kind!r}")
        if e.kind == _OPENED:
            if e.conn != self.opened:
                raise _Bad(f"connection {e.conn} opened where {self.opened} was next")
            self.opened += 1
        elif e.kind not in (_HEADER, _END) and e.conn >= self.opened:
            raise _Bad(f"entry for connection {e.conn}, which was never opened")
        if e.kind in _EMPTY_KINDS and e.payload:
            raise _Bad(f"kind {e.kind!r} with a payload")
        if e.kind in _JSON_KINDS:
            e.value = _decode(e)
            if e.kind == _END:
                if e.value["entries"] != self.index:
                    raise _Bad(f"closing entry counts {e.value['entries']} entries, "
                               f"the file holds {self.index}")
                self.closed = True
        self.last_time = e.time_ns


class _Bad(Exception):
    """An entry that breaks a rule of the format."""


def _is_int(x: object, lo: int = 0, hi: Optional[int] = None) -> bool:
    return isinstance(x, int) and not isinstance(x, bool) and x >= lo and (hi is None or x <= hi)


def _valid(kind: str, v: Any) -> bool:
    if not isinstance(v, dict):
        return False
    if kind == _HEADER:
        return all(isinstance(v.get(k, ""), str) for k in ("created", "upstream", "format"))
    if kind == _COMMAND:
        return isinstance(v.get("text"), str)
    if kind == _SUBSCRIPTION:
        recs = v.get("records")
        return isinstance(recs, list) and all(
            isinstance(r, list) and len(r) == 2 and _is_int(r[0], 0, _MAX_SEQ) and isinstance(r[1], str)
            for r in recs)
    if kind == _TABLE:
        rows = v.get("rows")
        return isinstance(rows, list) and all(
            isinstance(r, list) and len(r) == 3 and isinstance(r[0], str)
            and (r[1] is None or isinstance(r[1], int) and not isinstance(r[1], bool))
            and _is_int(r[2])
            for r in rows)
    if kind == _CLOSED:
        return v.get("by") in ("client", "server")
    if kind == _END:
        return _is_int(v.get("entries"))
    return True


_JSON_KINDS = frozenset((_HEADER, _COMMAND, _SUBSCRIPTION, _TABLE, _CLOSED, _END))


def _decode(e: Entry) -> Any:
    try:
        value = json.loads(e.payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise _Bad(f"kind {e.kind!r} payload is not JSON text") from None
    if not _valid(e.kind, value):
        raise _Bad(f"kind {e.kind!r} payload lacks its fields")
    return value


def _read(f: IO[bytes]) -> Capture:
    head = f.read(_FILE_HEAD.size)
    if len(head) < _FILE_HEAD.size:
        raise CaptureError("not a tickwire capture (file too short)")
    magic, version = _FILE_HEAD.unpack(head)
    if magic != MAGIC:
        raise CaptureError("not a tickwire capture (bad magic)")
    if version not in READABLE_VERSIONS:
        raise CaptureError(f"capture version {version}; this tickwire reads versions "
                           + " and ".join(map(str, READABLE_VERSIONS)))
    reader = _Reader(f, version)
    entries: List[Entry] = []
    damage: Optional[Damage] = None
    while True:
        try:
            entry = reader.next()
        except _Bad as bad:
            damage = Damage(reader.index, reader.offset, str(bad))
            break
        if entry is None:
            break
        entries.append(entry)
    if not entries:
        if damage is not None:
            raise CaptureError(f"damaged capture: {damage}", damage)
        raise CaptureError("capture without header")
    return Capture(version=version, header=entries[0].value, entries=entries[1:], damage=damage)
