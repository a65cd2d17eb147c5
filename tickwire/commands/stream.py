"""``tickwire stream FEED``: log in, subscribe and print one decoded line per record on stdout."""
from __future__ import annotations

import argparse
import contextlib
import functools
import os
import sys
from typing import Any, Callable, Iterator, List, Optional, Sequence

from tickwire import exits, feeds, protocol, rows, streaming
from tickwire.commands import _options
from tickwire.errors import UsageError
from tickwire.status import MessageWriter, ReaderGone, StatusLine

NAME = "stream"
HELP = "log in, subscribe and print one line per feed record"
DESCRIPTION = "Log in, subscribe products and print one decoded line per record on stdout."

EPILOG = f"""\
The product type sent to the server is the feed name in capitals (F03_TPEX for
f03_tpex) unless --ptype says otherwise; a product type that belongs to another
feed is refused. Without --host the bundled simulator is started in this
process. With --host the password is read from the environment variable
{streaming.PASSWORD_VAR}, or asked for on the terminal; it is never taken from the
command line.

stdout carries the data lines only. On a terminal a status line on stderr shows
the progress ("connecting…", "logging in…", then lines, rate, silences); the
modules' own messages go to stderr too.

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
  {streaming.PASSWORD_VAR}=... tickwire stream i020 --host 10.0.0.5 --port 9000 \\
      --account me@example.com --products AAA --api-host api.example.net --idle-timeout 30
  tickwire stream i020 --host 10.0.0.5 --port 9000 --account me --products AAA \\
      --reconnect --stall 10 --max-retries 20
"""

#: options that only mean something with --host (dest names)
REMOTE_OPTIONS = ("port", "account", "api_host")
#: options that only mean something with --reconnect (dest names)
RECONNECT_OPTIONS = ("stall", "max_retries")


def add_common(parser: argparse.ArgumentParser, count_default: Optional[int]) -> None:
    """The options ``stream`` shares with ``demo``."""
    parser.add_argument("--products", type=_options.products, default=None,
                        help="comma-separated product codes (default with the simulator: "
                             + ",".join(_options.SIM_PRODUCTS) + ")")
    parser.add_argument("--count", type=_options.count, default=count_default,
                        help="stop after N lines (default: %s)"
                             % ("endless" if count_default is None else count_default))
    parser.add_argument("--duration", type=_options.positive, default=None, metavar="S",
                        help="stop after S seconds of streaming, exit 0")
    parser.add_argument("--idle-timeout", type=_options.positive, default=None, metavar="S",
                        help=f"with no line for S seconds, stop and exit {exits.IDLE}")
    parser.add_argument("--stats", action="store_true",
                        help="status lines and a summary on stderr even when it is not a terminal")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("feed", choices=feeds.NAMES, metavar="FEED",
                        help="one of: " + ", ".join(feeds.NAMES))
    parser.add_argument("--ptype", default=None,
                        help="product type text (default: FEED in capitals)")
    parser.add_argument("--format", choices=rows.FORMATS, default="text",
                        help="text: the modules' lines (default); csv: a header row of the "
                             "feed's columns, then one row per record; jsonl: one JSON object "
                             "per record, with typed values")
    add_common(parser, None)
    remote = parser.add_argument_group("remote server (default: the bundled simulator)")
    remote.add_argument("--host", default=None, help="quote server host")
    remote.add_argument("--port", type=_options.port, default=None, help="quote server port")
    remote.add_argument("--account", default=None,
                        help=f"account name (password: ${streaming.PASSWORD_VAR} or a prompt)")
    remote.add_argument("--api-host", default=None,
                        help="account web API host; when given, log in there first")
    rec = parser.add_argument_group("reconnecting")
    rec.add_argument("--reconnect", action="store_true",
                     help="reconnect, log in and resubscribe when the connection is lost")
    rec.add_argument("--stall", type=_options.positive, default=None, metavar="S",
                     help="with --reconnect: no byte for S seconds counts as a lost connection "
                          "(default: the feed's, a few seconds; minutes for kbar)")
    rec.add_argument("--max-retries", type=_options.count, default=None, metavar="N",
                     help=f"with --reconnect: give up after N failed attempts in a row, exit "
                          f"{exits.RETRIES} (default: no limit)")
    fan = parser.add_argument_group("fan-out through Redis Streams (needs tickwire[redis])")
    fan.add_argument("--to", default=None, metavar="URL",
                     help="publish to Redis instead of stdout: redis://[user:pass@]HOST:PORT/DB "
                          "or rediss://... (password: better in the URL than on a shared "
                          "command line; it is never shown)")
    fan.add_argument("--entries", choices=("lines", "batches"), default=None,
                     help="with --to: lines (the default): one entry per record, fields line, "
                          "t, v; batches: one entry per typed columnar batch, fields arrow (Arrow "
                          "IPC stream bytes), rows, t0, t1 (needs tickwire[arrow])")
    fan.add_argument("--key", default=None,
                     help="with --to: the stream's key (default: tickwire:FEED)")
    fan.add_argument("--maxlen", type=_options.count, default=None, metavar="N",
                     help="with --to: keep about N entries (default: 1,000,000; 10,000 with "
                          "--entries batches)")
    fan.add_argument("--buffer", type=_options.count, default=None, metavar="N",
                     help="with --to: records held while Redis is unreachable (with --entries "
                          "batches: rows, whole batches dropped); beyond, the oldest are dropped "
                          "and a gap entry says how many records (default: 1,000,000)")
    _options.add_market_options(parser)


