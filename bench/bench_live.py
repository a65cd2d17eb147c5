"""Live-feed benchmark: readers of a paced feed over loopback, one record per write.

A live feed arrives a few records per packet, so what a reader spends goes on waking up, not on
decoding. For each rate asked (1,000, 20,000 and 100,000 records/s by default) and each reader,
a quote server in a child process of its own (the bundled simulator's, fed by a pacing
generator) logs the client in, takes its subscription, waits for the go, then sends one record
per write, paced on time.perf_counter_ns (sleeping while more than 200 µs remain, spinning
after), for a bounded duration or count, and closes. The readers:

  recv          a bare Python loop: one sock.recv(record_size) per record;
  lines         the channel's feed generator (ch.i020(): decoded text lines);
  batches 1ms   ch.batches(feed, max_rows=65536, max_wait=0.001);
  batches 10ms  the same with max_wait=0.01.

Every record carries its running number (i020: its total_volume field; f06: its total), and the
server stamps each record just before its write (perf_counter_ns, turned into CLOCK_REALTIME ns
by one offset taken at the start of the run) and hands the stamps back over a pipe afterwards.
The reader itself only takes time.time_ns() per item it gets (per batch for batches) and keeps
the item; the running numbers are read out after the run. Per reader and rate the table shows:

  - the rate the server reached (bold: below 95 % of the rate asked);
  - client CPU µs per row: time.process_time() of the client process over the reading, the
    server's process excluded (the loop's clock reading and list append included, for every
    reader alike), and its ratio to the bare loop's at the same rate;
  - write-to-Python latency p50/p99 in µs: the time the line or row reached Python minus the
    server's stamp of its write (for batches, the time the batch reached Python);
  - with --strace, system calls per row of the client alone: a second pass runs every reader
    again, each against a fresh server run, in a client process that `strace -c -f -p` attaches
    to once it has subscribed and detaches from once it has read the last record (the most
    frequent calls are named). strace slows every call down, so a reader under strace may fall
    behind and find several records per wake-up; the timed columns come from the first pass.
    strace must be installed (Debian: apt-get install strace).

Runs of their own differ by a few per cent in CPU per row even for the same reader (where the
scheduler puts the client and the server, what else the host runs), which is as much as the
bare loop and the lines differ. So a third pass, "turns", has the two take turns on one
connection of one server run, TURN_ROWS records at a time (the lines in a fresh generator each
turn, closed after it): both see the same placement and the same moment, and their ratio comes
out within about a per cent from run to run (the bare loop against itself gives 1.00).

    .venv/bin/python bench/bench_live.py [--rates 1000,20000,100000] [--seconds 4]
        [--count N] [--feed i020|f06] [--strace]

Defaults take about a minute (two with --strace). Nothing is asserted: the table is for reading.
"""
from __future__ import annotations

import argparse
import array
import contextlib
import io
import json
import multiprocessing
import os
import platform
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the sibling bench_feeds

from bench_feeds import RULES, connect, market_records  # noqa: E402
from tickwire.sim import QuoteServer  # noqa: E402

RATES = (1_000, 20_000, 100_000)
SECONDS = 4.0
READERS = ("recv", "lines", "batches 1ms", "batches 10ms")
MAX_ROWS = 65536
TURN_ROWS = 500          # records per turn in the turns pass
SPIN_NS = 200_000        # pacing: spin once less than this is left, sleep before
SHORT_RATE = 0.95        # a server run below this share of the rate asked is flagged
BASE_RECORDS = 4096      # distinct market records, repeated with their running number patched
WAIT = 120.0             # bound on every wait for the other process beyond the run's own length


class Counter(NamedTuple):
    """Where a feed's record carries the running number: a big-endian unsigned field."""
    offset: int
    width: int
    line_field: int      # its index in the text line
    column: str          # its column in the batches


COUNTERS: Dict[str, Counter] = {
    "i020": Counter(18, 3, 6, "total_volume"),
    "f06": Counter(8, 3, 2, "total"),
}


