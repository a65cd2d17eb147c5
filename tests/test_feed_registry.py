"""The Python feed registry: the channel module's feeds and record facts, the product types, and
the named, typed fields of every line, checked against real lines from the simulator."""
from __future__ import annotations

import importlib.util
import itertools
import pathlib
import re

import pytest

import channel
import samples
from test_feeds_helpers import stream_with
from tickwire import exits, feeds
from tickwire.sim.market import MARKET_CATALOGUE, Market

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUBSCRIBED = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]

#: what a text of each kind looks like (an integer field may be empty: a K-bar volume of 0)
KIND_PATTERNS = {
    feeds.INTEGER: r"[0-9]*",
    feeds.PRICE: r"-?[0-9]+\.[0-9]+(e[-+][0-9]+)?",
    feeds.TIME: r"[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}|[0-9]{12}",
    feeds.DATE: r"[0-9]{6}",
    feeds.TEXT: r".*",
    feeds.BYTES: r"b'.*'|b\".*\"",
}


def test_registry_follows_the_channel_module():
    rules = channel._feed_rules
    assert feeds.NAMES == tuple(rules)
    for feed in feeds.FEEDS:
        rule = rules[feed.name]
        assert (feed.size, feed.max_size, feed.body, feed.zero_skips, feed.uses_code) == (
            rule["size"], rule["max_size"], rule["body"], rule["zero_skips"], rule["uses_code"])
        assert feed.ptype == feed.name.upper() and feeds.of_ptype(feed.ptype) is feed
        assert callable(getattr(channel.Channel, feed.name))
        assert ("code" in [f.name for f in feed.fields]) == feed.uses_code
    assert feeds.of_ptype("NOPE") is None


def test_samples_cover_every_feed_with_its_fields():
    """tests/samples.py against the registry: every feed has a sample that makes a line, each
    line has the feed's fields and each row the feed's columns."""
    assert set(samples.SAMPLES) == set(feeds.NAMES)
    for name, group in samples.SAMPLES.items():
        feed = feeds.get(name)
        assert any(s.line is not None for s in group), name
        for s in group:
            assert (s.line is None) == (s.row is None), s
            if s.line is None:
                continue
            pairs = dict(feed.split(s.line))
            assert list(s.row) == samples.columns(name), s
            if feed.uses_code:
                assert pairs["code"] == s.row["code"] == feed.line_code(s.code), s
            if feed.body == "fixed":
                assert len(s.record) == feed.size, s


def simulator_lines(ch, feed, n=300, seed=17):
    market = Market(SUBSCRIBED, MARKET_CATALOGUE, seed=seed, rate=50.0)
    data = b"".join(rec for _, rec in itertools.islice(market.events(feed), n))
    products = {seq: channel.Format(MARKET_CATALOGUE[code][0], code) for seq, code in SUBSCRIBED}
    lines, _, _ = stream_with(ch, feed, data, products)
    return lines


def top_field(feed, name):
    """The field of the feed (a group for a member's name) that a split name belongs to."""
    for f in feed.fields:
        if f.name == name or (f.kind == feeds.GROUP and name in dict(f.texts(f.repeat or feeds.MAX_REPEAT))):
            return f
    raise KeyError(name)


@pytest.mark.parametrize("name", feeds.NAMES)
def test_every_simulator_line_has_the_registered_fields(ch, name):
    feed = feeds.get(name)
    lines = simulator_lines(ch, name)
    assert len(lines) == 300
    seen_optional = set()
    for line in lines:
        pairs = feed.split(line)
        assert ",".join(text for _, text in pairs) == line
        for field, text in pairs:
            kind = feed.field_of(field).kind
            assert re.fullmatch(KIND_PATTERNS[kind], text), (name, field, text, line)
            if kind == feeds.PRICE:
                float(text)
            if field in feed.constants:
                assert text == str(feed.constants[field]), (name, field, line)
            if field == feed.event_time:
                assert kind == feeds.TIME
            seen_optional.add(top_field(feed, field).name)
        if feed.uses_code:
            codes = {feed.line_code(c) for c in MARKET_CATALOGUE}
            assert dict(pairs)["code"] in codes
    # the simulator sends the optional parts too, so they are checked as well
    optional = {f.name for f in feed.fields if f.optional or f.flag_bit is not None}
    assert optional <= seen_optional


