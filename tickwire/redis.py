"""Fan-out through Redis Streams: a feed's records published as stream entries, read back by any
number of consumers and consumer groups.

Each record is one entry of the stream ``tickwire:<feed>`` with three fields: ``line`` (the exact
text line), ``t`` (the receive time, ns since the epoch) and ``v`` (the typed values as a JSON array
in line order: integers as numbers, prices as floats, times, dates and texts as strings, an empty
or unreadable number as null; the members of a repeated group are flattened in place, in line
order, as ``Feed.split`` names them). An interruption is an entry with the single field ``gap``,
a JSON object of :class:`tickwire.Gap`'s fields.

With ``entries="batches"`` each typed columnar batch (``Channel.batches``) is one entry instead,
with the fields ``arrow`` (the batch as an Arrow IPC stream: schema, then the one batch, with a
last int64 column ``receive_time``), ``rows``, and ``t0``/``t1`` (the receive times of its first
and last row, ns since the epoch). Publishing and reading batch entries needs pyarrow
(``pip install 'tickwire[arrow]'``).

The publisher assigns the entry IDs itself (receive time in ms, then a counter), so that a batch
sent again after a lost connection is stored once: Redis refuses an ID that is not above the
stream's last one, and such a refusal means the entry is already there.

Needs redis-py (``pip install 'tickwire[redis]'``).
"""
from __future__ import annotations

import collections
import dataclasses
import importlib
import json
import os
import socket
import threading
import time
import urllib.parse
from typing import (TYPE_CHECKING, Any, Callable, Deque, Dict, Generator, Iterator, List,
                    Optional, Tuple, Type, Union)

from tickwire import feeds
from tickwire.errors import UserError

if TYPE_CHECKING:
    from tickwire.session import Gap

KEY_PREFIX = "tickwire:"
DEFAULT_MAXLEN = 1_000_000      # entries kept per stream (approximate trimming)
#: batch entries kept per stream: each holds up to BATCH_ROWS records, so fewer of them
DEFAULT_BATCH_MAXLEN = 10_000
DEFAULT_BUFFER = 1_000_000      # records held while Redis is unreachable
FLUSH_INTERVAL = 0.05           # seconds: the longest a record waits before it is sent
POLL = 0.002                    # seconds the publisher sleeps when nothing is queued
MAX_BATCH = 2000                # entries per pipelined write
MAX_WRITE_ROWS = 262_144        # records of batch entries per pipelined write
BATCH_ROWS = 65_536             # the most records one batch entry holds
BATCH_WAIT = FLUSH_INTERVAL / 2  # seconds a batch gathers rows: the rest of the 50 ms is the send
CONNECT_TIMEOUT = 5.0           # seconds
IO_TIMEOUT = 10.0               # seconds for a reply
BACKOFF = (0.1, 5.0)            # base and cap of the reconnection waits, seconds
FINAL_FLUSH = 10.0              # seconds spent on the last flush when Redis is down
READ_COUNT = 500                # entries per read of a consumer
READ_BLOCK_MS = 500             # a consumer's blocking read, bounded so that Ctrl-C is seen
ACK_BATCH = 100                 # taken entries acknowledged in one XACK
STALE_ID = b"equal or smaller"
READ_SIZE = 65536               # bytes per receive of the publisher's replies
DOLLAR, MINUS = ord("$"), ord("-")  # Redis's refusal of an ID at or below the stream's last one
HINT = "Redis support needs redis-py: pip install 'tickwire[redis]'"
ARROW_HINT = "batch entries need pyarrow: pip install 'tickwire[arrow]'"
ENTRIES = ("lines", "batches")
RECEIVE_TIME = "receive_time"   # the batches' last column, ns since the epoch

Item = Union[str, Dict[str, Any], "Gap", Any]   # Any: a pyarrow.RecordBatch
#: an XADD command and the reply that stores it: the entry's ID as a bulk string
Entry = Tuple[bytes, bytes]


class Unreachable(UserError):
    """Redis cannot be reached or refuses us (connection, authentication, URL)."""


def _import() -> Any:
    try:
        import redis as redis_py
    except ImportError:
        raise UserError(HINT) from None
    return redis_py


