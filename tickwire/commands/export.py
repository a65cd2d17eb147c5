"""``tickwire export CAPTURE --feed F --to OUT``: a capture's feed as a typed table file, or with
``--to DIR/`` its feeds into an archive's dataset."""
from __future__ import annotations

import argparse
import datetime
import importlib
import os
import pathlib
import sys
from typing import Any, List, Optional, TextIO

from tickwire import exits, feeds, rows
from tickwire.commands import _options
from tickwire.errors import UsageError, UserError
from tickwire.status import counted

NAME = "export"
HELP = "write a captured feed as a Parquet, Arrow IPC or CSV table, or feeds into a dataset"
DESCRIPTION = """\
Write the records of a captured feed as a table, one row per record and one typed
column per field of the feed's line (the documentation's feed reference), then receive_time
(timestamp[ns, UTC]: when the record's last byte was received; ISO 8601 in csv),
through pyarrow (pip install 'tickwire[arrow]'). The file type follows the extension
of --to: .parquet, .arrow (Arrow IPC file) or .csv (as 'tickwire stream --format
csv'). Every connection with the feed is exported, in order, unless --connection
picks one. An existing --to file is kept unless --force is given. No server is
started.

With --to DIR/ (a directory: a trailing slash, or one that exists) the capture's
feeds (--feed: one of them) go into the dataset layout of 'tickwire archive':
DIR/feed=F/date=D/part-....parquet, with event_time and the date in --tz, and
DIR/_gaps/ holding one gap between each two connections of a feed. A directory
that already holds a dataset is added to only with --force.

A record cut short by the end of a connection makes no row. A damaged or truncated
capture exports the rows of its intact part, then one warning line, and exits 5.

examples:
  tickwire export day.twcap --feed i020 --to trades.parquet
  tickwire export day.twcap --feed i080 --connection 2 --to books.arrow
  tickwire export day.twcap --to data/ --tz Asia/Taipei
"""

#: the file types, by extension
WRITERS = (".parquet", ".arrow", ".csv")
ARROW_HINT = "tickwire export needs pyarrow: pip install 'tickwire[arrow]'"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.description = DESCRIPTION
    parser.add_argument("file", metavar="CAPTURE", help="capture file")
    parser.add_argument("--feed", default=None, choices=feeds.NAMES, metavar="F",
                        help="feed to export: one of " + ", ".join(feeds.NAMES)
                             + " (with --to DIR/: default every feed the capture holds)")
    parser.add_argument("--to", required=True, metavar="OUT",
                        help="output file: .parquet, .arrow or .csv; or DIR/, a dataset")
    parser.add_argument("--connection", type=int, default=None, metavar="N",
                        help="captured connection (default: every connection with the feed, in order)")
    parser.add_argument("--force", action="store_true",
                        help="overwrite an existing --to file; add to an existing dataset")
    parser.add_argument("--tz", type=_options.zone, default=None, metavar="ZONE",
                        help="with --to DIR/: the market's time zone, for dates and event times "
                             "(default: this machine's)")


def run(args: argparse.Namespace) -> int:
    if is_directory(args.to):
        return export_dataset(args.file, args.feed, args.to, args.connection, force=args.force,
                              tz=args.tz, err=sys.stderr)
    if args.feed is None:
        raise UsageError("--feed is required unless --to is a directory (DIR/)")
    if args.tz is not None:
        raise UsageError("--tz only applies with --to DIR/")
    return export(args.file, args.feed, args.to, args.connection, force=args.force, err=sys.stderr)


def is_directory(to: str) -> bool:
    """Whether ``--to`` names a dataset's directory: it ends with a slash, or is one."""
    return to.endswith(("/", os.sep)) or os.path.isdir(to)


def export(path: str, feed: str, to: str, connection: Optional[int], *, force: bool = False,
           err: TextIO = sys.stderr) -> int:
    suffix = pathlib.Path(to).suffix.lower()
    if suffix not in WRITERS:
        raise UsageError(f"--to {to}: the file type comes from its extension, one of {', '.join(WRITERS)}")
    if not force and os.path.lexists(to):
        raise UserError(f"{to} exists; give --force to overwrite it")
    try:
        pa: Any = importlib.import_module("pyarrow")  # an optional extra, untyped
    except ImportError:
        raise UserError(ARROW_HINT) from None
    got = _read(path, feed, connection)
    table = pa.Table.from_batches([pa.record_batch(b) for b in got.batches],
                                  schema=pa.RecordBatchReader.from_stream(got).schema)
    at = table.schema.get_field_index(RECEIVE_TIME)
    table = table.set_column(at, RECEIVE_TIME, table.column(at).cast(pa.timestamp("ns", tz="UTC")))
    try:
        _write(pa, table, suffix, to, got.batches)
    except OSError as exc:
        raise UserError(f"{to}: {exc.strerror or exc}") from None
    return _ending(got, table.num_rows, err)


