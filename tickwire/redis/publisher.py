"""The publisher: a feed's records to one Redis stream, from a thread of its own, through
redis-py's pipelines (``transaction=False``; hiredis parses the replies when installed).

Each record is one entry with the fields ``line``, ``t`` (the receive time, ns since the epoch)
and ``v`` (the typed values, :mod:`tickwire.redis.values`); with ``entries="batches"`` each typed
batch is one entry with the fields ``arrow`` (an Arrow IPC stream: the schema, then the batch),
``rows``, ``t0`` and ``t1``. An interruption is an entry with the single field ``gap``.

The publisher assigns the entry IDs itself (receive time in ms, then a counter), so that entries
sent again after a lost connection are stored once: Redis refuses an ID that is not above the
stream's last one, and such a refusal means that the entry is there already.

The bookkeeping, in records (rows) throughout: ``buffer`` bounds the records that wait while
Redis is away, in both kinds of entries; beyond it the oldest records are dropped, never a gap
entry, and a ``buffer overflow`` gap entry says how many. Every record ends up written, in
``dropped`` (its overflow gap entry was written) or in ``lost`` (given up at the end).
"""
from __future__ import annotations

import collections
import logging
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Deque, Dict, List, Optional, Tuple, Union

from tickwire import feeds
from tickwire.errors import UserError
from tickwire.redis import urls
from tickwire.redis.values import JSON, Values, gap_fields

if TYPE_CHECKING:
    from tickwire.metrics import RedisHooks
    from tickwire.session import Gap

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
BACKOFF = (0.1, 5.0)            # base and cap of the reconnection waits, seconds
FINAL_FLUSH = 10.0              # seconds spent on the last flush when Redis is down
STALE_ID = "equal or smaller"   # Redis's refusal of an ID at or below the stream's last one
ENTRIES = ("lines", "batches")
RECEIVE_TIME = "receive_time"   # the batches' last column, ns since the epoch

log = logging.getLogger("tickwire.redis")

#: what waits: (line, receive time, typed values or None), (batch, rows) or a gap entry's fields
Item = Union[Tuple[Any, ...], Dict[str, Any]]

_MAXLEN, _APPROX = b"MAXLEN", b"~"
#: the line entries of a write, added by Redis itself in one call: ``EVAL`` with the key and one
#: argument per entry, ``ID \n t \n v \n line`` (the ID, t and v hold no line break; the line
#: is the rest, whatever it holds), one argument for the client to pack instead of nine. Each
#: entry is an XADD with its own ID, as one XADD command of the pipeline would be; the reply is
#: ``{n}`` for n entries stored (or there already), or ``{n, error}`` when the one after them
#: was refused. Redis runs a call to its end before anything else, so a lost connection never
#: leaves one half done.
ADD_LINES = """local key, done = KEYS[1], 0
local find, sub = string.find, string.sub
for i = 1, #ARGV do
  local e = ARGV[i]
  local a = find(e, '\\n', 1, true)
  local b = find(e, '\\n', a + 1, true)
  local c = find(e, '\\n', b + 1, true)
  local r = redis.pcall('XADD', key, sub(e, 1, a - 1), 'line', sub(e, c + 1),
                        't', sub(e, a + 1, b - 1), 'v', sub(e, b + 1, c - 1))
  if type(r) == 'table' and r.err and not find(r.err, 'equal or smaller', 1, true) then
    return {done, r.err}
  end
  done = done + 1
end
return {done}"""
#: line entries per call of ADD_LINES: Redis runs one call at a time, so short ones
SCRIPT_ENTRIES = 500
_LINE, _T, _V, _GAP = b"line", b"t", b"v", b"gap"
_ARROW, _ROWS, _T0, _T1 = b"arrow", b"rows", b"t0", b"t1"


#: one entry, its ID given: the arguments of its XADD (a line's: of ADD_LINES, one str), and
#: what it carries: data records, and for an overflow gap entry the records it reports dropped
#: (a plain tuple: one is made per record)
Entry = Tuple[Union[Tuple[Any, ...], str], int, int]


class _NotYet(Exception):
    """Entries of a write refused for now: they go again, with their IDs."""

    def __init__(self, unsent: List[Entry], error: BaseException) -> None:
        super().__init__(str(error))
        self.unsent = unsent
        self.error = error


