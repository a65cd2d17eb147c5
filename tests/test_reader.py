"""The channel's reader: what the socket gives up and when, one reader at a time, interrupted
waits, Ctrl-C, and the hostile host objects the native glue must survive.

Most tests hold the far end of a real loopback TCP connection (the fast path); the generic path
runs over socket-like objects. Expected lines come from the same channel reading the same bytes
one record at a time through a plain byte source."""
from __future__ import annotations

import contextlib
import gc
import io
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import weakref
from typing import Dict, Iterator, List, Tuple

import pytest

import channel
from test_feeds_helpers import ByteSource
from tickwire.sim import records as r

WAIT = 5.0  # the host's timeout on every socket here: no test waits longer than this
T = (9 * 3600 + 30 * 60 + 15) * 10**6 + 123_400
CODES = {seq: f"P{seq}" for seq in range(1, 9)}
I020 = [r.i020(1 + k % 8, T + k, T + k, 12_345 + k, 1 + k % 50, 1, 10 + k, 3, 7, "BS"[k % 2]) for k in range(40)]
KBAR = [r.kbar(1 + k % 8, f"2024/01/02 09:{k:02d}:00", 100 + k, 200 + k, 50 + k, 150 + k, k) for k in range(20)]
KBAR_ZERO = r.kbar(0, "2024/01/02 09:00:00", 1, 1, 1, 1, 1)
I020_MARKER = b"\x00\x00" + I020[0][2:]
UNKNOWN = r.i020(99, T, T, 1, 1, 1, 1, 1, 1, "B")
F03_OTHER = r.f03(1, "133005", "02", [100])


def products() -> Dict[int, "channel.Format"]:
    return {seq: channel.Format(2, code) for seq, code in CODES.items()}


def reference(feed: str, data: bytes, table=None, upto_error: bool = False) -> List[str]:
    """The lines of `data`, read one record at a time through a plain byte source (with
    `upto_error`, the lines before the first error)."""
    ch = channel.Channel.__new__(channel.Channel)
    ch.rtn_status = 1
    ch.products = products() if table is None else table
    ch.s = ByteSource(data)
    lines: List[str] = []
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            lines.extend(getattr(ch, feed)())
        except Exception:
            if not upto_error:
                raise
    return lines


def tcp_pair() -> Tuple[socket.socket, socket.socket]:
    with socket.create_server(("127.0.0.1", 0)) as listener:
        client = socket.create_connection(listener.getsockname(), timeout=WAIT)
        server, _ = listener.accept()
    server.settimeout(WAIT)
    return client, server


@contextlib.contextmanager
def wired() -> Iterator[Tuple["channel.Channel", socket.socket]]:
    """A logged-in Channel over real loopback TCP, and the far end of its connection."""
    listener = socket.create_server(("127.0.0.1", 0))
    peer: Dict[str, socket.socket] = {}

    def answer_login() -> None:
        conn, _ = listener.accept()
        conn.settimeout(WAIT)
        conn.recv(4096)
        conn.sendall(b"1")
        peer["conn"] = conn

    t = threading.Thread(target=answer_login)
    t.start()
    ch = channel.Channel(*listener.getsockname(), "demo", "demo-password")
    t.join(WAIT)
    listener.close()
    conn = peer["conn"]
    ch.s.settimeout(WAIT)
    ch.products = products()
    try:
        yield ch, conn
    finally:
        ch.close()
        conn.close()


def rest_of(sock: socket.socket) -> bytes:
    """Everything the host's own recv still gets, up to the peer's close."""
    data = b""
    for _ in range(10_000):
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    raise AssertionError("the peer never closed")


# --- what the socket gives up ------------------------------------------------------------------

@pytest.mark.parametrize("feed, sent, lines, end, rest", [
    ("i020", I020[:3] + I020[3:], 3, "close", I020[3:]),
    ("i020", I020[:3] + I020[3:], 3, "collect", I020[3:]),
    ("i020", I020[:3] + [UNKNOWN] + I020[3:], 3, "raise", I020[3:]),  # raised on: taken
    ("i020", I020[:3] + [I020_MARKER] + I020[3:], 3, "run out", I020[3:]),  # ended on: taken
    ("kbar", KBAR[:2] + [KBAR_ZERO] * 50 + KBAR[2:], 3, "close", KBAR[3:]),  # skipped: taken
    ("f03", [r.f03(1, "133005", "01", [1])] + [F03_OTHER] * 50 + [r.f03(2, "133005", "01", [5, 6])] + [F03_OTHER],
     2, "close", [F03_OTHER]),
], ids=["closed", "collected", "raised", "marker", "kbar-skips", "f03-skips"])
def test_a_stream_that_stopped_leaves_exactly_the_rest(feed, sent, lines, end, rest):
    with wired() as (ch, peer):
        peer.sendall(b"".join(sent))
        peer.shutdown(socket.SHUT_WR)
        g = getattr(ch, feed)()
        got = [next(g) for _ in range(lines)]
        if end == "close":
            g.close()
        elif end == "collect":
            del g
            gc.collect()
        elif end == "raise":
            with pytest.raises(KeyError):
                next(g)
        else:
            with contextlib.redirect_stdout(io.StringIO()):
                assert list(g) == []
        assert got == reference(feed, b"".join(sent[:len(sent) - len(rest)]), upto_error=True)[:lines]
        assert rest_of(ch.s) == b"".join(rest)


