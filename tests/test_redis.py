"""Fan-out through Redis Streams, against a real redis-server (tests/redis_fixtures.py)."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Iterator, List

import pytest
import redis as redis_py

import children
import samples
from redis_fixtures import (ACL_PASSWORD, ACL_USER, RedisClusterNodes, RedisServer, acl_server,
                            free_port, tls_folder)
from tickwire import feeds
from tickwire.redis import Publisher, Values, subscribe
from tickwire.session import Gap

ROOT = Path(__file__).resolve().parent.parent
KEY = "tickwire:i020"
FAST = ["--rate", "100000", "--speed", "100000"]
WAIT = 60.0


@pytest.fixture
def redis_server(tmp_path: Path) -> Iterator[RedisServer]:
    server = RedisServer(tmp_path / "redis").start()
    yield server
    server.stop()


def _env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    return env


def tickwire(*args: str, **kw: object) -> subprocess.Popen:
    return children.popen([sys.executable, "-m", "tickwire", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=_env(), cwd=ROOT, **kw)


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tickwire", *args], capture_output=True,
                          text=True, env=_env(), cwd=ROOT, timeout=WAIT)


def sim_lines(seed: int, count: int, rate: str = FAST[1]) -> List[str]:
    """The lines of a seeded run (the rate shapes the market; the speed does not)."""
    out = run("stream", "i020", "--seed", str(seed), "--count", str(count), "--rate", rate,
              "--speed", "100000")
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def stored(url: str, key: str = KEY) -> List[dict]:
    client = redis_py.Redis.from_url(url)
    try:
        return [{k.decode(): v.decode() for k, v in fields.items()}
                for _, fields in client.xrange(key)]
    finally:
        client.close()


def wait_for_entries(url: str, n: int, publisher: subprocess.Popen) -> None:
    """Until the stream holds n entries (the publisher still running)."""
    client = redis_py.Redis.from_url(url)
    deadline = time.monotonic() + WAIT
    try:
        while client.xlen(KEY) < n:
            assert time.monotonic() < deadline and publisher.poll() is None
            time.sleep(0.05)
    finally:
        client.close()


def test_two_groups_receive_the_simulator_run(redis_server: RedisServer) -> None:
    url, count = redis_server.url, 400
    consumers = [tickwire("consume", url, "i020", "--group", g, "--start", "0",
                          "--count", str(count)) for g in ("g1", "g2")]
    pub = run("stream", "i020", "--seed", "5", "--count", str(count), *FAST, "--to", url)
    assert pub.returncode == 0, pub.stderr
    assert pub.stdout == ""  # the records went to Redis, not to stdout
    outs = [c.communicate(timeout=WAIT) for c in consumers]
    expected = sim_lines(5, count)
    assert len(expected) == count
    for (out, err), c in zip(outs, consumers):
        assert c.returncode == 0, err
        assert out.splitlines() == expected
    entries = stored(url)
    assert [e["line"] for e in entries] == expected
    # t: the receive time in ns, rising; v: the typed values in line order
    times = [int(e["t"]) for e in entries]
    assert times == sorted(times) and abs(times[0] / 1e9 - time.time()) < 600
    first = json.loads(entries[0]["v"])
    code, match_time, _, price, volume, *_rest, side = first
    assert expected[0].split(",")[:2] == [code, match_time]
    assert isinstance(price, float) and isinstance(volume, int) and isinstance(side, str)


@pytest.mark.parametrize("feed", ["i080", "kbar", "i060", "f04"])
def test_typed_values_follow_the_feed_registry(redis_server: RedisServer, feed: str) -> None:
    pub = run("stream", feed, "--seed", "2", "--count", "30", *FAST, "--to", redis_server.url)
    assert pub.returncode == 0, pub.stderr
    entries = stored(redis_server.url, "tickwire:" + feed)
    assert len(entries) == 30
    registry = feeds.get(feed)
    for e in entries:
        pairs = registry.split(e["line"])
        values = json.loads(e["v"])
        assert len(values) == len(pairs)
        for (name, text), value in zip(pairs, values):
            assert re.fullmatch(feeds.IDENTIFIER, name), name
            kind = registry.field_of(name).kind
            if kind == feeds.INTEGER:
                assert value == (int(text) if text else None)
            elif kind == feeds.PRICE:
                assert value == float(text) and isinstance(value, float)
            else:
                assert value == text


#: the stream command with the reading back of a line's text refused: v must come from the
#: lines' typed values
NO_READING_BACK = """
import sys
from tickwire.redis import values

