"""The ``tickwire`` command: stream a feed, run the simulated market, record and replay."""
from __future__ import annotations

import argparse
import contextlib
import datetime
import getpass
import os
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple

FEEDS = ("i020", "i021", "i030", "i060", "i080", "kbar", "ohl", "f03", "f03_tpex", "f04", "f06")
SIM_PRODUCTS = ("TXF", "2330", "EURUSD")
SIM_ACCOUNT = "demo"
SIM_PASSWORD = "demo-password"
SIM_WEB_ACCOUNT = "demo@example.test"
SIM_API_HOST = "api.quote-service.test"
SIM_COMMANDS = {"STATUS": "server ready", "TIME": "09:00:00"}
SIM_LIFETIME = 86400.0        # the in-process simulator of a stream lives at most a day
# pause between the subscription's acknowledgment and the feed: the client reads the
# acknowledgment with one read, which must not pick up feed bytes even on a busy machine
SIM_FEED_DELAY = 0.2
PASSWORD_VAR = "TICKWIRE_PASSWORD"
EXIT_OK, EXIT_FAIL, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
STATUS_PERIOD = 0.25          # seconds between status line updates on a terminal
STATS_PERIOD = 1.0            # seconds between --stats lines when stderr is not a terminal
LOGOUT_WAIT = 5.0

_PROXY_BYPASS_VARS = ("NO_PROXY", "no_proxy")

MAIN_EXAMPLES = """\
examples:
  tickwire demo                                  20 I080 lines from the bundled simulator
  tickwire stream i020 --count 5                 five trades from the bundled simulator
  tickwire stream kbar --products TXF | head -3
  tickwire sim --seed 7                          a simulated market for your own scripts
  tickwire record --upstream 10.0.0.5:9000 --listen 127.0.0.1:9100 --out day.twcap
  tickwire sim --replay day.twcap --speed 10

'tickwire COMMAND --help' shows the options and examples of each command.
"""

STREAM_EXAMPLES = """\
The product type sent to the server is the feed name in capitals (F03_TPEX for
f03_tpex) unless --ptype says otherwise. Without --host the bundled simulator is
started in this process. With --host the password is read from the environment
variable TICKWIRE_PASSWORD, or asked for on the terminal; it is never taken from
the command line.

Exit status: 0 done, 1 refused login / product type / unknown product or a
connection error, 2 usage error, 130 interrupted (Ctrl-C).

examples:
  tickwire stream i080 --count 20
  tickwire stream i020 --products TXF,2330 --seed 1 --speed 10
  tickwire stream ohl --count 100 --stats > ohl.csv
  tickwire stream i020 --speed 10 | grep --line-buffered ^2330,
  TICKWIRE_PASSWORD=... tickwire stream i020 --host 10.0.0.5 --port 9000 \\
      --account me@example.com --products TXF --api-host api.example.net
"""

SIM_EXAMPLES = """\
Prints the quote server's address, a test account and the environment variables
(HTTPS_PROXY, REQUESTS_CA_BUNDLE) that let an unmodified host script reach the
web API stand-in with certificate verification on; then serves until Ctrl-C or
--duration. The product type selects the feed: I020, I021, I030, I060, I080,
KBAR, OHL, F03, F03_TPEX, F04 or F06.

examples:
  tickwire sim
  tickwire sim --port 9000 --seed 42 --rate 50 --speed 5
  tickwire sim --replay day.twcap --as-fast-as-possible
"""

RECORD_EXAMPLES = """\
Point a host script at the --listen address instead of the quote server. Every
byte is forwarded unchanged; what the server sends is written, with receive
times, to the capture file together with the session's product type,
subscription and product format table (asked of --api-host through the usual
HTTPS_PROXY / REQUESTS_CA_BUNDLE settings). The client's login line is never
written. Serve the capture again with 'tickwire sim --replay FILE'.

examples:
  tickwire record --upstream 10.0.0.5:9000 --listen 127.0.0.1:9100 --out day.twcap
  tickwire record --upstream 127.0.0.1:9000 --out sim.twcap --duration 60
"""


class CommandError(Exception):
    """A failure the user can act on: shown as one line, no traceback."""


# -- small helpers ---------------------------------------------------------------

def _address(text: str) -> Tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]"), int(port)


