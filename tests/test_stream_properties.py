"""Random record streams, valid and hostile, through a real loopback socket into every feed.

Whatever the peer sends, each step of a stream yields a text line or raises one of the
exceptions a stream can raise (AttributeError, KeyError, ValueError with UnicodeDecodeError,
OSError); after an exception the stream is finished; a stream started again on the same socket
goes on from where the bytes stand; the process never crashes and no read waits beyond the end
of what was sent. Streams of valid records, however the writes cut them, give one line per record.

More examples: TICKWIRE_HYPOTHESIS_PROFILE=soak (tools/soak).
"""
from __future__ import annotations

import contextlib
import io
import os
import socket
import struct
import threading
from typing import List, Tuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import channel
from samples import SAMPLES
from tickwire import feeds
from tickwire.sim import records as r

settings.register_profile("soak", max_examples=2000)
settings.load_profile(os.environ.get("TICKWIRE_HYPOTHESIS_PROFILE", "default"))

FEEDS = feeds.NAMES
STREAM_ERRORS = (AttributeError, KeyError, ValueError, OSError)  # UnicodeDecodeError is a ValueError
KNOWN_SEQS = (1, 2, 3)
READ_GUARD = 20.0  # seconds; only reached if a stream waits for bytes that were never sent

# One-byte character fields and other bytes a hostile peer likes to put 0x80..0xFF into.
CHAR_OFFSETS = {"i020": [27], "i080": [68], "i021": [2, 8, 19], "kbar": list(range(2, 66)),
                "ohl": list(range(8, 38))}

# -- valid records ------------------------------------------------------------------------------

seqs = st.sampled_from(KNOWN_SEQS)
times = st.integers(0, 86_400 * 10**6 - 1)
u8, u16, u24 = st.integers(0, 0xFF), st.integers(0, 0xFFFF), st.integers(0, 0xFF_FFFF)
qty15 = st.integers(0, 0x7FFF)
signed10 = st.integers(-(10**10) + 1, 10**10 - 1)
ascii10 = st.integers(0, 10**10 - 1)
digits8 = st.integers(0, 10**8 - 1)
dates = st.from_regex(r"\A[0-9]{6}\Z")
side = st.sampled_from(list("ABS ,\x00"))


def pairs(n, qty):
    return st.lists(st.tuples(u24, qty), min_size=n, max_size=n)


VALID = {
    "i020": st.builds(r.i020, seqs, times, times, u24, u16, u8, u24, u24, u24, side),
    "i080": st.builds(r.i080, seqs, times, pairs(10, qty15), st.none() | pairs(2, u16), side,
                      st.sets(st.integers(0, 9))),
    "i030": st.builds(r.i030, seqs, times, st.lists(digits8, min_size=4, max_size=4)),
    "i060": st.builds(r.i060, seqs, times, st.none() | st.integers(0, 10**12 - 1), st.none() | times,
                      st.none() | st.binary(min_size=8, max_size=8),
                      st.integers(0, 0xFFFF).map(lambda b: b & ~0x31)),
    "i021": st.builds(r.i021, seqs, times, signed10, signed10, signed10),
    "kbar": st.builds(r.kbar, seqs, st.text("abcXYZ 09-:", max_size=19), ascii10, ascii10, ascii10, ascii10,
                      st.integers(0, 99_999)),
    "ohl": st.builds(r.ohl, seqs, times, ascii10, ascii10, ascii10),
    "f06": st.builds(r.f06, seqs, times, u24, pairs(11, u16), st.booleans()),
    "f03": st.builds(r.f03, seqs, dates, st.sampled_from(["01", "02", "03"]), st.lists(digits8, max_size=62)),
    "f04": st.builds(r.f04, seqs, dates, st.from_regex(r"\A[0-9]{2}\Z"), st.lists(digits8, max_size=255)),
}
VALID["f03_tpex"] = VALID["f03"]


def valid(feed: str):
    """Valid records of the feed: drawn from its encoder's values, or its samples for a feed
    without a strategy here."""
    if feed in VALID:
        return VALID[feed]
    return st.sampled_from([s.record for s in SAMPLES[feed]])

# -- hostile changes ----------------------------------------------------------------------------


@st.composite
def hostile(draw, feed: str):
    """A record of the feed with some of: a nibble of 10 to 15 anywhere, a high byte in a
    character field, an odd count, an unknown or zero sequence number, a cut."""
    rec = bytearray(draw(valid(feed) | st.binary(min_size=2, max_size=80)))
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["nibble", "high", "count", "seq", "cut", "byte"]))
        if kind == "nibble" and len(rec) > 2:
            at = draw(st.integers(2, len(rec) - 1))
            nib = draw(st.integers(10, 15))
            rec[at] = (nib << 4 | rec[at] & 0x0F) if draw(st.booleans()) else (rec[at] & 0xF0 | nib)
        elif kind == "high" and len(rec) > 2:
            at = draw(st.sampled_from(CHAR_OFFSETS.get(feed, [len(rec) - 1])))
            if at < len(rec):
                rec[at] = draw(st.integers(0x80, 0xFF))
        elif kind == "count" and len(rec) > 6:
            rec[6] = draw(st.sampled_from([0x00, 0x0F, 0xF0, 0xFF, 0x62, 0x63, 0x99, 0xAA, 0xEE, 255, 1]))
        elif kind == "seq":
            rec[0:2] = struct.pack(">H", draw(st.sampled_from([0, 0, 4, 999, 0xFFFF, 0x0100])))
        elif kind == "cut":
            del rec[draw(st.integers(0, len(rec))):]
        elif kind == "byte" and rec:
            rec[draw(st.integers(0, len(rec) - 1))] = draw(u8)
    return bytes(rec)


