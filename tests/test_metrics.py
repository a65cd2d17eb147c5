"""Prometheus metrics (scraped over real HTTP, parsed with prometheus_client's parser), each
product's silence (Stale and Fresh items, from the simulator's mute fault) and the package's
log records."""
from __future__ import annotations

import asyncio
import datetime
import io
import logging
import re
import subprocess
import sys
import time
import urllib.request
from typing import Any, Dict, List, Tuple

import pytest

prometheus_client = pytest.importorskip("prometheus_client")
from prometheus_client import CollectorRegistry  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

import tickwire  # noqa: E402
from tickwire import feeds as registry_of_feeds, protocol  # noqa: E402
from tickwire.commands._password import PASSWORD_VAR  # noqa: E402
from tickwire.events import Batch, Fresh, Gap, Line, Stale  # noqa: E402
from tickwire.main import main  # noqa: E402
from tickwire.status import CLEAR, StatusLine, log_to_stderr  # noqa: E402

from children import popen  # noqa: E402

WAIT = 20.0
Samples = Dict[Tuple[str, Tuple[Tuple[str, str], ...]], float]


def scrape(address: str) -> Samples:
    """Every sample of the endpoint at HOST:PORT: {(name, sorted labels): value}."""
    with urllib.request.urlopen(f"http://{address}/metrics", timeout=10) as reply:
        text = reply.read().decode("utf-8")
    out: Samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def value(samples: Samples, name: str, **labels: str) -> float:
    return samples[(name, tuple(sorted(labels.items())))]


def feeds_on(stack, subs, **options) -> tickwire.Feeds:
    host, port = stack.address
    return tickwire.Feeds(host, port, protocol.DEMO_ACCOUNT, protocol.DEMO_PASSWORD, subs,
                          **options)


def take(items, n: int) -> List[Any]:
    got = []
    for item in items:
        got.append(item)
        if sum(1 for i in got if isinstance(i, Line)) >= n:
            break
    return got


@pytest.fixture
def served():
    """A registry of the test's own and its endpoint (HOST:PORT), stopped at the end."""
    registry = CollectorRegistry()
    server, thread = prometheus_client.start_http_server(0, addr="127.0.0.1", registry=registry)
    yield registry, f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


# --- the counters, the gauges and the lag histograms --------------------------------------------

def test_a_scrape_reads_each_feeds_records_bytes_state_and_lags(sim_stack, served):
    """Two feeds on a registry the test serves: the scrape agrees with the feeds' own counters
    (bytes: the fixed record sizes), the state set names the one state, and the exchange lag is
    taken in the market's zone (a market on Tokyo's clock, read with tz Asia/Tokyo)."""
    tokyo = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=9)))
    stack = sim_stack(seed=3, rate=400.0, speed=1.0, start=tokyo.replace(tzinfo=None))
    registry, address = served
    subs = {"i020": ["AAA", "ZX01"], "i080": ["AAA"]}
    with feeds_on(stack, subs, metrics=registry, tz="Asia/Tokyo") as feeds:
        take(feeds.lines(), 200)
        live = scrape(address)
        assert value(live, "tickwire_feed_state", feed="i020", state="streaming") == 1.0
        assert value(live, "tickwire_feed_state", feed="i020", state="closed") == 0.0
        assert value(live, "tickwire_seconds_since_last_record", feed="i020") < 5.0
    stats = feeds.stats
    done = scrape(address)
    for feed in subs:
        lines = stats[feed].lines
        assert value(done, "tickwire_records_total", feed=feed) == lines > 0
        assert value(done, "tickwire_bytes_total", feed=feed) == \
            lines * registry_of_feeds.get(feed).size
        assert value(done, "tickwire_feed_state", feed=feed, state="closed") == 1.0
        assert value(done, "tickwire_reconnects_total", feed=feed) == 0
        assert value(done, "tickwire_gaps_total", feed=feed, reason="reset") == 0
        # once per hand-over, never more than once per record
        observed = value(done, "tickwire_delivery_lag_seconds_count", feed=feed)
        assert 1 <= observed <= lines
        exchange = value(done, "tickwire_exchange_lag_seconds_count", feed=feed)
        assert 1 <= exchange <= lines
        mean = value(done, "tickwire_exchange_lag_seconds_sum", feed=feed) / exchange
        assert mean < 60.0   # nine hours off with the zone ignored
    assert value(done, "tickwire_product_seconds_since_last_record", feed="i020",
                 product="ZX01") >= 0.0
    assert value(done, "tickwire_product_stale", feed="i080", product="AAA") == 0.0


