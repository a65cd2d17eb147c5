"""``Archive``: feeds' typed batches into the partitioned Parquet dataset, crash-safe.

Each feed has at most one open part at a time, in the partition of its rows' receive date. A
part is closed (and a new one opened) when the receive date changes, when the product table
changes (each part's metadata holds the table of its rows), at ``max_rows`` rows, and when the
``rotate`` period that holds its first receive time ends (periods are aligned to the epoch: with
15 minutes, parts cover 09:00-09:15, 09:15-09:30, ...). A part's rows go to its journal as they
come; every ``flush`` seconds a thread of the archive hands the journals to the kernel (and syncs
them to the disk) and closes the parts whose period ended, so ``kill -9`` at any moment loses at
most the rows of the last ``flush`` seconds, and the next writer, or ``tickwire dataset repair``,
makes the journals into parts.
"""
from __future__ import annotations

import dataclasses
import logging
import pathlib
import threading
import time
from typing import Any, Dict, List, Mapping, Optional

from . import layout
from .columns import Clock, ProductTable, arrow, product_table
from .files import ROW_GROUP, Journal, PartWriter, sync_and_close
from .lock import WriterLock
from .recovery import Repaired, clean, repair_locked

log = logging.getLogger("tickwire.archive")

DEFAULT_ROTATE = 900.0
DEFAULT_MAX_ROWS = 1_000_000
DEFAULT_FLUSH = 1.0
#: a live writer says it may still write the date of this long ago (rows wait in batches and
#: queues before they come, and clocks are not perfect)
LIVE_SLACK_NS = 3600 * 10**9


@dataclasses.dataclass(frozen=True)
class FeedGap:
    """An interruption of a feed: a session's ``Gap`` (times in seconds since the epoch) and
    the feed it interrupted."""

    feed: str
    last_data: Optional[float]
    detected: float
    resumed: Optional[float]
    reason: str
    attempts: int
    records_dropped: int

    @classmethod
    def of(cls, feed: str, gap: Any) -> "FeedGap":
        return cls(feed, **{f.name: getattr(gap, f.name) for f in dataclasses.fields(cls)
                            if f.name != "feed"})


@dataclasses.dataclass
class FeedCounts:
    rows: int = 0
    parts: int = 0
    gaps: int = 0
    #: records the gaps say were lost
    dropped: int = 0


class _Part:
    """The open part of a feed."""

    def __init__(self, directory: pathlib.Path, name: str, schema: Any, day: int,
                 table: ProductTable, deadline_ns: int, journal: bool, row_group: int) -> None:
        directory.mkdir(parents=True, exist_ok=True)
        self.day = day
        self.table = table
        self.deadline_ns = deadline_ns
        self.writer = PartWriter(directory, name, schema, row_group=row_group)
        self.journal = Journal(directory / layout.journal_name(name), schema) if journal else None

    @property
    def rows(self) -> int:
        return self.writer.rows

    def write(self, batch: Any) -> None:
        if self.journal is not None:
            self.journal.write(batch)
        self.writer.write(batch)

    def close(self) -> None:
        self.writer.close()
        if self.journal is not None:
            self.journal.remove()


