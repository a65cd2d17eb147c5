"""Every feed's sample records, once (no tests here).

``SAMPLES[feed]`` holds a few records of each feed, written out byte by byte, with the product
they are read as, the line the feed's method makes of each and its row in a batch (every column,
in column order); a record the feed skips has neither (``line`` and ``row`` None).
``test_feed_registry.py`` checks the table against the registry: every feed has samples, every
row has the feed's columns. The golden tests read them: ``test_feeds.py`` the lines,
``test_batches.py`` the rows, ``test_market.py`` the simulator's encoders (``made``), and the
framing, hostile-peer and fuzz-seed tables take their records from here.

The builders below (``i060``, ``i021``, ``kbar``, ``f03``) write a record of their feed from its
parts, for the tests that vary one part.
"""
from __future__ import annotations

import datetime
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import channel
from tickwire import feeds
from tickwire.sim import records as r


def h(text: str) -> bytes:
    """Bytes from hex text; spaces and slashes are for the reader."""
    return bytes.fromhex(text.replace(" ", "").replace("/", ""))


def us(hh: int, mm: int, ss: int, micro: int = 0) -> int:
    """A time of day in µs, as the simulator's encoders take it."""
    return ((hh * 60 + mm) * 60 + ss) * 1_000_000 + micro


def t(hh: int, mm: int, ss: int, micro: int = 0) -> datetime.time:
    return datetime.time(hh, mm, ss, micro)


@dataclass(frozen=True)
class Sample:
    feed: str
    record: bytes
    #: the line of the record; None when the feed skips it
    line: Optional[str]
    #: its batch row, every column in column order; None when skipped
    row: Optional[Mapping[str, Any]]
    code: str = "ABC"
    exponent: int = 2
    seq: int = 1
    #: the simulator's encoder call that makes the same bytes
    made: Optional[Callable[[], bytes]] = field(default=None, compare=False)

    @property
    def products(self) -> Dict[int, Tuple[int, str]]:
        """The product table it is read with, {seq: (exponent, code)}."""
        return {self.seq: (self.exponent, self.code)}

    @property
    def formats(self) -> Dict[int, "channel.Format"]:
        return {self.seq: channel.Format(self.exponent, self.code)}


# -- builders -----------------------------------------------------------------------------------

def i060(item_map: int, raw: bytes = b"\x00" * 8, price: str = "000000123450",
         second_time: str = "093015123456") -> bytes:
    """An I060 record at 09:30:15.1234: the item map, then every field, flagged or not."""
    return h("0001 0930151234") + item_map.to_bytes(2, "big") + h(price) + h(second_time) + raw


def i021(sign2: bytes, d2: str, sign3: bytes, d3: str, sign1: bytes, d1: str) -> bytes:
    """An I021 record at 13:45:00.0001 from its three signs and ten-digit prices."""
    return h("0001") + sign2 + h(d2) + sign3 + h(d3) + h("1345000001") + sign1 + h(d1)


def kbar(prices=("0000123450", "0000123600", "0000123300", "0000123500"), count="00042",
         label="abcdefghijklmnopqrs", seq=1) -> bytes:
    """A K-bar record from its texts."""
    return seq.to_bytes(2, "big") + ("".join(prices) + count + label).encode()


def f03(type_byte: int, values: List[str], count: Optional[int] = None, date: str = "133005") -> bytes:
    """A format-3 record: date, type byte, count byte (default: the number of values as two
    packed digits), packed values."""
    count = int(str(len(values)), 16) if count is None else count
    return h("0001" + date) + bytes([type_byte, count]) + b"".join(h(v) for v in values)


F04_HEAD = h("0001 123456 01")


# -- the samples --------------------------------------------------------------------------------

def _entries(prices: List[float], values: List[int], item: str) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for i, (p, v) in enumerate(zip(prices, values)):
        out[f"{item}{i}_price"], out[f"{item}{i}_value"] = p, v
    return out


I080_PRICES = [100.0, 100.01, 100.02, 100.03, 100.04, 101.05, 101.06, 101.07, 101.08, 101.09]
I060_CONSTANTS = {"const_1": 1, "const_3": 3, "const_17": 17}