# --- the paced server, in a child process -----------------------------------------------------

@dataclass
class ServerRun:
    stamps: array.array = field(default_factory=lambda: array.array("q"))
    offset: int = 0                      # CLOCK_REALTIME ns minus perf_counter_ns
    done: threading.Event = field(default_factory=threading.Event)


def numbered(feed: str, count: int) -> List[bytes]:
    """``count`` records of the market, record i carrying i in the feed's counter field."""
    c = COUNTERS[feed]
    base = market_records(feed, min(count, BASE_RECORDS))
    end = c.offset + c.width
    return [base[i % len(base)][:c.offset] + i.to_bytes(c.width, "big") + base[i % len(base)][end:]
            for i in range(count)]


def paced(records: List[bytes], rate: float, run: ServerRun) -> Iterator[bytes]:
    """The records at ``rate`` a second from now, each stamped just before it is handed over."""
    clock, sleep = time.perf_counter_ns, time.sleep
    stamps = run.stamps
    period = 1e9 / rate
    try:
        t0 = clock()
        run.offset = time.time_ns() - clock()
        for i, rec in enumerate(records):
            target = t0 + int(i * period)
            now = clock()
            while now < target:
                if target - now > SPIN_NS:
                    sleep((target - now - SPIN_NS) / 1e9)
                now = clock()
            stamps.append(now)
            yield rec
    finally:
        run.done.set()


def serve(conn, feed: str, rate: float, count: int) -> None:
    """Serve paced runs of ``count`` records, one per "go"; "result" answers the latest run's
    stamps once it is over, "stop" ends."""
    records = numbered(feed, count)
    runs: "queue.Queue[Optional[ServerRun]]" = queue.Queue()

    def script(session):
        run = runs.get(timeout=24 * 3600)   # the client subscribed: wait for the go
        return () if run is None else paced(records, rate, run)

    # one write per record, no pause before the feed, the connection closed after it
    server = QuoteServer(feed=script, delivery="each", feed_delay=0.0, end="close",
                         lifetime=24 * 3600).start()
    conn.send(server.address)
    current: Optional[ServerRun] = None
    try:
        while True:
            msg = conn.recv()
            if msg == "go":
                current = ServerRun()
                runs.put(current)
            elif msg == "result":
                if current is not None and current.done.wait(count / rate + WAIT):
                    conn.send((current.stamps.tobytes(), current.offset))
                else:
                    conn.send(None)
            else:
                break
    finally:
        runs.put(None)
        server.stop()


class ServerProcess:
    def __init__(self, feed: str, rate: float, count: int) -> None:
        self.rate, self.count = rate, count
        self.conn, child = multiprocessing.Pipe()
        self.proc = multiprocessing.Process(target=serve, args=(child, feed, rate, count), daemon=True)
        self.proc.start()
        if not self.conn.poll(WAIT):
            self.stop()
            raise RuntimeError("the quote server did not start")
        self.address = tuple(self.conn.recv())

    def go(self) -> None:
        self.conn.send("go")

    def result(self) -> Tuple[array.array, int]:
        """The latest run's send stamps, CLOCK_REALTIME ns, by running number."""
        self.conn.send("result")
        if not self.conn.poll(self.count / self.rate + 2 * WAIT):
            raise RuntimeError("the quote server did not answer")
        got = self.conn.recv()
        if got is None:
            raise RuntimeError("the quote server's run did not end")
        raw, offset = got
        stamps = array.array("q")
        stamps.frombytes(raw)
        return array.array("q", (s + offset for s in stamps)), offset

    def stop(self) -> None:
        with contextlib.suppress(OSError):
            self.conn.send("stop")
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join(10)


# --- the readers ---------------------------------------------------------------------------------

Reading = Tuple[List[int], list]   # (time.time_ns() per item, the items)


