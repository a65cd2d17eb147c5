"""tickwire.Session against real loopback servers with faults injected on demand: the
subscription is restored, the lines are exact across cuts, gaps are recorded, backoff stays in
its bounds, refusals are final where they must be, and Ctrl-C lands in a backoff wait."""
from __future__ import annotations

import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import List

import pytest

import channel
from tickwire import connect, exits, session as session_module
from tickwire.protocol import DEMO_WEB_ACCOUNT, ONLINE_CHECK_PATH, demo_accounts
from tickwire.session import (Gap, LoginRefused, RetriesExhausted, Session,
                              SubscriptionRefused)
from tickwire.sim import records
from tickwire.sim.quote_server import Faults

PRODUCTS = ["AAA", "ZX01"]
SUBSCRIBED = [(1, "AAA"), (3, "ZX01")]   # the web API stand-in's default catalogue
N = 60
FAST = (0.01, 0.05)                      # backoff for tests: quick, still exponential
WAIT = 20.0


def feed(n: int = N) -> List[bytes]:
    """n distinct i020 records (the running total tells them apart)."""
    return [records.i020(1 if k % 2 else 3, 32_400_000_000 + k * 10_000, 32_400_000_000 + k * 10_000,
                         17_500 + k, 1, 1, k + 1, k, 0, "B") for k in range(n)]


def reference(quote_server, recs: List[bytes]) -> List[str]:
    """The lines of the records on one uninterrupted connection."""
    server = quote_server(feed=recs, feed_delay=0.02)
    ch = channel.Channel(*server.address, "demo", "demo-password")
    ch.set_product_info("I020", PRODUCTS)
    lines = list(ch.i020())
    ch.close()
    return lines


def make_session(server, **options) -> Session:
    options.setdefault("backoff", FAST)
    options.setdefault("stall", 2.0)
    return Session(*server.address, "demo", "demo-password", "i020", PRODUCTS, **options)


def run_out(sess: Session) -> List[str]:
    """Every line until the server has nothing more (the retries run out on empty feeds)."""
    got: List[str] = []
    with pytest.raises(RetriesExhausted):
        with sess:
            for line in sess:
                got.append(line)
    return got


@pytest.mark.parametrize("faults", [
    Faults(cut_every=7),
    Faults(cut_random=0.1, seed=2),
    Faults(reset_mid_record=0.1, seed=3),
    Faults(cut_mid_record=0.1, seed=4),
    Faults(cut_every=9, reset_mid_record=0.05, cut_mid_record=0.05, refuse_connections=2,
           refuse_login_at=5, seed=5),
], ids=["cut-every", "cut-random", "reset-mid-record", "cut-mid-record", "mixed"])
def test_lines_are_exact_across_cuts_and_the_subscription_is_restored(
        quote_server, web_api, capsys, faults):
    recs = feed()
    want = reference(quote_server, recs)
    capsys.readouterr()
    server = quote_server(feed=recs, feed_delay=0.02, faults=faults)
    gaps: List[Gap] = []
    sess = make_session(server, max_retries=5, on_gap=gaps.append)
    got = run_out(sess)

    cut = {rec for s in server.sessions for rec in s.cut_records}
    assert got == [line for rec, line in zip(recs, want) if rec not in cut]
    assert capsys.readouterr().out == ""          # "disconnected" and the like are kept
    subscribed = [s for s in server.sessions if s.ended]
    assert len(subscribed) > 2
    for s in subscribed:                          # each connection: the same type, the same codes
        assert s.ptypes == ["I020"] and s.records == SUBSCRIBED and s.accepted
    # one gap per interruption that was followed by data, plus the last one, never resumed
    assert gaps == sess.gaps and gaps[-1].resumed is None
    assert all(g.resumed is not None for g in gaps[:-1])
    # a record cut short by a close is counted; one cut by a reset too, when its half reached
    # the client before the reset did (the kernel may throw the half away)
    cut_short = sum(s.faults.count("cut mid-record") for s in server.sessions)
    reset = sum(s.faults.count("reset mid-record") for s in server.sessions)
    assert cut_short <= sum(g.records_dropped for g in gaps) <= cut_short + reset
    stats = sess.stats
    assert stats.lines == len(got) and stats.gaps == len(gaps) and stats.state == "closed"
    assert stats.reconnects == len(subscribed) - 1
    assert set(stats.seconds_in_state) == set(session_module.STATES)
    if faults == Faults(cut_every=7):
        # every connection delivered data: the backoff never left its base
        assert len(sess.delays) >= N // 7 and all(d <= FAST[0] for d in sess.delays[:N // 7])


