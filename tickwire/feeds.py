"""The feed registry of the Python tooling: every feed's name, product type, record rule and the
named, typed fields of its line.

The order of the feeds and their record facts (size, largest size, how the body length is found,
whether a zero sequence number skips a record, whether the line carries the product code) come
from the ``channel`` module, which publishes its own registry as ``channel._feed_rules``; this
module adds what only the tooling needs: the product type that selects the feed, and the fields
of its line in line order.

Field kinds: ``integer`` (decimal digits, leading zeros may stay), ``price`` (a decimal number
with a point, possibly signed), ``time`` (a time of day), ``date`` (a date text), ``text``
(anything else) and ``repeated group`` (a run of member fields repeated a fixed number of times,
or as often as the line holds).
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import channel

INTEGER = "integer"
PRICE = "price"
TIME = "time"
DATE = "date"
TEXT = "text"
GROUP = "repeated group"
KINDS = (INTEGER, PRICE, TIME, DATE, TEXT, GROUP)

#: how the product code appears in the line
CODE_AS_IS = "as is"
CODE_NO_TRAILING_X = "trailing X removed"
CODE_NO_LEADING_ZEROS = "leading zeros removed"

ITEM_MAP_BITS = 16


@dataclass(frozen=True)
class Field:
    """One field of a feed's line (or a repeated group of them)."""

    name: str
    kind: str
    doc: str
    #: a group's fields, in line order
    members: Tuple["Field", ...] = ()
    #: a group: how many times it repeats; None: as often as the line holds
    repeat: Optional[int] = None
    #: a group that is either there whole or missing (the line's length tells)
    optional: bool = False
    #: present only when this bit of the line's item map is set
    flag_bit: Optional[int] = None

    @property
    def width(self) -> Optional[int]:
        """Line fields taken when present; None when the line decides."""
        if self.kind != GROUP:
            return 1
        if self.repeat is None:
            return None
        return self.repeat * len(self.members)


@dataclass(frozen=True)
class Feed:
    """A feed: the ``Channel`` method of that name decodes it."""

    name: str
    #: the product type text that selects this feed
    ptype: str
    #: record size, or the head size of a variable record
    size: int
    #: the largest record the client frames
    max_size: int
    #: "fixed", "count_byte" or "count_digits": how the body length is found
    body: str
    #: a zero sequence number skips the record instead of ending the stream
    zero_skips: bool
    #: the line carries the product code (field ``code``)
    uses_code: bool
    doc: str
    fields: Tuple[Field, ...]
    #: how the product code appears in the line (see ``CODE_*``)
    code_form: str = CODE_AS_IS
    #: for the two format-3 feeds: the record type text that yields a line
    record_type: Optional[str] = None
    #: seconds without a byte after which a live connection counts as lost (a Session's stall)
    stall: float = 5.0

    def line_code(self, code: str) -> str:
        """``code`` as this feed's lines show it."""
        if self.code_form == CODE_NO_TRAILING_X:
            return code.rstrip("X")
        if self.code_form == CODE_NO_LEADING_ZEROS:
            return code.lstrip("0")
        return code

    @property
    def code_index(self) -> Optional[int]:
        """Index of the product code among the line's comma-separated texts (-1: last)."""
        if not self.uses_code:
            return None
        names = [f.name for f in self.fields]
        at = names.index("code")
        return at if at == 0 else -1 if at == len(names) - 1 else at

    def split(self, line: str) -> List[Tuple[str, str]]:
        """The line as (field name, text) pairs, in line order; group members are named
        ``group[i].member``. ValueError when the line does not have this feed's fields."""
        return _split(self, line)


def _f(name: str, kind: str, doc: str, flag_bit: Optional[int] = None) -> Field:
    return Field(name, kind, doc, flag_bit=flag_bit)


def _group(name: str, doc: str, members: Sequence[Field], repeat: Optional[int] = None,
           optional: bool = False) -> Field:
    return Field(name, GROUP, doc, tuple(members), repeat, optional)


_CODE = _f("code", TEXT, "product code")
_TIME4 = "hh:mm:ss.ffff00 (ten-thousandths of a second, then 00)"
_TIME6 = "hh:mm:ss.ffffff"
_PRICE_QTY = (_f("price", PRICE, "scaled by the product's exponent"),
              _f("quantity", INTEGER, "unsigned"))

