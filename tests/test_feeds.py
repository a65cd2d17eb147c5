"""The eleven feeds: the lines of each record layout, the record framing over real loopback
sockets, every error path, the generator protocol and the host's socket semantics."""
from __future__ import annotations

import collections.abc
import contextlib
import io
import os
import signal
import socket
import threading
import time

import pytest

import channel
import samples
from samples import F04_HEAD, f03, first, h, i021, i060, kbar
from test_feeds_helpers import ByteSource, first_line, logged_in, stream_with, subscribe
from tickwire import feeds
from tickwire.sim import QuoteServer


# --- example lines: every sample, then one table per feed --------------------------------------

@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("sample", samples.SAMPLE_LIST, ids=lambda s: s.feed)
def test_every_sample_gives_its_line(ch, sample):
    lines, printed, _ = stream_with(ch, sample.feed, sample.record, sample.formats)
    assert lines == ([] if sample.line is None else [sample.line])
    assert printed == "disconnected\n"


I020 = first("i020").record
I020_LINE = first("i020").line


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, divisor, line", [
    (I020, 2, I020_LINE),
    (I020, 0, "ABC,08:45:00.123400,08:45:00.123500,12345.0,5,1,10,3,7,B"),
    (I020[:27] + b",", 2, "ABC,08:45:00.123400,08:45:00.123500,123.45,5,1,10,3,7"),
    (I020[:20], 2, "ABC,08:45:00.123400,08:45:00.123500,123.45,5,1,0,0,0"),
    (I020[:12] + b"\xff" + I020[13:16] + b"\xff\xff" + I020[18:], 2,
     "ABC,08:45:00.123400,08:45:00.123500,123.45,65535,255,10,3,7,B"),
    (I020[:27] + b"\x00", 2, "ABC,08:45:00.123400,08:45:00.123500,123.45,5,1,10,3,7,\x00"),
    (h("0001 0845"), 2, "ABC,08:45:.00,::.00,0.0,0,0,0,0,0"),
])
def test_i020_lines(ch, record, divisor, line):
    assert first_line(ch, "i020", record, divisor) == line


@pytest.mark.parametrize("code", ["", "A", "ABC", "ABCD", "ABCDEFG", "ABCDEFGH", "X" * 16, "X" * 17, "商品代碼", "Y" * 600])
def test_product_codes_of_any_length_are_copied_whole(ch, code):
    # short codes are copied in fixed-size moves, long ones grow the line
    assert first_line(ch, "i020", I020, 2, code) == code + ",08:45:00.123400,08:45:00.123500,123.45,5,1,10,3,7,B"


I080 = first("i080").record
I080_HEAD = ",".join(first("i080").line.split(",")[:22])   # the code, the time and the entries


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, line", [
    (I080, I080_HEAD + ",100.5,32770,100.6,4,A"),
    (I080[:57] + b"\x00" + I080[58:], I080_HEAD + ",A"),
    (I080[:57] + b"\x80" + I080[58:], I080_HEAD + ",100.5,32770,100.6,4,A"),
    (I080[:57] + b"\xff" + I080[58:], I080_HEAD + ",100.5,32770,100.6,4,A"),
    (I080[:68] + b",", I080_HEAD + ",100.5,32770,100.6,4"),
    (I080[:10] + b"\x80\x00" + I080[12:15] + b"\x7f\xff" + I080[17:20] + b"\xff\xff" + I080[22:],
     I080_HEAD.replace(",100.0,1,100.01,2,100.02,3,", ",100.0,0,100.01,32767,100.02,32767,")
     + ",100.5,32770,100.6,4,A"),
])
def test_i080_lines(ch, record, line):
    assert len(record) == 69
    assert first_line(ch, "i080", record) == line