@pytest.mark.parametrize("faults, options, reason", [
    ("cut-every=300", dict(backoff=(0.01, 0.05)), "closed"),
    (None, dict(max_pending=500, on_slow="drop"), "slow consumer"),
])
def test_gaps_reconnects_drops_and_batches_are_counted(sim_stack, served, faults, options,
                                                       reason):
    """Connections cut every 300 records, or a consumer too slow for its 500 pending rows: the
    gap counters by reason, the reconnects and the dropped rows by cause are the feeds'."""
    stack = sim_stack(seed=5, rate=20000.0, speed=None, faults=faults)
    registry, address = served
    with feeds_on(stack, {"i020": ["AAA", "ZX01"], "i080": ["AAA"]}, metrics=registry,
                  **options) as feeds:
        deadline = time.monotonic() + WAIT
        for item in feeds.batches(max_rows=100, max_wait=0.01):
            if reason == "slow consumer":
                time.sleep(0.005)
            # two gaps, and batches of both feeds (under load one may start late)
            if len([g for g in feeds.gaps if g.reason == reason]) >= 2 and \
                    all(st.batches for st in feeds.stats.values()):
                break
            assert time.monotonic() < deadline
    got = scrape(address)
    stats = feeds.stats
    every = feeds.gaps
    for feed in ("i020", "i080"):
        mine = [g for g in every if g.feed == feed]
        for why in ("closed", "slow consumer"):
            assert value(got, "tickwire_gaps_total", feed=feed, reason=why) == \
                len([g for g in mine if g.reason == why])
        assert value(got, "tickwire_reconnects_total", feed=feed) == stats[feed].reconnects
        assert value(got, "tickwire_rows_dropped_total", feed=feed, cause="slow consumer") == \
            stats[feed].dropped
        assert value(got, "tickwire_batches_total", feed=feed) == stats[feed].batches > 0
    total = sum(value(got, "tickwire_gaps_total", feed=f, reason=reason) for f in ("i020", "i080"))
    assert total >= 2
    if reason == "slow consumer":
        assert sum(value(got, "tickwire_rows_dropped_total", feed=f, cause="slow consumer")
                   for f in ("i020", "i080")) > 0
    else:
        assert sum(value(got, "tickwire_reconnects_total", feed=f) for f in ("i020", "i080")) >= 2


def test_each_pipeline_reports_to_its_own_registry_never_the_default(sim_stack):
    stack = sim_stack(seed=1, rate=200.0, speed=1.0)
    first, second = CollectorRegistry(), CollectorRegistry()
    with feeds_on(stack, {"i020": ["AAA"]}, metrics=first) as a, \
            feeds_on(stack, {"i080": ["AAA"]}, metrics=second) as b:
        take(a.lines(), 3)
        take(b.lines(), 3)
        with pytest.raises(ValueError, match="i020 already reports"):
            feeds_on(stack, {"i020": ["ZX01"]}, metrics=first)
    assert first.get_sample_value("tickwire_records_total", {"feed": "i020"}) >= 3
    assert first.get_sample_value("tickwire_records_total", {"feed": "i080"}) is None
    assert second.get_sample_value("tickwire_records_total", {"feed": "i080"}) >= 3
    default = prometheus_client.REGISTRY
    assert not [m for m in default.collect() if m.name.startswith("tickwire")]