def refused(self, line):
    raise AssertionError("a line was read back from its text: " + line)

values.Values.json = values.Values.values = values.Values.names = refused
from tickwire.main import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("feed", ["i020", "i060", "f06", "f03"])
def test_the_stream_command_writes_v_from_the_typed_values(redis_server: RedisServer,
                                                           feed: str) -> None:
    """Line entries of ``stream --to`` take ``v`` from the typed values the reader gives each
    line (its process refuses to read a line's text back), and ``v`` is what reading the line
    back gives."""
    pub = subprocess.run([sys.executable, "-c", NO_READING_BACK, "stream", feed, "--seed", "3",
                          "--count", "40", *FAST, "--to", redis_server.url],
                         capture_output=True, text=True, env=_env(), cwd=ROOT, timeout=WAIT)
    assert pub.returncode == 0, pub.stderr
    entries = stored(redis_server.url, "tickwire:" + feed)
    assert len(entries) == 40
    reading = Values(feeds.get(feed))
    assert [json.loads(e["v"]) for e in entries] == [json.loads(reading.json(e["line"]))
                                                    for e in entries]


def test_a_line_put_with_its_values_is_never_read_back(redis_server: RedisServer) -> None:
    """``put(line, t, values)`` writes ``v`` from the values: a K-bar label holding a comma
    keeps its place, where reading the line back (the fallback of a line put alone) cannot
    tell the fields apart."""
    sample = samples.first("kbar")
    row = ("ab,cdefghijklmnopqr",) + tuple(sample.row.values())[1:]
    line = ",".join([row[0], *sample.line.split(",")[1:]])
    pub = Publisher(redis_server.url, feeds.get("kbar")).start()
    pub.put(line, 1_700_000_000_000_000_000, values=row)
    pub.put(line, 1_700_000_000_000_000_001)
    pub.close()
    with_values, alone = (json.loads(e["v"]) for e in stored(redis_server.url, "tickwire:kbar"))
    assert with_values == list(row)
    assert alone == json.loads(Values(feeds.get("kbar")).json(line)) != with_values


def test_typed_fields_of_a_record_cut_short(redis_server: RedisServer) -> None:
    """A record cut short before its side: its line drops the side, its values keep it as None,
    and ``subscribe(fields=True)`` names them by the feed's whole line."""
    sample = samples.first("i020")
    line = sample.line.rsplit(",", 1)[0]
    row = tuple(sample.row.values())[:-1] + (None,)
    pub = Publisher(redis_server.url, feeds.get("i020")).start()
    pub.put(line, 1_700_000_000_000_000_000, values=row)
    pub.close()
    items = subscribe(redis_server.url, "i020", start="0", fields=True)
    got = next(items)
    items.close()
    assert isinstance(got, dict) and got.pop("_t") == 1_700_000_000_000_000_000
    assert got == {**sample.row, "match_time": "08:45:00.123400", "send_time": "08:45:00.123500",
                   "side": None}