I030 = first("i030").record


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, code, line", [
    (I030, "ABC", "ABC,08:45:00.123400,0,2,36,00001234,00000005,12345678,00000000"),
    (I030, "00K7", "K7,08:45:00.123400,0,2,36,00001234,00000005,12345678,00000000"),
    (I030, "000", ",08:45:00.123400,0,2,36,00001234,00000005,12345678,00000000"),
    (I030[:19] + h("F0000000"), "ABC", "ABC,08:45:00.123400,0,2,36,00001234,00000005,12345678"),
    (I030[:19] + h("12F00000"), "ABC", "ABC,08:45:00.123400,0,2,36,00001234,00000005,12345678,12"),
])
def test_i030_lines(ch, record, code, line):
    assert first_line(ch, "i030", record, divisor="unused", code=code) == line


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, code, divisor, line", [
    (i060(0), "P1XX", 2, "P1,09:30:15.123400,1,3,17,0000000000000000"),
    (i060(0x0011), "P1XX", 2, "P1,09:30:15.123400,1,3,17,0000000000010001,1234.5,09:30:15.123456"),
    (i060(0x0031), "P1XX", 2,
     "P1,09:30:15.123400,1,3,17,0000000000110001,1234.5,09:30:15.123456,b'" + "\\x00" * 8 + "'"),
    (i060(0x0020, b"AB'CDEFG"), "P1", 2, "P1,09:30:15.123400,1,3,17,0000000000100000,b\"AB'CDEFG\""),
    (i060(0x0020, b"\t\n\r\\'\"\x7f~"), "P1", 2,
     "P1,09:30:15.123400,1,3,17,0000000000100000,b'\\t\\n\\r\\\\\\'\"\\x7f~'"),
    (i060(0x0001, price="000000001234"), "P1", 0, "P1,09:30:15.123400,1,3,17,0000000000000001,1234.0"),
    (i060(0xFFCE), "ABC", 2, "ABC,09:30:15.123400,1,3,17,1111111111001110"),
    (i060(0), "XXX", 2, ",09:30:15.123400,1,3,17,0000000000000000"),
    (i060(0x0030)[:15], "P1", 2, "P1,09:30:15.123400,1,3,17,0000000000110000,::.,b''"),
])
def test_i060_lines(ch, record, code, divisor, line):
    assert first_line(ch, "i060", record, divisor, code) == line


I021 = i021(b"+", "0000012345", b"-", "0000001200", b"0", "0000000050")


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, divisor, line", [
    (I021, 2, "P1XX,0.5,123.45,-12.0,13:45:00.000100"),
    (I021, 0, "P1XX,50.0,12345.0,-1200.0,13:45:00.000100"),
    (i021(b"-", "0000000000", b" ", "0000012345", b"5", "0000000050"), 2,
     "P1XX,500000000.5,0.0,123.45,13:45:00.000100"),
    (i021(b"\t", "0000012345", b"+", "0000000000", b"5", "F000000000"), 2, "P1XX,0.05,123.45,0.0,13:45:00.000100"),
])
def test_i021_lines(ch, record, divisor, line):
    assert first_line(ch, "i021", record, divisor, code="P1XX") == line


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, line", [
    (kbar(), "abcdefghijklmnopqrs,1234.5,1236.0,1233.0,1235.0,42,P1XX"),
    (kbar(count="00000"), "abcdefghijklmnopqrs,1234.5,1236.0,1233.0,1235.0,,P1XX"),
    (kbar(prices=("     12345", "-000000000", " 1.5e3    ", "1_000     ")),
     "abcdefghijklmnopqrs,123.45,-0.0,15.0,10.0,42,P1XX"),
    (kbar(prices=("   inf    ", "0000123600", "0000123300", "0000123500"), label="é" * 9 + "x"),
     "é" * 9 + "x,inf,1236.0,1233.0,1235.0,42,P1XX"),
    (kbar()[:50], "abc,1234.5,1236.0,1233.0,1235.0,42,P1XX"),
    (kbar()[:44], ",1234.5,1236.0,1233.0,1235.0,,P1XX"),
])
def test_kbar_lines(ch, record, line):
    assert first_line(ch, "kbar", record, code="P1XX") == line


