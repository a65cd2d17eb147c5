"""MkDocs hooks of the documentation site (mkdocs.yml: ``hooks``).

The feed reference (``feeds.md``) is made here at every build from the feed registry
(:mod:`tickwire.feeds`, which reads the ``channel`` module's one table): every column of every
feed with its kind, its place in the line, its Arrow type and what it means. Nothing of it is
written by hand.
"""
from __future__ import annotations

from typing import Any, Dict, List

REFERENCE = "feeds.md"

INTRO = """\
# Feed reference

Every feed of the `channel` module: its product type, its record and, for each field of its
line, in line order, the field's kind, where it stands in the comma-separated line (0 is the
first text), the type of its column in typed batches (Arrow) and what it means.

This page is made from the feed registry at every build of the documentation
(`tickwire.feeds`, which reads the `channel` module's table `channel._feed_rules`): the module's
decoders and this page cannot disagree.

Kinds: *integer* (decimal digits, leading zeros may stay), *price* (a decimal number with a
point, possibly signed: the record's value divided by ten to the product's exponent), *time* (a
time of day), *date* (six digits as sent), *bytes* (raw bytes, shown in the line as a bytes
literal `b'...'`), *text* (anything else). A repeated group repeats its member fields a fixed
number of times (×10), or as often as the line holds (×n). Every name is an SQL identifier
(`[a-z_][a-z0-9_]*`): a group member is named `<item><i>_<member>` (`entry0_price`), or
`<item><i>` for a group of one member (`value0`). `feeds.get(name).split(line)` names the fields
of a line the same way.

In batches, text columns are UTF-8 and the product code is dictionary-encoded; a field the record
lacks (a flagged field whose bit is clear, an optional group that is missing, a field past the
end of a record cut short) is null. With `receive_time=True`, batches end with an int64 column
`receive_time`: ns since the epoch at which the record's last byte was read.
"""

BODY = {
    "fixed": "fixed size",
    "count_byte": "a count byte gives the number of values that follow",
    "count_digits": "a two-digit count gives the number of values that follow",
}


def _arrow_types(feed: str) -> Dict[str, str]:
    """Column name -> Arrow type text, from an empty batch stream of the feed."""
    import channel
    import pyarrow as pa

    class Stream:
        def __init__(self, capsule: object) -> None:
            self.capsule = capsule

        def __arrow_c_stream__(self, requested_schema: object = None) -> object:
            return self.capsule

    schema = pa.RecordBatchReader.from_stream(Stream(channel._stream_of(feed, []))).schema
    out = {}
    for f in schema:
        t = f.type
        if pa.types.is_dictionary(t):
            out[f.name] = f"{t.value_type} (dictionary)"
        else:
            out[f.name] = str(t)
    return out


def _cell(text: str) -> str:
    return text.replace("|", "\\|").replace("\n", " ")


def feed_reference() -> str:
    """The whole page, as Markdown."""
    from tickwire import feeds

    parts: List[str] = [INTRO]
    parts.append("| feed | product type | record | stall time |\n|---|---|---|---|")
    for feed in feeds.FEEDS:
        size = (f"{feed.size} bytes" if feed.body == "fixed"
                else f"{feed.size} to {feed.max_size} bytes")
        parts.append(f"| [`{feed.name}`](#{feed.name}) | `{feed.ptype}` | {size} | "
                     f"{feed.stall:g} s |")
    parts.append("")
    for feed in feeds.FEEDS:
        types = _arrow_types(feed.name)
        parts.append(f"## {feed.name}\n")
        parts.append(f"{feed.doc}\n")
        facts = [f"product type `{feed.ptype}`", f"records: {BODY.get(feed.body, feed.body)}"
                 + (f", {feed.size} bytes" if feed.body == "fixed"
                    else f", {feed.size}-byte head, at most {feed.max_size} bytes")]
        if feed.uses_code:
            facts.append(f"product code in the line: {feed.code_form}")
        else:
            facts.append("no product code in the line (batches add `seq`, the record's "
                         "sequence number)")
        if feed.zero_skips:
            facts.append("a record with sequence number 0 is skipped")
        if feed.record_type is not None:
            facts.append(f"only records of type `{feed.record_type}`")
        facts.append(f"event time: `{feed.event_time}`" if feed.event_time
                     else "no time-of-day field")
        facts.append(f"stall time {feed.stall:g} s")
        parts.append("- " + "\n- ".join(facts) + "\n")
        parts.append("| field | kind | line position | Arrow type | meaning |\n|---|---|---|---|---|")
        known = 0   # the first place after the fields whose place is fixed
        for f in feed.fields:
            parts.extend(_rows(f, types, last=f is feed.fields[-1], known=known))
            if f.at is not None and f.width is not None:
                # an optional or flagged field may be missing: what follows may take its place
                known = f.at if (f.optional or f.flag_bit is not None) else f.at + f.width
        extra = [n for n in types if n not in set(feeds.names(feed))]
        for name in extra:
            if name == "seq":
                parts.append(f"| `seq` | integer | (batches only) | {types[name]} | "
                             "The record's sequence number: its product in the product table. |")
        parts.append("")
    return "\n".join(parts) + "\n"


def _position(f: Any, last: bool = False, known: int = 0) -> str:
    if f.at is None:
        if last:
            return "last"
        return f"{known} or later (after the optional fields before it)"
    return str(f.at)


def _rows(f: Any, types: Dict[str, str], last: bool, known: int) -> List[str]:
    from tickwire import feeds

    if f.kind != feeds.GROUP:
        where = _position(f, last, known)
        meaning = f.doc
        if f.flag_bit is not None and "bit" not in meaning:
            meaning += f" (only when bit {f.flag_bit} of the item map is set)"
        return [f"| `{f.name}` | {f.kind} | {where} | {types.get(f.name, '')} | {_cell(meaning)} |"]
    times = "n" if f.repeat is None else str(f.repeat)
    optional = ", optional" if f.optional else ""
    size = len(f.members)
    if f.repeat is None:
        span = "from " + _position(f) + " to the end of the line" if f.at is not None else \
            "to the end of the line"
    elif f.at is not None:
        span = f"{f.at} to {f.at + f.repeat * size - 1}"
    else:
        span = "varies"
    column = types.get(f.name, "") if f.list_column else "one column per member and repetition"
    rows = [f"| `{f.name}` | repeated group ×{times}{optional} | {span} | {column} | "
            f"{_cell(f.doc)} |"]
    for j, m in enumerate(f.members):
        name = f.member_name("<i>", m)
        if f.at is not None:
            where = (f"{f.at + j} + {size}·i" if size > 1 else f"{f.at} + i") if f.repeat != 1 \
                else str(f.at + j)
        else:
            where = "varies"
        if f.list_column:
            arrow = f"list item field `{m.name}`"
        else:
            arrow = types.get(f.member_name(0, m), "")
        reps = f" (i = 0..{f.repeat - 1})" if f.repeat is not None else ""
        rows.append(f"| `{name}`{reps} | {m.kind} | {where} | {arrow} | {_cell(m.doc)} |")
    return rows


def on_files(files: Any, config: Any) -> Any:
    """Add the generated feed reference to the site."""
    from mkdocs.structure.files import File

    files.append(File.generated(config, REFERENCE, content=feed_reference()))
    return files