def _import_arrow() -> Any:
    try:
        pa: Any = importlib.import_module("pyarrow")   # an optional extra, untyped
        importlib.import_module("pyarrow.ipc")         # the IPC stream format, as pa.ipc
    except ImportError:
        raise UserError(ARROW_HINT) from None
    return pa


# -- URLs ------------------------------------------------------------------------------------------

def redact(url: str) -> str:
    """The URL with its password replaced by ***: the only form ever shown."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<unreadable URL>"
    if parts.password is None:
        return url
    user = parts.username or ""
    host = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:***@{host}"))


def check_url(url: str) -> str:
    """Usage errors of a Redis URL, before anything connects; the redacted URL."""
    safe = redact(url)
    try:
        parts = urllib.parse.urlsplit(url)
        port = parts.port
    except ValueError as exc:
        raise Unreachable(f"bad Redis URL {safe}: {exc}") from None
    if parts.scheme not in ("redis", "rediss"):
        raise Unreachable(f"bad Redis URL {safe}: expected redis://[user:pass@]HOST:PORT/DB "
                          f"or rediss://...")
    if not parts.hostname:
        raise Unreachable(f"bad Redis URL {safe}: no host")
    db = parts.path.strip("/")
    if db and not db.isdigit():
        raise Unreachable(f"bad Redis URL {safe}: the database is a number, not {db!r}")
    del port
    return safe


def _scrub(text: str, url: str) -> str:
    password = urllib.parse.urlsplit(url).password
    if password:
        text = text.replace(password, "***").replace(urllib.parse.unquote(password), "***")
    return text


def _errors() -> Tuple[Type[BaseException], ...]:
    """The exceptions of a lost or refused connection."""
    rp = _import()
    return (rp.exceptions.ConnectionError, rp.exceptions.TimeoutError, OSError)


def stream_key(feed: str, key: Optional[str] = None) -> str:
    return key if key is not None else KEY_PREFIX + feed


# -- typed values ----------------------------------------------------------------------------------

def _number(convert: Callable[[str], Any]) -> Callable[[str], Any]:
    def safe(text: str) -> Any:
        try:
            return convert(text)
        except ValueError:
            return None
    return safe


_CONVERT: Dict[str, Callable[[str], Any]] = {
    feeds.INTEGER: int, feeds.PRICE: float, feeds.TIME: str, feeds.DATE: str, feeds.TEXT: str,
    feeds.BYTES: str}
_SAFE: Dict[str, Callable[[str], Any]] = {
    feeds.INTEGER: _number(int), feeds.PRICE: _number(float), feeds.TIME: str, feeds.DATE: str,
    feeds.TEXT: str, feeds.BYTES: str}


#: one encoder, made once: json.dumps with its own separators builds a new one every call
_JSON = json.JSONEncoder(separators=(",", ":")).encode
#: the JSON of a value in a template, by its conversion (a text is quoted as it is)
_TEMPLATE: Dict[Any, str] = {int: "%d", float: "%r"}


def _verbatim(line: str) -> bool:
    """Whether every text of the line goes into a JSON string as it is (nothing to escape)."""
    return '"' not in line and "\\" not in line and line.isprintable()


class Values:
    """A feed's lines as typed values and named fields. The kinds of a line are cached by its
    number of texts, for feeds whose layout that number decides (no flagged fields), with a
    %-template of its JSON, so that a plain line's ``v`` costs one formatting."""

    def __init__(self, feed: feeds.Feed) -> None:
        self.feed = feed
        self._cacheable = not any(f.flag_bit is not None for f in feed.fields)
        self._layouts: Dict[int, Tuple[List[Callable[[str], Any]], List[str], str,
                                       Callable[[List[str]], Tuple[Any, ...]]]] = {}

    def _kind(self, name: str) -> str:
        f = self.feed.field_of(name)
        return feeds.TEXT if f is None else f.kind

    def _layout(self, line: str) -> Tuple[List[Callable[[str], Any]], List[str], List[str]]:
        pairs = self.feed.split(line)
        names = [n for n, _ in pairs]
        texts = [t for _, t in pairs]
        kinds = [self._kind(n) for n in names]
        converts = [_CONVERT[k] for k in kinds]
        if self._cacheable and len(texts) == line.count(",") + 1:
            template = "[" + ",".join(_TEMPLATE.get(c, '"%s"') for c in converts) + "]"
            # the values for the template in one call, the texts left as they are: a
            # comprehension over the conversions costs twice as much
            pick = eval("lambda t: (" + ",".join(  # noqa: S307 - made of indexes and int/float
                f"t[{i}]" if c is str else f"{c.__name__}(t[{i}])"
                for i, c in enumerate(converts)) + ",)", {"int": int, "float": float})
            self._layouts[len(texts)] = (converts, names, template, pick)
        return converts, names, texts

    def values(self, line: str) -> List[Any]:
        texts = line.split(",")
        layout = self._layouts.get(len(texts))
        if layout is None:
            try:
                converts, _, texts = self._layout(line)
            except ValueError:
                return [line]  # not this feed's line: kept whole, as text
        else:
            converts = layout[0]
        try:
            return [c(t) for c, t in zip(converts, texts)]
        except ValueError:
            return [_SAFE[_kind_name(c)](t) for c, t in zip(converts, texts)]

    def names(self, line: str) -> List[str]:
        layout = self._layouts.get(line.count(",") + 1)
        if layout is not None:
            return layout[1]
        try:
            return self._layout(line)[1]
        except ValueError:
            return ["line"]

    def encoded(self, line: str) -> bytes:
        return self.json(line).encode()

    def json(self, line: str) -> str:
        """The line's values as a compact JSON array (ASCII when the line is)."""
        texts = line.split(",")
        layout = self._layouts.get(len(texts))
        if layout is not None and _verbatim(line):
            try:
                text = layout[2] % layout[3](texts)
                if "inf" not in text and "nan" not in text:
                    return text   # else a float too large: json's spelling, below
            except (ValueError, OverflowError):
                pass  # an unreadable number: null, below
        return _JSON(self.values(line))


