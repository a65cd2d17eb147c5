"""The record encoders (against the sample records) and the simulated market: prices on the tick
grid, K-bar and OHL records that agree with the trades before them, seeds, one market per product
for every connection of a server."""
from __future__ import annotations

import contextlib
import hashlib
import itertools
import math
from collections import defaultdict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import channel
import samples
from test_feeds_helpers import logged_in, stream_with, subscribe
from tickwire.sim import records
from tickwire import feeds
from tickwire.sim.market import (CHECKPOINT_EVERY, CHECKPOINTS_KEPT, MARKET_CATALOGUE, Checkpoints,
                                  Market, MarketFeed)
from tickwire.sim.quote_server import Session


def decode(ch, feed, data, products):
    lines, printed, _ = stream_with(ch, feed, data, products)
    assert printed == "disconnected\n"
    return lines


# --- encoders against the decoders ---------------------------------------------------------

@pytest.mark.parametrize("sample", [s for s in samples.SAMPLE_LIST if s.made is not None],
                         ids=lambda s: s.feed)
def test_encoders_write_the_sample_bytes(sample):
    """The simulator's encoders write each feed's sample records (whose lines and rows the golden
    tests check) byte for byte."""
    record = sample.made()
    assert record == sample.record
    if feeds.get(sample.feed).body == "fixed":
        assert len(record) == feeds.get(sample.feed).size


def test_f04_encoder_takes_every_record_the_client_frames(ch):
    # a count of 255 makes the largest record the client frames
    record = records.f04(1, "123456", "01", list(range(255)))
    assert len(record) == feeds.get("f04").max_size == 7 + 4 * 255
    (line,) = decode(ch, "f04", record, {1: channel.Format(2, "P1")})
    assert line.split(",")[-1] == f"{254:08d}" and len(line.split(",")) == 3 + 255


def test_f03_records_of_the_other_type_are_dropped(ch):
    data = records.f03(1, "090000", "02", [1]) + records.f03(1, "090001", "01", [2])
    assert decode(ch, "f03", data, {1: channel.Format(2, "X")}) == ["090001,1,0.02"]


@settings(max_examples=200, deadline=None)
@given(digits=st.text(alphabet="0123456789", max_size=12), spare=st.integers(0, 2))
def test_packed_decimal_reads_back_through_the_channel(ch, digits, spare):
    width = (len(digits) + 1) // 2 + spare
    packed = records.bcd(digits, width)
    assert len(packed) == width
    assert ch._Channel__bcdDigits2(packed) == digits


@pytest.mark.parametrize("call", [
    lambda: records.be(256, 1),
    lambda: records.be(-1, 2),
    lambda: records.bcd("123", 1),
    lambda: records.bcd("12a", 2),
    lambda: records.ascii_number(12345678901, 10),
    lambda: records.char("é"),
    lambda: records.i080(1, 0, [(1, 0x8000)] * 10),
    lambda: records.i080(1, 0, [(1, 1)] * 9),
    lambda: records.i060(1, 0, other_bits=0x0001),
    lambda: records.f03(1, "090000", "01", [1] * 63),
    lambda: records.f04(1, "090000", "01", [1] * 256),
    lambda: records.kbar(1, "x" * 20, 1, 1, 1, 1, 1),
], ids=["be-overflow", "be-negative", "bcd-too-long", "bcd-not-digits", "ascii-too-long",
        "char-two-bytes", "i080-flag-bit", "i080-nine-entries", "i060-field-bit", "f03-too-long", "f04-too-long",
        "kbar-long-label"])
def test_encoders_refuse_values_that_do_not_fit(call):
    with pytest.raises(ValueError):
        call()


# --- the market ------------------------------------------------------------------------------

SUBSCRIBED = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
PRODUCTS = {seq: channel.Format(MARKET_CATALOGUE[code][0], code) for seq, code in SUBSCRIBED}


def market_lines(ch, feed, n, seed=11, catalogue=MARKET_CATALOGUE, subscribed=SUBSCRIBED, rate=50.0):
    m = Market(subscribed, catalogue, seed=seed, rate=rate)
    data = b"".join(rec for _, rec in itertools.islice(m.events(feed), n))
    products = {seq: channel.Format(catalogue[code][0], code) for seq, code in subscribed}
    return decode(ch, feed, data, products), m


@pytest.mark.parametrize("feed", feeds.NAMES)
def test_every_feed_decodes_from_the_market(ch, feed):
    lines, _ = market_lines(ch, feed, 200)
    assert len(lines) == 200


def test_trade_prices_stay_on_each_products_grid(ch):
    """Mixed exponents: every price, scaled back, is a whole number of ticks inside the band."""
    lines, m = market_lines(ch, "i020", 2000)
    by_code = {p.code: p for p in m.products}
    seen = set()
    for line in lines:
        code, _, _, price = line.split(",")[:4]
        p = by_code[code]
        raw = round(float(price) * 10 ** p.exponent)
        assert math.isclose(raw, float(price) * 10 ** p.exponent, abs_tol=1e-6)
        assert raw % p.tick == 0
        assert p.floor <= raw <= p.ceiling
        seen.add(code)
    assert seen == set(by_code)
    assert {p.exponent for p in m.products} >= {0, 1, 2, 3, 4}