def test_a_stall_is_a_lost_connection_and_its_gap_is_timed(quote_server, web_api):
    recs = feed(30)
    server = quote_server(feed=recs, feed_delay=0.02, faults="silence-after=10:30")
    gaps: List[Gap] = []
    stall = 0.4
    with make_session(server, stall=stall, on_gap=gaps.append) as sess:
        got = [line for _, line in zip(range(15), sess)]
    assert len(got) == 15 and len(set(got)) == 15
    (gap,) = gaps
    assert gap.reason == "stall" and gap.attempts == 1 and gap.records_dropped == 0
    assert gap.last_data is not None and gap.resumed is not None
    assert stall <= gap.detected - gap.last_data < stall + 2.0
    assert gap.detected <= gap.resumed < gap.detected + 2.0
    assert server.sessions[0].faults == ["silence"] and server.sessions[1].ended
    assert server.wait_finished(0).closed_by == "client"   # the silent connection was given up


@pytest.mark.parametrize("end, reason", [("marker", "end marker"), ("close", "closed"),
                                         ("reset", "reset")])
def test_each_way_a_connection_ends_is_a_reason(quote_server, web_api, end, reason):
    server = quote_server(feed=feed(3), feed_delay=0.02, end=end)
    with make_session(server) as sess:
        got = [line for _, line in zip(range(6), sess)]
    assert len(got) == 6   # the script is played again on each connection
    assert sess.gaps[0].reason == reason


def test_retry_delays_stay_within_the_backoff_bounds(quote_server, web_api):
    base, cap = 0.05, 0.2
    server = quote_server(feed=feed(5), feed_delay=0.02, faults="refuse-connections=6")
    with make_session(server, backoff=(base, cap)) as sess:
        next(iter(sess))
    assert len(sess.delays) == 6
    for k, delay in enumerate(sess.delays, start=1):   # after k failed attempts in a row
        assert 0.0 <= delay <= min(cap, base * 2 ** k)
    arrivals = [s.accepted_at for s in server.sessions[:7]]
    for k, (a, b) in enumerate(zip(arrivals, arrivals[1:]), start=1):
        assert b - a <= min(cap, base * 2 ** k) + 1.0
    (gap,) = sess.gaps
    assert gap.reason == "refused" and gap.attempts == 7 and gap.last_data is None


@pytest.mark.parametrize("options, error", [
    (dict(faults="refuse-login-once"), LoginRefused),
    (dict(product_types=(), refused_types=("I020",)), SubscriptionRefused),
], ids=["login", "product type"])
def test_a_refusal_on_the_first_connection_is_final(quote_server, web_api, options, error):
    server = quote_server(feed=feed(5), **options)
    with pytest.raises(error):
        with make_session(server) as sess:
            next(iter(sess))
    assert len(server.sessions) == 1 and sess.stats.state == "closed"


def test_an_unknown_product_is_final(quote_server, web_api):
    server = quote_server(feed=feed(5))
    sess = Session(*server.address, "demo", "demo-password", "i020", ["AAA", "NOPE"])
    with pytest.raises(SubscriptionRefused, match="NOPE"):
        with sess:
            next(iter(sess))


