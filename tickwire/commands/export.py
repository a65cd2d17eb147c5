"""``tickwire export CAPTURE --feed F --to OUT``: a capture's feed as a typed table file."""
from __future__ import annotations

import argparse
import datetime
import importlib
import os
import pathlib
import sys
from typing import Any, List, Optional, TextIO

from tickwire import exits, feeds, rows
from tickwire.errors import UsageError, UserError

NAME = "export"
HELP = "write a captured feed as a Parquet, Arrow IPC or CSV table"
DESCRIPTION = """\
Write the records of a captured feed as a table, one row per record and one typed
column per field of the feed's line (the README's schema tables), then receive_time
(timestamp[ns, UTC]: when the record's last byte was received; ISO 8601 in csv),
through pyarrow (pip install 'tickwire[arrow]'). The file type follows the extension
of --to: .parquet, .arrow (Arrow IPC file) or .csv (as 'tickwire stream --format
csv'). Every connection with the feed is exported, in order, unless --connection
picks one. An existing --to file is kept unless --force is given. No server is
started.

A record cut short by the end of a connection makes no row. A damaged or truncated
capture exports the rows of its intact part, then one warning line, and exits 5.

examples:
  tickwire export day.twcap --feed i020 --to trades.parquet
  tickwire export day.twcap --feed i080 --connection 2 --to books.arrow
"""

#: the file types, by extension
WRITERS = (".parquet", ".arrow", ".csv")
ARROW_HINT = "tickwire export needs pyarrow: pip install 'tickwire[arrow]'"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.description = DESCRIPTION
    parser.add_argument("file", metavar="CAPTURE", help="capture file")
    parser.add_argument("--feed", required=True, choices=feeds.NAMES, metavar="F",
                        help="feed to export: one of " + ", ".join(feeds.NAMES))
    parser.add_argument("--to", required=True, metavar="OUT",
                        help="output file: .parquet, .arrow or .csv")
    parser.add_argument("--connection", type=int, default=None, metavar="N",
                        help="captured connection (default: every connection with the feed, in order)")
    parser.add_argument("--force", action="store_true", help="overwrite an existing --to file")


def run(args: argparse.Namespace) -> int:
    return export(args.file, args.feed, args.to, args.connection, force=args.force, err=sys.stderr)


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
    from tickwire.capture import CaptureError
    from tickwire.capture.batches import capture_batches

    try:
        got = capture_batches(path, feed, connection)
    except OSError as exc:
        raise UserError(f"cannot read {path}: {exc.strerror or exc}") from None
    except CaptureError as exc:
        raise UserError(f"{path}: {exc}", exits.ERROR if exc.damage is None else exits.DAMAGED) from None
    table = pa.Table.from_batches([pa.record_batch(b) for b in got.batches],
                                  schema=pa.RecordBatchReader.from_stream(got).schema)
    at = table.schema.get_field_index(RECEIVE_TIME)
    table = table.set_column(at, RECEIVE_TIME, table.column(at).cast(pa.timestamp("ns", tz="UTC")))
    try:
        _write(pa, table, suffix, to, got.batches)
    except OSError as exc:
        raise UserError(f"{to}: {exc.strerror or exc}") from None
    dropped = f", {got.dropped} cut record(s) dropped" if got.dropped else ""
    if got.damaged:
        err.write(f"tickwire export: warning: {got.error}; stopped there, after "
                  f"{table.num_rows} rows{dropped}\n")
        return exits.DAMAGED
    if got.error is not None:
        raise UserError(f"the feed ended on a bad record after {table.num_rows} rows{dropped}: "
                        f"{type(got.error).__name__}: {got.error}")
    return exits.OK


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
