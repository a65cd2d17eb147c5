"""Prometheus metrics of a pipeline (``tickwire[metrics]``, the ``prometheus_client`` package).

One :class:`Metrics` per registry holds the instruments of every pipeline that reports to it:
``Feeds(..., metrics=registry)`` (or a port, or ``"HOST:PORT"``: a registry of its own served
over HTTP) and the commands' ``--metrics HOST:PORT``. Nothing is ever registered on
prometheus_client's global default registry.

What costs nothing on the data path is read when the registry is scraped: the records, bytes,
batches, gaps, reconnects and dropped rows every feed's connection counts anyway, its state, its
pending rows and its silence, and each product's silence. The histograms are observed once per
hand-over (a list of lines, a batch), never per record, and at most a hundred times a second per
feed (``SAMPLE_PERIOD``): the delivery lag of the hand-over's first record, the exchange lag of
its last.

A Redis publisher reports through :meth:`Metrics.redis`, which gives it a :class:`RedisHooks`;
an archive through :meth:`Metrics.watch_archive`.
"""
from __future__ import annotations

import datetime
import threading
import time
import weakref
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional,
                    Sequence, Tuple, Union)

from tickwire import feeds
from tickwire.events import REASONS, STATES

if TYPE_CHECKING:
    from tickwire.link import Link
    from tickwire.stale import Watch

#: seconds: the lag buckets, from a millisecond to a minute
LAG_BUCKETS = (0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0,
               30.0, 60.0)
#: seconds: the buckets of a Redis write round trip
WRITE_BUCKETS = (0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                 0.5, 1.0, 2.5, 5.0)
#: seconds between two observations of one feed's lag histograms, at the least: a hand-over
#: costs one look at the clock, at most a hundred a second one observation each
SAMPLE_PERIOD = 0.01
#: why rows were dropped: cut short by a failure, for a slow consumer, beyond a Redis buffer
DROP_CAUSES = ("cut record", "slow consumer", "redis buffer")
#: an hour: an event time more than this after its receive time of day is from the day before
_DAY_TURN = 3600.0
_DAY = 86400.0

Target = Union[None, int, str, Any]


def missing_extra() -> str:
    return "metrics need the prometheus_client package: pip install 'tickwire[metrics]'"


def _prometheus() -> Any:
    try:
        import prometheus_client
    except ImportError:
        raise ImportError(missing_extra()) from None
    return prometheus_client


def parse_address(text: str) -> Tuple[str, int]:
    """HOST:PORT (``[::1]:9100`` for IPv6); ValueError otherwise."""
    host, sep, number = text.rpartition(":")
    if not sep or not host or not number.isdigit() or not 0 <= int(number) <= 65535:
        raise ValueError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]"), int(number)


