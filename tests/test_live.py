"""Reading a live feed: drains that never wait (the event-loop entry points), receive times of
lines, batch waits that end at max_wait with what came, consumers that pull one batch source from
several threads, and a connection reset behind records already queued."""
from __future__ import annotations

import socket
import struct
import threading
import time

import pyarrow as pa
import pytest

import channel
from test_reader import I020, UNKNOWN, reference, wired

#: a drain must come back at once: far below the host's timeout (5 s) that a wait would honour
AT_ONCE = 1.0


def drained_at_once(drain, *args):
    t0 = time.monotonic()
    out = drain(*args)
    assert time.monotonic() - t0 < AT_ONCE
    return out


def until(predicate, limit=5.0):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "condition never met"
        time.sleep(0.005)


def waiting_in_kernel(tid: int) -> bool:
    """Whether the thread sleeps in a wait of the kernel's (a receive, a poll), not for a lock
    (the GIL is a futex). Where the kernel hides the wait's name, any sleep counts."""
    with open(f"/proc/self/task/{tid}/stat", encoding="ascii") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    with open(f"/proc/self/task/{tid}/wchan", encoding="ascii") as f:
        wait = f.read()
    return state == "S" and "futex" not in wait


def send_once_waiting(peer, data: bytes) -> threading.Thread:
    """Starts a thread that sends `data` once this thread sleeps in a wait of the kernel's."""
    reader = threading.get_native_id()

    def send():
        until(lambda: waiting_in_kernel(reader))
        peer.sendall(data)

    sender = threading.Thread(target=send)
    sender.start()
    return sender


def test_line_drain_takes_only_whole_records_and_never_waits():
    want = reference("i020", b"".join(I020[:5]))
    with wired() as (ch, peer):
        gen = ch.i020()
        messages = []
        ch.on_message = messages.append
        assert drained_at_once(gen.drain) == []            # nothing there yet: no wait
        before = time.time_ns()
        peer.sendall(b"".join(I020[:3]) + I020[3][:10])  # three records and a piece of one
        got = []
        until(lambda: got.extend(gen.drain(None, True)) or len(got) >= 3)
        assert [line for line, _ in got] == want[:3]
        assert all(before <= ns <= time.time_ns() for _, ns in got)
        assert gen.receive_time == got[-1][1]
        assert drained_at_once(gen.drain) == []            # the piece stays in the kernel
        peer.sendall(I020[3][10:] + I020[4])
        lines = []
        until(lambda: lines.extend(gen.drain(1)) or lines)
        assert lines == [want[3]]                          # max_lines
        assert next(gen) == want[4]                        # iteration goes on from there
        peer.close()
        until(lambda: gen.drain() == [] and gen.ended)
        assert messages == ["disconnected"]


def test_line_drain_keeps_an_error_for_the_next_call():
    with wired() as (ch, peer):
        gen = ch.i020()
        peer.sendall(b"".join(I020[:2]) + UNKNOWN)
        got = []
        until(lambda: got.extend(gen.drain()) or got)
        assert got == reference("i020", b"".join(I020[:2]))
        with pytest.raises(KeyError):
            gen.drain()
        assert gen.ended and gen.drain() == []


def test_batch_drain_returns_what_is_whole():
    with wired() as (ch, peer):
        gen = ch.batches("i020", max_rows=4)
        assert drained_at_once(gen.drain) is None
        peer.sendall(b"".join(I020[:6]))
        batches = []

        def drained():
            b = gen.drain()
            if b is not None:
                batches.append(b)
            return sum(map(len, batches)) >= 6

        until(drained)
        assert [len(b) for b in batches] == [4, 2]         # max_rows still bounds a batch
        codes = [c for b in batches for c in pa.record_batch(b).column("code").to_pylist()]
        assert codes == [line.split(",")[0] for line in reference("i020", b"".join(I020[:6]))]
        assert drained_at_once(gen.drain) is None
        peer.close()
        until(lambda: gen.drain() is None and gen.ended)


def test_a_drain_without_a_socket_raises_the_hosts_attribute_error():
    ch = channel.Channel.__new__(channel.Channel)   # a subclass or host that never set `s`
    for gen in (ch.i020(), ch.batches("i020"), ch.rows("i020")):
        with pytest.raises(AttributeError, match="'s'"):
            gen.drain()


