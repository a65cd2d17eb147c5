"""Publishing a feed to Redis Streams, side by side on one redis-server: the publisher of
``tickwire stream i020 --to`` (redis-py pipelines: line entries through its XADD script, and as
one XADD each, as with an ACL user without scripts; ``v`` written from each line's typed values as
the feed generator gives them, and, for a line put alone, read back from its text) against the
hand-made RESP writer it replaced (bench/resp_writer.py, which reads every line back) and a naive
loop of one XADD per record with the same fields; entries/s
and CPU per entry; the latency from a record's receive time to a consumer's read at 20,000
records/s; ``--entries batches`` (one entry per typed batch, Arrow IPC): rows/s and CPU per row,
through the pipeline and through the hand-made writer; and the whole command from the seeded
simulator at full speed.

    .venv/bin/python bench/bench_redis.py [N] [ROUNDS]

Starts its own redis-server (tests/redis_fixtures.py) in a temporary folder, with the append-only
file on as in the tests (and once without it, for the batches). The writers take turns, ROUNDS
times (default 3); the table shows the median of each. Prints a markdown table; nothing is
asserted.
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT))

import channel  # noqa: E402
import pyarrow as pa  # noqa: E402
import redis as redis_py  # noqa: E402

from redis_fixtures import RedisServer  # noqa: E402
from test_feeds_helpers import ByteSource, served_channel  # noqa: E402
from resp_writer import HandWriter  # noqa: E402
from tickwire import feeds  # noqa: E402
from tickwire.redis import BATCH_ROWS, Publisher, Values  # noqa: E402
from tickwire.sim.market import MARKET_CATALOGUE, Market  # noqa: E402

FULL_SPEED = ["--rate", "1000000", "--full-speed"]
PRODUCTS = ("AAA", "ZX01", "QVWJ42")   # the simulator's default subscription
BATCH_RECORDS = 200_000                # distinct seeded records made into batches
BATCH_REPEAT = 10                      # the batches are published this many times over
LATENCY_RATE = 20_000.0   # records/s fed while the latency is measured
PACE_CHUNK = 100


def _tickwire(*args: str) -> List[str]:
    return [sys.executable, "-m", "tickwire", *args]


CONSUMER = """
import statistics, sys, time
from tickwire.redis import subscribe
n = int(sys.argv[2])
lat = []
items = subscribe(sys.argv[1], "i020", start="0", fields=True, read_count=5000, key=sys.argv[3])
print("ready", flush=True)
for item in items:
    lat.append((time.time_ns() - item["_t"]) / 1e6)
    if len(lat) >= n:
        break
