"""Side-by-side feed benchmark over loopback, the quote server in a child process.

For every feed the child process generates N records from the seeded simulated market (eight
products, interleaved, every record different) and serves them in one bulk write per connection,
then closes. The readers, each on a fresh connection to the same records:

  tickwire  the channel's feed generator (decoded lines);
  +thread   the same, with a second Python thread beside it running a loop of time.sleep(0.001);
  python    a plain pure-Python decoder of the same records, written the readable way (a feed
            without one in PY_DECODERS shows "–" in its columns: a new feed needs none);
  recv      a bare loop that only reads: one s.recv(size) per record, or for the feeds of variable
            size (f03, f03_tpex, f04) one receive of the head, then one of the body its count gives.

Lines per second are clocked from each reader's first items (the server's pause before the feed
and the generation of the records are not counted); the fast readers take the best of a few runs,
the pure-Python reader is clocked over its first 20,000 lines (its rate is steady by then).
The table shows the ratios: tickwire's time per line against the bare loop's, how many times
faster than the pure-Python decoder, and the time with the second thread against the time without.
The targets are shown in the header; nothing is asserted.

    ./dev bench [RECORDS_PER_FEED] [--repeat R] [--python-lines L] [--feeds i020,f04,...] [--markdown]

--markdown prints the whole benchmarks page of the documentation instead (the page is made by
``./dev bench --markdown > docs/benchmarks.md``, never edited by hand).
"""
from __future__ import annotations

import argparse
import contextlib
import io
import itertools
import multiprocessing
import os
import platform
import socket
import sys
import threading
import time
from typing import Callable, Dict, Iterator, List, Optional, Tuple

import channel
from tickwire.sim import QuoteServer, subscription_record
from tickwire.sim.market import MARKET_CATALOGUE, Market

ACCOUNT = ("demo", "demo-password")
SEED = 20240102
RATE = 2000.0            # market events per second: timestamps a busy session would show
SAMPLE = 1000            # first lines of each reader, compared across readers, not clocked
RULES: Dict[str, dict] = channel._feed_rules
FEEDS: List[str] = list(RULES)
HEAD = 7                 # head of a record of variable size; the count is its last byte
GROUP = 4                # bytes per counted value
REPLY_MAX = 256

TARGET_VS_RECV = 0.5
TARGET_VS_PYTHON = 25.0
TARGET_THREAD = 1.1
#: batches: time per record against the bare recv loop (feeds without one: no target)
TARGET_BATCH_VS_RECV = {"i020": 0.1, "i080": 0.2}
#: batches against text lines plus the plain Python split-and-convert a user would write
TARGET_BATCH_VS_SPLIT = 20.0


# --- the quote server, in a child process so that its sending does not compete for our GIL ------

def market_records(feed: str, n: int) -> List[bytes]:
    """The first ``n`` records of ``feed`` from the seeded market, every product subscribed."""
    subscribed = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
    events = Market(subscribed, MARKET_CATALOGUE, seed=SEED, rate=RATE).events(feed)
    return [rec for _, rec in itertools.islice(events, n)]


def serve(conn, n: int) -> None:
    cache: Dict[str, List[bytes]] = {}
    lock = threading.Lock()

    def records(session) -> List[bytes]:
        feed = session.ptype.lower()  # connect() sends the feed's name in capitals
        with lock:
            if feed not in cache:
                cache.clear()  # one feed at a time: keep the child small
                cache[feed] = market_records(feed, n)
            return cache[feed]

    server = QuoteServer(feed=records, delivery="bulk", end="close", lifetime=24 * 3600).start()
    conn.send(server.address)
    conn.recv()  # until told to stop
    server.stop()


class ServerProcess:
    def __init__(self, n: int) -> None:
        self.conn, child = multiprocessing.Pipe()
        self.proc = multiprocessing.Process(target=serve, args=(child, n), daemon=True)
        self.proc.start()
        self.address = tuple(self.conn.recv())

    def stop(self) -> None:
        self.conn.send("stop")
        self.proc.join(10)


def products_table() -> Dict[int, "channel.Format"]:
    return {seq: channel.Format(exponent, code) for code, (exponent, seq) in MARKET_CATALOGUE.items()}


