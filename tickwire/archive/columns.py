"""The archive's columns: a feed's typed batch, then ``receive_time`` (timestamp[ns, UTC]) and
``event_time`` (timestamp[us, <zone>]), and the key-value metadata of its files.

``event_time`` joins the feed's event-time field (a time of day, ``Feed.event_time`` of the feed
table) to the receive date in the market's zone; when that time of day is more than an hour
after the receive time of day, the record was sent before midnight and the date is the day
before (and when it is more than 23 hours before it, a sender's clock a little ahead of ours
passed midnight first: the day after). So an event time is never more than an hour after its
receive time, nor 23 hours before it. A feed without such a field has a null ``event_time``. The ``date=`` partition is the
receive date in the market's zone.
"""
from __future__ import annotations

import datetime
import importlib
import json
import zoneinfo
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

from tickwire import __version__, feeds
from tickwire.errors import UserError

RECEIVE_TIME = "receive_time"
EVENT_TIME = "event_time"
#: the key-value metadata of every part (and journal)
META_FEED = "tickwire.feed"
META_VERSION = "tickwire.version"
#: JSON: [{"seq": ..., "code": ..., "exponent": ...}, ...] by sequence number
META_PRODUCTS = "tickwire.products"
ARROW_HINT = "the archive needs pyarrow: pip install 'tickwire[arrow]'"

SECOND_NS = 10**9
DAY_NS = 86_400 * SECOND_NS
DAY_US = 86_400 * 10**6
HOUR_US = 3_600 * 10**6
#: more than any change of a zone's offset
OFFSET_CHANGE_US = 3 * HOUR_US

#: a product table as the metadata keeps it: (seq, code, exponent), by seq
ProductTable = Tuple[Tuple[int, str, int], ...]


#: the pyarrow modules a writer needs (a reader adds dataset and fs)
WRITING = ("compute", "parquet", "ipc")


def arrow(*modules: str) -> Any:
    """pyarrow, with the modules a writer needs and ``modules`` loaded (an optional extra,
    untyped); a one-line error when it is not installed."""
    try:
        pa: Any = importlib.import_module("pyarrow")
        for sub in WRITING + modules:
            importlib.import_module(f"pyarrow.{sub}")
    except ImportError:
        raise UserError(ARROW_HINT) from None
    return pa


def product_table(products: Mapping[int, Any]) -> ProductTable:
    """A channel's product table ({seq: Format}) in the metadata's terms."""
    return tuple(sorted((int(seq), str(f.product), int(f.divisor)) for seq, f in products.items()))


def metadata(feed: str, table: ProductTable) -> Dict[str, str]:
    return {META_FEED: feed, META_VERSION: __version__,
            META_PRODUCTS: json.dumps([{"seq": s, "code": c, "exponent": e} for s, c, e in table])}


def products_of(schema_metadata: Optional[Mapping[bytes, bytes]]) -> List[Dict[str, Any]]:
    """The product table a part's metadata holds ([] when it holds none)."""
    raw = (schema_metadata or {}).get(META_PRODUCTS.encode())
    return [] if raw is None else list(json.loads(raw))