def _kind_name(convert: Callable[[str], Any]) -> str:
    return feeds.INTEGER if convert is int else feeds.PRICE if convert is float else feeds.TEXT


def gap_fields(gap: "Gap") -> Dict[str, Any]:
    return dataclasses.asdict(gap)


# -- publishing ------------------------------------------------------------------------------------

def _bulk(data: bytes) -> bytes:
    return b"$%d\r\n%b\r\n" % (len(data), data)


#: receive times of 19 digits (from 2001 to 2286): their bulk string has a fixed length
NS_LOW, NS_HIGH = 10 ** 18, 10 ** 19
#: the fields of a line entry after its ID: line, t (19 digits) and v
_LINE_FIELDS = "$4\r\nline\r\n$%d\r\n%s\r\n$1\r\nt\r\n$19\r\n%d\r\n$1\r\nv\r\n$%d\r\n%s\r\n"


def _replies_within(entries: List[Entry], size: int) -> Tuple[int, int]:
    """How many of the entries' replies the first ``size`` bytes hold whole, and where the
    next one starts."""
    at = 0
    for n, (_, reply) in enumerate(entries):
        if at + len(reply) > size:
            return n, at
        at += len(reply)
    return len(entries), at


class Publisher:
    """Sends records to one stream from a thread of its own. ``put`` never blocks: while Redis
    is unreachable the records wait in a buffer of ``buffer`` records, the oldest dropped (and
    counted in a gap entry) when it overflows. ``start`` raises :class:`Unreachable` when Redis
    cannot be reached; ``close`` flushes what is held.

    ``entries="batches"``: records come as typed batches (``put_batch``), one entry each, and
    ``buffer`` counts their records (rows), whole batches being dropped on overflow."""

    def __init__(self, url: str, feed: feeds.Feed, key: Optional[str] = None,
                 maxlen: int = DEFAULT_MAXLEN, buffer: int = DEFAULT_BUFFER,
                 on_message: Optional[Callable[[str], None]] = None,
                 entries: str = "lines") -> None:
        if entries not in ENTRIES:
            raise ValueError(f"entries must be one of {ENTRIES}, not {entries!r}")
        self.safe_url = check_url(url)
        self._rp = _import()
        self._pa: Any = _import_arrow() if entries == "batches" else None
        self.entries = entries
        self.url = url
        self.key = stream_key(feed.name, key)
        self.maxlen = maxlen
        self.buffer = max(1, buffer)
        self.on_message = on_message or (lambda text: None)
        self._values = Values(feed)
        #: (line, receive time), (batch, rows) or a gap's fields
        self._queue: Deque[Union[Tuple[Any, int], Dict[str, Any]]] = collections.deque()
        self._held_rows = 0     # records of the batches in the queue
        #: entries sent once and not confirmed, sent first on the next connection
        self._retry: List[Entry] = []
        self._lock = threading.Lock()
        self._dropped = 0
        self._stopping = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._conn: Any = None
        self._last_id = (0, 0)
        trim = [b"XADD", self.key.encode(), b"MAXLEN", b"~", b"%d" % maxlen]
        self._line_head = b"*12\r\n" + b"".join(_bulk(a) for a in trim)
        self._gap_head = b"*8\r\n" + b"".join(_bulk(a) for a in trim)
        self._batch_head = b"*14\r\n" + b"".join(_bulk(a) for a in trim)
        self._line_head_text = self._line_head.decode("latin-1")
        #: entries stored, records dropped on overflow, records lost at the end
        self.sent = 0
        self.dropped = 0
        self.lost = 0
        self.outages = 0
        self.error: Optional[BaseException] = None

    # the reader's side ------------------------------------------------------------------------

    def put(self, line: str) -> None:
        """Queue one record, stamped with its receive time now."""
        item = (line, time.time_ns())
        if self.error is not None:
            self.check()
        queue = self._queue
        if len(queue) >= self.buffer:
            with self._lock:
                if len(queue) >= self.buffer:
                    queue.popleft()
                    self._dropped += 1
        # a deque's append is atomic: the lock guards only the drop count and what is taken
        queue.append(item)

    def put_batch(self, batch: Any) -> None:
        """Queue one typed batch (``Channel.batches(..., receive_time=True)``) as one entry.
        Beyond ``buffer`` held records the oldest batches are dropped whole."""
        rows = len(batch)
        if rows == 0:
            return
        if self.error is not None:
            self.check()
        with self._lock:
            self._queue.append((batch, rows))
            self._held_rows += rows
            while self._held_rows > self.buffer and len(self._queue) > 1:
                old = self._queue[0]
                if isinstance(old, dict):
                    break   # a gap waits at the head: it goes out first
                self._queue.popleft()
                self._held_rows -= old[1]
                self._dropped += old[1]

    def put_gap(self, gap: "Gap") -> None:
        with self._lock:
            self._queue.append(gap_fields(gap))

    def check(self) -> None:
        """Raise the publisher's failure, if it had one, as one line for the user."""
        if self.error is None:
            return
        raise UserError(f"Redis at {self.safe_url}: {_scrub(str(self.error), self.url)}")

    # connection -------------------------------------------------------------------------------

    def _connect(self) -> Any:
        pool = self._rp.ConnectionPool.from_url(
            self.url, socket_connect_timeout=CONNECT_TIMEOUT, socket_timeout=IO_TIMEOUT)
        conn = pool.make_connection()
        try:
            conn.connect()
            conn.send_command("XREVRANGE", self.key, "+", "-", "COUNT", "1")
            last = conn.read_response()
        except BaseException:
            conn.disconnect()
            raise
        if last:
            ms, _, seq = last[0][0].partition(b"-")
            self._last_id = max(self._last_id, (int(ms), int(seq)))
        return conn

    def start(self) -> "Publisher":
        rp = self._rp
        try:
            self._conn = self._connect()
        except (rp.exceptions.RedisError, OSError) as exc:
            raise Unreachable(f"cannot use Redis at {self.safe_url}: "
                              f"{_scrub(str(exc), self.url) or type(exc).__name__}") from None
        self._thread = threading.Thread(target=self._run, name="tickwire-redis", daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        """Flush what is held (bounded by FINAL_FLUSH while Redis is down), then stop."""
        self._stopping.set()
        t = self._thread
        if t is not None:
            t.join()
        if self._conn is not None:
            self._conn.disconnect()
            self._conn = None

    # the publisher thread ---------------------------------------------------------------------

    def _next_id(self, t_ns: int) -> bytes:
        ms = t_ns // 1_000_000
        last_ms, last_seq = self._last_id
        self._last_id = (ms, 0) if ms > last_ms else (last_ms, last_seq + 1)
        return b"%d-%d" % self._last_id

    def _encode(self, item: Union[Tuple[Any, int], Dict[str, Any]]) -> Entry:
        if isinstance(item, dict):
            gap = _JSON(item).encode()
            reply = _bulk(self._next_id(time.time_ns()))
            return self._gap_head + reply + _bulk(b"gap") + _bulk(gap), reply
        line, t = item
        if not isinstance(line, str):
            return self._encode_batch(line, t)
        if line.isascii() and NS_LOW <= t < NS_HIGH:
            # the usual line: the command made as text and encoded once (ASCII: as many bytes
            # as characters), its ID numbered inline
            ms = t // 1_000_000
            last_ms, seq = self._last_id
            if ms > last_ms:
                last_ms, seq = ms, 0
            else:
                seq += 1
            self._last_id = (last_ms, seq)
            entry_id = "%d-%d" % (last_ms, seq)
            id_text = "$%d\r\n%s\r\n" % (len(entry_id), entry_id)
            v = self._values.json(line)
            return (self._line_head_text + id_text + _LINE_FIELDS % (len(line), line, t, len(v), v)
                    ).encode(), id_text.encode()
        raw = line.encode()
        ts = b"%d" % t
        values = self._values.encoded(line)
        stored = _bulk(self._next_id(t))
        return self._line_head + stored + b"$4\r\nline\r\n$%d\r\n%b\r\n$1\r\nt\r\n" \
            b"$%d\r\n%b\r\n$1\r\nv\r\n$%d\r\n%b\r\n" % (
                len(raw), raw, len(ts), ts, len(values), values), stored

    def _encode_batch(self, batch: Any, rows: int) -> Entry:
        pa = self._pa
        rb = pa.record_batch(batch)
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, rb.schema) as writer:
            writer.write_batch(rb)
        arrow = sink.getvalue()
        if rb.schema.names[-1] == RECEIVE_TIME:
            times = rb.column(rb.num_columns - 1)
            t0, t1 = times[0].as_py(), times[rows - 1].as_py()
        else:
            t0 = t1 = time.time_ns()
        reply = _bulk(self._next_id(t1))
        return b"".join((self._batch_head, reply, b"$5\r\narrow\r\n$%d\r\n" % len(arrow),
                         arrow, b"\r\n$4\r\nrows\r\n", _bulk(b"%d" % rows), b"$2\r\nt0\r\n",
                         _bulk(b"%d" % t0), b"$2\r\nt1\r\n", _bulk(b"%d" % t1))), reply

    def _take(self) -> Tuple[List[Entry], int, int]:
        """A batch to send, the index of its gap entry (-1: none) and the records it reports.
        Entries sent but not confirmed come first, again with their IDs: they may be stored
        already, so they are never dropped as held records (Redis refuses a stored one)."""
        retry, self._retry = self._retry, []
        with self._lock:
            n = min(len(self._queue), max(0, MAX_BATCH - len(retry)))
            items: List[Union[Tuple[Any, int], Dict[str, Any]]]
            if self._held_rows:
                items = []
                rows = 0
                while self._queue and len(items) < n and rows < MAX_WRITE_ROWS:
                    item = self._queue.popleft()
                    if not isinstance(item, dict):
                        rows += item[1]
                    items.append(item)
                self._held_rows -= rows
            else:
                items = [self._queue.popleft() for _ in range(n)]
            dropped, self._dropped = self._dropped, 0
        at = -1
        if dropped:
            now = time.time()
            gap = {"last_data": None, "detected": now, "resumed": now,
                   "reason": "buffer overflow", "attempts": 0, "records_dropped": dropped}
            at = len(retry)
            items.insert(0, gap)
        return retry + [self._encode(x) for x in items], at, dropped

    def _send(self, entries: List[Entry]) -> int:
        """Send a batch in one write; the number of entries Redis confirmed before a failure.
        The replies are read straight from the socket: as long as they are the IDs the entries
        asked for, they are compared with those in bulk, not parsed one by one; from the first
        other reply (an error) on they are parsed."""
        conn = self._conn
        conn.send_packed_command([b"".join([cmd for cmd, _ in entries])], check_health=False)
        sock = conn._sock
        expected = b"".join([reply for _, reply in entries])
        matched = 0     # bytes of the replies that were the expected ones
        done = 0
        try:
            while matched < len(expected):
                chunk = sock.recv(READ_SIZE)
                if not chunk:
                    raise self._rp.exceptions.ConnectionError("Redis closed the connection")
                if expected[matched:matched + len(chunk)] != chunk:
                    done, at = _replies_within(entries, matched)
                    self.sent += done
                    head, matched = expected[at:matched] + chunk, -1   # the parser counts the rest
                    return done + self._parse_replies(head, len(entries) - done)
                matched += len(chunk)
            done = len(entries)
        finally:
            if matched >= 0:
                if done == 0 and matched:
                    done = _replies_within(entries, matched)[0]
                self.sent += done
        return done

    def _parse_replies(self, buf: bytes, count: int) -> int:
        """Read ``count`` replies, ``buf`` being their start: an ID stores the entry, a refused
        stale ID means it was stored before; the number read before a failure."""
        sock = self._conn._sock
        data = bytearray(buf)
        pos = done = 0
        try:
            while True:
                while done < count:
                    end = data.find(b"\r\n", pos)
                    if end < 0:
                        break
                    kind = data[pos]
                    if kind == DOLLAR:
                        after = end + 2 + int(data[pos + 1:end]) + 2
                        if after > len(data):
                            break
                        pos = after
                    elif kind == MINUS and STALE_ID not in data[pos:end]:
                        raise self._rp.exceptions.ResponseError(
                            bytes(data[pos + 1:end]).decode(errors="replace"))
                    else:
                        pos = end + 2   # a stored entry refused again: it is there
                    done += 1
                if done >= count:
                    return done
                del data[:pos]
                pos = 0
                chunk = sock.recv(READ_SIZE)
                if not chunk:
                    raise self._rp.exceptions.ConnectionError("Redis closed the connection")
                data += chunk
        finally:
            self.sent += done


    def _run(self) -> None:
        try:
            self._publish()
        except BaseException as exc:  # noqa: BLE001 - reported by the reader's next put
            self.error = exc
            self.on_message(f"publishing to Redis at {self.safe_url} failed: "
                            f"{type(exc).__name__}: {_scrub(str(exc), self.url)}")

    def _publish(self) -> None:
        rp = self._rp
        lost = _errors()
        delay = BACKOFF[0]
        down_since: Optional[float] = None
        stop_at: Optional[float] = None
        while True:
            cmds: List[Entry] = []
            gap_at, dropped, done = -1, 0, 0
            try:
                if self._conn is None:
                    # connect before taking records, so that what waits stays in the buffer,
                    # where overflow drops the oldest
                    self._conn = self._connect()
                    if down_since is not None:
                        self.on_message(f"Redis at {self.safe_url} is back after "
                                        f"{time.monotonic() - down_since:.1f} s")
                        down_since = None
                cmds, gap_at, dropped = self._take()
                if not cmds:
                    if self._stopping.is_set():
                        return
                    time.sleep(POLL)
                    continue
                done = self._send(cmds)
            except rp.exceptions.ResponseError as exc:
                self.error = exc
                self.on_message(f"Redis at {self.safe_url} refused an entry: "
                                f"{_scrub(str(exc), self.url)}")
                return
            except lost as exc:
                unsent = cmds[done:]
                if gap_at >= done:
                    # the gap entry did not go: its count goes into the next one
                    del unsent[gap_at - done]
                    with self._lock:
                        self._dropped += dropped
                self._retry = unsent + self._retry
                if self._conn is not None:
                    self._conn.disconnect()
                    self._conn = None
                if down_since is None:
                    down_since = time.monotonic()
                    self.outages += 1
                    self.on_message(f"Redis at {self.safe_url} lost ({_scrub(str(exc), self.url)}),"
                                    f" retrying; up to {self.buffer} records are held")
                if self._stopping.is_set():
                    stop_at = stop_at or time.monotonic() + FINAL_FLUSH
                    if time.monotonic() >= stop_at:
                        with self._lock:
                            held = self._held_rows if self._pa is not None else len(self._queue)
                            self.lost = held + len(self._retry)
                            self._queue.clear()
                            self._held_rows = 0
                        return
                    time.sleep(delay)
                else:
                    self._stopping.wait(delay)
                delay = min(BACKOFF[1], delay * 2)
                continue
            self.dropped += dropped
            delay = BACKOFF[0]