def test_kbar_skips_zero_records(ch):
    data = kbar(seq=0) + kbar() + b"\x00\x00" + b"\x07" * 64 + kbar(count="00007")
    lines, printed, _ = stream_with(ch, "kbar", data, {1: channel.Format(2, "P")})
    assert lines == ["abcdefghijklmnopqrs,1234.5,1236.0,1233.0,1235.0,42,P",
                     "abcdefghijklmnopqrs,1234.5,1236.0,1233.0,1235.0,7,P"]
    assert printed == "disconnected\n"  # only the close ends it


OHL = first("ohl").record


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, divisor, line", [
    (OHL, 2, "P1XX,09:30:15.123456,1234.5,1236.0,1233.0"),
    (OHL[:2] + h("093015FF0000") + OHL[8:], 2, "P1XX,09:30:15.,1234.5,1236.0,1233.0"),
    (OHL[:8] + b"     12345" + b"  1.25e2  " + b"0000000042", 0, "P1XX,09:30:15.123456,12345.0,125.0,42.0"),
])
def test_ohl_lines(ch, record, divisor, line):
    assert first_line(ch, "ohl", record, divisor, code="P1XX") == line


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, line", [
    (F04_HEAD + h("03 00123450 00123600 FF000000"), "P1XX,123456,01,00123450,00123600"),
    (F04_HEAD + h("03 00123450 FF000000 00123600"), "P1XX,123456,01,00123450,,00123600"),
    (F04_HEAD + h("00"), "P1XX,123456,01"),
    (F04_HEAD + h("02 00123450"), "P1XX,123456,01,00123450"),  # cut by the close
    (F04_HEAD + h("01 0012345F"), "P1XX,123456,01,0012345"),
    (F04_HEAD + h("FF") + h("12345678") * 255, "P1XX,123456,01" + ",12345678" * 255),
])
def test_f04_lines(ch, record, line):
    assert first_line(ch, "f04", record, divisor="unused", code="P1XX") == line


F06 = first("f06").record


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("record, divisor, line", [
    (F06, 2, "ABC,133015123456,65536,123.45,1,167772.15,65535" + ",0.0,0" * 9 + ",1"),
    (F06, 0, "ABC,133015123456,65536,12345.0,1,16777215.0,65535" + ",0.0,0" * 9 + ",1"),
    (F06[:2] + h("13301F") + F06[5:11] + b"\x7f" + F06[12:], 2,
     "ABC,13301,65536,123.45,1,167772.15,65535" + ",0.0,0" * 9 + ",0"),
    (F06[:2] + h("093015123456") + F06[8:11] + b"\xff" + F06[12:], 2,
     "ABC,093015123456,65536,123.45,1,167772.15,65535" + ",0.0,0" * 9 + ",1"),
    (F06[:20], 2, "ABC,133015123456,65536,123.45,1,167772.15,0" + ",0.0,0" * 9 + ",1"),
    (F06[:11], 2, "ABC,133015123456,65536" + ",0.0,0" * 11 + ",0"),
])
def test_f06_lines(ch, record, divisor, line):
    assert len(line.split(",")) == 26
    assert first_line(ch, "f06", record, divisor) == line


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("feed, record, line", [
    ("f03", f03(0x01, ["00123456", "00001000"], 0x02), "133005,2,1234.56,10.0"),
    ("f03_tpex", f03(0x02, ["00123456", "00001000"], 0x02), "133005,2,1234.56,10.0"),
    ("f03", f03(0x01, [], 0x00), "133005,0"),
    ("f03", f03(0x01, ["123F0000", "00000000"], 0x02), "133005,2,1.23,0.0"),
    ("f03", f03(0x01, [], 0x0F), "133005,0"),
    ("f03", f03(0x01, ["00000001"] * 12, 0x12), "133005,12" + ",0.01" * 12),
])
def test_f03_lines(ch, feed, record, line):
    assert first_line(ch, feed, record, divisor="unused", code="P") == line


