"""Typed record batches: every feed's rows against the text lines of the same bytes (read by a real
Channel over a loopback socket), the Arrow consumers (pyarrow, polars, DuckDB, pandas), nulls,
errors at the same record as the line path, the release callbacks and a leak check."""
from __future__ import annotations

import _thread
import collections.abc
import contextlib
import csv
import datetime
import gc
import io
import itertools
import json
import math
import os
import pathlib
import re
import select
import socket
import threading
import time

import pytest
from hypothesis import given, settings, HealthCheck
from hypothesis import strategies as st

import channel
import samples
from samples import h
from test_feeds_helpers import served_channel
from tickwire import feeds, rows
from tickwire.redis import Values
from tickwire.sim import records
from tickwire.sim.market import MARKET_CATALOGUE, Market

pa = pytest.importorskip("pyarrow")

SUBSCRIBED = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
#: product tables as {seq: (exponent, code)}; Format objects are made per test (see formats())
MARKET = {seq: (MARKET_CATALOGUE[code][0], code) for seq, code in SUBSCRIBED}
ONE = {1: (2, "ABC")}

#: groups of a varying (or, for f06, per-record) count are list columns; fixed ones are flattened
#: an integer field whose empty text stands for 0
EMPTY_IS_ZERO = {("kbar", "volume")}
TIME_TEXT = re.compile(r"([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\.[0-9]{6}|([01][0-9]|2[0-3])[0-5][0-9][0-5][0-9][0-9]{6}")


def formats(table):
    return {seq: channel.Format(*fields) for seq, fields in table.items()}


@contextlib.contextmanager
def serving(ch, data, products, close=True):
    """``ch`` reading a loopback TCP connection whose peer sends ``data`` (and closes, unless
    ``close`` is false: then the peer socket is given to the block to close)."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        peer = socket.create_connection(listener.getsockname())
        conn, _ = listener.accept()

    def send():
        conn.sendall(data)
        if close:
            conn.close()

    sender = threading.Thread(target=send)
    sender.start()
    saved = ch.s
    ch.s, ch.products = peer, products
    try:
        yield conn
    finally:
        ch.s = saved
        peer.close()
        sender.join()
        conn.close()


def loopback_lines(ch, feed, data, products):
    """The feed generator's lines over a loopback TCP connection whose peer sends ``data`` and
    closes, and the exception it raised (or None)."""
    lines, error = [], None
    with serving(ch, data, products), contextlib.redirect_stdout(io.StringIO()):
        try:
            for line in getattr(ch, feed)():
                lines.append(line)
        except Exception as e:  # the error the typed path must match
            error = e
    return lines, error


def loopback_batches(ch, feed, data, products, **options):
    """``ch.batches(feed, **options)`` over the same kind of connection: the batches, and the
    exception raised after them (or None)."""
    batches, error = [], None
    out = io.StringIO()
    with serving(ch, data, products), contextlib.redirect_stdout(out):
        try:
            for b in ch.batches(feed, **options):
                batches.append(b)
        except Exception as e:
            error = e
    assert out.getvalue() == ""  # the end marker is not printed
    return batches, error


def rows_of(batches):
    return [row for b in batches for row in pa.record_batch(b).to_pylist()]


def check_value(feed, name, kind, value, text):
    where = (feed.name, name, value, text)
    if value is None:
        # absent from the line, an empty text, or a time that is no time of day
        assert text is None or text == "" or (kind == feeds.TIME and not TIME_TEXT.fullmatch(text)), where
        return
    assert text is not None, where
    if kind == feeds.INTEGER:
        assert value == (int(text) if text or (feed.name, name) not in EMPTY_IS_ZERO else 0), where
    elif kind == feeds.PRICE:
        assert value == float(text) and math.copysign(1, value) == math.copysign(1, float(text)), where
    elif kind == feeds.BYTES:
        assert repr(value) == text, where
    elif kind == feeds.TIME:
        assert value.strftime("%H%M%S%f" if ":" not in text else "%H:%M:%S.%f") == text, where
    else:
        assert value == text, where


def split_short(feed, line):
    """feed.split(line), where the fields a short record lacks at the end of the line (the line
    drops its trailing commas) read as empty texts."""
    most = 4  # i030's four numbers, all empty
    for missing in range(most + 1):
        try:
            return feed.split(line + "," * missing)
        except ValueError:
            if missing == most:
                raise
    raise AssertionError("unreachable")


def assert_row_is_line(feed, row, line):
    assert list(row) == samples.columns(feed.name)
    texts = dict(split_short(feed, line))
    for f in feed.fields:
        if f.kind != feeds.GROUP:
            check_value(feed, f.name, f.kind, row[f.name], texts.get(f.name))
        elif f.list_column:
            items = row[f.name]
            assert len(items) * len(f.members) == sum(k in texts for k, _ in f.texts(feeds.MAX_REPEAT)), (row, line)
            for i, item in enumerate(items):
                for m in f.members:
                    value = item[m.name] if isinstance(item, dict) else item
                    check_value(feed, m.name, m.kind, value, texts[f.member_name(i, m)])
        else:
            for name, m in f.texts(f.repeat):
                check_value(feed, name, m.kind, row[name], texts.get(name))


def assert_same_as_lines(ch, name, data, products, max_rows=65536):
    """Both paths over ``data``: equal rows, and the same error after them."""
    feed = feeds.get(name)
    products = formats(products)
    lines, line_error = loopback_lines(ch, name, data, products)
    batches, error = channel._decode_records(name, data, products, max_rows)
    assert all(0 < len(b) <= max_rows for b in batches)
    rows = rows_of(batches)
    assert len(rows) == len(lines)
    for row, line in zip(rows, lines):
        assert_row_is_line(feed, row, line)
    assert type(error) is type(line_error) and str(error) == str(line_error)
    # the channel's own batches over the socket: the same rows, the same error after them
    read, read_error = loopback_batches(ch, name, data, products, max_rows=max_rows)
    assert all(0 < len(b) <= max_rows for b in read)
    assert rows_of(read) == rows
    assert type(read_error) is type(line_error) and str(read_error) == str(line_error)
    return rows, error


def simulator_records(name, n, seed=17):
    market = Market(SUBSCRIBED, MARKET_CATALOGUE, seed=seed, rate=50.0)
    return [rec for _, rec in itertools.islice(market.events(name), n)]


# --- every feed against its lines -------------------------------------------------------------

@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("name", feeds.NAMES)
def test_simulator_rows_equal_their_lines(ch, name):
    recs = simulator_records(name, 500)
    rows, error = assert_same_as_lines(ch, name, b"".join(recs), MARKET, max_rows=128)
    assert error is None
    feed = feeds.get(name)
    if feed.record_type is None:
        assert len(rows) == len(recs)
    else:  # the format 3 feeds keep their own record type, and show each row's product
        kept = [r for r in recs if records.bcd(feed.record_type, 1) == r[5:6]]
        assert [row["seq"] for row in rows] == [int.from_bytes(r[:2], "big") for r in kept]
        assert 0 < len(rows) <= len(recs)


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("sample", [s for s in samples.SAMPLE_LIST if s.row is not None],
                         ids=lambda s: s.feed)
def test_every_sample_gives_its_row(ch, sample):
    rows, error = assert_same_as_lines(ch, sample.feed, sample.record, sample.products)
    assert error is None
    assert rows == [sample.row]


I020_SAMPLE = samples.first("i020")


def typed_lines(ch, name, data, products, drain=False):
    """The lines of ``data`` with their values: (line, values) pairs from the feed method's
    ``values=True`` (``gen.values`` after each line), or from ``drain(..., values=True)``."""
    with serving(ch, data, products), contextlib.redirect_stdout(io.StringIO()):
        gen = getattr(ch, name)(values=not drain)
        if not drain:
            return [(line, gen.values) for line in gen]
        out = []
        deadline = time.monotonic() + 10
        while not gen.ended and time.monotonic() < deadline:
            select.select([ch.s], [], [], 1.0)
            got = gen.drain(None, True, values=True)
            assert all(ns > 0 for _, ns, _ in got)
            assert not got or gen.values == got[-1][2]
            out += [(line, values) for line, _, values in got]
        assert gen.ended
        return out


@pytest.mark.golden
@pytest.mark.quick
@pytest.mark.parametrize("drain", [False, True], ids=["next", "drain"])
@pytest.mark.parametrize("name", feeds.NAMES)
def test_line_values_are_the_batch_rows(ch, name, drain):
    """Every feed's lines carry the rows its batches give the same records (the samples, then
    the simulator's records): the typed decoder of the batches, not the line text."""
    data, lines, table = samples.stream(name)
    cases = [(data, lines, table), (b"".join(simulator_records(name, 300)), None, MARKET)]
    for data, lines, table in cases:
        products = formats(table)
        batches, error = channel._decode_records(name, data, products)
        assert error is None
        got = typed_lines(ch, name, data, products, drain)
        assert [v for _, v in got] == [row for b in batches for row in b.to_rows()]
        if lines is not None:
            assert [line for line, _ in got] == lines


