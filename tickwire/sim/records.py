"""Encoders of the quote server's feed records.

One function per feed builds a whole record, sequence number included, from
plain values; all of them share the small toolkit below (packed decimals,
big-endian integers, fixed-width ASCII numbers, time stamps). Prices are raw
integers on the product's grid: the client divides them by ten to the power
of the product's exponent. ``market_record`` says, once per feed, which of a
simulated product's values go into its record: a feed's whole encoding lives
in this module.

Every encoder refuses a value that does not fit its field (``ValueError``)
rather than cutting it, so a simulator bug shows up as an error, not as a
wrong line.
"""
from __future__ import annotations

from typing import Callable, Dict, Iterable, List, Optional, Protocol, Sequence, Tuple

from tickwire import feeds
from tickwire.protocol import SEQ_SIZE

__all__ = [
    "TERMINATOR",
    "be",
    "bcd",
    "bcd_time",
    "ascii_number",
    "char",
    "i020",
    "i021",
    "i030",
    "i060",
    "i080",
    "kbar",
    "ohl",
    "f03",
    "f04",
    "f06",
    "Quote",
    "market_record",
]


TERMINATOR = 0xF  # the nibble that ends a packed decimal shorter than its field
MICROS_PER_SECOND = 1_000_000
SECONDS_PER_DAY = 86_400

I080_ENTRIES = 10
I080_DERIVED = 2
I080_FLAG = 0x8000
F06_GROUPS = 11
KBAR_PRICE_WIDTH = 10
KBAR_COUNT_WIDTH = 5
KBAR_LABEL_WIDTH = 19
OHL_PRICE_WIDTH = 10
I021_DIGITS = 10
F_VALUE_DIGITS = 8
I060_PRICE = 0x0001
I060_SECOND_TIME = 0x0010
I060_RAW = 0x0020
I060_RAW_SIZE = 8
I020_BINARY_BYTES = 1 + 3 + 2 + 3 + 3 + 3   # matches, price, volume and the three totals
#: feed name -> the record type text of the two format-3 feeds
F03_TYPES: Dict[str, str] = {f.name: f.record_type for f in feeds.FEEDS if f.record_type is not None}

PriceQty = Tuple[int, int]


# -- toolkit -----------------------------------------------------------------

def _size(feed: str) -> int:
    """The size of a fixed record, or the largest counted record the client frames."""
    return feeds.get(feed).max_size


def be(value: int, width: int) -> bytes:
    """``value`` as an unsigned big-endian integer of ``width`` bytes."""
    if value < 0 or value >= 1 << (8 * width):
        raise ValueError(f"{value} does not fit in {width} unsigned bytes")
    return value.to_bytes(width, "big")


def bcd(digits: str, width: int) -> bytes:
    """Packed decimal of the digit text ``digits`` in ``width`` bytes, high nibble
    first; a shorter text ends with the terminator nibble (the rest is filler)."""
    if not digits.isdigit() and digits != "":
        raise ValueError(f"not a digit text: {digits!r}")
    if len(digits) > 2 * width:
        raise ValueError(f"{len(digits)} digits do not fit in {width} bytes")
    nibbles = [int(d) for d in digits] + [TERMINATOR] * (2 * width - len(digits))
    return bytes(nibbles[i] << 4 | nibbles[i + 1] for i in range(0, len(nibbles), 2))


def bcd_number(value: int, width: int) -> bytes:
    """A non-negative integer as a zero-padded packed decimal filling ``width`` bytes."""
    if value < 0:
        raise ValueError(f"negative value {value} in a packed decimal")
    return bcd(str(value).rjust(2 * width, "0"), width)


def time_digits(micros: int, fraction_digits: int) -> str:
    """hhmmss and ``fraction_digits`` digits of the second, for a time of day in µs."""
    micros %= SECONDS_PER_DAY * MICROS_PER_SECOND
    seconds, frac = divmod(micros, MICROS_PER_SECOND)
    hh, rest = divmod(seconds, 3600)
    mm, ss = divmod(rest, 60)
    text = f"{hh:02d}{mm:02d}{ss:02d}"
    if fraction_digits:
        text += f"{frac // 10 ** (6 - fraction_digits):0{fraction_digits}d}"
    return text


