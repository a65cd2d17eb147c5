"""Option types and option groups that several commands share (not a command itself)."""
from __future__ import annotations

import argparse
import datetime
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple

from tickwire.errors import UsageError

if TYPE_CHECKING:
    from tickwire.metrics import Metrics, Server

MAX_PORT = 65535
#: products streamed from the bundled simulator when --products is not given
SIM_PRODUCTS = ("AAA", "ZX01", "QVWJ42")
DEFAULT_RATE = 10.0
DEFAULT_SPEED = 1.0


def given(args: argparse.Namespace, dests: Sequence[str]) -> List[str]:
    """The options among ``dests`` (dest names) that the command line set, as written."""
    return ["--" + n.replace("_", "-") for n in dests if getattr(args, n, None) is not None]


def port(text: str) -> int:
    """A TCP port, 0 to 65535 (0: any free port where a server listens)."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a port number, got {text!r}") from None
    if not 0 <= value <= MAX_PORT:
        raise argparse.ArgumentTypeError(f"port {value} is outside 0 to {MAX_PORT}")
    return value


def address(text: str) -> Tuple[str, int]:
    """HOST:PORT."""
    host, sep, number = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]"), port(number)


def products(text: str) -> List[str]:
    codes = [c for c in text.split(",") if c]
    if not codes:
        raise argparse.ArgumentTypeError("expected comma-separated product codes")
    return codes


def positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a number of lines, not {value}")
    return value


def start_time(text: str) -> datetime.datetime:
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%H:%M:%S", "%H:%M"):
        try:
            t = datetime.datetime.strptime(text, fmt)
        except ValueError:
            continue
        if fmt.startswith("%H"):
            t = datetime.datetime.combine(datetime.date.today(), t.time())
        return t
    raise argparse.ArgumentTypeError(f"expected HH:MM:SS or 'YYYY-MM-DD HH:MM:SS', got {text!r}")


#: the options of the simulated market (dest names), which mean nothing to a remote server
MARKET_OPTIONS = ("seed", "rate", "speed", "start", "full_speed")


def market_speed(args: argparse.Namespace) -> Optional[float]:
    """Market seconds per wall-clock second; None: --full-speed, no pacing."""
    if args.full_speed and args.speed is not None:
        raise UsageError("--speed and --full-speed exclude each other")
    return None if args.full_speed else args.speed or DEFAULT_SPEED


def add_market_options(parser: argparse.ArgumentParser) -> None:
    """--seed, --rate, --speed, --full-speed, --start; None when not given (the command fills
    defaults)."""
    g = parser.add_argument_group("simulated market")
    g.add_argument("--seed", type=int, default=None,
                   help="seed of the market: the same seed gives the same records (default: random)")
    g.add_argument("--rate", type=positive, default=None,
                   help=f"events per second of market time, the market's products together (default: {DEFAULT_RATE})")
    g.add_argument("--speed", type=positive, default=None,
                   help=f"market seconds per wall-clock second (default: {DEFAULT_SPEED})")
    g.add_argument("--full-speed", action="store_const", const=True, default=None,
                   help="no pacing: the market as fast as the client reads, in writes of many "
                        "records (the same records as at any --speed)")
    g.add_argument("--start", type=start_time, default=None,
                   help="market time at which the market opens, HH:MM:SS (default: now; 09:00:00 with --seed)")


_UNITS = {"s": 1.0, "m": 60.0, "h": 3600.0}


def period(text: str) -> float:
    """A length of time: seconds, or a number followed by s, m or h (15m, 1h, 90s)."""
    number, unit = (text[:-1], text[-1]) if text[-1:] in _UNITS else (text, "s")
    try:
        value = float(number) * _UNITS[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected seconds or a time such as 15m or 1h, got {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive time, got {text!r}")
    return value


def zone(text: str) -> str:
    """A time zone name (Asia/Taipei, UTC)."""
    from tickwire.archive.layout import check_zone

    try:
        return check_zone(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def whole(text: str) -> int:
    """A positive whole number."""
    value = count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("expected a positive whole number, not 0")
    return value


def add_metrics_option(parser: argparse.ArgumentParser) -> None:
    """--metrics HOST:PORT."""
    parser.add_argument("--metrics", type=address, default=None, metavar="HOST:PORT",
                        help="serve Prometheus metrics at http://HOST:PORT/metrics (needs "
                             "tickwire[metrics]; port 0: any free port, told on stderr)")


def metrics_endpoint(
        args: argparse.Namespace) -> Tuple[Optional["Metrics"], Optional["Server"]]:
    """The instruments and the started endpoint of --metrics, or (None, None) without it."""
    if getattr(args, "metrics", None) is None:
        return None, None
    import logging

    from tickwire import metrics
    from tickwire.errors import UserError

    host, number = args.metrics
    try:
        got, server = metrics.serve(f"[{host}]:{number}" if ":" in host else f"{host}:{number}")
    except ImportError as exc:
        raise UserError(str(exc)) from None
    except OSError as exc:
        raise UserError(f"--metrics {host}:{number}: {exc.strerror or exc}") from None
    logging.getLogger("tickwire.metrics").info("metrics at http://%s/metrics", server.address)
    return got, server
