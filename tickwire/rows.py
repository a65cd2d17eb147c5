"""Records of typed batches as text: the ``csv`` and ``jsonl`` output of ``tickwire stream``.

The values come from the batch's own columns (``to_pydict()``, no Arrow library needed): one
fixed set of columns per feed, the batch's. csv has a header row of the column names, an empty
cell for a null, a list column as one cell of JSON text, and quotes any cell that holds a comma,
a quote or a line break. jsonl has one object per record with typed values: numbers, texts,
``null``, times of day as ``HH:MM:SS.ffffff``, list columns as arrays. Both show a bytes value
as the line does, as a bytes literal (``b'...'``)."""
from __future__ import annotations

import datetime
import json
import math
from typing import Any, Callable, Dict, Iterator, List, Optional, Protocol

#: the output formats of ``tickwire stream``; ``text`` is the modules' own lines
FORMATS = ("text", "csv", "jsonl")

_NEEDS_QUOTES = frozenset(',"\r\n')


class Batch(Protocol):
    """What is read from a batch here (``channel.Batch``)."""

    @property
    def column_names(self) -> List[str]: ...

    def to_pydict(self) -> Dict[str, List[Any]]: ...


def records(batch: Batch) -> Iterator[Dict[str, Any]]:
    """The batch's rows as {column: value}, in column order."""
    columns = batch.to_pydict()
    names = list(columns)
    for values in zip(*columns.values()):
        yield dict(zip(names, values))


def json_value(value: Any) -> Any:
    """A column value as JSON can hold it (a non-finite float has no JSON number: null)."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, datetime.time):
        return value.isoformat(timespec="microseconds")
    if isinstance(value, bytes):
        return repr(value)  # the line's text of it
    if isinstance(value, list):
        return [json_value(v) for v in value]
    if isinstance(value, dict):
        return {k: json_value(v) for k, v in value.items()}
    return value


def csv_cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, datetime.time):
        text = value.isoformat(timespec="microseconds")
    elif isinstance(value, bytes):
        text = repr(value)
    elif isinstance(value, (list, dict)):
        text = json.dumps(json_value(value), ensure_ascii=False, separators=(",", ":"))
    else:
        text = str(value)
    if _NEEDS_QUOTES.isdisjoint(text):
        return text
    return '"' + text.replace('"', '""') + '"'


def csv_line(values: List[Any]) -> str:
    return ",".join(csv_cell(v) for v in values)


def jsonl_line(record: Dict[str, Any]) -> str:
    return json.dumps({k: json_value(v) for k, v in record.items()}, ensure_ascii=False,
                      separators=(",", ":"))


def header(fmt: str, names: List[str]) -> Optional[str]:
    """The line before the records: csv's header row; none for jsonl."""
    return csv_line(list(names)) if fmt == "csv" else None


def formatter(fmt: str) -> Callable[[Dict[str, Any]], str]:
    """One record to its line in ``fmt`` (csv or jsonl)."""
    if fmt == "csv":
        return lambda record: csv_line(list(record.values()))
    if fmt == "jsonl":
        return jsonl_line
    raise ValueError(f"no record format {fmt!r}")
