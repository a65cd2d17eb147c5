"""Running counts of the simulated market's records: was any record lost or sent twice?

Some feeds carry, per product, a running count that each record moves on by a known amount. In
the simulator's records such a count chains: a product's record follows the previous one exactly
when its count is the previous count plus what the record adds. A connection's rows then show,
per product, a **break** where records are missing and a **repeat** where a record comes again
(a duplicate, or a record from before the last one). The first row of each product only starts
its chain, so a connection that joins the market late checks as well.

The feeds with a chain (``CHAINS``):

- ``i020``: ``buy_count + sell_count`` counts the product's trades, one per record (modulo 2^24,
  the fields' range). ``total_volume`` chains too (the previous total plus the row's ``volume``);
  the trade count is the one checked, since it also tells how many records a break lost.
- ``i030``: ``number1 + number3`` (buy and sell trades) counts the trades, one per record
  (modulo 10^8).
- ``f06``: ``total`` is the product's volume, the previous total plus the quantity of the first
  group (the trade's volume), modulo 2^24. A break cannot tell how many records it lost.

The others have no chain: ``i080`` holds a book, ``i021``, ``ohl``, ``kbar``, ``f04``, ``f03``
and ``f03_tpex`` prices and bars only (the format-3 lines not even the product), and ``i060``
carries the trade count only in the records that have raw bytes.

Rows can be given as {field: value} mappings (the rows of a batch, or ``dict(feed.split(line))``
with text values), text lines, native batches (``channel``'s), pyarrow tables or record batches,
polars data frames, or items with a ``text`` or ``batch`` attribute; or an iterable of any of
these::

    from tickwire.sim import chains

    report = chains.check("i020", lines)
    assert report.ok, report          # Report(breaks=[...], repeats=[...])

:class:`Checker` does the same a part at a time, for a stream that is checked as it comes.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional

from tickwire import feeds, rows

__all__ = ["CHAINS", "Break", "Chain", "Checker", "Repeat", "Report", "chained", "check"]

Row = Mapping[str, Any]


def _int(value: Any) -> Optional[int]:
    if value is None or isinstance(value, int):
        return value
    text = str(value)
    return int(text) if text.isdigit() else None


def _sum(*names: str) -> Callable[[Row], Optional[int]]:
    def value(row: Row) -> Optional[int]:
        parts = [_int(row.get(n)) for n in names]
        return None if None in parts else sum(p for p in parts if p is not None)
    return value


def _one(row: Row) -> Optional[int]:
    return 1


def _first_group_quantity(row: Row) -> Optional[int]:
    groups = row.get("groups")
    if groups is None:                      # split text: the groups flattened
        return _int(row.get("group0_quantity"))
    if not groups:
        return None
    first = groups[0]
    return _int(first["quantity"] if isinstance(first, Mapping) else first[1])


@dataclass(frozen=True)
class Chain:
    """How a feed's records chain: ``position`` is the running count of a row, ``step`` what
    the row adds to the previous one's, both modulo ``modulus``; with ``counts_records`` the
    count moves by one per record."""

    position: Callable[[Row], Optional[int]]
    step: Callable[[Row], Optional[int]]
    modulus: int
    counts_records: bool
    doc: str


#: feed name -> its chain (the feeds not here have none)
CHAINS: Dict[str, Chain] = {
    "i020": Chain(_sum("buy_count", "sell_count"), _one, 1 << 24, True,
                  "buy_count + sell_count: the product's trades, one per record"),
    "i030": Chain(_sum("number1", "number3"), _one, 10 ** 8, True,
                  "number1 + number3: the product's buy and sell trades, one per record"),
    "f06": Chain(_sum("total"), _first_group_quantity, 1 << 24, False,
                 "total: the product's volume, plus the first group's quantity per record"),
}


def chained(feed: str) -> bool:
    """Whether the records of ``feed`` carry a running count that :func:`check` follows."""
    return feed in CHAINS


@dataclass(frozen=True)
class Break:
    """Records of ``code`` are missing before row ``index`` (0-based, over every row checked):
    ``missing`` of them, or None when the chain cannot count them."""

    code: str
    index: int
    missing: Optional[int]


@dataclass(frozen=True)
class Repeat:
    """Row ``index`` of ``code`` is not after the product's latest row: it came before."""

    code: str
    index: int


@dataclass
class Report:
    """What the chains of one feed's rows showed."""

    feed: str
    rows: int = 0
    breaks: List[Break] = field(default_factory=list)
    repeats: List[Repeat] = field(default_factory=list)
    #: rows without a count to check (a field missing from a record cut short)
    unchecked: int = 0

    @property
    def ok(self) -> bool:
        """No break and no repeat."""
        return not self.breaks and not self.repeats


class Checker:
    """The chains of one feed's rows, checked as they are added; ValueError for a feed that
    has no chain."""

    def __init__(self, feed: str) -> None:
        if feed not in CHAINS:
            raise ValueError(f"the records of {feed!r} carry no running count "
                             f"(feeds with one: {', '.join(CHAINS)})")
        self.feed = feeds.get(feed)
        self.chain = CHAINS[feed]
        self._last: Dict[str, int] = {}
        self._report = Report(feed)

    @property
    def report(self) -> Report:
        r = self._report
        return Report(r.feed, r.rows, list(r.breaks), list(r.repeats), r.unchecked)

    def add(self, data: Any) -> "Checker":
        """Check more rows (any form the module takes); returns the checker."""
        chain, last, report = self.chain, self._last, self._report
        half = chain.modulus // 2
        for row in self._rows(data):
            index = report.rows
            report.rows += 1
            code = str(row.get("code"))
            position, step = chain.position(row), chain.step(row)
            if position is None or step is None:
                report.unchecked += 1
                continue
            previous = last.get(code)
            if previous is None:
                last[code] = position
                continue
            ahead = (position - previous) % chain.modulus
            if ahead == step:
                last[code] = position
            elif ahead == 0 or ahead > half:
                report.repeats.append(Repeat(code, index))
            else:
                missing = ahead - step if chain.counts_records and ahead > step else None
                report.breaks.append(Break(code, index, missing))
                last[code] = position
        return self

    def _rows(self, data: Any) -> Iterator[Row]:
        if isinstance(data, (str, Mapping)) or _is_table(data):
            data = [data]
        for item in data:
            if isinstance(item, Mapping):
                yield item
            elif isinstance(item, str):
                yield dict(self.feed.split(item))
            elif _is_table(item):
                yield from _table_rows(item)
            elif isinstance(getattr(item, "text", None), str):
                yield dict(self.feed.split(item.text))
            elif getattr(item, "batch", None) is not None:
                yield from _table_rows(item.batch)
            else:
                raise TypeError(f"not a row of {self.feed.name}: {type(item).__name__}")


def _is_table(data: Any) -> bool:
    return any(hasattr(data, name) for name in ("to_pydict", "to_pylist", "to_dicts"))


def _table_rows(table: Any) -> Iterable[Row]:
    if hasattr(table, "to_pylist"):            # pyarrow
        out: List[Row] = table.to_pylist()
        return out
    if hasattr(table, "to_dicts"):             # polars
        dicts: List[Row] = table.to_dicts()
        return dicts
    return rows.records(table)                 # the channel's own batches


def check(feed: str, data: Any) -> Report:
    """The breaks and repeats of the rows of ``feed`` in ``data``, per product; ValueError when
    ``feed`` has no chain (see :func:`chained`)."""
    return Checker(feed).add(data).report