@pytest.mark.parametrize("name", feeds.NAMES)
def test_v_from_the_values_is_the_line_read_back(ch, name):
    """A Redis line entry's ``v`` written natively from a line's values is, text for text,
    what reading the line back in Python gave (the samples, then the simulator's records)."""
    values = Values(feeds.get(name))
    data, _, table = samples.stream(name)
    for data, table in [(data, table), (b"".join(simulator_records(name, 300)), MARKET)]:
        got = typed_lines(ch, name, data, formats(table))
        assert got and [values.row_json(v) for _, v in got] == [values.json(line) for line, _ in got]


#: where the values know better than the line's text: (feed, record, v)
V_FROM_VALUES = [
    # the peer closed before the side: the line drops it, v keeps its place
    ("i020", I020_SAMPLE.record[:-1],
     ["ABC", "08:45:00.123400", "08:45:00.123500", 123.45, 5, 1, 10, 3, 7, None]),
    # an hour of 25 is no time
    ("i020", I020_SAMPLE.record[:2] + h("2500001234") + I020_SAMPLE.record[7:],
     ["ABC", None, "08:45:00.123500", 123.45, 5, 1, 10, 3, 7, "B"]),
    # a K-bar count of 0, an empty text in the line
    ("kbar", records.kbar(1, "2024/01/02 09:00:00", 1, 2, 3, 4, 0),
     ["2024/01/02 09:00:00", 0.01, 0.02, 0.03, 0.04, 0, "ABC"]),
]


@pytest.mark.parametrize("name, record, v", V_FROM_VALUES)
def test_v_from_the_values_where_the_line_says_less(ch, name, record, v):
    [(_, row)] = typed_lines(ch, name, record, formats(ONE))
    assert json.loads(Values(feeds.get(name)).row_json(row)) == v


@pytest.mark.parametrize("row", [
    (), ("ABC",), tuple(samples.first("i020").row.values())[:-1], ["ABC"] * 10,
    ("ABC", "08:45", *tuple(samples.first("i020").row.values())[2:]),
    tuple(v if k != "volume" else 5.0 for k, v in samples.first("i020").row.items()),
    # a subclass of a value's type: its own code could run while v is written
    tuple(v if k != "volume" else type("Count", (int,), {"__str__": lambda self: "x"})(5)
          for k, v in samples.first("i020").row.items()),
], ids=["empty", "short", "one short", "list", "text time", "float count", "int subclass"])
def test_v_of_values_that_do_not_fit_the_feed(row):
    with pytest.raises(TypeError, match="values do not fit the i020 fields"):
        channel._values_json("i020", row)
    with pytest.raises(ValueError, match="no feed named"):
        channel._values_json("nope", tuple(samples.first("i020").row.values()))


def test_line_values_only_when_asked(ch):
    """Without ``values`` a line generator keeps none; a drain asks for itself."""
    sample = samples.first("i020")
    with serving(ch, sample.record * 3, sample.formats, close=False) as conn:
        gen = ch.i020()
        assert next(gen) == sample.line and gen.values is None
        deadline = time.monotonic() + 10
        got = []
        while len(got) < 2 and time.monotonic() < deadline:
            select.select([ch.s], [], [], 1.0)
            got += gen.drain(1, values=True)
        assert got == [(sample.line, tuple(sample.row.values()))] * 2
        assert gen.values == tuple(sample.row.values())
        conn.sendall(sample.record)
        select.select([ch.s], [], [], 10.0)
        assert gen.drain() == [sample.line] and gen.values is None
        gen.close()


US = ((9 * 60 + 30) * 60 + 15) * 1_000_000 + 123_400
I020 = samples.first("i020").record
BOOK = [(10000 + k, k + 1) for k in range(10)]

NULL_CASES = [
    # feed, record, {column: value expected in the row}
    ("i080", records.i080(1, US, BOOK, None), {"derived0_price": None, "derived1_value": None}),
    ("i080", records.i080(1, US, BOOK, [(10050, 0x8002), (10060, 4)]),
     {"derived0_price": 100.5, "derived0_value": 0x8002}),
    ("i060", records.i060(1, US, other_bits=0x0100), {"price": None, "second_time": None, "raw": None}),
    ("i060", records.i060(1, US, raw=b"AB'CD,FG"), {"price": None, "raw": b"AB'CD,FG"}),
    ("i060", records.i060(1, US, raw=b"AB'CD,FG")[:-3], {"raw": b"AB'CD"}),  # the peer closed early
    ("i060", records.i060(1, US, raw=b"\x00\\\t\xff\"'.."), {"raw": b"\x00\\\t\xff\"'.."}),
    ("i020", I020[:-1], {"side": None, "price": 123.45}),  # the peer closed before the last byte
    ("i020", I020[:2] + h("AB00001234") + I020[7:], {"match_time": None}),  # nibbles past 9
    ("i020", I020[:2] + h("2500001234") + I020[7:], {"match_time": None}),  # hour 25
    ("i030", h("0001 0845001234 00001234 FFFFFFFF 12345678 FF000000"), {"number2": None, "number4": None}),
    ("kbar", records.kbar(1, "2024/01/02 09:00:00", 1, 2, 3, 4, 0), {"volume": 0, "open": 0.01}),
    ("f04", h("0001 123456 01 04 00123450 FFFFFFFF 00123600 FF000000"), {"values": [123450, None, 123600]}),
    ("f04", h("0001 123456 01 02 00000012 FF000000"), {"values": [12]}),  # the line drops it
    # digits up to an end nibble, a nibble past 9 (its text is two digits), all sixteen nibbles
    ("f04", h("0001 123456 01 05 1F000000 12A45678 9999999F 00000000 99999999"),
     {"values": [1, 121045678, 9999999, 0, 99999999]}),
    ("f03", h("0001 123456 01 02 00012345 00000007"), {"values": [123.45, 0.07], "seq": 1}),
]


