"""The loopback stand-ins keep the exchanges a quote client and an HTTPS client rely on."""
from __future__ import annotations

import hashlib
import os
import pathlib
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest
import requests

import children
import tickwire
from tickwire.sim import make_record, subscription_record
from tickwire.protocol import (
    FORMAT_PATH,
    LOGIN_PATH,
    LOGOUT_PATH,
    MYIP_PATH,
    ONLINE_CHECK_PATH,
    PERMISSION_PATH,
    QUOTA_PATH,
    VERSION_PATH,
)

ACCOUNT, PASSWORD = "demo", "demo-password"
API_HOST = "api.quote-service.test"


def digest(password: str) -> str:
    return hashlib.sha512(password.encode("utf-8")).hexdigest()


class Client:
    """A bare quote client: one send per message, one read per reply."""

    def __init__(self, address):
        self.sock = socket.create_connection(address, timeout=10)

    def ask(self, message: bytes, size: int = 256) -> bytes:
        self.sock.sendall(message)
        return self.sock.recv(size)

    def login(self, account=ACCOUNT, password=PASSWORD) -> bytes:
        return self.ask(f"{account} {digest(password)}".encode("utf-8"))

    def subscribe(self, ptype: bytes, records, batch: int = 120) -> bytes:
        """Product type, records in batches, "end"; returns the acknowledgment."""
        assert self.ask(ptype) == b"1"
        for at in range(0, len(records), batch):
            self.sock.sendall(b"".join(records[at:at + batch]))
        return self.ask(b"end")

    def read(self, size: int) -> bytes:
        """Exactly ``size`` bytes, or fewer when the server closes first."""
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        self.sock.close()


@pytest.fixture
def client():
    clients = []

    def connect(server) -> Client:
        c = Client(server.address)
        clients.append(c)
        return c

    yield connect
    for c in clients:
        c.close()


# -- quote server ------------------------------------------------------------

@pytest.mark.parametrize(
    "account, password, options, reply",
    [
        (ACCOUNT, PASSWORD, {}, b"1"),
        (ACCOUNT, "wrong", {}, b"0"),
        ("nobody", PASSWORD, {}, b"0"),
        ("名前 with space", "pässwörd", {"accounts": {"名前 with space": "pässwörd"}}, b"1"),
        (ACCOUNT, PASSWORD, {"login_reply": b"\x00\x00"}, b"\x00\x00"),
        (ACCOUNT, PASSWORD, {"login_reply": b"12"}, b"12"),
        (ACCOUNT, PASSWORD, {"login_reply": b"\xff"}, b"\xff"),
        (ACCOUNT, PASSWORD, {"login_reply": b""}, b""),  # closes without answering
    ],
)
def test_login_reply_and_record(quote_server, client, account, password, options, reply):
    server = quote_server(**options)
    c = client(server)
    assert c.login(account, password) == reply
    session = server.sessions[0]
    assert session.login_line == f"{account} {digest(password)}".encode("utf-8")
    assert (session.account, session.digest) == (account, digest(password))
    if reply == b"":
        assert c.sock.recv(256) == b""
        assert server.wait_finished(0).closed_by == "server"


@pytest.mark.parametrize(
    "command, reply",
    [
        (b"STATUS", "ok 市場".encode("utf-8")),
        (b"RAW", b"\xe5\xb8"),  # a reply cut inside a character goes out as configured
        (b"what?", b"unknown command"),
    ],
)
def test_status_commands_answered_from_table(quote_server, client, command, reply):
    server = quote_server(commands={"STATUS": "ok 市場", "RAW": b"\xe5\xb8"})
    c = client(server)
    c.login()
    assert c.ask(command) == reply
    assert c.ask(command) == reply  # the loop goes on
    assert server.sessions[0].commands == [command.decode()] * 2


