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
import struct
import subprocess
import sys
import time

import pytest

import channel
import children
import tickwire
from tickwire import exits, protocol
from tickwire.commands._password import PASSWORD_VAR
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
from tickwire.sim import Session
from tickwire.sim.market import MARKET_CATALOGUE, MarketFeed

ACCOUNT, PASSWORD = "demo", "demo-password"
API_HOST = "api.quote-service.test"
CODES = ["AAA", "ZX01", "QVWJ42"]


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
def test_replay_yields_the_lines_of_the_recorded_session(quote_server, market_api, tmp_path, capsys,
                                                         feed, limit):
    n = 40

    def market():
        return MarketFeed(MARKET_CATALOGUE, seed=3, speed=None, limit=n)

    # a long pause after the acknowledgment: with the proxy's extra hop on a busy machine the
    # acknowledgment and the first records must still arrive apart
    upstream = quote_server(feed=market(), commands={"STATUS": "market open"}, feed_delay=0.5)
    path = tmp_path / "session.twcap"
    with RecordProxy(upstream.address, path, api_host=API_HOST, lifetime=60) as proxy:
        original = session_lines(proxy.address, feed, limit=limit)
        cap = wait_for_table(path)
    assert original[0] == "market open" and len(original[1]) == n
    assert original[2] == ("" if limit else "disconnected\n")
    assert proxy.errors == []

    # the proxy forwarded the server's bytes unchanged, and they are all in the capture
    sess = cap.session()
    expected = list(market()(upstream.sessions[0]))   # a market's first connection, again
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
    # and offline, with no server and no web API at all
    market_api.catalogue.clear()
    code, out, err = run_cli(capsys, "replay", path)
    assert (code, err) == (0, [])
    assert out[:n] == original[1] and (limit is not None or len(out) == n)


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
        session_lines(proxy.address, "i020", codes=["AAA"])
        cap = wait_for_table(path)
    sess = cap.session()
    assert sess.table == [("AAA", None, 1)]
    assert sess.catalogue() == {"AAA": (2, 1)}


# --- the file format ---------------------------------------------------------------------------

def write_capture(path, entries):
    with open(path, "wb") as f:
        w = CaptureWriter(f, "127.0.0.1:1")
        for kind, payload in entries:
            w.write(kind, 0, payload)
        w.close()


#: size of the closing entry of a capture of a few entries: head, check, {"entries": N}
CLOSING_SIZE = 19 + len(b'{"entries": 10}')

SUBSCRIBED = [
    ("O", b""), ("L", b""), ("R", b"1"),
    ("C", json.dumps({"text": "I020"}).encode()), ("R", b"1"),
    ("S", json.dumps({"records": [[1, "AAA"]]}).encode()), ("R", b"1"),
]


def test_reader_skips_unknown_kinds_and_keeps_whole_entries(tmp_path):
    path = tmp_path / "c.twcap"
    write_capture(path, SUBSCRIBED + [("F", b"abc"), ("Z", b"later kind"), ("F", b"def"),
                                      ("P", json.dumps({"rows": [["AAA", 0, 1]]}).encode())])
    sess = read_capture(path).session()
    assert sess.feed_bytes == b"abcdef" and sess.ptype == "I020"
    assert sess.catalogue() == {"AAA": (0, 1)}
    # a capture cut in the middle of an entry keeps the entries before it
    data = path.read_bytes()
    path.write_bytes(data[:-(CLOSING_SIZE + 5)])
    cut = read_capture(path)
    assert [e.kind for e in cut.entries][-1] == "F"
    assert cut.session().feed_bytes == b"abcdef"
    assert "cut short inside the payload" in str(cut.damage)