@pytest.mark.quick
@pytest.mark.parametrize("name, record, expected", NULL_CASES)
def test_missing_and_unreadable_fields_are_null(ch, name, record, expected):
    rows, error = assert_same_as_lines(ch, name, record, ONE)
    assert error is None and len(rows) == 1
    assert {k: rows[0][k] for k in expected} == expected


I060_EMPTY_TIME = h("0001 0930151234 0010 000000000000 FFFFFFFFFFFF 0000000000000000")  # its digits: none
F04_NOTHING = h("0001 FFFFFF FF 00")  # no date, no type, no values

TRAILING_CASES = [
    # feed, records, product table, {column: value of each row}: the fields the line's trailing
    # comma removal drops are null, the text it shortens is the shorter text
    ("i020", [I020, I020[:-1] + b",", I020[:-1] + b"S", I020[:-1] + b","], ONE, {"side": ["B", None, "S", None]}),
    ("i080", [records.i080(1, US, BOOK, None, code=","), records.i080(1, US, BOOK, [(5, 6), (7, 8)], code=","),
              records.i080(1, US, BOOK, None, code="S")], ONE, {"side": [None, None, "S"]}),
    ("i030", [h("0001 0845001234 FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF")], ONE,
     {"number1": [None], "number4": [None]}),
    ("i060", [I060_EMPTY_TIME], ONE, {"second_time": [None], "raw": [None]}),
    ("i060", [records.i060(1, US, raw=bytes(8))[:-8]], ONE, {"raw": [b""]}),  # flagged, none came
    ("f04", [F04_NOTHING], {1: (2, "Q1,")}, {"code": ["Q1"], "date": [None], "type": [None], "values": [[]]}),
    ("f04", [F04_NOTHING], {1: (2, ",,")}, {"code": [None]}),
    ("f04", [h("0001 FFFFFF FF 02 FFFFFFFF FF000000"), F04_NOTHING], {1: (2, "Q1,,")},
     {"code": ["Q1", "Q1"], "values": [[], []]}),
    ("f03", [h("0001 FFFFFF 01 00")], ONE, {"date": [None], "count": [0], "values": [[]]}),
    # the lines that keep their trailing commas, and those whose last field is never empty
    ("kbar", [records.kbar(1, "x", 1, 2, 3, 4, 0)], {1: (2, "Q1,")}, {"code": ["Q1,"]}),
    ("i021", [records.i021(1, US, 1, 2, 3)[:14] + h("FFFFFFFFFF") + records.i021(1, US, 1, 2, 3)[19:]], ONE,
     {"time": [None]}),
    ("ohl", [records.ohl(1, US, 0, 0, 0)], ONE, {"low": [0.0]}),
    ("f06", [records.f06(1, US, 0, [(0, 0)] * 11)], ONE, {"try_flag": [0]}),
]


@pytest.mark.parametrize("name, recs, products, expected", TRAILING_CASES)
def test_fields_at_the_end_of_a_line_are_as_the_line_shows_them(ch, name, recs, products, expected):
    rows, error = assert_same_as_lines(ch, name, b"".join(recs), products)
    assert error is None and len(rows) == len(recs)
    assert {k: [row[k] for row in rows] for k in expected} == expected


def without_surrogates(text):
    """``text`` as an Arrow column holds it: each lone surrogate as U+FFFD."""
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


@pytest.mark.parametrize("name", [n for n in feeds.NAMES if feeds.get(n).uses_code])
def test_codes_with_lone_surrogates_are_valid_arrow_text(ch, name):
    pl = pytest.importorskip("polars")
    feed = feeds.get(name)
    # one lone surrogate inside each code, a different one at its end (i060's trailing X stay)
    products = formats({seq: (e, code[:1] + chr(0xD800 + seq) + code[1:] + "\udfff") for seq, (e, code) in MARKET.items()})
    data = b"".join(simulator_records(name, 300))
    lines, line_error = loopback_lines(ch, name, data, products)
    assert line_error is None and any("\udfff" in line for line in lines)  # the lines keep them
    decoded, error = channel._decode_records(name, data, products, 128)
    read, read_error = loopback_batches(ch, name, data, products, max_rows=128)
    assert error is None and read_error is None
    codes = [without_surrogates(dict(split_short(feed, line))["code"]) for line in lines]
    for batches in (decoded, read):
        for b in batches:
            pa.record_batch(b).validate(full=True)
            assert pl.DataFrame(b)["code"].to_list() == b.to_pydict()["code"]
        assert [row["code"] for row in rows_of(batches)] == codes


@pytest.mark.golden
@pytest.mark.parametrize("exponent", [0, 1, -3, 22, 23, 40, 330, 400, 2.0, -1.5, 10 ** 6])
def test_prices_under_any_exponent_equal_their_texts(ch, exponent):
    streams = {
        "i020": [records.i020(1, US, US, v, 1, 1, 1, 1, 1, "B") for v in (0xFFFFFF, 12345, 0)],
        "i021": [records.i021(1, US, -99999, 1, 0)],
        "kbar": [records.kbar(1, "x", 1, 2, 0, 9999999999, 5)],
        "f06": [records.f06(1, US, 1, [(0xFFFFFF, 1)] * 11)],
    }
    for name, recs in streams.items():
        assert_same_as_lines(ch, name, b"".join(recs), {1: (exponent, "ABC")})


#: price fields of ten characters in the shapes float() reads besides zero-padded digits
PRICE_SHAPES = ["     12345", "12345     ", "  12345   ", "+000012345", "-000012345", "-000000000", "0000123.45",
                "  123.450 ", "   -1.5   ", "     .5   ", "    7.    ", "\t    12345", "1.2345e+04", "1_2345    "]


@pytest.mark.golden
@pytest.mark.parametrize("exponent", [0, 2, 5, 23, 2.0])
@pytest.mark.parametrize("name", ["kbar", "ohl"])
def test_prices_of_every_shape_equal_their_texts(ch, name, exponent):
    fields = [shape.encode() for shape in PRICE_SHAPES]
    if name == "kbar":  # each shape in each of the four fields
        recs = [records.kbar(1, "x", 1, 2, 3, 4, 5)[:2] + b"".join(fields[(k + i) % len(fields)] for i in range(4)) +
                records.kbar(1, "x", 1, 2, 3, 4, 5)[42:] for k in range(len(fields))]
    else:
        recs = [records.ohl(1, US, 1, 2, 3)[:8] + b"".join(fields[(k + i) % len(fields)] for i in range(3))
                for k in range(len(fields))]
    rows, error = assert_same_as_lines(ch, name, b"".join(recs), {1: (exponent, "ABC")})
    assert error is None and len(rows) == len(recs)


def mixed_run_records(name, n):
    """Records of products 1-3 (plain exponents) now and then broken by one of products 4 and 5,
    whose exponents (2.0, 23) are left to the general path; some times unreadable, and for
    i080 the derived entries on and off."""
    recs = []
    for k in range(n):
        seq = {0: 4, 25: 5}.get(k % 50, 1 + k % 3)
        t = US + 1000 * k
        if name == "i020":
            r = records.i020(seq, t, t + 7, (k * 7919) % (1 << 24), k % 65536, k % 256, k, k * 3, k * 5, "BS"[k % 2])
        else:
            r = records.i080(seq, t, [((k * 31 + e) % (1 << 24), (k + e) % 32768) for e in range(10)],
                             [(k, k % 65536), (k + 1, 7)] if k % 3 else None, flagged=[k % 10])
        if k % 37 == 5:
            r = r[:2] + h("2500001234") + r[7:]  # hour 25: null
        recs.append(r)
    return recs