def test_a_killed_consumer_s_entries_are_recovered(redis_server: RedisServer) -> None:
    url = redis_server.url
    pub = run("stream", "i020", "--seed", "6", "--count", "300", *FAST, "--to", url)
    assert pub.returncode == 0, pub.stderr
    lines = [e["line"] for e in stored(url)]
    script = textwrap.dedent(f"""
        import sys, time
        from tickwire.redis import subscribe
        for n, line in enumerate(subscribe({url!r}, "i020", group="g", consumer="a", start="0")):
            print(line, flush=True)
            if n == 4:
                time.sleep(60)
    """)
    a = children.popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                       env=_env(), cwd=ROOT)
    try:
        taken = [a.stdout.readline().rstrip("\n") for _ in range(5)]  # type: ignore[union-attr]
    finally:
        a.send_signal(signal.SIGKILL)
        a.wait()
    assert taken == lines[:5]
    client = redis_py.Redis.from_url(url)
    assert client.xpending(KEY, "g")["pending"] > 0   # a took them and never acknowledged
    b = subscribe(url, "i020", group="g", consumer="b", recover=True, min_idle=0.0)
    got = [next(b) for _ in range(len(lines))]
    b.close()
    assert got == lines
    assert client.xpending(KEY, "g")["pending"] == 0
    client.close()


def test_redis_restarted_mid_stream_loses_and_repeats_nothing(redis_server: RedisServer) -> None:
    url, count = redis_server.url, 3000
    consumer = tickwire("consume", url, "i020", "--group", "g", "--start", "0",
                        "--count", str(count))
    pub = tickwire("stream", "i020", "--seed", "8", "--count", str(count), "--rate", "1000",
                   "--to", url)
    wait_for_entries(url, 500, pub)
    redis_server.restart(pause=1.0)
    _, pub_err = pub.communicate(timeout=WAIT)
    assert pub.returncode == 0, pub_err
    assert "lost" in pub_err and "is back" in pub_err
    out, err = consumer.communicate(timeout=WAIT)
    assert consumer.returncode == 0, err
    expected = sim_lines(8, count, "1000")
    entries = stored(url)
    assert [e.get("line") for e in entries] == expected   # no gap entry, nothing twice
    assert out.splitlines() == expected


def test_buffer_overflow_is_a_gap_entry(redis_server: RedisServer) -> None:
    url, count = redis_server.url, 3000
    pub = tickwire("stream", "i020", "--seed", "9", "--count", str(count), "--rate", "1000",
                   "--buffer", "100", "--to", url)
    wait_for_entries(url, 300, pub)
    redis_server.restart(pause=1.0)   # about 1000 records come meanwhile
    _, err = pub.communicate(timeout=WAIT)
    assert pub.returncode == 0, err
    entries = stored(url)
    gaps = [json.loads(e["gap"]) for e in entries if "gap" in e]
    assert len(gaps) == 1 and gaps[0]["reason"] == "buffer overflow"
    dropped = gaps[0]["records_dropped"]
    assert dropped > 0
    lines = [e["line"] for e in entries if "line" in e]
    expected = sim_lines(9, count, "1000")
    assert len(lines) + dropped == count
    # one run of records is missing, the oldest of those held while Redis was away
    at = next(i for i, (a, b) in enumerate(zip(lines, expected)) if a != b)
    assert lines == expected[:at] + expected[at + dropped:]
    # a subscriber sees the gap as a Gap, in its place
    items = subscribe(url, "i020", start="0")
    seen = [next(items) for _ in range(len(entries))]
    items.close()
    assert [type(x) for x in seen].count(Gap) == 1
    assert [x for x in seen if isinstance(x, str)] == lines


def test_buffer_overflow_with_batches_drops_whole_batches(redis_server: RedisServer) -> None:
    url, count = redis_server.url, 3000
    pub = tickwire("stream", "i020", "--seed", "9", "--count", str(count), "--rate", "1000",
                   "--buffer", "100", "--entries", "batches", "--to", url)
    wait_for_entries(url, 10, pub)
    redis_server.restart(pause=1.0)   # about 1000 rows come meanwhile; 100 may wait
    _, err = pub.communicate(timeout=WAIT)
    assert pub.returncode == 0, err
    client = redis_py.Redis.from_url(url)
    entries = [fields for _, fields in client.xrange(KEY)]
    client.close()
    gaps = [json.loads(e[b"gap"]) for e in entries if b"gap" in e]
    assert len(gaps) == 1 and gaps[0]["reason"] == "buffer overflow"
    rows = sum(int(e[b"rows"]) for e in entries if b"rows" in e)
    assert gaps[0]["records_dropped"] > 0 and rows + gaps[0]["records_dropped"] == count