def test_a_refusal_on_a_reconnect_is_one_failed_attempt(quote_server, web_api):
    recs = feed(20)
    server = quote_server(feed=recs, feed_delay=0.02, faults="cut-every=5,refuse-login-once=2")
    with make_session(server) as sess:
        got = [line for _, line in zip(range(20), sess)]
    assert len(set(got)) == 20
    assert server.sessions[1].faults == ["login refused"] and not server.sessions[1].ended
    assert sess.gaps[0].attempts == 2 and sess.delays[1] <= FAST[0] * 2


def test_retries_exhausted_after_max_retries_attempts(quote_server, web_api):
    server = quote_server(feed=feed(5), faults="refuse-connections=50")
    with pytest.raises(RetriesExhausted):
        with make_session(server, max_retries=3) as sess:
            next(iter(sess))
    assert len(server.sessions) == 3
    (gap,) = sess.gaps
    assert gap.resumed is None and gap.attempts == 3 and gap.reason == "refused"


def test_connect_timeout_bounds_a_server_that_never_answers(silent_listener):
    started = time.monotonic()
    with pytest.raises(socket.timeout):
        channel.Channel(*silent_listener, "demo", "demo-password", timeout=0.3)
    assert time.monotonic() - started < 0.3 + 2.0
    sess = Session(*silent_listener, "demo", "demo-password", "i020", PRODUCTS,
                   connect_timeout=0.3, max_retries=2, backoff=FAST)
    started = time.monotonic()
    with pytest.raises(RetriesExhausted):
        with sess:
            next(iter(sess))
    assert time.monotonic() - started < 2 * 0.3 + 3.0
    assert sess.gaps[0].reason == "timeout" and sess.gaps[0].attempts == 2


def test_the_channel_timeout_bounds_only_connect_and_login(quote_server):
    server = quote_server()
    ch = channel.Channel(*server.address, "demo", "demo-password", timeout=5.0)
    assert ch.rtn_status == 1 and ch.s.gettimeout() is None
    ch.close()


@pytest.mark.parametrize("state", ["waiting", "connecting", "streaming"])
def test_ctrl_c_ends_the_session_within_a_second(quote_server, web_api, silent_listener, state,
                                                 ctrl_c_raises):
    if state == "waiting":
        server = quote_server(feed=feed(5), faults="refuse-connections=1000")
        sess = make_session(server, backoff=(20.0, 20.0))
    elif state == "connecting":   # the login reply never comes
        sess = Session(*silent_listener, "demo", "demo-password", "i020", PRODUCTS,
                       connect_timeout=30.0)
    else:                         # subscribed, no data
        server = quote_server(end="hold")
        sess = make_session(server, stall=30.0)
    landed: List[float] = []

    def interrupt() -> None:
        deadline = time.monotonic() + WAIT
        while sess.stats.state != state and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        landed.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt)
    t.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            with sess:
                next(iter(sess))
        elapsed = time.monotonic() - landed[0]
    finally:
        t.join(WAIT)
    assert elapsed < 1.0 + 1.0
    assert sess.stats.state == "closed"


def test_the_account_is_checked_beside_the_stream_and_close_stops_it(
        quote_server, web_api, monkeypatch):
    monkeypatch.setattr(connect, "ACCOUNT_CHECK_PERIOD", 0.05)
    server = quote_server(feed=feed(5), feed_delay=0.02, end="hold", accounts=demo_accounts())
    sess = Session(*server.address, DEMO_WEB_ACCOUNT, "demo-password", "i020", PRODUCTS,
                   api_host="api.quote-service.test", stall=30.0)
    lines = iter(sess)
    assert next(lines)
    deadline = time.monotonic() + WAIT
    while len(web_api.requests_to(ONLINE_CHECK_PATH)) < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(web_api.requests_to(ONLINE_CHECK_PATH)) >= 2
    (checker,) = [t for t in threading.enumerate() if t.name == "tickwire-account"]
    sess.close()
    assert not checker.is_alive()
    assert list(lines) == []   # the stream ends; the socket is released
    assert sess.stats.state == "closed"


HOST_LINES = 50


