"""Run the quote server and the web API stand-ins standalone.

    python -m tickwire.sim [--port N] [--api-port N] [--duration SECONDS]

Prints the quote server's address, the demo account and the environment a
host script needs to reach the web API, then serves until Ctrl-C or until
``--duration`` seconds have passed.
"""
from __future__ import annotations

import argparse
import datetime
import sys
import threading
from typing import Iterator, List, Optional

from .quote_server import DEFAULT_ACCOUNTS, QuoteServer, Session, make_record
from .web_api import DEFAULT_CATALOGUE, WebApi

DEMO_ACCOUNT, DEMO_PASSWORD = next(iter(DEFAULT_ACCOUNTS.items()))
DEMO_COMMANDS = {"STATUS": "server ready", "TIME": "09:00:00"}
DEMO_ROUNDS = 50
DEMO_RECORD_PAUSE = 0.02

I020_SIZE = 28


def _bcd(digits: str) -> bytes:
    return bytes.fromhex(digits)


def i020_record(seq: int, when: datetime.time, price: int, volume: int, total: int,
                flag: str = "B") -> bytes:
    """A trade record of the I020 feed (28 bytes)."""
    stamp = _bcd(when.strftime("%H%M%S") + f"{when.microsecond // 100:04d}")
    body = (stamp + stamp
            + bytes([1])
            + price.to_bytes(3, "big")
            + volume.to_bytes(2, "big")
            + total.to_bytes(3, "big") + (0).to_bytes(3, "big") + (0).to_bytes(3, "big")
            + flag.encode("ascii"))
    return make_record(seq, body, I020_SIZE)


def demo_feed(session: Session) -> Iterator[bytes]:
    """A few rounds of I020 trades for every subscribed product."""
    start = datetime.datetime(2024, 1, 2, 9, 0, 0)
    totals = {seq: 0 for seq, _ in session.records}
    for n in range(DEMO_ROUNDS):
        when = (start + datetime.timedelta(milliseconds=250 * n)).time()
        for i, (seq, _code) in enumerate(session.records):
            volume = 1 + (n + i) % 5
            totals[seq] += volume
            price = 10000 + 100 * i + (n * 7) % 50
            yield i020_record(seq, when, price, volume, totals[seq])


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tickwire.sim", description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="quote server port (0: any free port)")
    parser.add_argument("--api-port", type=int, default=0, help="web API proxy port (0: any free port)")
    parser.add_argument("--duration", type=float, default=None,
                        help="stop after this many seconds (default: run until Ctrl-C, at most a day)")
    args = parser.parse_args(argv)
    lifetime = args.duration if args.duration is not None else 86400.0

    quote = QuoteServer(port=args.port, commands=DEMO_COMMANDS, feed=demo_feed,
                        record_pause=DEMO_RECORD_PAUSE, lifetime=lifetime + 5)
    api = WebApi(port=args.api_port, lifetime=lifetime + 5)
    try:
        with quote, api:
            host, port = quote.address
            print(f"quote server: {host} {port}")
            print(f"account: {DEMO_ACCOUNT}  password: {DEMO_PASSWORD}")
            print(f"product types: {' '.join(sorted(quote.product_types))}  (demo feed: I020)")
            print(f"products: {'|'.join(DEFAULT_CATALOGUE)}")
            print("environment for a host script:")
            for name in ("HTTPS_PROXY", "REQUESTS_CA_BUNDLE"):
                print(f"export {name}={api.env[name]}")
            print("# also unset https_proxy, NO_PROXY and no_proxy if your shell sets them")
            sys.stdout.flush()
            threading.Event().wait(lifetime)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