def test_two_live_streams_take_records_in_turn():
    with wired() as (ch, peer):
        peer.sendall(b"".join(I020[:8]))
        peer.shutdown(socket.SHUT_WR)
        want = reference("i020", b"".join(I020[:8]))
        g1, g2 = ch.i020(), ch.i020()
        assert [next(g1), next(g2), next(g1), next(g2), next(g2)] == want[:5]
        g1.close()  # the other stream goes on where the records stand
        assert next(g2) == want[5]
        g2.close()
        assert rest_of(ch.s) == b"".join(I020[6:8])


def test_a_method_using_the_socket_sees_what_one_record_reads_would_leave():
    with wired() as (ch, peer):
        peer.sendall(b"".join(KBAR[:3]))
        g = ch.kbar()
        assert next(g) == reference("kbar", KBAR[0])[0]
        # the stream is suspended; the status reply is taken from the same socket
        assert ch.get_status("STATUS") == (KBAR[1] + KBAR[2]).decode()
        assert peer.recv(64) == b"STATUS"
        peer.sendall(KBAR[3])
        assert next(g) == reference("kbar", KBAR[3])[0]


def test_replacing_the_socket_or_the_table_takes_effect_on_the_next_record():
    with wired() as (ch, peer):
        other, other_peer = tcp_pair()
        with other, other_peer:
            peer.sendall(b"".join(I020[:4]))
            peer.shutdown(socket.SHUT_WR)
            other_peer.sendall(I020[10])
            want = reference("i020", b"".join(I020[:4]))
            g = ch.i020()
            assert next(g) == want[0]
            own, ch.s = ch.s, other
            assert next(g) == reference("i020", I020[10])[0]
            ch.s = own
            assert next(g) == want[1]
            ch.products = {seq: channel.Format(0, "NEW") for seq in CODES}
            assert next(g) == reference("i020", I020[2], ch.products)[0]
            ch.products[4].product, ch.products[4].divisor = "NEWER", 3
            assert next(g) == reference("i020", I020[3], ch.products)[0]


def test_the_state_is_read_again_whenever_the_channel_dict_changes():
    # The stream reuses what it read from the channel's __dict__, and the Format it found for a
    # product, until the dict or the table changes. Every record is of one product.
    recs = [I020[0], I020[8], I020[16], I020[24], I020[32], I020[0]]
    with wired() as (ch, peer):
        peer.sendall(b"".join(recs))
        table = ch.products
        g = ch.i020()
        assert next(g) == reference("i020", recs[0])[0]
        ch.__dict__["products"] = {seq: channel.Format(0, "NEW") for seq in CODES}
        assert next(g) == reference("i020", recs[1], ch.products)[0]
        ch.__dict__["products"] = table
        assert next(g) == reference("i020", recs[2])[0]
        table[1] = channel.Format(1, "IN")  # replaced in place: the table's identity stays
        assert next(g) == reference("i020", recs[3], table)[0]
        del ch.products
        with pytest.raises(AttributeError):
            next(g)
        assert ch.s.recv(64) == recs[5]  # the record raised on was taken, not one byte more


def test_a_second_thread_gets_runtime_error_while_a_step_runs():
    with wired() as (ch, peer):
        g1, g2 = ch.i020(), ch.i020()
        out: Dict[str, object] = {}
        started = threading.Event()

        def first() -> None:
            started.set()
            out["line"] = next(g1)

        t = threading.Thread(target=first)
        t.start()
        started.wait(WAIT)
        time.sleep(0.2)  # g1 is waiting for its record, without the GIL
        with pytest.raises(RuntimeError, match="channel is already being read"):
            next(g2)
        peer.sendall(I020[0])
        t.join(WAIT)
        assert out["line"] == reference("i020", I020[0])[0]
        peer.sendall(I020[1])
        assert next(g2) == reference("i020", I020[1])[0]  # refused, not finished


# --- interrupted waits ---------------------------------------------------------------------------