def _read(path: str, feed: str, connection: Optional[int]) -> Any:
    """The capture's batches of ``feed`` (tickwire.capture.batches.CaptureBatches)."""
    from tickwire.capture import CaptureError
    from tickwire.capture.batches import capture_batches

    try:
        return capture_batches(path, feed, connection)
    except OSError as exc:
        raise UserError(f"cannot read {path}: {exc.strerror or exc}") from None
    except CaptureError as exc:
        raise UserError(f"{path}: {exc}", exits.ERROR if exc.damage is None else exits.DAMAGED) from None


def _ending(got: Any, rows_written: int, err: TextIO) -> int:
    """The exit status once ``rows_written`` rows of ``got`` went out: a damaged capture warns
    and exits 5, a feed that ended on a bad record is an error."""
    dropped = f", {got.dropped} cut record(s) dropped" if got.dropped else ""
    if got.damaged:
        err.write(f"tickwire export: warning: {got.error}; stopped there, after "
                  f"{counted(rows_written, 'row')}{dropped}\n")
        return exits.DAMAGED
    if got.error is not None:
        raise UserError(f"the feed ended on a bad record after {counted(rows_written, 'row')}{dropped}: "
                        f"{type(got.error).__name__}: {got.error}")
    return exits.OK


def export_dataset(path: str, feed: Optional[str], to: str, connection: Optional[int], *,
                   force: bool = False, tz: Optional[str] = None, err: TextIO = sys.stderr) -> int:
    """The capture's feeds (or ``feed``) into the dataset at ``to``, as ``tickwire archive``
    lays it out; the exit status."""
    from tickwire.archive import Archive, layout
    from tickwire.archive.writer import FeedGap
    from tickwire.capture.replay import feed_of_ptype

    if not force and (layout.feeds(to) or os.path.isdir(layout.gaps_dir(to))):
        raise UserError(f"{to} already holds a dataset; give --force to add to it")
    names = [feed] if feed is not None else _capture_feeds(path, connection, feed_of_ptype)
    try:
        archive = Archive(to, tz=tz, flush=None, live=False, command="tickwire export")
    except OSError as exc:
        raise UserError(f"{to}: {exc.strerror or exc}") from None
    status = exits.OK
    with archive:
        for name in names:
            got = _read(path, name, connection)
            written = 0
            last: Optional[Any] = None   # the previous connection with rows
            for part in got.by_connection:
                if not part.batches:
                    continue
                if last is not None:
                    # from the last record of one connection to the first of the next
                    end = _receive_s(archive.pa, last.batches[-1], -1)
                    archive.gap(FeedGap(name, end, end, _receive_s(archive.pa, part.batches[0], 0),
                                        "closed", 1, last.dropped))
                for batch in part.batches:
                    archive.write(name, batch, part.products)
                    written += len(batch)
                last = part
            status = max(status, _ending(got, written, err))
    return status


def _receive_s(pa: Any, batch: Any, at: int) -> float:
    """The receive time of a batch's row, in seconds since the epoch."""
    column = pa.record_batch(batch).column(RECEIVE_TIME)
    return float(column[at % len(column)].as_py()) / 1e9


def _capture_feeds(path: str, connection: Optional[int], feed_of_ptype: Any) -> List[str]:
    """The feeds the capture's connections (or ``connection``) subscribed, in the registry's
    order."""
    from tickwire.capture import CaptureError, read_capture

    try:
        cap = read_capture(path)
    except OSError as exc:
        raise UserError(f"cannot read {path}: {exc.strerror or exc}") from None
    except CaptureError as exc:
        raise UserError(f"{path}: {exc}", exits.ERROR if exc.damage is None else exits.DAMAGED) from None
    found = set()
    for conn in cap.connections() if connection is None else [connection]:
        try:
            session = cap.session(conn)
        except CaptureError:
            continue
        name = feed_of_ptype(session.ptype or "")
        if name is not None and session.chunks:
            found.add(name)
    if not found:
        raise UserError(f"{path}: no connection with a feed this tool knows (--feed picks one)")
    return [name for name in feeds.NAMES if name in found]


#: the last column of the batches: ns since the epoch, written as a UTC timestamp
RECEIVE_TIME = "receive_time"


def utc_text(ns: int) -> str:
    """A receive time in ns since the epoch as ISO 8601 UTC text, to the nanosecond."""
    seconds, fraction = divmod(ns, 10**9)
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return f"{when:%Y-%m-%dT%H:%M:%S}.{fraction:09d}Z"


def _write(pa: Any, table: Any, suffix: str, to: str, batches: List[Any]) -> None:
    if suffix == ".parquet":
        pq: Any = importlib.import_module("pyarrow.parquet")
        pq.write_table(table, to)
    elif suffix == ".arrow":
        with pa.OSFile(to, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
    else:
        # the csv of `tickwire stream --format csv`: Arrow's writer has no list columns
        line = rows.formatter("csv")
        with open(to, "w", encoding="utf-8", newline="") as out:
            out.write(rows.csv_line(list(table.schema.names)) + "\n")
            for batch in batches:
                for record in rows.records(batch):
                    record[RECEIVE_TIME] = utc_text(record[RECEIVE_TIME])
                    out.write(line(record) + "\n")