def _products(text: str) -> List[str]:
    codes = [c for c in text.split(",") if c]
    if not codes:
        raise argparse.ArgumentTypeError("expected comma-separated product codes")
    return codes


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _start_time(text: str) -> datetime.datetime:
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%H:%M:%S", "%H:%M"):
        try:
            t = datetime.datetime.strptime(text, fmt)
        except ValueError:
            continue
        if fmt.startswith("%H"):
            t = datetime.datetime.combine(datetime.date.today(), t.time())
        return t
    raise argparse.ArgumentTypeError(f"expected HH:MM:SS or 'YYYY-MM-DD HH:MM:SS', got {text!r}")


@contextlib.contextmanager
def _environment(values: Dict[str, str]) -> Iterator[None]:
    """Set ``values`` (and drop the proxy bypass lists) for this process, then restore."""
    names = list(values) + list(_PROXY_BYPASS_VARS)
    saved = {name: os.environ.get(name) for name in names}
    os.environ.update(values)
    for name in _PROXY_BYPASS_VARS:
        os.environ.pop(name, None)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _market_feed(args: argparse.Namespace, catalogue: Dict[str, Tuple[int, int]],
                 stop: threading.Event) -> Any:
    from tickwire.sim.market import MarketFeed

    speed = None if getattr(args, "as_fast_as_possible", False) else args.speed
    return MarketFeed(catalogue, seed=args.seed, rate=args.rate, speed=speed, start=args.start,
                      stop=stop)


def _sim_accounts() -> Tuple[Dict[str, str], Dict[str, str]]:
    """(quote server accounts, web API accounts): the test account works on both."""
    both = {SIM_ACCOUNT: SIM_PASSWORD, SIM_WEB_ACCOUNT: SIM_PASSWORD}
    return dict(both), dict(both)


# -- stream --------------------------------------------------------------------

@dataclass
class Target:
    host: str
    port: int
    account: str
    password: str
    api_host: Optional[str]     # account web API host; None: no account login


@contextlib.contextmanager
def _simulator(args: argparse.Namespace) -> Iterator[Target]:
    try:
        from tickwire.sim.web_api import WebApi
    except ImportError as exc:
        raise CommandError(f"the bundled simulator needs {exc.name} (pip install 'tickwire[sim]')")
    from tickwire.sim import QuoteServer
    from tickwire.sim.market import FEED_OF_TYPE, MARKET_CATALOGUE

    stop = threading.Event()
    quote_accounts, web_accounts = _sim_accounts()
    api = WebApi(catalogue=MARKET_CATALOGUE, accounts=web_accounts, lifetime=SIM_LIFETIME)
    quote = QuoteServer(accounts=quote_accounts, commands=SIM_COMMANDS,
                        product_types=FEED_OF_TYPE, feed=_market_feed(args, MARKET_CATALOGUE, stop),
                        feed_delay=SIM_FEED_DELAY, lifetime=SIM_LIFETIME)
    with api, quote, _environment(api.env):
        try:
            yield Target(*quote.address, SIM_ACCOUNT, SIM_PASSWORD, SIM_API_HOST)
        finally:
            stop.set()


def _remote(args: argparse.Namespace) -> Target:
    if args.port is None:
        raise CommandError("--port is required with --host")
    if not args.account:
        raise CommandError("--account is required with --host")
    password = os.environ.get(PASSWORD_VAR)
    if password is None:
        password = getpass.getpass(f"password for {args.account}: ")
    return Target(args.host, args.port, args.account, password, args.api_host)


def _account_login(target: Target) -> Optional[Any]:
    """Log in to the account web API when the ``account`` module is there and a host is known."""
    if target.api_host is None:
        return None
    try:
        import account
    except ImportError:
        return None
    login_class = getattr(account, "Login", None)
    if login_class is None:  # a source tree without the built module
        return None
    login = login_class(target.account, target.password, target.api_host)
    code = login.Authenticate()
    if code != 1:
        raise CommandError(f"login refused by the account service (code {code})")
    return login


def _logout(login: Any) -> None:
    # best effort, bounded: the account call itself has no time-out
    t = threading.Thread(target=lambda: _quietly(login.Logout), daemon=True)
    t.start()
    t.join(LOGOUT_WAIT)


def _quietly(call: Callable[[], Any]) -> None:
    try:
        call()
    except Exception:  # noqa: BLE001 - logging out is a courtesy
        pass


def _channel_login(target: Target) -> Any:
    import channel

    try:
        ch = channel.Channel(target.host, target.port, target.account, target.password)
    except OSError as exc:
        raise CommandError(f"cannot connect to {target.host}:{target.port}: "
                           f"{exc.strerror or exc}") from None
    status = getattr(ch, "rtn_status", None)
    if status != 1:
        ch.close()
        why = "unreadable reply" if status is None else f"status {status}"
        raise CommandError(f"login refused by the quote server ({why})")
    return ch