class Archive:
    """A writer of the archive at ``root`` (created when missing).

    ``tz``: the market's time zone (an IANA name; default: this machine's), which gives the
    ``date=`` partitions and the event times. ``rotate``: seconds of receive time a part covers
    at most; ``max_rows``: rows a part holds at most; ``flush``: seconds between journal
    flushes (None: no journal and no thread, for writers that need no crash safety such as an
    export, which is simply run again). ``live``: the rows come as they are received (in
    receive-time order, near the present), so a compaction may work on older partitions while
    this writer runs.

    Opening takes the archive's lock (:class:`tickwire.archive.lock.Locked` when another process
    holds it) and repairs what an earlier writer left (``repaired`` says what). Not thread-safe:
    one thread calls ``write``, ``gap``, ``flush`` and ``close`` (the archive's own thread only
    flushes and rotates, under its lock).
    """

    def __init__(self, root: layout.PathLike, *, tz: Optional[str] = None,
                 rotate: float = DEFAULT_ROTATE, max_rows: int = DEFAULT_MAX_ROWS,
                 flush: Optional[float] = DEFAULT_FLUSH, live: bool = True,
                 row_group: int = ROW_GROUP, command: str = "tickwire archive") -> None:
        if rotate <= 0 or max_rows < 1 or (flush is not None and flush <= 0) or row_group < 1:
            raise ValueError("rotate, max_rows, flush and row_group must be positive")
        self.pa = arrow()
        self.root = pathlib.Path(root)
        self.zone = layout.check_zone(tz or layout.local_zone())
        self.clock = Clock(self.zone)
        self.rotate_ns = int(rotate * 10**9)
        self.max_rows = max_rows
        self.flush_period = flush
        self.live = live
        self.row_group = row_group
        self.counts: Dict[str, FeedCounts] = {}
        self.root.mkdir(parents=True, exist_ok=True)
        self._lock = WriterLock(self.root, command)
        self._mutex = threading.RLock()
        self._parts: Dict[str, _Part] = {}
        self._gap_serial = 0
        self._closed = False
        self._error: Optional[BaseException] = None
        try:
            self.repaired: Repaired = repair_locked(self.root)
        except BaseException:
            self._lock.release()
            raise
        self._say_writes_from()
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        if flush is not None:
            self._thread = threading.Thread(target=self._tick_loop, name="tickwire-archive",
                                            daemon=True)
            self._thread.start()

    # -- lifecycle ------------------------------------------------------------------------------

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Close every open part (each becomes a part under its name), stop the thread, release
        the lock. Safe to call more than once."""
        if self._closed:
            return
        self._stop.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()
        try:
            with self._mutex:
                for feed in list(self._parts):
                    self._close_part(feed)
        finally:
            self._closed = True
            self._lock.release()

    # -- writing --------------------------------------------------------------------------------

    def write(self, feed: str, batch: Any, products: Mapping[int, Any]) -> None:
        """Add a feed's typed batch (``channel.Batch`` or anything with the Arrow C array
        interface, its last column ``receive_time``: int64 ns since the epoch) whose products
        are ``products`` ({seq: Format}, the product table the batch was decoded with)."""
        self._check_open()
        rb = self.pa.record_batch(batch)
        if rb.num_rows == 0:
            return
        table = product_table(products)
        converted, days = self.clock.convert(rb, feed, table)
        with self._mutex:
            if isinstance(days, int):
                self._add(feed, converted, days, table)
            else:
                for day in self.pa.compute.unique(days).to_pylist():
                    mask = self.pa.compute.equal(days, day)
                    self._add(feed, converted.filter(mask), day, table)

    def _add(self, feed: str, batch: Any, day: int, table: ProductTable) -> None:
        counts = self.counts.setdefault(feed, FeedCounts())
        at = 0
        while at < batch.num_rows:
            first_ns = batch.column(batch.num_columns - 2)[at].value
            part = self._parts.get(feed)
            if part is not None and (part.day != day or part.table != table
                                     or part.rows >= self.max_rows or first_ns >= part.deadline_ns):
                self._close_part(feed)
                part = None
            if part is None:
                part = self._open_part(feed, batch.schema, day, table, first_ns)
            take = min(batch.num_rows - at, self.max_rows - part.rows)
            part.write(batch.slice(at, take))
            counts.rows += take
            at += take
            if part.rows >= self.max_rows:
                self._close_part(feed)

    def _open_part(self, feed: str, schema: Any, day: int, table: ProductTable,
                   first_ns: int) -> _Part:
        directory = layout.date_dir(layout.feed_dir(self.root, feed), layout.day_of(day))
        n = 0
        while any((directory / name).exists() for name in (
                layout.part_name(first_ns, n), layout.temp_name(layout.part_name(first_ns, n)),
                layout.journal_name(layout.part_name(first_ns, n)))):
            n += 1
        deadline = (first_ns // self.rotate_ns + 1) * self.rotate_ns
        part = _Part(directory, layout.part_name(first_ns, n), schema, day, table, deadline,
                     journal=self.flush_period is not None, row_group=self.row_group)
        self._parts[feed] = part
        self._say_writes_from()
        return part

    def _close_part(self, feed: str) -> None:
        part = self._parts.pop(feed)
        part.close()
        self.counts.setdefault(feed, FeedCounts()).parts += 1
        self._say_writes_from()

    def _say_writes_from(self) -> None:
        if not self.live:
            return
        dates = [layout.day_of(p.day) for p in self._parts.values()]
        dates.append(self.clock.date(time.time_ns() - LIVE_SLACK_NS))
        self._lock.writes_from(min(dates))

    # -- gaps -----------------------------------------------------------------------------------

    def gap(self, gap: Any, feed: Optional[str] = None) -> None:
        """Record an interruption of a feed (a ``tickwire.Gap``: ``feed`` or the argument,
        ``reason``, ``detected``, ``resumed``, ``records_dropped``, ``last_data``, ``attempts``;
        times in seconds since the epoch) as a file of ``DIR/_gaps``, at once."""
        self._check_open()
        pa = self.pa
        g = FeedGap.of(feed or getattr(gap, "feed"), gap)
        utc = pa.timestamp("ns", tz="UTC")

        def ns(seconds: Optional[float]) -> Optional[int]:
            return None if seconds is None else int(round(seconds * 1e9))

        detected = int(round(g.detected * 1e9))
        table = pa.table({
            "feed": pa.array([g.feed], pa.string()),
            "reason": pa.array([g.reason], pa.string()),
            "detected": pa.array([detected], utc),
            "resumed": pa.array([ns(g.resumed)], utc),
            "records_dropped": pa.array([g.records_dropped], pa.int64()),
            "last_data": pa.array([ns(g.last_data)], utc),
            "attempts": pa.array([g.attempts], pa.int64()),
        })
        feed = g.feed
        with self._mutex:
            directory = layout.date_dir(layout.gaps_dir(self.root), self.clock.date(detected))
            directory.mkdir(parents=True, exist_ok=True)
            self._gap_serial += 1
            name = f"{layout.GAP_PREFIX}{layout.stamp(detected)}-{feed}-{self._gap_serial}" \
                   f"{layout.PART_SUFFIX}"
            writer = PartWriter(directory, name, table.schema)
            writer.write(table.to_batches()[0])
            writer.close()
            counts = self.counts.setdefault(feed, FeedCounts())
            counts.gaps += 1
            counts.dropped += g.records_dropped

    # -- flushing -------------------------------------------------------------------------------

    def flush(self) -> None:
        """Hand every journal's rows to the kernel and sync them to the disk; for a live writer,
        close the parts whose rotation period ended by the clock."""
        self._check_open()
        self._flush(time.time_ns())

    def _flush(self, now_ns: int) -> None:
        fds: List[int] = []
        with self._mutex:
            for feed, part in list(self._parts.items()):
                if self.live and now_ns >= part.deadline_ns:
                    self._close_part(feed)
                elif part.journal is not None:
                    fd = part.journal.flush()
                    if fd is not None:
                        fds.append(fd)
            self._say_writes_from()
        for fd in fds:   # off the lock: a slow disk does not hold the writer up
            sync_and_close(fd)

    def _tick_loop(self) -> None:
        assert self.flush_period is not None
        while not self._stop.wait(self.flush_period):
            try:
                self._flush(time.time_ns())
                clean(self.root)
            except BaseException as exc:  # noqa: BLE001 - raised in the writer's thread
                log.error("archive %s: flushing failed: %s", self.root, exc)
                self._error = exc
                return

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the archive is closed")
        if self._error is not None:
            raise self._error