@pytest.mark.parametrize("feed, kept", [("f03", 0x01), ("f03_tpex", 0x02)])
def test_f03_drops_records_of_the_other_type(ch, feed, kept):
    other = 0x03 - kept
    data = (f03(other, ["00000100"] * 3, 0x03) + f03(0x1F, ["00000100"], 0x01)
            + f03(kept, ["00000200"], 0x01) + f03(other, [], 0x00))
    lines, printed, _ = stream_with(ch, feed, data, {1: channel.Format(2, "P")})
    assert lines == ["133005,1,2.0"]
    assert printed == "disconnected\n"


# --- framing over real sockets -----------------------------------------------------------------

def expected_lines(feed: str, repeat: int):
    """The samples of the feed ``repeat`` times over (records of several lengths, some the feed
    skips, for the variable ones), their lines and their product table."""
    data, lines, products = samples.stream(feed)
    return data * repeat, lines * repeat, products


def run_feed(ch, feed: str):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        lines = list(getattr(ch, feed)())
    return lines, out.getvalue()


@pytest.mark.parametrize("feed", feeds.NAMES)
@pytest.mark.parametrize("delivery", [
    dict(delivery="fragments", fragment_size=1, fragment_pause=0.0005),  # one byte per write
    dict(delivery="bulk"),  # every record and the marker in one write
])
def test_framing_keeps_records_aligned(quote_server, feed, delivery):
    repeat = 3 if delivery["delivery"] == "fragments" else 300
    data, want, products = expected_lines(feed, repeat)
    end = dict(end="close") if feed == "kbar" else dict(marker=b"\x00\x00")
    server = quote_server(feed=[data], **delivery, **end)
    ch = logged_in(server)
    subscribe(ch, products=products)
    lines, printed = run_feed(ch, feed)
    assert lines == want
    assert printed == "disconnected\n"
    ch.close()


def test_marker_ends_the_stream_and_leaves_the_socket_usable(quote_server):
    server = quote_server(feed=[I020] * 2, marker=b"\x00\x00", commands={"ping": "pong"})
    ch = logged_in(server)
    subscribe(ch)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert len(list(ch.i020())) == 2
    assert out.getvalue() == "disconnected\n"
    # the two-byte marker was taken whole and nothing beyond it: the next exchange is clean
    assert ch.get_status("ping") == "pong"
    ch.close()


def test_no_read_beyond_the_record(ch):
    data = F04_HEAD + h("02 00123450 00123600") + I020
    src = ByteSource(data)
    ch.s, saved = src, ch.s
    try:
        ch.products = {1: channel.Format(2, "ABC")}
        assert next(ch.f04()) == "ABC,123456,01,00123450,00123600"
        assert src.asked == [7, 8]
        assert next(ch.i020()) == I020_LINE
        assert src.asked == [7, 8, 28]
    finally:
        ch.s = saved


@pytest.mark.parametrize("chunk", [1, 3, 1000])
def test_short_reads_complete_the_record(ch, chunk):
    lines, printed, src = stream_with(ch, "i080", I080 * 2, {1: channel.Format(2, "ABC")}, chunk=chunk)
    assert lines == [I080_HEAD + ",100.5,32770,100.6,4,A"] * 2
    assert all(n <= 69 for n in src.asked)


def test_zero_sequence_ends_without_waiting_for_the_rest(ch):
    src = ByteSource(b"\x00\x00")  # a marker of two bytes only; asking for more would see the close
    ch.s, saved = src, ch.s
    try:
        ch.products = {}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            assert list(ch.i080()) == []
        assert out.getvalue() == "disconnected\n"
        assert src.asked == [69]
    finally:
        ch.s = saved


@pytest.mark.parametrize("feed", ["kbar", "i020", "f04"])
def test_close_ends_every_feed_once(ch, feed):
    lines, printed, src = stream_with(ch, feed, b"", {})
    assert (lines, printed, len(src.asked)) == ([], "disconnected\n", 1)


def test_a_record_cut_by_the_close_is_decoded_as_far_as_it_goes(ch):
    lines, printed, _ = stream_with(ch, "i020", I020 + I020[:20], {1: channel.Format(2, "ABC")})
    assert lines[1] == "ABC,08:45:00.123400,08:45:00.123500,123.45,5,1,0,0,0"
    assert printed == "disconnected\n"


