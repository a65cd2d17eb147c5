"""The hand-made RESP writer the publisher used before it went through redis-py's pipelines,
kept for the side-by-side of bench/bench_redis.py: it builds the XADD commands of a whole write
as protocol bytes itself, sends them with one write on redis-py's connection and compares the
replies, read straight from the connection's private socket, with the IDs it asked for in bulk.
Its bookkeeping while Redis is away is the old one (a gap entry may be dropped by overflow; see
tickwire/redis/publisher.py for the fixed one): only its speed is of interest here.
"""
from __future__ import annotations

import collections
import threading
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple, Union

from tickwire import feeds
from tickwire.errors import UserError
from tickwire.redis import urls
from tickwire.redis.publisher import (BACKOFF, DEFAULT_BUFFER, DEFAULT_MAXLEN, ENTRIES,
                                      FINAL_FLUSH, MAX_BATCH, MAX_WRITE_ROWS, POLL, RECEIVE_TIME)
from tickwire.redis.values import JSON as _JSON, Values, gap_fields

CONNECT_TIMEOUT = urls.CONNECT_TIMEOUT
IO_TIMEOUT = urls.IO_TIMEOUT
STALE_ID = b"equal or smaller"
READ_SIZE = 65536               # bytes per receive of the replies
DOLLAR, MINUS = ord("$"), ord("-")
#: an XADD command and the reply that stores it: the entry's ID as a bulk string
Entry = Tuple[bytes, bytes]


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


class HandWriter:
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
        self.safe_url = urls.check_url(url)
        self._rp = urls.import_redis()
        self._pa: Any = urls.import_arrow() if entries == "batches" else None
        self.entries = entries
        self.url = url
        self.key = urls.stream_key(feed.name, key)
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

    def put(self, line: str, receive_time: Optional[int] = None) -> None:
        """Queue one record, stamped with its receive time now."""
        item = (line, time.time_ns() if receive_time is None else receive_time)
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
        raise UserError(f"Redis at {self.safe_url}: {urls.scrub(str(self.error), self.url)}")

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

    def start(self) -> "HandWriter":
        rp = self._rp
        try:
            self._conn = self._connect()
        except (rp.exceptions.RedisError, OSError) as exc:
            raise urls.Unreachable(f"cannot use Redis at {self.safe_url}: "
                              f"{urls.scrub(str(exc), self.url) or type(exc).__name__}") from None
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
        values = self._values.json(line).encode()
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
                            f"{type(exc).__name__}: {urls.scrub(str(exc), self.url)}")

    def _publish(self) -> None:
        rp = self._rp
        lost = urls.lost_errors()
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
                                f"{urls.scrub(str(exc), self.url)}")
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
                    self.on_message(f"Redis at {self.safe_url} lost ({urls.scrub(str(exc), self.url)}),"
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