#: options that only mean something with --to (dest names)
REDIS_OPTIONS = ("entries", "key", "maxlen", "buffer")


def _check(args: argparse.Namespace) -> str:
    """Usage errors, found before anything connects; the product type to send."""
    feed = feeds.get(args.feed)
    ptype: str = args.ptype or feed.ptype
    owner = feeds.of_ptype(ptype)
    if owner is not None and owner.name != feed.name:
        raise UsageError(f"product type {ptype} is the {owner.name} feed, not {feed.name}: "
                         f"use 'tickwire stream {owner.name}'")

    def given(names: Sequence[str]) -> List[str]:
        return ["--" + n.replace("_", "-") for n in names if getattr(args, n, None) is not None]

    if getattr(args, "to", None) is None:
        ignored = given(REDIS_OPTIONS)
        if ignored:
            raise UsageError(f"{', '.join(ignored)} only apply with --to")
    elif getattr(args, "format", "text") != "text":
        raise UsageError("--to publishes the text lines (with their typed values): "
                         "--format does not apply")
    if not getattr(args, "reconnect", False):
        ignored = given(RECONNECT_OPTIONS)
        if ignored:
            raise UsageError(f"{', '.join(ignored)} only apply with --reconnect")
    if args.host is None:
        ignored = given(REMOTE_OPTIONS)
        if ignored:
            raise UsageError(f"{', '.join(ignored)} only apply with --host")
    else:
        ignored = given(_options.MARKET_OPTIONS)
        if ignored:
            raise UsageError(f"{', '.join(ignored)} only apply to the bundled simulator, not with --host")
        missing = [o for o, v in (("--port", args.port), ("--account", args.account),
                                  ("--products", args.products)) if v is None]
        if missing:
            raise UsageError(f"{', '.join(missing)} required with --host")
    return ptype