def test_times_advance_and_books_are_ordered(ch):
    lines, _ = market_lines(ch, "i080", 500)
    times = [line.split(",")[1] for line in lines]
    assert times == sorted(times)
    for line in lines:
        fields = line.split(",")
        bids = [float(x) for x in fields[2:12:2]]
        asks = [float(x) for x in fields[12:22:2]]
        assert bids == sorted(bids, reverse=True) and asks == sorted(asks)
        assert bids[0] < asks[0]


def test_ohl_and_kbar_agree_with_the_trades_before_them(ch):
    """The same seed gives every feed the same price path: rebuild the session's open/high/low
    and each minute's bar from the trade lines and compare with the OHL and K-bar lines."""
    n = 3000
    trades, _ = market_lines(ch, "i020", n, rate=5.0)
    ohl, _ = market_lines(ch, "ohl", n, rate=5.0)
    kbar, _ = market_lines(ch, "kbar", n, rate=5.0)
    session = {}
    bars = {}
    volume = defaultdict(int)
    minutes = set()
    for t, o, k in zip(trades, ohl, kbar):
        code, when, _, price, qty = t.split(",")[:5]
        price = float(price)
        first = session.setdefault(code, [price, price, price])
        first[1], first[2] = max(first[1], price), min(first[2], price)
        assert o == f"{code},{when},{first[0]},{first[1]},{first[2]}"
        minute = when[:5]
        key = (code, minute)
        if key not in bars:
            bars[key] = [price, price, price, price]
            volume[key] = 0
        bar = bars[key]
        bar[1], bar[2], bar[3] = max(bar[1], price), min(bar[2], price), price
        volume[key] += int(qty)
        label = k.split(",")[0]
        assert label.endswith(f" {minute}:00")
        assert k == f"{label},{bar[0]},{bar[1]},{bar[2]},{bar[3]},{volume[key]},{code}"
        minutes.add(minute)
    assert len(minutes) > 3  # the check crossed bar boundaries


#: the first 2000 records of every feed of seed 11 (all products, rate 50): a change of the
#: market's draws shows here, and would change every seeded capture and test
SEEDED_DIGESTS = {
    "i020": "fb3b854c7e5a726b", "i080": "e2451df712757d74", "i030": "a887dad62f640d31",
    "i060": "73892d8d1c0d7274", "i021": "182b608638ca58bf", "kbar": "825e21bbb05524ac",
    "ohl": "afe1486cc66aeb2a", "f06": "c80e76cef1e471a0", "f04": "b0bcb3092f139048",
    "f03": "0b7a2a88e50246f4", "f03_tpex": "74319c29f3d16828",
}


@pytest.mark.parametrize("feed", sorted(SEEDED_DIGESTS))
def test_the_seeded_records_stay_what_they_were(feed):
    events = Market(SUBSCRIBED, MARKET_CATALOGUE, seed=11, rate=50.0).events(feed)
    data = b"".join(next(events)[1] for _ in range(2000))
    assert hashlib.sha256(data).hexdigest()[:16] == SEEDED_DIGESTS[feed]


def test_a_seed_reproduces_the_session():
    def first(seed, n=100):
        feed = MarketFeed(MARKET_CATALOGUE, seed=seed, speed=None, limit=n)
        session = Session(index=0, peer=("127.0.0.1", 0), ptypes=["I080"], records=SUBSCRIBED[:3])
        return list(feed(session))

    assert first(5) == first(5)
    assert first(5) != first(6)
    assert len(first(5)) == 100


@pytest.mark.parametrize("ptype, records_, count", [
    ("I020", SUBSCRIBED[:1], 7),
    ("NOPE", SUBSCRIBED[:1], 0),   # a type that names no feed: nothing to send
    ("I020", [], 0),               # nothing subscribed
])
def test_feed_follows_the_product_type(ptype, records_, count):
    feed = MarketFeed(seed=1, speed=None, limit=7)
    session = Session(index=0, peer=("127.0.0.1", 0), ptypes=[ptype], records=list(records_))
    out = list(feed(session))
    assert len(out) == count
    assert all(len(r) == feeds.get("i020").size for r in out)


def test_product_types_name_the_feeds():
    assert feeds.FEED_OF_PTYPE["F03_TPEX"] == "f03_tpex"
    assert all(callable(getattr(channel.Channel, name)) for name in feeds.FEED_OF_PTYPE.values())


def test_stop_ends_a_paced_feed():
    import threading

    stop = threading.Event()
    feed = MarketFeed(seed=1, speed=1e-6, stop=stop)  # the second record would be due in ages
    session = Session(index=0, peer=("127.0.0.1", 0), ptypes=["I020"], records=SUBSCRIBED[:1])
    it = iter(feed(session))
    stop.set()
    assert list(it) == []


def test_unknown_codes_get_the_default_exponent():
    m = Market([(9, "ZZZ"), (10, "NEW")], {"ZZZ": (4, 9)}, seed=1)
    assert {p.code: p.exponent for p in m.products} == {"ZZZ": 4, "NEW": 2}


