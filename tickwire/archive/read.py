"""Reading an archive: ``tickwire.dataset(DIR, feed)``, ``tickwire.datasets(DIR)`` and what
``tickwire dataset info`` says.

A dataset lists each ``date=`` directory once, through a directory handle it keeps open while it
lives, and reads its parts through that handle. A compaction swaps a partition's directory for a
new one in one step; a dataset made before the swap goes on reading the directory it listed (the
replaced parts stay there for the grace period), one made after reads the new one: either way
every row once.
"""
from __future__ import annotations

import datetime
import os
import weakref
from dataclasses import dataclass, field
from typing import Any, Dict, List

from tickwire.status import counted

from . import layout
from .columns import arrow

def dataset(root: layout.PathLike, feed: str) -> Any:
    """The archive's rows of ``feed`` as a ``pyarrow.dataset.Dataset``: the feed's columns,
    ``receive_time``, ``event_time``, then ``date`` (date32, the partition's). FileNotFoundError
    when the archive holds no part of the feed."""
    pa = arrow("dataset", "fs")
    ds = pa.dataset
    handles: List[int] = []
    paths: List[str] = []
    partitions: List[Any] = []
    date_type = pa.date32()
    try:
        for day, directory in layout.partitions(layout.feed_dir(root, feed)):
            try:
                fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except FileNotFoundError:
                continue
            handles.append(fd)
            names = sorted(n for n in os.listdir(fd) if layout.is_part(n))
            paths += [f"/proc/self/fd/{fd}/{name}" for name in names]
            partitions += [ds.field(layout.DATE_KEY) == pa.scalar(day, date_type)] * len(names)
        if not paths:
            raise FileNotFoundError(f"{root} holds no part of the {feed} feed")
        schema = pa.parquet.read_schema(paths[-1]).append(pa.field(layout.DATE_KEY, date_type))
        found = ds.FileSystemDataset.from_paths(
            paths, schema=schema, format=ds.ParquetFileFormat(),
            filesystem=pa.fs.LocalFileSystem(), partitions=partitions)
    except BaseException:
        _close_all(handles)
        raise
    weakref.finalize(found, _close_all, handles)
    return found


def _close_all(handles: List[int]) -> None:
    for fd in handles:
        try:
            os.close(fd)
        except OSError:
            pass
    handles.clear()


def datasets(root: layout.PathLike) -> Dict[str, Any]:
    """{feed: its dataset} for every feed the archive holds parts of (the feeds' columns
    differ, so there is no dataset of them all)."""
    out = {}
    for feed in layout.feeds(root):
        try:
            out[feed] = dataset(root, feed)
        except FileNotFoundError:
            continue
    return out


@dataclass
class FeedInfo:
    feed: str
    rows: int = 0
    parts: int = 0
    bytes: int = 0
    dates: List[datetime.date] = field(default_factory=list)
    #: journals and temporary files a writer left (or is writing)
    journals: int = 0


@dataclass
class Info:
    feeds: List[FeedInfo]
    gaps: int
    #: gaps per feed
    gaps_by_feed: Dict[str, int]

    def lines(self) -> List[str]:
        out = []
        for f in self.feeds:
            span = (f"{f.dates[0]} to {f.dates[-1]}" if len(f.dates) > 1
                    else str(f.dates[0]) if f.dates else "-")
            journals = f", {f.journals} journal(s) not yet in parts" if f.journals else ""
            out.append(f"{f.feed}: {counted(f.rows, 'row')}, {counted(f.parts, 'part')}, "
                       f"{len(f.dates)} date(s) "
                       f"({span}), {f.bytes} bytes{journals}")
        by_feed = ", ".join(f"{k} {v}" for k, v in sorted(self.gaps_by_feed.items()))
        out.append(f"gaps: {self.gaps}" + (f" ({by_feed})" if by_feed else ""))
        return out


def info(root: layout.PathLike) -> Info:
    """Rows, parts, bytes and dates of every feed (from the parts' footers), and the gaps."""
    pq = arrow().parquet
    feeds = []
    for feed in layout.feeds(root):
        fi = FeedInfo(feed)
        for day, directory in layout.partitions(layout.feed_dir(root, feed)):
            names = os.listdir(directory)
            fi.journals += sum(1 for n in names if layout.part_of_journal(n) is not None)
            parts = [n for n in names if layout.is_part(n)]
            if parts:
                fi.dates.append(day)
            for name in parts:
                path = directory / name
                fi.rows += pq.read_metadata(path).num_rows
                fi.bytes += path.stat().st_size
                fi.parts += 1
        feeds.append(fi)
    gaps: Dict[str, int] = {}
    total = 0
    for _, directory in layout.partitions(layout.gaps_dir(root)):
        for name in os.listdir(directory):
            if name.startswith("_") or not name.endswith(layout.PART_SUFFIX):
                continue
            table = pq.read_table(directory / name, columns=["feed"])
            for feed in table.column("feed").to_pylist():
                gaps[feed] = gaps.get(feed, 0) + 1
                total += 1
    return Info(feeds, total, gaps)