@pytest.mark.golden
@pytest.mark.parametrize("max_rows", [7, 300, 65536])
@pytest.mark.parametrize("name", ["i020", "i080"])
def test_runs_of_records_equal_their_lines(ch, name, max_rows):
    recs = mixed_run_records(name, 700)
    failing = recs[1][:-1] + b"\xc3"  # a side that is no text: the rows before it, then the error
    products = {1: (2, "A"), 2: (0, "BB"), 3: (-3, "C"), 4: (2.0, "D"), 5: (23, "E")}
    rows, error = assert_same_as_lines(ch, name, b"".join(recs) + failing, products, max_rows)
    assert len(rows) == len(recs) and error is not None


def hard_prices(exponent, count):
    """Prices whose quotient by 10**exponent a multiplication by the reciprocal rounds wrongly."""
    scale = 10.0 ** exponent
    hard = (v for v in range(1, 1 << 24) if v * (1 / scale) != v / scale)
    return list(itertools.islice(hard, count))


@pytest.mark.golden
@pytest.mark.parametrize("exponent", [1, 2, 3, 7, 22, -1, -7])
def test_run_prices_are_correctly_rounded(exponent):
    values = hard_prices(exponent, 240) + [0, 1, (1 << 24) - 1]
    n = len(values)
    i020 = [records.i020(1, US, US, v, 1, 1, 1, 1, 1, "B") for v in values]
    i080 = [records.i080(1, US, [(values[(k + e) % n], e) for e in range(10)], [(values[k], 1), (values[-1 - k], 2)])
            for k in range(n)]
    quotient = [v / 10 ** exponent for v in values]
    products = formats({1: (exponent, "P")})
    got = {}
    for name, recs in (("i020", i020), ("i080", i080)):
        batches, error = channel._decode_records(name, b"".join(recs), products)
        assert error is None
        got[name] = rows_of(batches)
    assert [r["price"] for r in got["i020"]] == quotient
    assert [r["entry3_price"] for r in got["i080"]] == quotient[3:] + quotient[:3]
    assert [r["derived1_price"] for r in got["i080"]] == quotient[::-1]


def test_products_are_read_only_for_a_record(ch):
    # as the line path: a stream that ends before its first record never reads ch.products
    for name in ("i020", "f04"):
        for read in (lambda: getattr(ch, name)(), lambda: ch.batches(name)):
            with serving(ch, bytes(feeds.get(name).size), ONE), contextlib.redirect_stdout(io.StringIO()):
                del ch.products
                try:
                    assert list(read()) == []
                finally:
                    ch.products = {}


def test_framing_as_the_line_path(ch):
    zero_seq = bytes(28)
    rows, _ = assert_same_as_lines(ch, "i020", I020 + zero_seq + I020, ONE)
    assert len(rows) == 1  # a zero sequence number ends the stream
    bar = records.kbar(1, "2024/01/02 09:00:00", 1, 2, 3, 4, 5)
    rows, _ = assert_same_as_lines(ch, "kbar", bar + records.kbar(0, "x", 1, 1, 1, 1, 1) + bar, ONE)
    assert len(rows) == 2  # ...and is skipped on the K-bar feed
    mixed = records.f03(1, "090000", "02", [1]) + records.f03(1, "090000", "01", [2])
    for name, value in (("f03", 0.02), ("f03_tpex", 0.01)):
        rows, _ = assert_same_as_lines(ch, name, mixed, ONE)
        assert [r["values"] for r in rows] == [[value]]


ERROR_CASES = [
    # feed, records before the failing one, failing record, products
    ("i020", [I020] * 3, I020[:-1] + b"\xc3", ONE),                             # side byte is no text
    ("i020", [I020] * 2, records.i020(7, US, US, 1, 1, 1, 1, 1, 1, "B"), ONE),  # unknown product
    ("i020", [], I020, {1: (2, 5)}),                              # code is no str
    ("i020", [], I020, {1: ("x", "ABC")}),                        # exponent is no number
    ("i021", [records.i021(1, US, 1, 2, 3)], records.i021(1, US, 1, 2, 3)[:19] + b"x" + bytes(5), ONE),
    ("i060", [], records.i060(1, US, price=1)[:9] + h("FF0000000000") + records.i060(1, US, price=1)[15:], ONE),
    ("kbar", [], records.kbar(1, "x", 1, 2, 3, 4, 5)[:-1] + b"\xff", ONE),
    ("ohl", [], records.ohl(1, US, 1, 2, 3)[:8] + b"12x4567890" + bytes(20), ONE),
    ("f03", [records.f03(1, "090000", "01", [1])], h("0001 090000 01 99"), ONE),  # count over 62
    ("f03", [], h("0001 090000 01 F0"), ONE),                                     # count without digits
]


@pytest.mark.parametrize("max_rows", [1, 65536])
@pytest.mark.parametrize("name, before, failing, products", ERROR_CASES)
def test_errors_fall_after_the_same_rows(ch, name, before, failing, products, max_rows):
    rows, error = assert_same_as_lines(ch, name, b"".join(before) + failing + I020, products, max_rows)
    assert error is not None and len(rows) == len(before)


def test_decode_arguments():
    with pytest.raises(ValueError, match="no feed named"):
        channel._decode_records("nope", b"", formats(ONE))
    with pytest.raises(ValueError, match="max_rows"):
        channel._decode_records("i020", I020, formats(ONE), 0)
    assert channel._decode_records("i020", b"", formats(ONE)) == ([], None)


# --- the channel's batch generator -----------------------------------------------------------

def received_rest(sock):
    sock.settimeout(5)
    rest = b""
    while chunk := sock.recv(65536):
        rest += chunk
    return rest


# (records, max_rows, batches taken): a few records, and a stream longer than the reader's window
# for batches, closed in the middle of a window.
@pytest.mark.parametrize("n, max_rows, taken", [(20, 4, 1), (20, 4, 3), (16000, 5001, 2)])
def test_closed_batches_leave_the_rest_in_the_socket(ch, n, max_rows, taken):
    recs = simulator_records("i020", n)
    with serving(ch, b"".join(recs), formats(MARKET)):
        gen = ch.batches("i020", max_rows=max_rows)
        got = [next(gen) for _ in range(taken)]
        gen.close()
        assert sum(len(b) for b in got) == max_rows * taken
        assert received_rest(ch.s) == b"".join(recs[max_rows * taken:])


def test_timeout_yields_the_pending_rows_first(ch):
    with serving(ch, I020 * 3, formats(ONE), close=False) as peer:
        ch.s.settimeout(0.3)
        lines_gen = ch.i020()
        line_error = None
        try:
            for _ in range(4):
                next(lines_gen)
        except Exception as e:
            line_error = e
        peer.sendall(I020 * 3)
        gen = ch.batches("i020")
        assert len(next(gen)) == 3
        with pytest.raises(type(line_error), match=str(line_error)):
            next(gen)
        with pytest.raises(StopIteration):
            next(gen)


def test_max_wait_yields_what_came(ch):
    with serving(ch, I020 * 3, formats(ONE), close=False) as peer:
        ch.s.settimeout(30)
        gen = ch.batches("i020", max_wait=0.2, receive_time=True)
        before = time.time_ns()
        first = next(gen)
        assert len(first) == 3 and first.column_names[-1] == "receive_time"
        stamps = pa.record_batch(first).column("receive_time").to_pylist()
        assert all(before - 10**9 < t <= time.time_ns() for t in stamps)
        peer.sendall(I020 * 2)
        peer.close()
        assert [len(b) for b in gen] == [2]


