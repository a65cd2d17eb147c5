"""Batches decoded from memory on two threads at once: does a second feed's decoding run beside the
first (the GIL is released while a window of records is decoded)?

Each feed's records (the seeded simulated market, every product) are decoded by
channel._decode_records over and over for a fixed time, first alone, then both feeds at once on
two threads. The table shows ns per row alone and beside the other, and the combined speed-up:
the sum over both feeds of (rows/s beside the other ÷ rows/s alone), 2.0 at best on two free
cores. Nothing is asserted.

    .venv/bin/python bench/bench_parallel.py [--seconds S] [--records N] [--feeds i020,i080]
"""
from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from typing import Dict, List, Optional

import channel
from bench_feeds import market_records, products_table


def rate(data: bytes, feed: str, table, seconds: float, n: int) -> float:
    rows, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        _, error = channel._decode_records(feed, data, table)
        assert error is None, error
        rows += n
    return rows / (time.perf_counter() - t0)


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--records", type=int, default=200_000)
    p.add_argument("--feeds", default="i020,i080")
    args = p.parse_args(argv)
    feeds = args.feeds.split(",")
    table = products_table()
    print("building records...", file=sys.stderr)
    data = {f: b"".join(market_records(f, args.records)) for f in feeds}
    alone = {f: rate(data[f], f, table, args.seconds, args.records) for f in feeds}
    beside: Dict[str, float] = {}

    def run(f: str) -> None:
        beside[f] = rate(data[f], f, table, args.seconds, args.records)

    threads = [threading.Thread(target=run, args=(f,)) for f in feeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{args.records:,} records per feed, {args.seconds} s per run; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}\n")
    print("| feed | ns/row alone | ns/row beside the other |")
    print("|---|---:|---:|")
    for f in feeds:
        print(f"| {f} | {1e9 / alone[f]:.1f} | {1e9 / beside[f]:.1f} |")
    print(f"\ncombined speed-up: {sum(beside[f] / alone[f] for f in feeds):.2f} (2.0 at best)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
