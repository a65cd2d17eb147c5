"""Record and replay: the recording proxy is transparent and keeps no login secret, the
capture file format, and a replayed capture yields exactly the lines of the original session."""
from __future__ import annotations

import contextlib
import hashlib
import io
import itertools
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import channel
import tickwire
from tickwire import exits, protocol, streaming
from tickwire.main import main as cli_main
from tickwire.capture import (
    MAGIC,
    CaptureError,
    CaptureWriter,
    RecordProxy,
    read_capture,
    replay_feed,
    replay_server,
)
from tickwire.sim.market import MARKET_CATALOGUE, MarketFeed

ACCOUNT, PASSWORD = "demo", "demo-password"
API_HOST = "api.quote-service.test"
CODES = ["TXF", "2330", "EURUSD"]


def session_lines(address, feed, codes=CODES, limit=None, status="STATUS"):
    """Log in, ask one status command, subscribe and read the feed (to its end, or ``limit`` lines)."""
    ch = channel.Channel(*address, ACCOUNT, PASSWORD)
    try:
        assert ch.rtn_status == 1
        reply = ch.get_status(status)
        ch.set_product_info(feed.upper(), codes)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            lines = list(itertools.islice(getattr(ch, feed)(), limit))
        return reply, lines, printed.getvalue()
    finally:
        ch.close()


