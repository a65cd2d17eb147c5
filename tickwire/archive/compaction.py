"""Compaction: a partition's small parts merged into few large ones, with readers running.

The merged parts are written into a new directory beside the archive (``DIR/_staging``), and
the two directories are swapped in one step (``renameat2(RENAME_EXCHANGE)``): whoever lists the
partition sees either every old part or every new one, never both, so each row once. The old
directory then goes to ``DIR/_trash`` with its parts intact, and is removed only after the grace
period, for readers that listed it before the swap and open its parts later through it (the
datasets of :mod:`tickwire.archive.read`, or any reader that holds a file or the directory
open). New parts get numbers above every one in the partition, so no name ever means other rows.

Consecutive parts with the same schema and metadata (product table, zone) are merged; a change
of either starts a new part. A partition is left as it is when merging would not reduce its
parts. While a live recorder holds the archive, only the partitions older than the date it may
still write are compacted; another writer keeps compaction out altogether.
"""
from __future__ import annotations

import ctypes
import dataclasses
import datetime
import errno
import logging
import math
import os
import pathlib
import platform
import time
from typing import Any, Callable, Iterable, List, Optional

from tickwire.errors import UserError

from . import layout
from .columns import RECEIVE_TIME, arrow
from .files import ROW_GROUP, PartWriter
from .lock import COMPACT_LOCK, DirLock, Locked, WriterLock, writer_info
from .recovery import clean, repair_locked, trash_name

log = logging.getLogger("tickwire.archive")

#: rows of a merged part: a partition-day keeps at most 4 parts per 10 million rows
TARGET_ROWS = 4_000_000
#: seconds the replaced parts stay readable
GRACE = 60.0

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100
#: renameat2's system call number, where the C library has no wrapper
_SYS_RENAMEAT2 = {"x86_64": 316, "aarch64": 276}


def exchange(a: layout.PathLike, b: layout.PathLike) -> None:
    """Swap two directories (or files) in one step."""
    libc = ctypes.CDLL(None, use_errno=True)
    args = (_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE)
    func = getattr(libc, "renameat2", None)
    if func is not None:
        done = func(*args)
    else:
        number = _SYS_RENAMEAT2.get(platform.machine())
        if number is None:
            raise OSError(errno.ENOSYS, "renameat2 is not available")
        done = libc.syscall(number, *args)
    if done != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), os.fspath(a))


@dataclasses.dataclass
class Compacted:
    #: partitions merged
    partitions: int = 0
    parts_before: int = 0
    parts_after: int = 0
    rows: int = 0
    #: partitions left alone because a writer may still write them
    busy: int = 0
    #: epoch ns after which the replaced parts may be removed (0: nothing replaced)
    keep_until_ns: int = 0

    def text(self) -> str:
        busy = f", {self.busy} left to the running writer" if self.busy else ""
        return (f"{self.partitions} partition(s) compacted: {self.parts_before} parts into "
                f"{self.parts_after}, {self.rows} rows{busy}")


def compact(root: layout.PathLike, *, feed: Optional[str] = None,
            date: Optional[datetime.date] = None, target_rows: int = TARGET_ROWS,
            grace: float = GRACE, row_group: int = ROW_GROUP,
            progress: Optional[Callable[[str], None]] = None) -> Compacted:
    """Compact the partitions of the archive at ``root`` (those of ``feed``, of ``date``, when
    given). The replaced parts go to the trash, removable after ``grace`` seconds
    (``keep_until_ns``; :func:`remove_replaced` removes them then)."""
    if target_rows < 1:
        raise ValueError("target_rows must be positive")
    root = pathlib.Path(root)
    done = Compacted()
    with DirLock(root, COMPACT_LOCK, "being compacted"):
        writer: Optional[WriterLock] = None
        writes_from: Optional[datetime.date] = None
        try:
            writer = WriterLock(root, "tickwire dataset compact")
        except Locked:
            info = writer_info(root) or {}
            if not info.get("writes_from"):
                raise Locked(f"{root} is being written by process {info.get('pid')} "
                             f"({info.get('command')}), which may write any date: compact it "
                             f"when that ends") from None
            writes_from = datetime.date.fromisoformat(str(info["writes_from"]))
        try:
            if writer is not None:
                repair_locked(root)   # journals a writer left become parts first
            clean(root, compacting=True)
            check_swappable(root)
            for f, day, directory in list(layout.all_partitions(root)):
                if (feed is not None and f != feed) or (date is not None and day != date):
                    continue
                if writes_from is not None and day >= writes_from:
                    done.busy += 1
                    continue
                _partition(root, f, day, directory, target_rows, grace, row_group, done, progress)
        finally:
            if writer is not None:
                writer.release()
    return done


