"""Where things live in an archive directory, and what their names mean.

::

    DIR/feed=<feed>/date=<YYYY-MM-DD>/part-<first receive time>-<n>.parquet   the parts
    DIR/feed=<feed>/date=<YYYY-MM-DD>/_part-....parquet.tmp                   a part being written
    DIR/feed=<feed>/date=<YYYY-MM-DD>/_part-....journal                       its rows so far
    DIR/_gaps/date=<YYYY-MM-DD>/gap-<detected>-<feed>-<n>.parquet             the gaps
    DIR/_lock, DIR/_writer, DIR/_compact.lock                                 who writes (lock.py)
    DIR/_staging/, DIR/_trash/                                                compaction's work

Every name a reader must skip starts with ``_`` (pyarrow's datasets skip those) and does not end
in ``.parquet`` (so that glob readers such as DuckDB's ``read_parquet('.../*.parquet')`` skip it
too); the partitions a glob of one feed reaches (``DIR/feed=F/**``) hold nothing else. The first
receive time is UTC, to the nanosecond, in a fixed width: names sort by time. ``n`` keeps names
apart, and no name is ever used twice for different rows (compaction takes numbers above every
one in the partition), so a reader that listed a name never reads other rows under it.
"""
from __future__ import annotations

import datetime
import os
import pathlib
import re
import zoneinfo
from typing import Iterator, List, Optional, Tuple, Union

PathLike = Union[str, "os.PathLike[str]"]

PART_PREFIX = "part-"
PART_SUFFIX = ".parquet"
#: a part being written: "_" + its final name + this
TEMP_SUFFIX = ".tmp"
#: the journal of a part being written: "_" + its final name without .parquet + this
JOURNAL_SUFFIX = ".journal"
GAPS = "_gaps"
GAP_PREFIX = "gap-"
STAGING = "_staging"
TRASH = "_trash"
FEED_KEY = "feed"
DATE_KEY = "date"

_STAMP = "%Y%m%dT%H%M%S"
_PART = re.compile(r"part-(\d{8}T\d{6})\.(\d{9})Z-(\d+)\.parquet")
_EPOCH = datetime.datetime(1970, 1, 1)
_EPOCH_DAY = datetime.date(1970, 1, 1)


def stamp(ns: int) -> str:
    """ns since the epoch as ``YYYYMMDDTHHMMSS.nnnnnnnnnZ`` (UTC)."""
    seconds, fraction = divmod(ns, 10**9)
    return f"{_EPOCH + datetime.timedelta(seconds=seconds):{_STAMP}}.{fraction:09d}Z"


def part_name(first_ns: int, n: int) -> str:
    return f"{PART_PREFIX}{stamp(first_ns)}-{n}{PART_SUFFIX}"


def parse_part(name: str) -> Optional[Tuple[int, int]]:
    """(first receive time in ns, n) of a part's name; None for any other name."""
    m = _PART.fullmatch(name)
    if m is None:
        return None
    when = datetime.datetime.strptime(m.group(1), _STAMP) - _EPOCH
    return (when // datetime.timedelta(seconds=1)) * 10**9 + int(m.group(2)), int(m.group(3))


def is_part(name: str) -> bool:
    return name.startswith(PART_PREFIX) and name.endswith(PART_SUFFIX)


def temp_name(part: str) -> str:
    return f"_{part}{TEMP_SUFFIX}"


def journal_name(part: str) -> str:
    return f"_{part[:-len(PART_SUFFIX)]}{JOURNAL_SUFFIX}"


def part_of_journal(name: str) -> Optional[str]:
    """The part a journal belongs to; None when ``name`` is no journal."""
    if name.startswith("_" + PART_PREFIX) and name.endswith(JOURNAL_SUFFIX):
        return name[1:-len(JOURNAL_SUFFIX)] + PART_SUFFIX
    return None


def is_temp(name: str) -> bool:
    return name.startswith("_") and name.endswith(PART_SUFFIX + TEMP_SUFFIX)


def feed_dir(root: PathLike, feed: str) -> pathlib.Path:
    return pathlib.Path(root) / f"{FEED_KEY}={feed}"


def date_dir(parent: PathLike, day: datetime.date) -> pathlib.Path:
    return pathlib.Path(parent) / f"{DATE_KEY}={day.isoformat()}"


def day_of(days: int) -> datetime.date:
    """The date ``days`` after 1970-01-01."""
    return _EPOCH_DAY + datetime.timedelta(days=days)


def gaps_dir(root: PathLike) -> pathlib.Path:
    return pathlib.Path(root) / GAPS


def feeds(root: PathLike) -> List[str]:
    """The feeds that have a directory in the archive, sorted."""
    prefix = FEED_KEY + "="
    try:
        names = os.listdir(root)
    except FileNotFoundError:
        return []
    return sorted(n[len(prefix):] for n in names
                  if n.startswith(prefix) and os.path.isdir(os.path.join(root, n)))


def partitions(parent: PathLike) -> List[Tuple[datetime.date, pathlib.Path]]:
    """The ``date=`` directories under ``parent`` (a feed's directory, or the gaps'), by date."""
    prefix = DATE_KEY + "="
    out = []
    try:
        names = os.listdir(parent)
    except FileNotFoundError:
        return []
    for name in names:
        if not name.startswith(prefix):
            continue
        try:
            day = datetime.date.fromisoformat(name[len(prefix):])
        except ValueError:
            continue
        out.append((day, pathlib.Path(parent) / name))
    return sorted(out)


def all_partitions(root: PathLike) -> Iterator[Tuple[str, datetime.date, pathlib.Path]]:
    """(feed, date, directory) of every partition of every feed."""
    for feed in feeds(root):
        for day, path in partitions(feed_dir(root, feed)):
            yield feed, day, path


def parts(directory: PathLike) -> List[str]:
    """The names of the parts in a partition directory, in time order."""
    try:
        return sorted(n for n in os.listdir(directory) if is_part(n))
    except FileNotFoundError:
        return []


def fsync_dir(path: PathLike) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def fsync_file(path: PathLike) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# -- time zones ---------------------------------------------------------------------------------

ZONEINFO_DIR = "zoneinfo/"


def check_zone(name: str) -> str:
    """``name`` when it is a time zone this machine knows (an IANA name such as Asia/Taipei, or
    UTC); ValueError otherwise."""
    try:
        zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        raise ValueError(f"unknown time zone {name!r} (expected a name such as Asia/Taipei "
                         f"or UTC)") from None
    return name


def local_zone() -> str:
    """The name of this machine's time zone: ``TZ`` when it names a zone, else the zone
    /etc/localtime links to, else /etc/timezone; UTC when none of them tells."""
    tz = os.environ.get("TZ", "").lstrip(":")
    candidates = [tz] if tz else []
    try:
        link = os.readlink("/etc/localtime")
        if ZONEINFO_DIR in link:
            candidates.append(link.split(ZONEINFO_DIR, 1)[1])
    except OSError:
        pass
    try:
        with open("/etc/timezone", encoding="utf-8") as f:
            candidates.append(f.read().strip())
    except OSError:
        pass
    for name in candidates:
        try:
            return check_zone(name)
        except ValueError:
            continue
    return "UTC"