class Relay:
    """A socket-like object of the host: the generic path, through its own recv_into."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def recv_into(self, buffer, nbytes: int = 0) -> int:
        return self.sock.recv_into(buffer, nbytes)


def wait_readable(sock: socket.socket, n: int) -> None:
    """Until ``n`` bytes wait in the socket's receive queue (peeked, none taken)."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            waiting = len(sock.recv(n, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except BlockingIOError:
            waiting = 0
        if waiting >= n:
            return
        assert time.monotonic() < deadline, f"{n} bytes never arrived"
        time.sleep(0.001)


def sigint_soon(raw: socket.socket):
    raw.settimeout(WAIT)
    main = threading.get_ident()
    timer = threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("path", ["socket", "generic"])
@pytest.mark.parametrize("interrupt, exc", [
    (lambda raw: raw.settimeout(0.2), socket.timeout),
    (sigint_soon, KeyboardInterrupt),
    (lambda raw: raw.setblocking(False), BlockingIOError),
], ids=["timeout", "ctrl-c", "non-blocking"])
def test_an_interrupted_wait_loses_nothing_of_the_record(path, interrupt, exc, ctrl_c_raises):
    with wired() as (ch, peer):
        raw = ch.s
        if path == "generic":
            ch.s = Relay(raw)
        peer.sendall(I020[0][:11])
        wait_readable(raw, 11)
        timer = interrupt(raw)
        started = time.monotonic()
        with pytest.raises(exc):
            next(ch.i020())
        assert time.monotonic() - started < WAIT / 2
        if timer is not None:
            timer.cancel()
        raw.settimeout(WAIT)
        peer.sendall(I020[0][11:] + I020[1])
        g = ch.i020()  # any later stream of the channel gets the record whole
        assert [next(g), next(g)] == reference("i020", I020[0] + I020[1])
        ch.s = raw


@pytest.mark.parametrize("path", ["socket", "generic"])
def test_a_record_that_keeps_arriving_is_waited_for_past_the_timeout(path):
    # one byte every 50 ms, 1.4 s for the record: each receive of the host's would return within
    # its 0.3 s timeout, so the wait goes on as long as bytes keep coming
    with wired() as (ch, peer):
        raw = ch.s
        if path == "generic":
            ch.s = Relay(raw)
        raw.settimeout(0.3)

        def drip() -> None:
            for byte in I020[0]:
                peer.sendall(bytes([byte]))
                time.sleep(0.05)

        sender = threading.Thread(target=drip)
        sender.start()
        try:
            assert next(ch.i020()) == reference("i020", I020[0])[0]
        finally:
            sender.join(WAIT)
        ch.s = raw


@pytest.mark.parametrize("feed, filler", [("kbar", KBAR_ZERO), ("f03", F03_OTHER)], ids=["kbar", "f03"])
def test_ctrl_c_stops_a_stream_that_keeps_skipping(feed, filler):
    with wired() as (ch, peer):
        peer.settimeout(1.0)
        stop = threading.Event()

        def flood() -> None:  # records the stream skips, without end, until told (15 s at most)
            block = filler * 4000
            deadline = time.monotonic() + 15
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    peer.sendall(block)
                except OSError:
                    pass

        sender = threading.Thread(target=flood)
        sender.start()

        def interrupt(signum, frame):
            raise KeyboardInterrupt

        old = signal.signal(signal.SIGALRM, interrupt)
        try:
            started = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            with pytest.raises(KeyboardInterrupt):
                next(getattr(ch, feed)())
            elapsed = time.monotonic() - started
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
            stop.set()
            sender.join(WAIT)
        assert elapsed < 0.3 + 2.0


def test_a_record_cut_short_by_the_close_is_decoded_and_flagged():
    with wired() as (ch, peer):
        assert ch.last_record_whole is True
        data = I020[0] + I020[1][:20]
        peer.sendall(data)
        peer.shutdown(socket.SHUT_WR)
        want = reference("i020", data)
        g = ch.i020()
        assert next(g) == want[0] and ch.last_record_whole is True
        assert next(g) == want[1] and ch.last_record_whole is False
        with contextlib.redirect_stdout(io.StringIO()) as out:
            assert list(g) == []
        assert out.getvalue() == "disconnected\n"
        with pytest.raises(AttributeError):
            ch.last_record_whole = True


# --- hostile host objects ----------------------------------------------------------------------

def lines_over(table, feed="i020", data=I020[0]):
    return reference(feed, data, table)


class NoInit(channel.Format):
    def __init__(self) -> None:  # never calls Format.__init__
        pass


class Overriding(channel.Format):
    product = property(lambda self: "OVR")
    divisor = property(lambda self: 0)


@pytest.mark.filterwarnings("ignore:nanobind")
@pytest.mark.parametrize("make", [lambda: channel.Format.__new__(channel.Format), NoInit],
                         ids=["new", "subclass-without-init"])
