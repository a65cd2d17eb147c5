"""The typed values of a line entry (its ``v`` field) and the fields of a gap entry.

``v`` is a compact JSON array of the line's fields in line order: integers as numbers, prices as
floats, times, dates and texts as strings, an empty or unreadable number as null; the members of a
repeated group are flattened in place, as ``Feed.split`` names them.

The stream command's lines come with their typed values (the feed generator's ``values=True``:
the row a batch holds for the same record, decoded from its bytes): ``Values.row_json`` writes
``v`` from that row by a plan made once per feed, a time shown as the line shows it. A line
without them (a library caller's own text) is read back from its text (``Values.json``)."""
from __future__ import annotations

import dataclasses
import json
import operator
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple

from tickwire import feeds

if TYPE_CHECKING:
    from tickwire.session import Gap

#: one encoder, made once: json.dumps with its own separators builds a new one every call
JSON = json.JSONEncoder(separators=(",", ":")).encode

Convert = Callable[[str], Any]


#: ``f(x)``, in C where the interpreter has it (3.11): one value of a line in map()
_call: Callable[[Convert, str], Any] = getattr(operator, "call", lambda f, x: f(x))

#: a text stays as it is: str() of a str is the same object
_CONVERT: Dict[str, Convert] = {
    feeds.INTEGER: int, feeds.PRICE: float, feeds.TIME: str, feeds.DATE: str,
    feeds.TEXT: str, feeds.BYTES: str}
#: the JSON of a converted value in a %-template (a text goes into its quotes as it is)
_TEMPLATE: Dict[Convert, str] = {int: "%d", float: "%r"}


def _safe(convert: Convert, text: str) -> Any:
    try:
        return convert(text)
    except ValueError:
        return None


def _verbatim(line: str) -> bool:
    """Whether every text of the line goes into a JSON string as it is (nothing to escape)."""
    return '"' not in line and "\\" not in line and line.isprintable()


class Layout:
    """The fields of the lines with a given number of texts: their names, conversions, and a
    %-template of their JSON array."""

    __slots__ = ("names", "converts", "template")

    def __init__(self, names: List[str], converts: List[Convert]) -> None:
        self.names = names
        self.converts = converts
        self.template = "[" + ",".join(_TEMPLATE.get(c, '"%s"') for c in converts) + "]"

    def pick(self, texts: List[str]) -> Tuple[Any, ...]:
        """The values for the template: the numbers converted, the texts as they are."""
        return tuple(map(_call, self.converts, texts))


class Values:
    """A feed's lines as typed values and named fields. For feeds whose layout the number of
    texts decides (no flagged fields), the layout is kept by that number, so that a plain line's
    ``v`` costs its number conversions and one formatting."""

    def __init__(self, feed: feeds.Feed) -> None:
        self.feed = feed
        self._cacheable = not any(f.flag_bit is not None for f in feed.fields)
        self._layouts: Dict[int, Layout] = {}
        self._row_plan = row_plan(feed)

    def _layout(self, line: str) -> Tuple[Layout, List[str]]:
        pairs = self.feed.split(line)
        names = [n for n, _ in pairs]
        texts = [t for _, t in pairs]
        kinds = [self._kind(n) for n in names]
        layout = Layout(names, [_CONVERT[k] for k in kinds])
        if self._cacheable and len(texts) == line.count(",") + 1:
            self._layouts[len(texts)] = layout
        return layout, texts

    def _kind(self, name: str) -> str:
        f = self.feed.field_of(name)
        return feeds.TEXT if f is None else f.kind

    def _find(self, line: str) -> Tuple[Optional[Layout], List[str]]:
        texts = line.split(",")
        layout = self._layouts.get(len(texts))
        if layout is not None:
            return layout, texts
        try:
            return self._layout(line)
        except ValueError:
            return None, [line]   # not this feed's line

    def values(self, line: str) -> List[Any]:
        """The typed values, in line order (a line that is not the feed's: itself, as text)."""
        layout, texts = self._find(line)
        if layout is None:
            return texts
        return [_safe(c, t) for c, t in zip(layout.converts, texts)]

    def names(self, line: str) -> List[str]:
        layout, _ = self._find(line)
        return ["line"] if layout is None else layout.names

    def row_json(self, row: Tuple[Any, ...]) -> str:
        """``v`` of a line from its typed values (the feed generator's, ``Batch.to_rows()``'s
        tuple for its record): no reading of the line's text."""
        return JSON(self._row_plan(row))

    def json(self, line: str) -> str:
        """The line's values as a compact JSON array (ASCII when the line is)."""
        layout, texts = self._find(line)
        if layout is not None and len(texts) == len(layout.converts) and _verbatim(line):
            try:
                text = layout.template % layout.pick(texts)
                if "inf" not in text and "nan" not in text:
                    return text   # else a float too large: json's spelling, below
            except (ValueError, OverflowError):
                pass  # an unreadable number: null, below
        return JSON(self.values(line))


