"""``tickwire stream FEEDS``: log in, subscribe and print one decoded line per record on stdout."""
from __future__ import annotations

import argparse
import contextlib
import logging
import os
import sys
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

from tickwire import exits, feeds, pipeline, protocol, rows
from tickwire.commands import _options
from tickwire.commands._password import PASSWORD_VAR, read_password
from tickwire.connect import Target
from tickwire.errors import UsageError
from tickwire.events import Gap
from tickwire.pump import Limits, Output, RedisOutput, RowOutput, TextOutput, pump
from tickwire.status import ReaderGone, StatusLine

log = logging.getLogger(__name__)
#: the publishers' messages (Redis unreachable, back, an entry refused)
redis_log = logging.getLogger("tickwire.redis")

#: seconds connecting, logging in and subscribing may take
CONNECT_TIMEOUT = 10.0

NAME = "stream"
HELP = "log in, subscribe and print one line per feed record"
DESCRIPTION = "Log in, subscribe products and print one decoded line per record on stdout."

EPILOG = f"""\
The product type sent to the server is the feed name in capitals (F03_TPEX for
f03_tpex) unless --ptype says otherwise; a product type that belongs to another
feed is refused. Without --host the bundled simulator is started in this
process. With --host the password is read from the environment variable
{PASSWORD_VAR}, or asked for on the terminal; it is never taken from the
command line.

Several feeds (i020,i080) are streamed at once, each on a connection of its
own; products can be given per feed (--products i020=AAA,BBB --products
i080=AAA). Their lines are interleaved as they arrive, each after its feed's
name and a tab (jsonl: a feed key); --count counts across the feeds.

stdout carries the data lines only. On a terminal a status line on stderr shows
the progress ("connecting…", "logging in…", then lines, rate, silences).
Connecting, logging in and subscribing are bounded by --connect-timeout (and by
--idle-timeout when shorter).

With --reconnect a lost connection (closed, reset, the end marker, or no byte
for --stall seconds) is followed by a new one: capped exponential backoff with
full jitter, a new login and the same subscription. Each gap is one line on
stderr; records cut short by the failure are dropped, never printed.
--idle-timeout still bounds the whole run. A refused login or subscription on
the first connection exits 1; --max-retries failed attempts in a row exit {exits.RETRIES}.

examples:
  tickwire stream i080 --count 20
  tickwire stream i020 --products AAA,ZX01 --seed 1 --speed 10
  tickwire stream ohl --duration 60 --stats > ohl.txt
  tickwire stream i020 --speed 10 | grep --line-buffered ^ZX01,
  tickwire stream i020,i080 --products i020=AAA,ZX01 --products i080=AAA --count 50
  {PASSWORD_VAR}=... tickwire stream i020 --host 10.0.0.5 --port 9000 \
      --account me@example.com --products AAA --api-host api.example.net --idle-timeout 30
  tickwire stream i020 --host 10.0.0.5 --port 9000 --account me --products AAA \
      --reconnect --stall 10 --max-retries 20
"""

#: options that only mean something with --host (dest names)
REMOTE_OPTIONS = ("port", "account", "api_host")
#: options that only mean something with --reconnect (dest names)
RECONNECT_OPTIONS = ("stall", "max_retries")


def add_common(parser: argparse.ArgumentParser, count_default: Optional[int]) -> None:
    """The options ``stream`` shares with ``demo``."""
    parser.add_argument("--products", type=product_spec, action="append", default=None,
                        metavar="[FEED=]CODES",
                        help="comma-separated product codes for every feed, or FEED=CODES for "
                             "one (repeat it; default with the simulator: "
                             + ",".join(_options.SIM_PRODUCTS) + ")")
    parser.add_argument("--count", type=_options.count, default=count_default,
                        help="stop after N lines, across every feed (default: %s)"
                             % ("endless" if count_default is None else count_default))
    parser.add_argument("--duration", type=_options.positive, default=None, metavar="S",
                        help="stop after S seconds of streaming, exit 0")
    parser.add_argument("--idle-timeout", type=_options.positive, default=None, metavar="S",
                        help=f"with no line for S seconds, stop and exit {exits.IDLE}")
    parser.add_argument("--stats", action="store_true",
                        help="status lines and a summary on stderr even when it is not a terminal")


def feed_list(text: str) -> List[str]:
    """FEEDS: feed names, comma-separated, each once."""
    names = [n for n in text.split(",") if n]
    unknown = [n for n in names if n not in feeds.NAMES]
    if not names or unknown:
        raise argparse.ArgumentTypeError(
            f"unknown feed {', '.join(unknown) or repr(text)} (one of: {', '.join(feeds.NAMES)})")
    if len(set(names)) != len(names):
        raise argparse.ArgumentTypeError(f"a feed is named twice in {text!r}")
    return names


