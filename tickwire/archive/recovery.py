"""Turning what a writer left behind into parts: ``tickwire dataset repair DIR``, and the start
of every writer.

For each journal: when its part is already in place (the writer died after the rename, before
removing the journal) the journal is dropped; otherwise its whole batches become the part, under
the very name the writer meant to give it, and the journal is removed after the rename. Every
step can be cut short and run again: no row ever appears twice, none of the journal's is lost.
Temporary files of parts are removed (their rows are in the journals), and so are compaction's
leftovers (see :mod:`tickwire.archive.compaction`).
"""
from __future__ import annotations

import contextlib
import logging
import os
import pathlib
import shutil
import time
from dataclasses import dataclass
from typing import Iterator, List

from . import layout
from .files import PartWriter, read_journal
from .lock import COMPACT_LOCK, DirLock, Locked, WriterLock

log = logging.getLogger("tickwire.archive")


@dataclass
class Repaired:
    #: journals turned into parts
    journals: int = 0
    #: their rows
    rows: int = 0
    #: journals whose part was already in place, or that held no whole batch
    dropped: int = 0
    #: temporary files removed (parts being written, compaction's work)
    removed: int = 0

    def __bool__(self) -> bool:
        return bool(self.journals or self.dropped or self.removed)

    def text(self) -> str:
        return (f"{self.journals} journal(s) made into parts ({self.rows} rows), "
                f"{self.dropped} left-over journal(s) dropped, {self.removed} temporary file(s) "
                f"removed")


def repair(root: layout.PathLike, command: str = "tickwire dataset repair") -> Repaired:
    """Repair the archive at ``root`` (taking its lock: refused while a writer runs)."""
    with WriterLock(root, command):
        return repair_locked(root)


def _directories(root: pathlib.Path) -> Iterator[pathlib.Path]:
    for _, _, path in layout.all_partitions(root):
        yield path
    for _, path in layout.partitions(layout.gaps_dir(root)):
        yield path


def repair_locked(root: layout.PathLike) -> Repaired:
    """Repair, the caller holding the lock."""
    root = pathlib.Path(root)
    done = Repaired()
    for directory in _directories(root):
        names = os.listdir(directory)
        for name in sorted(names):
            part = layout.part_of_journal(name)
            if part is not None:
                _journal(directory, name, part, done)
        for name in names:
            if layout.is_temp(name) and (directory / name).exists():
                os.unlink(directory / name)
                done.removed += 1
    done.removed += clean(root)
    return done


def _journal(directory: pathlib.Path, name: str, part: str, done: Repaired) -> None:
    journal = directory / name
    if (directory / part).exists():
        os.unlink(journal)   # the part made it into place: its rows are there
        done.dropped += 1
        return
    schema, batches = read_journal(journal)
    rows = sum(b.num_rows for b in batches)
    if schema is None or rows == 0:
        os.unlink(journal)
        done.dropped += 1
        return
    writer = PartWriter(directory, part, schema)
    for batch in batches:
        writer.write(batch)
    writer.close()
    os.unlink(journal)
    layout.fsync_dir(directory)
    done.journals += 1
    done.rows += rows
    log.info("%s: %d rows of a journal made into %s", directory, rows, part)


def trash_name(deadline_ns: int, what: str) -> str:
    """A replaced partition in the trash: removable once ``deadline_ns`` (epoch ns) passed."""
    return f"{deadline_ns:020d}-{what}"


def trash_deadline(name: str) -> int:
    head = name.split("-", 1)[0]
    return int(head) if head.isdigit() else 0


def clean(root: layout.PathLike, *, compacting: bool = False) -> int:
    """Remove compaction's leftovers: replaced partitions in ``_trash`` whose grace period passed,
    and unfinished work in ``_staging`` when no compaction runs (``compacting``: the caller is
    the compaction, holding its lock). The number of entries removed."""
    root = pathlib.Path(root)
    removed = 0
    now = time.time_ns()
    trash = root / layout.TRASH
    for name in _names(trash):
        if trash_deadline(name) <= now:
            shutil.rmtree(trash / name, ignore_errors=True)
            removed += 1
    staging = root / layout.STAGING
    if not _names(staging):
        return removed
    try:
        held = contextlib.nullcontext() if compacting else DirLock(root, COMPACT_LOCK, "being compacted")
    except Locked:
        return removed   # a compaction's own work
    with held:
        for name in _names(staging):
            shutil.rmtree(staging / name, ignore_errors=True)
            removed += 1
    return removed


def _names(directory: pathlib.Path) -> List[str]:
    try:
        return sorted(os.listdir(directory))
    except FileNotFoundError:
        return []
