"""What the Prometheus metrics and the per-product watch cost: CPU per row of a Feeds pipeline.

A child process serves the simulator's web API and a quote server that sends each connection the
first ROWS records of its feed from the seeded market in one bulk write, then closes (so every run
reads the same bytes, never waiting for a generator); this process reads them all through
:class:`tickwire.Feeds` (reconnect=False) in each mode, in three variants:

  base     stale=0 (no watch), no metrics
  watch    the default per-product watch (the feed's stall time), no metrics
  metrics  the default watch and metrics on a registry of the run's own (scraped once at the end)

CPU per row is this process's user plus system time (every thread: readers, decoding, the
consumer) over the rows delivered. The variants run interleaved, PAIRS rounds, each round in
another order; the table shows the median of each, and the median of the per-round ratios metrics/watch (the target: at most 1.02)
and watch/base. Nothing is asserted.

The end-to-end ratio moves by several percent between runs on a busy machine, far more than the
metrics cost; so the script also times the metrics' own work per hand-over in this process (the
lag histograms' hooks on a real 4,096-row i020 batch, as the pipeline calls them) and shows it as
a share of that batch's CPU in the end-to-end runs.

    .venv/bin/python bench/bench_metrics.py [--rows N] [--pairs P] [--modes lines1,lines2,...]
"""
from __future__ import annotations

import argparse
import asyncio
import os

import resource
import statistics

import sys
import time
from typing import Any, Callable, Dict, List, Tuple

import tickwire
from tickwire import protocol

TARGET = 1.02
#: every product of the simulator's catalogue (the records the server sends name them all)
PRODUCTS = ["AAA", "BBB", "ZX01", "ZX02", "00K7", "KQ", "QVWJ42", "ZQKVX"]
#: mode -> (subscriptions, what is read, sync or async)
MODES: Dict[str, Tuple[Dict[str, List[str]], str, str]] = {
    "lines1": ({"i020": PRODUCTS}, "lines", "sync"),
    "lines2": ({"i020": PRODUCTS, "i080": PRODUCTS}, "lines", "sync"),
    "batches2": ({"i020": PRODUCTS, "i080": PRODUCTS}, "batches", "sync"),
    "async-batches": ({"i020": PRODUCTS}, "batches", "async"),
}
VARIANTS = ("base", "watch", "metrics")


def _serve(conn: Any, n: int, feeds: List[str]) -> None:
    """The child: the simulator's web API and a quote server that sends each connection the
    first ``n`` records of its feed from the seeded market in one bulk write, then closes."""
    import itertools

    from tickwire.sim import launcher
    from tickwire.sim.market import MARKET_CATALOGUE, Market

    subscribed = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
    records = {feed: [rec for _, rec in itertools.islice(
        Market(subscribed, MARKET_CATALOGUE, seed=1, rate=2000.0).events(feed), n)]
        for feed in feeds}
    stack = launcher.market(seed=1, feed=lambda session: records[session.ptype.lower()],
                            delivery="bulk", end="close", feed_delay=0.0)
    stack.start()
    conn.send((stack.address, dict(stack.env)))
    conn.recv()   # until told to stop
    stack.stop()


def start_server(n: int) -> Tuple[Any, Any, str, int, Dict[str, str]]:
    import multiprocessing

    parent, child = multiprocessing.Pipe()
    feeds = sorted({f for subs, _, _ in MODES.values() for f in subs})
    proc = multiprocessing.Process(target=_serve, args=(child, n, feeds), daemon=True)
    proc.start()
    (host, port), env = parent.recv()
    return proc, parent, host, port, env


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def one_run(host: str, port: int, mode: str, variant: str, rows: int) -> float:
    """CPU seconds per row of one run: every record the server sends each feed."""
    subs, kind, how = MODES[mode]
    options: Dict[str, Any] = {}
    if variant == "base":
        options["stale"] = 0
    if variant == "metrics":
        from prometheus_client import CollectorRegistry

        options["metrics"] = CollectorRegistry()
    feeds = tickwire.Feeds(host, port, protocol.DEMO_ACCOUNT, protocol.DEMO_PASSWORD, subs,
                           reconnect=False, **options)
    counted = 0

    def items() -> Any:
        return feeds.lines() if kind == "lines" else feeds.batches(max_rows=4096)

    def take(item: Any) -> int:
        if isinstance(item, tickwire.Line):
            return 1
        if isinstance(item, tickwire.Batch):
            return len(item.batch)
        return 0

    if how == "sync":
        with feeds:
            it = iter(items())
            counted += take(next(it))   # connected: the clock starts
            start = cpu()
            for item in it:
                counted += take(item)
            spent = cpu() - start
    else:
        async def run() -> float:
            nonlocal counted
            async with feeds:
                it = items().__aiter__()
                counted += take(await it.__anext__())
                start = cpu()
                async for item in it:
                    counted += take(item)
                return cpu() - start
        spent = asyncio.run(run())
    if variant == "metrics":
        registry = options["metrics"]
        assert registry.get_sample_value("tickwire_records_total",
                                         {"feed": next(iter(subs))}) >= rows / len(subs) / 2
    return spent / counted