def connect(address, feed: str) -> "channel.Channel":
    """A logged-in channel subscribed to every product for ``feed`` (the exchange
    set_product_info has, without the web API)."""
    ch = channel.Channel(*address, *ACCOUNT)
    assert ch.rtn_status == 1, "login refused"
    ch.s.sendall(feed.upper().encode())
    assert ch.s.recv(REPLY_MAX) == b"1"
    ch.s.sendall(b"".join(subscription_record(seq, code)
                          for code, (_, seq) in MARKET_CATALOGUE.items()) + b"end")
    assert ch.s.recv(REPLY_MAX) == b"1"
    ch.products = products_table()
    return ch


# --- the pure-Python decoders a typical user would write ------------------------------------------

def bcd_digits(chars):
    for c in chars:
        for nibble in (c >> 4, c & 15):
            if nibble == 15:
                return
            yield nibble


def bcd_text(chars):
    return "".join(str(d) for d in bcd_digits(chars))


def time_text(chars, pad=True):
    t = bcd_text(chars)
    return t[0:2] + ":" + t[2:4] + ":" + t[4:6] + "." + t[6:] + ("00" if pad else "")


def be(data, at, width):
    return int.from_bytes(data[at:at + width], "big")


def recv_exactly(sock, size):
    # TCP keeps no write boundaries: complete a short read, as the native stream does.
    data = sock.recv(size)
    while data and len(data) < size:
        more = sock.recv(size - len(data))
        if not more:
            break
        data += more
    return data


def py_i020(data, fmt):
    msg = fmt.product + ","
    msg += time_text(data[2:7]) + "," + time_text(data[7:12]) + ","
    msg += str(be(data, 13, 3) / 10 ** fmt.divisor) + ","
    msg += str(be(data, 16, 2)) + "," + str(data[12]) + ","
    for i in range(3):
        msg += str(be(data, 18 + 3 * i, 3)) + ","
    msg += data[27:28].decode("utf-8")
    return msg.rstrip(",")


def py_i080(data, fmt):
    msg = fmt.product + "," + time_text(data[2:7]) + ","
    for i in range(10):
        loc = 5 * i
        msg += str(be(data, 7 + loc, 3) / 10 ** fmt.divisor) + ","
        d = be(data, 10 + loc, 2)
        msg += str(d & 0x7FFF if d >> 15 else d) + ","
    if data[57]:
        for i in range(2):
            loc = 5 * i
            msg += str(be(data, 58 + loc, 3) / 10 ** fmt.divisor) + ","
            msg += str(be(data, 61 + loc, 2)) + ","
    msg += data[68:69].decode("utf-8")
    return msg.rstrip(",")


def py_i030(data, fmt):
    msg = fmt.product + "," + time_text(data[2:7]) + ",0,2,36,"
    for i in range(4):
        msg += bcd_text(data[7 + 4 * i:11 + 4 * i]) + ","
    return msg.rstrip(",").lstrip("0")


def py_i060(data, fmt):
    items = be(data, 7, 2)
    msg = fmt.product.rstrip("X") + "," + time_text(data[2:7]) + ",1,3,17," + format(items, "016b") + ","
    if items & 0x0001:
        msg += str(float(bcd_text(data[9:15])) / 10 ** fmt.divisor) + ","
    if items & 0x0010:
        msg += time_text(data[15:21], pad=False) + ","
    if items & 0x0020:
        msg += str(data[21:29]) + ","
    return msg.rstrip(",")


def py_i021(data, fmt):
    msg = fmt.product + ","
    for at in (19, 2, 8):
        value = int(data[at:at + 1].decode("utf-8") + bcd_text(data[at + 1:at + 6]))
        msg += str(value / 10 ** fmt.divisor) + ","
    return msg + time_text(data[14:19])


def py_kbar(data, fmt):
    body = data[2:].decode("utf-8")
    msg = body[45:64] + ","
    for i in range(4):
        msg += str(float(body[10 * i:10 * i + 10]) / 10 ** fmt.divisor) + ","
    return msg + body[40:45].lstrip("0") + "," + fmt.product


def py_ohl(data, fmt):
    msg = fmt.product + "," + time_text(data[2:8], pad=False) + ","
    for i in range(3):
        msg += str(float(data[8 + 10 * i:18 + 10 * i]) / 10 ** fmt.divisor) + ","
    return msg.rstrip(",")


def py_f06(data, fmt):
    msg = fmt.product + "," + bcd_text(data[2:8]) + "," + str(be(data, 8, 3)) + ","
    for n in range(11):
        k = 5 * n
        msg += str(be(data, 12 + k, 3) / 10 ** fmt.divisor) + ","
        msg += str(be(data, 15 + k, 2)) + ","
    msg += str((data[11] & 0x80) >> 7)
    return msg.rstrip(",")