# Field lists per feed name; the feed order itself is the channel module's.
_FIELDS: Dict[str, Tuple[Field, ...]] = {
    "i080": (
        _CODE,
        _f("time", TIME, _TIME4),
        _group("book", "ten entries", [_PRICE_QTY[0], _f("quantity", INTEGER,
               "low 15 bits of the value (bit 15 is a flag that never shows)")], repeat=10),
        _group("derived", "two derived entries, present when the record flags them",
               [_PRICE_QTY[0], _f("quantity", INTEGER, "all 16 bits")], repeat=2, optional=True),
        _f("side", TEXT, "one character"),
    ),
    "i020": (
        _CODE,
        _f("match_time", TIME, _TIME4),
        _f("send_time", TIME, _TIME4),
        _f("price", PRICE, "scaled by the product's exponent"),
        _f("volume", INTEGER, "the trade's volume"),
        _f("matches", INTEGER, "one byte"),
        _f("total_volume", INTEGER, "running total"),
        _f("buy_count", INTEGER, "running total"),
        _f("sell_count", INTEGER, "running total"),
        _f("side", TEXT, "one character"),
    ),
    "i030": (
        _CODE,
        _f("time", TIME, _TIME4),
        _f("const_0", INTEGER, "always 0"),
        _f("const_2", INTEGER, "always 2"),
        _f("const_36", INTEGER, "always 36"),
        _f("number1", INTEGER, "eight digits, leading zeros kept"),
        _f("number2", INTEGER, "eight digits, leading zeros kept"),
        _f("number3", INTEGER, "eight digits, leading zeros kept"),
        _f("number4", INTEGER, "eight digits, leading zeros kept"),
    ),
    "i060": (
        _CODE,
        _f("time", TIME, _TIME4),
        _f("const_1", INTEGER, "always 1"),
        _f("const_3", INTEGER, "always 3"),
        _f("const_17", INTEGER, "always 17"),
        _f("item_map", TEXT, "sixteen binary digits, bit 15 first; bits 0, 4, 5 flag the fields below"),
        _f("price", PRICE, "present when bit 0 is set", flag_bit=0),
        _f("second_time", TIME, _TIME6 + "; present when bit 4 is set", flag_bit=4),
        _f("raw", TEXT, "eight bytes as a b'...' literal; present when bit 5 is set", flag_bit=5),
    ),
    "i021": (
        _CODE,
        _f("price1", PRICE, "signed"),
        _f("price2", PRICE, "signed"),
        _f("price3", PRICE, "signed"),
        _f("time", TIME, _TIME4),
    ),
    "kbar": (
        _f("label", TEXT, "the bar's label, 19 characters as sent (the simulator: YYYY/MM/DD HH:MM:SS)"),
        _f("open", PRICE, ""),
        _f("high", PRICE, ""),
        _f("low", PRICE, ""),
        _f("close", PRICE, ""),
        _f("volume", INTEGER, "leading zeros removed (empty for 0)"),
        _CODE,
    ),
    "f06": (
        _CODE,
        _f("time", TIME, "hhmmssffffff, twelve digits, no separators"),
        _f("total", INTEGER, "three-byte integer"),
        _group("groups", "eleven price groups", _PRICE_QTY, repeat=11),
        _f("try_flag", INTEGER, "0 or 1"),
    ),
    "f03": (
        _f("date", DATE, "six digits"),
        _f("count", INTEGER, "number of values"),
        _group("values", "count values", [_f("value", PRICE, "in hundredths")]),
    ),
    "f04": (
        _CODE,
        _f("date", DATE, "six digits"),
        _f("type", INTEGER, "two digits"),
        _group("values", "as many as the record counts",
               [_f("value", INTEGER, "eight digits, leading zeros kept, unscaled")]),
    ),
    "ohl": (
        _CODE,
        _f("time", TIME, _TIME6),
        _f("open", PRICE, ""),
        _f("high", PRICE, ""),
        _f("low", PRICE, ""),
    ),
}
_FIELDS["f03_tpex"] = _FIELDS["f03"]

_CODE_FORMS = {"i030": CODE_NO_LEADING_ZEROS, "i060": CODE_NO_TRAILING_X}
#: stall defaults other than the tick feeds' few seconds: one-minute bars come once a minute per
#: product, the format-3 and format-4 statistics now and then
_STALLS = {"kbar": 180.0, "f03": 60.0, "f03_tpex": 60.0, "f04": 60.0}
_RECORD_TYPES = {"f03": "01", "f03_tpex": "02"}


def _load(rules: Mapping[str, Mapping[str, object]]) -> Tuple[Feed, ...]:
    if set(rules) != set(_FIELDS):
        raise ImportError(f"the channel module's feeds {sorted(rules)} are not the tooling's "
                          f"{sorted(_FIELDS)}: reinstall tickwire")
    out = []
    for name, rule in rules.items():
        out.append(Feed(
            name=name, ptype=name.upper(),
            size=int(rule["size"]), max_size=int(rule["max_size"]),  # type: ignore[call-overload]
            body=str(rule["body"]), zero_skips=bool(rule["zero_skips"]),
            uses_code=bool(rule["uses_code"]), doc=str(rule["doc"]),
            fields=_FIELDS[name], code_form=_CODE_FORMS.get(name, CODE_AS_IS),
            record_type=_RECORD_TYPES.get(name), stall=_STALLS.get(name, Feed.stall)))
    return tuple(out)