SAMPLE_LIST = [
    Sample("i020", h("0001 0845001234 0845001235 01 003039 0005 00000A 000003 000007 42"),
           "ABC,08:45:00.123400,08:45:00.123500,123.45,5,1,10,3,7,B",
           {"code": "ABC", "match_time": t(8, 45, 0, 123400), "send_time": t(8, 45, 0, 123500),
            "price": 123.45, "volume": 5, "matches": 1, "total_volume": 10, "buy_count": 3,
            "sell_count": 7, "side": "B"},
           made=lambda: r.i020(1, us(8, 45, 0, 123400), us(8, 45, 0, 123500), 12345, 5, 1, 10, 3, 7, "B")),
    Sample("i080", h("0001 0845001234"
                     " 002710 0001 002711 0002 002712 8003 002713 0004 002714 0005"
                     " 002779 0006 00277a 0007 00277b 0008 00277c 0009 00277d 000a"
                     " 01 002742 8002 00274c 0004 41"),
           "ABC,08:45:00.123400,100.0,1,100.01,2,100.02,3,100.03,4,100.04,5,101.05,6,101.06,7,"
           "101.07,8,101.08,9,101.09,10,100.5,32770,100.6,4,A",
           {"code": "ABC", "time": t(8, 45, 0, 123400), **_entries(I080_PRICES, list(range(1, 11)), "entry"),
            **_entries([100.5, 100.6], [32770, 4], "derived"), "side": "A"},
           made=lambda: r.i080(1, us(8, 45, 0, 123400),
                               [(0x2710 + d, q) for d, q in [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (0x69, 6),
                                                             (0x6a, 7), (0x6b, 8), (0x6c, 9), (0x6d, 10)]],
                               [(0x2742, 0x8002), (0x274C, 4)], "A", flagged=[2])),
    # the line drops the code's leading zeros
    Sample("i030", h("0001 0845001234 00001234 00000005 12345678 00000000"),
           "K7,08:45:00.123400,0,2,36,00001234,00000005,12345678,00000000",
           {"code": "K7", "time": t(8, 45, 0, 123400), "const_0": 0, "const_2": 2, "const_36": 36,
            "number1": 1234, "number2": 5, "number3": 12345678, "number4": 0},
           code="00K7", made=lambda: r.i030(1, us(8, 45, 0, 123400), [1234, 5, 12345678, 0])),
    # the line drops the code's trailing X; each optional field on its own
    Sample("i060", i060(0x0011, raw=bytes(8), second_time="093015123456"),
           "P1,09:30:15.123400,1,3,17,0000000000010001,1234.5,09:30:15.123456",
           {"code": "P1", "time": t(9, 30, 15, 123400), **I060_CONSTANTS, "item_map": "0000000000010001",
            "price": 1234.5, "second_time": t(9, 30, 15, 123456), "raw": None},
           code="P1XX", made=lambda: r.i060(1, us(9, 30, 15, 123400), price=123450,
                                            second_time=us(9, 30, 15, 123456))),
    Sample("i060", i060(0x0020, raw=b"AB'CDEFG", price="000000000000", second_time="000000000000"),
           "P1,09:30:15.123400,1,3,17,0000000000100000,b\"AB'CDEFG\"",
           {"code": "P1", "time": t(9, 30, 15, 123400), **I060_CONSTANTS, "item_map": "0000000000100000",
            "price": None, "second_time": None, "raw": b"AB'CDEFG"},
           code="P1XX", made=lambda: r.i060(1, us(9, 30, 15, 123400), raw=b"AB'CDEFG")),
    Sample("i060", i060(0x0100, price="000000000000", second_time="000000000000"),
           "P1,09:30:15.123400,1,3,17,0000000100000000",
           {"code": "P1", "time": t(9, 30, 15, 123400), **I060_CONSTANTS, "item_map": "0000000100000000",
            "price": None, "second_time": None, "raw": None},
           code="P1XX", made=lambda: r.i060(1, us(9, 30, 15, 123400), other_bits=0x0100)),
    Sample("i021", i021(b"+", "0000012345", b"-", "0000001200", b"+", "0000000050"),
           "P1XX,0.5,123.45,-12.0,13:45:00.000100",
           {"code": "P1XX", "price1": 0.5, "price2": 123.45, "price3": -12.0, "time": t(13, 45, 0, 100)},
           code="P1XX", made=lambda: r.i021(1, us(13, 45, 0, 100), 50, 12345, -1200)),
    Sample("kbar", kbar(), "abcdefghijklmnopqrs,1234.5,1236.0,1233.0,1235.0,42,P1XX",
           {"label": "abcdefghijklmnopqrs", "open": 1234.5, "high": 1236.0, "low": 1233.0, "close": 1235.0,
            "volume": 42, "code": "P1XX"},
           code="P1XX", made=lambda: r.kbar(1, "abcdefghijklmnopqrs", 123450, 123600, 123300, 123500, 42)),
    Sample("ohl", h("0001 093015123456") + b"0000123450" + b"0000123600" + b"0000123300",
           "P1XX,09:30:15.123456,1234.5,1236.0,1233.0",
           {"code": "P1XX", "time": t(9, 30, 15, 123456), "open": 1234.5, "high": 1236.0, "low": 1233.0},
           code="P1XX", made=lambda: r.ohl(1, us(9, 30, 15, 123456), 123450, 123600, 123300)),
    Sample("f06", h("0001 133015123456 010000 80") + h("003039 0001") + h("FFFFFF FFFF") + h("0000000000") * 9,
           "ABC,133015123456,65536,123.45,1,167772.15,65535" + ",0.0,0" * 9 + ",1",
           {"code": "ABC", "time": t(13, 30, 15, 123456), "total": 65536,
            "groups": [{"price": 123.45, "quantity": 1}, {"price": 167772.15, "quantity": 65535}]
            + [{"price": 0.0, "quantity": 0}] * 9, "try_flag": 1},
           made=lambda: r.f06(1, us(13, 30, 15, 123456), 65536, [(12345, 1), (0xFFFFFF, 0xFFFF)] + [(0, 0)] * 9,
                              try_flag=True)),
    Sample("f03", f03(0x01, ["00123456", "00001000"]), "133005,2,1234.56,10.0",
           {"date": "133005", "count": 2, "values": [1234.56, 10.0], "seq": 1},
           code="P1XX", made=lambda: r.f03(1, "133005", "01", [123456, 1000])),
    Sample("f03", f03(0x01, []), "133005,0", {"date": "133005", "count": 0, "values": [], "seq": 1},
           code="P1XX", made=lambda: r.f03(1, "133005", "01", [])),
    Sample("f03", f03(0x02, ["00000001"] * 62), None, None, code="P1XX"),   # the other type: skipped
    Sample("f03_tpex", f03(0x02, ["00000005"]), "133005,1,0.05",
           {"date": "133005", "count": 1, "values": [0.05], "seq": 1},
           code="P1XX", exponent=0, made=lambda: r.f03(1, "133005", "02", [5])),
    Sample("f03_tpex", f03(0x01, ["00000001"] * 5), None, None, code="P1XX", exponent=0),
    Sample("f04", F04_HEAD + h("02 00123450 00123600"), "ABC,123456,01,00123450,00123600",
           {"code": "ABC", "date": "123456", "type": 1, "values": [123450, 123600]},
           made=lambda: r.f04(1, "123456", "01", [123450, 123600])),
    Sample("f04", F04_HEAD + h("00"), "ABC,123456,01", {"code": "ABC", "date": "123456", "type": 1, "values": []},
           made=lambda: r.f04(1, "123456", "01", [])),
]