def _partition(root: pathlib.Path, feed: str, day: datetime.date, directory: pathlib.Path,
               target_rows: int, grace: float, row_group: int, done: Compacted,
               progress: Optional[Callable[[str], None]]) -> None:
    pq = arrow().parquet
    names = os.listdir(directory)
    if any(layout.part_of_journal(n) or layout.is_temp(n) for n in names):
        log.warning("%s: a writer's files are there; left as it is", directory)
        return
    parts = sorted(n for n in names if layout.is_part(n))
    files = [(name, pq.ParquetFile(directory / name)) for name in parts]
    groups: List[List[Any]] = []
    for name, f in files:
        schema = f.schema_arrow
        if groups and groups[-1][0][1].schema_arrow.equals(schema, check_metadata=True):
            groups[-1].append((name, f))
        else:
            groups.append([(name, f)])
    rows = sum(f.metadata.num_rows for _, f in files)
    wanted = sum(max(1, math.ceil(sum(f.metadata.num_rows for _, f in g) / target_rows))
                 for g in groups)
    if wanted >= len(parts):
        return   # as compact as it gets
    if progress is not None:
        progress(f"compacting {directory.relative_to(root)}: {len(parts)} parts, {rows} rows")
    numbers = [parsed[1] for parsed in map(layout.parse_part, parts) if parsed is not None]
    serial = max(numbers, default=-1) + 1
    staging = root / layout.STAGING / f"{feed}-{day.isoformat()}-{os.getpid()}"
    staging.mkdir(parents=True)
    made = 0
    for group in groups:
        group_rows = sum(f.metadata.num_rows for _, f in group)
        per_part = math.ceil(group_rows / max(1, math.ceil(group_rows / target_rows)))
        made += _merge([f for _, f in group], staging, per_part, serial + made, row_group)
    layout.fsync_dir(staging)
    exchange(directory, staging)
    layout.fsync_dir(directory.parent)
    trash = root / layout.TRASH
    trash.mkdir(exist_ok=True)
    keep_until = time.time_ns() + int(grace * 1e9)
    os.rename(staging, trash / trash_name(keep_until, f"{feed}-{day.isoformat()}-{os.getpid()}"))
    layout.fsync_dir(trash)
    done.partitions += 1
    done.parts_before += len(parts)
    done.parts_after += made
    done.rows += rows
    done.keep_until_ns = max(done.keep_until_ns, keep_until)


def _merge(files: Iterable[Any], staging: pathlib.Path, per_part: int, serial: int,
           row_group: int) -> int:
    """Write the rows of ``files`` (pyarrow.parquet.ParquetFile, in order) into parts of
    ``per_part`` rows in ``staging``; how many parts."""
    writer: Optional[PartWriter] = None
    made = 0
    for f in files:
        for batch in f.iter_batches(batch_size=row_group):
            at = 0
            while at < batch.num_rows:
                if writer is None:
                    first = batch.column(RECEIVE_TIME)[at].value
                    writer = PartWriter(staging, layout.part_name(first, serial + made),
                                        f.schema_arrow, row_group=row_group)
                take = min(batch.num_rows - at, per_part - writer.rows)
                writer.write(batch.slice(at, take))
                at += take
                if writer.rows >= per_part:
                    writer.close()
                    writer = None
                    made += 1
    if writer is not None:
        writer.close()
        made += 1
    return made


def remove_replaced(root: layout.PathLike, until_ns: int,
                    wait: Callable[[float], None] = time.sleep) -> None:
    """Wait until ``until_ns`` (epoch ns), then remove the replaced parts whose grace period
    passed."""
    while True:
        left = (until_ns - time.time_ns()) / 1e9
        if left <= 0:
            break
        wait(min(left, 0.5))
    clean(root)


def check_swappable(root: layout.PathLike) -> None:
    """A UserError when the archive's file system cannot swap two directories in one step."""
    root = pathlib.Path(root)
    a, b = root / f"{layout.STAGING}-check-a-{os.getpid()}", root / f"{layout.STAGING}-check-b-{os.getpid()}"
    a.mkdir()
    b.mkdir()
    try:
        exchange(a, b)
    except OSError as exc:
        raise UserError(f"{root}: this file system cannot swap two directories in one step "
                        f"(renameat2 RENAME_EXCHANGE: {exc.strerror}), which compaction needs "
                        f"with readers running") from None
    finally:
        a.rmdir()
        b.rmdir()