def _subscribe(ch: Any, ptype: str, products: Sequence[str]) -> None:
    try:
        ch.set_product_info(ptype, list(products))
    except (ValueError, IndexError) as exc:
        if hasattr(ch, "products") and not ch.products:
            # the format table came back empty: none of the codes is known
            raise CommandError(f"unknown product(s): {', '.join(products)}") from None
        raise CommandError(f"bad product format table: {exc}") from None
    if not hasattr(ch, "products"):
        raise CommandError(f"product type {ptype!r} refused by the quote server")
    known = {fmt.product for fmt in ch.products.values()}
    missing = [code for code in products if code not in known]
    if missing:
        raise CommandError(f"unknown product(s): {', '.join(missing)}")


def _seq_finder(feed: str, products: Dict[int, Any]) -> Callable[[str], Optional[int]]:
    """Maps an output line back to the sequence number of its product."""
    if feed in ("f03", "f03_tpex"):
        return lambda line: None  # these lines carry no product
    key: Callable[[str], str] = lambda code: code
    if feed == "i060":
        key = lambda code: code.rstrip("X")  # noqa: E731
    elif feed == "i030":
        key = lambda code: code.lstrip("0")  # noqa: E731
    by_code = {key(fmt.product): seq for seq, fmt in products.items()}
    if feed == "kbar":
        return lambda line: by_code.get(line.rpartition(",")[2])
    return lambda line: by_code.get(line.partition(",")[0])


class _Status:
    """Live status line on stderr: on a terminal, or as plain lines with --stats."""

    def __init__(self, stream: TextIO, stats: bool) -> None:
        self.stream = stream
        self.tty = _isatty(stream)
        self.enabled = self.tty or stats
        self.stats = stats
        self.start = time.monotonic()
        self.lines = 0
        self.last_seq: Optional[int] = None
        self._next = self.start + (STATUS_PERIOD if self.tty else STATS_PERIOD)
        self._shown = False

    def text(self) -> str:
        elapsed = time.monotonic() - self.start
        rate = self.lines / elapsed if elapsed > 0 else 0.0
        seq = "-" if self.last_seq is None else str(self.last_seq)
        return f"{self.lines} lines  {rate:.1f} lines/s  {elapsed:.1f} s  last seq {seq}"

    def tick(self, seq: Optional[int]) -> None:
        self.lines += 1
        if seq is not None:
            self.last_seq = seq
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self._next:
            return
        if self.tty:
            self.stream.write("\r\x1b[K" + self.text())
            self._shown = True
            self._next = now + STATUS_PERIOD
        else:
            self.stream.write(self.text() + "\n")
            self._next = now + STATS_PERIOD
        self.stream.flush()

    def clear(self) -> None:
        if self._shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._shown = False


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _stream(args: argparse.Namespace) -> int:
    out: TextIO = sys.stdout
    err: TextIO = sys.stderr
    feed = args.feed
    ptype = args.ptype or feed.upper()
    products = args.products or (list(SIM_PRODUCTS) if args.host is None else None)
    if products is None:
        return _fail("stream", "--products is required with --host", EXIT_USAGE)
    status = _Status(err, args.stats)
    login = None
    try:
        with contextlib.ExitStack() as stack:
            target = stack.enter_context(_simulator(args)) if args.host is None else _remote(args)
            login = _account_login(target)
            ch = _channel_login(target)
            stack.callback(ch.close)
            _subscribe(ch, ptype, products)
            seq_of = _seq_finder(feed, ch.products)
            lines = getattr(ch, feed)()
            stack.callback(lines.close)
            if args.count != 0:
                for line in lines:
                    out.write(line + "\n")
                    out.flush()
                    status.tick(seq_of(line))
                    if args.count is not None and status.lines >= args.count:
                        break
    except KeyboardInterrupt:
        status.clear()
        err.write(f"tickwire stream: interrupted: {status.text()}\n")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # the reader went away (| head): stop quietly, and keep the interpreter's own
        # final flush of stdout from failing again
        status.clear()
        _silence_stdout()
        return EXIT_OK
    except CommandError as exc:
        status.clear()
        return _fail("stream", str(exc))
    except OSError as exc:
        status.clear()
        return _fail("stream", f"connection error: {exc}")
    except Exception as exc:  # noqa: BLE001 - one line for the user, no traceback
        status.clear()
        return _fail("stream", f"{type(exc).__name__}: {exc}")
    finally:
        if login is not None:
            _logout(login)
    status.clear()
    if args.stats:
        err.write(f"tickwire stream: {status.text()}\n")
    return EXIT_OK


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass  # not a real file (a test's capture): nothing to protect