def py_f03(data, fmt, kind="01"):
    if bcd_text(data[5:6]) != kind:
        return None
    count = int(bcd_text(data[6:7]))
    msg = bcd_text(data[2:5]) + "," + str(count) + ","
    for i in range(count):
        msg += str(int(bcd_text(data[7 + 4 * i:11 + 4 * i])) / 100) + ","
    return msg.rstrip(",")


def py_f03_tpex(data, fmt):
    return py_f03(data, fmt, "02")


def py_f04(data, fmt):
    msg = fmt.product + "," + bcd_text(data[2:5]) + "," + bcd_text(data[5:6]) + ","
    for i in range(data[6]):
        msg += bcd_text(data[7 + 4 * i:11 + 4 * i]) + ","
    return msg.rstrip(",")


PY_DECODERS: Dict[str, Callable] = {
    "i020": py_i020, "i080": py_i080, "i030": py_i030, "i060": py_i060, "i021": py_i021,
    "kbar": py_kbar, "ohl": py_ohl, "f06": py_f06, "f03": py_f03, "f03_tpex": py_f03_tpex,
    "f04": py_f04,
}


def py_body_size(feed, head):
    if feed == "f04":
        return GROUP * head[6]
    return GROUP * int(bcd_text(head[6:7]) or 0)


def py_stream(ch, feed):
    """The pure-Python reader: one record per read (head, then body for the counted feeds)."""
    sock, products, decode = ch.s, ch.products, PY_DECODERS[feed]
    fixed = RULES[feed]["body"] == "fixed"
    size = RULES[feed]["size"]
    while True:
        data = recv_exactly(sock, size)
        if len(data) < size:
            print("disconnected")
            return
        if not fixed:
            data += recv_exactly(sock, py_body_size(feed, data))
        seq = be(data, 0, 2)
        if seq == 0:
            if feed == "kbar":
                continue
            print("disconnected")
            return
        line = decode(data, products[seq])
        if line is not None:
            yield line


# --- the bare loops: reads only -------------------------------------------------------------------

COUNT_DIGITS = [(b >> 4) * 10 + (b & 15) for b in range(256)]


def bare_fixed(s, size, clock):
    # MSG_WAITALL: still one call per record, and a record split across two segments is read
    # whole (the count below stays one per record).
    wait = socket.MSG_WAITALL
    for _ in range(SAMPLE):
        s.recv(size, wait)
    clock.start()
    n = 0
    while s.recv(size, wait):
        n += 1
    return n


def bare_counted(s, counts, clock):
    wait = socket.MSG_WAITALL
    for _ in range(SAMPLE):
        head = s.recv(HEAD, wait)
        if head and counts[head[-1]]:
            s.recv(GROUP * counts[head[-1]], wait)
    clock.start()
    n = 0
    while True:
        head = s.recv(HEAD, wait)
        if not head:
            return n
        body = GROUP * counts[head[-1]]
        if body:
            s.recv(body, wait)
        n += 1


# --- timing ---------------------------------------------------------------------------------------

class Clock:
    def __init__(self) -> None:
        self.t0: Optional[float] = None

    def start(self) -> None:
        self.t0 = time.perf_counter()


class Run:
    """One reader over one connection: its rate (lines per second after the sample), the sample
    of its first lines, and how many lines it gave in all."""

    def __init__(self, rate: float, sample: List[str], total: int) -> None:
        self.rate, self.sample, self.total = rate, sample, total
        self.cpu_share: Optional[float] = None  # batches: thread CPU time / wall time


def run_lines(address, feed: str, make: Callable[["channel.Channel"], Iterator[str]],
              limit: Optional[int] = None) -> Run:
    """Lines of make(ch), clocked after the sample; at most ``limit`` of them (None: to the end)."""
    ch = connect(address, feed)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            it = make(ch)
            sample = list(itertools.islice(it, SAMPLE))
            t0 = time.perf_counter()
            n = 0
            for _ in itertools.islice(it, limit):
                n += 1
            dt = time.perf_counter() - t0
    finally:
        ch.close()
    return Run(n / dt if dt > 0 else float("nan"), sample, len(sample) + n)


