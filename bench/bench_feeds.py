"""Side-by-side feed benchmark, one process, loopback only.

For each feed the bundled quote server sends the same records in bulk (one write); we time:
  tickwire  - iterating the channel's feed generator (decoded lines);
  python    - a plain pure-Python decoder of the same records, written the readable way;
  recv      - a bare loop that only calls s.recv(record size).
and print lines per second with the ratios. No thresholds: it reports, it does not judge.

    PYTHONPATH=<build dir>:. python bench/bench_feeds.py [records per feed]
"""
from __future__ import annotations

import contextlib
import io
import multiprocessing
import sys
import time

import channel
from tickwire.sim import QuoteServer

ACCOUNT = ("demo", "demo-password")


def h(text: str) -> bytes:
    return bytes.fromhex(text.replace(" ", ""))


RECORDS = {
    "i020": h("0001 0845001234 0845001235 01 003039 0005 00000A 000003 000007 42"),
    "i080": h("0001 0845001234 002710 0001 002711 0002 002712 8003 002713 0004 002714 0005 002779 0006"
              " 00277a 0007 00277b 0008 00277c 0009 00277d 000a 01 002742 8002 00274c 0004 41"),
    "i030": h("0001 0845001234 00001234 00000005 12345678 00000000"),
    "i060": h("0001 0930151234 0031 000000123450 093015123456") + b"ABCDEFGH",
    "i021": b"\x00\x01+" + h("0000012345") + b"-" + h("0000001200 1345000001") + b"0" + h("0000000050"),
    "kbar": b"\x00\x01" + b"0000123450000012360000001233000000123500042abcdefghijklmnopqrs"[:64].ljust(64, b"x"),
    "ohl": h("0001 093015123456") + b"000012345000001236000000123300",
    "f06": h("0001 133015123456 010000 80 0030390001 FFFFFFFFFF") + h("0027100005") * 9,
    "f04": h("0001 123456 01 04 00123450 00123600 00123700 00123800"),
    "f03": h("0001 133005 01 04 00123450 00123600 00123700 00123800"),
}


# --- the pure-Python decoders a typical user would write --------------------------------------

def bcd_digits(chars):
    for c in chars:
        for nibble in (c >> 4, c & 15):
            if nibble == 15:
                return
            yield nibble


def bcd_text(chars):
    return "".join(str(d) for d in bcd_digits(chars))


def time_text(chars):
    t = "".join(str(d) for d in bcd_digits(chars))
    return t[0:2] + ":" + t[2:4] + ":" + t[4:6] + "." + t[6:] + "00"


def recv_record(sock, size):
    # TCP keeps no write boundaries: complete a short read, as the native stream does.
    data = sock.recv(size)
    while data and len(data) < size:
        more = sock.recv(size - len(data))
        if not more:
            break
        data += more
    return data


def py_stream(sock, products, size, decode):
    while True:
        data = recv_record(sock, size)
        seq = int.from_bytes(data[0:2], "big")
        if seq == 0:
            print("disconnected")
            return
        yield decode(data, products[seq])


def py_i020(data, fmt):
    msg = fmt.product + ","
    msg += time_text(data[2:7]) + "," + time_text(data[7:12]) + ","
    msg += str(int.from_bytes(data[13:16], "big") / 10 ** fmt.divisor) + ","
    msg += str(int.from_bytes(data[16:18], "big")) + "," + str(data[12]) + ","
    for i in range(3):
        msg += str(int.from_bytes(data[18 + 3 * i:21 + 3 * i], "big")) + ","
    msg += data[27:28].decode("utf-8")
    return msg.rstrip(",")


def py_i080(data, fmt):
    msg = fmt.product + "," + time_text(data[2:7]) + ","
    for i in range(10):
        loc = 5 * i
        msg += str(int.from_bytes(data[7 + loc:10 + loc], "big") / 10 ** fmt.divisor) + ","
        d = int.from_bytes(data[10 + loc:12 + loc], "big")
        msg += str(d & 0x7FFF if d >> 15 else d) + ","
    if data[57]:
        for i in range(2):
            loc = 5 * i
            msg += str(int.from_bytes(data[58 + loc:61 + loc], "big") / 10 ** fmt.divisor) + ","
            msg += str(int.from_bytes(data[61 + loc:63 + loc], "big")) + ","
    msg += data[68:69].decode("utf-8")
    return msg.rstrip(",")