def test_drain_needs_a_tcp_socket():
    with wired() as (ch, _):
        gen = ch.i020()
        real = ch.s
        a, b = socket.socketpair()
        try:
            ch.s = a          # a Unix socket: no TCP queue to look at
            with pytest.raises(TypeError, match="TCP"):
                gen.drain()
            with pytest.raises(TypeError, match="TCP"):
                ch.batches("i020").drain()
            assert not gen.ended  # the stream is still there to be read
        finally:
            ch.s = real
            a.close()
            b.close()


def test_batch_wait_ends_at_max_wait_with_every_row_that_came():
    """A paced feed: the batch is due max_wait after its first row, and holds each row that
    came by then, whatever the low-water mark asked for."""
    with wired() as (ch, peer):
        def pace():
            for rec in I020[:12]:
                peer.sendall(rec)
                time.sleep(0.01)

        sender = threading.Thread(target=pace)
        sender.start()
        gen = ch.batches("i020", max_rows=1000, max_wait=0.05, receive_time=True)
        got = []
        while sum(got) < 12:
            b = next(gen)
            stamps = pa.record_batch(b).column("receive_time").to_pylist()
            assert stamps[-1] - stamps[0] < 1.5e9   # a batch never waits for max_rows
            got.append(len(b))
        sender.join()
        assert len(got) >= 2 and sum(got) == 12


@pytest.mark.parametrize("sent, max_rows, rows", [
    (5, 3, 3),      # yielded at max_rows: two records looked at, not taken
    (2, 1000, 2),   # yielded at max_wait, after the look that follows the due time
])
def test_a_batch_wait_gives_up_exactly_the_rows_it_yielded(sent, max_rows, rows):
    """A batch with max_wait leaves the bytes it consumed in the kernel across its waits; once
    the stream is closed, the socket holds exactly the records after its rows."""
    with wired() as (ch, peer):
        peer.sendall(b"".join(I020[:sent]))
        gen = ch.batches("i020", max_rows=max_rows, max_wait=0.05)
        assert len(next(gen)) == rows
        later = I020[sent] + I020[sent + 1][:7]     # a record and a piece of one, after the batch
        peer.sendall(later)
        gen.close()
        want = b"".join(I020[rows:sent]) + later
        got = b""
        ch.s.settimeout(5)
        while len(got) < len(want):
            got += ch.s.recv(4096)
        assert got == want


@pytest.mark.parametrize("stream", [
    lambda ch: ch.i020(),
    lambda ch: ch.batches("i020", max_rows=2, max_wait=0.05),
], ids=["lines", "batches"])
def test_the_socket_options_of_the_waits_are_the_hosts_again_after_the_stream(stream):
    """The waits set the receive low-water mark, timeout and queue count for themselves and
    leave them between waits; once the stream is closed the host's own values are back."""
    options = [(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 4), (socket.SOL_SOCKET, socket.SO_RCVTIMEO, 16),
               (socket.IPPROTO_TCP, getattr(socket, "TCP_INQ", 36), 4)]
    with wired() as (ch, peer):
        ch.s.settimeout(None)   # a blocking socket: a line waits in the receive itself
        ch.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 7, 0))
        before = [ch.s.getsockopt(*o) for o in options]

        reader, got = threading.get_native_id(), [0]

        def pace():
            for k, rec in enumerate(I020[:4]):
                # each record once the reader has the ones before and waits for it
                until(lambda: got[0] >= k and waiting_in_kernel(reader))
                peer.sendall(rec)

        sender = threading.Thread(target=pace)
        sender.start()
        gen = stream(ch)
        while got[0] < 4:
            item = next(gen)
            got[0] += 1 if isinstance(item, str) else len(item)
        sender.join()
        gen.close()
        assert [ch.s.getsockopt(*o) for o in options] == before


def test_ctrl_c_in_a_line_waited_for_in_the_receive_keeps_the_piece_that_came(ctrl_c_raises):
    """A blocking socket: the line waits in the receive of the record, which takes what came of
    it when Ctrl-C cuts the wait short; the next stream of the channel gets the record whole."""
    import signal

    with wired() as (ch, peer):
        ch.s.settimeout(None)
        main = threading.get_ident()
        piece = threading.Timer(0.05, lambda: peer.sendall(I020[0][:11]))
        ctrl_c = threading.Timer(0.3, lambda: signal.pthread_kill(main, signal.SIGINT))
        piece.start()
        ctrl_c.start()
        started = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                next(ch.i020())
        finally:
            piece.cancel()
            ctrl_c.cancel()
        assert time.monotonic() - started < 1.5
        peer.sendall(I020[0][11:] + I020[1])
        ch.s.settimeout(5)
        g = ch.i020()
        assert [next(g), next(g)] == reference("i020", I020[0] + I020[1])