# --- errors ------------------------------------------------------------------------------------

def float_error(raw: bytes) -> str:
    try:
        float(raw)
    except ValueError as e:
        return str(e)
    raise AssertionError(f"float({raw!r}) converts")


@pytest.mark.parametrize("feed, record, exc, message", [
    ("i020", I020[:27] + b"\x80", UnicodeDecodeError, "can't decode byte 0x80 in position 0"),
    ("i080", I080[:68] + b"\xff", UnicodeDecodeError, "can't decode byte 0xff in position 0"),
    ("i021", i021(b"+", "0" * 10, b"+", "0" * 10, b"\xc3", "0" * 10), UnicodeDecodeError, "byte 0xc3 in position 0"),
    ("kbar", kbar()[:47] + b"\xff" * 19, UnicodeDecodeError, "can't decode byte 0xff in position 45"),
    ("i060", i060(0x0001, price="F00000000000"), ValueError, "could not convert string to float: ''"),
    ("i021", i021(b"+", "0" * 10, b"+", "0" * 10, b"\x00", "0000000050"), ValueError,
     "invalid literal for int() with base 10: '\\x000000000050'"),
    ("i021", i021(b"+", "0" * 10, b"+", "0" * 10, b"-", "F" * 10), ValueError, "invalid literal for int() with base 10: '-'"),
    ("kbar", kbar(prices=("12a4567890", "0", "0", "0")), ValueError,
     "could not convert string to float: '12a4567890'"),
    ("kbar", kbar()[:20], ValueError, "could not convert string to float: ''"),
    # the message is the interpreter's own for float() of those bytes
    ("ohl", OHL[:8] + b" " * 10 + OHL[18:], ValueError, float_error(b" " * 10)),
    ("ohl", OHL[:28], ValueError, float_error(b"")),
    ("f03", f03(0x01, [], 0xF0), ValueError, "invalid literal for int() with base 10: ''"),
    ("f03", f03(0x01, ["F0000000"], 0x01), ValueError, "invalid literal for int() with base 10: ''"),
    ("f03_tpex", f03(0x01, [], 0x63), ValueError, "63 values"),  # longer than 256 bytes, any type
])
def test_conversion_errors_end_the_stream(ch, feed, record, exc, message):
    ch.products = {1: channel.Format(2, "ABC")}
    src = ByteSource(record)
    ch.s, saved = src, ch.s
    try:
        g = getattr(ch, feed)()
        with pytest.raises(exc) as info:
            next(g)
        assert message in str(info.value)
        assert type(info.value) is exc
        with pytest.raises(StopIteration):
            next(g)
    finally:
        ch.s = saved


@pytest.mark.golden
@pytest.mark.parametrize("divisor, line", [
    (2.0, I020_LINE),
    (-2, "ABC,08:45:00.123400,08:45:00.123500,1234500.0,5,1,10,3,7,B"),
    (True, "ABC,08:45:00.123400,08:45:00.123500,1234.5,5,1,10,3,7,B"),
    (400, "ABC,08:45:00.123400,08:45:00.123500,0.0,5,1,10,3,7,B"),
])
def test_unusual_divisors_scale_as_the_host_does(ch, divisor, line):
    assert first_line(ch, "i020", I020, divisor) == line


@pytest.mark.parametrize("feed, divisor, exc", [
    ("i020", "2", TypeError),
    ("i020", -400, ZeroDivisionError),
    ("ohl", 400, OverflowError),
])
def test_divisor_errors_are_the_hosts(ch, feed, divisor, exc):
    record = {"i020": I020, "ohl": OHL}[feed]
    with pytest.raises(exc):
        first_line(ch, feed, record, divisor)


def test_product_code_must_be_text(ch):
    with pytest.raises(TypeError, match="unsupported operand"):
        first_line(ch, "i020", I020, code=5)