def py_i030(data, fmt):
    msg = fmt.product + "," + time_text(data[2:7]) + ",0,2,36,"
    for i in range(4):
        msg += bcd_text(data[7 + 4 * i:11 + 4 * i]) + ","
    return msg.rstrip(",").lstrip("0")


def py_f06(data, fmt):
    msg = fmt.product + "," + bcd_text(data[2:8]) + "," + str(int.from_bytes(data[8:11], "big")) + ","
    for n in range(11):
        k = 5 * n
        msg += str(int.from_bytes(data[12 + k:15 + k], "big") / 10 ** fmt.divisor) + ","
        msg += str(int.from_bytes(data[15 + k:17 + k], "big")) + ","
    msg += str((data[11] & 0x80) >> 7)
    return msg.rstrip(",")


def py_ohl(data, fmt):
    t = bcd_text(data[2:8])
    msg = fmt.product + "," + t[0:2] + ":" + t[2:4] + ":" + t[4:6] + "." + t[6:] + ","
    for i in range(3):
        msg += str(float(data[8 + 10 * i:18 + 10 * i]) / 10 ** fmt.divisor) + ","
    return msg.rstrip(",")


PY_DECODERS = {"i020": py_i020, "i080": py_i080, "i030": py_i030, "f06": py_f06, "ohl": py_ohl}
SIZES = {"i080": 69, "i020": 28, "i030": 23, "i060": 29, "i021": 25, "kbar": 66, "ohl": 38, "f06": 67}


def connect(server):
    ch = channel.Channel(*server.address, *ACCOUNT)
    ch.s.sendall(b"I020")
    assert ch.s.recv(256) == b"1"
    ch.s.sendall(b"\x00\x01" + b"ABC".ljust(10) + b"end")
    assert ch.s.recv(256) == b"1"
    ch.products = {1: channel.Format(2, "ABC")}
    return ch


def timed(server, make):
    """Lines per second of the iterator make(ch), clocked from its first item (so that the
    server's pause before the feed is not counted)."""
    ch = connect(server)
    with contextlib.redirect_stdout(io.StringIO()):
        it = make(ch)
        next(it)
        t0 = time.perf_counter()
        n = 0
        for _ in it:
            n += 1
        dt = time.perf_counter() - t0
    ch.close()
    return n / dt


def bare_recv(ch, size):
    s = ch.s
    while True:
        data = s.recv(size)
        if not data or data[:2] == b"\x00\x00":
            return
        yield data


def serve(conn, rec, n, end):
    # The server runs in its own process so that its sending does not compete for our GIL.
    options = dict(end="close") if end == "close" else dict(marker=b"\x00" * len(rec))
    server = QuoteServer(feed=[rec] * n, delivery="bulk", **options).start()
    conn.send(server.address)
    conn.recv()  # until told to stop
    server.stop()


class ServerProcess:
    def __init__(self, rec, n, end):
        self.conn, child = multiprocessing.Pipe()
        self.proc = multiprocessing.Process(target=serve, args=(child, rec, n, end), daemon=True)
        self.proc.start()
        self.address = tuple(self.conn.recv())

    def stop(self):
        self.conn.send("stop")
        self.proc.join(10)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    print(f"{n} records per feed, bulk delivery over loopback")
    print(f"{'feed':8} {'tickwire/s':>12} {'python/s':>12} {'recv/s':>12} {'x python':>9} {'cost vs recv':>13}")
    for feed, rec in RECORDS.items():
        server = ServerProcess(rec, n, "close" if feed == "kbar" else "marker")
        try:
            tw = timed(server, lambda ch: getattr(ch, feed)())
            py = "-"
            if feed in PY_DECODERS:
                py_rate = timed(server, lambda ch: py_stream(ch.s, ch.products, SIZES[feed], PY_DECODERS[feed]))
                py = f"{py_rate:12.0f}"
                ratio_py = f"{tw / py_rate:9.1f}"
            else:
                ratio_py = f"{'-':>9}"
            size = SIZES.get(feed, len(rec))
            rv = timed(server, lambda ch: bare_recv(ch, size))
            print(f"{feed:8} {tw:12.0f} {py:>12} {rv:12.0f} {ratio_py} {rv / tw:13.2f}")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