def test_a_port_gives_an_endpoint_of_its_own_closed_with_the_feeds(sim_stack):
    stack = sim_stack(seed=1, rate=200.0, speed=1.0)
    with feeds_on(stack, {"i020": ["AAA"]}, metrics="127.0.0.1:0") as feeds:
        address = feeds.metrics_address
        take(feeds.lines(), 3)
        assert value(scrape(address), "tickwire_records_total", feed="i020") >= 3
    assert feeds.metrics_address is None
    with pytest.raises(OSError):
        scrape(address)


def test_the_redis_and_archive_hooks_feed_their_instruments():
    """What a publisher calls once per write round, and an archive's counts read at a scrape."""
    from tickwire import metrics

    registry = CollectorRegistry()
    m = metrics.of(registry)
    assert metrics.of(registry) is m
    hooks = m.redis("i020")
    hooks.written(40, 0.003)
    hooks.written(10, 0.2)
    hooks.retried(10)
    hooks.dropped(7)

    class Counts:
        rows, parts = 1234, 3

    class Archive:
        counts = {"i020": Counts()}

    m.watch_archive(Archive())
    get = registry.get_sample_value
    assert get("tickwire_redis_entries_written_total", {"feed": "i020"}) == 50
    assert get("tickwire_redis_entries_retried_total", {"feed": "i020"}) == 10
    assert get("tickwire_redis_write_seconds_count", {"feed": "i020"}) == 2
    assert get("tickwire_redis_write_seconds_bucket", {"feed": "i020", "le": "0.005"}) == 1
    assert get("tickwire_rows_dropped_total", {"feed": "i020", "cause": "redis buffer"}) == 7
    assert get("tickwire_archive_rows_total", {"feed": "i020"}) == 1234
    assert get("tickwire_archive_parts_total", {"feed": "i020"}) == 3


@pytest.mark.parametrize("line, tz, receive, lag", [
    ("AAA,09:00:01.500000,x", "UTC", "2026-03-02T09:00:02+00:00", 0.5),
    # the event just before midnight, received just after it
    ("AAA,23:59:59.000000,x", "UTC", "2026-03-03T00:00:01+00:00", 2.0),
    # a market eight hours ahead of UTC
    ("AAA,09:00:00.000000,x", "Asia/Taipei", "2026-03-02T01:00:03+00:00", 3.0),
    # the clock a little behind the exchange: no negative lag
    ("AAA,09:00:05.000000,x", "UTC", "2026-03-02T09:00:04+00:00", 0.0),
])
def test_the_exchange_lag_of_a_line_is_taken_in_the_markets_zone(line, tz, receive, lag):
    from tickwire import metrics

    registry = CollectorRegistry()
    hooks = metrics.of(registry).hooks(registry_of_feeds.get("i020"), tz)
    ns = int(datetime.datetime.fromisoformat(receive).timestamp() * 1e9)
    hooks.lines([Line("i020", line, ns)])
    got = registry.get_sample_value("tickwire_exchange_lag_seconds_sum", {"feed": "i020"})
    assert got == pytest.approx(lag, abs=1e-6)


# --- each product's silence ---------------------------------------------------------------------

MUTE = "mute=ZX01:20:2"