#: time fields whose line shows the twelve digits hhmmssffffff (the others: hh:mm:ss.ffffff)
COMPACT_TIMES = frozenset({("f06", "time")})

#: a row's values in line order, as a list for ``JSON``
RowPlan = Callable[[Tuple[Any, ...]], List[Any]]


def _time_text(t: Any) -> Any:
    return None if t is None else t.isoformat("microseconds")


def _compact_time_text(t: Any) -> Any:
    return None if t is None else "%02d%02d%02d%06d" % (t.hour, t.minute, t.second, t.microsecond)


def _text_of(kind: str, feed: str, name: str) -> Optional[Convert]:
    """How a row's value of that kind shows in ``v`` when not as it is (None: as it is)."""
    if kind == feeds.TIME:
        return _compact_time_text if (feed, name) in COMPACT_TIMES else _time_text
    if kind == feeds.BYTES:
        return lambda b: None if b is None else repr(b)   # the line's bytes literal
    return None


def row_plan(feed: feeds.Feed) -> RowPlan:
    """The function giving a row's values (``Batch.to_rows()``'s tuple) in line order, as
    ``v`` holds them: flattened groups, the fields the item map leaves out left out, an
    optional group that is missing left out, times and bytes as the line's text."""
    fields = feed.fields
    plain = all(f.kind != feeds.GROUP and f.flag_bit is None for f in fields)
    if plain:
        # one column a field, in line order (a line without the code: a last seq column)
        width = len(fields)
        texts = [(i, c) for i, f in enumerate(fields)
                 for c in [_text_of(f.kind, feed.name, f.name)] if c is not None]

        def plan(row: Tuple[Any, ...]) -> List[Any]:
            out = list(row[:width])
            for i, convert in texts:
                out[i] = convert(out[i])
            return out
        return plan
    steps: List[Callable[[Tuple[Any, ...], List[Any], Any], None]] = []
    col = 0
    item_map_col: Optional[int] = None
    for f in fields:
        at = col
        if f.kind == feeds.GROUP and f.list_column:
            members = [m.name for m in f.members]
            if len(members) == 1:
                steps.append(lambda row, out, bits, at=at: out.extend(row[at] or ()))
            else:
                steps.append(lambda row, out, bits, at=at, members=members: out.extend(
                    item[m] for item in row[at] or () for m in members))
            col += 1
            continue
        if f.kind == feeds.GROUP:
            n = (f.repeat or 0) * len(f.members)
            converts = [_text_of(m.kind, feed.name, m.name) for _, m in f.texts(f.repeat or 0)]
            assert not any(converts), "a flattened group of times or bytes"
            if f.optional:
                steps.append(lambda row, out, bits, at=at, n=n: out.extend(row[at:at + n])
                             if any(v is not None for v in row[at:at + n]) else None)
            else:
                steps.append(lambda row, out, bits, at=at, n=n: out.extend(row[at:at + n]))
            col += n
            continue
        if f.name == "item_map":
            item_map_col = at
        convert = _text_of(f.kind, feed.name, f.name)
        if f.flag_bit is not None:
            assert item_map_col is not None, f"{feed.name}: a flagged field before the item map"
            mask = 1 << f.flag_bit
            steps.append(lambda row, out, bits, at=at, mask=mask, c=convert: out.append(
                (row[at] if c is None else c(row[at]))) if bits & mask else None)
        elif convert is None:
            steps.append(lambda row, out, bits, at=at: out.append(row[at]))
        else:
            steps.append(lambda row, out, bits, at=at, c=convert: out.append(c(row[at])))
        col += 1

    def grouped(row: Tuple[Any, ...]) -> List[Any]:
        out: List[Any] = []
        bits = 0
        if item_map_col is not None and row[item_map_col] is not None:
            bits = int(row[item_map_col], 2)
        for step in steps:
            step(row, out, bits)
        return out
    return grouped


def gap_fields(gap: "Gap") -> Dict[str, Any]:
    return dataclasses.asdict(gap)