HOOK_ROWS = 4096
HOOK_CALLS = 200_000


def hooks_per_hand_over() -> float:
    """Seconds of metrics work per batch handed over: what the pipeline calls when one arrives
    (the exchange lag) and when it is delivered (the delivery lag), with their sampling."""
    import itertools

    import channel
    from prometheus_client import CollectorRegistry
    from tickwire import feeds, metrics
    from tickwire.sim.market import MARKET_CATALOGUE, Market

    subscribed = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
    data = b"".join(rec for _, rec in itertools.islice(
        Market(subscribed, MARKET_CATALOGUE, seed=1, rate=2000.0).events("i020"), HOOK_ROWS))
    formats = {seq: channel.Format(exp, code) for code, (exp, seq) in MARKET_CATALOGUE.items()}
    (batch, *_), error = channel._decode_records("i020", data, formats, HOOK_ROWS)
    assert error is None
    hooks = metrics.of(CollectorRegistry()).hooks(feeds.get("i020"))
    start = time.perf_counter()
    for _ in range(HOOK_CALLS):
        hooks.batch(batch)
        if hooks.due():
            hooks.delivered(hooks.first_receive(batch) or 0, time.time_ns())
    return (time.perf_counter() - start) / HOOK_CALLS


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=500_000,
                        help="records of each feed a connection gets (default: 500,000)")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--modes", default=",".join(MODES))
    args = parser.parse_args()
    proc, control, host, port, env = start_server(args.rows)
    os.environ.update(env)
    for name in ("https_proxy", "NO_PROXY", "no_proxy"):
        os.environ.pop(name, None)
    try:
        print(f"CPU per row, median of {args.pairs} interleaved rounds, {args.rows:,} records per "
              f"feed (target metrics/watch <= {TARGET})")
        print(f"{'mode':<14} {'base ns':>9} {'watch ns':>9} {'metrics ns':>11} "
              f"{'watch/base':>11} {'metrics/watch':>14}")
        watch_ns: Dict[str, float] = {}
        for mode in args.modes.split(","):
            per: Dict[str, List[float]] = {v: [] for v in VARIANTS}
            for k in range(args.pairs):
                # each round in another order: no variant always runs first or last
                for variant in VARIANTS[k % 3:] + VARIANTS[:k % 3]:
                    per[variant].append(one_run(host, port, mode, variant, args.rows))
            med = {v: statistics.median(per[v]) * 1e9 for v in VARIANTS}
            watch_ratio = statistics.median(w / b for w, b in zip(per["watch"], per["base"]))
            metrics_ratio = statistics.median(m / w for m, w in zip(per["metrics"], per["watch"]))
            print(f"{mode:<14} {med['base']:>9.0f} {med['watch']:>9.0f} {med['metrics']:>11.0f} "
                  f"{watch_ratio:>11.3f} {metrics_ratio:>14.3f}", flush=True)
            watch_ns[mode] = med["watch"]
        hook_s = hooks_per_hand_over()
        print(f"\nmetrics work per hand-over (lag hooks, {HOOK_ROWS:,}-row i020 batch, "
              f"{HOOK_CALLS:,} calls): {hook_s * 1e6:.2f} µs")
        for mode, ns in watch_ns.items():
            if MODES[mode][1] == "batches":
                share = hook_s / (ns * 1e-9 * HOOK_ROWS)
                print(f"  {mode}: {share:.2%} of a {HOOK_ROWS:,}-row batch's CPU "
                      f"(metrics/watch {1 + share:.4f} from this work)")
    finally:
        control.send("stop")
        proc.join(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