def run_batches(address, feed: str) -> Run:
    """Records of ch.batches(feed) (up to 65,536 a batch), clocked after a first batch of the
    sample's size (its generator closed: the socket keeps the rest). Also notes the share of the
    time the reading thread spent on a CPU (the rest: waiting for the server, or for a CPU)."""
    ch = connect(address, feed)
    try:
        head = ch.batches(feed, max_rows=SAMPLE)
        first = len(next(head))
        head.close()
        t0, c0 = time.perf_counter(), time.thread_time()
        n = sum(len(b) for b in ch.batches(feed))
        dt, cpu = time.perf_counter() - t0, time.thread_time() - c0
    finally:
        ch.close()
    run = Run(n / dt if dt > 0 else float("nan"), [], first + n)
    run.cpu_share = cpu / dt if dt > 0 else float("nan")
    return run


def convert(text: str) -> object:
    """What a user's own code makes of a text field: an int, else a float, else the text."""
    try:
        return int(text)
    except ValueError:
        try:
            return float(text)
        except ValueError:
            return text


def split_and_convert(lines: Iterator[str]) -> Iterator[str]:
    for line in lines:
        [convert(t) for t in line.split(",")]
        yield line


def run_bare(address, feed: str) -> Run:
    ch = connect(address, feed)
    clock = Clock()
    try:
        if RULES[feed]["body"] == "fixed":
            n = bare_fixed(ch.s, RULES[feed]["size"], clock)
        else:
            n = bare_counted(ch.s, COUNT_DIGITS if RULES[feed]["body"] == "count_digits"
                             else range(256), clock)
        dt = time.perf_counter() - clock.t0 if clock.t0 is not None else 0.0
    finally:
        ch.close()
    return Run(n / dt if dt > 0 else float("nan"), [], SAMPLE + n)