def test_maxlen_bounds_the_stream(redis_server: RedisServer) -> None:
    pub = run("stream", "i020", "--seed", "4", "--count", "5000", *FAST, "--maxlen", "1000",
              "--to", redis_server.url)
    assert pub.returncode == 0, pub.stderr
    client = redis_py.Redis.from_url(redis_server.url)
    assert 1000 <= client.xlen(KEY) <= 1100
    client.close()


@pytest.mark.parametrize("entries", ["lines", "batches"])
def test_sigterm_flushes_then_exits(redis_server: RedisServer, entries: str) -> None:
    pub = tickwire("stream", "i020", "--seed", "3", "--rate", "2000", "--stats",
                   "--to", redis_server.url, "--entries", entries)
    wait_for_entries(redis_server.url, 200 if entries == "lines" else 3, pub)
    client = redis_py.Redis.from_url(redis_server.url)
    pub.send_signal(signal.SIGTERM)
    _, err = pub.communicate(timeout=WAIT)
    assert pub.returncode == 130, err
    sent = int(err.strip().splitlines()[-1].split("interrupted: ")[1].split()[0])
    records = sum(int(fields.get(b"rows", 1)) for _, fields in client.xrange(KEY))
    assert records == sent
    client.close()


@pytest.mark.parametrize("url, message", [
    ("redis://127.0.0.1:{free}/0", "Connection refused"),
    ("redis://user:hunter2@127.0.0.1:{port}/0", "invalid username-password"),
    ("http://user:hunter2@127.0.0.1:{port}/0", "bad Redis URL"),
    ("redis://127.0.0.1:{port}/zero", "bad Redis URL"),
    ("redis://127.0.0.1:99999/0", "bad Redis URL"),
    ("redis:///0", "bad Redis URL"),
])
@pytest.mark.parametrize("command", ["stream", "consume"])
def test_bad_urls_and_refusals_are_one_line(redis_server: RedisServer, url: str, message: str,
                                            command: str) -> None:
    url = url.format(free=free_port(), port=redis_server.port)
    args = (["stream", "i020", "--count", "3", "--to", url] if command == "stream"
            else ["consume", url, "i020"])
    out = run(*args)
    assert out.returncode == 1
    assert out.stdout == ""
    assert len(out.stderr.splitlines()) == 1, out.stderr
    assert out.stderr.startswith(f"tickwire {command}: error: ") and message in out.stderr
    assert "hunter2" not in out.stderr


@pytest.mark.parametrize("missing, args", [
    ("redis", ["stream", "i020", "--count", "3", "--to", "redis://127.0.0.1:1/0"]),
    ("redis", ["consume", "redis://127.0.0.1:1/0", "i020"]),
    ("pyarrow", ["stream", "i020", "--count", "3", "--to", "redis://127.0.0.1:1/0",
                 "--entries", "batches"]),
])
def test_without_an_optional_package_a_one_line_hint(missing: str, args: List[str]) -> None:
    script = (f"import sys; sys.modules[{missing!r}] = None\n"   # the import fails, as when missing
              "from tickwire.main import main; sys.exit(main(sys.argv[1:]))")
    out = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                         env=_env(), cwd=ROOT, timeout=WAIT)
    assert out.returncode == 1
    extra = "arrow" if missing == "pyarrow" else "redis"
    assert out.stderr.count("\n") == 1 and f"pip install 'tickwire[{extra}]'" in out.stderr


