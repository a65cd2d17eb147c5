"""The running counts of the simulator's records (tickwire.sim.chains): the market's rows chain in
every form a test holds them, a lost or repeated record shows where it happened, counts wrap at
their fields' range, and reconnecting connections of one server chain across the reconnect."""
from __future__ import annotations

import itertools

import pytest

import channel
from test_feeds_helpers import logged_in, stream_with, subscribe
from tickwire import feeds
from tickwire.sim import chains
from tickwire.sim.chains import Break, Repeat
from tickwire.sim.market import MARKET_CATALOGUE, Market, MarketFeed

pa = pytest.importorskip("pyarrow")

PRODUCTS = {MARKET_CATALOGUE[c][1]: (MARKET_CATALOGUE[c][0], c) for c in ("AAA", "00K7", "QVWJ42")}
FORMATS = {seq: channel.Format(*fmt) for seq, fmt in PRODUCTS.items()}
CHAINED = sorted(chains.CHAINS)


def market_records(feed, n=600):
    market = Market([(seq, code) for seq, (_, code) in PRODUCTS.items()], MARKET_CATALOGUE, seed=21)
    return [rec for _, rec in itertools.islice(market.events(feed), n)]


def as_form(ch, feed, data, form):
    """The rows of ``data`` as a test may hold them."""
    if form in ("lines", "split"):
        lines, _, _ = stream_with(ch, feed, data, FORMATS)
        return lines if form == "lines" else [dict(feeds.get(feed).split(line)) for line in lines]
    batches, error = channel._decode_records(feed, data, FORMATS, 128)
    assert error is None
    if form == "batches":
        return batches
    return pa.Table.from_batches([pa.record_batch(b) for b in batches])


def expected(feed, codes, order):
    """The breaks and repeats of the records ``order`` (indexes into a chained stream whose
    products are ``codes``), from the indexes alone."""
    counts = chains.CHAINS[feed].counts_records
    breaks, repeats, last = [], [], {}
    for at, i in enumerate(order):
        code = codes[i]
        if code in last and i <= last[code]:
            repeats.append(Repeat(code, at))
            continue
        if code in last:
            lost = sum(1 for j in range(last[code] + 1, i) if codes[j] == code)
            if lost:
                breaks.append(Break(code, at, lost if counts else None))
        last[code] = i
    return breaks, repeats


@pytest.mark.parametrize("form", ["lines", "split", "batches", "table"])
@pytest.mark.parametrize("feed", CHAINED)
def test_lost_and_repeated_records_show_where_they_happened(ch, feed, form):
    recs = market_records(feed)
    codes = [line.split(",")[0] for line in as_form(ch, feed, b"".join(recs), "lines")]
    shown = {feeds.get(feed).line_code(code) for _, code in PRODUCTS.values()}
    assert set(codes) == shown
    whole = chains.check(feed, as_form(ch, feed, b"".join(recs), form))
    assert whole.ok and (whole.rows, whole.unchecked) == (len(recs), 0)

    # three records lost, one sent twice in a row, and a run sent again after the end
    order = [*range(200), *range(203, 400), 399, *range(400, 600), *range(250, 260)]
    report = chains.check(feed, as_form(ch, feed, b"".join(recs[i] for i in order), form))
    breaks, repeats = expected(feed, codes, order)
    assert len(breaks) >= 1 and len(repeats) == 11
    assert (report.breaks, report.repeats, report.rows) == (breaks, repeats, len(order))
    assert not report.ok


def row(code="A", **values):
    return dict(code=code, **values)


I020_TOP = (1 << 24) - 1
WRAP_CASES = [
    # feed, rows, (breaks, repeats)
    ("i020", [row(buy_count=I020_TOP, sell_count=0), row(buy_count=0, sell_count=0)], ([], [])),
    ("i020", [row(buy_count=I020_TOP, sell_count=5), row(buy_count=0, sell_count=5)], ([], [])),
    ("i020", [row(buy_count=I020_TOP, sell_count=0), row(buy_count=2, sell_count=0)],
     ([Break("A", 1, 2)], [])),
    ("i020", [row(buy_count=3, sell_count=1), row("B", buy_count=0, sell_count=0),
              row(buy_count=2, sell_count=2)], ([], [Repeat("A", 2)])),
    ("i030", [row(number1="99999999", number3="00000000"), row(number1="00000000", number3="00000000")],
     ([], [])),
    ("i030", [row(number1="00000010", number3="00000004"), row(number1="00000010", number3="00000007")],
     ([Break("A", 1, 2)], [])),
    ("f06", [row(total=(1 << 24) - 2, groups=[{"price": 1.0, "quantity": 1}]),
             row(total=3, groups=[{"price": 1.0, "quantity": 5}])], ([], [])),
    ("f06", [row(total="100", group0_quantity="1"), row(total="150", group0_quantity="10")],
     ([Break("A", 1, None)], [])),
    ("f06", [row(total=100, groups=[{"price": 1.0, "quantity": 10}]),
             row(total=100, groups=[{"price": 1.0, "quantity": 10}])], ([], [Repeat("A", 1)])),
    ("i020", [row(buy_count=None, sell_count=1), row(buy_count=1, sell_count=1)], ([], [])),
]


@pytest.mark.parametrize("feed, rows, want", WRAP_CASES)
def test_counts_wrap_at_their_fields_range(feed, rows, want):
    report = chains.check(feed, rows)
    assert (report.breaks, report.repeats) == want


def test_feeds_without_a_chain_are_refused():
    for name in feeds.NAMES:
        assert chains.chained(name) == (name in chains.CHAINS)
        if not chains.chained(name):
            with pytest.raises(ValueError, match="carry no running count"):
                chains.check(name, [])
    with pytest.raises(TypeError):
        chains.check("i020", [5])


def read_connections(server, count, lines_each):
    """The i020 lines of ``count`` connections in turn, each until the server ends its feed or
    ``lines_each`` lines came; a checker follows them as they come."""
    checker = chains.Checker("i020")
    for _ in range(count):
        sub = logged_in(server)
        try:
            sub.s.settimeout(20)
            subscribe(sub, products=PRODUCTS)
            checker.add(list(itertools.islice(sub.i020(), lines_each)))
        finally:
            sub.close()
    return checker.report


def test_connections_resumed_after_cuts_lose_and_repeat_nothing(quote_server):
    feed = MarketFeed(MARKET_CATALOGUE, seed=6, speed=None)
    server = quote_server(feed=feed, faults="cut-every=150", end="close")
    report = read_connections(server, 3, 1000)
    assert report.ok and report.rows == 450


def test_a_new_connection_goes_on_with_the_market(quote_server):
    """Without faults a connection that comes back loses what was on its way, never more than
    the market made meanwhile, and gets nothing twice."""
    server = quote_server(feed=MarketFeed(MARKET_CATALOGUE, seed=6, speed=None))
    report = read_connections(server, 3, 300)
    assert report.rows == 900 and report.repeats == [] and report.breaks
    assert {b.index // 300 for b in report.breaks} == {1, 2}   # at the reconnects only
