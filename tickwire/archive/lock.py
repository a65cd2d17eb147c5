"""Who may change an archive directory.

``DIR/_lock`` is held (``flock``, exclusive) by the one process that writes parts: ``tickwire
archive``, an export into the directory, ``tickwire dataset repair``, or a compaction while no
writer runs. The kernel releases it when that process ends, however it ends, so a writer killed
with ``kill -9`` leaves no stale lock. ``DIR/_writer`` says who holds it (JSON: pid, command) and,
for a live recorder, ``writes_from``: the earliest date it may still write, since its rows come
in receive-time order; a compaction may work on older partitions while it runs.
``DIR/_compact.lock`` keeps two compactions apart.
"""
from __future__ import annotations

import datetime
import errno
import fcntl
import json
import os
import pathlib
from typing import Any, Dict, Optional

from tickwire.errors import UserError

from .layout import PathLike

LOCK = "_lock"
WRITER = "_writer"
COMPACT_LOCK = "_compact.lock"


class Locked(UserError):
    """Another process holds the lock (exit status 1)."""


class DirLock:
    """An exclusive ``flock`` on a file of the archive, taken at once or refused."""

    def __init__(self, root: PathLike, name: str, what: str) -> None:
        self.root = pathlib.Path(root)
        self.path = self.root / name
        self._fd: Optional[int] = None
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno not in (errno.EWOULDBLOCK, errno.EACCES):
                raise
            holder = writer_info(self.root) if name == LOCK else None
            by = "" if holder is None else f" by process {holder.get('pid')} ({holder.get('command')})"
            raise Locked(f"{self.root} is {what}{by}: one at a time ({self.path} is locked)") from None
        self._fd = fd

    @property
    def held(self) -> bool:
        return self._fd is not None

    def release(self) -> None:
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)   # releases the flock

    def __enter__(self) -> "DirLock":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()


class WriterLock(DirLock):
    """``DIR/_lock``, with ``DIR/_writer`` saying who holds it."""

    def __init__(self, root: PathLike, command: str) -> None:
        super().__init__(root, LOCK, "being written")
        self.command = command
        self._writes_from: Optional[str] = "none yet"
        self.writes_from(None)

    def writes_from(self, day: Optional[datetime.date]) -> None:
        """Say the earliest date this writer may still write (None: any date)."""
        text = None if day is None else day.isoformat()
        if text == self._writes_from:
            return
        self._writes_from = text
        info = {"pid": os.getpid(), "command": self.command, "writes_from": text}
        tmp = self.root / f"{WRITER}.{os.getpid()}.tmp"
        tmp.write_text(json.dumps(info) + "\n", encoding="utf-8")
        os.replace(tmp, self.root / WRITER)


def writer_info(root: PathLike) -> Optional[Dict[str, Any]]:
    """What ``DIR/_writer`` says (meaningful only while ``DIR/_lock`` is held)."""
    try:
        value = json.loads((pathlib.Path(root) / WRITER).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None
