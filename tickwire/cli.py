"""The ``tickwire`` command."""
from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

DEMO_PRODUCTS = ("TXF", "MXF", "2330")


def _demo(args: argparse.Namespace) -> int:
    """Start the bundled stand-ins, log in, subscribe and show what the server says."""
    import channel
    from tickwire.sim import QuoteServer, WebApi
    from tickwire.sim.quote_server import DEFAULT_ACCOUNTS

    account, password = next(iter(DEFAULT_ACCOUNTS.items()))
    with WebApi() as api, QuoteServer(commands={"STATUS": "server ready"}) as server:
        os.environ.update(api.env)
        for name in ("NO_PROXY", "no_proxy"):
            os.environ.pop(name, None)
        host, port = server.address
        ch = channel.Channel(host, port, account, password)
        try:
            print(f"login status: {ch.rtn_status}")
            print(f"status reply: {ch.get_status('STATUS')}")
            ch.set_product_info("I020", list(args.products))
            print("product table:")
            for seq, fmt in ch.products.items():
                print(f"  {seq:5d}  {fmt.product:<10}  exponent {fmt.divisor}")
        finally:
            ch.close()
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="tickwire", description="Market-data client tooling.")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="log in to the bundled simulator and show the product table")
    demo.add_argument("--products", type=lambda s: s.split(","), default=DEMO_PRODUCTS,
                      help="comma-separated product codes (default: %(default)s)")
    demo.set_defaults(run=_demo)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