def test_batch_entries_read_back_into_the_simulator_lines(redis_server: RedisServer) -> None:
    url, count = redis_server.url, 3000
    pub = run("stream", "i020", "--seed", "5", "--count", str(count), *FAST, "--to", url,
              "--entries", "batches")
    assert pub.returncode == 0, pub.stderr
    expected = sim_lines(5, count)
    client = redis_py.Redis.from_url(url)
    entries = [fields for _, fields in client.xrange(KEY)]
    client.close()
    assert all(set(e) == {b"arrow", b"rows", b"t0", b"t1"} for e in entries)
    assert sum(int(e[b"rows"]) for e in entries) == count
    # the records come back as the rows of the same seeded run, in order
    got = tickwire("consume", url, "i020", "--start", "0", "--count", str(count))
    out, err = got.communicate(timeout=WAIT)
    assert got.returncode == 0, err
    assert out.splitlines() == expected
    items = subscribe(url, "i020", start="0")
    batches = [next(items) for _ in entries]
    items.close()
    assert batches[0].schema.names == [n for n, _ in feeds.get("i020").split(expected[0])] \
        + ["receive_time"]
    for e, batch in zip(entries, batches):
        times = batch.column("receive_time").to_pylist()
        assert len(times) == int(e[b"rows"]) and times == sorted(times)
        assert (times[0], times[-1]) == (int(e[b"t0"]), int(e[b"t1"]))
    # typed rows, as for lines
    items = subscribe(url, "i020", start="0", fields=True)
    first = next(items)
    items.close()
    assert first["code"] == expected[0].split(",")[0] and first["_t"] == int(entries[0][b"t0"])
    assert first["price"] == float(expected[0].split(",")[3])


@pytest.mark.parametrize("entries", ["lines", "batches"])
def test_upstream_gaps_become_gap_entries(redis_server: RedisServer, sim_stack,
                                          entries: str) -> None:
    remote = ["--account", "demo", "--products", "AAA,ZX01"]
    env = dict(_env(), TICKWIRE_PASSWORD="demo-password")

    def stream(stack, *extra: str) -> subprocess.CompletedProcess:
        host, port = stack.address
        return subprocess.run([sys.executable, "-m", "tickwire", "stream", "i020", "--host", host,
                               "--port", str(port), *remote, "--count", "300", *extra],
                              capture_output=True, text=True, cwd=ROOT, timeout=WAIT,
                              env=dict(env, **stack.env))

    want = stream(sim_stack(seed=5, rate=2000.0, speed=None))
    assert want.returncode == 0, want.stderr
    run = stream(sim_stack(seed=5, rate=2000.0, speed=None, faults="cut-every=100"),
                 "--reconnect", "--to", redis_server.url, "--entries", entries)
    assert run.returncode == 0, run.stderr
    if entries == "lines":
        stored_entries = stored(redis_server.url)
        assert [e["line"] for e in stored_entries if "line" in e] == want.stdout.splitlines()
    else:
        client = redis_py.Redis.from_url(redis_server.url)
        stored_entries = [{k.decode(): v for k, v in fields.items()}
                          for _, fields in client.xrange(KEY)]
        client.close()
        got = tickwire("consume", redis_server.url, "i020", "--start", "0", "--count", "300")
        out, err = got.communicate(timeout=WAIT)
        assert got.returncode == 0, err
        assert out == want.stdout and err.count("gap: closed") >= 2
    gaps = [json.loads(e["gap"]) for e in stored_entries if "gap" in e]
    assert len(gaps) >= 2 and {g["reason"] for g in gaps} == {"closed"}
    assert set(gaps[0]) == {"last_data", "detected", "resumed", "reason", "attempts",
                            "records_dropped", "feed"}


# -- the publisher's bookkeeping while Redis is away ------------------------------------------

def _batch(rows: int):
    """A typed batch of ``rows`` rows with its receive_time column, as the channel gives them."""
    import pyarrow as pa

    now = time.time_ns()
    return pa.record_batch({"code": ["AAA"] * rows,
                            "receive_time": pa.array(range(now, now + rows), pa.int64())})


def _put(pub: Publisher, entries: str, rows: int) -> None:
    if entries == "lines":
        for n in range(rows):
            pub.put(f"AAA,09:00:00.000000,09:00:00.000000,{n}.0,1,1,1,0,1,B")
    else:
        pub.put_batch(_batch(rows))


def _away(server: RedisServer, pub: Publisher, entries: str) -> int:
    """Stop Redis and put one write's worth until the publisher has seen it gone; the records
    put."""
    server.stop()
    rows = 1 if entries == "lines" else 50
    _put(pub, entries, rows)
    deadline = time.monotonic() + WAIT
    while pub.outages == 0:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return rows