@contextlib.contextmanager
def sleeper_thread() -> Iterator[None]:
    stop = threading.Event()

    def loop() -> None:
        while not stop.is_set():
            time.sleep(0.001)

    thread = threading.Thread(target=loop, name="sleeper", daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def best(runs: List[Run]) -> Run:
    return max(runs, key=lambda r: r.rate)


def measure(address, feed: str, repeat: int, python_lines: int) -> Dict[str, Run]:
    """The fast readers take turns (so that a slow spell of the machine hits them alike), and
    each keeps its best run; the pure-Python reader runs once, over its first lines only (its
    rate is steady long before the end, and the whole would take most of the run)."""
    native = lambda ch: getattr(ch, feed)()  # noqa: E731
    runs: Dict[str, List[Run]] = {"tickwire": [], "thread": [], "recv": []}
    for _ in range(repeat):
        runs["tickwire"].append(run_lines(address, feed, native))
        with sleeper_thread():
            runs["thread"].append(run_lines(address, feed, native))
        runs["recv"].append(run_bare(address, feed))
    out = {name: best(each) for name, each in runs.items()}
    if feed in PY_DECODERS:
        out["python"] = run_lines(address, feed, lambda ch: py_stream(ch, feed), python_lines)
    out["batches"] = best([run_batches(address, feed) for _ in range(repeat)])
    out["split"] = run_lines(address, feed, lambda ch: split_and_convert(native(ch)), python_lines)
    return out


# --- report ---------------------------------------------------------------------------------------

def rate_text(rate: float) -> str:
    return f"{rate:,.0f}"


def ratio_text(value: float, target_ok: bool) -> str:
    return f"{value:.2f}" if target_ok else f"**{value:.2f}**"


def markdown_head(argv: Optional[List[str]]) -> str:
    """The page's title and what the table measures (this module's description)."""
    described = __doc__.split("\n\n    ./dev bench", 1)[0].split("\n", 1)[1].strip()
    words = " ".join(sys.argv[1:] if argv is None else argv)
    return ("# Benchmarks\n\n"
            f"<!-- made by ./dev bench {words} > docs/benchmarks.md; not edited by hand -->\n\n"
            "This page is the output of one command, `./dev bench --markdown > docs/benchmarks.md` "
            f"(here `./dev bench {words}`): a run on the machine that made it, whose numbers "
            "move by tens of percent from run to run. `bench/bench_feeds.py`: "
            + described.replace("\n\n  tickwire", "\n\n- tickwire").replace("\n  +thread", "\n- +thread")
            .replace("\n  python ", "\n- python ").replace("\n  recv ", "\n- recv ")
            + "\n\nThe other benchmark scripts are described under "
            "[Contributing](contributing.md#the-benchmark-scripts).\n\n## Readers side by side\n")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("records", nargs="?", type=int, default=100_000, help="records per feed")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each fast reader (best kept)")
    parser.add_argument("--python-lines", type=int, default=20_000,
                        help="lines the pure-Python reader is clocked over (at most)")
    parser.add_argument("--feeds", default=",".join(FEEDS), help="comma-separated feeds")
    parser.add_argument("--markdown", action="store_true",
                        help="print the documentation's benchmarks page (Markdown)")
    args = parser.parse_args(argv)
    feeds = [f for f in args.feeds.split(",") if f]
    unknown = [f for f in feeds if f not in RULES]
    if unknown or args.records <= SAMPLE or args.repeat < 1 or args.python_lines < 1:
        parser.error(f"unknown feed(s): {','.join(unknown)}" if unknown else
                     f"need more than {SAMPLE} records, at least one run and one line")

    if args.markdown:
        print(markdown_head(argv))
    print(f"{args.records:,} records per feed from the seeded market ({len(MARKET_CATALOGUE)} products, "
          f"interleaved), bulk over loopback; quote server in a child process; "
          f"best of {args.repeat} runs for tickwire and recv; pure Python over its first "
          f"{min(args.records, SAMPLE + args.python_lines):,} lines; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f} at the start; Python {platform.python_version()}")
    print()
    print("| feed | tickwire lines/s | + thread lines/s | pure Python lines/s | bare recv reads/s "
          f"| time vs bare recv (≤ {TARGET_VS_RECV}) | × pure Python (≥ {TARGET_VS_PYTHON:.0f}) "
          f"| with ÷ without thread (≤ {TARGET_THREAD}) | batches records/s "
          f"| batches vs bare recv (≤ 0.1 i020, 0.2 i080) | batches × lines + split (≥ {TARGET_BATCH_VS_SPLIT:.0f}) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    notes: List[str] = []
    cpu_shares: List[str] = []
    server = ServerProcess(args.records)
    try:
        for feed in feeds:
            runs = measure(server.address, feed, args.repeat, args.python_lines)
            tw, th, rv = (runs[k] for k in ("tickwire", "thread", "recv"))
            py = runs.get("python")
            vs_recv = rv.rate / tw.rate          # (1 / tw) / (1 / rv): time per line against the bare loop
            vs_python = None if py is None else tw.rate / py.rate
            thread = tw.rate / th.rate           # time per line with the thread against without
            bt, sp = runs["batches"], runs["split"]
            batch_vs_recv = rv.rate / bt.rate
            batch_vs_split = bt.rate / sp.rate
            py_rate = "–" if py is None else rate_text(py.rate)
            py_ratio = "–" if vs_python is None else ratio_text(vs_python, vs_python >= TARGET_VS_PYTHON)
            print(f"| {feed} | {rate_text(tw.rate)} | {rate_text(th.rate)} | {py_rate} "
                  f"| {rate_text(rv.rate)} | {ratio_text(vs_recv, vs_recv <= TARGET_VS_RECV)} "
                  f"| {py_ratio} "
                  f"| {ratio_text(thread, thread <= TARGET_THREAD)} | {rate_text(bt.rate)} "
                  f"| {ratio_text(batch_vs_recv, batch_vs_recv <= TARGET_BATCH_VS_RECV.get(feed, float('inf')))} "
                  f"| {ratio_text(batch_vs_split, batch_vs_split >= TARGET_BATCH_VS_SPLIT)} |", flush=True)
            cpu_shares.append(f"{feed} {bt.cpu_share:.0%}")
            for name, run in runs.items():
                partial = name in ("python", "split")
                want = min(args.records, SAMPLE + args.python_lines) if partial else args.records
                if run.total != want:
                    notes.append(f"{feed}: {name} gave {run.total:,} lines, not {want:,}")
            if py is not None and py.sample != tw.sample:
                at = next((i for i, (a, b) in enumerate(zip(py.sample, tw.sample)) if a != b),
                          min(len(py.sample), len(tw.sample)))
                notes.append(f"{feed}: the pure-Python decoder disagrees at line {at + 1}")
    finally:
        server.stop()
    print()
    print("Bold: a ratio off its target. time vs bare recv = tickwire's time per line ÷ the bare loop's; "
          "× pure Python = how many times faster; with ÷ without thread = time per line with a second "
          "thread sleeping 1 ms in a loop ÷ without it; batches = Channel.batches (65,536 rows at most), "
          "records per second; lines + split = the text lines with the plain Python "
          "line.split(',') and int()/float() of every field.")
    print("Batches on a CPU (the reading thread's CPU time ÷ its wall time; the rest it waited for the "
          "server's bytes or for a CPU): " + ", ".join(cpu_shares) + ".")
    for note in notes:
        print(f"note: {note}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