#: every feed, in the order the channel module defines them
FEEDS: Tuple[Feed, ...] = _load(getattr(channel, "_feed_rules"))  # private: not in the stubs
NAMES: Tuple[str, ...] = tuple(f.name for f in FEEDS)
_BY_NAME: Dict[str, Feed] = {f.name: f for f in FEEDS}
_BY_PTYPE: Dict[str, Feed] = {f.ptype: f for f in FEEDS}
#: product type text -> feed name
FEED_OF_PTYPE: Dict[str, str] = {f.ptype: f.name for f in FEEDS}
PTYPES: Tuple[str, ...] = tuple(FEED_OF_PTYPE)


def get(name: str) -> Feed:
    """The feed called ``name`` (KeyError when there is none)."""
    return _BY_NAME[name]


def of_ptype(ptype: str) -> Optional[Feed]:
    """The feed a product type selects, or None for a type the registry does not know."""
    return _BY_PTYPE.get(ptype)


# -- splitting a line into its fields -------------------------------------------------------------

def _flat(prefix: str, group: Field, times: int) -> Iterator[str]:
    for i in range(times):
        for member in group.members:
            yield f"{prefix}[{i}].{member.name}"


def _split(feed: Feed, line: str) -> List[Tuple[str, str]]:
    texts = line.split(",")
    fields = feed.fields
    has_elastic = any(f.width is None or f.optional for f in fields)
    if not has_elastic and fields[-1].kind == TEXT and not any(f.flag_bit is not None for f in fields[:-1]):
        # the last text field may itself hold commas
        fixed = len(fields) - 1
        if len(texts) > fixed:
            texts = texts[:fixed] + [",".join(texts[fixed:])]
    out: List[Tuple[str, str]] = []
    pos = 0
    item_map: Optional[str] = None
    for n, f in enumerate(fields):
        if f.flag_bit is not None:
            if item_map is None or len(item_map) != ITEM_MAP_BITS:
                raise ValueError(f"{feed.name}: no item map before {f.name}")
            if item_map[ITEM_MAP_BITS - 1 - f.flag_bit] != "1":
                continue
            if n == len(fields) - 1 and f.kind == TEXT:
                out.append((f.name, ",".join(texts[pos:])))  # a raw field may hold commas
                pos = len(texts)
                continue
        if f.kind != GROUP:
            if pos >= len(texts):
                raise ValueError(f"{feed.name}: the line ends before {f.name}")
            out.append((f.name, texts[pos]))
            if f.name == "item_map":
                item_map = texts[pos]
            pos += 1
            continue
        rest = sum(g.width or 0 for g in fields[n + 1:])
        available = len(texts) - pos - rest
        per = len(f.members)
        if f.repeat is None:
            if available < 0 or available % per:
                raise ValueError(f"{feed.name}: {available} texts do not make whole {f.name} groups")
            times = available // per
        elif f.optional and available == 0:
            times = 0
        else:
            times = f.repeat
        names = list(_flat(f.name, f, times))
        if pos + len(names) > len(texts):
            raise ValueError(f"{feed.name}: the line ends inside {f.name}")
        out.extend(zip(names, texts[pos:pos + len(names)]))
        pos += len(names)
    if pos != len(texts):
        raise ValueError(f"{feed.name}: {len(texts) - pos} texts more than the fields")
    return out


# -- documentation --------------------------------------------------------------------------------

def _describe(f: Field) -> Tuple[str, str]:
    if f.kind != GROUP:
        return f.name, f.kind
    times = "n" if f.repeat is None else str(f.repeat)
    inner = ", ".join(f"{m.name} ({m.kind})" for m in f.members)
    optional = ", optional" if f.optional else ""
    return f.name, f"{GROUP} ×{times}{optional}: {inner}"


def markdown_table() -> str:
    """The README's table of every feed's fields and types, in line order."""
    rows = ["| feed | product type | fields of the line, in order (type) |", "|---|---|---|"]
    for feed in FEEDS:
        parts = []
        for f in feed.fields:
            name, kind = _describe(f)
            if f.flag_bit is not None:
                kind += f", if bit {f.flag_bit}"
            parts.append(f"{name} ({kind})")
        rows.append(f"| `{feed.name}` | `{feed.ptype}` | {'; '.join(parts)} |")
    return "\n".join(rows) + "\n"
