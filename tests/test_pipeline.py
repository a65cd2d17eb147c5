"""Several feeds in one program (tickwire.Feeds): plain and asyncio delivery against the
simulated market, cancellation that loses nothing, slow consumers, bounded starts, gap
reasons, and the command line with several feeds."""
from __future__ import annotations

import asyncio
import json
import random
import subprocess
import sys
import time
from collections import Counter, defaultdict
from typing import Any, Dict, List

import pytest

import samples
import tickwire
from tickwire import exits, protocol
from tickwire import feeds as registry
from tickwire.redis import Values
from tickwire.events import Batch, Gap, Line

SUBS = {"i020": ["AAA", "ZX01"], "i080": ["AAA"]}
WAIT = 20.0


def feeds_on(stack, subs=SUBS, **options) -> tickwire.Feeds:
    host, port = stack.address
    return tickwire.Feeds(host, port, protocol.DEMO_ACCOUNT, protocol.DEMO_PASSWORD, subs,
                          **options)


def chain_faults(rows: List[Dict[str, Any]]) -> List[str]:
    """i020's running count: each product's total volume is the last one plus the row's volume.
    What breaks it: a row missing (or one twice) in between."""
    last: Dict[str, int] = {}
    faults = []
    for row in rows:
        code, total = row["code"], row["total_volume"]
        if code in last and total != last[code] + row["volume"]:
            faults.append(f"{code}: {last[code]} then {total} (volume {row['volume']})")
        last[code] = total
    return faults


def i020_rows(items) -> List[Dict[str, Any]]:
    rows: List[Dict[str, Any]] = []
    for item in items:
        if isinstance(item, Batch) and item.feed == "i020":
            cols = item.batch.to_pydict()
            rows.extend(dict(zip(cols, values)) for values in zip(*cols.values()))
    return rows


@pytest.fixture
def market(sim_stack):
    return sim_stack(seed=7, rate=4000.0, speed=None)


def test_plain_iteration_interleaves_feeds_in_arrival_order(sim_stack):
    paced = sim_stack(seed=7, rate=2000.0, speed=1.0)
    with feeds_on(paced) as feeds:
        lines = []
        for item in feeds.lines():
            assert isinstance(item, Line)
            lines.append(item)
            if len(lines) >= 600:
                break
        stats = feeds.stats
    by_feed = defaultdict(list)
    for line in lines:
        by_feed[line.feed].append(line)
    assert set(by_feed) == {"i020", "i080"}
    now = time.time_ns()
    for feed, got in by_feed.items():
        times = [line.receive_time for line in got]
        assert times == sorted(times) and now - 60e9 < times[0] <= now   # each feed in order
        assert stats[feed].lines >= len(got) and stats[feed].state == "streaming"
    codes = {line.text.split(",")[0] for line in by_feed["i020"]}
    assert codes == {"AAA", "ZX01"}


@pytest.mark.parametrize("mode", ["plain", "async"])
def test_lines_with_their_typed_values(market, mode):
    """``lines(values=True)``: every line, read by a thread or by the event loop, comes with
    the row a batch holds for its record (the running totals chain unbroken), whose ``v`` is
    the one reading the line back gives; without it, none."""
    want, most = 300, 50_000   # lines of each feed; lines in all, at most

    def enough(out: List[Line]) -> bool:
        """After the line just added to ``out``: whether it holds enough of both feeds."""
        if len(out) == 1:
            counts.clear()
        counts[out[-1].feed] += 1
        return all(counts[name] >= want for name in SUBS) or len(out) >= most

    counts: Counter = Counter()

    def take(items, out):
        for item in items:
            if isinstance(item, Line):
                out.append(item)
                if enough(out):
                    break
        return out

    async def read_async() -> List[Line]:
        async with feeds_on(market) as feeds:
            out: List[Line] = []
            async for item in feeds.lines(values=True):
                if isinstance(item, Line):
                    out.append(item)
                    if enough(out):
                        break
            return out

    if mode == "plain":
        with feeds_on(market) as feeds:
            lines = take(feeds.lines(values=True), [])
        with feeds_on(market) as feeds:
            assert all(line.values is None for line in take(feeds.lines(), []))
    else:
        lines = asyncio.run(read_async())
    assert len(lines) < most
    columns = {name: samples.columns(name) for name in SUBS}
    for line in lines:
        assert len(line.values) == len(columns[line.feed])
        v = Values(registry.get(line.feed))
        assert json.loads(v.row_json(line.values)) == json.loads(v.json(line.text))
    rows = [dict(zip(columns["i020"], line.values)) for line in lines if line.feed == "i020"]
    assert rows and chain_faults(rows) == []