@pytest.mark.parametrize("data, message", [
    (b"", "too short"),
    (b"NOTACAPT\x00\x01", "bad magic"),
    (MAGIC + b"\x00\x03", "version 3"),
    (MAGIC + b"\x00\x01", "without header"),
    (MAGIC + b"\x00\x02", "damaged capture: .* no closing entry"),   # killed before its header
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
    return children.popen([sys.executable, "-m", "tickwire", *args], env=env,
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
        monkeypatch.setenv(PASSWORD_VAR, "demo-password")
        remote = ["--account", "demo", "--api-host", protocol.DEFAULT_API_HOST, "--products", "AAA,ZQKVX"]
        assert cli_main(["stream", "i021", "--host", listen[0].rstrip(","), "--port", listen[1].rstrip(","),
                         "--count", "25", *remote]) == 0
        recorded = capsys.readouterr().out.splitlines()
        assert len(recorded) == 25
        _stop(rec, 130)   # interrupted, after the summary
        procs.remove(rec)
        wait_for_table(out)
        _stop(sim, exits.INTERRUPTED)
        procs.remove(sim)

        replay = _spawn(["sim", "--replay", str(out), "--as-fast-as-possible", "--duration", "60"], env)
        procs.append(replay)
        lines = _read_until(replay, "# try:")
        # the replay serves the captured product type only, and its hint names that feed
        assert "product types: I021 (captured:" in "\n".join(lines)
        assert " tickwire stream i021 " in lines[-1] and "--products AAA,ZQKVX" in lines[-1]
        host, port = next(l for l in lines if l.startswith("quote server:")).split()[2:4]
        exports = dict(l[len("export "):].split("=", 1) for l in lines if l.startswith("export "))
        for name, value in exports.items():
            monkeypatch.setenv(name, value)
        monkeypatch.setenv("https_proxy", exports["HTTPS_PROXY"])
        assert cli_main(["stream", "i021", "--host", host, "--port", port, "--count", "25", *remote]) == 0
        assert capsys.readouterr().out.splitlines() == recorded
    finally:
        for proc in procs:
            _stop(proc, exits.INTERRUPTED)


# --- captures that cannot lie ------------------------------------------------------------------

def run_cli(capsys, *argv):
    """One tickwire command in this process: (status, stdout lines, stderr lines)."""
    code = cli_main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out.splitlines(), err.splitlines()


def market_records(ptype, records, n, seed=5):
    session = Session(index=0, peer=("127.0.0.1", 0))
    session.ptypes.append(ptype)
    session.records = list(records)
    return list(MarketFeed(MARKET_CATALOGUE, seed=seed, speed=None, limit=n)(session))


PER_CHUNK = 3


def synthetic_capture(path, feed="i020", codes=("AAA", "ZX01"), n=12, table=True, chunk_bytes=None,
                      cut=0):
    """A capture as the proxy writes it, without the network: one connection, one status
    command, a subscription, its table, the feed in chunks of PER_CHUNK records (or, as TCP
    reads cut it, of ``chunk_bytes`` bytes), its last ``cut`` bytes left out (the server closed
    in the middle of a record)."""
    records = [(MARKET_CATALOGUE[c][1], c) for c in codes]
    feed_records = market_records(feed.upper(), records, n)
    if chunk_bytes is not None:
        data = b"".join(feed_records)
        data = data[:len(data) - cut]
        feed_records = [data[at:at + chunk_bytes] for at in range(0, len(data), chunk_bytes)]
    with open(path, "wb") as f:
        w = CaptureWriter(f, "127.0.0.1:9000")
        w.write("O", 0)
        w.write("L", 0)
        w.write("R", 0, b"1")
        w.write_json("C", 0, {"text": "STATUS"})
        w.write("R", 0, b"market open")
        w.write_json("C", 0, {"text": feed.upper()})
        w.write("R", 0, b"1")
        w.write_json("S", 0, {"records": records})
        w.write("R", 0, b"1")
        rows = [[c, MARKET_CATALOGUE[c][0] if table else None, MARKET_CATALOGUE[c][1]] for c in codes]
        w.write_json("P", 0, {"rows": rows})
        per_chunk = PER_CHUNK if chunk_bytes is None else 1
        for at in range(0, len(feed_records), per_chunk):
            w.write("F", 0, b"".join(feed_records[at:at + per_chunk]))
        w.write_json("X", 0, {"by": "server"})
        w.close()
    return path


def entry_offsets(data):
    """(offset, kind, payload length) of every entry of a version 2 capture."""
    out, at = [], 10
    while at < len(data):
        length = int.from_bytes(data[at + 11:at + 15], "big")
        out.append((at, chr(data[at]), length))
        at += 19 + length
    return out


def flip(data, byte, bit=0):
    b = bytearray(data)
    b[byte] ^= 1 << bit
    return bytes(b)


@pytest.fixture
def intact(tmp_path):
    return synthetic_capture(tmp_path / "intact.twcap")


def test_every_single_bit_flip_is_found_and_only_a_prefix_is_kept(intact, tmp_path):
    data = intact.read_bytes()
    whole = read_capture(intact)
    assert whole.damage is None and whole.version == 2
    bad = tmp_path / "bad.twcap"
    for byte in range(len(MAGIC) + 2, len(data)):
        for bit in range(8):
            bad.write_bytes(flip(data, byte, bit))
            try:
                cap = read_capture(bad)
            except CaptureError as exc:   # the header itself
                assert exc.damage is not None and exc.damage.index == 0, (byte, bit)
                continue
            assert cap.damage is not None, (byte, bit)
            assert cap.header == whole.header
            assert cap.entries == whole.entries[:len(cap.entries)], (byte, bit)
            assert cap.damage.offset <= byte


FEED_ENTRIES = 4   # 12 records, three per chunk


@pytest.mark.parametrize("name, damage, lines_kept", [
    # (which entry: index among the entries, counting the header as 0), then what to do to it
    ("kind of a feed entry", ("F", 1, "kind"), 3),
    ("connection of a feed entry", ("F", 1, "conn"), 3),
    ("time of a feed entry, high bit", ("F", 2, "time"), 6),
    ("length of a feed entry", ("F", 1, "length"), 3),
    ("checksum of a feed entry", ("F", 3, "check"), 9),
    ("a payload byte of a feed entry", ("F", 1, "payload"), 3),
    ("the subscription's JSON", ("S", 0, "payload"), None),
    ("the status command's JSON", ("C", 0, "payload"), None),
    ("the closing entry", ("E", 0, "payload"), 12),
    ("cut inside an entry head", ("F", 2, "cut head"), 6),
    ("cut inside a payload", ("F", 3, "cut payload"), 9),
    ("cut between entries: no closing entry", ("X", 0, "cut before"), 12),
    ("cut inside the feed, at an entry boundary", ("F", 2, "cut before"), 6),
])
def test_replay_of_a_damaged_capture_prints_the_intact_prefix_then_warns(
        intact, tmp_path, capsys, name, damage, lines_kept):
    code, original, err = run_cli(capsys, "replay", intact)
    assert (code, err) == (0, []) and len(original) == 12
    kind, nth, part = damage
    at, _, length = [e for e in entry_offsets(intact.read_bytes()) if e[1] == kind][nth]
    data = intact.read_bytes()
    where = {"kind": at, "conn": at + 1, "time": at + 3, "length": at + 11, "check": at + 15,
             "payload": at + 19 + length // 2}
    if part.startswith("cut"):
        data = data[:{"cut head": at + 7, "cut payload": at + 19 + length // 2, "cut before": at}[part]]
    else:
        data = flip(data, where[part], 7)
    bad = tmp_path / "bad.twcap"
    bad.write_bytes(data)
    start = time.monotonic()
    code, out, err = run_cli(capsys, "replay", bad)
    assert time.monotonic() - start < 30   # no pacing by a broken time
    assert code == 5
    assert len(err) == 1 and "damaged capture" in err[0] and "Traceback" not in err[0]
    if lines_kept is None:   # nothing to replay before the damage: the one line says so
        assert out == [] and "error" in err[0]
    else:
        assert out == original[:lines_kept] and err[0].startswith("tickwire replay: warning:")


def v1_capture(path, entries):
    """A capture as version 1 wrote it: no checks, no closing entry."""
    head = struct.Struct(">cHQI")
    with open(path, "wb") as f:
        f.write(MAGIC + (1).to_bytes(2, "big"))
        for when, (kind, payload) in enumerate(entries):
            f.write(head.pack(kind.encode(), 0, when * 1000, len(payload)) + payload)
    return path


def test_version_1_captures_are_still_read_and_replayed(intact, tmp_path, capsys):
    v2 = read_capture(intact)
    header = [("H", json.dumps(v2.header).encode())]
    old = v1_capture(tmp_path / "old.twcap",
                     header + [(e.kind, e.payload) for e in v2.entries if e.kind != "E"])
    cap = read_capture(old)
    assert (cap.version, cap.damage) == (1, None)
    assert cap.session().feed_bytes == v2.session().feed_bytes
    assert run_cli(capsys, "replay", old) == run_cli(capsys, "replay", intact)
    # without checks: a kind it does not know, a time that goes back or runs away is damage
    for i, broken in enumerate([("Z", b""), ("F", b"x")]):
        entries = [(e.kind, e.payload) for e in v2.entries if e.kind != "E"]
        entries.insert(10, broken)
        path = v1_capture(tmp_path / f"old{i}.twcap", header + entries)
        data = path.read_bytes()
        if broken[0] == "F":   # its time: bit 62
            at = entry_offsets_v1(data)[11]
            data = flip(data, at + 3, 6)
            path.write_bytes(data)
        cap = read_capture(path)
        assert cap.damage is not None and cap.damage.index == 11, cap.damage
        assert len(cap.entries) == 10


def test_version_1_bit_flips_never_raise_past_the_reader(intact, tmp_path):
    """Version 1 has no checks: a flip may go unseen, but it never ends in a traceback."""
    v2 = read_capture(intact)
    old = v1_capture(tmp_path / "old.twcap", [("H", json.dumps(v2.header).encode())]
                     + [(e.kind, e.payload) for e in v2.entries if e.kind != "E"])
    data = old.read_bytes()
    for byte in range(len(MAGIC) + 2, len(data)):
        for bit in range(8):
            old.write_bytes(flip(data, byte, bit))
            try:
                read_capture(old).session()
            except CaptureError:
                pass


def entry_offsets_v1(data):
    out, at = [], 10
    while at < len(data):
        out.append(at)
        at += 15 + int.from_bytes(data[at + 11:at + 15], "big")
    return out


def test_a_capture_without_its_product_table_warns(tmp_path, capsys):
    path = synthetic_capture(tmp_path / "t.twcap", table=False)
    code, out, err = run_cli(capsys, "replay", path)
    assert code == 0 and len(out) == 12
    assert len(err) == 1 and "no product table" in err[0] and "exponent 2" in err[0]


@pytest.mark.parametrize("feed, codes", [
    ("i080", ["AAA", "QVWJ42"]),
    ("f04", ["ZX01", "ZQKVX"]),       # variable-length records
    ("f03_tpex", ["AAA"]),            # no product in the line
])
def test_replay_command_prints_the_lines_of_the_recorded_session(
        quote_server, market_api, tmp_path, capsys, feed, codes):
    market = MarketFeed(MARKET_CATALOGUE, seed=4, speed=None, limit=30)
    upstream = quote_server(feed=market, commands={"STATUS": "market open"}, feed_delay=0.5)
    path = tmp_path / "session.twcap"
    with RecordProxy(upstream.address, path, api_host=API_HOST, lifetime=60) as proxy:
        _, original, _ = session_lines(proxy.address, feed, codes)
        wait_for_table(path)
    code, out, err = run_cli(capsys, "replay", path)   # the proxy stopped: the capture is closed
    assert (code, err) == (0, [])
    assert out == original and len(out) == 30


def test_capture_info_summarises_and_tells_damage(intact, tmp_path, capsys):
    code, out, err = run_cli(capsys, "capture", "info", intact)
    assert (code, err) == (0, [])
    fields = dict(line.split(": ", 1) for line in out if not line.startswith("  "))
    assert fields["version"] == "2" and fields["upstream"] == "127.0.0.1:9000"
    assert fields["connections"] == "1" and fields["product types"] == "I020"
    assert fields["products"] == "AAA(0,1) ZX01(2,3)"
    assert fields["feed"] == f"{12 * 28} bytes in 4 chunks"
    assert fields["state"] == "intact"
    assert float(fields["time span"].split()[0]) >= 0
    assert "12 records" in out[5] and "closed by server" in out[5]

    bad = tmp_path / "cut.twcap"
    bad.write_bytes(intact.read_bytes()[:-3])
    code, out, err = run_cli(capsys, "capture", "info", bad)
    assert code == 5 and err == []
    assert out[-1].startswith("state: damaged: entry 16 at byte ") and "cut short" in out[-1]

    code, out, err = run_cli(capsys, "capture", "info", tmp_path / "missing.twcap")
    assert code == 1 and out == [] and len(err) == 1


@pytest.mark.parametrize("options, status, message", [
    (["--out", "{tmp}/exists.twcap"], 1, "exists; give --force to overwrite it"),
    (["--out", "{tmp}/no/such/dir.twcap"], 1, "or write"),
    (["--out", "/dev/full", "--force"], 1, "cannot write /dev/full: No space left on device"),
    (["--out", "{tmp}/x.twcap", "--listen", "0.0.0.0:0"], 2, "loopback"),
    (["--out", "{tmp}/x.twcap", "--duration", str(8 * 86400)], 2, "--duration"),
])
def test_record_refuses_with_one_line(quote_server, tmp_path, capsys, options, status, message):
    if "/dev/full" in options and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    (tmp_path / "exists.twcap").write_bytes(b"precious")
    args = [o.format(tmp=tmp_path) for o in options]
    code, out, err = run_cli(capsys, "record", "--upstream", "%s:%d" % quote_server().address, *args)
    assert code == status
    assert len(err) == 1 and err[0].startswith("tickwire record: error: ") and message in err[0], err
    assert (tmp_path / "exists.twcap").read_bytes() == b"precious"


def test_record_keeps_an_existing_file_without_force(quote_server, tmp_path, capsys):
    upstream = quote_server()
    path = tmp_path / "day.twcap"
    path.write_bytes(b"precious")
    args = ["record", "--upstream", "%s:%d" % upstream.address, "--out", path, "--duration", "0.2"]
    code, out, err = run_cli(capsys, *args)
    assert (code, out) == (1, []) and len(err) == 1 and "--force" in err[0]
    assert path.read_bytes() == b"precious"
    code, out, err = run_cli(capsys, *args, "--force")
    assert code == 0 and out[0].startswith("recording: listening on 127.0.0.1 ")
    assert err[-1].startswith("tickwire record: 0 connection(s), 0 feed bytes")
    cap = read_capture(path)
    assert cap.damage is None and cap.entries[-1].kind == "E"


def test_sigterm_ends_record_like_ctrl_c(quote_server, market_api, tmp_path):
    """A connection still streaming when SIGTERM comes: the capture is closed and intact, and
    a one-line summary tells what it holds."""
    upstream = quote_server(feed=MarketFeed(MARKET_CATALOGUE, seed=1, speed=20))
    path = tmp_path / "day.twcap"
    rec = _spawn(["record", "--upstream", "%s:%d" % upstream.address, "--out", str(path),
                  "--stats"], _child_env())
    try:
        listen = _read_until(rec, "recording:")[-1].split()[3:5]
        address = (listen[0].rstrip(","), int(listen[1].rstrip(",")))
        ch = channel.Channel(*address, ACCOUNT, PASSWORD)
        ch.set_product_info("I020", CODES)
        lines = ch.i020()
        first = [next(lines) for _ in range(5)]
        wait_for_table(path)
        err = []
        while not (err and err[-1].startswith("recording ")):   # one --stats period: a progress line
            line = rec.stderr.readline()
            assert line, f"record ended early: {err}"
            err.append(line.rstrip("\n"))
        rec.send_signal(signal.SIGTERM)
        assert rec.wait(timeout=20) == 130
        err += rec.stderr.read().splitlines()
        ch.close()
    finally:
        if rec.poll() is None:
            rec.kill()
        rec.wait()
        rec.stdout.close()
        rec.stderr.close()
    assert len(first) == 5
    summary = [line for line in err if "interrupted" in line]
    assert summary == [err[-1]] and err[-1].startswith("tickwire record: interrupted: 1 connection(s), ")
    assert "Traceback" not in "\n".join(err)
    assert any(line.startswith("recording ") for line in err)   # --stats: progress lines
    cap = read_capture(path)
    assert cap.damage is None
    assert [e.kind for e in cap.entries][-2:] == ["X", "E"]
    assert len(cap.session().feed_bytes) >= 5 * 28


def test_replay_server_serves_only_the_captured_product_type(intact, web_api):
    sess = read_capture(intact).session()
    web_api.catalogue.update(sess.catalogue())
    server = replay_server(sess, speed=None, lifetime=60).start()
    try:
        ch = channel.Channel(*server.address, ACCOUNT, PASSWORD)
        assert ch.get_status("STATUS") == "market open"
        ch.set_product_info("I080", ["AAA"])     # refused: no I080 feed in this capture
        assert not hasattr(ch, "products")
        ch.set_product_info("I020", ["AAA", "ZX01"])
        assert len(list(ch.i020())) == 12
        ch.close()
    finally:
        server.stop()


@pytest.mark.quick
@pytest.mark.parametrize("make, status, warning", [
    (lambda p: synthetic_capture(p, table=False), 0, "no product table"),
    (lambda p: p.write_bytes(synthetic_capture(p).read_bytes()[:-40]), 5, "damaged capture"),
])
def test_sim_replay_warns_of_a_damaged_capture_or_a_missing_table(web_api, tmp_path, capsys,
                                                                  make, status, warning):
    path = tmp_path / "c.twcap"
    make(path)
    code, out, err = run_cli(capsys, "sim", "--replay", path, "--duration", "0.3")
    assert code == status
    assert len(err) == 1 and err[0].startswith("tickwire sim: warning: ") and warning in err[0]
    assert "product types: I020 (captured: " in out[2] and " stream i020 " in out[-1]


def test_record_progress_line_on_a_terminal_stays_off_stdout(quote_server, tmp_path):
    import pty
    import select

    master, slave = pty.openpty()
    path = tmp_path / "p.twcap"
    proc = children.popen([sys.executable, "-m", "tickwire", "record", "--upstream",
                           "%s:%d" % quote_server().address, "--out", str(path), "--duration", "1.2"],
                          env=_child_env(), stdout=subprocess.PIPE, stderr=slave, text=True)
    os.close(slave)
    shown = b""
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:   # the terminal's other side is gone: the child ended
                break
            if not chunk:
                break
            shown += chunk
        assert proc.wait(timeout=20) == 0
        out = proc.stdout.read().splitlines()
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
        proc.stdout.close()
    assert len(out) == 1 and out[0].startswith("recording: listening on ")
    text = shown.decode()
    assert "\r\x1b[Krecording " in text and "0 connection(s)" in text
    assert text.rstrip().splitlines()[-1].endswith(f"written to {path}")
    assert read_capture(path).damage is None
