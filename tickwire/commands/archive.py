"""``tickwire archive DIR FEEDS``: record feeds into a partitioned Parquet dataset."""
from __future__ import annotations

import argparse
import contextlib
import logging
import sys
from typing import Any, List, Optional

from tickwire import exits, feeds, pipeline
from tickwire.commands import _options, stream
from tickwire.commands._password import PASSWORD_VAR, read_password
from tickwire.connect import Target
from tickwire.errors import UserError
from tickwire.events import Gap
from tickwire.pump import Limits, pump
from tickwire.status import StatusLine, counted

log = logging.getLogger(__name__)

NAME = "archive"
HELP = "record feeds into a partitioned Parquet dataset (DuckDB, polars, pyarrow)"
DESCRIPTION = """\
Record feeds into DIR as a Hive-partitioned Parquet dataset that DuckDB, polars
and pyarrow query directly:

  DIR/feed=FEED/date=YYYY-MM-DD/part-<first receive time>-<n>.parquet
  DIR/_gaps/date=YYYY-MM-DD/gap-....parquet      every interruption of a feed

One connection per feed, each reconnecting (as 'stream --reconnect'); a writer that
falls behind holds the feeds back (--on-slow block), or drops their oldest records
and writes a gap that counts them (--on-slow drop). A part holds
the feed's columns, then receive_time (timestamp[ns, UTC]) and event_time
(timestamp[us, --tz]: the feed's time of day on the receive date, the day before
when that time is more than an hour after the receive time of day); date= is the
receive date in --tz. Parts are zstd, in row groups of about 128k rows, and close
at each --rotate period, at --max-rows, at midnight and when the product table
changes; their metadata holds the feed, the tickwire version and the product
table. Without --host the bundled simulator is started in this process.

Nothing half-written is ever visible: a part is written under a name starting
with _ and renamed when closed; its rows are also in a journal flushed every
--flush seconds, so kill -9 loses at most that much. The next archive into DIR, or
'tickwire dataset repair DIR', makes the journals into parts. A second writer into
DIR is refused (exit 1).

A status line on stderr (on a terminal, or with --stats) shows rows per feed,
parts and gaps; a summary follows at the end. stdout stays empty.
"""
EPILOG = f"""\
examples:
  tickwire archive data i020,i080 --duration 60
  tickwire archive data i020 --rotate 5m --tz Asia/Taipei --seed 1 --speed 10
  {PASSWORD_VAR}=... tickwire archive /srv/ticks i020,i080 --host 10.0.0.5 --port 9000 \\
      --account me --products AAA,BBB --tz Asia/Taipei
  tickwire dataset info data
"""

#: rows per batch (a few MB at most) and the longest wait of a row for its batch
BATCH_ROWS = 16384
BATCH_WAIT = 0.05


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from tickwire.archive import writer

    parser.add_argument("dir", metavar="DIR", help="the dataset's directory (created when missing)")
    parser.add_argument("feeds", type=stream.feed_list, metavar="FEEDS",
                        help="comma-separated feeds: " + ", ".join(feeds.NAMES))
    parser.add_argument("--products", type=_options.products, default=None,
                        help="comma-separated product codes (default with the simulator: "
                             + ",".join(_options.SIM_PRODUCTS) + ")")
    parser.add_argument("--duration", type=_options.positive, default=None, metavar="S",
                        help="stop after S seconds, exit 0")
    parser.add_argument("--idle-timeout", type=_options.positive, default=None, metavar="S",
                        help=f"with no row from any feed for S seconds, stop and exit {exits.IDLE}")
    parser.add_argument("--stats", action="store_true",
                        help="status lines on stderr even when it is not a terminal")
    g = parser.add_argument_group("the dataset")
    g.add_argument("--rotate", type=_options.period, default=writer.DEFAULT_ROTATE, metavar="T",
                   help="close parts at each period of T (15m, 1h, 90s; default: 15m)")
    g.add_argument("--max-rows", type=_options.whole, default=writer.DEFAULT_MAX_ROWS, metavar="N",
                   help=f"rows of a part at most (default: {writer.DEFAULT_MAX_ROWS:,})")
    g.add_argument("--flush", type=_options.positive, default=writer.DEFAULT_FLUSH, metavar="S",
                   help="seconds between journal flushes: kill -9 loses at most the rows of "
                        "that long (default: 1)")
    g.add_argument("--tz", type=_options.zone, default=None, metavar="ZONE",
                   help="the market's time zone, for dates and event times (default: this "
                        "machine's)")
    remote = parser.add_argument_group("remote server (default: the bundled simulator)")
    remote.add_argument("--host", default=None, help="quote server host")
    remote.add_argument("--port", type=_options.port, default=None, help="quote server port")
    remote.add_argument("--account", default=None,
                        help=f"account name (password: ${PASSWORD_VAR} or a prompt)")
    remote.add_argument("--api-host", default=None,
                        help="account web API host; when given, log in there first")
    stream.add_connect_timeout(remote)
    rec = parser.add_argument_group("reconnecting")
    rec.add_argument("--stall", type=_options.positive, default=None, metavar="S",
                     help="no byte for S seconds counts as a lost connection (default: the "
                          "feed's)")
    rec.add_argument("--max-retries", type=_options.count, default=None, metavar="N",
                     help=f"give up after N failed attempts in a row, exit {exits.RETRIES} "
                          f"(default: no limit)")
    stream.add_slow_options(parser, "block", "the dataset's writer")
    _options.add_metrics_option(parser)
    _options.add_market_options(parser)