def test_async_batches_inside_a_running_loop_never_call_asyncio_run(sim_stack, monkeypatch):
    paced = sim_stack(seed=7, rate=2000.0, speed=1.0)

    def forbidden(*args, **kwargs):
        raise AssertionError("tickwire called asyncio.run")

    async def main() -> List[Any]:
        monkeypatch.setattr(asyncio, "run", forbidden)   # a notebook's loop is already running
        async with feeds_on(paced) as feeds:
            got = []
            async for item in feeds.batches(max_wait=0.01):
                got.append(item)
                if sum(len(i.batch) for i in got if isinstance(i, Batch)) >= 3000:
                    break
            return got

    items = asyncio.run(main())
    assert {item.feed for item in items} == {"i020", "i080"}
    assert not [i for i in items if isinstance(i, Gap)]
    rows = i020_rows(items)
    assert rows and chain_faults(rows) == []
    assert all(len(item.batch) <= 4096 for item in items)
    assert items[0].batch.column_names[-1] == "receive_time"


def test_cancelling_the_consumer_at_random_moments_loses_and_repeats_nothing(market):
    """The consuming task is cancelled at random awaits and a new iteration starts each time:
    the rows taken, in order, still form unbroken running counts."""
    rng = random.Random(3)

    async def main() -> List[Any]:
        taken: List[Any] = []
        async with feeds_on(market, subs={"i020": ["AAA", "ZX01"]}) as feeds:

            async def consume() -> None:
                async for item in feeds.batches(max_rows=200, max_wait=0.002):
                    taken.append(item)

            deadline = time.monotonic() + WAIT
            while sum(len(i.batch) for i in taken if isinstance(i, Batch)) < 20000:
                assert time.monotonic() < deadline
                task = asyncio.ensure_future(consume())
                await asyncio.sleep(rng.uniform(0.0, 0.02))
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
        return taken

    taken = asyncio.run(main())
    rows = i020_rows(taken)
    assert len(rows) >= 20000
    assert not [i for i in taken if isinstance(i, Gap)]
    assert chain_faults(rows) == []


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_slow_consumer_is_dropped_with_a_gap_or_held_back(market, mode):
    """drop: the oldest waiting rows go, a "slow consumer" gap says how many, right where they
    were; block: nothing goes, reading stops instead."""
    results = {}
    for policy in ("drop", "block"):
        feeds = feeds_on(market, subs={"i020": ["AAA", "ZX01"]}, max_pending=300,
                         on_slow=policy, reconnect=False)
        items: List[Any] = []

        def slow(item: Any) -> bool:
            items.append(item)
            time.sleep(0.002) if mode == "sync" else None
            # enough rows to have held back (block), or enough gaps to have dropped (drop)
            rows = sum(len(i.batch) for i in items if isinstance(i, Batch))
            return rows >= 6000 or (rows >= 1000 and sum(isinstance(i, Gap) for i in items) >= 20)

        if mode == "sync":
            with feeds:
                for item in feeds.batches(max_rows=100, max_wait=0.001):
                    if slow(item):
                        break
                stats = feeds.stats["i020"]
        else:
            async def main() -> Any:
                async with feeds:
                    async for item in feeds.batches(max_rows=100, max_wait=0.001):
                        await asyncio.sleep(0.002)
                        if slow(item):
                            break
                    return feeds.stats["i020"]
            stats = asyncio.run(main())
        results[policy] = (items, stats)

    items, stats = results["drop"]
    gaps = [i for i in items if isinstance(i, Gap)]
    assert gaps and {g.reason for g in gaps} == {"slow consumer"} and gaps[0].feed == "i020"
    # however slow the consumer, rows follow each gap: it is never handed gap after gap
    assert not [n for n, (a, b) in enumerate(zip(items, items[1:]))
                if isinstance(a, Gap) and isinstance(b, Gap)]
    assert stats.dropped >= sum(g.records_dropped for g in gaps) > 0
    # between two gaps the counts run unbroken; across a gap they jump
    segment: List[Any] = []
    for item in items + [None]:
        if item is None or isinstance(item, Gap):
            assert chain_faults(i020_rows(segment)) == []
            segment = []
        else:
            segment.append(item)
    items, stats = results["block"]
    assert not [i for i in items if isinstance(i, Gap)] and stats.dropped == 0
    assert chain_faults(i020_rows(items)) == []
    if mode == "async":   # a lone feed read in plain code is read by the consumer itself
        assert stats.blocked > 0


