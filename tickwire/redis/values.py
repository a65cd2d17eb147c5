"""The typed values of a line entry (its ``v`` field) and the fields of a gap entry.

``v`` is a compact JSON array of the line's fields in line order: integers as numbers, prices as
floats, times, dates and texts as strings, an empty or unreadable number as null; the members of a
repeated group are flattened in place, as ``Feed.split`` names them.

The stream command's lines come with their typed values (the feed generator's ``values=True``:
the row a batch holds for the same record, decoded from its bytes): ``Values.row_json`` writes
``v`` from that row natively (``channel._values_json``, a plan made once per feed), a time shown
as the line shows it. Where the line says less than the record, ``v`` says what the row says: a
field the line drops (a record cut short) is null in its place, an unreadable time is null, and
a K-bar count of 0 (an empty text in the line) is 0. A line put without values (a library
caller's own text) is read back from its text (``Values.json``), where such a line gives
the line itself as its one value."""
from __future__ import annotations

import dataclasses
import functools
import json
import operator
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple

import channel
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
        self._row_json = functools.partial(channel._values_json, feed.name)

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

    def names_of(self, line: str, count: int) -> List[str]:
        """The names of a line's ``count`` values in ``v``: the line's own, or, for a line
        that drops fields its values keep (a record cut short), the names of the feed's whole
        line with that many values, when its fields have one layout (no flagged fields, no
        group whose count the line decides); else the line's own."""
        names = self.names(line)
        if len(names) == count:
            return names
        for whole in self._whole_layouts():
            if len(whole) == count:
                return whole
        return names

    def _whole_layouts(self) -> List[List[str]]:
        """The names of the feed's whole lines (with and without an optional group), for a
        feed of one layout; none for the others."""
        fields = self.feed.fields
        if any(f.flag_bit is not None or (f.kind == feeds.GROUP and f.repeat is None)
               for f in fields):
            return []
        out: List[List[str]] = [[], []]   # with every group, and without the optional ones
        for f in fields:
            names = ([n for n, _ in f.texts(f.repeat or 0)] if f.kind == feeds.GROUP
                     else [f.name])
            out[0] += names
            if not f.optional:
                out[1] += names
        return out

    def row_json(self, row: Tuple[Any, ...]) -> str:
        """``v`` of a line from its typed values (the feed generator's, ``Batch.to_rows()``'s
        tuple for its record): no reading of the line's text."""
        return self._row_json(row)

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


def gap_fields(gap: "Gap") -> Dict[str, Any]:
    return dataclasses.asdict(gap)
