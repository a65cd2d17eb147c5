"""Consumers: a feed's stream read back, alone or through a consumer group, as lines, typed
fields by name, or the records of batch entries."""
from __future__ import annotations

import dataclasses
import json
import os
import socket
import time
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generator, Iterator, List, Literal,
                    Optional, Tuple, Type, Union, overload)

from tickwire import feeds
from tickwire.redis import urls
from tickwire.redis.publisher import RECEIVE_TIME
from tickwire.redis.values import Values

if TYPE_CHECKING:
    from tickwire.session import Gap

READ_COUNT = 500                # entries per read of a consumer
READ_BLOCK_MS = 500             # a consumer's blocking read, bounded so that Ctrl-C is seen
ACK_BATCH = 100                 # taken entries acknowledged in one XACK
BACKOFF = (0.1, 5.0)            # base and cap of the waits after a lost Redis, seconds

Item = Union[str, Dict[str, Any], "Gap", Any]   # Any: a pyarrow.RecordBatch


def _decode(fields: Dict[bytes, bytes], values: Values, typed: bool) -> Item:
    gap = fields.get(b"gap")
    if gap is not None:
        from tickwire.session import Gap

        known = {f.name for f in dataclasses.fields(Gap)}
        return Gap(**{k: v for k, v in json.loads(gap).items() if k in known})
    line = fields.get(b"line", b"").decode()
    if not typed:
        return line
    raw = fields.get(b"v")
    vals = json.loads(raw) if raw is not None else values.values(line)
    out: Dict[str, Any] = dict(zip(values.names_of(line, len(vals)), vals))
    t = fields.get(b"t")
    if t is not None:
        out["_t"] = int(t)
    return out


def _batch_items(fields: Dict[bytes, bytes], typed: bool) -> Iterator[Any]:
    """A batch entry: its pyarrow.RecordBatch, or with ``typed`` one dict per row (the values by
    column name, and ``_t``, the row's receive time)."""
    pa = urls.import_arrow()
    with pa.ipc.open_stream(pa.py_buffer(fields[b"arrow"])) as reader:
        batches = list(reader)
    for rb in batches:
        if not typed:
            yield rb
            continue
        for row in rb.to_pylist():
            t = row.pop(RECEIVE_TIME, None)
            if t is not None:
                row["_t"] = t
            yield row


def _entry_items(fields: Dict[bytes, bytes], values: Values, typed: bool) -> Iterator[Any]:
    """What one entry gives the caller: a batch entry's batch or rows, else one item."""
    if b"arrow" in fields:
        return _batch_items(fields, typed)
    return iter((_decode(fields, values, typed),))


def default_consumer() -> str:
    return f"{socket.gethostname()}-{os.getpid()}"


@overload
def subscribe(url: str, feed: str, group: Optional[str] = None, consumer: Optional[str] = None,
              start: str = "$", *, fields: Literal[True], recover: bool = False,
              min_idle: float = 60.0, key: Optional[str] = None,
              on_entry: Optional[Callable[[bytes, Dict[bytes, bytes]], None]] = None,
              read_count: int = READ_COUNT,
              cluster: bool = False) -> Generator[Union[Dict[str, Any], "Gap"], None, None]: ...


@overload
def subscribe(url: str, feed: str, group: Optional[str] = None, consumer: Optional[str] = None,
              start: str = "$", fields: Literal[False] = False, recover: bool = False,
              min_idle: float = 60.0, *, key: Optional[str] = None,
              on_entry: Optional[Callable[[bytes, Dict[bytes, bytes]], None]] = None,
              read_count: int = READ_COUNT, cluster: bool = False) -> Generator[Item, None, None]: ...


@overload
def subscribe(url: str, feed: str, group: Optional[str] = None, consumer: Optional[str] = None,
              start: str = "$", fields: bool = False, recover: bool = False,
              min_idle: float = 60.0, *, key: Optional[str] = None,
              on_entry: Optional[Callable[[bytes, Dict[bytes, bytes]], None]] = None,
              read_count: int = READ_COUNT, cluster: bool = False) -> Generator[Item, None, None]: ...