def read_recv(ch, feed: str) -> Reading:
    sock, size, wait = ch.s, RULES[feed]["size"], socket.MSG_WAITALL
    times: List[int] = []
    items: List[bytes] = []
    stamp, keep, clock = times.append, items.append, time.time_ns
    while True:
        # MSG_WAITALL as in bench_feeds' bare loop: a record split across segments is read whole
        data = sock.recv(size, wait)
        if len(data) < size:
            return times, items
        stamp(clock())
        keep(data)


def read_lines(ch, feed: str) -> Reading:
    times: List[int] = []
    items: List[str] = []
    stamp, keep, clock = times.append, items.append, time.time_ns
    with contextlib.redirect_stdout(io.StringIO()):   # the end of the feed prints "disconnected"
        for line in getattr(ch, feed)():
            stamp(clock())
            keep(line)
    return times, items


def read_batches(max_wait: float) -> Callable:
    def read(ch, feed: str) -> Reading:
        times: List[int] = []
        items: list = []
        stamp, keep, clock = times.append, items.append, time.time_ns
        for batch in ch.batches(feed, max_rows=MAX_ROWS, max_wait=max_wait):
            stamp(clock())
            keep(batch)
        return times, items
    return read


READ: Dict[str, Callable[..., Reading]] = {
    "recv": read_recv,
    "lines": read_lines,
    "batches 1ms": read_batches(0.001),
    "batches 10ms": read_batches(0.01),
}


def rows_of(reader: str, feed: str, reading: Reading) -> Tuple[List[int], List[int]]:
    """(running number, time it reached Python) of every row, read out after the run."""
    c = COUNTERS[feed]
    times, items = reading
    if reader == "recv":
        return [int.from_bytes(d[c.offset:c.offset + c.width], "big") for d in items], times
    if reader == "lines":
        return [int(line.split(",")[c.line_field]) for line in items], times
    numbers: List[int] = []
    arrived: List[int] = []
    for t, batch in zip(times, items):
        column = batch.to_pydict()[c.column]
        numbers += column
        arrived += [t] * len(column)
    return numbers, arrived


# --- the timed pass ------------------------------------------------------------------------------

@dataclass
class Result:
    rate: float
    reader: str
    reached: float = float("nan")
    rows: int = 0
    cpu_us: float = float("nan")
    p50: float = float("nan")
    p99: float = float("nan")
    syscalls: Optional[float] = None
    top_calls: List[Tuple[str, float]] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)


def reached_rate(stamps: array.array) -> float:
    if len(stamps) < 2 or stamps[-1] <= stamps[0]:
        return float("nan")
    return (len(stamps) - 1) * 1e9 / (stamps[-1] - stamps[0])


def percentile(ordered: List[int], q: float) -> float:
    """Nearest rank."""
    return float(ordered[min(len(ordered) - 1, max(0, int(q * len(ordered) + 0.999999) - 1))])


def latencies(numbers: List[int], arrived: List[int], stamps: array.array) -> List[int]:
    """Sorted: each row's time it reached Python minus the server's stamp of its write."""
    return sorted(t - stamps[n] for n, t in zip(numbers, arrived) if 0 <= n < len(stamps))


def timed_run(server: ServerProcess, feed: str, reader: str) -> Result:
    out = Result(server.rate, reader)
    ch = connect(server.address, feed)
    try:
        server.go()
        c0 = time.process_time()
        reading = READ[reader](ch, feed)
        cpu = time.process_time() - c0
    finally:
        ch.close()
    stamps, _ = server.result()
    numbers, arrived = rows_of(reader, feed, reading)
    out.reached, out.rows = reached_rate(stamps), len(numbers)
    if numbers != list(range(len(stamps))):
        out.notes.append(f"read {len(numbers):,} rows of {len(stamps):,} sent, or out of order")
    if numbers:
        out.cpu_us = cpu * 1e6 / len(numbers)
        lat = latencies(numbers, arrived, stamps)
        out.p50, out.p99 = percentile(lat, 0.50) / 1e3, percentile(lat, 0.99) / 1e3
    return out