# --- one market per product, whoever subscribes it --------------------------------------------

#: three products of exponents 0, 2 and 4
SHARED = {MARKET_CATALOGUE[c][1]: (MARKET_CATALOGUE[c][0], c) for c in ("AAA", "ZX01", "QVWJ42")}


@contextlib.contextmanager
def connection(server, ptype, products=SHARED):
    """A channel of ``server`` subscribed to ``products`` on the feed of ``ptype``."""
    ch = logged_in(server)
    try:
        ch.s.settimeout(20)
        subscribe(ch, ptype=ptype, products=products)
        yield ch
    finally:
        ch.close()


def take(lines, n):
    return [line.split(",") for line in itertools.islice(lines, n)]


@pytest.mark.parametrize("seed", [3, None])   # without a seed the server picks one for all
def test_a_products_trades_and_book_agree_across_connections(quote_server, seed):
    """An i020 connection and an i080 connection that starts later, on one server: every book
    the i080 one gets is the one after a trade the i020 one got at the same market time, the
    trade's price on the side its side says (best ask after a buy, best bid after a sell)."""
    server = quote_server(feed=MarketFeed(MARKET_CATALOGUE, seed=seed, rate=400.0, speed=10.0))
    with connection(server, "I020") as trades_ch:
        trades = trades_ch.i020()
        before = take(trades, 100)
        with connection(server, "I080") as book_ch:
            books = take(book_ch.i080(), 300)
        last = books[-1][1]
        during = []
        while not during or during[-1][1] <= last:
            during += take(trades, 100)
            assert len(during) < 20_000, "the i020 connection never reached the i080 one's end"
    assert books[0][1] > before[-1][1]   # the later connection began at the market's time
    # inside the span: an event at its first or last time text (0.1 ms) may have a twin of
    # another product that came just before the i080 connection began, or just after it ended
    first = books[0][1]
    inside = [book for book in books if first < book[1] < last]
    seen = {(t[0], t[1]): t for t in before + during if first < t[1] < last}
    assert len(seen) == len(inside) > 200   # the same events in the same span...
    for book in inside:
        trade = seen[(book[0], book[1])]   # ...and, each of them, the same market
        side = book[-1]
        assert trade[-1] == side
        assert trade[3] == (book[12] if side == "B" else book[2])


@pytest.mark.parametrize("how", [
    dict(speed=50.0),                     # paced: the market goes on while nobody is connected
    dict(speed=None),                     # as fast as read: it goes on from where it got to
    dict(speed=None, worker=True),        # made in a worker process
], ids=["paced", "unpaced", "worker"])
def test_a_reconnecting_connection_continues_the_same_market(ch, quote_server, how):
    feed = MarketFeed(MARKET_CATALOGUE, seed=4, rate=400.0, **how)
    server = quote_server(feed=feed, delivery="each" if how["speed"] else "chunks")
    products = dict(list(SHARED.items())[:2])
    runs = []
    for _ in range(3):
        with connection(server, "I020", products) as sub:
            runs.append(list(itertools.islice(sub.i020(), 1500)))
    # every line is the market's own, in its order, and each connection begins after the last
    # one left
    market = Market([(q, c) for q, (_, c) in products.items()], MARKET_CATALOGUE, seed=4, rate=400.0)
    want = market_lines_until(ch, market, "i020", products, runs[-1][-1].split(",")[1])
    at = {line: i for i, line in enumerate(want)}
    for run in runs:
        assert [at[line] for line in run] == list(range(at[run[0]], at[run[0]] + len(run)))
    for before, after in itertools.pairwise(runs):
        assert at[before[-1]] < at[after[0]]


def market_lines_until(ch, market, feed, products, until):
    """The lines of ``market`` up to the market time ``until`` (a line's time text)."""
    formats = {q: channel.Format(e, c) for q, (e, c) in products.items()}
    events = market.events(feed)
    out = []
    while not out or out[-1].split(",")[1] < until:
        out += decode(ch, feed, b"".join(next(events)[1] for _ in range(5000)), formats)
    return out


def test_a_late_start_from_saved_states_is_the_market_from_its_start():
    subscribed = SUBSCRIBED[:3]
    saved = Checkpoints()
    events = Market(subscribed, MARKET_CATALOGUE, seed=9, rate=50.0, checkpoints=saved).events("f06")
    first = [next(events) for _ in range(20 * CHECKPOINT_EVERY)]
    late_us = first[-CHECKPOINT_EVERY // 2][0]
    for code in (c for _, c in subscribed):
        kept = [s for c, s in saved.snapshots([code])]
        assert 0 < len(kept) <= CHECKPOINTS_KEPT
        assert saved.before(code, late_us) is not None
    after = [e for e in first if e[0] > late_us]
    for checkpoints in (saved, None):
        late = Market(subscribed, MARKET_CATALOGUE, seed=9, rate=50.0, after_us=late_us,
                      checkpoints=checkpoints).events("f06")
        assert [next(late) for _ in after] == after