def test_ctrl_c_yields_the_pending_rows_first(ch, ctrl_c_raises):
    with serving(ch, I020 * 3, formats(ONE), close=False):
        timer = threading.Timer(0.3, _thread.interrupt_main)
        timer.start()
        b = None
        started = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                for b in ch.batches("i020"):
                    pass
        finally:
            timer.cancel()
        assert b is not None and len(b) == 3
        assert time.monotonic() - started < 5


def test_batches_arguments(ch):
    with pytest.raises(ValueError, match="no feed named"):
        ch.batches("nope")
    with pytest.raises(ValueError, match="max_rows"):
        ch.batches("i020", max_rows=0)
    with pytest.raises(ValueError, match="max_wait"):
        ch.batches("i020", max_wait=-1)
    assert isinstance(ch.batches("i020"), collections.abc.Generator)


def test_batch_stream_ends_at_its_limit_and_duration(ch):
    data = b"".join(simulator_records("i080", 300))
    with serving(ch, data, formats(MARKET), close=False):
        table = pa.table(ch.batch_stream("i080", max_rows=64, limit=200))
        assert table.num_rows == 200 and table.schema.names == samples.columns("i080")
        assert max(len(b) for b in table.to_batches()) <= 64
        # the rest of the live feed, until it goes quiet for good
        started = time.monotonic()
        rest = pa.RecordBatchReader.from_stream(ch.batch_stream("i080", max_wait=0.05, duration=0.5)).read_all()
        assert rest.num_rows == 100 and 0.4 < time.monotonic() - started < 5
    assert pa.concat_tables([table, rest]).to_pylist() == rows_of(channel._decode_records("i080", data, formats(MARKET))[0])


def test_batch_stream_is_pulled_from_other_threads_and_by_duckdb(ch):
    duckdb = pytest.importorskip("duckdb")
    data = b"".join(simulator_records("i020", 300))
    with serving(ch, data, formats(MARKET)):
        reader = pa.RecordBatchReader.from_stream(ch.batch_stream("i020", max_rows=50))
        out = []
        worker = threading.Thread(target=lambda: out.append(reader.read_all()))
        worker.start()
        worker.join()
        assert out[0].num_rows == 300
    with serving(ch, data, formats(MARKET)):
        batch = ch.batch_stream("i020", max_rows=50)
        assert duckdb.sql("select count(*), sum(volume) from batch").fetchall() == [
            (300, sum(r["volume"] for r in out[0].to_pylist()))]


def test_batch_stream_exports_release_and_errors(ch):
    data = b"".join(simulator_records("i020", 100))
    with serving(ch, data, formats(MARKET)):
        source = ch.batch_stream("i020", max_rows=30)
        unused = source.__arrow_c_stream__()  # never consumed: freed with its capsule
        first = pa.RecordBatchReader.from_stream(source)
        second = pa.RecordBatchReader.from_stream(source)  # shares the reading
        del source, unused
        got = [first.read_next_batch().num_rows, second.read_next_batch().num_rows]
        assert got == [30, 30] and first.read_all().num_rows + second.read_all().num_rows == 40
        gc.collect()
    with serving(ch, I020 * 2 + I020[:-1] + b"\xc3", formats(ONE)):
        _, line_error = channel._decode_records("i020", I020 * 2 + I020[:-1] + b"\xc3", formats(ONE))
        reader = pa.RecordBatchReader.from_stream(ch.batch_stream("i020"))
        assert reader.read_next_batch().num_rows == 2
        with pytest.raises(Exception, match=re.escape(str(line_error))):
            reader.read_next_batch()
    with pytest.raises(ValueError, match="limit"):
        ch.batch_stream("i020", limit=-1)
    with pytest.raises(ValueError, match="duration"):
        ch.batch_stream("i020", duration=-1)


def test_batch_stream_outlives_its_channel():
    data = b"".join(simulator_records("i020", 100))
    with served_channel() as c, serving(c, data, formats(MARKET)):
        reader = pa.RecordBatchReader.from_stream(c.batch_stream("i020"))
    del c
    gc.collect()
    # the channel's socket was closed under it: the reader ends with the socket's error
    with pytest.raises(Exception):
        reader.read_all()
    del reader
    gc.collect()


# --- csv and jsonl from the columns ---------------------------------------------------------------

