"""tickwire.Feeds, plain against asyncio, over loopback; the source in a child process.

The child serves pre-encoded records of two feeds (i020 and i080, every product of the
simulated market) in one bulk write per connection, with the web API stand-in beside it, so
that the pipeline, not the simulator, is measured. Each run reads N records of each feed
through one Feeds object:

  sync lines / async lines        for item in feeds.lines() / async for ...
  sync batches / async batches    for item in feeds.batches() / async for ...

CPU per row is the process time of the run (the server is in its own process). The asyncio
runs also report the longest callback of tickwire's own in the loop, and how late a 1 ms ticker
beside them woke (p99, max). --memory S runs a consumer that sleeps 1 s per item against an
endless paced source with on_slow="drop" for S seconds and reports the RSS at the start and the
end. Targets are in the header; nothing is asserted.

    .venv/bin/python bench/bench_feeds_async.py [RECORDS_PER_FEED] [--repeat R] [--memory S]
"""
from __future__ import annotations

import argparse
import asyncio
import itertools
import multiprocessing
import os
import resource
import statistics
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

import tickwire
from tickwire import feeds as feed_table, protocol
from tickwire.sim.launcher import SimStack
from tickwire.sim.market import MARKET_CATALOGUE, Market
from tickwire.sim.quote_server import QuoteServer

FEEDS = ("i020", "i080")
SEED = 20240102
RATE = 2000.0
TARGET_ASYNC_BATCHES = 1.1
TARGET_ASYNC_LINES = 1.5
TARGET_CALLBACK_MS = 1.0
TARGET_RSS_MB = 20.0


def records(feed: str, n: int) -> List[bytes]:
    subscribed = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
    events = Market(subscribed, MARKET_CATALOGUE, seed=SEED, rate=RATE).events(feed)
    return [rec for _, rec in itertools.islice(events, n)]


def serve(conn: Any, n: int, paced: bool) -> None:
    from tickwire.protocol import demo_accounts

    encoded = {feed: records(feed, n) for feed in FEEDS}

    def script(session: Any) -> Any:
        recs = encoded[session.ptype.lower()]
        return itertools.cycle(recs) if paced else recs

    quote = QuoteServer(feed=script, delivery="each" if paced else "bulk",
                        record_pause=0.0005 if paced else 0.0, end="close",
                        accounts=demo_accounts(), product_types=feed_table.PTYPES,
                        feed_delay=0.1, lifetime=3600)
    stack = SimStack(quote, MARKET_CATALOGUE, lifetime=3600).start()
    conn.send((stack.address, dict(stack.env)))
    conn.recv()
    stack.stop()


class Source:
    def __init__(self, n: int, paced: bool = False) -> None:
        self.conn, child = multiprocessing.Pipe()
        self.proc = multiprocessing.Process(target=serve, args=(child, n, paced), daemon=True)
        self.proc.start()
        self.address, env = self.conn.recv()
        os.environ.update(env)

    def stop(self) -> None:
        self.conn.send("stop")
        self.proc.join(10)


def make(source: Source, **options: Any) -> tickwire.Feeds:
    subs = {feed: list(MARKET_CATALOGUE) for feed in FEEDS}
    return tickwire.Feeds(*source.address, protocol.DEMO_ACCOUNT, protocol.DEMO_PASSWORD, subs,
                          reconnect=False, **options)


def rows_of(item: Any) -> int:
    if isinstance(item, tickwire.Batch):
        return len(item.batch)
    return 1 if isinstance(item, tickwire.Line) else 0


def run_sync(source: Source, kind: str) -> Tuple[float, int]:
    rows = 0
    with make(source) as feeds:
        items = feeds.lines() if kind == "lines" else feeds.batches()
        t0 = time.process_time()
        for item in items:
            rows += rows_of(item)
        return time.process_time() - t0, rows