def run(args: argparse.Namespace) -> int:
    ptype = _check(args)
    feed = feeds.get(args.feed)
    target: Optional[streaming.Target] = None
    if args.host is not None:
        password = streaming.read_password(args.account)
        target = streaming.Target(args.host, args.port, args.account, password, args.api_host)
    products: List[str] = args.products or list(_options.SIM_PRODUCTS)
    limits = streaming.Limits(args.count, args.duration, args.idle_timeout)
    prog = f"tickwire {getattr(args, 'command', NAME)}"
    status = StatusLine(sys.stdout, sys.stderr, stats=args.stats)
    messages = MessageWriter(status)
    login = None
    code = exits.OK
    publisher = None
    sink: Optional[Callable[[str], None]] = None
    batches = getattr(args, "entries", None) == "batches"
    if getattr(args, "to", None) is not None:
        from tickwire import redis as fanout

        maxlen = fanout.DEFAULT_BATCH_MAXLEN if batches else fanout.DEFAULT_MAXLEN
        publisher = fanout.Publisher(
            args.to, feed, key=args.key,
            maxlen=maxlen if args.maxlen is None else args.maxlen,
            buffer=fanout.DEFAULT_BUFFER if args.buffer is None else args.buffer,
            on_message=lambda text: status.message(f"{prog}: {text}\n"),
            entries="batches" if batches else "lines")
        status.set_phase("connecting to Redis…")
        publisher.start()
        sink = publisher.put
    try:
        with contextlib.ExitStack() as stack:
            stack.enter_context(status)
            if publisher is not None:
                stack.callback(_close_publisher, publisher, status, prog)
            # the modules print their own messages: to stderr, on a cleared line
            stack.enter_context(contextlib.redirect_stdout(messages))
            if target is None:
                status.set_phase("starting the simulator…")
                target = stack.enter_context(_simulator(args))
            if getattr(args, "reconnect", False):
                code = _reconnecting(args, target, ptype, products, feed, status, limits, stack,
                                     publisher)
            else:
                if target.api_host is not None:
                    status.set_phase("logging in…")
                    login = streaming.account_login(target)
                status.set_phase(f"connecting to {target.host}:{target.port}, logging in…")
                ch = streaming.channel_login(target)
                stack.callback(ch.close)
                status.set_phase("subscribing…")
                streaming.subscribe(ch, ptype, products)
                code = streaming.pump(ch, feed, status, limits, messages,
                                      getattr(args, "format", "text"), sink,
                                      _batches(functools.partial(ch.batches, feed.name),
                                               limits.count, publisher) if batches else None)
    except KeyboardInterrupt:
        sys.stderr.write(f"{prog}: interrupted: {status.summary()}\n")
        return exits.INTERRUPTED
    except ReaderGone:
        # the reader went away (| head): stop quietly, and keep the interpreter's own
        # final flush of stdout from failing again
        _silence_stdout()
        return exits.OK
    finally:
        if login is not None:
            streaming.logout(login)
    if publisher is not None:
        publisher.check()
        if publisher.lost:
            code = code or exits.ERROR
    if args.stats:
        sys.stderr.write(f"{prog}: {status.summary()}\n")
    return code


def _reconnecting(args: argparse.Namespace, target: streaming.Target, ptype: str,
                 products: List[str], feed: feeds.Feed, status: StatusLine,
                 limits: streaming.Limits, stack: contextlib.ExitStack,
                 publisher: Optional[Any] = None) -> int:
    from tickwire.session import Session

    prog = f"tickwire {getattr(args, 'command', NAME)}"

    def on_gap(gap: Any) -> None:
        status.message(f"{prog}: {streaming.gap_text(gap)}\n")
        if publisher is not None:
            publisher.put_gap(gap)

    session = stack.enter_context(Session(
        target.host, target.port, target.account, target.password, feed.name, products,
        ptype=ptype, api_host=target.api_host, stall=args.stall, max_retries=args.max_retries,
        on_gap=on_gap))
    by_batch = publisher is not None and publisher.entries == "batches"
    return streaming.pump_session(
        session, feed, status, limits, getattr(args, "format", "text"),
        None if publisher is None else publisher.put,
        (lambda: _batches(session.batches, limits.count, publisher)) if by_batch else None)


def _batches(make: Callable[..., Any], count: Optional[int],
             publisher: Any) -> streaming.BatchOutput:
    """For --entries batches: the typed batches, with receive times, from ``make``
    (``Channel.batches`` of the feed, or ``Session.batches``), and where they go."""
    from tickwire import redis as fanout

    rows = min(fanout.BATCH_ROWS, count or fanout.BATCH_ROWS)
    return make(max_rows=rows, max_wait=fanout.BATCH_WAIT, receive_time=True), publisher.put_batch


def _close_publisher(publisher: Any, status: StatusLine, prog: str) -> None:
    """Flush what the publisher holds; say what could not be written."""
    status.set_phase("flushing to Redis…")
    publisher.close()
    if publisher.lost:
        status.message(f"{prog}: Redis at {publisher.safe_url} unreachable: "
                       f"{publisher.lost} record(s) not written\n")


@contextlib.contextmanager
def _simulator(args: argparse.Namespace) -> Iterator[streaming.Target]:
    from tickwire.sim import launcher

    stack = launcher.market(seed=args.seed, rate=args.rate or _options.DEFAULT_RATE,
                            speed=_options.market_speed(args), start=args.start,
                            worker=bool(args.full_speed))
    with stack, stack.environment():
        yield streaming.Target(*stack.address, protocol.DEMO_ACCOUNT, protocol.DEMO_PASSWORD,
                               protocol.DEFAULT_API_HOST)


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass  # not a real file (a test's capture): nothing to protect