def _stored_rows(url: str) -> tuple:
    """The records stored (lines or batch rows) and the gap entries, in order."""
    client = redis_py.Redis.from_url(url)
    try:
        entries = [fields for _, fields in client.xrange(KEY)]
    finally:
        client.close()
    rows = sum(int(f.get(b"rows", 1)) for f in entries if b"gap" not in f)
    return rows, [json.loads(f[b"gap"]) for f in entries if b"gap" in f]


UPSTREAM_GAP = Gap(last_data=None, detected=1.0, resumed=2.0, reason="closed", attempts=1,
                   records_dropped=0, feed="i020")


#: lines through the script and as one XADD each, and batches
KINDS = [("lines", True), ("lines", False), ("batches", True)]


@pytest.mark.parametrize("entries, script", KINDS)
def test_an_overflow_never_drops_a_gap_entry_and_bounds_the_buffer(
        redis_server: RedisServer, entries: str, script: bool) -> None:
    """A gap entry waiting at the head of a full buffer stays, and the records behind it are
    dropped (and counted) in both kinds of entries, so the buffer holds at most --buffer rows."""
    unit = 1 if entries == "lines" else 50
    buffer = 5 * unit
    pub = Publisher(redis_server.url, feeds.get("i020"), buffer=buffer, entries=entries,
                    script=script).start()
    try:
        put = _away(redis_server, pub, entries)
        pub.put_gap(UPSTREAM_GAP)
        for _ in range(20):
            _put(pub, entries, unit)
        put += 20 * unit
        assert pub.unwritten <= put
        redis_server.start()
    finally:
        pub.close()
    rows, gaps = _stored_rows(redis_server.url)
    assert [g["reason"] for g in gaps] == ["closed", "buffer overflow"]
    assert gaps[1]["records_dropped"] == pub.dropped == 15 * unit
    assert rows + pub.dropped == put and pub.lost == 0
    assert rows <= buffer + (1 if entries == "lines" else 50)   # the bound, and the write in flight


@pytest.mark.parametrize("entries, script", KINDS)
def test_every_unwritten_record_is_counted_when_redis_stays_away(
        redis_server: RedisServer, entries: str, script: bool) -> None:
    """Records held, records of writes sent and never confirmed, and records dropped on
    overflow whose gap entry never went: all in ``lost``, counted in rows."""
    unit = 1 if entries == "lines" else 1000
    pub = Publisher(redis_server.url, feeds.get("i020"), buffer=6 * unit, entries=entries,
                    final_flush=0.3, script=script).start()
    put = _away(redis_server, pub, entries)
    pub.put_gap(UPSTREAM_GAP)
    for _ in range(10):
        _put(pub, entries, unit)
    pub.close()
    assert pub.dropped == 0 and pub.sent == 0
    assert pub.lost == put + 10 * unit


@pytest.mark.parametrize("entries", ["lines", "batches"])
@pytest.mark.parametrize("fmt, header", [("text", 0), ("csv", 1), ("jsonl", 0)])
def test_consume_count_counts_records_never_the_header(redis_server: RedisServer, entries: str,
                                                       fmt: str, header: int) -> None:
    pub = run("stream", "i020", "--seed", "2", "--count", "5", *FAST, "--to", redis_server.url,
              "--entries", entries)
    assert pub.returncode == 0, pub.stderr
    out = run("consume", redis_server.url, "i020", "--start", "0", "--count", "1",
              "--format", fmt)
    assert out.returncode == 0, out.stderr
    got = out.stdout.splitlines()
    assert len(got) == header + 1
    if fmt == "csv":
        assert got[0].startswith("code,match_time,") and got[1].startswith(sim_lines(2, 1)[0][:4])


# -- TLS, ACL users, a cluster ------------------------------------------------------------------

@pytest.fixture
def tls_server(tmp_path: Path) -> Iterator[RedisServer]:
    server = RedisServer(tmp_path / "redis-tls", tls=tls_folder(tmp_path / "certs")).start()
    yield server
    server.stop()