# --- the turns pass ------------------------------------------------------------------------------

@dataclass
class Turns:
    rate: float
    reached: float = float("nan")
    rows: Dict[str, int] = field(default_factory=lambda: {"recv": 0, "lines": 0})
    cpu_us: Dict[str, float] = field(default_factory=dict)
    p50: Dict[str, float] = field(default_factory=dict)
    notes: List[str] = field(default_factory=list)


def turns_run(server: ServerProcess, feed: str, turn_rows: int = TURN_ROWS) -> Turns:
    """The bare loop and the lines taking turns on one connection, turn_rows records a turn."""
    out = Turns(server.rate)
    ch = connect(server.address, feed)
    sock, size, wait = ch.s, RULES[feed]["size"], socket.MSG_WAITALL
    cpu = {"recv": 0.0, "lines": 0.0}
    times: Dict[str, List[int]] = {"recv": [], "lines": []}
    items: Dict[str, list] = {"recv": [], "lines": []}
    clock, process = time.time_ns, time.process_time
    left = server.count
    try:
        server.go()
        turn = 0
        while left > 0:
            # the bare loop has the last turn: it reads on to the end of the feed
            last = left <= 2 * turn_rows and turn % 2 == 0
            n = left if last else min(turn_rows, left)
            reader = "recv" if turn % 2 == 0 else "lines"
            stamp, keep = times[reader].append, items[reader].append
            c0 = process()
            if reader == "recv":
                for _ in range(n):
                    data = sock.recv(size, wait)
                    if len(data) < size:
                        break
                    stamp(clock())
                    keep(data)
            else:
                gen = getattr(ch, feed)()
                for _, line in zip(range(n), gen):
                    stamp(clock())
                    keep(line)
                gen.close()
            cpu[reader] += process() - c0
            left -= n
            turn += 1
    finally:
        ch.close()
    stamps, _ = server.result()
    out.reached = reached_rate(stamps)
    rows = {reader: rows_of(reader, feed, (times[reader], items[reader])) for reader in cpu}
    got = sorted(rows["recv"][0] + rows["lines"][0])
    if got != list(range(len(stamps))):
        out.notes.append(f"read {len(got):,} rows of {len(stamps):,} sent, or some twice")
    for reader, (numbers, arrived) in rows.items():
        out.rows[reader] = len(numbers)
        if numbers:
            out.cpu_us[reader] = cpu[reader] * 1e6 / len(numbers)
            out.p50[reader] = percentile(latencies(numbers, arrived, stamps), 0.50) / 1e3
    return out


# --- the strace pass -----------------------------------------------------------------------------

def client_main(reader: str, address: str, feed: str) -> int:
    """The client of the strace pass: subscribe, say so, read to the end, report the rows, then
    wait for stdin to close (so that exiting is not traced)."""
    host, port = address.rsplit(":", 1)
    ch = connect((host, int(port)), feed)
    print("ready", flush=True)
    _, items = READ[reader](ch, feed)
    # still traced: count the rows without reading them out
    rows = sum(map(len, items)) if reader.startswith("batches") else len(items)
    print(json.dumps({"rows": rows}), flush=True)
    sys.stdin.read()
    ch.close()
    return 0


def strace_counts(path: str) -> Dict[str, int]:
    """Calls per system call from an ``strace -c`` summary (the "total" row left out)."""
    counts: Dict[str, int] = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            # rows: % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[3].isdigit() and parts[-1] != "total":
                counts[parts[-1]] = counts.get(parts[-1], 0) + int(parts[3])
    return counts


