"""``tickwire archive DIR FEEDS``: record feeds into a partitioned Parquet dataset."""
from __future__ import annotations

import argparse
import contextlib
import logging
import queue
import sys
import threading
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Union

from tickwire import exits, feeds
from tickwire.archive.writer import FeedGap
from tickwire.commands import _options, stream
from tickwire.errors import UsageError, UserError
from tickwire.status import StatusLine
from tickwire.commands._password import PASSWORD_VAR, read_password
from tickwire.connect import Target
from tickwire.events import Gap

log = logging.getLogger(__name__)

NAME = "archive"
HELP = "record feeds into a partitioned Parquet dataset (DuckDB, polars, pyarrow)"
DESCRIPTION = """\
Record feeds into DIR as a Hive-partitioned Parquet dataset that DuckDB, polars
and pyarrow query directly:

  DIR/feed=FEED/date=YYYY-MM-DD/part-<first receive time>-<n>.parquet
  DIR/_gaps/date=YYYY-MM-DD/gap-....parquet      every interruption of a feed

One connection per feed, each reconnecting (as 'stream --reconnect'). A part holds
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
#: batches waiting for the writer, per feed (up to 65,536 rows each: tens of MB at full speed);
#: beyond, a feed's connection waits and TCP pushes back
QUEUE_BATCHES = 2


def feed_list(text: str) -> List[str]:
    names = [n for n in text.split(",") if n]
    unknown = [n for n in names if n not in feeds.NAMES]
    if not names or unknown:
        raise argparse.ArgumentTypeError(
            f"unknown feed(s) {', '.join(unknown)}; expected a comma-separated list of: "
            + ", ".join(feeds.NAMES) if unknown else "expected comma-separated feeds")
    if len(set(names)) != len(names):
        raise argparse.ArgumentTypeError("a feed is named twice")
    return names


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from tickwire.archive import writer

    parser.add_argument("dir", metavar="DIR", help="the dataset's directory (created when missing)")
    parser.add_argument("feeds", type=feed_list, metavar="FEEDS",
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
    rec = parser.add_argument_group("reconnecting")
    rec.add_argument("--stall", type=_options.positive, default=None, metavar="S",
                     help="no byte for S seconds counts as a lost connection (default: the "
                          "feed's)")
    rec.add_argument("--max-retries", type=_options.count, default=None, metavar="N",
                     help=f"give up after N failed attempts in a row, exit {exits.RETRIES} "
                          f"(default: no limit)")
    _options.add_metrics_option(parser)
    _options.add_market_options(parser)


def _check(args: argparse.Namespace) -> None:
    stream.check_source(args)
    _options.market_speed(args)


# -- the source: one reconnecting session per feed (tickwire.Feeds will take its place) ----------

class Batch(NamedTuple):
    feed: str
    batch: Any


Item = Union[Batch, FeedGap]


class Sessions:
    """Feeds through one reconnecting ``Session`` each, on threads of their own, as one stream of
    items, in the shape of ``tickwire.Feeds``: ``batches(max_rows, max_wait)`` yields
    :class:`Batch` and :class:`FeedGap` items until ``close()``; ``products(feed)`` is the feed's
    current product table."""

    def __init__(self, target: Target, subscriptions: Dict[str, List[str]], *,
                 stall: Optional[float] = None, max_retries: Optional[int] = None,
                 metrics: Any = None, tz: Optional[str] = None) -> None:
        from tickwire.session import Session

        self._queue: "queue.Queue[Any]" = queue.Queue(QUEUE_BATCHES * len(subscriptions))
        self._done = threading.Event()
        self._sessions = {
            feed: Session(target.host, target.port, target.account, target.password, feed, codes,
                          api_host=target.api_host, stall=stall, max_retries=max_retries,
                          on_gap=self._gaps_of(feed), metrics=metrics, tz=tz)
            for feed, codes in subscriptions.items()}
        self._threads: List[threading.Thread] = []

    def _gaps_of(self, feed: str) -> Callable[[Any], None]:
        return lambda gap: self._put(FeedGap.of(feed, gap))

    def products(self, feed: str) -> Dict[int, Any]:
        return self._sessions[feed].formats or {}

    def _put(self, item: Any) -> None:
        while not self._done.is_set():   # until the reader stops reading
            try:
                self._queue.put(item, timeout=0.1)
                return
            except queue.Full:
                continue

    def _pump(self, feed: str, max_rows: int, max_wait: float) -> None:
        try:
            for batch in self._sessions[feed].batches(max_rows, max_wait, receive_time=True):
                self._put(Batch(feed, batch))
        except BaseException as exc:  # noqa: BLE001 - handed to the reading thread
            self._put(exc)

    def batches(self, max_rows: int = BATCH_ROWS, max_wait: float = BATCH_WAIT) -> Iterator[Item]:
        """The items until every session ended (after ``close``, or an error: raised here)."""
        self._threads = [threading.Thread(target=self._pump, args=(feed, max_rows, max_wait),
                                          daemon=True, name=f"tickwire-archive-{feed}")
                         for feed in self._sessions]
        for t in self._threads:
            t.start()
        try:
            while True:
                try:
                    item = self._queue.get(timeout=0.1)
                except queue.Empty:
                    if not any(t.is_alive() for t in self._threads) and self._queue.empty():
                        return
                    continue
                if isinstance(item, BaseException):
                    raise item
                yield item
        finally:
            self._done.set()

    def close(self) -> None:
        for session in self._sessions.values():
            session.close()


def open_source(target: Target, subscriptions: Dict[str, List[str]],
                args: argparse.Namespace, metrics: Any = None) -> Sessions:
    """The feeds to archive, reconnecting: ``batches(max_rows, max_wait)`` yields batch items
    (``feed``, ``batch``) and gap items (with their ``feed``), ``products(feed)``, ``close()``."""
    return Sessions(target, subscriptions, stall=args.stall, max_retries=args.max_retries,
                    metrics=metrics, tz=args.tz)


# -- the command ----------------------------------------------------------------------------------

class ArchiveStatus(StatusLine):
    """The status line of an archive: rows per feed, parts, gaps."""

    archive: Any = None

    def summary(self, now: Optional[float] = None) -> str:
        now = self.clock() if now is None else now
        elapsed = now - self.started
        rate = self.lines / elapsed if elapsed > 0 else 0.0
        counts = dict(self.archive.counts) if self.archive is not None else {}
        per_feed = ", ".join(f"{feed} {c.rows} rows" for feed, c in sorted(counts.items()))
        parts = sum(c.parts for c in counts.values())
        gaps = sum(c.gaps for c in counts.values())
        return (f"{per_feed or '0 rows'}; {parts} parts closed, {gaps} gaps; "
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
            status.set_phase("connecting…")
            source = open_source(target, {feed: codes for feed in args.feeds}, args, metrics)
            stack.callback(source.close)
            code = _record(source, archive, status, args)
    except KeyboardInterrupt:
        sys.stderr.write(f"{prog}: interrupted: {_summary(archive)}\n")
        return exits.INTERRUPTED
    sys.stderr.write(f"{prog}: {_summary(archive)}\n")
    return code


def _record(source: Sessions, archive: Any, status: StatusLine, args: argparse.Namespace) -> int:
    from tickwire.session import RetriesExhausted, SessionError

    stop: List[str] = []

    def tick(now: float) -> None:
        if stop:
            return
        since = status.streaming_since
        quiet = now - status.started if since is None else status.silence(now)
        if args.duration is not None and since is not None and now - since >= args.duration:
            stop.append("duration")
        elif args.idle_timeout is not None and quiet >= args.idle_timeout:
            stop.append("idle")
        else:
            return
        source.close()

    status.on_tick = tick
    try:
        for item in source.batches(BATCH_ROWS, BATCH_WAIT):
            batch = getattr(item, "batch", None)
            if batch is None:   # a gap
                archive.gap(item)   # its line on stderr is the feed's log record
                continue
            if status.streaming_since is None:
                status.set_phase("streaming")
            archive.write(item.feed, batch, source.products(item.feed))
            status.lines += len(batch)
    except RetriesExhausted as exc:
        raise UserError(str(exc), exits.RETRIES) from None
    except SessionError as exc:
        raise UserError(str(exc)) from None
    finally:
        status.on_tick = None
    if stop == ["idle"]:
        raise UserError(f"no data for {args.idle_timeout:g} s (--idle-timeout)", exits.IDLE)
    return exits.OK


def _gap_text(gap: Any) -> str:
    text: str = Gap.text(gap)   # a gap item has the fields of a session's Gap
    return text


def _close(archive: Any, status: StatusLine) -> None:
    status.set_phase("closing the open parts…")
    archive.close()


def _summary(archive: Any) -> str:
    counts = sorted(archive.counts.items())
    feeds_text = ", ".join(f"{feed} {c.rows} rows in {c.parts} parts" for feed, c in counts)
    gaps = sum(c.gaps for _, c in counts)
    return f"{feeds_text or 'no rows'}; {gaps} gaps"
