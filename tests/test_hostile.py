"""Hostile peers: a quote server and a web API that misbehave in every way they can.

For each behaviour the channel (and the account client) ends in the outcome the system names,
or in a clear exception of the host; never a crash, never a wait beyond the host's own timeout.
The odd quote servers are tiny raw socket servers here; the web API is the HTTPS stand-in.
"""
from __future__ import annotations

import contextlib
import gc
import io
import random
import socket
import struct
import sys
import threading
import time
from typing import Callable, Iterator, List, Optional

import pytest
import requests

import channel
from samples import SAMPLES
from tickwire.sim import QuoteServer
from tickwire.sim import records as r
from tickwire.sim.web_api import (FORMAT_PATH, LOGIN_PATH, LOGOUT_PATH, PERMISSION_PATH, QUOTA_PATH,
                                  VERSION_PATH)

HOST_TIMEOUT = 5.0  # the host's timeout on ch.s: every test here is bounded by it
STREAM_ERRORS = (AttributeError, KeyError, ValueError, OSError)
T = (9 * 3600 + 30 * 60 + 15) * 10**6 + 123_400  # 09:30:15.1234

# One product, AAA (exponent 0, sequence 1 in the web API stand-in's catalogue): every feed's
# samples, with a second trade and a long format-4 record.
RECORDS = {feed: [s.record for s in group] for feed, group in SAMPLES.items()}
RECORDS["i020"].append(r.i020(1, T, T, 1, 2, 3, 4, 5, 6, "S"))
RECORDS["f04"].append(r.f04(1, "123456", "01", list(range(200))))
#: how many of them make a line
LINES = {feed: len(recs) - sum(s.line is None for s in SAMPLES[feed]) for feed, recs in RECORDS.items()}
FEEDS = sorted(RECORDS)


# -- a raw quote server -------------------------------------------------------------------------

class RawPeer:
    """Accepts one connection and runs ``script(conn)`` on a thread. The script gets the
    connection after the login (answered b"1"); helpers below play the rest."""

    def __init__(self, script: Callable[[socket.socket], None]) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(HOST_TIMEOUT)
        self.address = self.listener.getsockname()
        self.error: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._run, args=(script,), daemon=True)
        self.thread.start()

    def _run(self, script) -> None:
        try:
            conn, _ = self.listener.accept()
        except OSError as exc:
            self.error = exc
            return
        with conn:
            conn.settimeout(HOST_TIMEOUT)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                conn.recv(4096)  # login line
                conn.sendall(b"1")
                script(conn)
            except (ConnectionError, BrokenPipeError):
                pass  # the client hung up first: its side is what the test looks at
            except BaseException as exc:  # noqa: BLE001 - reported by close()
                self.error = exc

    def close(self) -> None:
        self.thread.join(HOST_TIMEOUT + 1)
        self.listener.close()
        assert not self.thread.is_alive(), "the peer's script did not finish"
        if self.error is not None and not isinstance(self.error, socket.timeout):
            raise self.error


def answer_subscription(conn: socket.socket, ack: bytes = b"1") -> None:
    """Accept the product type, read the subscription up to "end", acknowledge."""
    conn.recv(256)
    conn.sendall(b"1")
    seen = b""
    while not seen.endswith(b"end"):
        chunk = conn.recv(65536)
        if not chunk:
            return
        seen += chunk
    if ack:
        conn.sendall(ack)
    time.sleep(0.05)  # the client takes the acknowledgment with one read of its own