def test_unknown_sequence_number_is_a_key_error(ch):
    ch.products = {1: channel.Format(2, "ABC")}
    ch.s, saved = ByteSource(b"\x01\x02" + I020[2:]), ch.s
    try:
        g = ch.i020()
        with pytest.raises(KeyError) as info:
            next(g)
        assert info.value.args == (258,)
        assert list(g) == []
    finally:
        ch.s = saved


def test_missing_state_is_an_attribute_error(quote_server):
    server = quote_server(login_reply=b"xx", feed=[I020])
    ch = channel.Channel(*server.address, "demo", "demo-password")
    with pytest.raises(AttributeError, match="rtn_status"):
        next(ch.i020())
    ch.rtn_status = 1
    sock, ch.s = ch.s, ByteSource(I020)
    with pytest.raises(AttributeError, match="products"):
        next(ch.i020())
    sock.close()


def test_socket_errors_reach_the_host(ch):
    server = QuoteServer().start()
    try:
        c = logged_in(server)
        c.close()
        with pytest.raises(OSError):
            next(c.i020())
    finally:
        server.stop()


# --- generator protocol ------------------------------------------------------------------------

def test_stream_is_a_generator(ch):
    g = ch.i030()
    assert isinstance(g, collections.abc.Generator)
    assert iter(g) is g
    assert ch.i030() is not g


def test_creating_and_closing_does_no_io(ch):
    src = ByteSource(I020)
    ch.s, saved = src, ch.s
    try:
        g = ch.i020()
        del g
        g = ch.i020()
        g.close()
        assert list(g) == []
        g.close()
        assert src.asked == []
    finally:
        ch.s = saved


@pytest.mark.parametrize("status", [0, 2, -1, "1"])
def test_not_logged_in_ends_at_once_without_reading(ch, status):
    src = ByteSource(I020)
    ch.s, saved = src, ch.s
    ch.rtn_status = status
    try:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            assert list(ch.i020()) == []
        assert (out.getvalue(), src.asked) == ("", [])
    finally:
        ch.s = saved
        ch.rtn_status = 1


def test_send_and_throw(ch):
    ch.products = {1: channel.Format(2, "ABC")}
    ch.s, saved = ByteSource(I020 * 3), ch.s
    try:
        g = ch.i020()
        with pytest.raises(TypeError, match="just-started"):
            g.send(1)
        assert g.send(None).startswith("ABC,")
        assert g.send("ignored").startswith("ABC,")
        with pytest.raises(RuntimeError, match="boom"):
            g.throw(RuntimeError("boom"))
        with pytest.raises(StopIteration):
            g.send(None)
        with pytest.raises(KeyError):
            g.throw(KeyError, "again")  # a finished generator raises what it is given
    finally:
        ch.s = saved


# --- the host's socket semantics ----------------------------------------------------------------

def test_host_timeout_applies(quote_server):
    server = quote_server()  # subscribes, then sends nothing
    ch = logged_in(server)
    ch.products = {1: channel.Format(2, "ABC")}
    ch.s.settimeout(0.2)
    with pytest.raises(socket.timeout):
        next(ch.i080())
    ch.close()


def test_ctrl_c_interrupts_a_blocked_stream(quote_server, ctrl_c_raises):
    server = quote_server()
    ch = logged_in(server)
    ch.products = {1: channel.Format(2, "ABC")}
    main = threading.get_ident()
    timer = threading.Timer(0.3, lambda: signal.pthread_kill(main, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            next(ch.i020())
    finally:
        timer.cancel()
        ch.close()


def test_two_channels_on_two_threads(quote_server):
    servers = {"i020": quote_server(feed=[I020] * 2000, delivery="bulk"),
               "i080": quote_server(feed=[I080] * 2000, delivery="bulk")}
    results = {}

    def run(feed):
        c = logged_in(servers[feed])
        subscribe(c)
        with contextlib.redirect_stdout(io.StringIO()):
            results[feed] = list(getattr(c, feed)())
        c.close()

    threads = [threading.Thread(target=run, args=(feed,)) for feed in servers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {"i020": [I020_LINE] * 2000,
                       "i080": [first("i080").line] * 2000}
