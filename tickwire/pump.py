"""The one pump: the items of :class:`tickwire.Feeds` to their outputs, until a limit.

Every command that streams (``stream``, ``demo``, ``archive``) builds a :class:`Feeds`, an
output and :class:`Limits`, and runs :func:`pump`: it counts what went out on the status line,
ends the stream at ``--count``, ``--duration`` or ``--idle-timeout``, and turns the ways a
stream ends into exit statuses. Every failure a user can act on is raised as
:class:`tickwire.errors.UserError`.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Protocol

from tickwire import exits, feeds, rows
from tickwire.errors import UserError
from tickwire.events import Batch, Line, RetriesExhausted, SessionError
from tickwire.pipeline import Feeds
from tickwire.status import ReaderGone, StatusLine, counted

#: how long a record waits in a batch for more (csv, jsonl, Redis batches): output stays live
BATCH_WAIT = 0.1
#: the most records a batch gathers (csv and jsonl)
BATCH_ROWS = 4096


@dataclass
class Limits:
    count: Optional[int] = None        # records, across every feed
    duration: Optional[float] = None   # seconds of streaming
    idle: Optional[float] = None       # seconds without a record


class Output(Protocol):
    """Where the items go. ``lines`` says whether it takes :class:`Line` items (else
    :class:`Batch` items); ``put`` writes one and returns the records it counted, never more
    than ``room`` (None: no limit). An output with a true ``values`` attribute is given the
    lines with their typed values (``Line.values``)."""

    lines: bool

    def put(self, item: Any, room: Optional[int]) -> int: ...


def product_finder(feed: feeds.Feed, products: Dict[int, Any]) -> Callable[[str], Optional[str]]:
    """Maps an output line back to its product's code, as the product table gives it."""
    at = feed.code_index
    if at is None:
        return lambda line: None  # these lines carry no product
    by_code = {feed.line_code(fmt.product): fmt.product for fmt in products.values()}
    if at == -1:
        return lambda line: by_code.get(line.rpartition(",")[2])
    if at == 0:
        return lambda line: by_code.get(line.partition(",")[0])
    return lambda line: by_code.get(line.split(",")[at])


class TextOutput:
    """The modules' lines on stdout; with several feeds, each after its feed's name and a tab."""

    lines = True

    def __init__(self, source: Feeds, status: StatusLine) -> None:
        self.source = source
        self.status = status
        self.prefix = len(source.links) > 1
        self._tables: Dict[str, Any] = {}
        self._product: Dict[str, Callable[[str], Optional[str]]] = {}

    def put(self, item: Line, room: Optional[int]) -> int:
        name = item.feed
        table = self.source.products(name)
        if self._tables.get(name) is not table:
            self._tables[name] = table
            self._product[name] = product_finder(feeds.get(name), table or {})
        text = item.text
        self.status.data(f"{name}\t{text}" if self.prefix else text, self._product[name](text))
        return 1


class RowOutput:
    """csv or jsonl rows made from the typed batches, on stdout; with several feeds (jsonl
    only: the command refuses csv) every object carries a ``feed`` key. csv's header row goes
    out before the first record, uncounted."""

    lines = False

    def __init__(self, source: Feeds, status: StatusLine, fmt: str) -> None:
        self.source = source
        self.status = status
        self.fmt = fmt
        self.tag = len(source.links) > 1
        self.to_line = rows.formatter(fmt)
        self.headed = False
        self._tables: Dict[str, Any] = {}
        self._by_code: Dict[str, Dict[str, str]] = {}

    def put(self, item: Batch, room: Optional[int]) -> int:
        name, batch = item.feed, item.batch
        feed = feeds.get(name)
        if not self.headed:
            self.headed = True
            names = [n for n in batch.column_names if n != "receive_time"]
            first = rows.header(self.fmt, names)
            if first is not None:
                self.status.header(first)
        table = self.source.products(name)
        if self._tables.get(name) is not table:
            self._tables[name] = table
            self._by_code[name] = {feed.line_code(f.product): f.product
                                   for f in (table or {}).values()}
        by_code = self._by_code.get(name, {})
        by_seq = table or {}
        count = 0
        for record in rows.records(batch):
            if room is not None and count >= room:
                break
            if "receive_time" in record:
                del record["receive_time"]
            if feed.uses_code:
                product = by_code.get(record["code"])
            else:
                seq = record.get("seq")
                fmt = by_seq.get(seq) if isinstance(seq, int) else None
                product = None if fmt is None else fmt.product
            if self.tag:
                record = {"feed": name, **record}
            self.status.data(self.to_line(record), product)
            count += 1
        return count