# -- consuming -------------------------------------------------------------------------------------

def _decode(fields: Dict[bytes, bytes], values: Values, typed: bool) -> Item:
    gap = fields.get(b"gap")
    if gap is not None:
        from tickwire.session import Gap

        known = {f.name for f in dataclasses.fields(Gap)}
        return Gap(**{k: v for k, v in json.loads(gap).items() if k in known})
    line = fields.get(b"line", b"").decode()
    if not typed:
        return line
    raw = fields.get(b"v")
    vals = json.loads(raw) if raw is not None else values.values(line)
    out: Dict[str, Any] = dict(zip(values.names(line), vals))
    t = fields.get(b"t")
    if t is not None:
        out["_t"] = int(t)
    return out


def _batch_items(fields: Dict[bytes, bytes], typed: bool) -> Iterator[Any]:
    """A batch entry: its pyarrow.RecordBatch, or with ``typed`` one dict per row (the values by
    column name, and ``_t``, the row's receive time)."""
    pa = _import_arrow()
    with pa.ipc.open_stream(pa.py_buffer(fields[b"arrow"])) as reader:
        batches = list(reader)
    for rb in batches:
        if not typed:
            yield rb
            continue
        for row in rb.to_pylist():
            t = row.pop(RECEIVE_TIME, None)
            if t is not None:
                row["_t"] = t
            yield row