lat.sort()
print(statistics.median(lat), lat[int(len(lat) * 0.99) - 1], flush=True)
"""


def seeded_market(n: int) -> Tuple[bytes, Dict[int, Any]]:
    """n i020 records of the seeded market and the product table to read them with."""
    market = Market([(MARKET_CATALOGUE[c][1], c) for c in PRODUCTS], MARKET_CATALOGUE, seed=1,
                    rate=1e6)
    events = market.events("i020")
    data = b"".join(next(events)[1] for _ in range(n))
    products = {MARKET_CATALOGUE[c][1]: channel.Format(MARKET_CATALOGUE[c][0], c)
                for c in PRODUCTS}
    return data, products


def typed_lines(n: int) -> List[Tuple[str, Any]]:
    """The lines of n seeded i020 records with their typed values, as ``stream --to`` reads
    them (the feed generator's ``values=True``)."""
    data, products = seeded_market(n)
    with served_channel() as ch:
        ch.on_message = lambda text: None   # the end of the bytes: "disconnected"
        saved, ch.s = ch.s, ByteSource(data)
        ch.products = products
        try:
            gen = ch.i020(values=True)
            return [(line, gen.values) for line in gen]
        finally:
            ch.s = saved


def publisher_rate(url: str, lines: List[Tuple[str, Any]], key: str, with_consumer: bool,
                   pace: Optional[float] = None, make: Optional[Callable[..., Any]] = None,
                   typed: bool = True) -> dict:
    """The publisher of ``stream --to`` fed the lines as fast as the loop goes (with their
    typed values, or with ``typed=False`` alone): entries/s until Redis confirmed the last,
    CPU per entry of this process, and with a consumer process the latency from receive time
    to its read."""
    consumer = None
    if with_consumer:
        consumer = subprocess.Popen([sys.executable, "-c", CONSUMER, url, str(len(lines)), key],
                                    stdout=subprocess.PIPE, text=True, cwd=ROOT,
                                    env=dict(os.environ, PYTHONPATH=str(ROOT)))
        assert consumer.stdout is not None and consumer.stdout.readline().strip() == "ready"
    pub = (make or Publisher)(url, feeds.get("i020"), key=key).start()
    put = pub.put
    cpu0, start = time.process_time(), time.perf_counter()
    if pace is None:
        if typed:
            for line, values in lines:
                put(line, None, values)
        else:
            for line, _ in lines:
                put(line)
    else:
        # a steady feed: a burst would measure the queue, not the path
        for i in range(0, len(lines), PACE_CHUNK):
            for line, values in lines[i:i + PACE_CHUNK]:
                put(line, None, values)
            ahead = start + (i + PACE_CHUNK) / pace - time.perf_counter()
            if ahead > 0:
                time.sleep(ahead)
    deadline = time.monotonic() + 300
    while pub.sent < len(lines) and time.monotonic() < deadline:
        time.sleep(0.001)
    wall = time.perf_counter() - start
    cpu = time.process_time() - cpu0
    pub.close()
    out = {"rate": len(lines) / wall, "cpu_us": cpu / len(lines) * 1e6, "dropped": pub.dropped}
    if consumer is not None:
        text, _ = consumer.communicate(timeout=120)
        p50, p99 = (float(x) for x in text.split())
        out.update(p50=p50, p99=p99)
    return out


def from_simulator(url: str, n: int, entries: str = "lines") -> Tuple[float, float]:
    """The whole command, from the seeded simulator at full speed: records/s sustained (from
    the first record's receive time to the command's end, its final flush included) and over
    the whole run (the process's start included); every record must be stored, none dropped."""
    key = f"sim:{entries}"
    start = time.perf_counter()
    proc = subprocess.run(_tickwire("stream", "i020", "--seed", "1", "--count", str(n),
                                    *FULL_SPEED, "--to", url, "--key", key, "--entries", entries),
                          capture_output=True, text=True, cwd=ROOT)
    end_ns = time.time_ns()
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(proc.stderr)
    client = redis_py.Redis.from_url(url)
    stored = [fields for _, fields in client.xrange(key)]
    client.close()
    records = sum(int(f.get(b"rows", b"1")) for f in stored if b"gap" not in f)
    if records != n:
        raise SystemExit(f"{entries}: {records} of {n} records stored")
    first = int(stored[0].get(b"t", stored[0].get(b"t0", b"0")))
    return n / ((end_ns - first) / 1e9), n / wall


def seeded_batches(n: int) -> List[object]:
    """n records of the seeded i020 market as typed batches of BATCH_ROWS rows, with a
    receive_time column as ``Channel.batches(..., receive_time=True)`` adds."""
    data, products = seeded_market(n)
    batches, error = channel._decode_records("i020", data, products, max_rows=BATCH_ROWS)
    assert error is None
    now = time.time_ns()
    out: List[object] = []
    for b in batches:
        rb = pa.record_batch(b)
        out.append(rb.append_column("receive_time",
                                    pa.array(range(now, now + rb.num_rows), pa.int64())))
    return out


def batch_publisher_rate(url: str, batches: List[object], repeat: int,
                         make: Optional[Callable[..., Any]] = None, key: str = "batches:i020"
                         ) -> dict:
    """The publisher of ``stream --to --entries batches`` fed the batches as fast as a loop
    goes, ``repeat`` times over: rows/s until Redis confirmed the last entry, CPU per row."""
    rows = sum(len(b) for b in batches) * repeat   # type: ignore[arg-type]
    # a burst of all of them: the buffer holds it (a live feed comes at its own pace)
    pub = (make or Publisher)(url, feeds.get("i020"), key=key, maxlen=1000, buffer=rows,
                              entries="batches").start()
    cpu0, start = time.process_time(), time.perf_counter()
    for _ in range(repeat):
        for b in batches:
            pub.put_batch(b)
    deadline = time.monotonic() + 300
    while pub.sent < len(batches) * repeat and time.monotonic() < deadline:
        time.sleep(0.001)
    wall = time.perf_counter() - start
    cpu = time.process_time() - cpu0
    pub.close()
    return {"rate": rows / wall, "cpu_ns": cpu / rows * 1e9, "dropped": pub.dropped,
            "entries": len(batches) * repeat}


def naive(url: str, lines: List[Tuple[str, Any]], key: str = "naive:i020") -> float:
    """One XADD per record, same fields, through redis-py: entries/s."""
    values = Values(feeds.get("i020"))
    client = redis_py.Redis.from_url(url)
    start = time.perf_counter()
    for line, row in lines:
        client.xadd(key, {"line": line, "t": time.time_ns(), "v": values.row_json(row)},
                    maxlen=1_000_000, approximate=True)
    rate = len(lines) / (time.perf_counter() - start)
    client.close()
    return rate


def _xadd_each(*args: Any, **kw: Any) -> Publisher:
    return Publisher(*args, script=False, **kw)


WRITERS: Dict[str, Callable[..., Any]] = {
    "hand": HandWriter, "pipeline": Publisher, "pipeline, one XADD each": _xadd_each,
    "pipeline, v read back from the line": Publisher}
#: the writers fed the lines alone: v from the line's text
UNTYPED = {"hand", "pipeline, v read back from the line"}


def _median(runs: List[dict], field: str) -> float:
    return statistics.median(r[field] for r in runs)


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    lines_runs: Dict[str, List[dict]] = {name: [] for name in WRITERS}
    batch_runs: Dict[str, List[dict]] = {"hand": [], "pipeline": []}
    slow: List[float] = []
    with tempfile.TemporaryDirectory() as tmp:
        server = RedisServer(Path(tmp) / "redis").start()
        try:
            lines = typed_lines(n)
            batches = seeded_batches(BATCH_RECORDS)
            for r in range(rounds):
                slow.append(naive(server.url, lines[:min(n, 20_000)], f"naive:{r}"))
                for name, make in WRITERS.items():
                    lines_runs[name].append(publisher_rate(server.url, lines, f"{name}:{r}",
                                                           with_consumer=False, make=make,
                                                           typed=name not in UNTYPED))
                for name in batch_runs:
                    batch_runs[name].append(batch_publisher_rate(
                        server.url, batches, BATCH_REPEAT, make=WRITERS[name],
                        key=f"batches:{name}:{r}"))
            both = publisher_rate(server.url, lines, "read:i020", with_consumer=True,
                                  pace=LATENCY_RATE)
            whole = from_simulator(server.url, n)
            whole_batches = from_simulator(server.url, n, "batches")
        finally:
            server.stop()
        # the same without the append-only file: what Redis's disk writes cost the batches
        server = RedisServer(Path(tmp) / "redis-memory", extra=["--appendonly", "no"]).start()
        try:
            memory = batch_publisher_rate(server.url, batches, BATCH_REPEAT)
        finally:
            server.stop()
    naive_rate = statistics.median(slow)
    rate = {name: _median(runs, "rate") for name, runs in lines_runs.items()}
    cpu = {name: _median(runs, "cpu_us") for name, runs in lines_runs.items()}
    brate = {name: _median(runs, "rate") for name, runs in batch_runs.items()}
    bcpu = {name: _median(runs, "cpu_ns") for name, runs in batch_runs.items()}
    dropped = sum(r["dropped"] for runs in (*lines_runs.values(), *batch_runs.values())
                  for r in runs) + both["dropped"]
    print(f"i020, {n:,} records of the seeded simulator, loopback, {os.cpu_count()} cores, "
          f"median of {rounds} rounds\n")
    print("| lines: one entry per record | entries/s | CPU per entry | × hand-made | × naive |")
    print("|---|---:|---:|---:|---:|")
    for name in WRITERS:
        print(f"| {name} | {rate[name]:,.0f} | {cpu[name]:.2f} µs | "
              f"{rate[name] / rate['hand']:.2f} | {rate[name] / naive_rate:.1f} |")
    print(f"| naive loop, one redis-py XADD per record | {naive_rate:,.0f} | | "
          f"{naive_rate / rate['hand']:.2f} | 1.0 |")
    print()
    print("| batches: one entry per typed batch | rows/s | CPU per row | × hand-made |")
    print("|---|---:|---:|---:|")
    for name in batch_runs:
        print(f"| {name} ({batch_runs[name][0]['entries']} entries of up to {BATCH_ROWS:,} rows)"
              f" | {brate[name]:,.0f} | {bcpu[name]:.0f} ns | "
              f"{brate[name] / brate['hand']:.2f} |")
    print(f"| pipeline, Redis without its append-only file | {memory['rate']:,.0f} | "
          f"{memory['cpu_ns']:.0f} ns | |")
    print()
    print("| measure | value |\n|---|---:|")
    print(f"| latency receive → consumer read at {LATENCY_RATE:,.0f} records/s, median | "
          f"{both['p50']:.1f} ms |")
    print(f"| latency receive → consumer read at {LATENCY_RATE:,.0f} records/s, p99 | "
          f"{both['p99']:.1f} ms |")
    print(f"| `stream i020 --to` from the simulator at full speed, sustained entries/s | "
          f"{whole[0]:,.0f} |")
    print(f"| the same, over the whole run (start-up included), entries/s | {whole[1]:,.0f} |")
    print(f"| `stream i020 --to --entries batches` from the simulator at full speed, sustained "
          f"rows/s (the simulator's pace) | {whole_batches[0]:,.0f} |")
    print(f"| records dropped | {dropped} |")


if __name__ == "__main__":
    main()