def test_sessions_on_threads_leave_the_hosts_stdout_alone(quote_server, web_api, capfd):
    """Two sessions stream on two threads while the host's main thread prints: every line the
    host printed reaches stdout, the channels' "disconnected" does not, and sys.stdout is the
    object it was."""
    stdout = sys.stdout
    server = quote_server(feed=feed(5), feed_delay=0.01, end="marker")  # ends, again and again
    sessions = [make_session(server) for _ in range(2)]
    arrived: "queue.Queue[int]" = queue.Queue()
    errors: List[BaseException] = []

    def read(index: int, sess: Session) -> None:
        try:
            for _ in sess:
                arrived.put(index)
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            errors.append(exc)
            arrived.put(-1)

    threads = [threading.Thread(target=read, args=(k, s), daemon=True) for k, s in enumerate(sessions)]
    try:
        for t in threads:
            t.start()
        streaming = set()
        while streaming != {0, 1}:   # both sessions are reading before the host prints
            streaming.add(arrived.get(timeout=WAIT))
            assert not errors, errors
        for k in range(HOST_LINES):  # each print while the sessions read on
            arrived.get(timeout=WAIT)
            print(f"host line {k}")
    finally:
        for sess in sessions:
            sess.close()
        for t in threads:
            t.join(WAIT)
        leaked_into, sys.stdout = sys.stdout, stdout  # put back for the tests that follow
    assert not errors, errors
    assert leaked_into is stdout
    assert capfd.readouterr().out == "".join(f"host line {k}\n" for k in range(HOST_LINES))
    assert sum(s.stats.reconnects for s in sessions) > 0   # a stream did end: "disconnected"


# --- the command line -------------------------------------------------------------------------

def tickwire(args: List[str], env_extra: dict, timeout: float = 60.0) -> subprocess.CompletedProcess:
    env = dict(os.environ, TICKWIRE_PASSWORD="demo-password", **env_extra)
    return subprocess.run([sys.executable, "-m", "tickwire", *args], capture_output=True,
                          text=True, timeout=timeout, env=env)


def remote(address) -> List[str]:
    return ["--host", address[0], "--port", str(address[1]), "--account", "demo",
            "--products", ",".join(PRODUCTS)]


def test_stream_reconnect_prints_exactly_count_lines_across_cuts(sim_stack):
    plain = sim_stack(seed=5, rate=2000.0, speed=None)
    want = tickwire(["stream", "i020", *remote(plain.address), "--count", "1000"], plain.env)
    assert want.returncode == 0, want.stderr
    stack = sim_stack(seed=5, rate=2000.0, speed=None, faults="cut-every=100")
    run = tickwire(["stream", "i020", *remote(stack.address), "--reconnect", "--count", "1000"],
                   stack.env)
    assert run.returncode == exits.OK, run.stderr
    assert run.stdout == want.stdout and len(run.stdout.splitlines()) == 1000
    gap_lines = [line for line in run.stderr.splitlines() if ": gap: " in line]
    assert len(gap_lines) >= 9 and all(line.startswith("tickwire stream: gap: closed")
                                       for line in gap_lines)


@pytest.mark.quick
@pytest.mark.parametrize("faults, extra, code", [
    ("refuse-connections=100", ["--max-retries", "2"], exits.RETRIES),
    ("refuse-login-once", [], exits.ERROR),
    ("refuse-connections=1000", ["--idle-timeout", "1"], exits.IDLE),   # bounds the whole run
])
def test_stream_reconnect_exit_statuses(quote_server, faults, extra, code):
    server = quote_server(feed=feed(5), faults=faults)
    run = tickwire(["stream", "i020", *remote(server.address), "--reconnect", *extra], {})
    assert run.returncode == code
    assert run.stdout == ""
    assert run.stderr.splitlines()[-1].startswith("tickwire stream: error: ")


def test_reconnect_options_need_reconnect():
    run = tickwire(["stream", "i020", "--stall", "3"], {})
    assert run.returncode == exits.USAGE and "--reconnect" in run.stderr