#: feed name -> its samples, in the order above
SAMPLES: Dict[str, List[Sample]] = {}
for _s in SAMPLE_LIST:
    SAMPLES.setdefault(_s.feed, []).append(_s)


def columns(feed_name: str) -> List[str]:
    """The columns of the feed's batches, from the registry: a group of a fixed count flattened
    into its members' texts, any other group one list column; ``seq`` for a line without the
    product code."""
    feed = feeds.get(feed_name)
    names: List[str] = []
    for f in feed.fields:
        if f.kind != feeds.GROUP or f.list_column:
            names.append(f.name)
        else:
            names += [name for name, _ in f.texts(f.repeat or 0)]
    if not feed.uses_code:
        names.append("seq")
    return names


def first(feed: str) -> Sample:
    """The feed's first sample: a record that makes a line."""
    return next(s for s in SAMPLES[feed] if s.line is not None)


def stream(feed: str) -> Tuple[bytes, List[str], Dict[int, Tuple[int, str]]]:
    """The bytes of every sample of the feed, one after the other, their lines and the product
    table they are read with (one for all of them)."""
    tables = {tuple(s.products.items()) for s in SAMPLES[feed]}
    assert len(tables) == 1, f"the samples of {feed} need product tables of their own"
    return (b"".join(s.record for s in SAMPLES[feed]),
            [s.line for s in SAMPLES[feed] if s.line is not None], dict(tables.pop()))