def _check(args: argparse.Namespace) -> None:
    stream.check_source(args)
    _options.market_speed(args)


class ArchiveOutput:
    """The pump's output into an archive: each batch into its feed's open part; ``gap``, the
    feeds' ``on_gap``, writes each interruption into ``DIR/_gaps`` as it is known (the last one
    of a feed whose retries ran out included)."""

    lines = False

    source: pipeline.Feeds

    def __init__(self, archive: Any, status: StatusLine) -> None:
        self.archive = archive
        self.status = status

    def put(self, item: Any, room: Optional[int]) -> int:
        n = len(item.batch)
        self.archive.write(item.feed, item.batch, self.source.products(item.feed) or {})
        self.status.lines += n
        return n

    def gap(self, gap: Gap) -> None:
        self.archive.gap(gap)   # its line on stderr is the feed's log record


# -- the command ----------------------------------------------------------------------------------

class ArchiveStatus(StatusLine):
    """The status line of an archive: rows per feed, parts, gaps."""

    archive: Any = None

    def summary(self, now: Optional[float] = None) -> str:
        now = self.clock() if now is None else now
        elapsed = now - self.started
        rate = self.lines / elapsed if elapsed > 0 else 0.0
        counts = dict(self.archive.counts) if self.archive is not None else {}
        per_feed = ", ".join(f"{feed} {counted(c.rows, 'row')}" for feed, c in sorted(counts.items()))
        parts = sum(c.parts for c in counts.values())
        gaps = sum(c.gaps for c in counts.values())
        return (f"{per_feed or '0 rows'}; {counted(parts, 'part')} closed, {counted(gaps, 'gap')}; "
                f"{rate:.1f} rows/s, {elapsed:.1f} s")


def run(args: argparse.Namespace) -> int:
    from tickwire.archive import Archive

    _check(args)
    prog = f"tickwire {NAME}"
    target: Optional[Target] = None
    if args.host is not None:
        target = Target(args.host, args.port, args.account, read_password(args.account),
                        args.api_host)
    codes: List[str] = args.products or list(_options.SIM_PRODUCTS)
    status = ArchiveStatus(sys.stdout, sys.stderr, stats=args.stats)
    try:
        archive = Archive(args.dir, tz=args.tz, rotate=args.rotate, max_rows=args.max_rows,
                          flush=args.flush, command=prog)
    except OSError as exc:
        raise UserError(f"{args.dir}: {exc.strerror or exc}") from None
    status.archive = archive
    if archive.repaired:
        log.warning("%s: what an earlier writer left: %s", args.dir, archive.repaired.text())
    code = exits.OK
    try:
        with contextlib.ExitStack() as stack:
            stack.enter_context(status)
            stack.callback(_close, archive, status)
            metrics, server = _options.metrics_endpoint(args)
            if server is not None:
                stack.callback(server.close)
            if metrics is not None:
                metrics.watch_archive(archive)
            if target is None:
                status.set_phase("starting the simulator…")
                target = stack.enter_context(stream._simulator(args))
            output = ArchiveOutput(archive, status)
            source = output.source = stack.enter_context(stream.open_feeds(
                args, target, {feed: codes for feed in args.feeds}, reconnect=True,
                on_gap=output.gap, metrics=metrics, tz=args.tz))
            code = pump(source, output, status,
                        Limits(None, args.duration, args.idle_timeout), max_rows=BATCH_ROWS,
                        max_wait=BATCH_WAIT)
    except KeyboardInterrupt:
        sys.stderr.write(f"{prog}: interrupted: {_summary(archive)}\n")
        return exits.INTERRUPTED
    sys.stderr.write(f"{prog}: {_summary(archive)}\n")
    return code


def _close(archive: Any, status: StatusLine) -> None:
    status.set_phase("closing the open parts…")
    archive.close()


def _summary(archive: Any) -> str:
    counts = sorted(archive.counts.items())
    feeds_text = ", ".join(f"{feed} {counted(c.rows, 'row')} in {counted(c.parts, 'part')}"
                           for feed, c in counts)
    gaps = sum(c.gaps for _, c in counts)
    dropped = sum(c.dropped for _, c in counts)
    return f"{feeds_text or 'no rows'}; {counted(gaps, 'gap')}, {counted(dropped, 'record')} dropped"