def add_connect_timeout(group: Any) -> None:
    group.add_argument("--connect-timeout", type=_options.positive, default=None, metavar="S",
                       help=f"bound connecting, logging in and subscribing to S seconds "
                            f"(default: {CONNECT_TIMEOUT:g})")


def add_slow_options(parser: argparse.ArgumentParser, default: str, reader: str) -> None:
    """--on-slow and --max-pending: what happens when ``reader`` falls behind the feeds."""
    slow = parser.add_argument_group(f"a slow reader: {reader}")
    other = "drop" if default == "block" else "block"
    text = {"block": "stop reading a feed whose --max-pending records wait, so the server is "
                     "held back",
            "drop": "drop a feed's oldest waiting records beyond --max-pending, and say how "
                    "many in a gap"}
    slow.add_argument("--on-slow", choices=pipeline.SLOW_POLICIES, default=default,
                      help=f"{default} (default): {text[default]}; {other}: {text[other]}")
    slow.add_argument("--max-pending", type=_options.count, default=None, metavar="N",
                      help=f"records read and not yet written, per feed (default: "
                           f"{pipeline.DEFAULT_MAX_PENDING:,})")


def product_spec(text: str) -> Tuple[Optional[str], List[str]]:
    """--products: CODES for every feed, or FEED=CODES for one."""
    name, sep, codes = text.partition("=")
    if sep and name in feeds.NAMES:
        return name, _options.products(codes)
    return None, _options.products(text)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("feed", type=feed_list, metavar="FEEDS",
                        help="one feed, or several comma-separated (each on a connection of its "
                             "own): " + ", ".join(feeds.NAMES))
    parser.add_argument("--ptype", default=None,
                        help="product type text (default: FEED in capitals; one feed only)")
    parser.add_argument("--format", choices=rows.FORMATS, default="text",
                        help="text: the modules' lines (default; with several feeds, each after "
                             "its feed's name and a tab); csv: a header row of the feed's "
                             "columns, then one row per record (one feed only); jsonl: one JSON "
                             "object per record, with typed values (and a feed key with several "
                             "feeds)")
    add_common(parser, None)
    remote = parser.add_argument_group("remote server (default: the bundled simulator)")
    remote.add_argument("--host", default=None, help="quote server host")
    remote.add_argument("--port", type=_options.port, default=None, help="quote server port")
    remote.add_argument("--account", default=None,
                        help=f"account name (password: ${PASSWORD_VAR} or a prompt)")
    remote.add_argument("--api-host", default=None,
                        help="account web API host; when given, log in there first")
    add_connect_timeout(remote)
    rec = parser.add_argument_group("reconnecting")
    rec.add_argument("--reconnect", action="store_true",
                     help="reconnect, log in and resubscribe when the connection is lost")
    rec.add_argument("--stall", type=_options.positive, default=None, metavar="S",
                     help="with --reconnect: no byte for S seconds counts as a lost connection "
                          "(default: the feed's, a few seconds; minutes for kbar)")
    rec.add_argument("--max-retries", type=_options.count, default=None, metavar="N",
                     help=f"with --reconnect: give up after N failed attempts in a row, exit "
                          f"{exits.RETRIES} (default: no limit)")
    parser.add_argument("--stale", type=_options.positive, default=None, metavar="S",
                        help="a product silent for S seconds while its feed streams is told on "
                             "stderr, and again when it speaks (default: the feed's stall time)")
    _options.add_metrics_option(parser)
    add_slow_options(parser, "block", "the output")
    fan = parser.add_argument_group("fan-out through Redis Streams (needs tickwire[redis])")
    fan.add_argument("--to", default=None, metavar="URL",
                     help="publish to Redis instead of stdout: redis://[user:pass@]HOST:PORT/DB, "
                          "rediss://... (TLS) or redis+cluster://HOST:PORT (password: better in "
                          "the URL than on a shared command line; it is never shown)")
    fan.add_argument("--cluster", action="store_const", const=True, default=None,
                     help="with --to: the URL names one node of a Redis Cluster")
    fan.add_argument("--entries", choices=("lines", "batches"), default=None,
                     help="with --to: lines (the default): one entry per record, fields line, "
                          "t, v; batches: one entry per typed columnar batch, fields arrow (Arrow "
                          "IPC stream bytes), rows, t0, t1 (needs tickwire[arrow])")
    fan.add_argument("--key", default=None,
                     help="with --to: the stream's key (default: tickwire:FEED); with several "
                          "feeds, a prefix: each feed goes to KEYFEED")
    fan.add_argument("--maxlen", type=_options.count, default=None, metavar="N",
                     help="with --to: keep about N entries (default: 1,000,000; 10,000 with "
                          "--entries batches)")
    fan.add_argument("--buffer", type=_options.count, default=None, metavar="N",
                     help="with --to: records held while Redis is unreachable (with --entries "
                          "batches: rows, whole batches dropped); beyond, the oldest are dropped "
                          "and a gap entry says how many records (default: 1,000,000)")
    _options.add_market_options(parser)


