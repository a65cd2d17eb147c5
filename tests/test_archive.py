"""The columnar archive: layout and schema, time zones and the midnight rule, rotation, gaps, the
lock, kill -9 at random moments then repair, export of captures to the layout, compaction while
readers run, and DuckDB, polars, pyarrow and pandas reading the result."""
from __future__ import annotations

import datetime
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import threading
import time
import zoneinfo

import pytest

import channel
import children
import tickwire
from tickwire import exits
from tickwire.archive import Archive, Locked, compact, dataset, datasets, info, layout, repair
from tickwire.archive import compaction
from tickwire.archive.writer import FeedGap
from tickwire.main import main
from tickwire.sim import records
from tickwire.sim.market import MARKET_CATALOGUE

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
duckdb = pytest.importorskip("duckdb")
pl = pytest.importorskip("polars")

ROOT = pathlib.Path(__file__).resolve().parent.parent
CODES = ("AAA", "ZX01", "QVWJ42")
PRODUCTS = {MARKET_CATALOGUE[c][1]: channel.Format(MARKET_CATALOGUE[c][0], c) for c in CODES}
SEQS = [MARKET_CATALOGUE[c][1] for c in CODES]
MS = 10**6
DAY_US = 86_400 * 10**6
PART = re.compile(r"part-\d{8}T\d{6}\.\d{9}Z-\d+\.parquet")


def ns_of(zone: str, *when: int) -> int:
    """ns since the epoch of a local time (year, month, day, hour, ...) in ``zone``."""
    local = datetime.datetime(*when, tzinfo=zoneinfo.ZoneInfo(zone))
    return (local - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) \
        // datetime.timedelta(microseconds=1) * 1000


def tod_us(zone: str, ns: int) -> int:
    """The time of day in ``zone`` of an instant, in µs (to the 100 µs the records hold)."""
    local = datetime.datetime.fromtimestamp(ns / 1e9, zoneinfo.ZoneInfo(zone))
    us = (local.hour * 3600 + local.minute * 60 + local.second) * 10**6 + local.microsecond
    return us // 100 * 100


def trades(receive_ns, event_tods=None, *, zone="UTC", totals=None):
    """i020 records received at ``receive_ns`` (one per value, the products in turn), their match
    times ``event_tods`` (default: the receive time of day in ``zone``), as (receive ns, record)
    chunks; each product's running total grows by the row's volume."""
    out = []
    running = {seq: 0 for seq in SEQS} if totals is None else totals
    for k, ns in enumerate(receive_ns):
        seq = SEQS[k % len(SEQS)]
        volume = 1 + k % 5
        running[seq] += volume
        t = tod_us(zone, ns) if event_tods is None else event_tods[k]
        out.append((ns, records.i020(seq, t, t, 17_500 + k % 50, volume, 1, running[seq], k, 0, "B")))
    return out


def batches_of(chunks, feed="i020", products=PRODUCTS, max_rows=65536):
    got, error, cut = channel._decode_chunks(feed, chunks, products, max_rows)
    assert error is None and cut == 0
    return got


def steady(n, start_ns, step_ns=MS, **kw):
    """n trades, one every ``step_ns``, from ``start_ns``."""
    return trades([start_ns + k * step_ns for k in range(n)], **kw)


def read_all(root, feed="i020"):
    return dataset(root, feed).to_table()


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*") if p.is_file())


def check_chains(table):
    """Each product's running total is the previous one plus the row's volume, and the first
    row's total is its volume: no row twice, none missing before the last. The rows per code."""
    rows = sorted(zip(table["code"].to_pylist(), table["receive_time"].cast(pa.int64()).to_pylist(),
                      table["total_volume"].to_pylist(), table["volume"].to_pylist()))
    count = {}
    last = {}
    for code, _, total, volume in rows:
        # a connection joins the market where it is: its first total is where the count starts
        assert code not in last or total == last[code] + volume, (code, total, last.get(code), volume)
        last[code] = total
        count[code] = count.get(code, 0) + 1
    return count


# --- layout, schema, metadata, row groups ---------------------------------------------------------