@pytest.fixture(params=[False, True], ids=["no-scripts", "scripts"])
def acl_redis(tmp_path: Path, request: pytest.FixtureRequest) -> Iterator[RedisServer]:
    server = acl_server(tmp_path / "redis-acl", scripting=request.param).start()
    server.scripting = request.param   # type: ignore[attr-defined]
    yield server
    server.stop()


@pytest.fixture
def cluster(tmp_path: Path) -> Iterator[RedisClusterNodes]:
    nodes = RedisClusterNodes(tmp_path / "cluster").start()
    yield nodes
    nodes.stop()


def _round_trip(url: str, count: int = 300, *extra: str) -> None:
    """The seeded run published to ``url`` and read back through a consumer group: the same
    lines, in order."""
    consumer = tickwire("consume", url, "i020", "--group", "g", "--start", "0", "--count",
                        str(count), *extra)
    pub = run("stream", "i020", "--seed", "5", "--count", str(count), *FAST, "--to", url, *extra)
    assert pub.returncode == 0, pub.stderr
    out, err = consumer.communicate(timeout=WAIT)
    assert consumer.returncode == 0, err
    assert out.splitlines() == sim_lines(5, count)


def test_tls_with_a_local_ca(tls_server: RedisServer) -> None:
    _round_trip(tls_server.url)
    # without the CA the certificate is not trusted: one line, exit 1
    bare = f"rediss://127.0.0.1:{tls_server.port}/0"
    for args in (["stream", "i020", "--count", "3", "--to", bare], ["consume", bare, "i020"]):
        out = run(*args)
        assert out.returncode == 1 and len(out.stderr.splitlines()) == 1, out.stderr
        assert "certificate verify failed" in out.stderr
    # a plain connection to the TLS port is no Redis either
    out = run("stream", "i020", "--count", "3", "--to", f"redis://127.0.0.1:{tls_server.port}/0")
    assert out.returncode == 1 and len(out.stderr.splitlines()) == 1, out.stderr


def test_an_acl_user_limited_to_the_tickwire_keys(acl_redis: RedisServer) -> None:
    url = f"redis://{ACL_USER}:{ACL_PASSWORD}@127.0.0.1:{acl_redis.port}/0"
    _round_trip(url)
    # the line entries go through the script when the user may run it, else one XADD each
    pub = Publisher(url, feeds.get("i020")).start()
    pub.close()
    assert pub.script is acl_redis.scripting   # type: ignore[attr-defined]
    # a key outside tickwire:* is refused: at the start (the last ID is read first), one line
    for args in (["stream", "i020", "--count", "3", "--to", url, "--key", "other:i020"],
                 ["consume", url, "i020", "--key", "other:i020", "--start", "0"]):
        out = run(*args)
        assert out.returncode == 1 and len(out.stderr.splitlines()) == 1, out.stderr
        assert "no permissions" in out.stderr and ACL_PASSWORD not in out.stderr
        assert f"{ACL_USER}:***@" in out.stderr


def test_cluster_each_feed_on_its_own_slot(cluster: RedisClusterNodes) -> None:
    count = 600
    # --cluster with any node's plain URL is the same as the redis+cluster:// scheme
    plain = f"redis://127.0.0.1:{cluster.nodes[1].port}/0"
    pub = run("stream", "i020,i080", "--seed", "4", "--products", "i020=AAA,ZX01",
              "--products", "i080=AAA", "--count", str(count), *FAST, "--to", plain, "--cluster")
    assert pub.returncode == 0, pub.stderr
    client = redis_py.RedisCluster(host="127.0.0.1", port=cluster.nodes[0].port)
    try:
        slots = {client.keyslot(k) for k in ("tickwire:i020", "tickwire:i080")}
        lengths = {k: client.xlen(k) for k in ("tickwire:i020", "tickwire:i080")}
    finally:
        client.close()
    assert len(slots) == 2 and sum(lengths.values()) == count
    # read back through the cluster client
    for feed, args in (("i020", [cluster.url]), ("i080", [plain, "--cluster"])):
        n = lengths[f"tickwire:{feed}"]
        got = run("consume", args[0], feed, *args[1:], "--start", "0", "--count", str(n))
        assert got.returncode == 0, got.stderr
        assert len(got.stdout.splitlines()) == n