#: options that only mean something with --to (dest names)
REDIS_OPTIONS = ("entries", "key", "maxlen", "buffer", "cluster")


def _feed_names(args: argparse.Namespace) -> List[str]:
    names = args.feed
    return [names] if isinstance(names, str) else list(names)


def _check(args: argparse.Namespace) -> Dict[str, str]:
    """Usage errors, found before anything connects; the product type of each feed."""
    names = _feed_names(args)
    ptypes = {name: feeds.get(name).ptype for name in names}
    if args.ptype is not None:
        if len(names) > 1:
            raise UsageError("--ptype takes one feed (with several, each feed's own applies)")
        feed = feeds.get(names[0])
        owner = feeds.of_ptype(args.ptype)
        if owner is not None and owner.name != feed.name:
            raise UsageError(f"product type {args.ptype} is the {owner.name} feed, not "
                             f"{feed.name}: use 'tickwire stream {owner.name}'")
        ptypes[feed.name] = args.ptype

    if getattr(args, "to", None) is None:
        ignored = _options.given(args, REDIS_OPTIONS)
        if ignored:
            raise UsageError(f"{', '.join(ignored)} only apply with --to")
    elif getattr(args, "format", "text") != "text":
        raise UsageError("--to publishes the text lines (with their typed values): "
                         "--format does not apply")
    if getattr(args, "format", "text") == "csv" and len(names) > 1:
        raise UsageError("--format csv takes one feed (one header row cannot serve two): "
                         "use --format jsonl")
    if not getattr(args, "reconnect", False):
        ignored = _options.given(args, RECONNECT_OPTIONS)
        if ignored:
            raise UsageError(f"{', '.join(ignored)} only apply with --reconnect")
    check_source(args)
    subscriptions(args)
    return ptypes


def check_source(args: argparse.Namespace) -> None:
    """The options of a remote server, or of the bundled simulator: never both, and what a
    remote server needs."""
    if args.host is None:
        ignored = _options.given(args, REMOTE_OPTIONS)
        if ignored:
            raise UsageError(f"{', '.join(ignored)} only apply with --host")
        return
    ignored = _options.given(args, _options.MARKET_OPTIONS)
    if ignored:
        raise UsageError(f"{', '.join(ignored)} only apply to the bundled simulator, not with --host")
    missing = [o for o, v in (("--port", args.port), ("--account", args.account),
                              ("--products", args.products)) if v is None]
    if missing:
        raise UsageError(f"{', '.join(missing)} required with --host")


def subscriptions(args: argparse.Namespace) -> Dict[str, List[str]]:
    """Each feed's product codes: --products FEED=CODES for one feed, a plain list for every
    feed; the simulator's defaults for the rest when no --host is given."""
    names = _feed_names(args)
    every: Optional[List[str]] = None
    own: Dict[str, List[str]] = {}
    for name, codes in args.products or ():
        if name is None:
            every = (every or []) + codes
        elif name not in names:
            raise UsageError(f"--products {name}=...: {name} is not among the feeds streamed")
        else:
            own[name] = own.get(name, []) + codes
    out: Dict[str, List[str]] = {}
    for name in names:
        codes = own.get(name, every)
        if codes is None:
            if args.host is not None:
                raise UsageError(f"no products for {name}: --products {name}=CODES, or a plain "
                                 "list for every feed")
            codes = list(_options.SIM_PRODUCTS)
        out[name] = codes
    return out