def _fail(command: str, message: str, code: int = EXIT_FAIL) -> int:
    sys.stderr.write(f"tickwire {command}: error: {message}\n")
    return code


def _demo(args: argparse.Namespace) -> int:
    return _stream(args)


# -- sim -------------------------------------------------------------------------

def _sim(args: argparse.Namespace) -> int:
    try:
        from tickwire.sim.web_api import WebApi
    except ImportError as exc:
        return _fail("sim", f"the simulator needs {exc.name} (pip install 'tickwire[sim]')")
    from tickwire.sim.market import FEED_OF_TYPE, MARKET_CATALOGUE

    stop = threading.Event()
    lifetime = args.duration if args.duration is not None else SIM_LIFETIME
    quote_accounts, web_accounts = _sim_accounts()
    hint_feed, damaged = "i080", False
    if args.replay is not None:
        from tickwire.capture.replay import sim_replay
        from tickwire.commands.capture import load_session
        from tickwire.errors import UserError

        try:
            cap, session = load_session(args.replay, args.connection)
        except UserError as exc:
            return _fail("sim", f"cannot replay {args.replay}: {exc}", exc.status)
        plan = sim_replay(args.replay, cap, session,
                          speed=None if args.as_fast_as_possible else args.speed,
                          accounts=quote_accounts, port=args.port, lifetime=lifetime + 5,
                          stop=stop, feed_delay=SIM_FEED_DELAY)
        for warning in plan.warnings:
            sys.stderr.write(f"tickwire sim: warning: {warning}\n")
        quote, catalogue, damaged, hint_feed = plan.server, plan.catalogue, plan.damaged, plan.hint_feed
        types = f"{plan.ptype} (captured: {len(session.chunks)} feed chunks)"
    else:
        from tickwire.sim import QuoteServer

        catalogue = dict(MARKET_CATALOGUE)
        quote = QuoteServer(port=args.port, accounts=quote_accounts, commands=SIM_COMMANDS,
                            product_types=FEED_OF_TYPE, feed=_market_feed(args, catalogue, stop),
                            feed_delay=SIM_FEED_DELAY, lifetime=lifetime + 5)
        types = " ".join(FEED_OF_TYPE)
    try:
        quote.start()
    except OSError as exc:
        return _fail("sim", f"cannot listen on port {args.port}: {exc.strerror or exc}")
    api = WebApi(port=args.api_port, catalogue=catalogue, accounts=web_accounts,
                 lifetime=lifetime + 5)
    try:
        with api:
            host, port = quote.address
            print(f"quote server: {host} {port}")
            print(f"account: {SIM_ACCOUNT}  password: {SIM_PASSWORD}")
            print(f"product types: {types}")
            print("products: " + " ".join(f"{code}({exp},{seq})" for code, (exp, seq) in catalogue.items()))
            print("environment for a host script:")
            for name in ("HTTPS_PROXY", "REQUESTS_CA_BUNDLE"):
                print(f"export {name}={api.env[name]}")
            print("# also unset https_proxy, NO_PROXY and no_proxy if your shell sets them")
            sample = ",".join(list(catalogue)[:2] if args.replay is None else list(catalogue))
            print(f"# try: {PASSWORD_VAR}={SIM_PASSWORD} tickwire stream {hint_feed} --host {host} "
                  f"--port {port} --account {SIM_ACCOUNT} --api-host {SIM_API_HOST} "
                  f"--products {sample}")
            sys.stdout.flush()
            threading.Event().wait(lifetime)
    except KeyboardInterrupt:
        pass
    except OSError as exc:
        return _fail("sim", f"cannot start the web API stand-in: {exc}")
    finally:
        stop.set()
        quote.stop()
    from tickwire import exits

    return exits.DAMAGED if damaged else EXIT_OK


# -- commands in their own modules (temporary wiring) -------------------------------------

def _add_command(sub: Any, module: Any) -> None:
    parser = sub.add_parser(module.NAME, help=module.HELP)
    module.add_arguments(parser)
    parser.set_defaults(run=lambda args: _run_command(module, args))