class Server:
    """The HTTP endpoint of one registry (``/metrics``, any path), on a thread of its own."""

    def __init__(self, registry: Any, host: str, port: int) -> None:
        prom = _prometheus()
        got = prom.start_http_server(port, addr=host, registry=registry)
        self.httpd, self.thread = got if isinstance(got, tuple) else (None, None)
        if self.httpd is None:   # an old prometheus_client: no handle on the server
            raise RuntimeError("prometheus_client 0.20 or later is needed")
        self.host = host
        self.port = int(self.httpd.server_address[1])

    @property
    def address(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


class RedisHooks:
    """What a Redis publisher of one feed reports, each call once per write round (a pipeline
    of entries), never per record:

    - ``written(entries, seconds)``: ``entries`` entries were added, the round took ``seconds``;
    - ``retried(entries)``: ``entries`` entries are written again after a failure;
    - ``dropped(rows)``: ``rows`` records were dropped beyond the publisher's buffer.
    """

    def __init__(self, metrics: "Metrics", feed: str) -> None:
        self._written = metrics.redis_written.labels(feed)
        self._retried = metrics.redis_retried.labels(feed)
        self._latency = metrics.redis_latency.labels(feed)
        self._dropped = metrics._redis_dropped
        self._feed = feed

    def written(self, entries: int, seconds: float) -> None:
        self._written.inc(entries)
        self._latency.observe(seconds)

    def retried(self, entries: int) -> None:
        self._retried.inc(entries)

    def dropped(self, rows: int) -> None:
        self._dropped[self._feed] = self._dropped.get(self._feed, 0) + rows


class _Sampler:
    """Says yes at most once per SAMPLE_PERIOD: how often a histogram is observed."""

    __slots__ = ("_next",)

    def __init__(self) -> None:
        self._next = float("-inf")

    def due(self) -> bool:
        now = time.monotonic()
        if now < self._next:
            return False
        self._next = now + SAMPLE_PERIOD
        return True


class FeedHooks:
    """The per-hand-over observations of one feed: its lag histograms' children and how its
    records tell their event time."""

    def __init__(self, metrics: "Metrics", feed: feeds.Feed, zone: Any) -> None:
        self.delivery = metrics.delivery_lag.labels(feed.name)
        self.exchange = metrics.exchange_lag.labels(feed.name)
        self.zone = zone
        self._offset: Tuple[float, float, float] = (0.0, -1.0, -1.0)   # offset, valid from, to
        field = feed.field_of(feed.event_time) if feed.event_time else None
        self.event_field = feed.event_time if field is not None else None
        self.event_at = field.at if field is not None else None
        self._receive_column: Optional[bool] = None
        self._delivery_sampler = _Sampler()
        self._exchange_sampler = _Sampler()

    def _stamped(self, batch: Any) -> bool:
        """Whether the feed's batches have the receive time column (one look: a pipeline's
        batches all have it or none does)."""
        stamped = self._receive_column
        if stamped is None:
            stamped = self._receive_column = "receive_time" in batch.column_names
        return stamped

    def first_receive(self, batch: Any) -> Optional[int]:
        """The receive time of a batch's first row (None without that column)."""
        if not len(batch) or not self._stamped(batch):
            return None
        value: Optional[int] = batch._values("receive_time", 0, 1)[0]
        return value

    def due(self) -> bool:
        """Whether the delivery lag of a hand-over delivered now is to be observed."""
        return self._delivery_sampler.due()

    def delivered(self, receive_ns: int, now_ns: int) -> None:
        self.delivery.observe(max(0.0, (now_ns - receive_ns) / 1e9))

    def lines(self, items: Sequence[Any]) -> None:
        """A list of lines arrived: the exchange lag of the last."""
        at = self.event_at
        if at is None or not items or not self._exchange_sampler.due():
            return
        line = items[-1]
        texts = line.text.split(",", at + 1)
        if len(texts) <= at:
            return
        tod = _time_of_day(texts[at])
        if tod is not None:
            self._exchange(line.receive_time, tod)

    def batch(self, batch: Any) -> None:
        """A batch arrived: the exchange lag of its last row."""
        field = self.event_field
        n = len(batch)
        if field is None or not n or not self._stamped(batch) or not self._exchange_sampler.due():
            return
        event = batch._values(field, n - 1, n)[0]
        if event is None:
            return
        receive = batch._values("receive_time", n - 1, n)[0]
        tod = (event.hour * 3600 + event.minute * 60 + event.second
               + event.microsecond / 1e6)
        self._exchange(receive, tod)

    def _exchange(self, receive_ns: int, event_tod: float) -> None:
        receive = receive_ns / 1e9
        offset, start, end = self._offset
        if not start <= receive < end:
            offset = self._zone_offset(receive)
        local = (receive + offset) % _DAY
        lag = local - event_tod
        if lag < -_DAY_TURN:    # the event before midnight, received after it
            lag += _DAY
        elif lag > _DAY - _DAY_TURN:   # the event after midnight, the clock before it
            lag -= _DAY
        self.exchange.observe(max(0.0, lag))

    def _zone_offset(self, at: float) -> float:
        moment = datetime.datetime.fromtimestamp(at, self.zone)
        delta = moment.utcoffset()
        offset = delta.total_seconds() if delta is not None else 0.0
        # kept for the quarter hour (a zone's offset changes on a quarter hour)
        start = at - at % 900.0
        self._offset = (offset, start, start + 900.0)
        return offset


def _time_of_day(text: str) -> Optional[float]:
    """Seconds since midnight of ``hh:mm:ss[.ffffff]``; None for any other text."""
    try:
        if text[2] != ":" or text[5] != ":":
            return None
        return int(text[0:2]) * 3600 + int(text[3:5]) * 60 + float(text[6:])
    except (ValueError, IndexError):
        return None


def _zone(name: Optional[str]) -> Any:
    if name is None:
        return datetime.datetime.now().astimezone().tzinfo
    import zoneinfo

    return zoneinfo.ZoneInfo(name)


class Metrics:
    """The instruments of the pipelines that report to one registry (see :func:`of`)."""

    def __init__(self, registry: Any) -> None:
        prom = _prometheus()
        # no reference back to the registry: it keeps these, never the other way (see `of`)
        self._lock = threading.Lock()
        self._links: Dict[str, "Link"] = {}
        self._watches: Dict[str, "Watch"] = {}
        self._archives: List[Any] = []
        self._callbacks: List[Callable[[], Iterable[Any]]] = []
        self._redis_dropped: Dict[str, int] = {}
        self.delivery_lag = prom.Histogram(
            "tickwire_delivery_lag_seconds",
            "Seconds from a record's receive time to its delivery to the consumer (the first "
            "record of each hand-over).", ["feed"], registry=registry, buckets=LAG_BUCKETS)
        self.exchange_lag = prom.Histogram(
            "tickwire_exchange_lag_seconds",
            "Receive time minus the record's event time, in the market's zone (the last record "
            "of each hand-over).", ["feed"], registry=registry, buckets=LAG_BUCKETS)
        self.redis_latency = prom.Histogram(
            "tickwire_redis_write_seconds", "Seconds one write round to Redis took.", ["feed"],
            registry=registry, buckets=WRITE_BUCKETS)
        self.redis_written = prom.Counter(
            "tickwire_redis_entries_written", "Entries added to the feed's Redis stream.",
            ["feed"], registry=registry)
        self.redis_retried = prom.Counter(
            "tickwire_redis_entries_retried", "Entries written again after a failed write.",
            ["feed"], registry=registry)
        registry.register(_Collector(self))

    # -- what reports here ----------------------------------------------------------------------

    def attach(self, link: "Link", watch: Optional["Watch"]) -> None:
        """Report ``link`` (and its products' silence): ValueError when another open pipeline
        already reports a feed of that name here."""
        with self._lock:
            old = self._links.get(link.name)
            if old is not None and old is not link and not old.closing.is_set():
                raise ValueError(f"the feed {link.name} already reports to this registry")
            self._links[link.name] = link
            if watch is not None:
                self._watches[link.name] = watch
            else:
                self._watches.pop(link.name, None)

    def hooks(self, feed: feeds.Feed, tz: Optional[str] = None) -> FeedHooks:
        return FeedHooks(self, feed, _zone(tz))

    def redis(self, feed: str) -> RedisHooks:
        """The hooks a Redis publisher of ``feed`` calls (see :class:`RedisHooks`)."""
        return RedisHooks(self, feed)

    def watch_archive(self, archive: Any) -> None:
        """Report an archive's rows and closed parts per feed (``archive.counts``)."""
        with self._lock:
            self._archives.append(archive)

    def add_callback(self, collect: Callable[[], Iterable[Any]]) -> None:
        """``collect()`` gives metric families at each scrape (the simulator's, a consumer's)."""
        with self._lock:
            self._callbacks.append(collect)


_BY_REGISTRY: "weakref.WeakKeyDictionary[Any, Metrics]" = weakref.WeakKeyDictionary()
_BY_REGISTRY_LOCK = threading.Lock()


def of(registry: Any) -> Metrics:
    """The instruments on ``registry`` (a ``prometheus_client.CollectorRegistry``), made on the
    first call."""
    with _BY_REGISTRY_LOCK:
        got = _BY_REGISTRY.get(registry)
        if got is None:
            got = _BY_REGISTRY[registry] = Metrics(registry)
        return got


def open_target(target: Target) -> Tuple[Optional[Metrics], Optional[Server]]:
    """``Feeds(metrics=...)``: None, a registry, a :class:`Metrics`, a port (served on
    127.0.0.1) or ``"HOST:PORT"``: the instruments, and the server started for them."""
    if target is None or target is False:
        return None, None
    if isinstance(target, Metrics):
        return target, None
    if isinstance(target, (int, str)) and not isinstance(target, bool):
        host, port = ("127.0.0.1", target) if isinstance(target, int) else parse_address(target)
        prom = _prometheus()
        registry = prom.CollectorRegistry()
        metrics = of(registry)
        return metrics, Server(registry, host, port)
    if not hasattr(target, "register"):
        raise TypeError("metrics: a prometheus_client CollectorRegistry, a port or 'HOST:PORT'")
    return of(target), None


def serve(address: str) -> Tuple[Metrics, Server]:
    """A registry of its own and its endpoint at ``HOST:PORT`` (the commands' --metrics)."""
    metrics, server = open_target(address)
    assert metrics is not None and server is not None
    return metrics, server


# -- what a scrape reads ----------------------------------------------------------------------------

class _Collector:
    """Reads the counters every link keeps anyway, at scrape time."""

    def __init__(self, metrics: Metrics) -> None:
        self.metrics = metrics

    def describe(self) -> List[Any]:
        return []   # collected at scrape time only: registering checks no names

    def collect(self) -> Iterator[Any]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        m = self.metrics
        with m._lock:
            links = list(m._links.values())
            watches = dict(m._watches)
            archives = list(m._archives)
            callbacks = list(m._callbacks)
            redis_dropped = dict(m._redis_dropped)
        now = time.time()
        records = CounterMetricFamily("tickwire_records", "Records read, per feed.",
                                      labels=["feed"])
        data = CounterMetricFamily("tickwire_bytes", "Bytes of the records read, per feed.",
                                   labels=["feed"])
        batches = CounterMetricFamily("tickwire_batches", "Typed batches read, per feed.",
                                      labels=["feed"])
        gaps = CounterMetricFamily("tickwire_gaps", "Interruptions of a feed's data, by reason.",
                                   labels=["feed", "reason"])
        reconnects = CounterMetricFamily("tickwire_reconnects", "New connections after a loss.",
                                         labels=["feed"])
        dropped = CounterMetricFamily("tickwire_rows_dropped", "Records dropped, by cause.",
                                      labels=["feed", "cause"])
        state = GaugeMetricFamily("tickwire_feed_state",
                                  "1 for the state the feed's connection is in, 0 for the others.",
                                  labels=["feed", "state"])
        pending = GaugeMetricFamily("tickwire_pending_rows", "Records read, not yet delivered.",
                                    labels=["feed"])
        silence = GaugeMetricFamily("tickwire_seconds_since_last_record",
                                    "Seconds since the feed's last record (since it started, "
                                    "before the first).", labels=["feed"])
        for link in links:
            name = link.name
            st = link.counters
            records.add_metric([name], st.lines)
            data.add_metric([name], link.bytes_read())
            batches.add_metric([name], st.batches)
            by_reason = dict.fromkeys(REASONS, 0)
            cut = link._dropped
            for gap in list(link.gaps):
                by_reason[gap.reason] = by_reason.get(gap.reason, 0) + 1
                if gap.reason != "slow consumer":
                    cut += gap.records_dropped
            for reason, n in by_reason.items():
                gaps.add_metric([name, reason], n)
            reconnects.add_metric([name], st.reconnects)
            dropped.add_metric([name, "cut record"], cut)
            dropped.add_metric([name, "slow consumer"], st.dropped)
            dropped.add_metric([name, "redis buffer"], redis_dropped.get(name, 0))
            current = st.state
            for s in STATES:
                state.add_metric([name, s], 1.0 if s == current else 0.0)
            pending.add_metric([name], st.pending)
            last = link._last_wall if link._last_wall is not None else link.started
            silence.add_metric([name], max(0.0, now - last))
        for name, n in redis_dropped.items():
            if name not in m._links:
                dropped.add_metric([name, "redis buffer"], n)
        yield from (records, data, batches, gaps, reconnects, dropped, state, pending, silence)
        quiet = GaugeMetricFamily("tickwire_product_seconds_since_last_record",
                                  "Seconds since the product's last record (since the "
                                  "subscription, before the first).", labels=["feed", "product"])
        stale = GaugeMetricFamily("tickwire_product_stale",
                                  "1 while the product has been silent longer than its feed's "
                                  "stale time.", labels=["feed", "product"])
        for name, watch in watches.items():
            for code, seconds, is_stale in watch.snapshot(now):
                quiet.add_metric([name, code], seconds)
                stale.add_metric([name, code], 1.0 if is_stale else 0.0)
        yield quiet
        yield stale
        if archives:
            rows = CounterMetricFamily("tickwire_archive_rows", "Rows written to the archive.",
                                       labels=["feed"])
            parts = CounterMetricFamily("tickwire_archive_parts", "Archive parts closed.",
                                        labels=["feed"])
            totals: Dict[str, List[int]] = {}
            for archive in archives:
                for feed, c in list(archive.counts.items()):
                    got = totals.setdefault(feed, [0, 0])
                    got[0] += c.rows
                    got[1] += c.parts
            for feed, (r, p) in sorted(totals.items()):
                rows.add_metric([feed], r)
                parts.add_metric([feed], p)
            yield rows
            yield parts
        for collect in callbacks:
            yield from collect()


__all__ = ["DROP_CAUSES", "FeedHooks", "LAG_BUCKETS", "Metrics", "RedisHooks", "Server", "of",
           "open_target", "parse_address", "serve"]