def strace_run(server: ServerProcess, feed: str, reader: str) -> Result:
    out = Result(server.rate, reader)
    address = f"{server.address[0]}:{server.address[1]}"
    fd, path = tempfile.mkstemp(prefix="bench_live_strace_", suffix=".txt")
    os.close(fd)
    client = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client", reader,
                               "--address", address, "--feed", feed],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert client.stdin is not None and client.stdout is not None
    tracer: Optional[subprocess.Popen] = None
    try:
        if client.stdout.readline().strip() != "ready":
            raise RuntimeError("the strace client did not subscribe")
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", path, "-p", str(client.pid)],
                                  stderr=subprocess.PIPE, text=True)
        assert tracer.stderr is not None
        # strace says "Process N attached" on stderr; anything else before its end is a failure
        said = []
        for line in iter(tracer.stderr.readline, ""):
            said.append(line.strip())
            if "attached" in line:
                break
        else:
            raise RuntimeError("strace did not attach: " + " / ".join(said))
        server.go()
        report = client.stdout.readline()
        tracer.send_signal(signal.SIGINT)   # detach: strace writes its summary
        tracer.wait(WAIT)
        rows = json.loads(report)["rows"] if report else 0
    finally:
        client.stdin.close()
        for proc in (tracer, client):
            if proc is not None and proc.poll() is None:
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        if tracer is not None and tracer.stderr:
            tracer.stderr.close()
        client.stdout.close()
    stamps, _ = server.result()
    counts = strace_counts(path)
    os.unlink(path)
    out.reached, out.rows = reached_rate(stamps), rows
    if rows != len(stamps):
        out.notes.append(f"read {rows:,} rows of {len(stamps):,} sent")
    if rows:
        out.syscalls = sum(counts.values()) / rows
        out.top_calls = [(name, n / rows) for name, n in
                         sorted(counts.items(), key=lambda kv: -kv[1])[:3]]
    return out


# --- the runs and the report ---------------------------------------------------------------------

def run_pass(feed: str, rates, readers, count_of, run: Callable[..., Result], label: str) -> List[Result]:
    results: List[Result] = []
    for rate in rates:
        for reader in readers:
            n = count_of(rate)
            print(f"{label}: {rate:,}/s, {reader}, {n:,} records", file=sys.stderr, flush=True)
            server = ServerProcess(feed, rate, n)   # a fresh server for every run
            try:
                results.append(run(server, feed, reader))
            finally:
                server.stop()
    return results