def run(args: argparse.Namespace) -> int:
    ptypes = _check(args)
    subs = subscriptions(args)
    password: Optional[str] = None
    if args.host is not None:
        password = read_password(args.account)
    limits = Limits(args.count, args.duration, args.idle_timeout)
    prog = f"tickwire {getattr(args, 'command', NAME)}"
    status = StatusLine(sys.stdout, sys.stderr, stats=args.stats)
    code = exits.OK
    publishers: Dict[str, Any] = {}
    batches = getattr(args, "entries", None) == "batches"
    try:
        with contextlib.ExitStack() as stack:
            stack.enter_context(status)
            metrics, server = _options.metrics_endpoint(args)
            if server is not None:
                stack.callback(server.close)
            if getattr(args, "to", None) is not None:
                publishers = _publishers(args, list(subs), status, prog, batches, stack, metrics)
            if args.host is None:
                status.set_phase("starting the simulator…")
                target = stack.enter_context(_simulator(args))
            else:
                assert password is not None
                target = Target(args.host, args.port, args.account, password, args.api_host)

            def on_gap(gap: Gap) -> None:
                # the gap's line on stderr is its log record
                publisher = publishers.get(gap.feed or "")
                if publisher is not None:
                    publisher.put_gap(gap)

            source = stack.enter_context(open_feeds(
                args, target, subs, reconnect=bool(getattr(args, "reconnect", False)),
                on_gap=on_gap, metrics=metrics, ptypes=ptypes,
                stale=getattr(args, "stale", None)))
            output: Output
            fmt = getattr(args, "format", "text")
            if publishers:
                output = RedisOutput(publishers, status, batches)
            elif fmt == "text":
                output = TextOutput(source, status)
            else:
                output = RowOutput(source, status, fmt)
            if publishers and batches:
                from tickwire import redis as fanout

                code = pump(source, output, status, limits, max_rows=fanout.BATCH_ROWS,
                            max_wait=fanout.BATCH_WAIT)
            else:
                code = pump(source, output, status, limits)
    except KeyboardInterrupt:
        sys.stderr.write(f"{prog}: interrupted: {status.summary()}\n")
        return exits.INTERRUPTED
    except ReaderGone:
        # the reader went away (| head): stop quietly, and keep the interpreter's own
        # final flush of stdout from failing again
        _silence_stdout()
        return exits.OK
    for publisher in publishers.values():
        publisher.check()
        if publisher.lost:
            code = code or exits.ERROR
    if args.stats:
        sys.stderr.write(f"{prog}: {status.summary()}\n")
    return code


def open_feeds(args: argparse.Namespace, target: Target, subs: Dict[str, List[str]], *,
               reconnect: bool, **options: Any) -> pipeline.Feeds:
    """The feeds of a command that streams, from its connection, reconnecting and slow-reader
    options (--connect-timeout, shortened by a smaller --idle-timeout; --stall, --max-retries,
    --on-slow, --max-pending); ``options`` go to :class:`Feeds` as they are."""
    timeout = getattr(args, "connect_timeout", None) or CONNECT_TIMEOUT
    if args.idle_timeout is not None:
        timeout = min(timeout, args.idle_timeout)
    return pipeline.Feeds(
        target.host, target.port, target.account, target.password, subs, reconnect=reconnect,
        api_host=target.api_host, connect_timeout=timeout, stall=getattr(args, "stall", None),
        max_retries=getattr(args, "max_retries", None),
        max_pending=getattr(args, "max_pending", None) or pipeline.DEFAULT_MAX_PENDING,
        on_slow=getattr(args, "on_slow", "block"), **options)


def _publishers(args: argparse.Namespace, names: List[str], status: StatusLine, prog: str,
                batches: bool, stack: contextlib.ExitStack,
                metrics: Optional[Any] = None) -> Dict[str, Any]:
    """One started publisher per feed (each feed to its own stream key), flushed and closed
    when the stack ends."""
    from tickwire import redis as fanout

    maxlen = fanout.DEFAULT_BATCH_MAXLEN if batches else fanout.DEFAULT_MAXLEN
    out: Dict[str, Any] = {}
    for name in names:
        key = args.key if len(names) == 1 else (None if args.key is None else args.key + name)
        publisher = fanout.Publisher(
            args.to, feeds.get(name), key=key,
            maxlen=maxlen if args.maxlen is None else args.maxlen,
            buffer=fanout.DEFAULT_BUFFER if args.buffer is None else args.buffer,
            on_message=redis_log.warning,
            entries="batches" if batches else "lines", cluster=bool(args.cluster),
            metrics=None if metrics is None else metrics.redis(name))
        status.set_phase("connecting to Redis…")
        publisher.start()
        stack.callback(_close_publisher, publisher, status, prog)
        out[name] = publisher
    return out


def _close_publisher(publisher: Any, status: StatusLine, prog: str) -> None:
    """Flush what the publisher holds; say what could not be written."""
    status.set_phase("flushing to Redis…")
    publisher.close()
    if publisher.lost:
        redis_log.error("Redis at %s unreachable: %d record(s) not written", publisher.safe_url,
                        publisher.lost)


@contextlib.contextmanager
def _simulator(args: argparse.Namespace) -> Iterator[Target]:
    from tickwire.sim import launcher

    stack = launcher.market(seed=args.seed, rate=args.rate or _options.DEFAULT_RATE,
                            speed=_options.market_speed(args), start=args.start,
                            worker=bool(args.full_speed))
    with stack, stack.environment():
        yield Target(*stack.address, protocol.DEMO_ACCOUNT, protocol.DEMO_PASSWORD,
                     protocol.DEFAULT_API_HOST)


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass  # not a real file (a test's capture): nothing to protect
