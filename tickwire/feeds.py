"""The feed registry of the Python tooling: every feed's name, product type, record rule and the
named, typed fields of its line.

Everything but the product type and the stall time comes from the ``channel`` module, which
publishes its own registry as ``channel._feed_rules``: the order of the feeds, their record facts
(size, largest size, how the body length is found, whether a zero sequence number skips a
record, whether and how the line carries the product code) and the fields of each line in line
order, with their types, meanings, item-map bits and group shapes.

Field kinds: ``integer`` (decimal digits, leading zeros may stay), ``price`` (a decimal number
with a point, possibly signed), ``time`` (a time of day), ``date`` (a date text), ``text``
(anything else), ``bytes`` (raw bytes, shown in the line as a bytes literal) and ``repeated
group`` (a run of member fields repeated a fixed number of times, or as often as the line
holds). Every name is an SQL identifier; the members of a group are named
``<item><i>_<member>`` (``entry0_price``), or ``<item><i>`` for a group of one member.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple, Union

import channel

INTEGER = "integer"
PRICE = "price"
TIME = "time"
DATE = "date"
TEXT = "text"
BYTES = "bytes"
GROUP = "repeated group"
KINDS = (INTEGER, PRICE, TIME, DATE, TEXT, BYTES, GROUP)

#: how the product code appears in the line
CODE_AS_IS = "as is"
CODE_NO_TRAILING_X = "trailing X removed"
CODE_NO_LEADING_ZEROS = "leading zeros removed"

ITEM_MAP_BITS = 16
#: the most repetitions a group whose count the line decides can have (a count byte)
MAX_REPEAT = 255
#: every name a user sees matches this
IDENTIFIER = r"[a-z_][a-z0-9_]*"


@dataclass(frozen=True)
class Field:
    """One field of a feed's line (or a repeated group of them)."""

    name: str
    kind: str
    #: what the field means, one sentence
    doc: str
    #: a group's fields, in line order
    members: Tuple["Field", ...] = ()
    #: a group: how many times it repeats; None: as often as the line holds
    repeat: Optional[int] = None
    #: a group that is either there whole or missing (the line's length tells)
    optional: bool = False
    #: present only when this bit of the line's item map is set
    flag_bit: Optional[int] = None
    #: a group: the name of one repetition, which its members' names start with
    item: Optional[str] = None
    #: a group that batches hold as one list column (else one column per member and repetition)
    list_column: bool = False
    #: index of the field's first text in the line; None when the fields before it vary in width
    at: Optional[int] = None

    @property
    def width(self) -> Optional[int]:
        """Line fields taken when present; None when the line decides."""
        if self.kind != GROUP:
            return 1
        if self.repeat is None:
            return None
        return self.repeat * len(self.members)

    def member_name(self, i: Union[int, str], member: "Field") -> str:
        """The name of a group member's ``i``-th text: ``<item><i>_<member>``, or ``<item><i>``
        for a group of one member."""
        base = f"{self.item}{i}"
        return base if len(self.members) == 1 else f"{base}_{member.name}"

    def texts(self, times: int) -> Iterator[Tuple[str, "Field"]]:
        """(name, member) of each text of ``times`` repetitions of this group, in line order."""
        for i in range(times):
            for member in self.members:
                yield self.member_name(i, member), member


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
    #: the field that carries the record's time of day, or None
    event_time: Optional[str] = None
    #: fields whose value is the same in every line: name -> value
    constants: Mapping[str, int] = field(default_factory=dict)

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
        ``<item><i>_<member>`` (see ``Field.member_name``). ValueError when the line does not
        have this feed's fields."""
        return _split(self, line)

    def field_of(self, name: str) -> Optional[Field]:
        """The field (a group's member for a member's name) of a name ``split`` gives, or None."""
        return _leaves(self).get(name)


def _field(rule: Mapping[str, Any]) -> Field:
    members = tuple(_field(m) for m in rule.get("members", ()))
    return Field(name=str(rule["name"]), kind=str(rule["type"]), doc=str(rule["doc"]), members=members,
                 repeat=rule.get("repeat"), optional=bool(rule.get("optional", False)),
                 flag_bit=rule["flag_bit"], item=rule.get("item"),
                 list_column=rule.get("columns") == "list", at=rule["at"])


#: stall defaults other than the tick feeds' few seconds: one-minute bars come once a minute per
#: product, the format-3 and format-4 statistics now and then
_STALLS = {"kbar": 180.0, "f03": 60.0, "f03_tpex": 60.0, "f04": 60.0}


def _load(rules: Mapping[str, Mapping[str, Any]]) -> Tuple[Feed, ...]:
    out = []
    for name, rule in rules.items():
        out.append(Feed(
            name=name, ptype=name.upper(),
            size=int(rule["size"]), max_size=int(rule["max_size"]),
            body=str(rule["body"]), zero_skips=bool(rule["zero_skips"]),
            uses_code=bool(rule["uses_code"]), doc=str(rule["doc"]),
            fields=tuple(_field(f) for f in rule["fields"]), code_form=str(rule["code_form"]),
            record_type=rule["record_type"], stall=_STALLS.get(name, Feed.stall),
            event_time=rule["event_time"], constants=dict(rule["constants"])))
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


def names(feed: Feed) -> Iterator[str]:
    """Every name ``feed.split`` may give, in line order (a group whose count the line decides
    with ``MAX_REPEAT`` repetitions)."""
    return iter(_leaves(feed))


_LEAVES: Dict[str, Dict[str, Field]] = {}


def _leaves(feed: Feed) -> Dict[str, Field]:
    leaves = _LEAVES.get(feed.name)
    if leaves is None:
        leaves = {}
        for f in feed.fields:
            if f.kind == GROUP:
                leaves.update(f.texts(MAX_REPEAT if f.repeat is None else f.repeat))
            else:
                leaves[f.name] = f
        _LEAVES[feed.name] = leaves
    return leaves


# -- splitting a line into its fields -------------------------------------------------------------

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
            if n == len(fields) - 1 and f.kind in (TEXT, BYTES):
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
        flat = [name for name, _ in f.texts(times)]
        if pos + len(flat) > len(texts):
            raise ValueError(f"{feed.name}: the line ends inside {f.name}")
        out.extend(zip(flat, texts[pos:pos + len(flat)]))
        pos += len(flat)
    if pos != len(texts):
        raise ValueError(f"{feed.name}: {len(texts) - pos} texts more than the fields")
    return out