def test_command_reply_empty_closes(quote_server, client):
    server = quote_server(commands={"BYE": ""})
    c = client(server)
    c.login()
    assert c.ask(b"BYE") == b""


@pytest.mark.parametrize("count, batches", [(2, 1), (120, 1), (121, 2), (240, 2)])
def test_subscription_records_read_up_to_end(quote_server, client, count, batches):
    server = quote_server()
    c = client(server)
    c.login()
    records = [subscription_record(seq, f"P{seq}") for seq in range(1, count + 1)]
    assert c.subscribe(b"I020", records) == b"1"
    session = server.sessions[0]  # complete before the acknowledgment went out
    assert session.ended and session.ptype == "I020"
    assert session.subscription == b"".join(records)
    assert session.records == [(seq, f"P{seq}") for seq in range(1, count + 1)]
    assert b"".join(session.subscription_chunks) == b"".join(records) + b"end"
    assert [kind for kind, _, _ in session.exchanges] == ["login", "ptype", "subscription"]


def test_end_inside_a_long_code_is_not_the_terminator(quote_server, client):
    server = quote_server(commands={"STATUS": "ok"})
    c = client(server)
    c.login()
    short = subscription_record(8, "XY")
    long_code = (7).to_bytes(2, "big") + b"ABCDEFGHend"  # 13-byte record ending in "end"
    assert c.ask(b"I020") == b"1"
    c.sock.sendall(short + long_code)
    # the server reads this batch on its own before "end" arrives
    deadline = time.monotonic() + 10
    while b"".join(server.sessions[0].subscription_chunks) != short + long_code:
        assert time.monotonic() < deadline, "the server never read the batch"
        time.sleep(0.002)
    assert c.ask(b"end") == b"1"
    assert server.sessions[0].subscription == short + long_code
    assert c.ask(b"STATUS") == b"ok"


@pytest.mark.parametrize(
    "options, reply, subscribes",
    [
        ({}, b"1", True),
        ({"refused_types": ["BAD"]}, b"0", False),
        ({"ptype_reply": b"1\n"}, b"1\n", False),
        ({"ptype_reply": b"0"}, b"0", False),
    ],
)
def test_product_type_answers(quote_server, client, options, reply, subscribes):
    server = quote_server(commands={"STATUS": "ok"}, **options)
    c = client(server)
    c.login()
    ptype = b"BAD" if "refused_types" in options else b"I020"
    assert c.ask(ptype) == reply
    assert server.sessions[0].ptypes == [ptype.decode()]
    # Only after exactly "1" are the next bytes subscription records.
    if subscribes:
        c.sock.sendall(b"STATUS")
        assert c.ask(b"end") == b"1"
        assert server.sessions[0].subscription == b"STATUS"
    else:
        assert c.ask(b"STATUS") == b"ok"
        assert not server.sessions[0].ended


FEED = [make_record(seq, bytes([seq % 256, 7, 9]), 28) for seq in (1, 258, 1, 258)]


@pytest.mark.parametrize("delivery", ["each", "fragments", "bulk", "chunks"])
@pytest.mark.parametrize("end", ["marker", "close", "hold"])
def test_feed_delivery_and_end(quote_server, client, delivery, end):
    server = quote_server(feed=FEED, delivery=delivery, end=end, fragment_size=5,
                          commands={"STATUS": "ok"})
    c = client(server)
    c.login()
    assert c.subscribe(b"I020", [subscription_record(1, "A"), subscription_record(258, "B")]) == b"1"
    expected = b"".join(FEED)
    assert c.read(len(expected)) == expected
    if end == "marker":
        assert c.read(28) == b"\x00" * 28
    elif end == "close":
        assert c.sock.recv(256) == b""
    else:
        assert c.ask(b"STATUS") == b"ok"  # still open and serving
    assert server.sessions[0].feed_sent == len(FEED)