@pytest.mark.parametrize("mode", ["inline lines", "threads batches", "async lines"])
def test_a_silent_product_gives_stale_then_fresh(sim_stack, mode, caplog):
    """ZX01 is muted for 2 s while AAA goes on: a Stale item for it (never for AAA), then a
    Fresh item before its next record; its gauge says so meanwhile."""
    stack = sim_stack(seed=2, rate=300.0, speed=1.0, faults=MUTE)
    subs: Dict[str, List[str]] = {"i020": ["AAA", "ZX01"]}
    if mode == "threads batches":
        subs["i080"] = ["AAA"]
    registry = CollectorRegistry()
    caplog.set_level(logging.INFO, logger="tickwire")
    feeds = feeds_on(stack, subs, stale={"i020": 0.7}, metrics=registry)
    seen: List[Any] = []
    stale_gauge: List[float] = []

    def look(item: Any) -> bool:
        seen.append(item)
        if isinstance(item, Stale):
            stale_gauge.append(registry.get_sample_value(
                "tickwire_product_stale", {"feed": "i020", "product": "ZX01"}))
        return isinstance(item, Fresh)

    if mode == "async lines":
        async def run() -> None:
            async with feeds:
                async for item in feeds.lines():
                    if look(item):
                        break
        asyncio.run(asyncio.wait_for(run(), WAIT))
    else:
        with feeds:
            items = feeds.lines() if mode == "inline lines" else feeds.batches(max_wait=0.02)
            deadline = time.monotonic() + WAIT
            for item in items:
                if look(item):
                    break
                assert time.monotonic() < deadline
    events = [i for i in seen if isinstance(i, (Stale, Fresh))]
    assert [type(e) for e in events] == [Stale, Fresh]
    stale, fresh = events
    assert (stale.feed, stale.code, fresh.feed, fresh.code) == ("i020", "ZX01", "i020", "ZX01")
    assert fresh.since == stale.since and fresh.until - fresh.since >= 0.7
    assert stale_gauge == [1.0]
    assert registry.get_sample_value("tickwire_product_stale",
                                     {"feed": "i020", "product": "ZX01"}) == 0.0
    # ZX01's records stop before the Stale item and go on only after the Fresh one
    at = seen.index(stale)

    def zx01(item: Any) -> bool:
        if isinstance(item, Line):
            return item.feed == "i020" and item.text.startswith("ZX01,")
        if isinstance(item, Batch) and item.feed == "i020":
            return "ZX01" in item.batch._distinct("code")
        return False

    assert not any(zx01(i) for i in seen[at:-1])
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert ("tickwire.stale", logging.WARNING) in {(n, lv) for n, lv, m in records if "ZX01" in m}
    assert ("tickwire.stale", logging.INFO) in {(n, lv) for n, lv, m in records if "fresh" in m}


def test_a_feed_quiet_as_a_whole_makes_no_product_stale():
    """The whole feed silent (its own stall, not a product's): no Stale; one product silent
    while the other speaks: Stale for that one only."""
    from tickwire.stale import Watch

    watch = Watch(registry_of_feeds.get("i020"), ["AAA", "ZX01"], 1.0)
    t = 1000.0
    assert watch.lines([Line("i020", "AAA,09:00:00.000000,x", 0),
                        Line("i020", "ZX01,09:00:00.000000,x", 0)], t, True) == []
    assert watch.check(t + 5.0, True) == []          # nothing came from either
    got = watch.lines([Line("i020", "AAA,09:00:05.000000,x", 0)], t + 5.5, True)
    assert [(type(e), e.code, e.since) for e in got] == [(Stale, "ZX01", t)]
    back = watch.lines([Line("i020", "ZX01,09:00:06.000000,x", 0)], t + 6.0, True)
    assert [(type(e), e.code, e.since, e.until) for e in back] == [(Fresh, "ZX01", t, t + 6.0)]
    assert watch.check(t + 60.0, False) == []        # not streaming: nothing is watched


def test_no_watch_for_a_feed_without_product_codes_or_with_stale_zero(sim_stack):
    stack = sim_stack(seed=1, rate=100.0, speed=1.0)
    feeds = feeds_on(stack, {"f03": ["AAA"], "i020": ["AAA"], "i080": ["AAA"]},
                     stale={"i080": 0})
    with feeds:
        assert feeds.watches["f03"] is None and feeds.watches["i080"] is None
        assert feeds.watches["i020"] is not None
        assert feeds.watches["i020"].seconds == registry_of_feeds.get("i020").stall
    with pytest.raises(ValueError, match="kbar"):
        feeds_on(stack, {"i020": ["AAA"]}, stale={"kbar": 3})


# --- the command line ---------------------------------------------------------------------------