def test_a_line_waited_for_off_the_main_thread_sees_its_socket_closed():
    """A signal cuts the receive short only on the main thread; elsewhere the wait in the
    receive of a line looks at the socket again every slice, so another thread's close of the
    socket ends it."""
    with wired() as (ch, peer):
        ch.s.settimeout(None)
        lowat = (socket.SOL_SOCKET, socket.SO_RCVLOWAT)
        caught = []

        def read():
            try:
                next(ch.i020())
            except Exception as e:  # noqa: BLE001 - the reader's outcome, checked below
                caught.append(e)

        reader = threading.Thread(target=read)
        host = ch.s.getsockopt(*lowat)
        reader.start()
        until(lambda: ch.s.getsockopt(*lowat) != host)   # the wait of the line has begun
        ch.s.close()
        reader.join(10)
        assert not reader.is_alive() and len(caught) == 1 and isinstance(caught[0], OSError), caught


def test_a_line_waited_for_with_a_timeout_leaves_the_start_of_its_record_in_the_kernel():
    """Only a wait in the receive itself takes a record's first piece; a wait the host's timeout
    bounds wakes for the whole record, so what came of it is still the kernel's when it ends
    (what a caller that looks at the socket after the timeout counts as cut)."""
    with wired() as (ch, peer):
        ch.s.settimeout(0.5)
        piece = send_once_waiting(peer, I020[0][:10])
        with pytest.raises(socket.timeout):
            next(ch.i020())
        piece.join()
        assert ch.s.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT) == I020[0][:10]


class NoDictSocket(socket.socket):
    __slots__ = ()


class DictSocket(socket.socket):
    pass


@pytest.mark.parametrize("kind", [NoDictSocket, DictSocket])
def test_a_socket_method_replaced_between_lines_is_the_one_the_next_wait_calls(kind):
    """The host's socket methods are found once per type: replaced on the class (its instances
    have no dict), or set on an instance that has one, the new one is what the next wait calls."""
    with wired() as (ch, peer):
        ch.s = kind(fileno=ch.s.detach())
        ch.s.settimeout(None)
        first = send_once_waiting(peer, I020[0])
        gen = ch.i020()
        assert next(gen) == reference("i020", I020[0])[0]   # waited for: the methods were called
        first.join()
        if kind is NoDictSocket:
            kind.gettimeout = lambda self: 0.2
        else:
            ch.s.gettimeout = lambda: 0.2
        rescue = threading.Timer(5.0, peer.sendall, [I020[1]])   # no hang if the wait blocks on
        rescue.start()
        try:
            with pytest.raises(socket.timeout):
                next(gen)
        finally:
            rescue.cancel()
            if kind is NoDictSocket:
                del kind.gettimeout


def test_records_queued_behind_a_waited_for_line_are_read_in_order():
    """A line waited for in the receive; then a burst, already queued when the reader comes back,
    then another wait: every line once, in order."""
    with wired() as (ch, peer):
        ch.s.settimeout(None)
        burst = I020 * 40
        gen = ch.i020()
        for recs in ([I020[0]], burst, [I020[1]]):
            sender = send_once_waiting(peer, b"".join(recs))
            got = [next(gen) for _ in recs]
            sender.join()
            assert got == reference("i020", b"".join(recs))
        gen.close()