class Publisher:
    """Sends records to one stream from a thread of its own. ``put`` never blocks: while Redis
    is unreachable the records wait in a buffer of ``buffer`` records, the oldest dropped (and
    counted in a gap entry) when it overflows. ``start`` raises :class:`Unreachable` when Redis
    cannot be reached; ``close`` flushes what is held.

    ``entries="batches"``: records come as typed batches (``put_batch``), one entry each, and
    ``buffer`` counts their records (rows), whole batches being dropped on overflow.
    ``cluster=True`` (or a ``redis+cluster://`` URL): the stream's key is on a Redis Cluster.
    ``final_flush``: the seconds ``close`` keeps trying while Redis is away. Line entries go
    in ``EVAL`` calls of a short script that makes the same XADDs (far fewer arguments for the
    client to pack than one XADD per record); with ``script=False``, or when Redis refuses
    scripts, as one XADD each."""

    def __init__(self, url: str, feed: feeds.Feed, key: Optional[str] = None,
                 maxlen: int = DEFAULT_MAXLEN, buffer: int = DEFAULT_BUFFER,
                 on_message: Optional[Callable[[str], None]] = None,
                 entries: str = "lines", cluster: bool = False,
                 final_flush: float = FINAL_FLUSH, script: bool = True,
                 metrics: Optional["RedisHooks"] = None) -> None:
        if entries not in ENTRIES:
            raise ValueError(f"entries must be one of {ENTRIES}, not {entries!r}")
        self.safe_url = urls.check_url(url)
        self._rp = urls.import_redis()
        self._pa: Any = urls.import_arrow() if entries == "batches" else None
        self.entries = entries
        self.url = url
        self.cluster = urls.is_cluster(url, cluster)
        self.key = urls.stream_key(feed.name, key)
        self._key = self.key.encode()
        # the command names: bytes go to the packer as they are; the cluster client looks
        # a command up by its name, as str
        names: Tuple[Union[str, bytes], Union[str, bytes]] = (
            ("XADD", "XTRIM") if self.cluster else (b"XADD", b"XTRIM"))
        self._xadd, self._xtrim = names
        #: whether Redis adds the line entries itself (ADD_LINES): unless scripts are refused
        #: (an ACL user without @scripting), or ``script=False``
        self.script = script
        self.maxlen = maxlen
        self.buffer = max(1, buffer)
        self.final_flush = final_flush
        self.on_message = on_message or (lambda text: None)
        self._values = Values(feed)
        self._queue: Deque[Item] = collections.deque()
        self._queued_gaps = 0   # gap entries in the queue
        self._held_rows = 0     # records of the batches in the queue
        #: gap entries taken off the head of the queue by an overflow: they go out first
        self._front: List[Dict[str, Any]] = []
        #: records dropped on overflow, not yet in a gap entry
        self._dropped = 0
        #: entries sent once and not confirmed, sent first (with their IDs) on the next write
        self._retry: List[Entry] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._client: Any = None
        self._pipe: Any = None
        self._last_id = (0, 0)
        self._lost_errors = urls.lost_errors()
        #: entries stored, records reported dropped by a stored gap entry, records given up
        self.sent = 0
        self.dropped = 0
        self.lost = 0
        self.outages = 0
        self.error: Optional[BaseException] = None
        #: what the metrics hear once per write round (entries written and retried, the
        #: round's time, records dropped on overflow since the last round)
        self._metrics = metrics
        self._overflowed = 0       # records dropped on overflow, ever
        self._overflow_told = 0    # of those, the ones the metrics heard of

    # the reader's side ------------------------------------------------------------------------

    def put(self, line: str, receive_time: Optional[int] = None,
            values: Optional[Tuple[Any, ...]] = None) -> None:
        """Queue one record, received at ``receive_time`` (ns since the epoch; default: now).
        ``values``: the line's typed values as the feed generator gives them (``values=True``),
        from which ``v`` is written; without them ``v`` is read back from the line's text."""
        item = (line, time.time_ns() if receive_time is None else receive_time, values)
        if self.error is not None:
            self.check()
        queue = self._queue
        if len(queue) >= self.buffer:   # gap entries count here: the lock sees exactly
            with self._lock:
                self._make_room(1)
        # a deque's append is atomic: the lock guards the counts and what overflow takes
        queue.append(item)

    def put_batch(self, batch: Any) -> None:
        """Queue one typed batch (``Channel.batches(..., receive_time=True)``) as one entry.
        Beyond ``buffer`` held records the oldest batches are dropped whole (never the one
        just put)."""
        rows = len(batch)
        if rows == 0:
            return
        if self.error is not None:
            self.check()
        with self._lock:
            self._queue.append((batch, rows))
            self._held_rows += rows
            self._make_room(0, keep=1)

    def put_gap(self, gap: "Gap") -> None:
        with self._lock:
            self._queue.append(gap_fields(gap))
            self._queued_gaps += 1

    def _held(self) -> int:
        if self._pa is not None:
            return self._held_rows
        return len(self._queue) - self._queued_gaps

    def _make_room(self, coming: int, keep: int = 0) -> None:
        """Drop the oldest held records until ``coming`` more fit (the lock held). A gap entry
        on the way is never dropped: it moves to the front, to go out first."""
        queue = self._queue
        while self._held() + coming > self.buffer and len(queue) > keep:
            old = queue.popleft()
            if isinstance(old, dict):
                self._front.append(old)
                self._queued_gaps -= 1
                continue
            if self._pa is not None:
                rows = old[1]
                self._held_rows -= rows
            else:
                rows = 1
            self._dropped += rows
            self._overflowed += rows

    def check(self) -> None:
        """Raise the publisher's failure, if it had one, as one line for the user."""
        if self.error is None:
            return
        raise UserError(f"Redis at {self.safe_url}: {urls.scrub(str(self.error), self.url)}")

    @property
    def unwritten(self) -> int:
        """Records neither written nor reported by a written gap entry: so far, those held and
        those dropped whose gap entry did not go yet; after ``close``, ``lost``."""
        with self._lock:
            return self._held() + self._dropped + self._retry_rows() + self.lost

    def _retry_rows(self) -> int:
        return sum(rows + dropped for _, rows, dropped in self._retry)

    # connection -------------------------------------------------------------------------------

    def _connect(self) -> None:
        """Make the client (once) and read the stream's last ID: the first command, so that it
        finds an unreachable Redis or a refused login."""
        rp = self._rp
        if self._client is None:
            self._client = urls.client(self.url, self.cluster)
            self._pipe = self._client.pipeline(transaction=False)
            last = self._client.xrevrange(self.key, count=1)
            if self.script and self._pa is None:
                try:
                    self._client.eval(ADD_LINES, 1, self.key)
                except rp.exceptions.ResponseError as exc:
                    if isinstance(exc, self._lost_errors):
                        raise
                    self.script = False   # refused (NOPERM, or no scripting): XADD each
                    log.info("Redis at %s refuses the publisher's script (%s): one XADD per "
                             "record", self.safe_url, urls.scrub(str(exc), self.url))
        else:
            last = self._client.xrevrange(self.key, count=1)
        if last:
            ms, _, seq = last[0][0].partition(b"-")
            self._last_id = max(self._last_id, (int(ms), int(seq)))

    def start(self) -> "Publisher":
        rp = self._rp
        try:
            self._connect()
        except (rp.exceptions.RedisError,) + self._lost_errors as exc:
            self._close_client()
            raise urls.Unreachable(f"cannot use Redis at {self.safe_url}: "
                                   f"{urls.scrub(str(exc), self.url) or type(exc).__name__}"
                                   ) from None
        self._thread = threading.Thread(target=self._run, name="tickwire-redis", daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        """Flush what is held (for up to ``final_flush`` seconds while Redis is down), then
        stop."""
        self._stopping.set()
        t = self._thread
        if t is not None:
            t.join()
        self._close_client()

    def _close_client(self) -> None:
        client, self._client, self._pipe = self._client, None, None
        if client is not None:
            client.close()

    # the publisher thread ---------------------------------------------------------------------

    def _next_id(self, t_ns: int) -> bytes:
        ms = t_ns // 1_000_000
        last_ms, last_seq = self._last_id
        self._last_id = (ms, 0) if ms > last_ms else (last_ms, last_seq + 1)
        return b"%d-%d" % self._last_id

    def _gap_entry(self, fields: Dict[str, Any], dropped: int = 0) -> Entry:
        entry_id = self._next_id(time.time_ns())
        return (self._xadd, self._key, entry_id, _GAP, JSON(fields)), 0, dropped

    def _line_entries(self, items: List[Item]) -> List[Entry]:
        """The entries of lines and gaps; with the script, a line entry's arguments are its one
        argument of ADD_LINES."""
        xadd, key, json, row_json = self._xadd, self._key, self._values.json, self._values.row_json
        out: List[Entry] = []
        append = out.append
        last_ms, seq = self._last_id
        for item in items:
            if isinstance(item, dict):
                self._last_id = (last_ms, seq)
                append(self._gap_entry(item))
                last_ms, seq = self._last_id
                continue
            line, t, values = item
            v = json(line) if values is None else row_json(values)
            # the next ID, as _next_id makes it, inline: once per record
            ms = t // 1_000_000
            if ms > last_ms:
                last_ms, seq = ms, 0
            else:
                seq += 1
            if self.script:
                append(("%d-%d\n%d\n%s\n%s" % (last_ms, seq, t, v, line), 1, 0))
            else:
                append(((xadd, key, b"%d-%d" % (last_ms, seq), _LINE, line, _T, t, _V, v), 1, 0))
        self._last_id = (last_ms, seq)
        return out

    def _batch_entry(self, batch: Any, rows: int) -> Entry:
        pa = self._pa
        rb = pa.record_batch(batch)
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, rb.schema) as writer:
            writer.write_batch(rb)
        arrow = memoryview(sink.getvalue())   # sent as it is, not copied into the command
        if rb.schema.names[-1] == RECEIVE_TIME:
            times = rb.column(rb.num_columns - 1)
            t0, t1 = times[0].as_py(), times[rows - 1].as_py()
        else:
            t0 = t1 = time.time_ns()
        return (self._xadd, self._key, self._next_id(t1), _ARROW, arrow, _ROWS, rows,
                _T0, t0, _T1, t1), rows, 0

    def _take(self) -> List[Entry]:
        """The entries of the next write: first those sent and not confirmed (again with their
        IDs: they may be stored already, so they are never dropped), then the gap entries an
        overflow moved to the front, a gap entry for the records dropped, then what waits."""
        entries, self._retry = self._retry, []
        with self._lock:
            front, self._front = self._front, []
            dropped, self._dropped = self._dropped, 0
            n = min(len(self._queue), max(0, MAX_BATCH - len(entries)))
            items: List[Item] = []
            if self._pa is not None:
                rows = 0
                while self._queue and len(items) < n and rows < MAX_WRITE_ROWS:
                    item = self._queue.popleft()
                    if isinstance(item, dict):
                        self._queued_gaps -= 1
                    else:
                        rows += item[1]
                    items.append(item)
                self._held_rows -= rows
            else:
                popleft = self._queue.popleft
                items = [popleft() for _ in range(n)]
                self._queued_gaps -= sum(1 for x in items if isinstance(x, dict))
        entries.extend(self._gap_entry(g) for g in front)
        if dropped:
            now = time.time()
            entries.append(self._gap_entry(
                {"last_data": None, "detected": now, "resumed": now, "reason": "buffer overflow",
                 "attempts": 0, "records_dropped": dropped}, dropped))
        if self._pa is None:
            entries.extend(self._line_entries(items))
        else:
            entries.extend(self._gap_entry(x) if isinstance(x, dict) else self._batch_entry(*x)
                           for x in items)
        return entries

    def _commands(self, entries: List[Entry]) -> List[Tuple[int, int]]:
        """Queue the entries on the pipeline: a run of line entries as calls of ADD_LINES
        (with the script), anything else as its XADD; then an approximate trim. The entries
        each command holds, as (first, end) indexes."""
        command = self._pipe.execute_command
        spans: List[Tuple[int, int]] = []
        n, i = len(entries), 0
        while i < n:
            args = entries[i][0]
            if not isinstance(args, str):
                command(*args)
                spans.append((i, i + 1))
                i += 1
                continue
            j = i
            while j < n and j - i < SCRIPT_ENTRIES and isinstance(entries[j][0], str):
                j += 1
            command("EVAL", ADD_LINES, 1, self._key, *[e[0] for e in entries[i:j]])
            spans.append((i, j))
            i = j
        command(self._xtrim, self._key, _MAXLEN, _APPROX, self.maxlen)
        return spans

    def _send(self, entries: List[Entry]) -> None:
        """One pipelined write of the entries, and an approximate trim of the stream. An entry
        is confirmed by its ID, or by the refusal of an ID that is stored already; a refusal
        for now (a cluster without a master for the slot) leaves it to the next write; any
        other refusal is final. Raises what a lost connection raises, nothing being confirmed
        then."""
        spans = self._commands(entries)
        started = time.monotonic()
        replies = self._pipe.execute(raise_on_error=False)
        seconds = time.monotonic() - started
        sent_before = self.sent
        unsent: List[Entry] = []
        again: Optional[BaseException] = None
        refused: Optional[BaseException] = None
        for (first, end), reply in zip(spans, replies):
            done = end - first
            if isinstance(reply, list):   # ADD_LINES: {n} or {n, error}
                done = int(reply[0])
                if len(reply) > 1:
                    text = reply[1]
                    refused = refused or self._rp.exceptions.ResponseError(
                        text.decode(errors="replace") if isinstance(text, bytes) else str(text))
            elif isinstance(reply, Exception):
                if isinstance(reply, self._lost_errors):
                    unsent.extend(entries[first:end])
                    again = again or reply
                    continue
                if STALE_ID not in str(reply):
                    refused = refused or reply
                    continue
            self.sent += done
            for k in range(first, first + done):
                self.dropped += entries[k][2]
        if self._metrics is not None:
            self._metrics.written(self.sent - sent_before, seconds)
        if refused is not None:
            raise refused
        if again is not None:
            raise _NotYet(unsent, again)
        trim = replies[len(spans)]
        if isinstance(trim, Exception) and not isinstance(trim, self._lost_errors):
            raise trim

    def _run(self) -> None:
        try:
            self._publish()
        except BaseException as exc:  # noqa: BLE001 - reported by the reader's next put
            self.error = exc
            self.on_message(f"publishing to Redis at {self.safe_url} failed: "
                            f"{type(exc).__name__}: {urls.scrub(str(exc), self.url)}")

    def _publish(self) -> None:
        rp = self._rp
        delay = BACKOFF[0]
        down_since: Optional[float] = None
        stop_at: Optional[float] = None
        while True:
            entries: List[Entry] = []
            self._tell_overflow()   # while Redis is away too
            try:
                if down_since is not None:
                    # reachable again before anything is taken, so that what waits stays in
                    # the buffer, where overflow drops the oldest
                    self._connect()
                    self.on_message(f"Redis at {self.safe_url} is back after "
                                    f"{time.monotonic() - down_since:.1f} s")
                    down_since = None
                entries = self._take()
                if not entries:
                    if self._stopping.is_set():
                        return
                    time.sleep(POLL)
                    continue
                self._send(entries)
            except (_NotYet,) + self._lost_errors as exc:
                if isinstance(exc, _NotYet):
                    entries, exc = exc.unsent, exc.error
                self._retry = entries + self._retry
                if self._metrics is not None and entries:
                    self._metrics.retried(len(entries))
                if down_since is None:
                    down_since = time.monotonic()
                    self.outages += 1
                    self.on_message(f"Redis at {self.safe_url} lost "
                                    f"({urls.scrub(str(exc), self.url) or type(exc).__name__}),"
                                    f" retrying; up to {self.buffer} records are held")
                if self._stopping.is_set():
                    stop_at = stop_at or time.monotonic() + self.final_flush
                    left = stop_at - time.monotonic()
                    if left <= 0:
                        self._give_up()
                        return
                    time.sleep(min(delay, left))
                else:
                    self._stopping.wait(delay)
                delay = min(BACKOFF[1], delay * 2)
                continue
            except rp.exceptions.ResponseError as exc:
                self.error = exc
                self.on_message(f"Redis at {self.safe_url} refused an entry: "
                                f"{urls.scrub(str(exc), self.url)}")
                return
            delay = BACKOFF[0]

    def _tell_overflow(self) -> None:
        """The records dropped on overflow since the last round, to the metrics."""
        if self._metrics is not None:
            overflowed = self._overflowed   # one read: the reader's thread may add meanwhile
            if overflowed > self._overflow_told:
                self._metrics.dropped(overflowed - self._overflow_told)
                self._overflow_told = overflowed

    def _give_up(self) -> None:
        """At the end with Redis away: every record not written is counted in ``lost``."""
        with self._lock:
            self.lost += self._held() + self._dropped + self._retry_rows()
            self._queue.clear()
            self._front.clear()
            self._queued_gaps = self._held_rows = self._dropped = 0
            self._retry = []