def json_ready(value):
    if isinstance(value, datetime.time):
        return value.isoformat(timespec="microseconds")
    if isinstance(value, bytes):
        return repr(value)  # as the line shows it
    if isinstance(value, list):
        return [json_ready(v) for v in value]
    if isinstance(value, dict):
        return {k: json_ready(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("name", feeds.NAMES)
def test_batches_read_without_pyarrow_as_csv_and_jsonl(name):
    products = formats({**MARKET, 1: (2, 'A,"B"')})  # a code that needs quoting
    data = b"".join(simulator_records(name, 60))
    batches, _ = channel._decode_records(name, data, products, 25)
    expected = rows_of(batches)
    got = [r for b in batches for r in rows.records(b)]
    assert got == expected  # to_pydict() gives what pyarrow reads
    names = batches[0].column_names
    text = "\n".join([rows.header("csv", names)] + [rows.formatter("csv")(r) for r in got])
    assert '"A,""B"""' in text or not feeds.get(name).uses_code
    parsed = list(csv.reader(io.StringIO(text)))
    assert parsed[0] == names and len(parsed) == len(expected) + 1
    for cells, row in zip(parsed[1:], expected):
        for cell, value in zip(cells, row.values()):
            if value is None:
                assert cell == ""
            elif isinstance(value, (list, dict)):
                assert json.loads(cell) == json_ready(value)
            elif isinstance(value, float):
                assert float(cell) == value
            elif isinstance(value, datetime.time):
                assert datetime.time.fromisoformat(cell) == value
            else:
                assert cell == str(value)
    assert [json.loads(rows.formatter("jsonl")(r)) for r in got] == [json_ready(r) for r in expected]


def test_stream_command_formats(capsys):
    from tickwire.main import main

    def lines(fmt):
        assert main(["stream", "i020", "--count", "5", "--products", "AAA,ZX01", "--seed", "3",
                     "--speed", "20", "--format", fmt]) == 0
        return capsys.readouterr().out.splitlines()

    text, table, objects = lines("text"), lines("csv"), lines("jsonl")
    assert len(text) == 5 and len(table) == 6 and len(objects) == 5
    assert table[0] == ",".join(samples.columns("i020"))
    for line, cells, obj in zip(text, csv.reader(table[1:]), map(json.loads, objects)):
        assert line.split(",")[0] == cells[0] and obj["code"] in ("AAA", "ZX01")


# --- captures to columns --------------------------------------------------------------------------

@pytest.mark.parametrize("feed", ["i020", "i080", "f03"])
def test_export_of_a_capture_equals_its_replay(tmp_path, capsys, feed):
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq
    import tickwire
    from test_capture import synthetic_capture
    from tickwire.main import main

    path = synthetic_capture(tmp_path / "day.twcap", feed=feed, n=40)
    assert main(["replay", str(path), "--feed", feed]) == 0
    lines = capsys.readouterr().out.splitlines()
    environ = dict(os.environ)
    for suffix in (".parquet", ".arrow", ".csv"):
        assert main(["export", str(path), "--feed", feed, "--to", str(tmp_path / f"out{suffix}")]) == 0
    table = pq.read_table(tmp_path / "out.parquet")
    assert table.num_rows == len(lines) > 0
    utc = pa.timestamp("ns", tz="UTC")
    assert table.schema.names[-1] == "receive_time" and table.schema.field("receive_time").type == utc
    for row, line in zip(table.to_pylist(), lines):
        row.pop("receive_time")
        assert_row_is_line(feeds.get(feed), row, line)
    assert pa.ipc.open_file(tmp_path / "out.arrow").read_all().equals(table)
    assert pcsv.read_csv(tmp_path / "out.csv").num_rows == len(lines)
    got = tickwire.capture_batches(path, feed)
    assert got.error is None and got.dropped == 0
    mine = pa.table(got)
    assert mine.schema.field("receive_time").type == pa.int64()
    assert mine.drop(["receive_time"]).equals(table.drop(["receive_time"]))
    assert mine["receive_time"].cast(utc).equals(table["receive_time"])
    assert dict(os.environ) == environ


def test_capture_batches_end_with_the_feed_error(tmp_path, capsys, monkeypatch):
    from test_capture import synthetic_capture
    from tickwire.capture import CaptureError
    from tickwire.capture.batches import capture_batches
    from tickwire.main import main

    path = synthetic_capture(tmp_path / "day.twcap", feed="i020", n=5)
    with pytest.raises(CaptureError, match="no connection with the i080 feed"):
        capture_batches(path, "i080")
    got = capture_batches(path, "i020", max_rows=2)
    damaged = channel._stream_of("i020", got.batches, "KeyError: 99", receive_time=True)
    reader = pa.RecordBatchReader.from_stream(got)
    assert reader.read_all().num_rows == got.num_rows == 5
    monkeypatch.setitem(os.sys.modules, "pyarrow", None)
    assert main(["export", str(path), "--feed", "i020", "--to", str(tmp_path / "t.parquet")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "tickwire[arrow]" in err
    monkeypatch.undo()

    class Stream:
        def __arrow_c_stream__(self, requested_schema=None):
            return damaged

    reader = pa.RecordBatchReader.from_stream(Stream())
    assert [reader.read_next_batch().num_rows for _ in range(3)] == [2, 2, 1]
    with pytest.raises(Exception, match="KeyError: 99"):
        reader.read_next_batch()


UTC = pa.timestamp("ns", tz="UTC")
CHUNK = 50   # bytes per feed entry: TCP reads end inside records


def exported(capsys, path, tmp_path, feed="i020", *options):
    """``tickwire export`` of ``path`` to Parquet: (status, stderr lines, rows without their
    receive time, the table)."""
    import pyarrow.parquet as pq
    from tickwire.main import main

    out = tmp_path / "out.parquet"
    code = main(["export", str(path), "--feed", feed, "--to", str(out), "--force", *options])
    captured = capsys.readouterr()
    assert captured.out == ""
    table = pq.read_table(out)
    assert table.schema.field("receive_time").type == UTC
    rows_ = [{k: v for k, v in row.items() if k != "receive_time"} for row in table.to_pylist()]
    return code, captured.err.splitlines(), rows_, table


def capture_ns(path):
    """(ns since the epoch of each feed chunk's receive time, its bytes) of the capture's first
    connection, from its header's creation time."""
    from tickwire.capture import read_capture

    cap = read_capture(path)
    created = datetime.datetime.fromisoformat(cap.header["created"])
    start = (created - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) \
        // datetime.timedelta(microseconds=1) * 1000
    return [(start + when, chunk) for when, chunk in cap.session().chunks]


@pytest.mark.parametrize("name, damage, whole, cut", [
    # 15 i020 records of 28 bytes in feed entries of 50 bytes: (which feed entry, what), the whole
    # records before the damage, and whether one was cut by it
    ("a payload byte", (3, "payload"), 5, 1),
    ("a checksum", (2, "check"), 3, 1),
    ("cut inside a payload", (5, "cut payload"), 8, 1),
    ("cut between entries", (7, "cut before"), 12, 1),
    ("the closing entry", (None, "closing"), 15, 0),
    ("none, the server closed inside a record", None, 14, 1),
])
def test_a_damaged_or_cut_capture_exports_and_replays_its_whole_records_then_warns(
        tmp_path, capsys, name, damage, whole, cut):
    from test_capture import entry_offsets, flip, run_cli, synthetic_capture
    from tickwire.capture import CaptureError
    from tickwire.capture.batches import capture_batches

    intact = synthetic_capture(tmp_path / "intact.twcap", n=15, chunk_bytes=CHUNK)
    code, original, err = run_cli(capsys, "replay", intact)
    assert (code, err, len(original)) == (0, [], 15)
    bad = tmp_path / "bad.twcap"
    if damage is None:
        synthetic_capture(bad, n=15, chunk_bytes=CHUNK, cut=10)
    else:
        data = intact.read_bytes()
        nth, part = damage
        entries = entry_offsets(data)
        at, _, length = [e for e in entries if e[1] == "F"][nth] if nth is not None else entries[-1]
        if part.startswith("cut"):
            data = data[:at + 19 + length // 2 if part == "cut payload" else at]
        else:
            data = flip(data, {"payload": at + 19 + length // 2, "check": at + 15,
                               "closing": at + 19 + 2}[part], 3)
        bad.write_bytes(data)
    status = 0 if damage is None else 5
    dropped = f", {cut} cut record(s) dropped" if cut else ""

    code, out, err = run_cli(capsys, "replay", bad)
    assert (code, out) == (status, original[:whole])
    if status:
        assert len(err) == 1 and err[0].startswith("tickwire replay: warning: damaged capture: ")
        assert err[0].endswith(f"stopped there, after {whole} lines{dropped}"), err
    else:
        assert err == []

    code, err, got_rows, table = exported(capsys, bad, tmp_path)
    assert code == status and len(got_rows) == whole
    for row, line in zip(got_rows, original):
        assert_row_is_line(feeds.get("i020"), row, line)
    if status:
        assert len(err) == 1 and err[0].startswith("tickwire export: warning: damaged capture: ")
        assert err[0].endswith(f"stopped there, after {whole} rows{dropped}"), err
    else:
        assert err == []

    got = capture_batches(bad, "i020")
    assert (got.num_rows, got.dropped) == (whole, cut)
    if status:
        assert isinstance(got.error, CaptureError) and got.error.damage is not None
        reader = pa.RecordBatchReader.from_stream(got)
        with pytest.raises(Exception, match="damaged capture"):
            reader.read_all()
    else:
        assert got.error is None


@pytest.mark.parametrize("suffix", [".parquet", ".arrow", ".csv"])
def test_export_keeps_the_receive_time_of_the_read_that_completed_each_record(tmp_path, capsys, suffix):
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq
    from test_capture import synthetic_capture
    from tickwire.main import main

    path = synthetic_capture(tmp_path / "day.twcap", n=15, chunk_bytes=CHUNK)
    chunks = capture_ns(path)
    ends = list(itertools.accumulate(len(c) for _, c in chunks))
    # record k ends at byte 28 (k + 1): the read holding that byte completed it
    want = [next(ns for (ns, _), end in zip(chunks, ends) if end >= 28 * (k + 1)) for k in range(15)]
    assert len(set(want)) > 5 and sorted(want) == want

    out = tmp_path / f"out{suffix}"
    assert main(["export", str(path), "--feed", "i020", "--to", str(out)]) == 0
    assert capsys.readouterr() == ("", "")
    if suffix == ".parquet":
        column = pq.read_table(out)["receive_time"]
    elif suffix == ".arrow":
        column = pa.ipc.open_file(out).read_all()["receive_time"]
    else:
        column = pcsv.read_csv(out, convert_options=pcsv.ConvertOptions(
            column_types={"receive_time": UTC}))["receive_time"]
        text = next(csv.DictReader(io.StringIO(out.read_text())))["receive_time"]
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", text), text
    assert column.type == UTC
    assert column.cast(pa.int64()).to_pylist() == want
    import tickwire

    assert [r["receive_time"] for b in tickwire.capture_batches(path, "i020").batches
            for r in rows.records(b)] == want


def test_export_keeps_an_existing_file_without_force(tmp_path, capsys):
    from test_capture import synthetic_capture
    from tickwire.main import main

    path = synthetic_capture(tmp_path / "day.twcap")
    out = tmp_path / "trades.parquet"
    out.write_bytes(b"precious")
    args = ["export", str(path), "--feed", "i020", "--to", str(out)]
    assert main(args) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    assert captured.err.startswith("tickwire export: error: ") and "exists; give --force" in captured.err
    assert out.read_bytes() == b"precious"
    assert main(args + ["--force"]) == 0
    assert capsys.readouterr() == ("", "")
    import pyarrow.parquet as pq

    assert pq.read_table(out).num_rows == 12


@pytest.mark.parametrize("faults", ["cut-every", "cut-mid-record"])
def test_a_reconnecting_session_is_replayed_and_exported_whole(quote_server, web_api, tmp_path, capsys,
                                                                faults):
    """A reconnecting session recorded through the proxy against a faulty server: replay and
    export give every connection's records, in order, and none of those the faults cut."""
    from test_capture import API_HOST, run_cli, wait_for_table
    from test_session import FAST, PRODUCTS, feed
    from tickwire.capture import RecordProxy
    from tickwire.capture.batches import capture_batches
    from tickwire.session import RetriesExhausted, Session
    from tickwire.sim.quote_server import Faults

    recs = feed(20)
    faults = {"cut-every": Faults(cut_every=5), "cut-mid-record": Faults(cut_mid_record=0.15, seed=4)}[faults]
    # a long pause after the acknowledgment: through the proxy it must arrive apart from the feed
    server = quote_server(feed=recs, feed_delay=0.5, faults=faults)
    path = tmp_path / "day.twcap"
    got = []
    with RecordProxy(server.address, path, api_host=API_HOST, lifetime=60) as proxy:
        sess = Session(*proxy.address, "demo", "demo-password", "i020", PRODUCTS, backoff=FAST,
                       stall=5.0, max_retries=2)
        with pytest.raises(RetriesExhausted), sess:
            got.extend(sess)
        wait_for_table(path)
    capsys.readouterr()
    cut = {rec for s in server.sessions for rec in s.cut_records}
    assert len(got) == 20 - len(cut) and len(got) >= 10
    code, out, err = run_cli(capsys, "capture", "info", path)
    connections = int(next(l for l in out if l.startswith("connections: ")).split()[1])
    assert code == 0 and connections > 2

    code, out, err = run_cli(capsys, "replay", path)
    assert (code, err) == (0, []) and out == got

    code, err, got_rows, table = exported(capsys, path, tmp_path)
    assert (code, err) == (0, []) and len(got_rows) == len(got)
    for row, line in zip(got_rows, got):
        assert_row_is_line(feeds.get("i020"), row, line)
    times = table["receive_time"].cast(pa.int64()).to_pylist()
    assert times == sorted(times)
    batches = capture_batches(path, "i020")
    assert batches.error is None and len(batches.connections) > 1
    assert batches.dropped == sum(s.faults.count("cut mid-record") for s in server.sessions)

    one = capture_batches(path, "i020", connection=batches.connections[1])
    code, out, err = run_cli(capsys, "replay", path, "--connection", batches.connections[1])
    assert code == 0 and 0 < len(out) == one.num_rows < len(got)


# --- a session's batches ----------------------------------------------------------------------------

@pytest.mark.parametrize("faults", ["cut-mid-record", "mixed"])
def test_session_batches_are_exact_across_cuts(quote_server, web_api, faults):
    from test_session import feed, make_session
    from tickwire.session import RetriesExhausted
    from tickwire.sim.quote_server import Faults

    faults = {"cut-mid-record": Faults(cut_mid_record=0.1, seed=4),
              "mixed": Faults(cut_every=9, reset_mid_record=0.05, cut_mid_record=0.05, seed=5)}[faults]
    recs = feed()
    server = quote_server(feed=recs, feed_delay=0.02, faults=faults)
    sess = make_session(server, max_retries=5)
    got, table = [], None
    with pytest.raises(RetriesExhausted), sess:
        for b in sess.batches(max_rows=8, max_wait=0.05):
            got.append(b)
            table = table or sess.formats
    cut = {rec for s in server.sessions for rec in s.cut_records}
    want, error = channel._decode_records("i020", b"".join(r for r in recs if r not in cut), table)
    assert error is None and all(0 < len(b) <= 8 for b in got)
    got_rows = [r for b in got for r in rows.records(b)]
    assert got_rows == [r for b in want for r in rows.records(b)]
    stats = sess.stats
    assert stats.batches == len(got) and stats.lines == len(got_rows)
    # cut short by a close: counted; by a reset: counted when its half reached the client
    cut_short = sum(s.faults.count("cut mid-record") for s in server.sessions)
    reset = sum(s.faults.count("reset mid-record") for s in server.sessions)
    assert 0 < cut_short <= sum(g.records_dropped for g in sess.gaps) <= cut_short + reset


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_stream_reconnect_formats_are_exact_across_cuts(sim_stack, fmt):
    from test_session import remote, tickwire

    plain = sim_stack(seed=5, rate=2000.0, speed=None)
    want = tickwire(["stream", "i020", *remote(plain.address), "--count", "300", "--format", fmt], plain.env)
    assert want.returncode == 0, want.stderr
    stack = sim_stack(seed=5, rate=2000.0, speed=None, faults="cut-every=100")
    run = tickwire(["stream", "i020", *remote(stack.address), "--reconnect", "--count", "300",
                    "--format", fmt], stack.env)
    assert run.returncode == 0, run.stderr
    assert run.stdout == want.stdout and len(run.stdout.splitlines()) == 300 + (fmt == "csv")
    assert ": gap: closed" in run.stderr


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=st.sampled_from(feeds.NAMES),
       bodies=st.lists(st.binary(min_size=0, max_size=80), min_size=1, max_size=6))
def test_hostile_streams_through_both_paths(ch, name, bodies):
    size = feeds.get(name).size
    # mostly well-framed records of product 1 with random bodies, the last one possibly cut short
    data = b"".join(b"\x00\x01" + body.ljust(size - 2, b"\x00")[:max(size - 2, len(body))] for body in bodies)
    assert_same_as_lines(ch, name, data, ONE, max_rows=2)


# --- consumers ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def i080_batches():
    batches, error = channel._decode_records("i080", b"".join(simulator_records("i080", 300)), formats(MARKET), 100)
    assert error is None and [len(b) for b in batches] == [100, 100, 100]
    return batches


def test_batch_object(i080_batches):
    b = i080_batches[0]
    assert b.num_rows == len(b) == 100
    assert b.column_names == samples.columns("i080")
    assert "100 rows" in repr(b)


def test_pyarrow_reads_batches_and_streams(i080_batches):
    b = i080_batches[0]
    rb = pa.record_batch(b)
    assert rb.schema.names == b.column_names and rb.num_rows == 100
    assert rb.schema.field("code").type == pa.dictionary(pa.int32(), pa.utf8())
    assert rb.schema.field("time").type == pa.time64("us")
    assert pa.record_batch(b, schema=rb.schema).equals(rb)  # a requested schema is accepted
    table = pa.table(b)
    assert table.num_rows == 100 and table.to_batches()[0].equals(rb)
    reader = pa.RecordBatchReader.from_stream(b)
    assert reader.read_all().equals(table)
    frame = rb.to_pandas()
    assert list(frame.columns) == b.column_names and len(frame) == 100


def test_polars_and_duckdb_read_batches(i080_batches):
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    b = i080_batches[1]
    expected = pa.record_batch(b).to_pylist()
    frame = pl.DataFrame(b)
    assert frame.columns == b.column_names and frame.height == 100
    assert frame["entry0_price"].to_list() == [r["entry0_price"] for r in expected]
    batch = b  # DuckDB finds the variable by name
    got = duckdb.sql("select code, entry0_price as p, time from batch").fetchall()
    assert got == [(r["code"], r["entry0_price"], r["time"]) for r in expected]
    assert duckdb.sql("select count(*) from batch").fetchall() == [(100,)]
    del batch


@pytest.mark.parametrize("name", feeds.NAMES)
def test_every_feed_reaches_every_consumer(name):
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    batches, _ = channel._decode_records(name, b"".join(simulator_records(name, 60)), formats(MARKET))
    batch = batches[0]
    rows = pa.record_batch(batch).to_pylist()
    assert pl.DataFrame(batch).to_dicts() == rows
    assert pa.table(batch).to_pandas().shape == (len(rows), len(batch.column_names))
    first = batch.column_names[0]
    assert [r[0] for r in duckdb.sql(f'select "{first}" from batch').fetchall()] == [r[first] for r in rows]


@pytest.mark.parametrize("name", feeds.NAMES)
def test_rows_as_tuples_hold_the_values_arrow_gives(ch, name):
    # the simulator's records, then the ones with null fields (a short one last: it ends the input)
    cases = [(r, e) for n, r, e in NULL_CASES if n == name]
    unusual = sorted((r for r, _ in cases), key=len, reverse=True)
    data = b"".join(simulator_records(name, 300)) + b"".join(unusual)
    products = formats({**MARKET, **ONE})
    decoded, error = channel._decode_records(name, data, products, 64)
    read, read_error = loopback_batches(ch, name, data, products, max_rows=64, receive_time=True)
    assert error is None and read_error is None and len(decoded) > 1 and len(read) > 1
    for b in decoded + read:
        arrow = pa.record_batch(b)
        arrow.validate(full=True)
        assert b.to_rows() == [tuple(row.values()) for row in arrow.to_pylist()]
    def holds_none(value):
        return value is None or isinstance(value, (list, tuple, dict)) and any(
            holds_none(v) for v in (value.values() if isinstance(value, dict) else value))

    nulls = any(holds_none(list(expected.values())) for _, expected in cases)
    assert any(holds_none(row) for b in decoded for row in b.to_rows()) == nulls


# --- release callbacks and lifetimes ------------------------------------------------------------

def test_exports_are_independent_of_each_other_and_of_the_batch():
    batches, _ = channel._decode_records("f06", b"".join(simulator_records("f06", 50)), formats(MARKET))
    b = batches[0]
    first = pa.record_batch(b)
    second = pa.record_batch(b)  # exported twice
    assert first.equals(second)
    schema_cap, array_cap = b.__arrow_c_array__()
    stream_cap = b.__arrow_c_stream__()
    b.__arrow_c_array__()  # never imported: freed with its capsules
    b.__arrow_c_stream__()
    expected = first.to_pylist()
    del b, batches, first, second
    gc.collect()
    # imported after the producer is gone
    late = pa.RecordBatch._import_from_c_capsule(schema_cap, array_cap)
    assert late.to_pylist() == expected
    with pytest.raises(Exception):  # a capsule is consumed once
        pa.RecordBatch._import_from_c_capsule(schema_cap, array_cap)
    reader = pa.RecordBatchReader._import_from_c_capsule(stream_cap)
    assert reader.read_next_batch().to_pylist() == expected
    with pytest.raises(StopIteration):
        reader.read_next_batch()
    with pytest.raises(StopIteration):
        reader.read_next_batch()
    # a child column kept alone outlives the batch it came from
    groups = late.column("groups")
    del late, reader
    gc.collect()
    assert groups.to_pylist() == [r["groups"] for r in expected]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_batches_made_and_dropped_do_not_leak():
    data = b"".join(simulator_records("i020", 1000))
    products = formats(MARKET)
    refs = [sys_refcount(f) for f in products.values()]

    def churn(rounds):
        for _ in range(rounds):
            batches, error = channel._decode_records("i020", data, products, max_rows=1)
            assert error is None and len(batches) == 1000
            for b in batches[::50]:
                b.__arrow_c_array__()
                pa.record_batch(b)
            del batches

    churn(10)
    gc.collect()
    before = rss_bytes()
    churn(100)  # 100,000 batches
    gc.collect()
    grown = rss_bytes() - before
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # AddressSanitizer holds freed memory back
        assert grown < 8 * 1024 * 1024, grown
    assert [sys_refcount(f) for f in products.values()] == refs


def test_kept_batches_hold_little_more_than_their_buffers():
    data = b"".join(simulator_records("i020", 1024)) * 64  # 65,536 records
    products = formats(MARKET)
    kept = []
    gc.collect()
    before = rss_bytes()
    for _ in range(20):
        batches, error = channel._decode_records("i020", data, products)
        assert error is None and [len(b) for b in batches] == [65536]
        kept += batches
    grown = rss_bytes() - before
    nbytes = sum(pa.record_batch(b).nbytes for b in kept)
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert grown <= 1.25 * nbytes, (grown, nbytes)


def sys_refcount(obj):
    import sys
    return sys.getrefcount(obj)


# --- documentation ------------------------------------------------------------------------------

class _Capsule:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


@pytest.mark.parametrize("name", feeds.NAMES)
def test_the_schema_the_feed_reference_shows_is_the_schema_of_decoded_batches(name):
    """The documentation's feed reference reads each feed's Arrow types from an empty stream
    of the feed (channel._stream_of): they are the types of the batches the records make."""
    batches, _ = channel._decode_records(name, b"".join(simulator_records(name, 30)), formats(MARKET))
    empty = pa.RecordBatchReader.from_stream(_Capsule(channel._stream_of(name, []))).schema
    assert empty == pa.record_batch(batches[0]).schema


@pytest.mark.parametrize("name", feeds.NAMES)
def test_column_names_need_no_quoting(name):
    batches, _ = channel._decode_records(name, b"".join(simulator_records(name, 5)), formats(MARKET))
    schema = pa.record_batch(batches[0]).schema

    def names(fields):
        for f in fields:
            yield f.name
            t = f.type
            if pa.types.is_list(t):
                yield from names([t.value_field])
            elif pa.types.is_struct(t):
                yield from names(list(t))

    assert [n for n in names(schema) if not re.fullmatch(feeds.IDENTIFIER, n)] == []
    assert [n for n in batches[0].column_names if not re.fullmatch(feeds.IDENTIFIER, n)] == []