def subscribe(url: str, feed: str, group: Optional[str] = None, consumer: Optional[str] = None,
              start: str = "$", fields: bool = False, recover: bool = False,
              min_idle: float = 60.0, *, key: Optional[str] = None,
              on_entry: Optional[Callable[[bytes, Dict[bytes, bytes]], None]] = None,
              read_count: int = READ_COUNT, cluster: bool = False) -> Generator[Item, None, None]:
    """The entries of a feed's stream: lines, or with ``fields=True`` dicts of typed values by
    field name (plus ``_t``, the receive time in ns); a gap entry is a :class:`tickwire.Gap`.
    A batch entry (``stream --entries batches``) is a ``pyarrow.RecordBatch`` (its columns, then
    ``receive_time``), or with ``fields=True`` one dict per row, as for lines (times of day as
    ``datetime.time``); reading them needs pyarrow.

    Without ``group`` it reads from ``start`` (``"$"``: new entries only, ``"0"``: all that are
    kept). With ``group`` it reads through the group (created at ``start`` if needed) as
    ``consumer`` (default "<host>-<pid>"); an entry is acknowledged once the caller asks for the
    next one (acknowledgements are sent in batches, and before every read), and the last one
    when the generator is closed. ``recover=True`` first claims the group's entries pending
    longer than ``min_idle`` seconds. A lost Redis is retried with backoff; a group lost with it
    is created again at the last acknowledged entry. Raises :class:`Unreachable` when Redis
    cannot be reached at the start. ``read_count`` bounds the entries fetched per read (and so
    those a group delivers to this consumer ahead of the caller); ``on_entry(id, fields)`` sees
    each raw entry before it is handed out. ``cluster=True`` (or a ``redis+cluster://`` URL)
    reads through redis-py's cluster client."""
    urls.check_url(url)
    rp = urls.import_redis()
    values = Values(feeds.get(feed))
    name = urls.stream_key(feed, key)
    consumer = consumer or default_consumer()
    lost = urls.lost_errors()
    try:
        client = urls.client(url, cluster, read_timeout=READ_BLOCK_MS / 1000 + urls.IO_TIMEOUT)
    except (rp.exceptions.RedisError,) + lost as exc:   # a cluster client connects at once
        raise urls.Unreachable(f"cannot use Redis at {urls.redact(url)}: "
                               f"{urls.scrub(str(exc), url) or type(exc).__name__}") from None
    try:
        client.ping()
    except (rp.exceptions.RedisError,) + lost as exc:
        client.close()
        raise urls.Unreachable(f"cannot use Redis at {urls.redact(url)}: "
                               f"{urls.scrub(str(exc), url) or type(exc).__name__}") from None
    try:
        if group is None:
            yield from _plain(client, name, start, values, fields, lost, on_entry, read_count)
        else:
            yield from _grouped(client, name, group, consumer, start, values, fields, recover,
                                min_idle, lost, on_entry, read_count)
    except rp.exceptions.ResponseError as exc:   # a refusal (permissions, a key of another type)
        if isinstance(exc, lost):
            raise
        raise urls.Unreachable(f"Redis at {urls.redact(url)} refused: "
                               f"{urls.scrub(str(exc), url)}") from None
    finally:
        client.close()


def _backoff(attempt: int) -> None:
    time.sleep(min(BACKOFF[1], BACKOFF[0] * 2 ** attempt))


