"""Soak and threads.

- Many records through one stream: every line right, memory flat after warm-up (RSS growth under
  1 MiB) and no reference left behind on the product table's objects once the stream has ended.
- Four channels streaming on four threads while an account heartbeat runs on a fifth: every line
  right, no deadlock.

Sizes: TICKWIRE_SOAK_RECORDS (default 200000; tools/soak runs 10 million) and
TICKWIRE_SOAK_THREAD_RECORDS (records per thread, default 20000).
"""
from __future__ import annotations

import contextlib
import gc
import io
import itertools
import os
import socket
import sys
import threading
import time
from typing import Dict, List

import pytest

import channel
from tickwire.protocol import FORMAT_PATH
from tickwire.sim import records as r

SOAK_RECORDS = int(os.environ.get("TICKWIRE_SOAK_RECORDS", "200000"))
THREAD_RECORDS = int(os.environ.get("TICKWIRE_SOAK_THREAD_RECORDS", "20000"))
RSS_GROWTH_LIMIT = 1 << 20
JOIN_TIMEOUT = 600.0
BLOCK = 1000  # distinct records, repeated

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def digits(packed: bytes) -> str:
    out = ""
    for b in packed:
        for nibble in (b >> 4, b & 0x0F):
            if nibble == 15:
                return out
            out += str(nibble)
    return out


def i020_line(rec: bytes, fmt) -> str:
    """The I020 line, by the host's own arithmetic."""
    def time_text(d):
        return f"{d[0:2]}:{d[2:4]}:{d[4:6]}.{d[6:]}00"
    be = lambda a, b: int.from_bytes(rec[a:b], "big")  # noqa: E731
    fields = [fmt.product, time_text(digits(rec[2:7])), time_text(digits(rec[7:12])),
              repr(be(13, 16) / 10**fmt.divisor), str(be(16, 18)), str(rec[12]),
              str(be(18, 21)), str(be(21, 24)), str(be(24, 27)), rec[27:28].decode()]
    return ",".join(fields).rstrip(",")


def i020_block(seqs: List[int]) -> List[bytes]:
    t = 9 * 3600 * 10**6
    return [r.i020(seqs[k % len(seqs)], t + 1234 * k, t + 999 * k, (k * 7919) % (1 << 24), k % 65536,
                   k % 256, k * 31, k * 17 % (1 << 24), k, "BS"[k % 2]) for k in range(BLOCK)]