def test_pulls_from_several_threads_take_turns():
    """Two exports of one batch source pulled from two threads: every row reaches one of them,
    and neither ends early."""
    with wired() as (ch, peer):
        source = ch.batch_stream("i020", max_rows=1, limit=20)
        readers = [pa.RecordBatchReader.from_stream(source) for _ in range(2)]
        counts, errors = [0, 0], []

        def pull(k):
            try:
                for batch in readers[k]:
                    counts[k] += batch.num_rows
            except Exception as e:  # noqa: BLE001 - the test reports it
                errors.append(e)

        threads = [threading.Thread(target=pull, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for rec in I020[:20]:
            peer.sendall(rec)
            time.sleep(0.005)
        for t in threads:
            t.join(10)
        assert not errors and sum(counts) == 20


def test_records_queued_before_a_reset_come_first():
    with wired() as (ch, peer):
        gen = ch.batches("i020", max_rows=1000, max_wait=2.0)
        peer.sendall(b"".join(I020[:5]))
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.close()
        assert len(next(gen)) == 5
        with pytest.raises(ConnectionResetError):
            next(gen)


def test_batch_windows_are_decoded_without_the_gil():
    """Another Python thread keeps running while a large buffer is decoded into batches, and
    the rows are those decoded with the GIL held throughout (one record at a time)."""
    import itertools

    from tickwire.sim.market import MARKET_CATALOGUE, Market

    subscribed = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
    events = Market(subscribed, MARKET_CATALOGUE, seed=7, rate=2000.0).events("i080")
    sample = [rec for _, rec in itertools.islice(events, 500)]
    table = {seq: channel.Format(exp, code) for code, (exp, seq) in MARKET_CATALOGUE.items()}
    data = b"".join(sample) * 2000   # a million records: tens of milliseconds of decoding
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        t0 = time.perf_counter()
        batches, error = channel._decode_records("i080", data, table)
        t1 = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    assert error is None and sum(map(len, batches)) == len(sample) * 2000
    # held throughout, the ticker would not have run at all while the buffer was decoded
    assert sum(t0 < t < t1 for t in ticks) >= 5
    one_by_one = [channel._decode_records("i080", rec, table)[0][0] for rec in sample[:50]]
    head = pa.Table.from_batches([pa.record_batch(b) for b in batches[:1]]).slice(0, 50)
    assert head.to_pylist() == pa.Table.from_batches([pa.record_batch(b) for b in one_by_one]).to_pylist()


def test_rows_are_the_batch_rows_one_record_at_a_time():
    data = b"".join(I020[:6]) + UNKNOWN
    with wired() as (ch, peer):
        want, error = channel._decode_records("i020", data, ch.products)
        rows = ch.rows("i020", receive_time=True)
        before = time.time_ns()
        peer.sendall(data)
        got = [next(rows) for _ in range(3)]
        assert [g[:-1] for g in got] == want[0].to_rows()[:3]
        assert all(before <= g[-1] <= time.time_ns() for g in got)
        rest = []
        until(lambda: rest.extend(rows.drain()) or len(rest) >= 3)
        assert [g[:-1] for g in rest] == want[0].to_rows()[3:]
        with pytest.raises(type(error)):
            rows.drain()
        assert rows.ended


def received_unread(local_port):
    """Bytes in the receive queue of the loopback TCP socket bound to `local_port`, in whatever
    process it is (Linux: /proc/net/tcp), or None before it exists."""
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == local_port:
                return int(fields[4].split(":")[1], 16)
    return None


TERMINATED_CHILD = r"""
import signal, socket, sys
import channel

class Terminated(KeyboardInterrupt):
    pass

def on_term(signum, frame):
    raise Terminated()

signal.signal(signal.SIGINT, signal.SIG_IGN)   # as in a background job of a script
signal.signal(signal.SIGTERM, on_term)
ch = channel.Channel.__new__(channel.Channel)
ch.rtn_status = 1
ch.products = {seq: channel.Format(2, f"P{seq}") for seq in range(1, 9)}
ch.s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
batch = None
try:
    for batch in ch.batches("i020", max_rows=1000):   # the batch is kept before anything else runs
        print("rows", len(batch), flush=True)
except Terminated:
    print("terminated after", 0 if batch is None else len(batch), flush=True)
"""


def test_an_interrupt_of_its_own_type_surfaces_after_the_rows():
    """A host's SIGTERM handler raises its own KeyboardInterrupt while a batch waits with rows
    pending: the rows come first, then that exception, even with SIGINT ignored."""
    import signal
    import subprocess
    import sys

    from children import popen

    with socket.create_server(("127.0.0.1", 0)) as listener:
        child = popen([sys.executable, "-c", TERMINATED_CHILD, str(listener.getsockname()[1])],
                      stdout=subprocess.PIPE, text=True)
        listener.settimeout(10)
        peer, _ = listener.accept()
    with peer:
        child_port = peer.getpeername()[1]
        peer.sendall(b"".join(I020[:3]))
        # (loopback delivers within sendall) the child took the three rows out of its socket:
        # its batch waits for more
        until(lambda: received_unread(child_port) == 0)
        child.send_signal(signal.SIGTERM)
        out, _ = child.communicate(timeout=10)
    assert out.splitlines()[-1] == "terminated after 3"   # (right after the yield, or after the print)