def test_a_start_against_a_silent_server_is_bounded(silent_listener):
    host, port = silent_listener
    feeds = tickwire.Feeds(host, port, "demo", "pw", {"i020": ["AAA"]}, reconnect=False,
                           connect_timeout=0.3)
    started = time.monotonic()
    with pytest.raises(tickwire.SessionError, match=f"no answer from {host}:{port} within 0.3 s"):
        with feeds:
            next(iter(feeds.lines()))
    assert time.monotonic() - started < 0.3 + 3.0
    # the command line: one line, exit 1, long before --idle-timeout's own end would come
    run = subprocess.run([sys.executable, "-m", "tickwire", "stream", "i020", "--host", host,
                          "--port", str(port), "--account", "demo", "--products", "AAA",
                          "--idle-timeout", "30", "--connect-timeout", "0.5"],
                         capture_output=True, text=True, timeout=WAIT,
                         env={"TICKWIRE_PASSWORD": "pw", "PATH": "/usr/bin:/bin"})
    assert run.returncode == exits.ERROR and run.stdout == ""
    assert run.stderr == (f"tickwire stream: error: no answer from {host}:{port} within 0.5 s\n")


def test_a_record_cut_by_a_stall_is_counted(quote_server, web_api):
    """Half a record, then silence: the stall ends the connection and the half is counted as a
    dropped record, as it would be after a close."""
    from test_session import feed, make_session

    recs = feed(5)
    server = quote_server(feed=recs + [recs[0][:10]], feed_delay=0.02, end="hold")
    with make_session(server, stall=0.3) as sess:
        for _ in sess:
            if sess.gaps:   # the next connection delivered: the stall's gap is recorded
                break
    assert sess.gaps[0].reason == "stall" and sess.gaps[0].records_dropped == 1


def run_cli(*args: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tickwire", *args], capture_output=True,
                          text=True, timeout=timeout)


SPEEDY = ("--seed", "2", "--rate", "2000", "--speed", "1")


def test_the_command_line_streams_several_feeds():
    run = run_cli("stream", "i020,i080", "--products", "i020=AAA,ZX01", "--products", "i080=AAA",
                  "--count", "200", *SPEEDY)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 200
    feeds_seen = {line.split("\t", 1)[0] for line in lines}
    assert feeds_seen == {"i020", "i080"}
    assert all(line.split("\t", 1)[1].startswith("AAA,") for line in lines
               if line.startswith("i080\t"))
    run = run_cli("stream", "i020,i080", "--format", "jsonl", "--count", "50", *SPEEDY)
    assert run.returncode == 0, run.stderr
    objects = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(objects) == 50 and {o["feed"] for o in objects} <= {"i020", "i080"}


@pytest.mark.parametrize("argv, message", [
    (["i020,i080", "--format", "csv"], "--format csv takes one feed"),
    (["i020,i080", "--ptype", "I020"], "--ptype takes one feed"),
    (["i020", "--products", "i080=AAA"], "i080 is not among the feeds"),
    (["i020,i020"], "a feed is named twice"),
])
def test_several_feeds_usage_errors(argv, message):
    run = run_cli("stream", *argv, "--count", "1")
    assert run.returncode == exits.USAGE and run.stdout == ""
    assert message in run.stderr and run.stderr.count("\n") == 1


def test_a_feed_refused_at_the_start(sim_stack):
    """Without reconnect the whole start fails, naming the feed; with it, the refused feed
    retries while the other streams."""
    stack = sim_stack(seed=1, rate=2000.0, speed=None)
    host, port = stack.address
    remote = ["--host", host, "--port", str(port), "--account", protocol.DEMO_ACCOUNT,
              "--products", "i020=NOPE", "--products", "i080=AAA"]
    env = dict(stack.env, TICKWIRE_PASSWORD=protocol.DEMO_PASSWORD)
    run = subprocess.run([sys.executable, "-m", "tickwire", "stream", "i020,i080", *remote,
                          "--count", "10"], capture_output=True, text=True, timeout=WAIT, env=env)
    assert run.returncode == exits.ERROR
    assert run.stderr.endswith("error: i020: unknown product(s): NOPE\n")
    with tickwire.Feeds(host, port, protocol.DEMO_ACCOUNT, protocol.DEMO_PASSWORD,
                        {"i020": ["NOPE"], "i080": ["AAA"]}, backoff=(0.01, 0.05)) as feeds:
        lines = [item for _, item in zip(range(300), feeds.lines())]
        assert {item.feed for item in lines} == {"i080"}
        assert feeds.link("i020").delays   # it keeps trying