def _run_command(module: Any, args: argparse.Namespace) -> int:
    from tickwire.errors import UserError

    try:
        return int(module.run(args))
    except UserError as exc:
        return _fail(module.NAME, str(exc), exc.status)


# -- parser --------------------------------------------------------------------------

def _add_market_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("simulated market")
    g.add_argument("--seed", type=int, default=None,
                   help="seed of the market: the same seed gives the same records (default: random)")
    g.add_argument("--rate", type=_positive, default=10.0,
                   help="records per second of market time, all products together (default: %(default)s)")
    g.add_argument("--speed", type=_positive, default=1.0,
                   help="market seconds per wall-clock second (default: %(default)s)")
    g.add_argument("--start", type=_start_time, default=None,
                   help="market time of the first record, HH:MM:SS (default: now; 09:00:00 with --seed)")


def build_parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="tickwire", formatter_class=raw, epilog=MAIN_EXAMPLES,
        description="Market-data client tooling: stream a feed, run a simulated market, "
                    "record and replay sessions.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    stream = sub.add_parser("stream", help="log in, subscribe and print one line per feed record",
                            formatter_class=raw, epilog=STREAM_EXAMPLES,
                            description="Log in, subscribe products and print one decoded line "
                                        "per record on stdout.")
    stream.add_argument("feed", choices=FEEDS, metavar="FEED", help="one of: " + ", ".join(FEEDS))
    stream.add_argument("--products", type=_products, default=None,
                        help="comma-separated product codes (default with the simulator: "
                             + ",".join(SIM_PRODUCTS) + ")")
    stream.add_argument("--ptype", default=None, help="product type text (default: FEED in capitals)")
    stream.add_argument("--count", type=int, default=None, help="stop after N lines (default: endless)")
    stream.add_argument("--stats", action="store_true",
                        help="status lines and a summary on stderr even when it is not a terminal")
    remote = stream.add_argument_group("remote server (default: the bundled simulator)")
    remote.add_argument("--host", default=None, help="quote server host")
    remote.add_argument("--port", type=int, default=None, help="quote server port")
    remote.add_argument("--account", default=None, help="account name (password: $" + PASSWORD_VAR
                        + " or prompt)")
    remote.add_argument("--api-host", default=None,
                        help="account web API host; when given, log in there first with the account module")
    _add_market_options(stream)
    stream.set_defaults(run=_stream)

    demo = sub.add_parser("demo", help="stream 20 I080 lines from the bundled simulator",
                          formatter_class=raw,
                          description="The main job: 'tickwire stream i080 --count 20' on the bundled "
                                      "simulator.",
                          epilog="examples:\n  tickwire demo\n  tickwire demo --products TXF,MXF --seed 1\n")
    demo.add_argument("--products", type=_products, default=None,
                      help="comma-separated product codes (default: " + ",".join(SIM_PRODUCTS) + ")")
    demo.add_argument("--count", type=int, default=20, help="lines to show (default: %(default)s)")
    demo.add_argument("--stats", action="store_true", help="summary on stderr")
    _add_market_options(demo)
    demo.set_defaults(run=_demo, feed="i080", ptype=None, host=None, port=None, account=None,
                      api_host=None)

    sim = sub.add_parser("sim", help="run the simulated market and the web API stand-in",
                         formatter_class=raw, epilog=SIM_EXAMPLES,
                         description="Serve the simulated market (or a capture) on loopback.")
    sim.add_argument("--port", type=int, default=0, help="quote server port (default: any free port)")
    sim.add_argument("--api-port", type=int, default=0, help="web API proxy port (default: any free port)")
    sim.add_argument("--duration", type=_positive, default=None,
                     help="stop after this many seconds (default: until Ctrl-C, at most a day)")
    _add_market_options(sim)
    rep = sim.add_argument_group("replay")
    rep.add_argument("--replay", metavar="FILE", default=None,
                     help="serve this capture instead of the market (--speed applies to it)")
    rep.add_argument("--as-fast-as-possible", action="store_true",
                     help="no pacing: send as fast as the client reads")
    rep.add_argument("--connection", type=int, default=None,
                     help="which captured connection to serve (default: the first with a feed)")
    sim.set_defaults(run=_sim)

    from tickwire.commands import capture, record, replay

    for module in (record, replay, capture):
        _add_command(sub, module)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if getattr(args, "count", None) is not None and args.count < 0:
        parser.error("--count must not be negative")
    try:
        return int(args.run(args))
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