class LoopWatch:
    """The longest callback of tickwire's own, and a 1 ms ticker's lateness."""

    def __init__(self) -> None:
        self.longest = 0.0
        self.late: List[float] = []
        self._orig = asyncio.events.Handle._run

    def __enter__(self) -> "LoopWatch":
        watch, orig = self, self._orig

        def timed(handle: Any) -> None:
            t0 = time.perf_counter()
            orig(handle)
            spent = time.perf_counter() - t0
            cb = getattr(handle, "_callback", None)
            module = getattr(getattr(cb, "__func__", cb), "__module__", "") or ""
            if module.startswith("tickwire") and spent > watch.longest:
                watch.longest = spent

        asyncio.events.Handle._run = timed  # type: ignore[method-assign]
        return self

    def __exit__(self, *exc: object) -> None:
        asyncio.events.Handle._run = self._orig  # type: ignore[method-assign]

    async def tick(self, stop: asyncio.Event) -> None:
        while not stop.is_set():
            t0 = time.perf_counter()
            await asyncio.sleep(0.001)
            self.late.append(time.perf_counter() - t0 - 0.001)


def run_async(source: Source, kind: str, watch: Optional[LoopWatch] = None) -> Tuple[float, int]:
    async def main() -> Tuple[float, int]:
        rows = 0
        stop = asyncio.Event()
        ticker = asyncio.ensure_future(watch.tick(stop)) if watch else None
        async with make(source) as feeds:
            items = feeds.lines() if kind == "lines" else feeds.batches()
            t0 = time.process_time()
            async for item in items:
                rows += rows_of(item)
            spent = time.process_time() - t0
        stop.set()
        if ticker is not None:
            await ticker
        return spent, rows

    return asyncio.run(main())


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def memory(seconds: float) -> Tuple[float, float, int]:
    source = Source(20000, paced=True)
    try:
        feeds = make(source, on_slow="drop", max_pending=100_000)
        start_rss = end_rss = 0.0
        dropped = 0
        with feeds:
            t0 = time.monotonic()
            for item in feeds.lines():
                elapsed = time.monotonic() - t0
                if not start_rss and elapsed > min(60.0, seconds / 5):
                    start_rss = rss_mb()
                if elapsed > seconds:
                    break
                time.sleep(1.0)
            end_rss = rss_mb()
            dropped = sum(s.dropped for s in feeds.stats.values())
        return start_rss, end_rss, dropped
    finally:
        source.stop()


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("records", nargs="?", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory", type=float, default=0.0, metavar="S")
    args = parser.parse_args(argv)
    source = Source(args.records)
    try:
        print(f"tickwire.Feeds, {args.records:,} records of each of {', '.join(FEEDS)}, "
              f"median of {args.repeat}; targets: async batches <= {TARGET_ASYNC_BATCHES} x sync, "
              f"async lines <= {TARGET_ASYNC_LINES} x sync, longest callback <= "
              f"{TARGET_CALLBACK_MS} ms")
        cpu: Dict[str, List[float]] = {}
        for _ in range(args.repeat):
            for kind in ("lines", "batches"):
                for mode, run in (("sync", run_sync), ("async", run_async)):
                    spent, rows = run(source, kind)
                    cpu.setdefault(f"{mode} {kind}", []).append(spent / max(rows, 1) * 1e9)
        print(f"{'reader':<16}{'CPU ns/row':>12}{'vs sync':>10}")
        for key, values in cpu.items():
            mode, kind = key.split()
            ratio = statistics.median(values) / statistics.median(cpu[f"sync {kind}"])
            print(f"{key:<16}{statistics.median(values):>12.0f}{ratio:>10.2f}")
        for kind in ("lines", "batches"):
            with LoopWatch() as watch:
                run_async(source, kind, watch)
            late = sorted(watch.late) or [0.0]
            p99 = late[min(len(late) - 1, int(len(late) * 0.99))]
            print(f"async {kind}: longest tickwire callback {watch.longest * 1e3:.2f} ms; "
                  f"1 ms ticker late p99 {p99 * 1e3:.2f} ms, max {late[-1] * 1e3:.2f} ms")
    finally:
        source.stop()
    if args.memory:
        start, end, dropped = memory(args.memory)
        print(f"memory, on_slow=drop, consumer 1 s/item, {args.memory:g} s: RSS {start:.1f} -> "
              f"{end:.1f} MB (+{end - start:.1f}, target <= {TARGET_RSS_MB:g}); "
              f"{dropped:,} rows dropped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