def reset(conn: socket.socket) -> None:
    """Close with a TCP reset instead of a FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


@contextlib.contextmanager
def raw_channel(script, web_api, products=("AAA",)) -> Iterator["channel.Channel"]:
    peer = RawPeer(script)
    ch = channel.Channel(*peer.address, "demo", "demo-password")
    ch.s.settimeout(HOST_TIMEOUT)
    try:
        assert ch.rtn_status == 1
        yield ch
    finally:
        ch.close()
        peer.close()


def subscribed(ch) -> None:
    ch.set_product_info("I020", ["AAA"])
    assert set(ch.products) == {1}


def steps(stream, limit: int = 10_000):
    """Every step of a stream: ("line", text) ... then ("end", printed) or ("error", exc)."""
    out = io.StringIO()
    seen = []
    with contextlib.redirect_stdout(out):
        for _ in range(limit):
            try:
                seen.append(("line", next(stream)))
            except StopIteration:
                seen.append(("end", out.getvalue()))
                return seen
            except Exception as exc:  # noqa: BLE001 - the test decides what is allowed
                seen.append(("error", exc))
                with pytest.raises(StopIteration):
                    next(stream)
                return seen
    raise AssertionError("stream did not end")


def lines_of(seen) -> List[str]:
    return [v for kind, v in seen if kind == "line"]


def reference_lines(feed: str, quote_server, web_api) -> List[str]:
    """The lines of RECORDS[feed] delivered whole by the stand-in quote server."""
    server = quote_server(feed=RECORDS[feed], delivery="bulk", end="close")
    ch = channel.Channel(*server.address, "demo", "demo-password")
    subscribed(ch)
    seen = steps(getattr(ch, feed)())
    ch.close()
    assert seen[-1] == ("end", "disconnected\n")
    return lines_of(seen)


# -- the quote server misbehaves ----------------------------------------------------------------

@pytest.mark.parametrize("feed", FEEDS)
def test_one_byte_per_write_gives_the_same_lines(feed, quote_server, web_api):
    want = reference_lines(feed, quote_server, web_api)
    assert len(want) == LINES[feed]

    def drip(conn):
        answer_subscription(conn)
        for byte in b"".join(RECORDS[feed]):
            conn.sendall(bytes([byte]))
        # then a FIN: the stream ends with "disconnected"

    with raw_channel(drip, web_api) as ch:
        subscribed(ch)
        seen = steps(getattr(ch, feed)())
    assert lines_of(seen) == want
    assert seen[-1] == ("end", "disconnected\n")


@pytest.mark.parametrize("feed", FEEDS)
def test_reset_in_the_middle_of_a_record_reaches_the_host(feed, quote_server, web_api):
    want = reference_lines(feed, quote_server, web_api)
    data = b"".join(RECORDS[feed])
    cut = len(data) - len(RECORDS[feed][-1]) // 2

    def reset_mid_record(conn):
        answer_subscription(conn)
        conn.sendall(data[:cut])
        time.sleep(0.1)
        reset(conn)

    with raw_channel(reset_mid_record, web_api) as ch:
        subscribed(ch)
        seen = steps(getattr(ch, feed)())
    kind, exc = seen[-1]
    assert kind == "error" and isinstance(exc, ConnectionResetError), seen
    # Whatever arrived whole before the reset decodes as usual.
    assert lines_of(seen) == want[:len(lines_of(seen))]


@pytest.mark.parametrize("feed", FEEDS)
def test_a_megabyte_of_random_bytes(feed, web_api):
    noise = random.Random(f"noise-{feed}").getrandbits(8 << 20).to_bytes(1 << 20, "little")

    def spray(conn):
        answer_subscription(conn)
        conn.sendall(noise)
        # then a FIN

    with raw_channel(spray, web_api) as ch:
        subscribed(ch)
        # Every sequence number known, so that the decoders see the bytes, not only the lookup.
        ch.products = {seq: channel.Format(seq % 7, f"P{seq}") for seq in range(1, 1 << 16)}
        # Every error path gives back what it took: the table's objects keep their counts.
        watched = [ch.products, *(ch.products[seq] for seq in (1, 2, 257, 4660, 65535))]
        watched += [f.product for f in watched[1:]]
        before = [sys.getrefcount(o) for o in watched]
        errors = []
        for _ in range(len(noise)):
            seen = steps(getattr(ch, feed)(), limit=len(noise))
            kind, last = seen[-1]
            assert all(type(v) is str for v in lines_of(seen))
            if kind == "error":
                assert isinstance(last, STREAM_ERRORS), repr(last)
                assert not isinstance(last, OSError), repr(last)
                errors.append(type(last))
                continue
            assert last in ("", "disconnected\n")
            if ch.s.recv(1, socket.MSG_PEEK) == b"":  # the peer's FIN: every byte was read
                break
        else:
            raise AssertionError("the noise never ran out")
        del seen, last
        gc.collect()
        assert [sys.getrefcount(o) for o in watched] == before


@pytest.mark.parametrize("cut", [0, 1, 11], ids=["between-records", "after-one-byte", "mid-record"])
def test_a_silent_peer_ends_the_wait_at_the_hosts_timeout(cut, web_api):
    rec = RECORDS["i020"][0]
    done = threading.Event()

    def go_quiet(conn):
        answer_subscription(conn)
        conn.sendall(rec + rec[:cut])
        done.wait(HOST_TIMEOUT)  # keep the connection open, send nothing more

    with raw_channel(go_quiet, web_api) as ch:
        subscribed(ch)
        ch.s.settimeout(0.3)
        seen = steps(ch.i020())
        done.set()
    # The peer stays connected well past the host's timeout: only the timeout can end the wait
    # (a close would end it with "disconnected" instead).
    assert len(lines_of(seen)) == 1
    kind, exc = seen[-1]
    assert kind == "error" and isinstance(exc, socket.timeout)


def sub_close_after_login(conn):
    pass


def sub_close_after_ptype(conn):
    conn.recv(256)
    conn.sendall(b"1")


def sub_close_mid_subscription(conn):
    conn.recv(256)
    conn.sendall(b"1")
    conn.recv(100)  # part of the first batch


def sub_close_before_ack(conn):
    answer_subscription(conn, ack=b"")


@pytest.mark.parametrize("ending", ["close", "reset"])
@pytest.mark.parametrize("step", [sub_close_after_login, sub_close_after_ptype, sub_close_mid_subscription,
                                  sub_close_before_ack], ids=lambda f: f.__name__[4:])
def test_peer_gone_during_set_product_info(step, ending, web_api):
    # 250 products: three batches of subscription records.
    codes = [f"C{i}" for i in range(250)]
    for i, code in enumerate(codes):
        web_api.catalogue[code] = (2, i + 1)

    def script(conn):
        step(conn)
        time.sleep(0.05)
        reset(conn) if ending == "reset" else conn.close()

    with raw_channel(script, web_api) as ch:
        time.sleep(0.2)  # the peer is gone before the call
        try:
            assert ch.set_product_info("I020", codes) is None
        except OSError as exc:
            assert not isinstance(exc, socket.timeout), "waited for a peer that had gone"
        if step is sub_close_after_login:
            # The product type was never accepted: no table, no web request.
            assert not hasattr(ch, "products") and web_api.requests_to(FORMAT_PATH) == []
        else:
            assert len(ch.products) == len(codes)
        # A stream on the dead connection ends at once: "disconnected" or the socket's error.
        seen = steps(ch.i020())
        assert seen[-1] == ("end", "disconnected\n") or isinstance(seen[-1][1], OSError)
        assert not isinstance(seen[-1][1], socket.timeout)


# -- the web API misbehaves ---------------------------------------------------------------------

ERROR_PAGE = "<html><head><title>500 Internal Server Error</title></head><body>oops, sorry</body></html>"
HUGE = "x" * (4 << 20)

WEB_REPLIES = {
    "500-page": (500, ERROR_PAGE),
    "html": "<!DOCTYPE html><html><body><p>a,b,c|d</p></body></html>",
    "empty": "",
    "huge": HUGE,
}


@pytest.mark.parametrize("reply", sorted(WEB_REPLIES))
def test_format_table_that_is_not_a_table(reply, quote_server, web_api):
    server = quote_server()
    web_api.set_reply(FORMAT_PATH, WEB_REPLIES[reply])
    ch = channel.Channel(*server.address, "demo", "demo-password")
    with pytest.raises(ValueError):
        ch.set_product_info("I020", ["AAA"])
    # The table was emptied when the type was accepted, and no record went to the server.
    assert ch.products == {}
    assert server.sessions[0].subscription == b""
    ch.close()


@pytest.mark.parametrize("how", ["500-status", "slow", "huge"])
def test_format_table_served_oddly_still_subscribes(how, quote_server, web_api):
    server = quote_server()
    codes = [f"C{i}" for i in range(5000)] if how == "huge" else ["AAA", "ZX01"]
    table = "|".join(f"{code},2,{i + 1}" for i, code in enumerate(codes))
    if how == "500-status":
        web_api.set_reply(FORMAT_PATH, (500, table))  # the status is not looked at
    elif how == "slow":
        web_api.set_reply(FORMAT_PATH, table, delay=1.0)  # no timeout of the module's own
    else:
        web_api.set_reply(FORMAT_PATH, table)
    ch = channel.Channel(*server.address, "demo", "demo-password")
    ch.set_product_info("I020", codes)
    assert [f.product for f in ch.products.values()] == codes
    assert [code for _, code in server.wait_subscribed().records] == codes
    ch.close()


def test_format_table_behind_an_untrusted_certificate(quote_server, web_api):
    server = quote_server()
    web_api.untrusted = True
    ch = channel.Channel(*server.address, "demo", "demo-password")
    with pytest.raises(requests.exceptions.SSLError):
        ch.set_product_info("I020", ["AAA"])
    assert ch.products == {}
    ch.close()


# The account client: what each query makes of each odd reply.
INT_CALLS = {
    "Authenticate": (LOGIN_PATH, lambda login: login.Authenticate()),
    "GetAppPermission": (PERMISSION_PATH, lambda login: login.GetAppPermission("app")),
    "Logout": (LOGOUT_PATH, lambda login: login.Logout()),
}


@pytest.fixture
def login(web_api):
    account = pytest.importorskip("account")
    return account.Login("demo@example.test", "demo-password", "api.example.test")


@pytest.mark.parametrize("reply", sorted(WEB_REPLIES))
@pytest.mark.parametrize("call", sorted(INT_CALLS))
def test_account_integer_replies_that_are_not_integers(call, reply, web_api, login):
    path, invoke = INT_CALLS[call]
    web_api.set_reply(path, WEB_REPLIES[reply])
    with pytest.raises(ValueError):
        invoke(login)


@pytest.mark.parametrize("reply", sorted(WEB_REPLIES))
def test_account_text_replies_come_back_whole(reply, web_api, login):
    body = WEB_REPLIES[reply]
    web_api.set_reply(QUOTA_PATH, body)
    web_api.set_reply(VERSION_PATH, body)
    text = body[1] if isinstance(body, tuple) else body
    assert login.GetProductLimit("demo@example.test", 5) == text
    assert login.check_version("demo@example.test", "1.0") is None


@pytest.mark.parametrize("call", sorted(INT_CALLS))
def test_account_slow_replies_are_waited_for(call, web_api, login):
    path, invoke = INT_CALLS[call]
    web_api.set_reply(path, "7\n", delay=1.0)
    assert invoke(login) == 7


@pytest.mark.parametrize("call", sorted(INT_CALLS))
def test_account_untrusted_certificate(call, web_api, login):
    web_api.untrusted = True
    with pytest.raises(requests.exceptions.SSLError):
        INT_CALLS[call][1](login)