def num(value: float, digits: int = 1) -> str:
    return "–" if value != value else f"{value:,.{digits}f}"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rates", default=",".join(map(str, RATES)),
                        help="records per second, comma-separated")
    parser.add_argument("--seconds", type=float, default=SECONDS, help="length of each run")
    parser.add_argument("--count", type=int, default=None,
                        help="records per run at most (default: rate × seconds)")
    parser.add_argument("--feed", default="i020", choices=sorted(COUNTERS))
    parser.add_argument("--readers", default=",".join(READERS), help="comma-separated readers")
    parser.add_argument("--turn-rows", type=int, default=TURN_ROWS,
                        help="records per turn in the turns pass")
    parser.add_argument("--strace", action="store_true",
                        help="also count the client's system calls per row (a second pass)")
    parser.add_argument("--client", help=argparse.SUPPRESS)
    parser.add_argument("--address", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.client:
        return client_main(args.client, args.address, args.feed)

    try:
        rates = [int(r) for r in args.rates.split(",") if r]
    except ValueError:
        parser.error("--rates: integers, comma-separated")
    readers = [r for r in args.readers.split(",") if r]
    limit = 1 << 8 * COUNTERS[args.feed].width   # running numbers must fit the field
    if (not rates or min(rates) <= 0 or args.seconds <= 0 or (args.count is not None and args.count < 2)
            or any(r not in READ for r in readers) or not readers or args.turn_rows < 1):
        parser.error(f"rates and seconds above 0, a count of 2 at least, turns of a record at least, "
                     f"readers among {', '.join(READ)}")
    if args.strace and shutil.which("strace") is None:
        parser.error("--strace needs strace (Debian: apt-get install strace)")

    def count_of(rate: int) -> int:
        n = max(2, int(rate * args.seconds))
        return min(n if args.count is None else min(n, args.count), limit - 1)

    load = os.getloadavg()[0]
    results = run_pass(args.feed, rates, readers, count_of, timed_run, "timed")
    turns: List[Turns] = []
    if "recv" in readers and "lines" in readers:
        for rate in rates:
            n = count_of(rate)
            print(f"turns: {rate:,}/s, recv and lines, {n:,} records", file=sys.stderr, flush=True)
            server = ServerProcess(args.feed, rate, n)
            try:
                turns.append(turns_run(server, args.feed, args.turn_rows))
            finally:
                server.stop()
    traced: Dict[Tuple[float, str], Result] = {}
    if args.strace:
        for r in run_pass(args.feed, rates, readers, count_of, strace_run, "strace"):
            traced[(r.rate, r.reader)] = r

    print(f"{args.feed}, one record per write, paced; up to {args.seconds:g} s per run"
          + (f" or {args.count:,} records" if args.count else "")
          + f"; quote server in a child process, a fresh one per run; client CPU = process_time of "
          f"the client process; {os.cpu_count()} CPUs, load average {load:.1f} at the start; "
          f"Python {platform.python_version()}")
    print()
    print("| rate asked /s | rate reached /s | reader | rows | CPU µs/row | × bare loop "
          "| latency p50 µs | latency p99 µs | syscalls/row |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|---|")
    bare = {r.rate: r.cpu_us for r in results if r.reader == "recv"}
    notes: List[str] = []
    for r in results:
        reached = f"{r.reached:,.0f}"
        if not r.reached >= SHORT_RATE * r.rate:
            reached = f"**{reached}**"
        ratio = r.cpu_us / bare[r.rate] if r.rate in bare else float("nan")
        calls = "–"
        t = traced.get((r.rate, r.reader))
        if t is not None and t.syscalls is not None:
            calls = f"{t.syscalls:.2f} (" + ", ".join(f"{name} {n:.2f}" for name, n in t.top_calls) + ")"
            if not t.reached >= SHORT_RATE * t.rate:
                calls += f" at **{t.reached:,.0f}**/s"
        print(f"| {r.rate:,} | {reached} | {r.reader} | {r.rows:,} | {num(r.cpu_us, 2)} "
              f"| {num(ratio, 2)} | {num(r.p50)} | {num(r.p99)} | {calls} |")
        for note in r.notes + (t.notes if t is not None else []):
            notes.append(f"{r.rate:,}/s, {r.reader}: {note}")
    print()
    print(f"Bold: the server reached less than {SHORT_RATE:.0%} of the rate asked. × bare loop: CPU "
          "per row against the recv loop's at the same rate. Latency: the time the row reached "
          "Python minus the server's stamp of its write (a batch's rows: the time the batch did)."
          + (" syscalls/row: the client's, under strace (its three most frequent calls in "
             "brackets; 'at' gives the rate that pass reached when below the mark)." if traced else ""))
    if turns:
        print()
        print(f"Turns: the bare loop and the lines on one connection, {args.turn_rows} records at a time.")
        print()
        print("| rate asked /s | rate reached /s | rows recv / lines | recv CPU µs/row | lines CPU µs/row "
              "| lines ÷ recv | recv p50 µs | lines p50 µs |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for t in turns:
            reached = f"{t.reached:,.0f}" if t.reached >= SHORT_RATE * t.rate else f"**{t.reached:,.0f}**"
            r, ln = t.cpu_us.get("recv", float("nan")), t.cpu_us.get("lines", float("nan"))
            print(f"| {t.rate:,} | {reached} | {t.rows['recv']:,} / {t.rows['lines']:,} | {num(r, 2)} | {num(ln, 2)} "
                  f"| {num(ln / r, 3)} | {num(t.p50.get('recv', float('nan')))} | {num(t.p50.get('lines', float('nan')))} |")
            notes += [f"turns, {t.rate:,}/s: {note}" for note in t.notes]
    for note in notes:
        print(f"note: {note}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