class BulkPeer:
    """A peer that logs the client in, takes a subscription and then sends ``count`` records
    cycled from ``block`` as fast as the socket takes them, then a zero marker and a FIN."""

    def __init__(self, block: List[bytes], count: int) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(30)
        self.address = self.listener.getsockname()
        self.data = b"".join(block)
        self.size = len(block[0])
        self.count = count
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.recv(4096)
                conn.sendall(b"1")  # login
                conn.recv(256)
                conn.sendall(b"1")  # product type
                seen = b""
                while not seen.endswith(b"end"):
                    seen += conn.recv(65536)
                conn.sendall(b"1")  # acknowledgment
                time.sleep(0.05)
                whole, rest = divmod(self.count, len(self.data) // self.size)
                for _ in range(whole):
                    conn.sendall(self.data)
                conn.sendall(self.data[:rest * self.size] + bytes(self.size))
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            self.error = exc
        finally:
            self.listener.close()


def test_soak_one_stream_flat_memory_and_no_leaked_references(web_api, capsys):
    # Product codes and exponents that are objects of their own, so that their counts mean
    # something: a native exponent, a large one (still native) and a float one (the host's path).
    seqs = [1, 2, 3]
    table = {1: channel.Format(2, "".join(["TX", "F"])), 2: channel.Format(int("1000"), "".join(["23", "30"])),
             3: channel.Format(float("2.5"), "".join(["00", "50"]))}
    block = i020_block([1] * 48 + [2] + [3])  # the float exponent is the slow path: keep it rare
    want = [i020_line(rec, table[int.from_bytes(rec[:2], "big")]) for rec in block]

    web_api.set_reply(FORMAT_PATH, "AAA,2,1")
    peer = BulkPeer(block, SOAK_RECORDS)
    ch = channel.Channel(*peer.address, "demo", "demo-password")
    ch.s.settimeout(60)  # a guard only: the peer never pauses
    ch.set_product_info("I020", ["AAA"])
    ch.products = table
    watched = [table, *table.values(), *(f.product for f in table.values()),
               *(f.divisor for f in table.values() if not isinstance(f.divisor, int) or f.divisor > 256)]
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    channel_refs = sys.getrefcount(ch)

    warm_up = max(SOAK_RECORDS // 10, 20_000)
    stream = ch.i020()
    n = 0
    out = io.StringIO()
    started = time.perf_counter()
    with contextlib.redirect_stdout(out):
        for line in stream:
            if line != want[n % BLOCK]:
                assert line == want[n % BLOCK], f"record {n}"
            n += 1
            if n == warm_up:
                rss_warm = rss()
        rss_end = rss()
    elapsed = time.perf_counter() - started
    peer.thread.join(30)
    assert peer.error is None, peer.error
    assert n == SOAK_RECORDS and out.getvalue() == "disconnected\n"
    growth = rss_end - rss_warm
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    del stream
    gc.collect()
    channel_after = sys.getrefcount(ch)
    ch.close()
    with capsys.disabled():
        print(f"\nsoak: {n} i020 records in {elapsed:.2f} s ({n / elapsed:,.0f} records/s), "
              f"RSS {rss_warm / 2**20:.1f} MiB after warm-up, growth {growth} bytes")
    assert growth < RSS_GROWTH_LIMIT
    assert after == before
    assert channel_after == channel_refs


# -- four channels, four threads, and a heartbeat -------------------------------------------------

T0 = 10 * 3600 * 10**6


def thread_feeds() -> Dict[str, List[bytes]]:
    book = [(10_000 + k, k) for k in range(10)]
    return {
        "I020": i020_block([1, 3]),
        "I080": [r.i080((1, 3)[k % 2], T0 + k, [(p + k, q) for p, q in book], flagged=[k % 10]) for k in range(BLOCK)],
        "F06": [r.f06((1, 3)[k % 2], T0 + k, k, [(k + g, g) for g in range(11)], try_flag=k % 2 == 1)
                for k in range(BLOCK)],
        "OHL": [r.ohl((1, 3)[k % 2], T0 + k, k, k + 1, k * 3) for k in range(BLOCK)],
    }


FEED_OF = {"I020": "i020", "I080": "i080", "F06": "f06", "OHL": "ohl"}
CHUNK = 100  # records per write


def feed_script(blocks, count):
    def script(session):
        recs = itertools.islice(itertools.cycle(blocks[session.ptype]), count)
        while True:
            chunk = b"".join(itertools.islice(recs, CHUNK))
            if not chunk:
                return
            yield chunk
    return script


def reference(server, ptype: str) -> List[str]:
    """The lines of one block, read alone on the main thread."""
    ch = channel.Channel(*server.address, "demo", "demo-password")
    ch.set_product_info(ptype, ["AAA", "ZX01"])
    with contextlib.redirect_stdout(io.StringIO()):
        lines = list(getattr(ch, FEED_OF[ptype])())
    ch.close()
    return lines


def test_four_channels_on_four_threads_with_a_heartbeat(quote_server, web_api):
    blocks = thread_feeds()
    ref_server = quote_server(feed=feed_script(blocks, BLOCK), delivery="bulk", marker_size=2)
    want = {ptype: reference(ref_server, ptype) for ptype in blocks}
    assert all(len(lines) == BLOCK for lines in want.values())
    assert want["I020"] == [i020_line(rec, channel.Format(0 if rec[1] == 1 else 2, "AAA" if rec[1] == 1 else "ZX01"))
                            for rec in blocks["I020"]]

    server = quote_server(feed=feed_script(blocks, THREAD_RECORDS), delivery="each", marker_size=2)
    results: Dict[str, object] = {}
    start = threading.Barrier(len(blocks))

    def stream(ptype: str) -> None:
        try:
            ch = channel.Channel(*server.address, "demo", "demo-password")
            ch.s.settimeout(60)  # a guard only
            ch.set_product_info(ptype, ["AAA", "ZX01"])
            start.wait(30)
            n = 0
            for line in getattr(ch, FEED_OF[ptype])():
                if line != want[ptype][n % BLOCK]:
                    raise AssertionError(f"{ptype} record {n}: {line!r}")
                n += 1
            ch.close()
            results[ptype] = n
        except BaseException as exc:  # noqa: BLE001 - reported below
            results[ptype] = exc

    try:
        account = __import__("account")
    except ImportError:
        account = None
    stop = threading.Event()
    if account is not None:
        login = account.Login("demo@example.test", "demo-password", "api.example.test")

        def heartbeat():
            try:
                login.check_login_status("user-key", 1)  # posts every 3 s, for ever
            except TypeError:
                pass  # ip set to None below: the heartbeat's only way out
    else:
        side = channel.Channel(*server.address, "demo", "demo-password")

        def heartbeat():
            while not stop.is_set():
                assert side.get_status("STATUS") is not None

    beat = threading.Thread(target=heartbeat, daemon=True)
    beat.start()
    threads = [threading.Thread(target=stream, args=(ptype,), daemon=True) for ptype in blocks]
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_TIMEOUT)
    try:
        assert not any(t.is_alive() for t in threads), "deadlock: a stream thread never finished"
        assert results == {ptype: THREAD_RECORDS for ptype in blocks}
        assert printed.getvalue() == "disconnected\n" * len(blocks)
        if account is not None:
            assert web_api.requests_to("/api/orvane/OnlineCheck.php"), "the heartbeat never posted"
        assert beat.is_alive()
    finally:
        stop.set()
        if account is not None:
            login.ip = None
        beat.join(10)
    assert not beat.is_alive()