def _entry_items(fields: Dict[bytes, bytes], values: Values, typed: bool) -> Iterator[Any]:
    """What one entry gives the caller: a batch entry's batch or rows, else one item."""
    if b"arrow" in fields:
        return _batch_items(fields, typed)
    return iter((_decode(fields, values, typed),))


def default_consumer() -> str:
    return f"{socket.gethostname()}-{os.getpid()}"


def subscribe(url: str, feed: str, group: Optional[str] = None, consumer: Optional[str] = None,
              start: str = "$", fields: bool = False, recover: bool = False,
              min_idle: float = 60.0, *, key: Optional[str] = None,
              on_entry: Optional[Callable[[bytes, Dict[bytes, bytes]], None]] = None,
              read_count: int = READ_COUNT) -> Generator[Item, None, None]:
    """The entries of a feed's stream: lines, or with ``fields=True`` dicts of typed values by
    field name (plus ``_t``, the receive time in ns); a gap entry is a :class:`tickwire.Gap`.
    A batch entry (``stream --entries batches``) is a ``pyarrow.RecordBatch`` (its columns, then
    ``receive_time``), or with ``fields=True`` one dict per row, as for lines (times of day as
    ``datetime.time``); reading them needs pyarrow.

    Without ``group`` it reads from ``start`` (``"$"``: new entries only, ``"0"``: all that are
    kept). With ``group`` it reads through the group (created at ``start`` if needed) as
    ``consumer`` (default "<host>-<pid>"); an entry is acknowledged once the caller asks for the
    next one (acknowledgements are sent in batches, and before every read), and the last one
    when the generator is closed. ``recover=True`` first claims the group's entries pending
    longer than ``min_idle`` seconds. A lost Redis is retried with backoff; a group lost with it
    is created again at the last acknowledged entry. Raises :class:`Unreachable` when Redis
    cannot be reached at the start. ``read_count`` bounds the entries fetched per read (and so
    those a group delivers to this consumer ahead of the caller); ``on_entry(id, fields)`` sees
    each raw entry before it is handed out."""
    check_url(url)
    rp = _import()
    values = Values(feeds.get(feed))
    name = stream_key(feed, key)
    consumer = consumer or default_consumer()
    client = rp.Redis.from_url(url, socket_connect_timeout=CONNECT_TIMEOUT,
                               socket_timeout=READ_BLOCK_MS / 1000 + IO_TIMEOUT)
    lost = _errors()
    try:
        client.ping()
    except (rp.exceptions.RedisError, OSError) as exc:
        client.close()
        raise Unreachable(f"cannot use Redis at {redact(url)}: "
                          f"{_scrub(str(exc), url) or type(exc).__name__}") from None
    try:
        if group is None:
            yield from _plain(client, name, start, values, fields, lost, on_entry, read_count)
        else:
            yield from _grouped(client, name, group, consumer, start, values, fields, recover,
                                min_idle, lost, on_entry, read_count)
    finally:
        client.close()