class Watchdog:
    """Ends the stream from the status ticker when --duration has passed or no record came for
    --idle-timeout seconds (counted from the start while none came yet): it closes the feeds,
    which ends a blocked read."""

    def __init__(self, source: Feeds, status: StatusLine, limits: Limits) -> None:
        self.source = source
        self.status = status
        self.limits = limits
        self.reason: Optional[str] = None   # "duration" or "idle"

    def show_phase(self) -> None:
        """Put the feeds' phase on the status line, as soon as it changes."""
        phase = _phase(self.source)
        if any(link.account_login for link in self.source.links):
            phase = "logging in to the account API…"
        elif phase == "connecting":
            phase = f"connecting to {self.source.target.address}…"
        elif phase == "logging in":
            phase = "logging in…"
        elif phase == "closed":
            return   # the end: the status line is about to be cleared
        if phase != self.status.phase:
            self.status.set_phase(phase)

    def __call__(self, now: float) -> None:
        status = self.status
        self.show_phase()
        if self.reason is not None:
            return
        since = status.streaming_since
        quiet = now - status.started if since is None else status.silence(now)
        if self.limits.duration is not None and since is not None \
                and now - since >= self.limits.duration:
            self.reason = "duration"
        elif self.limits.idle is not None and quiet >= self.limits.idle:
            self.reason = "idle"
        else:
            return
        self.source.close()


def _phase(source: Feeds) -> str:
    """The status line's phase: the feeds' state, or each feed's when they differ."""
    states = [(link.name, link.counters.state) for link in source.links]
    if len({state for _, state in states}) == 1:
        return states[0][1]
    return ", ".join(f"{name} {state}" for name, state in states)


def pump(source: Feeds, output: Output, status: StatusLine, limits: Limits, *,
         max_rows: int = BATCH_ROWS, max_wait: Optional[float] = BATCH_WAIT) -> int:
    """Write the items of ``source`` to ``output`` until a limit or the end of every feed;
    the exit status. Batches (for an output that takes them) have at most ``max_rows`` rows
    and wait at most ``max_wait`` seconds."""
    count = limits.count
    if count == 0:
        return exits.OK
    watchdog = Watchdog(source, status, limits)
    status.on_tick = watchdog
    for link in source.links:
        link.on_phase = watchdog.show_phase
    if output.lines:
        items: Iterator[Any] = iter(source.lines(values=getattr(output, "values", False)))
    else:
        items = iter(source.batches(max_rows=min(max_rows, count or max_rows), max_wait=max_wait))
    put = output.put
    try:
        for item in items:
            if isinstance(item, (Line, Batch)):
                if count is None:
                    put(item, None)
                elif put(item, count - status.lines) and status.lines >= count:
                    return exits.OK
    except ReaderGone:
        raise
    except RetriesExhausted as exc:
        raise UserError(str(exc), exits.RETRIES) from None
    except SessionError as exc:
        raise UserError(str(exc)) from None
    except (ValueError, KeyError, AttributeError, TypeError) as exc:
        # the module ends a stream on a record it cannot decode
        raise UserError(f"the stream ended on a bad record: {type(exc).__name__}: {exc}") from None
    finally:
        status.on_tick = None
    if watchdog.reason == "duration":
        return exits.OK
    if watchdog.reason == "idle":
        raise UserError(f"no data for {limits.idle:g} s (--idle-timeout)", exits.IDLE)
    ended = [link.ended_by for link in source.links if link.ended_by is not None]
    if source.links[0].policy.reconnect or not ended:
        return exits.OK
    if any(lost.reason == "reset" for lost in ended):
        raise UserError(f"the server reset the session after {counted(status.lines, 'line')}",
                        exits.SERVER_ENDED)
    if count is not None:
        raise UserError(f"the server ended the session after {status.lines} of {counted(count, 'line')}",
                        exits.SERVER_ENDED)
    return exits.OK


class RedisOutput:
    """Each feed to its own Redis stream, through its publisher: one entry per line, or (with
    ``batches``) one per typed batch, cut to the room left."""

    def __init__(self, publishers: Dict[str, Any], status: StatusLine, batches: bool) -> None:
        self.publishers = publishers
        self.status = status
        self.lines = not batches
        #: each line entry's ``v`` is written from the line's typed values, never its text
        self.values = self.lines

    def put(self, item: Any, room: Optional[int]) -> int:
        publisher = self.publishers[item.feed]
        if self.lines:
            publisher.put(item.text, item.receive_time, item.values)
            self.status.lines += 1
            return 1
        batch = item.batch
        n = len(batch)
        if room is not None and n > room:
            batch, n = batch._head(room), room
        publisher.put_batch(batch)
        self.status.lines += n
        return n


__all__: List[str] = ["BATCH_ROWS", "BATCH_WAIT", "Limits", "Output", "RedisOutput", "RowOutput",
                      "TextOutput", "Watchdog", "pump", "product_finder"]