def test_feed_script_sees_the_subscription(quote_server, client):
    def script(session):
        for seq, code in session.records:
            yield make_record(seq, code.encode(), 12)

    server = quote_server(feed=script, marker=b"\x00\x00")
    c = client(server)
    c.login()
    c.subscribe(b"I080", [subscription_record(5, "AAA"), subscription_record(6, "BB")])
    assert c.read(26) == make_record(5, b"AAA", 12) + make_record(6, b"BB", 12) + b"\x00\x00"


def test_second_subscription_on_the_same_connection(quote_server, client):
    server = quote_server(feed=[make_record(1, b"", 4)])
    c = client(server)
    c.login()
    for code in ("A", "B"):
        c.subscribe(b"I020", [subscription_record(1, code)])
        assert c.read(8) == make_record(1, b"", 4) + b"\x00" * 4
    assert server.sessions[0].subscriptions == [subscription_record(1, "A"), subscription_record(1, "B")]


def test_stop_ends_open_connections(quote_server, client):
    server = quote_server()
    c = client(server)
    c.login()
    server.stop()
    assert c.sock.recv(256) == b""
    assert server.sessions[0].finished.is_set()
    assert server.sessions[0].closed_by == "stop"


def test_broken_feed_script_is_reported(quote_server, client):
    def script(session):
        yield make_record(1, b"", 4)
        raise RuntimeError("bad script")

    server = quote_server(feed=script)
    c = client(server)
    c.login()
    c.subscribe(b"I020", [subscription_record(1, "A")])
    assert c.read(100) == make_record(1, b"", 4)  # then the server closes
    assert isinstance(server.wait_finished(0).error, RuntimeError)
    server.sessions[0].error = None  # handled here; the fixture would raise it


# -- web API -----------------------------------------------------------------

def test_format_table_through_proxy_with_verification(web_api):
    web_api.catalogue.update({"AAA": (2, 1), "BB": (0, 258)})
    reply = requests.post(f"https://{API_HOST}{FORMAT_PATH}", data={"product": "BB|AAA|ZZZ"})
    assert reply.status_code == 200
    assert reply.text == "BB,0,258|AAA,2,1"
    (request,) = web_api.requests
    assert (request.host, request.connect_port, request.host_header) == (API_HOST, 443, API_HOST)
    assert (request.method, request.path) == ("POST", FORMAT_PATH)
    assert request.form == [("product", "BB|AAA|ZZZ")]


@pytest.mark.parametrize(
    "method, path, form, body",
    [
        ("GET", MYIP_PATH, None, "127.0.0.1"),
        ("POST", LOGIN_PATH, [("email", "demo@example.test"), ("passwd", "demo-password"), ("ip", "1.2.3.4")], "1"),
        ("POST", LOGIN_PATH, [("email", "demo@example.test"), ("passwd", "nope"), ("ip", "1.2.3.4")], "0"),
        ("POST", ONLINE_CHECK_PATH, [("UserKey", "u")], "1"),
        ("POST", VERSION_PATH, [("email", "e"), ("version", "1.0")], "1"),
        ("POST", QUOTA_PATH, [("email", "e"), ("quoteNum", "5")], "100"),
        ("POST", PERMISSION_PATH, [("email", "e"), ("app", "x")], "1"),
        ("POST", LOGOUT_PATH, [("email", "e")], "1"),
    ],
)
def test_every_endpoint_answers_and_records(web_api, method, path, form, body):
    host = "127.0.0.1:8443"  # an address with a port, as Login.ip may be
    reply = requests.request(method, f"https://{host}{path}", data=form)
    assert reply.text == body
    (request,) = web_api.requests_to(path)
    assert (request.host, request.connect_port, request.method) == ("127.0.0.1", 8443, method)
    assert request.form == (form or [])


