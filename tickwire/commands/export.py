"""``tickwire export CAPTURE --feed F --to OUT``: a capture's feed as a typed table file."""
from __future__ import annotations

import argparse
import importlib
import pathlib
from typing import Any, List, Optional

from tickwire import exits, feeds, rows
from tickwire.errors import UsageError, UserError

NAME = "export"
HELP = "write a captured feed as a Parquet, Arrow IPC or CSV table"
DESCRIPTION = """\
Write the records of a captured feed as a table, one row per record and one typed
column per field of the feed's line (the README's schema tables), through pyarrow
(pip install 'tickwire[arrow]'). The file type follows the extension of --to:
.parquet, .arrow (Arrow IPC file) or .csv (as 'tickwire stream --format csv'). No
server is started.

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
                        help="captured connection (default: the first with the feed)")


def run(args: argparse.Namespace) -> int:
    return export(args.file, args.feed, args.to, args.connection)


def export(path: str, feed: str, to: str, connection: Optional[int]) -> int:
    suffix = pathlib.Path(to).suffix.lower()
    if suffix not in WRITERS:
        raise UsageError(f"--to {to}: the file type comes from its extension, one of {', '.join(WRITERS)}")
    try:
        pa: Any = importlib.import_module("pyarrow")  # an optional extra, untyped
    except ImportError:
        raise UserError(ARROW_HINT) from None
    from tickwire.capture import CaptureError
    from tickwire.capture.batches import capture_batches

    try:
        got = capture_batches(path, feed, connection)
    except (CaptureError, OSError) as exc:
        raise UserError(f"{path}: {exc}") from None
    table = pa.Table.from_batches([pa.record_batch(b) for b in got.batches],
                                  schema=pa.RecordBatchReader.from_stream(got).schema)
    try:
        _write(pa, table, suffix, to, got.batches)
    except OSError as exc:
        raise UserError(f"{to}: {exc.strerror or exc}") from None
    if got.error is not None:
        raise UserError(f"the feed ended on a bad record after {table.num_rows} rows: "
                        f"{type(got.error).__name__}: {got.error}")
    return exits.OK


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
                    out.write(line(record) + "\n")
