"""``tickwire sim``: serve the simulated market (or a capture) and the web API stand-in on
loopback, and print what a host script needs to reach them."""
from __future__ import annotations

import argparse
import logging
import sys
import threading
import time
from typing import Dict, List, Optional, Tuple

from tickwire import exits, feeds, protocol
from tickwire.commands import _options
from tickwire.errors import UsageError, UserError
from tickwire.sim import launcher
from tickwire.sim.launcher import SimStack
from tickwire.sim.quote_server import FAULTS_HELP, Faults
from tickwire.commands._password import PASSWORD_VAR

log = logging.getLogger(__name__)

NAME = "sim"
HELP = "run the simulated market and the web API stand-in"
DESCRIPTION = "Serve the simulated market (or a capture) on loopback."
EPILOG = f"""\
Prints the quote server's address, a test account and the environment variables
(HTTPS_PROXY, REQUESTS_CA_BUNDLE) that let an unmodified host script reach the
web API stand-in with certificate verification on; then serves until Ctrl-C,
SIGTERM or --duration. The product type selects the feed: {', '.join(feeds.PTYPES)}.

{FAULTS_HELP}

examples:
  tickwire sim
  tickwire sim --port 9000 --seed 42 --rate 50 --speed 5
  tickwire sim --replay day.twcap --as-fast-as-possible
  tickwire sim --faults cut-every=100,refuse-connections=3
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--port", type=_options.port, default=0,
                        help="quote server port (default: any free port)")
    parser.add_argument("--api-port", type=_options.port, default=0,
                        help="web API proxy port (default: any free port)")
    parser.add_argument("--duration", type=_options.positive, default=None,
                        help="stop after this many seconds, exit 0 (default: until Ctrl-C, at most a day)")
    parser.add_argument("--faults", type=_faults, default=None, metavar="LIST",
                        help="inject faults on demand, comma-separated (see below)")
    _options.add_metrics_option(parser)
    _options.add_market_options(parser)
    rep = parser.add_argument_group("replay")
    rep.add_argument("--replay", metavar="FILE", default=None,
                     help="serve this capture instead of the market (--speed applies to it)")
    rep.add_argument("--as-fast-as-possible", action="store_true",
                     help="no pacing: send as fast as the client reads")
    rep.add_argument("--connection", type=int, default=None,
                     help="which captured connection to serve (default: the first with a feed)")


def _faults(text: str) -> Faults:
    try:
        return Faults.parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _stack(args: argparse.Namespace,
           lifetime: float) -> Tuple[SimStack, str, str, Optional[List[str]], bool]:
    """The stack not yet started, the product types line, the feed and products of the hint,
    and whether the capture it serves is damaged."""
    speed: Optional[float] = None if args.as_fast_as_possible else _options.market_speed(args)
    if args.replay is None:
        if args.as_fast_as_possible or args.connection is not None:
            raise UsageError("--as-fast-as-possible and --connection only apply with --replay")
        stack = launcher.market(port=args.port, api_port=args.api_port, seed=args.seed,
                                rate=args.rate or _options.DEFAULT_RATE, speed=speed,
                                start=args.start, lifetime=lifetime, faults=args.faults,
                                worker=bool(args.full_speed))
        return stack, " ".join(feeds.PTYPES), feeds.FEEDS[0].name, None, False
    given = [f"--{n.replace('_', '-')}" for n in ("seed", "rate", "start", "faults", "full_speed")
             if getattr(args, n) is not None]
    if given:
        raise UsageError(f"{', '.join(given)} only apply to the simulated market, not with --replay")
    from tickwire.commands.capture import load_session

    launcher.web_api_class()  # a missing extra is told before the capture is read
    cap, session = load_session(args.replay, args.connection)
    stack, plan = launcher.replay(args.replay, cap, session, port=args.port,
                                  api_port=args.api_port, speed=speed, lifetime=lifetime)
    for warning in plan.warnings:
        log.warning("warning: %s", warning)
    types = f"{plan.ptype} (captured: {len(session.chunks)} feed chunks)"
    return stack, types, plan.hint_feed, plan.products, plan.damaged


def run(args: argparse.Namespace) -> int:
    lifetime = args.duration if args.duration is not None else launcher.LIFETIME
    stack, types, hint_feed, hint_products, damaged = _stack(args, lifetime)
    started = time.monotonic()
    metrics, server = _options.metrics_endpoint(args)
    stack.start()
    if metrics is not None:
        metrics.add_callback(lambda: _served(stack))
    try:
        host, port = stack.address
        catalogue = stack.catalogue
        print(f"quote server: {host} {port}")
        print(f"account: {protocol.DEMO_ACCOUNT}  password: {protocol.DEMO_PASSWORD}")
        print(f"product types: {types}")
        print("products: " + " ".join(f"{code}({exp},{seq})" for code, (exp, seq) in catalogue.items()))
        print("environment for a host script:")
        for name in ("HTTPS_PROXY", "REQUESTS_CA_BUNDLE"):
            print(f"export {name}={stack.env[name]}")
        print("# also unset https_proxy, NO_PROXY and no_proxy if your shell sets them")
        sample = ",".join(hint_products if hint_products is not None else list(catalogue)[:2])
        print(f"# try: {PASSWORD_VAR}={protocol.DEMO_PASSWORD} tickwire stream {hint_feed} "
              f"--host {host} --port {port} --account {protocol.DEMO_ACCOUNT} "
              f"--api-host {protocol.DEFAULT_API_HOST} --products {sample}")
        sys.stdout.flush()
        threading.Event().wait(lifetime)
    except KeyboardInterrupt:
        sessions = len(stack.quote.sessions)
        sys.stderr.write(f"tickwire {NAME}: interrupted after {time.monotonic() - started:.1f} s, "
                         f"{sessions} session(s) served\n")
        return exits.INTERRUPTED
    finally:
        stack.stop()
        if server is not None:
            server.close()
    return exits.DAMAGED if damaged else exits.OK



def _served(stack: SimStack) -> List[object]:
    """The simulator's metrics, read at each scrape: connections, records sent, faults."""
    from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

    sessions = list(stack.quote.sessions)
    served = CounterMetricFamily("tickwire_sim_connections", "Connections accepted.")
    served.add_metric([], len(sessions))
    open_now = GaugeMetricFamily("tickwire_sim_open_connections", "Connections still open.")
    open_now.add_metric([], sum(1 for s in sessions if s.closed_by is None))
    sent = CounterMetricFamily("tickwire_sim_records_sent", "Feed records sent, per product type.",
                               labels=["ptype"])
    per_type: Dict[str, int] = {}
    faults: Dict[str, int] = {}
    for s in sessions:
        ptype = s.ptypes[-1] if s.ptypes else ""
        per_type[ptype] = per_type.get(ptype, 0) + s.feed_sent
        for fault in list(s.faults):
            faults[fault] = faults.get(fault, 0) + 1
    for ptype, n in sorted(per_type.items()):
        sent.add_metric([ptype], n)
    injected = CounterMetricFamily("tickwire_sim_faults", "Faults injected, by kind.",
                                   labels=["fault"])
    for fault, n in sorted(faults.items()):
        injected.add_metric([fault], n)
    return [served, open_now, sent, injected]