class _Lines:
    """A child's stdout, read by a thread into a list."""

    def __init__(self, proc: subprocess.Popen) -> None:
        self.lines: List[str] = []
        self._more = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self._thread.start()

    def _read(self, proc: subprocess.Popen) -> None:
        for line in proc.stdout:   # type: ignore[union-attr]
            with self._more:
                self.lines.append(line.rstrip("\n"))
                self._more.notify_all()

    def wait_for(self, n: int) -> List[str]:
        with self._more:
            self._more.wait_for(lambda: len(self.lines) >= n, WAIT)
            return list(self.lines)


def test_cluster_master_killed_and_restarted_mid_stream(cluster: RedisClusterNodes) -> None:
    """The master of the feed's slot is killed while records flow and a consumer group reads:
    nothing stored twice, nothing lost but what the buffer dropped, which is one gap entry."""
    count, url = 2000, cluster.url
    consumer = tickwire("consume", url, "i020", "--group", "g", "--start", "0")
    read = _Lines(consumer)
    pub = tickwire("stream", "i020", "--seed", "9", "--count", str(count), "--rate", "1000",
                   "--buffer", "300", "--to", url)
    client = redis_py.RedisCluster(host="127.0.0.1", port=cluster.nodes[0].port)
    master = cluster.owner(KEY)
    try:
        deadline = time.monotonic() + WAIT
        while client.xlen(KEY) < 500:
            assert time.monotonic() < deadline and pub.poll() is None
            time.sleep(0.05)
        master.kill()
        time.sleep(1.0)   # about 1000 records come meanwhile; 300 wait
        master.start()
        cluster.wait_ok()
        _, err = pub.communicate(timeout=WAIT)
        assert pub.returncode == 0, err
        assert "lost" in err and "is back" in err
        entries = [{k.decode(): v.decode() for k, v in f.items()} for _, f in client.xrange(KEY)]
    finally:
        client.close()
    gaps = [json.loads(e["gap"]) for e in entries if "gap" in e]
    assert [g["reason"] for g in gaps] == ["buffer overflow"]
    dropped = gaps[0]["records_dropped"]
    lines = [e["line"] for e in entries if "line" in e]
    expected = sim_lines(9, count, "1000")
    assert dropped > 0 and len(lines) + dropped == count
    at = next(i for i, (a, b) in enumerate(zip(lines, expected)) if a != b)
    assert lines == expected[:at] + expected[at + dropped:]
    # the consumer read every stored record once, in order, through the outage
    assert read.wait_for(len(lines)) == lines
    consumer.terminate()
    consumer.wait(WAIT)
    assert read.lines == lines


@pytest.mark.parametrize("script", [True, False], ids=["script", "xadd"])
def test_any_line_is_stored_as_it_is(redis_server: RedisServer, script: bool) -> None:
    """Line breaks, quotes, backslashes and other scripts in a line: its entry holds it whole,
    and ``v`` is its values as JSON reads them."""
    lines = ["AAA,09:00:00.000000,09:00:00.000000,1.5,2,1,2,0,1,B",
             'Z"1\\,09:00:00.000000,09:00:00.000000,,x,1,2,0,1,S',
             "é\nline,two\r\n\n", "", "no commas here"]
    pub = Publisher(redis_server.url, feeds.get("i020"), script=script).start()
    for n, line in enumerate(lines):
        pub.put(line, 1_700_000_000_000_000_000 + n)
    pub.close()
    assert pub.script is script and pub.sent == len(lines)
    entries = stored(redis_server.url)
    assert [e["line"] for e in entries] == lines
    assert [int(e["t"]) for e in entries] == [1_700_000_000_000_000_000 + n for n in range(5)]
    values = [json.loads(e["v"]) for e in entries]
    assert values[0][3:5] == [1.5, 2] and values[1][0] == 'Z"1\\' and values[1][3:5] == [None, None]