class Clock:
    """Receive and event times of one market's zone, for the batches of every feed."""

    def __init__(self, zone: str) -> None:
        self.zone = zone
        self._zone = zoneinfo.ZoneInfo(zone)
        pa = self.pa = arrow()
        self.pc = pa.compute
        self.receive_type = pa.timestamp("ns", tz="UTC")
        self.event_type = pa.timestamp("us", tz=zone)
        self._schemas: Dict[Tuple[Any, ProductTable, str], Any] = {}

    def offset_ns(self, utc_ns: int) -> int:
        """The zone's offset from UTC at an instant, in ns."""
        when = datetime.datetime.fromtimestamp(utc_ns // SECOND_NS, tz=self._zone)
        offset = when.utcoffset() or datetime.timedelta(0)
        return offset // datetime.timedelta(microseconds=1) * 1000

    def date(self, utc_ns: int) -> datetime.date:
        """The date in the zone at an instant."""
        return datetime.datetime.fromtimestamp(utc_ns // SECOND_NS, tz=self._zone).date()

    def schema(self, batch_schema: Any, feed: str, table: ProductTable) -> Any:
        """The archive's schema of a feed's batch schema, with the metadata of ``table``."""
        key = (batch_schema, table, feed)
        schema = self._schemas.get(key)
        if schema is None:
            pa = self.pa
            fields = [batch_schema.field(i) for i in range(len(batch_schema) - 1)]
            fields += [pa.field(RECEIVE_TIME, self.receive_type, nullable=False),
                       pa.field(EVENT_TIME, self.event_type)]
            schema = pa.schema(fields, metadata=metadata(feed, table))
            if len(self._schemas) > 64:
                self._schemas.clear()
            self._schemas[key] = schema
        return schema

    def convert(self, batch: Any, feed: str, table: ProductTable) -> Tuple[Any, Union[int, Any]]:
        """A feed's batch (a pyarrow.RecordBatch whose last column is ``receive_time``, int64 ns
        since the epoch) in the archive's schema, and the receive date of its rows in the zone,
        as days since 1970-01-01: one int when every row has the same, else an int64 array."""
        pa, pc = self.pa, self.pc
        n = batch.num_columns
        if n == 0 or batch.schema.field(n - 1).name != RECEIVE_TIME:
            raise ValueError("a batch for the archive needs its receive_time column (as "
                             "Channel.batches(feed, receive_time=True) gives)")
        receive = batch.column(n - 1)
        lo, hi = (s.as_py() for s in pc.min_max(receive).values())
        offset: Optional[int] = self.offset_ns(lo)
        if offset == self.offset_ns(hi) and hi - lo < DAY_NS:
            local = pc.add(receive, offset)
            first, last = (lo + offset) // DAY_NS, (hi + offset) // DAY_NS
            days: Union[int, Any] = first if first == last else pc.divide(local, DAY_NS)
        else:   # the batch spans a change of the zone's offset
            offset = None
            local = pc.local_timestamp(receive.view(self.receive_type).cast(
                pa.timestamp("ns", tz=self.zone))).view(pa.int64())
            days = pc.divide(local, DAY_NS)
        field = feeds.get(feed).event_time
        if field is None:
            event = pa.nulls(batch.num_rows, self.event_type)
        else:
            event = self._event_time(batch.column(field).view(pa.int64()), receive, local, days,
                                     offset)
        columns = batch.columns[:n - 1] + [receive.view(self.receive_type), event]
        return pa.RecordBatch.from_arrays(columns, schema=self.schema(batch.schema, feed, table)), days

    def _event_time(self, tod_us: Any, receive_ns: Any, local_ns: Any, days: Any,
                    offset_ns: Optional[int]) -> Any:
        """The event instants of times of day (int64 µs, nulls kept), by the midnight rule;
        ``offset_ns``: the zone's offset at every receive time, when it is the same for all."""
        pa, pc = self.pa, self.pc
        day_start_ns = pc.multiply(days, DAY_NS)
        received_tod_us = pc.divide(pc.subtract(local_ns, day_start_ns), 1000)
        ahead = pc.subtract(tod_us, received_tod_us)
        # sent before midnight and received after it: the day before; the other way round (a
        # sender's clock ahead of ours): the day after
        shift = pc.subtract(pc.less(ahead, HOUR_US - DAY_US).cast(pa.int64()),
                            pc.greater(ahead, HOUR_US).cast(pa.int64()))
        naive_us = pc.add(pc.multiply(pc.add(days, shift), DAY_US), tod_us)
        lo, hi = (s.as_py() for s in pc.min_max(naive_us).values())
        if lo is None:
            return pa.nulls(len(tod_us), self.event_type)
        # the receive times' offset for every row, when the zone keeps it for some hours around
        # the events (then no local time among them is repeated or skipped by a change of
        # offset, and each reads one way)
        if offset_ns is not None and hi - lo < DAY_US:
            offset_us = offset_ns // 1000
            around = (lo - offset_us - OFFSET_CHANGE_US, hi - offset_us + OFFSET_CHANGE_US)
            if all(self.offset_ns(us * 1000) == offset_ns for us in around):
                return pc.subtract(naive_us, offset_us).view(self.event_type)
        # a change of offset among them: each local time on its own, the reading of an ambiguous
        # one (the hour repeated when clocks go back) nearest its receive time
        naive = naive_us.view(pa.timestamp("us"))
        early, late = (pc.assume_timezone(naive, self.zone, ambiguous=which, nonexistent="earliest")
                       .view(pa.int64()) for which in ("earliest", "latest"))
        receive_us = pc.divide(receive_ns, 1000)
        nearer_late = pc.less(pc.abs(pc.subtract(late, receive_us)),
                              pc.abs(pc.subtract(early, receive_us)))
        return pc.if_else(nearer_late, late, early).view(self.event_type)