def test_stream_serves_metrics_and_tells_stale_products_on_stderr(sim_stack, monkeypatch,
                                                                  capsys):
    """``stream --metrics --stale`` against a simulator that mutes ZX01: stdout holds data lines
    only; stderr tells where the metrics are and has one stale and one fresh line."""
    stack = sim_stack(seed=4, rate=200.0, speed=1.0, faults=MUTE)
    monkeypatch.setenv(PASSWORD_VAR, protocol.DEMO_PASSWORD)
    host, port = stack.address
    code = main(["stream", "i020", "--host", host, "--port", str(port), "--account",
                 protocol.DEMO_ACCOUNT, "--products", "AAA,ZX01", "--stale", "0.7",
                 "--duration", "3.5", "--metrics", "127.0.0.1:0"])
    out, err = capsys.readouterr()
    assert code == 0
    assert out and all(re.match(r"(AAA|ZX01),\d\d:", line) for line in out.splitlines())
    lines = err.splitlines()
    assert re.match(r"tickwire stream: metrics at http://127\.0\.0\.1:\d+/metrics$", lines[0])
    assert len([x for x in lines if x.startswith("tickwire stream: stale: ZX01 on i020")]) == 1
    assert len([x for x in lines if x.startswith("tickwire stream: fresh: ZX01 on i020")]) == 1
    assert not [x for x in lines if "AAA" in x]