def wait_for_table(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        cap = read_capture(path)
        if any(e.kind == "P" for e in cap.entries):
            return cap
        time.sleep(0.02)
    raise AssertionError("the capture never got its product table")


@pytest.fixture
def market_api(web_api):
    web_api.catalogue.clear()
    web_api.catalogue.update(MARKET_CATALOGUE)
    return web_api


@pytest.mark.parametrize("feed, limit", [
    ("i020", None),       # the server's end marker is part of the capture
    ("i080", None),
    ("f04", None),        # variable-length records
    ("f03_tpex", None),
    ("kbar", 40),         # kbar skips the marker: read a fixed number of lines
])
def test_replay_yields_the_lines_of_the_recorded_session(quote_server, market_api, tmp_path, feed, limit):
    n = 40
    market = MarketFeed(MARKET_CATALOGUE, seed=3, speed=None, limit=n)
    # a long pause after the acknowledgment: with the proxy's extra hop on a busy machine the
    # acknowledgment and the first records must still arrive apart
    upstream = quote_server(feed=market, commands={"STATUS": "market open"}, feed_delay=0.5)
    path = tmp_path / "session.twcap"
    with RecordProxy(upstream.address, path, api_host=API_HOST, lifetime=60) as proxy:
        original = session_lines(proxy.address, feed, limit=limit)
        cap = wait_for_table(path)
    assert original[0] == "market open" and len(original[1]) == n
    assert original[2] == ("" if limit else "disconnected\n")
    assert proxy.errors == []

    # the proxy forwarded the server's bytes unchanged, and they are all in the capture
    sess = cap.session()
    expected = list(market(upstream.sessions[0]))
    assert sess.feed_bytes[:sum(map(len, expected))] == b"".join(expected)
    assert sess.ptype == feed.upper()
    assert sess.records == [(MARKET_CATALOGUE[c][1], c) for c in CODES]
    assert sess.catalogue() == {c: MARKET_CATALOGUE[c] for c in CODES}
    assert sess.replies == {"STATUS": b"market open"}

    # the replay needs nothing but the capture: the web API now knows only its table
    market_api.catalogue.clear()
    market_api.catalogue.update(sess.catalogue())
    server = replay_server(sess, speed=None, lifetime=60, feed_delay=0.5).start()
    try:
        assert session_lines(server.address, feed, limit=limit) == original
    finally:
        server.stop()


def test_capture_keeps_no_login_secret(quote_server, market_api, tmp_path):
    upstream = quote_server(feed=MarketFeed(MARKET_CATALOGUE, seed=1, speed=None, limit=3))
    path = tmp_path / "s.twcap"
    with RecordProxy(upstream.address, path, api_host=API_HOST, lifetime=60) as proxy:
        session_lines(proxy.address, "i020")
        wait_for_table(path)
    raw = path.read_bytes()
    digest = hashlib.sha512(PASSWORD.encode()).hexdigest().encode()
    assert upstream.sessions[0].digest == digest.decode()  # the login did go through the proxy
    for secret in (digest, digest.upper(), PASSWORD.encode(), b"demo " + digest[:16]):
        assert secret not in raw
    kinds = [e.kind for e in read_capture(path).entries]
    assert kinds[:3] == ["O", "L", "R"]


def test_table_left_without_exponents_when_the_api_is_not_asked(quote_server, market_api, tmp_path):
    upstream = quote_server(feed=MarketFeed(MARKET_CATALOGUE, seed=1, speed=None, limit=3))
    path = tmp_path / "s.twcap"
    with RecordProxy(upstream.address, path, api_host=None, lifetime=60) as proxy:
        session_lines(proxy.address, "i020", codes=["TXF"])
        cap = wait_for_table(path)
    sess = cap.session()
    assert sess.table == [("TXF", None, 1)]
    assert sess.catalogue() == {"TXF": (2, 1)}


# --- the file format ---------------------------------------------------------------------------

def write_capture(path, entries):
    with open(path, "wb") as f:
        w = CaptureWriter(f, "127.0.0.1:1")
        for kind, payload in entries:
            w.write(kind, 0, payload)
        w.close()


SUBSCRIBED = [
    ("O", b""), ("L", b""), ("R", b"1"),
    ("C", json.dumps({"text": "I020"}).encode()), ("R", b"1"),
    ("S", json.dumps({"records": [[1, "TXF"]]}).encode()), ("R", b"1"),
]


def test_reader_skips_unknown_kinds_and_keeps_whole_entries(tmp_path):
    path = tmp_path / "c.twcap"
    write_capture(path, SUBSCRIBED + [("F", b"abc"), ("Z", b"later kind"), ("F", b"def"),
                                      ("P", json.dumps({"rows": [["TXF", 0, 1]]}).encode())])
    sess = read_capture(path).session()
    assert sess.feed_bytes == b"abcdef" and sess.ptype == "I020"
    assert sess.catalogue() == {"TXF": (0, 1)}
    # a capture cut in the middle of an entry keeps the entries before it
    data = path.read_bytes()
    path.write_bytes(data[:-5])
    cut = read_capture(path)
    assert [e.kind for e in cut.entries][-1] == "F"
    assert cut.session().feed_bytes == b"abcdef"


@pytest.mark.parametrize("data, message", [
    (b"", "too short"),
    (b"NOTACAPT\x00\x01", "bad magic"),
    (MAGIC + b"\x00\x02", "version 2"),
    (MAGIC + b"\x00\x01", "without header"),
])
def test_reader_refuses_what_it_cannot_read(tmp_path, data, message):
    path = tmp_path / "bad.twcap"
    path.write_bytes(data)
    with pytest.raises(CaptureError, match=message):
        read_capture(path)


@pytest.mark.parametrize("entries, message", [
    (SUBSCRIBED[:5], "no feed"),
    (SUBSCRIBED[:5] + [("F", b"x")], "no subscription"),
])
def test_session_needs_a_subscription_and_a_feed(tmp_path, entries, message):
    path = tmp_path / "c.twcap"
    write_capture(path, entries)
    with pytest.raises(CaptureError, match=message):
        read_capture(path).session()


def test_replay_feed_keeps_the_chunks():
    chunks = [(0, b"ab"), (10, b"c"), (20, b"defg")]
    assert list(replay_feed(chunks, speed=None)) == [b"ab", b"c", b"defg"]
    assert list(replay_feed(chunks, speed=1e9)) == [b"ab", b"c", b"defg"]


# --- the commands, end to end --------------------------------------------------------------------

def _spawn(args, env):
    return subprocess.Popen([sys.executable, "-m", "tickwire", *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _read_until(proc, prefix):
    lines = []
    while True:
        line = proc.stdout.readline()
        assert line, f"ended early: {lines} {proc.stderr.read() if proc.poll() is not None else ''}"
        lines.append(line.rstrip("\n"))
        if line.startswith(prefix):
            return lines


def _stop(proc, status=0):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        assert proc.wait(timeout=20) == status
    finally:
        proc.stdout.close()
        proc.stderr.close()


def _child_env():
    env = dict(os.environ)
    root = str(pathlib.Path(tickwire.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def test_record_then_replay_with_the_commands(tmp_path, monkeypatch, capsys):
    """tickwire sim, tickwire record in front of it, tickwire stream through the proxy; then
    tickwire sim --replay of the capture gives tickwire stream the same lines."""
    env = _child_env()
    out = tmp_path / "day.twcap"
    sim = _spawn(["sim", "--seed", "9", "--speed", "50", "--duration", "60"], env)
    procs = [sim]
    try:
        lines = _read_until(sim, "export REQUESTS_CA_BUNDLE=")
        host, port = next(l for l in lines if l.startswith("quote server:")).split()[2:4]
        exports = dict(l[len("export "):].split("=", 1) for l in lines if l.startswith("export "))
        env.update(exports)
        env.pop("NO_PROXY", None)
        env.pop("no_proxy", None)
        rec = _spawn(["record", "--upstream", f"{host}:{port}", "--out", str(out), "--duration", "60"], env)
        procs.append(rec)
        listen = _read_until(rec, "recording:")[-1].split()[3:5]

        for name, value in exports.items():
            monkeypatch.setenv(name, value)
        monkeypatch.setenv("https_proxy", exports["HTTPS_PROXY"])
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.setenv(streaming.PASSWORD_VAR, "demo-password")
        remote = ["--account", "demo", "--api-host", protocol.DEFAULT_API_HOST, "--products", "TXF,GOLDX"]
        assert cli_main(["stream", "i021", "--host", listen[0].rstrip(","), "--port", listen[1].rstrip(","),
                         "--count", "25", *remote]) == 0
        recorded = capsys.readouterr().out.splitlines()
        assert len(recorded) == 25
        _stop(rec)
        procs.remove(rec)
        wait_for_table(out)
        _stop(sim, exits.INTERRUPTED)
        procs.remove(sim)

        replay = _spawn(["sim", "--replay", str(out), "--as-fast-as-possible", "--duration", "60"], env)
        procs.append(replay)
        lines = _read_until(replay, "export REQUESTS_CA_BUNDLE=")
        host, port = next(l for l in lines if l.startswith("quote server:")).split()[2:4]
        exports = dict(l[len("export "):].split("=", 1) for l in lines if l.startswith("export "))
        for name, value in exports.items():
            monkeypatch.setenv(name, value)
        monkeypatch.setenv("https_proxy", exports["HTTPS_PROXY"])
        assert cli_main(["stream", "i021", "--host", host, "--port", port, "--count", "25", *remote]) == 0
        assert capsys.readouterr().out.splitlines() == recorded
    finally:
        for proc in procs:
            _stop(proc, exits.OK if "record" in proc.args else exits.INTERRUPTED)