def _backoff(attempt: int) -> None:
    time.sleep(min(BACKOFF[1], BACKOFF[0] * 2 ** attempt))


def _plain(client: Any, name: str, start: str, values: Values, typed: bool,
           lost: Tuple[Type[BaseException], ...], on_entry: Any, read_count: int) -> Iterator[Item]:
    last = start
    if last == "$":
        # fix the position now, so that a reconnect does not skip what came meanwhile
        top = client.xrevrange(name, count=1)
        last = top[0][0].decode() if top else "0"
    attempt = 0
    while True:
        try:
            reply = client.xread({name: last}, count=read_count, block=READ_BLOCK_MS)
            attempt = 0
        except lost:
            _backoff(attempt)
            attempt += 1
            continue
        for _, entries in reply or []:
            for entry_id, entry in entries:
                last = entry_id.decode()
                if on_entry is not None:
                    on_entry(entry_id, entry)
                yield from _entry_items(entry, values, typed)


def _id(entry_id: bytes) -> Tuple[int, int]:
    ms, _, seq = entry_id.partition(b"-")
    return int(ms), int(seq or 0)


def _grouped(client: Any, name: str, group: str, consumer: str, start: str,
             values: Values, typed: bool, recover: bool, min_idle: float,
             lost: Tuple[Type[BaseException], ...], on_entry: Any, read_count: int) -> Iterator[Item]:
    rp = _import()
    acked = start if start != "$" else None   # the last acknowledged ID
    to_ack: List[bytes] = []
    last_taken = (0, 0)

    def create() -> None:
        nonlocal acked
        at = acked
        if at is None:
            top = client.xrevrange(name, count=1)
            at = top[0][0].decode() if top else "0"
        try:
            client.xgroup_create(name, group, id=at, mkstream=True)
        except rp.exceptions.ResponseError as exc:
            if "BUSYGROUP" not in str(exc):
                raise
        acked = at

    def flush_acks() -> None:
        nonlocal acked
        if to_ack:
            client.xack(name, group, *to_ack)
            acked = to_ack[-1].decode()
            to_ack.clear()

    def claim() -> List[Any]:
        cursor = "0-0"
        out: List[Any] = []
        for _ in range(1_000_000):  # bounded: every round moves the cursor on
            res = client.xautoclaim(name, group, consumer, int(min_idle * 1000),
                                    start_id=cursor, count=read_count)
            cursor = res[0].decode() if isinstance(res[0], bytes) else str(res[0])
            out.extend(e for e in res[1] if e and e[1] is not None)
            if cursor == "0-0":
                break
        return out

    attempt = 0
    need_group = True
    claimed = not recover
    own = True     # first this consumer's own pending entries: delivered, maybe never taken
    try:
        while True:
            try:
                if need_group:
                    create()
                    need_group = False
                flush_acks()
                fresh = True
                if not claimed:
                    entries = claim()
                    claimed = True
                    fresh = False
                elif own:
                    reply = client.xreadgroup(group, consumer, {name: "0"}, count=read_count)
                    entries = [e for _, es in reply or [] for e in es if e[1] is not None]
                    if len(entries) < read_count:
                        own = False
                else:
                    reply = client.xreadgroup(group, consumer, {name: ">"}, count=read_count,
                                              block=READ_BLOCK_MS)
                    entries = [e for _, es in reply or [] for e in es]
                attempt = 0
            except lost:
                _backoff(attempt)
                attempt += 1
                own = True
                continue
            except rp.exceptions.ResponseError as exc:
                if "NOGROUP" not in str(exc):
                    raise
                need_group = True
                own = True
                continue
            for entry_id, entry in entries:
                key = _id(entry_id)
                if fresh and key <= last_taken:
                    continue  # already given to the caller (delivered again after a restart)
                last_taken = max(last_taken, key)
                # queued before it is handed out: sent at the next read, batch or close,
                # all of which come after the caller has it
                to_ack.append(entry_id)
                if on_entry is not None:
                    on_entry(entry_id, entry)
                yield from _entry_items(entry, values, typed)
                if len(to_ack) >= ACK_BATCH:
                    try:
                        flush_acks()
                    except lost:
                        pass  # sent again before the next read
    finally:
        try:
            flush_acks()
        except (lost + (rp.exceptions.RedisError,)):
            pass