@pytest.mark.parametrize("argv, family", [
    (["sim", "--duration", "20"], "tickwire_sim_connections_total"),
    (["stream", "i020", "--duration", "20", "--rate", "50"], "tickwire_records_total"),
    (["archive", "{tmp}", "i020", "--duration", "20", "--rate", "50"],
     "tickwire_archive_rows_total"),
])
def test_the_metrics_endpoint_of_a_running_command(argv, family, tmp_path):
    """The endpoint of a command in a process of its own, scraped while it runs."""
    if argv[0] == "archive":
        pytest.importorskip("pyarrow")
    argv = [a.replace("{tmp}", str(tmp_path / "data")) for a in argv]
    proc = popen([sys.executable, "-m", "tickwire", *argv, "--metrics", "127.0.0.1:0"],
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stderr.readline()
        found = re.search(r"metrics at http://(127\.0\.0\.1:\d+)/metrics", first)
        assert found, first
        deadline = time.monotonic() + WAIT
        while True:
            got = scrape(found.group(1))
            names = {name for name, _ in got}
            if family in names and (family == "tickwire_sim_connections_total"
                                    or value(got, family, feed="i020") > 0):
                break
            assert time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        proc.kill()
        proc.wait()


def test_a_metrics_address_in_use_is_a_user_error(capsys):
    import socket

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        code = main(["sim", "--duration", "1", "--metrics", f"127.0.0.1:{port}"])
    out, err = capsys.readouterr()
    assert code == 1 and out == ""
    assert err.startswith(f"tickwire sim: error: --metrics 127.0.0.1:{port}: ")


# --- logging ------------------------------------------------------------------------------------

def test_the_library_installs_no_handler_and_logs_each_gap(sim_stack, caplog):
    stack = sim_stack(seed=6, rate=2000.0, speed=None, faults="cut-every=100")
    caplog.set_level(logging.WARNING, logger="tickwire")
    with feeds_on(stack, {"i020": ["AAA"]}, backoff=(0.01, 0.02)) as feeds:
        items = iter(feeds.lines())
        while len(feeds.gaps) < 2:
            next(items)
    assert logging.getLogger("tickwire").handlers == []
    gap_records = [r for r in caplog.records if r.name == "tickwire.link"]
    assert [r.getMessage() for r in gap_records][:2] == [g.text() for g in feeds.gaps[:2]]
    assert all(r.levelno == logging.WARNING for r in gap_records)


def test_the_command_lines_handler_writes_on_a_cleared_status_line():
    err = io.StringIO()
    status = StatusLine(io.StringIO(), err, live=True)
    logger = logging.getLogger("tickwire.link")
    with log_to_stderr("tickwire stream"):
        with status:
            status.set_phase("streaming")   # drawn
            logger.warning("gap: %s", "closed")
            logger.debug("not shown")
        assert logging.getLogger("tickwire").handlers != []
    assert logging.getLogger("tickwire").handlers == []
    text = err.getvalue()
    assert CLEAR + "tickwire stream: gap: closed\n" in text
    assert "not shown" not in text


def test_consume_serves_what_it_read(tmp_path):
    """``consume --metrics``: the entries and records taken from a real Redis stream."""
    pytest.importorskip("redis")
    from redis_fixtures import RedisServer

    server = RedisServer(tmp_path / "redis").start()
    try:
        published = subprocess.run(
            [sys.executable, "-m", "tickwire", "stream", "i020", "--seed", "1", "--count", "40",
             "--rate", "100000", "--speed", "100000", "--to", server.url],
            capture_output=True, text=True, timeout=WAIT)
        assert published.returncode == 0, published.stderr
        proc = popen([sys.executable, "-m", "tickwire", "consume", server.url, "i020", "--start",
                      "0", "--metrics", "127.0.0.1:0"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            found = re.search(r"metrics at http://(127\.0\.0\.1:\d+)/metrics",
                              proc.stderr.readline())
            assert found
            deadline = time.monotonic() + WAIT
            while True:
                got = scrape(found.group(1))
                if got.get(("tickwire_consumed_records_total", (("feed", "i020"),))) == 40:
                    break
                assert time.monotonic() < deadline
                time.sleep(0.05)
            assert value(got, "tickwire_consumed_entries_total", feed="i020") == 40
            assert value(got, "tickwire_consumed_seconds_since_last_entry", feed="i020") >= 0
        finally:
            proc.kill()
            proc.wait()
    finally:
        server.stop()


@pytest.mark.parametrize("text, mute", [
    ("mute=ZX01:20:1.5", ("ZX01", 20, 1.5)),
    ("mute=AAA:0:3,cut-every=9", ("AAA", 0, 3.0)),
    ("mute=ZX01:20", None),
    ("mute=:20:1", None),
    ("mute=ZX01:-1:1", None),
    ("mute=ZX01:x:1", None),
])
def test_the_mute_fault_is_parsed(text, mute):
    from tickwire.sim.quote_server import Faults

    if mute is None:
        with pytest.raises(ValueError, match="bad fault 'mute="):
            Faults.parse(text)
    else:
        assert Faults.parse(text).mute == mute


def test_a_registry_let_go_takes_its_instruments_along():
    import gc
    import weakref

    from tickwire import metrics

    registry = CollectorRegistry()
    metrics.of(registry).redis("i020").written(1, 0.001)
    gone = weakref.ref(registry)
    del registry
    gc.collect()
    assert gone() is None


def test_a_publisher_reports_its_writes_and_its_overflow(tmp_path):
    """A real Redis: the entries written and the rounds' times; with Redis gone, the records
    dropped beyond the buffer, told once per round of the publisher (never per record)."""
    pytest.importorskip("redis")
    from redis_fixtures import RedisServer

    from tickwire import metrics
    from tickwire.redis import Publisher

    registry = CollectorRegistry()
    get = registry.get_sample_value
    lines = [f"AAA,09:00:00.{n:04d}00,09:00:00.{n:04d}00,17480.0,1,1,{n},0,1,S" for n in range(60)]
    server = RedisServer(tmp_path / "redis").start()
    publisher = Publisher(server.url, registry_of_feeds.get("i020"), buffer=10,
                          metrics=metrics.of(registry).redis("i020"), final_flush=0.2).start()
    try:
        for line in lines[:5]:
            publisher.put(line)
        deadline = time.monotonic() + WAIT
        while get("tickwire_redis_entries_written_total", {"feed": "i020"}) != 5:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert get("tickwire_redis_write_seconds_count", {"feed": "i020"}) >= 1
        server.stop()
        publisher.put(lines[0])
        while publisher.outages == 0:   # it has seen Redis go: it takes nothing more now
            assert time.monotonic() < deadline
            time.sleep(0.01)
        for line in lines:    # ten held, fifty dropped
            publisher.put(line)
        while get("tickwire_rows_dropped_total", {"feed": "i020", "cause": "redis buffer"}) != 50:
            assert time.monotonic() < deadline
            time.sleep(0.01)
    finally:
        publisher.close()
        server.stop()