@pytest.mark.parametrize(
    "reply, status, body",
    [
        ("a,1,2|", 200, "a,1,2|"),
        ((500, "7\n"), 500, "7\n"),
        (lambda r: (201, r.form_dict["product"][::-1], {"X-Test": "1"}), 201, "B|A"),
    ],
)
def test_reply_overrides(web_api, reply, status, body):
    web_api.set_reply(FORMAT_PATH, reply)
    got = requests.post(f"https://{API_HOST}{FORMAT_PATH}", data={"product": "A|B"})
    assert (got.status_code, got.text) == (status, body)


def test_keep_alive_requests_share_one_tunnel(web_api):
    with requests.Session() as http:
        texts = [http.get(f"https://{API_HOST}{MYIP_PATH}").text for _ in range(3)]
    assert texts == ["127.0.0.1"] * 3
    assert len({r.tunnel for r in web_api.requests}) == 1


def test_delay_holds_the_reply(web_api):
    web_api.set_reply(QUOTA_PATH, "9", delay=5)
    with pytest.raises(requests.exceptions.ReadTimeout):
        requests.post(f"https://{API_HOST}{QUOTA_PATH}", data={"email": "e"}, timeout=0.3)


def test_call_fails_without_the_ca_bundle(web_api, monkeypatch):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(requests.exceptions.SSLError):
        requests.post(f"https://{API_HOST}{FORMAT_PATH}", data={"product": "AAA"})
    assert web_api.requests == []


def test_call_fails_against_an_untrusted_certificate(web_api):
    web_api.untrusted = True
    with pytest.raises(requests.exceptions.SSLError):
        requests.get(f"https://{API_HOST}{MYIP_PATH}")
    assert web_api.requests == []


def test_env_lets_a_host_script_reach_the_api(web_api):
    script = textwrap.dedent(f"""
        import requests
        print(requests.post("https://{API_HOST}{FORMAT_PATH}", data={{"product": "AAA"}}).text)
    """)
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "https_proxy")}
    env.update(web_api.env)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                         text=True, timeout=60, check=True)
    assert out.stdout == "AAA,0,1\n"


# -- standalone ----------------------------------------------------------------

def test_standalone_prints_what_a_host_needs(tmp_path):
    env = dict(os.environ)
    root = str(pathlib.Path(tickwire.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    proc = children.popen([sys.executable, "-m", "tickwire.sim", "--duration", "60"], env=env,
                          stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        while not (lines and lines[-1].startswith("export REQUESTS_CA_BUNDLE=")):
            line = proc.stdout.readline()
            assert line, "standalone server ended early"
            lines.append(line.rstrip("\n"))
        host, port = next(l for l in lines if l.startswith("quote server:")).split()[2:4]
        exports = dict(l[len("export "):].split("=", 1) for l in lines if l.startswith("export "))
        assert set(exports) == {"HTTPS_PROXY", "REQUESTS_CA_BUNDLE"}
        assert os.path.exists(exports["REQUESTS_CA_BUNDLE"])

        c = Client((host, int(port)))
        assert c.login() == b"1"
        c.subscribe(b"I020", [subscription_record(1, "AAA")])
        assert c.sock.recv(28)[:2] == b"\x00\x01"
        c.close()
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 130  # Ctrl-C: interrupted, after a summary
        proc.stdout.close()
    assert not os.path.exists(exports["REQUESTS_CA_BUNDLE"])  # cleaned up on exit


def test_a_client_gone_mid_request_is_not_an_error_on_stderr(capsys):
    """A reset in the middle of a request line is the client's business: the stand-in carries
    on and prints nothing (socketserver's own handler would print a traceback)."""
    import struct

    from tickwire.sim import WebApi

    with WebApi() as api:
        gone = socket.create_connection(api.address)
        gone.sendall(b"CONNECT api")
        gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        gone.close()   # a reset
        with socket.create_connection(api.address) as after:   # accepted after the one gone
            after.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert after.recv(64).startswith(b"HTTP/1.1 405")
    assert capsys.readouterr().err == ""   # the stop joined every connection's thread