def _plain(client: Any, name: str, start: str, values: Values, typed: bool,
           lost: Tuple[Type[BaseException], ...], on_entry: Any, read_count: int) -> Iterator[Item]:
    last = start
    if last == "$":
        # fix the position now, so that a reconnect does not skip what came meanwhile
        top = client.xrevrange(name, count=1)
        last = top[0][0].decode() if top else "0"
    attempt = 0
    while True:
        try:
            reply = client.xread({name: last}, count=read_count, block=READ_BLOCK_MS)
            attempt = 0
        except lost:
            _backoff(attempt)
            attempt += 1
            continue
        for _, entries in reply or []:
            for entry_id, entry in entries:
                last = entry_id.decode()
                if on_entry is not None:
                    on_entry(entry_id, entry)
                yield from _entry_items(entry, values, typed)


def _id(entry_id: bytes) -> Tuple[int, int]:
    ms, _, seq = entry_id.partition(b"-")
    return int(ms), int(seq or 0)


def _grouped(client: Any, name: str, group: str, consumer: str, start: str,
             values: Values, typed: bool, recover: bool, min_idle: float,
             lost: Tuple[Type[BaseException], ...], on_entry: Any, read_count: int) -> Iterator[Item]:
    rp = urls.import_redis()
    acked = start if start != "$" else None   # the last acknowledged ID
    to_ack: List[bytes] = []
    last_taken = (0, 0)

    def create() -> None:
        nonlocal acked
        at = acked
        if at is None:
            top = client.xrevrange(name, count=1)
            at = top[0][0].decode() if top else "0"
        try:
            client.xgroup_create(name, group, id=at, mkstream=True)
        except rp.exceptions.ResponseError as exc:
            if "BUSYGROUP" not in str(exc):
                raise
        acked = at

    def flush_acks() -> None:
        nonlocal acked
        if to_ack:
            client.xack(name, group, *to_ack)
            acked = to_ack[-1].decode()
            to_ack.clear()

    def claim() -> List[Any]:
        cursor = "0-0"
        out: List[Any] = []
        for _ in range(1_000_000):  # bounded: every round moves the cursor on
            res = client.xautoclaim(name, group, consumer, int(min_idle * 1000),
                                    start_id=cursor, count=read_count)
            cursor = res[0].decode() if isinstance(res[0], bytes) else str(res[0])
            out.extend(e for e in res[1] if e and e[1] is not None)
            if cursor == "0-0":
                break
        return out

    attempt = 0
    need_group = True
    claimed = not recover
    own = True     # first this consumer's own pending entries: delivered, maybe never taken
    try:
        while True:
            try:
                if need_group:
                    create()
                    need_group = False
                flush_acks()
                fresh = True
                if not claimed:
                    entries = claim()
                    claimed = True
                    fresh = False
                elif own:
                    reply = client.xreadgroup(group, consumer, {name: "0"}, count=read_count)
                    entries = [e for _, es in reply or [] for e in es if e[1] is not None]
                    if len(entries) < read_count:
                        own = False
                else:
                    reply = client.xreadgroup(group, consumer, {name: ">"}, count=read_count,
                                              block=READ_BLOCK_MS)
                    entries = [e for _, es in reply or [] for e in es]
                attempt = 0
            except lost:
                _backoff(attempt)
                attempt += 1
                own = True
                continue
            except rp.exceptions.ResponseError as exc:
                if "NOGROUP" not in str(exc):
                    raise
                need_group = True
                own = True
                continue
            for entry_id, entry in entries:
                key = _id(entry_id)
                if fresh and key <= last_taken:
                    continue  # already given to the caller (delivered again after a restart)
                last_taken = max(last_taken, key)
                # queued before it is handed out: sent at the next read, batch or close,
                # all of which come after the caller has it
                to_ack.append(entry_id)
                if on_entry is not None:
                    on_entry(entry_id, entry)
                yield from _entry_items(entry, values, typed)
                if len(to_ack) >= ACK_BATCH:
                    try:
                        flush_acks()
                    except lost:
                        pass  # sent again before the next read
    finally:
        try:
            flush_acks()
        except (lost + (rp.exceptions.RedisError,)):
            pass