def test_a_format_never_initialised_is_a_type_error(make):
    with pytest.raises(TypeError):
        lines_over({1: make()})


def test_a_format_subclass_with_properties_is_honoured():
    assert lines_over({1: Overriding(2, "ABC")}) == lines_over({1: channel.Format(0, "OVR")})


def test_none_attributes_are_stored_and_fail_only_where_a_record_needs_them():
    f = channel.Format(None, "ABC")
    assert f.divisor is None
    g = channel.Format(2, "ABC")
    g.divisor = None
    g.product = None
    assert (g.divisor, g.product) == (None, None)
    f04 = r.f04(1, "123456", "01", [1, 2])
    assert lines_over({1: f}, "f04", f04) == lines_over({1: channel.Format(2, "ABC")}, "f04", f04)
    with pytest.raises(TypeError, match="NoneType"):
        lines_over({1: f})


def test_a_lookup_whose_key_drops_the_table_is_safe():
    holder = channel.Channel.__new__(channel.Channel)

    class Key:
        def __hash__(self) -> int:
            return 1

        def __eq__(self, other) -> bool:
            holder.__dict__.pop("products", None)
            gc.collect()
            [bytearray(64) for _ in range(1000)]  # reuse whatever was freed
            return False

    holder.rtn_status = 1
    holder.products = {Key(): channel.Format(2, "K")}
    holder.s = ByteSource(I020[0])
    with pytest.raises(KeyError):
        next(holder.i020())


def test_do_hash_keeps_its_module():
    code = ("import gc, sys, account\n"
            "key, f = account.auth_id, account.do_hash\n"
            "del sys.modules['account'], account\n"
            "gc.collect()\n"
            "assert f() == key\n"
            "print('ok')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr


@pytest.mark.parametrize("path", ["socket", "generic"])
def test_cycles_through_a_stream_are_collected(path):
    alive = []
    for _ in range(100):
        if path == "socket":
            sock, far = tcp_pair()
        else:
            sock, far = socket.socketpair()
        far.sendall(I020[0] * 2)
        far.close()
        ch = channel.Channel.__new__(channel.Channel)
        ch.rtn_status = 1
        ch.products = products()
        ch.s = sock
        g = ch.i020()
        next(g)  # suspended, holding what it met
        ch.products[1].stream = g  # a cycle through the product the stream cached
        alive.append(weakref.ref(sock))
        del ch, g, sock, far
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0


def test_stop_iteration_inside_becomes_runtime_error():
    ch = channel.Channel.__new__(channel.Channel)
    ch.rtn_status = 1
    ch.products = products()
    ch.s = ByteSource(b"".join(I020[:3]))
    g = ch.i020()
    next(g)
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
        g.throw(StopIteration)
    assert isinstance(info.value.__cause__, StopIteration)
    with pytest.raises(StopIteration):
        g.throw(StopIteration)  # finished: raised as given, like a host generator

    class Table(dict):
        def __getitem__(self, key):
            raise StopIteration

    ch.products = Table()
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        next(ch.i020())


def test_a_product_code_with_a_lone_surrogate_gives_the_hosts_line():
    code = "A\ud800B"
    plain = lines_over({1: channel.Format(2, "XYZ")})[0]
    assert lines_over({1: channel.Format(2, code)}) == [code + plain[len("XYZ"):]]


class Hostile:
    """A socket-like object whose recv_into misbehaves in one way."""

    def __init__(self, data: bytes, how: str) -> None:
        self.src = ByteSource(data, chunk=10)
        self.how = how
        self.kept: List[memoryview] = []

    def recv_into(self, buffer, nbytes: int = 0) -> int:
        for old in self.kept:  # scribble over every buffer handed out before
            old[:] = b"\xee" * len(old)
        n = self.src.recv_into(buffer, nbytes)
        if self.how == "keeps":
            self.kept.append(memoryview(buffer))
            return n
        if self.how == "shrinks":
            del buffer[:]
            return n
        return {"too-many": nbytes + 100, "negative": -1}[self.how]


def test_a_host_that_keeps_the_buffer_changes_nothing():
    data = b"".join(I020[:6])
    ch = channel.Channel.__new__(channel.Channel)
    ch.rtn_status = 1
    ch.products = products()
    ch.s = Hostile(data, "keeps")
    with contextlib.redirect_stdout(io.StringIO()):
        assert list(ch.i020()) == reference("i020", data)


@pytest.mark.parametrize("how", ["too-many", "negative", "shrinks"])
def test_a_count_outside_the_buffer_is_a_value_error(how):
    ch = channel.Channel.__new__(channel.Channel)
    ch.rtn_status = 1
    ch.products = products()
    ch.s = Hostile(I020[0], how)
    with pytest.raises(ValueError, match="recv_into"):
        next(ch.i020())