#: the packed byte of each two-digit number
_PACKED_PAIRS = [(n // 10) << 4 | n % 10 for n in range(100)]


def _pack_pairs(pairs: Iterable[int]) -> bytes:
    return bytes(_PACKED_PAIRS[x] for x in pairs)


#: the two packed bytes of each four-digit fraction of a second
_PACKED_FRACTIONS = [_pack_pairs(divmod(n, 100)) for n in range(10_000)]
#: the last second of the day packed by bcd_time, with its three bytes
_last_second: List[Tuple[int, bytes]] = [(-1, b"")]


def bcd_time(micros: int, fraction_digits: int = 4) -> bytes:
    """A time of day (µs since midnight) as packed hhmmss + fraction digits."""
    if fraction_digits not in (0, 2, 4, 6):
        digits = time_digits(micros, fraction_digits)
        return bcd(digits, len(digits) // 2)
    # the feeds' common case, pair by pair: the simulator makes one or two per record
    seconds, frac = divmod(micros % (SECONDS_PER_DAY * MICROS_PER_SECOND), MICROS_PER_SECOND)
    if fraction_digits == 4:
        # consecutive records mostly fall in the same second: its packed hhmmss is kept
        last = _last_second[0]   # one read: another thread may replace it meanwhile
        if last[0] != seconds:
            hh, rest = divmod(seconds, 3600)
            last = (seconds, _pack_pairs((hh, *divmod(rest, 60))))
            _last_second[0] = last
        return last[1] + _PACKED_FRACTIONS[frac // 100]
    hh, rest = divmod(seconds, 3600)
    mm, ss = divmod(rest, 60)
    packed = _PACKED_PAIRS
    pairs = [hh, mm, ss]
    frac //= 10 ** (6 - fraction_digits)
    for k in range(fraction_digits // 2 - 1, -1, -1):
        pairs.append(frac // 100 ** k % 100)
    return bytes(packed[x] for x in pairs)


def ascii_number(value: int, width: int) -> bytes:
    """An integer as zero-padded ASCII decimal text of ``width`` characters."""
    text = f"{value:0{width}d}"
    if len(text) > width:
        raise ValueError(f"{value} does not fit in {width} characters")
    return text.encode("ascii")


def char(text: str) -> bytes:
    """A one-byte character field (it must be a complete UTF-8 character on its own)."""
    raw = text.encode("utf-8")
    if len(raw) != 1:
        raise ValueError(f"not a one-byte character: {text!r}")
    return raw


def _record(seq: int, *parts: bytes, size: Optional[int] = None) -> bytes:
    rec = be(seq, SEQ_SIZE) + b"".join(parts)
    if size is not None and len(rec) != size:
        raise AssertionError(f"record of {len(rec)} bytes, layout says {size}")
    return rec


def _pairs(entries: Iterable[PriceQty], count: int, qty_width: int = 2) -> bytes:
    entries = list(entries)
    if len(entries) != count:
        raise ValueError(f"{len(entries)} entries, the record holds {count}")
    return b"".join(be(price, 3) + be(qty, qty_width) for price, qty in entries)


def _signed(value: int) -> bytes:
    return (b"-" if value < 0 else b"+") + bcd_number(abs(value), I021_DIGITS // 2)


# -- one encoder per feed ----------------------------------------------------

def i020(seq: int, time: int, info_time: int, price: int, volume: int, matches: int,
         total_volume: int, buy_count: int, sell_count: int, side: str) -> bytes:
    """Trade: match time and send time (µs of the day), price, the trade's volume,
    the number of matches (one byte), three running totals and a side character."""
    # the simulator's most frequent record: the binary fields as one integer, checked at once
    if not (0 <= matches < 1 << 8 and 0 <= price < 1 << 24 and 0 <= volume < 1 << 16
            and 0 <= total_volume < 1 << 24 and 0 <= buy_count < 1 << 24
            and 0 <= sell_count < 1 << 24 and 0 <= seq < 1 << 8 * SEQ_SIZE):
        raise ValueError(f"an i020 field does not fit: price {price}, volume {volume}, "
                         f"matches {matches}, totals {total_volume}/{buy_count}/{sell_count}")
    binary = (((((matches << 24 | price) << 16 | volume) << 24 | total_volume) << 24
               | buy_count) << 24 | sell_count)
    return (seq.to_bytes(SEQ_SIZE, "big") + bcd_time(time) + bcd_time(info_time)
            + binary.to_bytes(I020_BINARY_BYTES, "big") + char(side))


def i080(seq: int, time: int, entries: Sequence[PriceQty],
         derived: Optional[Sequence[PriceQty]] = None, code: str = "A",
         flagged: Iterable[int] = ()) -> bytes:
    """Book: ten (price, quantity) entries (quantities below 32768: bit 15 carries
    the flag of the entries whose index is in ``flagged``), then the two derived
    entries (16-bit quantities) when given, zeros otherwise."""
    if any(qty >= I080_FLAG for _, qty in entries):
        raise ValueError("a main entry quantity must leave bit 15 free")
    marks = set(flagged)
    main = [(price, qty | (I080_FLAG if k in marks else 0)) for k, (price, qty) in enumerate(entries)]
    tail = _pairs(derived, I080_DERIVED) if derived is not None else bytes(5 * I080_DERIVED)
    return _record(seq, bcd_time(time), _pairs(main, I080_ENTRIES),
                   be(1 if derived is not None else 0, 1), tail, char(code),
                   size=_size("i080"))


def i030(seq: int, time: int, numbers: Sequence[int]) -> bytes:
    """Order statistics: time and four numbers of at most eight digits."""
    if len(numbers) != 4:
        raise ValueError("the record holds four numbers")
    return _record(seq, bcd_time(time), *(bcd_number(n, 4) for n in numbers),
                   size=_size("i030"))


def i060(seq: int, time: int, price: Optional[int] = None, second_time: Optional[int] = None,
         raw: Optional[bytes] = None, other_bits: int = 0) -> bytes:
    """Item-mapped record: each optional field sets its bit of the item map; the
    fields keep their places (zeros when absent). ``other_bits`` adds bits that
    only show in the map text."""
    if other_bits & (I060_PRICE | I060_SECOND_TIME | I060_RAW):
        raise ValueError("other_bits must not hold the bits of the optional fields")
    items = other_bits
    if price is not None:
        items |= I060_PRICE
    if second_time is not None:
        items |= I060_SECOND_TIME
    if raw is not None:
        items |= I060_RAW
        if len(raw) != I060_RAW_SIZE:
            raise ValueError(f"the raw field is {I060_RAW_SIZE} bytes")
    return _record(seq, bcd_time(time), be(items, 2),
                   bcd_number(price, 6) if price is not None else bytes(6),
                   bcd_time(second_time, 6) if second_time is not None else bytes(6),
                   raw if raw is not None else bytes(I060_RAW_SIZE),
                   size=_size("i060"))


def i021(seq: int, time: int, price1: int, price2: int, price3: int) -> bytes:
    """Three signed prices (the first one shown in the line sits last in the record)."""
    return _record(seq, _signed(price2), _signed(price3), bcd_time(time), _signed(price1),
                   size=_size("i021"))


def kbar(seq: int, label: str, open_: int, high: int, low: int, close: int, count: int) -> bytes:
    """K-bar: a 19-character label, four ASCII prices and a five-digit count."""
    text = label.encode("ascii")
    if len(text) > KBAR_LABEL_WIDTH:
        raise ValueError(f"label longer than {KBAR_LABEL_WIDTH} characters")
    return _record(seq, *(ascii_number(p, KBAR_PRICE_WIDTH) for p in (open_, high, low, close)),
                   ascii_number(count, KBAR_COUNT_WIDTH), text.ljust(KBAR_LABEL_WIDTH),
                   size=_size("kbar"))


def ohl(seq: int, time: int, open_: int, high: int, low: int) -> bytes:
    """Open, high and low as ASCII prices, with a time stamp to the microsecond."""
    return _record(seq, bcd_time(time, 6),
                   *(ascii_number(p, OHL_PRICE_WIDTH) for p in (open_, high, low)),
                   size=_size("ohl"))


def f06(seq: int, time: int, c: int, groups: Sequence[PriceQty], try_flag: bool = False) -> bytes:
    """Eleven (price, quantity) groups with a 12-digit time, a running total and a flag."""
    return _record(seq, bcd_time(time, 6), be(c, 3), be(0x80 if try_flag else 0, 1),
                   _pairs(groups, F06_GROUPS), size=_size("f06"))


def _counted(seq: int, date: str, type_: str, values: Sequence[int], count: bytes,
             limit: int) -> bytes:
    rec = _record(seq, bcd(date, 3), bcd(type_, 1), count,
                  *(bcd_number(v, F_VALUE_DIGITS // 2) for v in values))
    if len(rec) > limit:
        raise ValueError(f"{len(values)} values make a record longer than one receive")
    return rec


def f04(seq: int, date: str, type_: str, values: Sequence[int]) -> bytes:
    """Counted record of packed 8-digit values (the count is a plain byte)."""
    return _counted(seq, date, type_, values, be(len(values), 1), _size("f04"))


def f03(seq: int, date: str, type_: str, values: Sequence[int]) -> bytes:
    """Counted record of values in hundredths (the count is two packed digits)."""
    return _counted(seq, date, type_, values, bcd_number(len(values), 1), _size("f03"))


# -- the simulated market's records -------------------------------------------

class Quote(Protocol):
    """The state of one simulated product that its records show (``market.Product``)."""

    seq: int
    exponent: int
    reference: int
    last: int
    open: int
    high: int
    low: int
    volume: int
    trades: int
    buy_trades: int
    sell_trades: int
    buy_volume: int
    sell_volume: int
    last_volume: int
    side: str
    bids: List[PriceQty]
    asks: List[PriceQty]
    bar_index: int
    bar: Tuple[int, int, int, int]
    bar_volume: int
    sent_delay: int
    derived: bool
    raw: bool


def hundredths(raw: int, exponent: int) -> int:
    """A raw price of the product's grid in hundredths, rounded half up."""
    if exponent <= 2:
        up: int = 10 ** (2 - exponent)  # int ** int is typed Any
        return raw * up
    down: int = 10 ** (exponent - 2)
    return (raw + down // 2) // down


def market_record(feed: str, p: Quote, t: int, bar_label: Callable[[int], str]) -> bytes:
    """The record of ``feed`` for the simulated product ``p`` at the time of day ``t`` (µs);
    ``bar_label`` names the K-bar of a bar index."""
    if feed == "i020":
        return i020(p.seq, t, t + p.sent_delay, p.last, p.last_volume, 1,
                    p.volume % (1 << 24), p.buy_trades % (1 << 24), p.sell_trades % (1 << 24),
                    p.side)
    if feed == "i080":
        derived = [p.bids[0], p.asks[0]] if p.derived else None
        return i080(p.seq, t, p.bids + p.asks, derived, p.side)
    if feed == "i030":
        limit = 10 ** 8
        return i030(p.seq, t, [p.buy_trades % limit, p.buy_volume % limit,
                               p.sell_trades % limit, p.sell_volume % limit])
    if feed == "i060":
        raw = None
        if p.raw:
            raw = b"ST" + p.side.encode("ascii") + (p.trades % (1 << 40)).to_bytes(5, "big")
        return i060(p.seq, t, price=p.last, second_time=t, raw=raw,
                    other_bits=0x0100 if p.side == "B" else 0)
    if feed == "i021":
        return i021(p.seq, t, p.last, p.last - p.reference, p.last - p.open)
    if feed == "kbar":
        return kbar(p.seq, bar_label(p.bar_index), *p.bar, p.bar_volume % 100_000)
    if feed == "ohl":
        return ohl(p.seq, t, p.open, p.high, p.low)
    if feed == "f06":
        group0 = (p.last, p.last_volume)
        return f06(p.seq, t, p.volume % (1 << 24), [group0] + p.bids + p.asks)
    if feed == "f04":
        prices = [p.last] + [b for b, _ in p.bids] + [a for a, _ in p.asks]
        return f04(p.seq, time_digits(t, 0), "01", prices)
    if feed in F03_TYPES:
        values = [hundredths(v, p.exponent) for v in (p.last, p.open, p.high, p.low)]
        return f03(p.seq, time_digits(t, 0), F03_TYPES[feed], values)
    raise ValueError(f"no feed named {feed!r}")