@pytest.mark.parametrize("name, line", [
    ("i020", "AAA,09:00:00.014400,09:00:00.014500,17495.0,2,1,2,0,1"),   # a field short
    ("i080", "AAA,09:00:00.014400," + "1.0,2," * 10 + "1.0,2,A"),         # half a derived group
    ("i060", "P1,09:30:15.123400,1,3,17,0000000000010001"),              # a flagged field missing
    ("ohl", "AAA,09:00:00.000000,1.0,2.0,3.0,4.0"),                      # a field too many
])
def test_lines_without_the_registered_fields_are_refused(name, line):
    with pytest.raises(ValueError):
        feeds.get(name).split(line)


def feed_reference():
    """The documentation's feed reference, as its build makes it (tools/docs_hooks.py)."""
    found = importlib.util.spec_from_file_location("docs_hooks", ROOT / "tools" / "docs_hooks.py")
    hooks = importlib.util.module_from_spec(found)
    found.loader.exec_module(hooks)
    return hooks.feed_reference()


def test_the_feed_reference_gives_every_field_its_kind_and_meaning():
    pytest.importorskip("pyarrow")
    page = feed_reference()
    sections = dict(re.findall(r"^## (\w+)\n(.*?)(?=^## |\Z)", page, re.S | re.M))
    assert list(sections) == list(feeds.NAMES)
    for feed in feeds.FEEDS:
        rows = {line.split(" | ")[0].strip("| `"): line for line in sections[feed.name].splitlines()
                if line.startswith("| `")}
        for f in feed.fields:
            assert f.doc and f"| {f.kind}" in rows[f.name] and f.doc in rows[f.name]
            for m in f.members:
                name = f.member_name("<i>", m)
                row = next(r for n, r in rows.items() if n.split("`")[0] == name)
                assert m.doc and m.kind in row and m.doc in row


def test_the_command_line_page_shows_the_exit_statuses():
    text = (ROOT / "docs" / "cli.md").read_text(encoding="utf-8")
    for code, meaning in exits.TABLE:
        assert f"| {code} | {meaning} |" in text


def published_names():
    """Every name the registry gives users: fields, members, group items, split names."""
    for feed in feeds.FEEDS:
        for f in feed.fields:
            yield feed.name, f.name
            if f.kind == feeds.GROUP:
                yield feed.name, f.item
                for m in f.members:
                    yield feed.name, m.name
        for name in feeds.names(feed):
            yield feed.name, name


def test_every_published_name_needs_no_quoting():
    names = list(published_names())
    assert ("i080", "entry9_value") in names and ("i080", "derived1_price") in names
    bad = [(feed, name) for feed, name in names if not re.fullmatch(feeds.IDENTIFIER, name)]
    assert bad == []


@pytest.mark.parametrize("feed", feeds.FEEDS, ids=feeds.NAMES)
def test_every_field_says_what_it_means(feed):
    for f in feed.fields:
        for g in (f, *f.members):
            assert g.doc.endswith(".") and g.doc[0].isupper(), (feed.name, g.name)
    kinds = {f.name: f.kind for f in feed.fields}
    assert feed.event_time is None or kinds[feed.event_time] == feeds.TIME
    assert all(kinds[name] == feeds.INTEGER for name in feed.constants)


@pytest.mark.parametrize("name, line, at", [
    ("i020", "AAA,09:00:00.014400,09:00:00.014500,17495.0,2,1,2,0,1,B", {"price": 3, "side": 9}),
    ("kbar", "2024/01/02 09:01:00,1.0,2.0,0.5,1.5,42,AAA", {"code": 6, "volume": 5}),
    ("i080", "AAA,09:00:00.014400," + "1.0,2," * 10 + "A", {"time": 1, "entries": 2, "derived": 22,
                                                         "side": None}),
    ("i060", "P1,09:30:15.123400,1,3,17,0000000000010001,1234.5,09:30:15.123456",
     {"item_map": 5, "price": 6, "second_time": None}),
])
def test_line_positions_are_where_split_finds_the_fields(name, line, at):
    feed = feeds.get(name)
    texts = line.split(",")
    pairs = dict(feed.split(line))
    for f in feed.fields:
        if f.name in at:
            assert f.at == at[f.name]
        if f.at is not None and f.kind != feeds.GROUP and f.name in pairs:
            assert texts[f.at] == pairs[f.name]
