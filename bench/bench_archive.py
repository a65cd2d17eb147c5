"""The archive: writing from memory, a live two-feed archive against ``stream``, and DuckDB over
the archived rows before and after compaction.

1. From memory: N seeded i020 records (eight products), decoded into batches of 65,536 rows with
   receive times, written by ``tickwire.archive.Archive`` as ``tickwire archive`` writes them
   (journal on, zstd parts); process CPU per row, the Archive's opening excluded.
2. Live: a child process serves i020 and i080 from pre-encoded records (the seeded market,
   every product), written in blocks as fast as the client reads, behind the simulator's web API
   stand-in. ``tickwire stream`` of each feed to /dev/null (two processes, at once) gives the
   source's rows/s (for ``--stream-minutes``); ``tickwire archive DIR i020,i080`` of the same
   source, for ``--minutes``, gives its own, while its RSS is sampled twice a second.
3. DuckDB: ``select code, count(*), avg(price) ... group by code`` over ``--rows`` archived i020
   rows (parts of 15 minutes of receive time over a trading day), the same after
   ``tickwire dataset compact``, and over one file holding them all (best of 5 each).

    .venv/bin/python bench/bench_archive.py [--records N] [--minutes M] [--stream-minutes M]
                                            [--rows R] [--skip memory|live|query]

Prints a markdown table; nothing is asserted.
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

import channel  # noqa: E402
import duckdb  # noqa: E402

from bench_feeds import market_records  # noqa: E402
from tickwire.archive import Archive, compaction  # noqa: E402
from tickwire.sim.market import MARKET_CATALOGUE  # noqa: E402

PRODUCTS = {seq: channel.Format(exponent, code) for code, (exponent, seq) in MARKET_CATALOGUE.items()}
CODES = ",".join(MARKET_CATALOGUE)
ZONE = "Asia/Taipei"
DAY_START_NS = 1_704_157_200 * 10**9   # 2024-01-02 09:00 in Taipei
SESSION_NS = int(6.5 * 3600 * 10**9)   # a trading day of receive times
BATCH = 65536
LIVE_FEEDS = ("i020", "i080")
BLOCK_RECORDS = 20_000                 # records per block the live source writes
QUERY = ("select code, count(*), avg(price) from read_parquet('{glob}') group by code "
         "order by code")


def batches(records: List[bytes], start_ns: int, step_ns: int, feed: str = "i020") -> list:
    chunks = [(start_ns + k * step_ns, rec) for k, rec in enumerate(records)]
    got, error, _ = channel._decode_chunks(feed, chunks, PRODUCTS, BATCH)
    assert error is None, error
    return got


# --- 1. from memory -----------------------------------------------------------------------------------

def from_memory(n: int, directory: Path) -> Dict[str, str]:
    records = market_records("i020", n)
    got = batches(records, DAY_START_NS, SESSION_NS // n)
    archive = Archive(directory, tz=ZONE, live=False)
    cpu, wall = time.process_time(), time.perf_counter()
    for b in got:
        archive.write("i020", b, PRODUCTS)
    archive.close()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    size = sum(p.stat().st_size for p in directory.rglob("part-*.parquet"))
    return {
        f"from memory: {n:,} i020 rows into zstd Parquet, CPU per row (target ≤ 1 µs)":
            f"{cpu / n * 1e6:.2f} µs",
        "from memory: rows/s (wall)": f"{n / wall:,.0f}",
        "from memory: bytes per row on disk": f"{size / n:.1f}",
    }


# --- 2. live: a bulk-written two-feed source ----------------------------------------------------------

class Blocks:
    """A feed of one block of pre-encoded records, written again and again (``frames``, the
    simulator's protocol for records made elsewhere) until the server stops."""

    def __init__(self, block: bytes, count: int, last: int) -> None:
        self.block, self.count, self.last = block, count, last

    def __iter__(self) -> Iterator[bytes]:
        return iter(())

    def frames(self) -> Iterator[Tuple[bytes, int, int]]:
        while True:
            yield self.block, self.count, self.last


def serve(conn) -> None:
    from tickwire import feeds
    from tickwire.protocol import demo_accounts
    from tickwire.sim.launcher import SimStack
    from tickwire.sim.quote_server import QuoteServer

    made: Dict[str, Blocks] = {}
    for feed in LIVE_FEEDS:
        recs = market_records(feed, BLOCK_RECORDS)
        made[feed] = Blocks(b"".join(recs), len(recs), len(recs[-1]))

    def feed_of(session):
        return made[session.ptype.lower()]

    server = QuoteServer(accounts=demo_accounts(), product_types=feeds.PTYPES, feed=feed_of,
                         delivery="chunks", end="close", feed_delay=0.2, lifetime=24 * 3600)
    stack = SimStack(server, MARKET_CATALOGUE, lifetime=24 * 3600).start()
    conn.send((stack.address, stack.env))
    conn.recv()
    stack.stop()


def rss_sampler(pid: int, peak: List[int], stop: threading.Event) -> None:
    while not stop.wait(0.5):
        try:
            text = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            return
        m = re.search(r"VmRSS:\s+(\d+) kB", text)
        if m:
            peak[0] = max(peak[0], int(m.group(1)) * 1024)


def live(minutes: float, stream_minutes: float, directory: Path) -> Dict[str, str]:
    parent, child = multiprocessing.Pipe()
    proc = multiprocessing.Process(target=serve, args=(child,), daemon=True)
    proc.start()
    (host, port), env_extra = parent.recv()
    env = dict(os.environ, **env_extra, TICKWIRE_PASSWORD="demo-password")
    for name in ("NO_PROXY", "no_proxy"):
        env.pop(name, None)
    seconds, stream_seconds = minutes * 60, stream_minutes * 60
    remote = ["--host", host, "--port", str(port), "--account", "demo", "--products", CODES]
    tickwire = [sys.executable, "-m", "tickwire"]
    out: Dict[str, str] = {}
    try:
        streams = [subprocess.Popen(tickwire + ["stream", feed, *remote, "--stats",
                                                "--duration", f"{stream_seconds:g}"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                   for feed in LIVE_FEEDS]
        lines = 0
        for p in streams:
            _, err = p.communicate(timeout=stream_seconds + 120)
            m = re.findall(r"(\d+) lines ", err.strip().splitlines()[-1])
            lines += int(m[0])
        stream_rate = lines / stream_seconds
        def archive(policy: str, seconds: float, directory: Path) -> Tuple[float, str, int, str]:
            """rows/s, records dropped, peak RSS and the summary of one archive run"""
            peak = [0]
            stop = threading.Event()
            arch = subprocess.Popen(tickwire + ["archive", str(directory), ",".join(LIVE_FEEDS),
                                                *remote, "--tz", ZONE, "--on-slow", policy,
                                                "--duration", f"{seconds:g}"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    text=True)
            sampler = threading.Thread(target=rss_sampler, args=(arch.pid, peak, stop), daemon=True)
            sampler.start()
            _, err = arch.communicate(timeout=seconds + 300)
            stop.set()
            summary = err.strip().splitlines()[-1]
            rows = sum(int(n) for n in re.findall(r"(\d+) rows? in", summary))
            dropped = re.search(r"(\d+) records? dropped", summary)
            return (rows / seconds, dropped.group(1) if dropped else "?", peak[0],
                    f"{arch.returncode}: {summary}")

        rate, dropped, peak, summary = archive("block", seconds, directory / "block")
        drop_rate, drop_dropped, _, _ = archive("drop", stream_seconds, directory / "drop")
        out.update({
            f"live: `stream` of i020 and i080 to /dev/null, two processes, rows/s ({stream_minutes:g} min)":
                f"{stream_rate:,.0f}",
            f"live: `archive DIR i020,i080` of the same source, rows/s ({minutes:g} min, on_slow=block)":
                f"{rate:,.0f}",
            "live: archive ÷ stream (target ≥ 0.9)": f"{rate / stream_rate:.2f}",
            "live: rows dropped (on_slow=block: the source is held back)": dropped,
            "live: archive's peak RSS (target ≤ 300 MB)": f"{peak / 2**20:.0f} MB",
            "live: archive exit status, summary": summary,
            f"live: with on_slow=drop ({stream_minutes:g} min): rows/s written, records dropped":
                f"{drop_rate:,.0f}, {drop_dropped}",
        })
    finally:
        parent.send("stop")
        proc.join(10)
    return out


# --- 3. DuckDB over the archive ------------------------------------------------------------------------

def best(query: str, runs: int = 5) -> float:
    con = duckdb.connect()
    con.execute(query).fetchall()   # warm the file cache
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        con.execute(query).fetchall()
        times.append(time.perf_counter() - t)
    return min(times)


def query(rows: int, directory: Path) -> Dict[str, str]:
    distinct = 200_000
    records = market_records("i020", distinct)
    step = SESSION_NS // rows
    archive = Archive(directory, tz=ZONE, live=False)
    for at in range(0, rows, distinct):
        part = records[:min(distinct, rows - at)]
        for b in batches(part, DAY_START_NS + at * step, step):
            archive.write("i020", b, PRODUCTS)
    archive.close()
    glob = f"{directory}/feed=i020/**/*.parquet"
    parts = len(list(directory.glob("feed=i020/date=*/part-*.parquet")))
    archived = best(QUERY.format(glob=glob))
    done = compaction.compact(directory, grace=0)
    compacted = best(QUERY.format(glob=glob))
    compaction.compact(directory, grace=0, target_rows=rows)
    whole = list(directory.glob("feed=i020/date=*/part-*.parquet"))
    assert len(whole) == 1, whole
    single_time = best(QUERY.format(glob=whole[0]))
    return {
        f"DuckDB group by code over {rows:,} archived i020 rows ({parts} parts)":
            f"{archived * 1000:.0f} ms",
        f"the same after `dataset compact` ({done.parts_after} parts)": f"{compacted * 1000:.0f} ms",
        "the same over one compacted file": f"{single_time * 1000:.0f} ms",
    }


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=2_000_000, help="rows written from memory")
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the live archive run")
    parser.add_argument("--stream-minutes", type=float, default=1.0,
                        help="length of the live stream runs the archive is compared with")
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows DuckDB reads")
    parser.add_argument("--skip", action="append", default=[], choices=("memory", "live", "query"))
    args = parser.parse_args(argv)
    results: Dict[str, str] = {}
    with tempfile.TemporaryDirectory(prefix="bench-archive-") as tmp:
        if "memory" not in args.skip:
            results.update(from_memory(args.records, Path(tmp) / "memory"))
        if "live" not in args.skip:
            results.update(live(args.minutes, args.stream_minutes, Path(tmp) / "live"))
        if "query" not in args.skip:
            results.update(query(args.rows, Path(tmp) / "query"))
    print(f"load average at the end: {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores\n")
    print("| measure | value |\n|---|---:|")
    for name, value in results.items():
        print(f"| {name} | {value} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
