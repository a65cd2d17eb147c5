"""Run the simulated market and the web API stand-in standalone.

    python -m tickwire.sim [--port N] [--api-port N] [--duration SECONDS] [--seed N] ...

The same as ``tickwire sim`` (see ``--help``): prints the quote server's
address, the test account and the environment a host script needs to reach
the web API, then serves until Ctrl-C or until ``--duration`` seconds have
passed. The product type a client selects picks the feed ("I020", "I080",
"KBAR", ...).
"""
from __future__ import annotations

import sys
from typing import List, Optional


def main(argv: Optional[List[str]] = None) -> int:
    from tickwire.main import main as cli_main

    return cli_main(["sim", *(sys.argv[1:] if argv is None else argv)])


if __name__ == "__main__":
    sys.exit(main())
