"""``tickwire dataset info|repair|compact DIR``: look after an archive's dataset."""
from __future__ import annotations

import argparse
import datetime
import os
import sys
import time

from tickwire import exits, feeds
from tickwire.errors import UserError

NAME = "dataset"
HELP = "look into, repair or compact a dataset written by 'tickwire archive'"
DESCRIPTION = """\
Subcommands:
  info DIR      per feed: rows, parts, dates and bytes; the gaps; journals a
                writer left (on stdout)
  repair DIR    make the journals a killed writer left into parts (no row twice,
                none lost), remove its temporary files; refused while a writer
                runs (exit 1). The next 'tickwire archive' into DIR does it too.
  compact DIR   merge each partition's small parts into few large ones (at most 4
                per 10 million rows). Readers may run meanwhile: whoever lists a
                partition sees every row once, and the parts replaced stay
                readable for --grace seconds, which the command waits before
                removing them. While 'tickwire archive' runs, only partitions
                before the date it writes are compacted.
"""
EPILOG = """\
examples:
  tickwire dataset info data
  tickwire dataset repair data
  tickwire dataset compact data --date 2024-01-02
  tickwire dataset compact data --feed i020
"""


def _date(text: str) -> datetime.date:
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a date YYYY-MM-DD, got {text!r}") from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected seconds, 0 or more, got {text!r}")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from tickwire.archive import compaction

    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    sub = parser.add_subparsers(dest="dataset_command", metavar="SUBCOMMAND")
    sub.required = True
    info = sub.add_parser("info", help="rows, parts, dates, bytes and gaps of a dataset",
                          description="Rows, parts, dates and bytes of each feed, and the gaps.")
    info.add_argument("dir", metavar="DIR")
    repair = sub.add_parser("repair", help="make the journals a killed writer left into parts",
                            description="Make the journals a killed writer left into parts and "
                                        "remove its temporary files (exit 1 while a writer runs).")
    repair.add_argument("dir", metavar="DIR")
    comp = sub.add_parser("compact", help="merge small parts into few large ones",
                          description="Merge each partition's small parts into few large ones, "
                                      "with readers running.")
    comp.add_argument("dir", metavar="DIR")
    comp.add_argument("--date", type=_date, default=None, metavar="YYYY-MM-DD",
                      help="only the partitions of this date")
    comp.add_argument("--feed", choices=feeds.NAMES, default=None, metavar="F",
                      help="only this feed's partitions")
    comp.add_argument("--grace", type=_seconds, default=compaction.GRACE, metavar="S",
                      help=f"seconds the replaced parts stay readable before they are removed "
                           f"(default: {compaction.GRACE:g})")


def run(args: argparse.Namespace) -> int:
    if not os.path.isdir(args.dir):
        raise UserError(f"{args.dir}: no such directory")
    prog = f"tickwire {NAME} {args.dataset_command}"
    if args.dataset_command == "info":
        from tickwire.archive import info

        sys.stdout.write("".join(line + "\n" for line in info(args.dir).lines()))
        sys.stdout.flush()
        return exits.OK
    if args.dataset_command == "repair":
        from tickwire.archive import repair

        done = repair(args.dir, command=prog)
        sys.stderr.write(f"{prog}: {done.text()}\n")
        return exits.OK
    return _compact(args, prog)


def _compact(args: argparse.Namespace, prog: str) -> int:
    from tickwire.archive import compaction

    def say(text: str) -> None:
        sys.stderr.write(f"{prog}: {text}\n")
        sys.stderr.flush()

    done = compaction.compact(args.dir, feed=args.feed, date=args.date, grace=args.grace,
                           progress=say)
    say(done.text())
    if done.keep_until_ns:
        wait = max(0.0, (done.keep_until_ns - time.time_ns()) / 1e9)
        say(f"keeping the replaced parts {wait:.0f} s for readers that listed them "
            f"(Ctrl-C leaves them to the next compaction, repair or archive)")
        try:
            compaction.remove_replaced(args.dir, done.keep_until_ns)
        except KeyboardInterrupt:
            say("interrupted: the replaced parts stay in _trash for now")
            return exits.INTERRUPTED
    return exits.OK