# Exponents come from the format table, not from the peer; beyond 308 the host's float / 10**d
# overflows (OverflowError, as in the host's own arithmetic) for the feeds with text prices.
divisors = st.sampled_from([0, 2, 5, 22, 23, -2, 400, 100_001, 2.5])
FLOAT_TEXT_FEEDS = {"kbar", "ohl", "i060"}
codes = st.sampled_from(["ABC", "00K7", "P1XX", "XXXX", "", "甲乙丙"])
products = st.fixed_dictionaries({seq: st.builds(channel.Format, divisors, codes) for seq in KNOWN_SEQS})
pieces = st.sampled_from([0, 1, 2, 3, 7, 64])  # 0: every record in one write
endings = st.sampled_from(["close", "reset"])

# -- the loopback peer --------------------------------------------------------------------------


@contextlib.contextmanager
def peer_socket(data: bytes, piece: int, ending: str):
    """A client socket whose peer writes ``data`` (in pieces of ``piece`` bytes, 0: one write)
    on a thread, then closes (FIN) or resets the connection."""
    lst = socket.create_server(("127.0.0.1", 0))
    client = socket.create_connection(lst.getsockname())
    server, _ = lst.accept()
    lst.close()
    server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def write():
        try:
            step = piece or max(1, len(data))
            for at in range(0, len(data), step):
                server.sendall(data[at:at + step])
            if ending == "reset":
                server.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass  # the client went away first
        finally:
            server.close()

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    client.settimeout(READ_GUARD)
    try:
        yield client
    finally:
        client.close()
        writer.join(READ_GUARD)


@pytest.fixture(scope="module")
def ch(ch):
    """The shared channel: the tests swap its socket, and it gets its own back before it closes."""
    own = ch.s
    yield ch
    ch.s = own


def allowed_errors(feed: str, table) -> tuple:
    huge = any(isinstance(f.divisor, int) and f.divisor > 308 for f in table.values())
    return STREAM_ERRORS + ((OverflowError,) if huge and feed in FLOAT_TEXT_FEEDS else ())


def drain(ch, feed: str, allowed: tuple = STREAM_ERRORS) -> Tuple[List[str], List[BaseException]]:
    """Run streams of ``feed`` on ``ch.s`` until the peer is gone; each stream is started again
    after it ends, as a host would. Returns the lines and the exceptions."""
    lines: List[str] = []
    errors: List[BaseException] = []
    for _ in range(10_000):
        stream = getattr(ch, feed)()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            while True:
                try:
                    item = next(stream)
                except StopIteration:
                    break
                except allowed as exc:
                    assert not isinstance(exc, socket.timeout), "a stream waited for bytes never sent"
                    errors.append(exc)
                    with pytest.raises(StopIteration):  # an exception finishes the stream
                        next(stream)
                    break
                assert type(item) is str
                lines.append(item)
        assert out.getvalue() in ("", "disconnected\n")
        if errors and isinstance(errors[-1], OSError):
            return lines, errors
        try:
            if ch.s.recv(1, socket.MSG_PEEK) == b"":
                return lines, errors  # the peer closed and everything was read
        except OSError as exc:
            assert not isinstance(exc, socket.timeout), "bytes were left unread"
            errors.append(exc)
            return lines, errors
    raise AssertionError("the peer's bytes never ran out")


def run(ch, feed, recs, table, piece, ending):
    saved = ch.s
    with peer_socket(b"".join(recs), piece, ending) as sock:
        ch.s = sock
        ch.products = table
        try:
            return drain(ch, feed, allowed_errors(feed, table))
        finally:
            ch.s = saved


def expected_count(feed: str, recs: List[bytes]) -> int:
    if feed in ("f03", "f03_tpex"):
        return sum(rec[5] == (0x01 if feed == "f03" else 0x02) for rec in recs)
    return len(recs)


@pytest.mark.parametrize("feed", FEEDS)
@settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=st.data())
def test_hostile_streams_end_in_lines_or_named_errors(ch, feed, data):
    recs = data.draw(st.lists(valid(feed) | hostile(feed), min_size=1, max_size=12), label="records")
    table = data.draw(products, label="products")
    run(ch, feed, recs, table, data.draw(pieces, label="piece"), data.draw(endings, label="ending"))


@pytest.mark.parametrize("feed", FEEDS)
@settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=st.data())
def test_valid_streams_give_one_line_per_record_however_cut(ch, feed, data):
    recs = data.draw(st.lists(valid(feed), min_size=1, max_size=12), label="records")
    table = {seq: channel.Format(2, "ABC") for seq in KNOWN_SEQS}
    lines, errors = run(ch, feed, recs, table, data.draw(pieces, label="piece"), "close")
    assert errors == []
    assert len(lines) == expected_count(feed, recs)