def test_layout_schema_metadata_and_row_groups(tmp_path):
    zone = "Asia/Taipei"
    start = ns_of(zone, 2024, 1, 2, 9, 0, 0)
    n = 300_000
    with Archive(tmp_path, tz=zone, rotate=3600, max_rows=10_000_000, live=False) as a:
        for b in batches_of(steady(n, start, step_ns=10_000, zone=zone)):
            a.write("i020", b, PRODUCTS)
    files = files_under(tmp_path)
    parts = [f for f in files if f.startswith("feed=")]
    assert len(parts) == 1 and parts[0].startswith("feed=i020/date=2024-01-02/part-")
    assert PART.fullmatch(pathlib.Path(parts[0]).name)
    assert pathlib.Path(parts[0]).name == f"part-20240102T010000.000000000Z-0.parquet"
    assert set(files) - set(parts) <= {"_lock", "_writer"}   # nothing else a reader could see
    f = pq.ParquetFile(tmp_path / parts[0])
    schema = f.schema_arrow
    batch_names = pa.record_batch(batches_of(steady(1, start))[0]).schema.names
    assert schema.names == batch_names[:-1] + ["receive_time", "event_time"]
    assert schema.field("receive_time").type == pa.timestamp("ns", tz="UTC")
    assert schema.field("event_time").type == pa.timestamp("us", tz=zone)
    assert schema.field("code").type == pa.dictionary(pa.int32(), pa.string())
    meta = {k.decode(): v.decode() for k, v in schema.metadata.items() if not k.startswith(b"ARROW")}
    assert meta["tickwire.feed"] == "i020" and meta["tickwire.version"] == tickwire.__version__
    assert json.loads(meta["tickwire.products"]) == [
        {"seq": seq, "code": fmt.product, "exponent": fmt.divisor} for seq, fmt in sorted(PRODUCTS.items())]
    md = f.metadata
    assert [md.row_group(i).num_rows for i in range(md.num_row_groups)] == [131072, 131072, 37856]
    assert {md.row_group(0).column(i).compression for i in range(md.num_columns)} == {"ZSTD"}
    table = read_all(tmp_path)
    assert table.num_rows == n
    assert table["receive_time"].cast(pa.int64()).to_pylist() == [start + k * 10_000 for k in range(n)]
    # the events happened when they were received (to the 100 µs the records hold)
    assert table["event_time"].cast(pa.int64()).to_pylist() == \
        [(start + k * 10_000) // 100_000 * 100 for k in range(n)]


@pytest.mark.parametrize("what, options, chunks, parts", [
    # 1,000 rows, one every 10 ms from 09:00:00 UTC: ten seconds
    ("max rows", dict(max_rows=300), None, [300, 300, 300, 100]),
    ("rotation period, aligned", dict(rotate=4.0), None, [400, 400, 200]),
    ("product table", dict(), "table", [500, 500]),
    ("midnight", dict(), "midnight", [400, 600]),
])
def test_parts_close_at_their_rows_period_date_and_product_table(tmp_path, what, options, chunks, parts):
    start = ns_of("UTC", 2024, 1, 2, 9, 0, 0)
    if chunks == "midnight":
        start = ns_of("UTC", 2024, 1, 2, 23, 59, 56)
    rows = steady(1000, start, step_ns=10 * MS)
    other = dict(PRODUCTS)
    other[SEQS[0]] = channel.Format(4, CODES[0])   # a new exponent for one product
    with Archive(tmp_path, tz="UTC", flush=None, live=False, **options) as a:
        for k, b in enumerate(batches_of(rows, max_rows=100)):
            a.write("i020", b, other if chunks == "table" and k >= 5 else PRODUCTS)
        assert a.counts["i020"].rows == 1000
    found = []
    for day, directory in layout.partitions(layout.feed_dir(tmp_path, "i020")):
        for name in layout.parts(directory):
            f = pq.ParquetFile(directory / name)
            found.append(f.metadata.num_rows)
            first = f.read(columns=["receive_time"])["receive_time"][0].value
            assert name == layout.part_name(first, 0)
            exponents = {p["code"]: p["exponent"] for p in json.loads(f.schema_arrow.metadata[b"tickwire.products"])}
            assert exponents[CODES[0]] == (4 if chunks == "table" and len(found) == 2 else PRODUCTS[SEQS[0]].divisor)
    assert found == parts
    assert read_all(tmp_path)["receive_time"].cast(pa.int64()).to_pylist() == [ns for ns, _ in rows]


# --- time zones and the midnight rule --------------------------------------------------------------

# (zone, local receive time of the first row, rows, step, delay of the event before its receive time)
TIME_CASES = {
    "midnight, events on time": ("Asia/Taipei", (2024, 1, 2, 23, 59, 59), 20, 100 * MS, 0),
    "midnight, events two seconds late": ("Asia/Taipei", (2024, 1, 2, 23, 59, 59), 20, 100 * MS, 2000 * MS),
    "midnight, a sender's clock ahead": ("UTC", (2024, 1, 2, 23, 59, 59), 20, 100 * MS, -1500 * MS),
    "midnight west of UTC": ("America/New_York", (2024, 1, 2, 23, 59, 59), 20, 100 * MS, 500 * MS),
    "clocks go back (an hour twice)": ("America/New_York", (2024, 11, 3, 1, 59, 58), 40, 100 * MS, 300 * MS),
    "clocks go forward": ("America/New_York", (2024, 3, 10, 1, 59, 58), 40, 100 * MS, 300 * MS),
    "half-hour zone": ("Asia/Kolkata", (2024, 6, 30, 23, 59, 59), 20, 100 * MS, 0),
}


@pytest.mark.parametrize("zone, first, n, step, delay", TIME_CASES.values(), ids=TIME_CASES.keys())
def test_event_time_and_date_partition_in_the_market_zone(tmp_path, zone, first, n, step, delay):
    start = ns_of(zone, *first)
    receive = [start + k * step for k in range(n)]
    sent = [ns - delay for ns in receive]
    with Archive(tmp_path, tz=zone, flush=None) as a:
        for b in batches_of(trades(receive, [tod_us(zone, ns) for ns in sent], zone=zone), max_rows=7):
            a.write("i020", b, PRODUCTS)
    table = read_all(tmp_path).sort_by("receive_time")
    assert table["event_time"].type == pa.timestamp("us", tz=zone)
    # the instant each record was sent, to the 100 µs of its time of day
    assert table["event_time"].cast(pa.int64()).to_pylist() == [ns // 100_000 * 100 for ns in sent]
    tz = zoneinfo.ZoneInfo(zone)
    want_dates = [datetime.datetime.fromtimestamp(ns / 1e9, tz).date() for ns in receive]
    assert table["date"].to_pylist() == want_dates
    assert len(set(want_dates)) == 2 or "clocks" in zone or zone == "America/New_York"


def test_a_feed_without_event_time_has_null_event_times(tmp_path):
    kbar = [(ns_of("UTC", 2024, 1, 2, 9, 0, k), records.kbar(SEQS[k % 3], "2024/01/02 09:00:00", 1, 2, 1, 2, k))
            for k in range(5)]
    with Archive(tmp_path, tz="Europe/Paris", flush=None) as a:
        for b in batches_of(kbar, feed="kbar"):
            a.write("kbar", b, PRODUCTS)
    table = read_all(tmp_path, "kbar")
    assert table.num_rows == 5 and table["event_time"].null_count == 5
    assert table["event_time"].type == pa.timestamp("us", tz="Europe/Paris")


def test_a_batch_without_receive_times_is_refused(tmp_path):
    got, _ = channel._decode_records("i020", b"".join(r for _, r in steady(3, 0)), PRODUCTS)
    with Archive(tmp_path, tz="UTC", flush=None) as a:
        with pytest.raises(ValueError, match="receive_time"):
            a.write("i020", got[0], PRODUCTS)


# --- gaps -----------------------------------------------------------------------------------------

def test_gaps_are_files_of_their_own_dataset(tmp_path):
    detected = ns_of("Asia/Taipei", 2024, 1, 3, 0, 0, 1) / 1e9
    with Archive(tmp_path, tz="Asia/Taipei", flush=None) as a:
        a.gap(FeedGap("i020", detected - 2.5, detected, detected + 4, "stall", 3, 1))
        a.gap(FeedGap("i080", None, detected - 10, None, "refused", 7, 0))
        assert a.counts["i020"].gaps == 1
    table = duckdb.sql(f"select * from read_parquet('{tmp_path}/_gaps/**/*.parquet', "
                       f"hive_partitioning=true) order by detected").to_arrow_table()
    rows = table.to_pylist()
    assert [r["feed"] for r in rows] == ["i080", "i020"]
    assert [str(r["date"]) for r in rows] == ["2024-01-02", "2024-01-03"]   # the zone's dates
    assert rows[1]["reason"] == "stall" and rows[1]["records_dropped"] == 1 and rows[1]["attempts"] == 3
    assert rows[1]["resumed"].timestamp() == pytest.approx(detected + 4)
    assert rows[0]["resumed"] is None and rows[0]["last_data"] is None
    assert info(tmp_path).gaps_by_feed == {"i020": 1, "i080": 1}


# --- the lock --------------------------------------------------------------------------------------

def test_one_writer_at_a_time(tmp_path, capsys):
    with Archive(tmp_path, tz="UTC") as first:
        with pytest.raises(Locked, match="being written by process"):
            Archive(tmp_path, tz="UTC")
        with pytest.raises(Locked):
            repair(tmp_path)
        code = main(["archive", str(tmp_path), "i020", "--duration", "1"])
        err = capsys.readouterr().err
        assert code == exits.ERROR and err.count("\n") == 1, err
        assert err.startswith("tickwire archive: error: ") and f"process {os.getpid()}" in err
        assert main(["dataset", "repair", str(tmp_path)]) == exits.ERROR
        first.write("i020", batches_of(steady(3, ns_of("UTC", 2024, 1, 2)))[0], PRODUCTS)
    capsys.readouterr()
    with Archive(tmp_path, tz="UTC"):   # free again
        pass
    assert read_all(tmp_path).num_rows == 3


# --- kill -9 at random moments, then repair --------------------------------------------------------

CHILD = r"""
import sys, time
import channel
from tickwire.archive import Archive
from tickwire.sim import launcher

root, seed, flush = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
stack = launcher.market(seed=seed, rate=3000.0, speed=1.0)
with stack, stack.environment():
    ch = channel.Channel(*stack.address, "demo", "demo-password")
    ch.set_product_info("I020", ["AAA", "ZX01", "QVWJ42"])
    rows = 0
    with Archive(root, tz="Asia/Taipei", rotate=0.4, max_rows=700, flush=flush, row_group=256) as a:
        for batch in ch.batches("i020", max_rows=300, max_wait=0.02, receive_time=True):
            print("handing", time.time(), rows + len(batch), flush=True)
            a.write("i020", batch, ch.products)
            rows += len(batch)
            print("handed", time.time(), rows, flush=True)
"""

FLUSH = 0.2


@pytest.mark.parametrize("seed, recover", [(1, "repair"), (2, "repair"), (3, "next archive"),
                                            (4, "repair"), (5, "next archive")])
def test_kill_9_at_random_moments_loses_at_most_the_flush_window(tmp_path, seed, recover):
    """A child writes the simulator's trades into an archive and is killed at a random moment
    (kills land in row groups, rotations, renames, flushes); what survives is each product's
    running totals without a hole or a repeat, and no fewer rows than the child had handed over
    a flush period (and some slack for a busy machine) before the kill."""
    script = tmp_path / "child.py"
    script.write_text(CHILD, encoding="utf-8")
    root = tmp_path / "data"
    rng = random.Random(seed)
    for round_ in range(2):   # two runs into fresh directories, each killed
        target = root / str(round_)
        proc = children.popen([sys.executable, str(script), str(target), str(seed), str(FLUSH)],
                              stdout=subprocess.PIPE, text=True)
        reports = []
        first = proc.stdout.readline()
        assert first, "the child ended before writing"
        reports.append(first)
        time.sleep(rng.uniform(0.2, 1.5))   # a random moment to kill at
        killed_at = time.time()
        proc.send_signal(signal.SIGKILL)
        rest, _ = proc.communicate(timeout=30)
        reports += rest.splitlines()
        said = [line.split() for line in reports if line.strip()]
        handing = [int(w[2]) for w in said if len(w) == 3 and w[0] == "handing"]
        handed = [(float(w[1]), int(w[2])) for w in said if len(w) == 3 and w[0] == "handed"]
        if recover == "repair":
            done = repair(target)
        else:
            with Archive(target, tz="Asia/Taipei", flush=None) as a:
                done = a.repaired
        files_before = files_under(target)
        assert [f for f in files_before if f.endswith((".journal", ".tmp"))] == []
        try:
            table = read_all(target)
        except FileNotFoundError:   # killed before a single flush
            got, counts = 0, {}
        else:
            got, counts = table.num_rows, check_chains(table)
        assert got <= handing[-1]
        safe = [n for t, n in handed if t <= killed_at - FLUSH - 1.0]
        assert got >= (safe[-1] if safe else 0), (got, handed[-5:], killed_at, done)
        assert sum(counts.values()) == got
        # the repair's result is stable: running it again changes nothing
        assert not repair(target) and files_under(target) == files_before


def test_repair_keeps_the_whole_batches_of_a_cut_journal_and_drops_stale_ones(tmp_path):
    """A journal cut at any byte gives the whole batches before the cut; a journal whose part is
    already in place is dropped; temporary parts are removed."""
    start = ns_of("UTC", 2024, 1, 2, 9)
    rows = steady(50, start)
    src = tmp_path / "src"
    with Archive(src, tz="UTC", flush=3600, row_group=16, live=False) as a:
        for b in batches_of(rows, max_rows=10):
            a.write("i020", b, PRODUCTS)
        a.flush()
        # the files of the open part, as a writer killed now would leave them
        directory = layout.date_dir(layout.feed_dir(src, "i020"), datetime.date(2024, 1, 2))
        journal = next(directory.glob("_*.journal"))
        data = journal.read_bytes()
        temp = next(directory.glob("_*.tmp"))
        part = layout.part_of_journal(journal.name)
    sizes = []
    for cut in sorted({0, 1, 7, len(data) // 3, len(data) // 2, len(data) - 9, len(data) - 1, len(data)}):
        target = tmp_path / f"cut{cut}"
        d = layout.date_dir(layout.feed_dir(target, "i020"), datetime.date(2024, 1, 2))
        d.mkdir(parents=True)
        (d / journal.name).write_bytes(data[:cut])
        (d / temp.name).write_bytes(b"PAR1 half a part")
        done = repair(target)
        assert files_under(target) == sorted(
            ["_lock", "_writer"] + ([f"feed=i020/date=2024-01-02/{part}"] if done.journals else []))
        got = read_all(target).num_rows if done.journals else 0
        assert got % 10 == 0 and done.rows == got
        sizes.append(got)
        if got:
            assert read_all(target)["total_volume"].to_pylist() == \
                read_all_rows(rows)[:got]
    assert sizes[0] == 0 and sizes[-1] == 50 and sizes == sorted(sizes) and 0 < sizes[3] < 50
    # the writer died after the rename, before removing the journal
    stale = tmp_path / "stale"
    d = layout.date_dir(layout.feed_dir(stale, "i020"), datetime.date(2024, 1, 2))
    d.mkdir(parents=True)
    (d / journal.name).write_bytes(data)
    with Archive(tmp_path / "whole", tz="UTC", flush=None) as w:
        for b in batches_of(rows[:20]):
            w.write("i020", b, PRODUCTS)
    whole = next(pathlib.Path(tmp_path / "whole").rglob("part-*.parquet"))
    (d / part).write_bytes(whole.read_bytes())
    done = repair(stale)
    assert (done.journals, done.dropped) == (0, 1)
    assert read_all(stale).num_rows == 20


def read_all_rows(chunks):
    """The running totals of trade chunks, in order."""
    return [r["total_volume"] for b in batches_of(chunks) for r in pa.record_batch(b).to_pylist()]


# --- export of a capture to the layout --------------------------------------------------------------

def two_connection_capture(path, n=(10, 8), cut=False, damage=False):
    """A capture of a reconnecting client: two connections of the i020 feed, the first's last
    record cut short when ``cut``."""
    from tickwire.capture import CaptureWriter

    subscribed = [(MARKET_CATALOGUE[c][1], c) for c in CODES]
    with open(path, "wb") as f:
        w = CaptureWriter(f, "127.0.0.1:9000")
        totals = {seq: 0 for seq in SEQS}
        for conn, count in enumerate(n):
            w.write("O", conn)
            w.write("L", conn)
            w.write("R", conn, b"1")
            w.write_json("C", conn, {"text": "I020"})
            w.write("R", conn, b"1")
            w.write_json("S", conn, {"records": subscribed})
            w.write("R", conn, b"1")
            rows = [[c, MARKET_CATALOGUE[c][0], MARKET_CATALOGUE[c][1]] for c in CODES]
            w.write_json("P", conn, {"rows": rows})
            for _, rec in trades(range(count), totals=totals):
                w.write("F", conn, rec)
            if cut and conn == 0:
                w.write("F", conn, rec[:9])
            w.write_json("X", conn, {"by": "server"})
        if damage:
            f.write(b"\x00" * 30)   # garbage after the last entry, no closing entry
        else:
            w.close()
    return path


@pytest.mark.parametrize("cut, damage", [(False, False), (True, False), (False, True)])
def test_export_of_a_capture_writes_the_layout_every_connection_and_the_gap(tmp_path, capsys, cut, damage):
    path = two_connection_capture(tmp_path / "day.twcap", cut=cut, damage=damage)
    out = tmp_path / "data"
    code = main(["export", str(path), "--to", f"{out}/", "--tz", "Asia/Taipei"])
    captured = capsys.readouterr()
    assert captured.out == ""
    if damage:
        assert code == exits.DAMAGED and captured.err.count("\n") == 1
        assert captured.err.startswith("tickwire export: warning: damaged capture")
    else:
        assert (code, captured.err) == (0, "")
    table = read_all(out)
    assert table.num_rows == 18
    assert check_chains(table) == {"AAA": 7, "ZX01": 6, "QVWJ42": 5}
    mine = tickwire.capture_batches(path, "i020")
    assert table["receive_time"].cast(pa.int64()).to_pylist() == \
        [r["receive_time"] for b in mine.batches for r in pa.record_batch(b).to_pylist()]
    gaps = duckdb.sql(f"select * from read_parquet('{out}/_gaps/*/*.parquet')").to_arrow_table().to_pylist()
    assert len(gaps) == 1 and gaps[0]["feed"] == "i020" and gaps[0]["reason"] == "closed"
    assert gaps[0]["records_dropped"] == (1 if cut else 0)
    last, first = table["receive_time"][9].value, table["receive_time"][10].value
    assert gaps[0]["detected"].timestamp() == pytest.approx(last / 1e9)
    assert gaps[0]["resumed"].timestamp() == pytest.approx(first / 1e9)
    # a dataset is added to only with --force
    assert main(["export", str(path), "--to", str(out)]) == exits.ERROR
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "give --force" in err
    assert main(["export", str(path), "--to", str(out), "--force"]) == (exits.DAMAGED if damage else 0)
    assert read_all(out).num_rows == 36


def test_export_usage_with_a_file_and_with_a_directory(tmp_path, capsys):
    path = two_connection_capture(tmp_path / "day.twcap")
    assert main(["export", str(path), "--to", str(tmp_path / "t.parquet")]) == exits.USAGE
    assert main(["export", str(path), "--feed", "i020", "--to", str(tmp_path / "t.parquet"),
                 "--tz", "UTC"]) == exits.USAGE
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and "--feed is required" in err[0] and "--tz only applies" in err[1]
    with pytest.raises(SystemExit) as exc:
        main(["export", str(path), "--to", f"{tmp_path}/d/", "--tz", "Mars/Olympus"])
    assert exc.value.code == exits.USAGE
    assert "unknown time zone" in capsys.readouterr().err


# --- compaction ------------------------------------------------------------------------------------

def small_parts(root, days=2, per_day=3000, max_rows=150, zone="UTC"):
    """An archive of many small parts over ``days`` dates; the rows written."""
    chunks = []
    totals = {seq: 0 for seq in SEQS}
    for d in range(days):
        start = ns_of(zone, 2024, 1, 2 + d, 9)
        chunks += trades([start + k * 10 * MS for k in range(per_day)], totals=totals, zone=zone)
    with Archive(root, tz=zone, max_rows=max_rows, flush=None, live=False) as a:
        for b in batches_of(chunks, max_rows=500):
            a.write("i020", b, PRODUCTS)
    return len(chunks)


def test_compaction_merges_parts_keeps_every_row_and_never_reuses_a_name(tmp_path):
    n = small_parts(tmp_path)
    before = read_all(tmp_path)
    names_before = {p.name for p in tmp_path.glob("feed=*/date=*/part-*.parquet")}
    assert len(names_before) == 40
    done = compact(tmp_path, grace=0, target_rows=1000)
    assert (done.partitions, done.parts_before, done.parts_after, done.rows) == (2, 40, 6, n)
    after = read_all(tmp_path)
    assert after.to_pylist() == before.to_pylist()
    names_after = {p.name for p in tmp_path.glob("feed=*/date=*/part-*.parquet")}
    assert not names_after & names_before and all(PART.fullmatch(x) for x in names_after)
    for day, directory in layout.partitions(layout.feed_dir(tmp_path, "i020")):
        names = layout.parts(directory)
        firsts = [pq.read_table(directory / x, columns=["receive_time"])["receive_time"][0].value
                  for x in names]
        assert firsts == sorted(firsts) and [layout.parse_part(x)[0] for x in names] == firsts
    # compact again: nothing to do
    again = compact(tmp_path, grace=0, target_rows=1000)
    assert again.partitions == 0
    compaction.remove_replaced(tmp_path, done.keep_until_ns)
    assert not list((tmp_path / "_trash").iterdir())


def test_a_dataset_listed_before_compaction_reads_every_row_once_until_the_grace_ends(tmp_path):
    n = small_parts(tmp_path, days=1)
    listed = dataset(tmp_path, "i020")
    done = compact(tmp_path, grace=30, target_rows=1000)
    assert done.parts_after == 3
    table = listed.to_table()   # its parts are gone from the partition: read from the trash
    assert table.num_rows == n and check_chains(table)
    assert dataset(tmp_path, "i020").to_table().num_rows == n
    assert len(listed.files) == 20 and len(dataset(tmp_path, "i020").files) == 3
    compaction.remove_replaced(tmp_path, 0)   # not expired yet: kept
    assert len(list((tmp_path / "_trash").iterdir())) == 1


def test_readers_in_a_loop_during_compaction_see_every_row_once(tmp_path):
    """tickwire.dataset, DuckDB's and polars' globs read in loops while the partitions are
    compacted. Every read that returns has every row once; the datasets never fail; a glob
    reader whose query lists a partition just before its swap and opens a part just after may
    fail to find it (that reader sees the file missing, never a row twice), and is rerun."""
    n = small_parts(tmp_path, days=3, per_day=4000, max_rows=100)
    glob = f"{tmp_path}/feed=i020/**/*.parquet"
    stop = threading.Event()
    results = {"dataset": [], "duckdb": [], "polars": []}
    errors = {"dataset": [], "duckdb": [], "polars": []}

    def read_dataset():
        t = dataset(tmp_path, "i020").to_table(columns=["code", "total_volume"])
        return t.num_rows, len(set(zip(t["code"].to_pylist(), t["total_volume"].to_pylist())))

    def read_duckdb(con=duckdb.connect()):
        return con.execute(f"select count(*), count(distinct (code, total_volume)) from "
                           f"read_parquet('{glob}', hive_partitioning=true)").fetchone()

    def read_polars():
        t = pl.scan_parquet(glob).select(["code", "total_volume"]).collect()
        return t.height, t.unique().height

    def loop(name, read):
        deadline = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                results[name].append(read())
            except Exception as exc:  # noqa: BLE001 - collected and judged below
                errors[name].append(exc)

    threads = [threading.Thread(target=loop, args=item) for item in
               [("dataset", read_dataset), ("duckdb", read_duckdb), ("polars", read_polars)]]
    for t in threads:
        t.start()

    def wait_for(ready):
        deadline = time.monotonic() + 60
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.01)

    wait_for(lambda: all(results.values()))   # every reader read the partitions as they were
    done = compact(tmp_path, grace=60, target_rows=1000)
    counts = {name: len(r) for name, r in results.items()}
    wait_for(lambda: all(len(results[name]) >= counts[name] + 3 for name in results))   # and are
    stop.set()
    for t in threads:
        t.join(60)
    assert done.partitions == 3 and done.parts_after == 12
    for name, got in results.items():
        assert got and set(got) == {(n, n)}, (name, set(got))
    assert errors["dataset"] == []
    for name in ("duckdb", "polars"):
        for exc in errors[name]:
            assert re.search(r"[Nn]o such file|not found|Cannot open", str(exc)), (name, exc)


def test_compaction_leaves_a_live_writer_its_dates_and_waits_for_any_other(tmp_path, capsys):
    small_parts(tmp_path, days=2)
    today = datetime.datetime.now(datetime.timezone.utc)
    with Archive(tmp_path, tz="UTC", live=True) as live:
        live.write("i020", batches_of(steady(5, time.time_ns()))[0], PRODUCTS)
        done = compact(tmp_path, grace=0, target_rows=1000)
        assert (done.partitions, done.busy) == (2, 1)
        assert len(layout.parts(layout.date_dir(layout.feed_dir(tmp_path, "i020"), today.date()))) == 0
    with Archive(tmp_path, tz="UTC", live=False):
        with pytest.raises(Locked, match="may write any date"):
            compact(tmp_path)
        assert main(["dataset", "compact", str(tmp_path)]) == exits.ERROR
        assert capsys.readouterr().err.count("\n") == 1
    assert read_all(tmp_path).num_rows == 6005


# --- reading ---------------------------------------------------------------------------------------

def test_duckdb_polars_pyarrow_and_pandas_read_the_same_rows(tmp_path):
    zone = "Asia/Taipei"
    n = small_parts(tmp_path, days=2, per_day=500, zone=zone)
    mine = dataset(tmp_path, "i020").to_table().sort_by("receive_time")
    assert mine.num_rows == n and mine["date"].type == pa.date32()
    con = duckdb.connect()
    con.execute("set TimeZone = 'UTC'")
    ddb = con.sql(f"select * from read_parquet('{tmp_path}/feed=i020/**/*.parquet', "
                      f"hive_partitioning=true) order by receive_time").to_arrow_table()
    assert ddb.num_rows == n
    assert ddb["event_time"].cast(pa.int64()).equals(mine["event_time"].cast(pa.int64()))
    assert [str(d) for d in ddb["date"].to_pylist()] == [str(d) for d in mine["date"].to_pylist()]
    assert ddb["price"].equals(mine["price"]) and ddb["code"].cast(pa.string()).equals(mine["code"].cast(pa.string()))
    frame = pl.scan_parquet(f"{tmp_path}/feed=i020/**/*.parquet", hive_partitioning=True) \
        .sort("receive_time").collect()
    assert frame.height == n and frame["date"].dtype == pl.Date
    assert frame.schema["event_time"] == pl.Datetime("us", zone)
    assert frame["total_volume"].to_list() == mine["total_volume"].to_pylist()
    pandas = datasets(tmp_path)["i020"].to_table().to_pandas()
    assert str(pandas["event_time"].dtype) == f"datetime64[us, {zone}]"
    assert str(pandas["receive_time"].dtype) == "datetime64[ns, UTC]"
    assert len(pandas) == n


def test_dataset_info_and_a_feed_with_no_parts(tmp_path, capsys):
    n = small_parts(tmp_path, days=2, per_day=300)
    with Archive(tmp_path, tz="UTC", flush=None) as a:
        a.gap(FeedGap("i020", None, 1.7e9, 1.7e9 + 1, "reset", 1, 0))
    assert main(["dataset", "info", str(tmp_path)]) == 0
    out = capsys.readouterr().out.splitlines()
    size = sum(p.stat().st_size for p in tmp_path.rglob("part-*.parquet"))
    assert out == [f"i020: {n} rows, 4 parts, 2 date(s) (2024-01-02 to 2024-01-03), {size} bytes",
                   "gaps: 1 (i020 1)"]
    with pytest.raises(FileNotFoundError):
        dataset(tmp_path, "i080")
    assert list(datasets(tmp_path)) == ["i020"]
    assert main(["dataset", "info", str(tmp_path / "none")]) == exits.ERROR


# --- the command --------------------------------------------------------------------------------------

def test_archive_records_two_feeds_from_the_simulator(tmp_path, capsys):
    out = tmp_path / "data"
    code = main(["archive", str(out), "i020,i080", "--duration", "1.5", "--speed", "20", "--seed", "3",
                 "--tz", "Asia/Taipei", "--rotate", "1s"])
    captured = capsys.readouterr()
    assert code == 0 and captured.out == ""
    summary = captured.err.splitlines()[-1]
    assert re.fullmatch(r"tickwire archive: i020 \d+ rows in \d+ parts?, i080 \d+ rows in \d+ parts?; 0 gaps, 0 records dropped", summary)
    sets = datasets(out)
    assert sorted(sets) == ["i020", "i080"]
    for feed, ds in sets.items():
        table = ds.to_table()
        assert table.num_rows > 0 and f"{feed} {table.num_rows} rows" in summary
        assert table.schema.field("event_time").type == pa.timestamp("us", tz="Asia/Taipei")
    check_chains(sets["i020"].to_table())
    assert [f for f in files_under(out) if f.endswith((".journal", ".tmp"))] == []


def test_archive_keeps_rows_across_reconnections_and_records_the_gaps(tmp_path, capsys, quote_server,
                                                                       web_api, monkeypatch):
    from tickwire.sim.quote_server import Faults

    web_api.catalogue.update(MARKET_CATALOGUE)
    recs = [rec for _, rec in steady(60, 0)]
    server = quote_server(feed=recs, feed_delay=0.02, faults=Faults(cut_every=20))
    monkeypatch.setenv("TICKWIRE_PASSWORD", "demo-password")
    out = tmp_path / "data"
    code = main(["archive", str(out), "i020", "--host", "127.0.0.1", "--port", str(server.address[1]),
                 "--account", "demo", "--products", "AAA,ZX01,QVWJ42", "--max-retries", "2",
                 "--stall", "1", "--tz", "UTC"])
    captured = capsys.readouterr()
    assert code == exits.RETRIES and captured.out == ""
    table = read_all(out)
    assert table.num_rows == 60 and check_chains(table)
    gaps = duckdb.sql(f"select * from read_parquet('{out}/_gaps/*/*.parquet')").to_arrow_table()
    assert len(gaps) >= 3 and set(gaps["feed"].to_pylist()) == {"i020"}
    assert captured.err.count("gap: ") == len(gaps)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_and_sigterm_close_the_parts_and_print_a_summary(tmp_path, sig):
    from test_cli import finish, spawn

    out = tmp_path / "data"
    proc = spawn("archive", str(out), "i020,kbar", "--speed", "20", "--stats", "--tz", "UTC")
    try:
        for line in proc.stderr:   # the status lines, once a second: wait for rows
            if re.search(r"i020 [1-9]\d* rows", line):
                break
        proc.send_signal(sig)
        assert proc.wait(timeout=30) == exits.INTERRUPTED
        last = proc.stderr.read().splitlines()[-1]
    finally:
        finish(proc)
    m = re.fullmatch(r"tickwire archive: interrupted: i020 (\d+) rows in 1 part, kbar (\d+) rows in "
                     r"1 part; 0 gaps, 0 records dropped", last)
    assert m, last
    assert read_all(out).num_rows == int(m.group(1)) > 0
    assert read_all(out, "kbar").num_rows == int(m.group(2))
    assert [f for f in files_under(out) if f.endswith((".journal", ".tmp"))] == []


@pytest.mark.quick
@pytest.mark.parametrize("argv", [
    ["archive", "d", "i999"],
    ["archive", "d", "i020,i020"],
    ["archive", "d", "i020", "--rotate", "0"],
    ["archive", "d", "i020", "--rotate", "5x"],
    ["archive", "d", "i020", "--max-rows", "0"],
    ["archive", "d", "i020", "--tz", "Nowhere/Town"],
    ["archive", "d", "i020", "--port", "9000"],
    ["archive", "d", "i020", "--host", "h", "--port", "9", "--account", "a"],
    ["archive", "d", "i020", "--host", "h", "--port", "9", "--account", "a", "--products", "AAA", "--seed", "1"],
    ["dataset", "compact", "d", "--date", "yesterday"],
    ["dataset", "compact", "d", "--grace", "-1"],
    ["dataset", "vacuum", "d"],
])
def test_usage_errors_exit_2_with_one_line(capsys, argv):
    with pytest.raises(SystemExit) as exc:
        code = main(argv)
        raise SystemExit(code)
    assert exc.value.code == exits.USAGE
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    assert captured.err.startswith(f"tickwire {argv[0]}")


@pytest.mark.quick
@pytest.mark.parametrize("command", [["archive"], ["dataset"]])
def test_help_has_examples_and_the_exit_statuses(capsys, command):
    with pytest.raises(SystemExit) as exc:
        main(command + ["--help"])
    assert exc.value.code == 0
    out = capsys.readouterr().out
    assert "examples:" in out and exits.help_text() in out


def test_importing_tickwire_leaves_pyarrow_alone():
    done = subprocess.run([sys.executable, "-c", "import sys, tickwire, tickwire.archive, tickwire.main; "
                           "tickwire.dataset; print('pyarrow' in sys.modules)"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "False\n"), done.stderr


# --- the documentation's examples ---------------------------------------------------------------------

def doc_blocks(heading):
    text = (ROOT / "docs" / "archive.md").read_text(encoding="utf-8")
    section = text.split(heading, 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_archive_reading_examples_run_over_two_days(tmp_path):
    small_parts(tmp_path / "data", days=2, per_day=300)
    blocks = doc_blocks("## Reading the archive")
    assert len(blocks) >= 3
    for code in blocks:
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), code + done.stderr
        assert done.stdout.strip(), code
