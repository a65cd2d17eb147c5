"""Several feeds in one program, for plain and for asyncio code: :class:`Feeds`.

Each feed has a connection of its own (:class:`~tickwire.link.Link`); what they read goes into
one queue in arrival order, bounded per feed by ``max_pending`` rows, and out to the consumer
as :class:`~tickwire.events.Line` or :class:`~tickwire.events.Batch` items, with
:class:`~tickwire.events.Gap` items where a feed's data was interrupted.

- ``for item in feeds.lines()``: every feed is read by a thread of its own (the reads and the
  batch decoding run without the GIL, so two feeds use two cores). One feed with
  ``on_slow="block"`` is read by the consuming thread itself.
- ``async for item in feeds.lines()``: the running event loop reads every feed from its reader
  callbacks (connecting runs in a worker thread). Nothing calls ``asyncio.run`` or makes a loop.
  An item is taken from the queue only when it is handed to the consumer, so cancelling the
  consuming task at any ``await`` loses nothing: the next iteration, or a new iterator, starts
  with the first item not delivered.
"""
from __future__ import annotations

import asyncio
import collections
import itertools
import logging
import threading
import time
from typing import (Any, AsyncIterator, Callable, Deque, Dict, Generic, Iterable, Iterator, List,
                    Mapping, Optional, Sequence, Tuple, TypeVar, Union)

from tickwire.connect import Account, Password, Target
from tickwire.events import Batch, Fresh, Gap, Line, Stale, Stats
from tickwire.link import BATCHES, LINES, WAIT_SLICE, Delivery, Link, Policy
from tickwire.stale import Watch

log = logging.getLogger(__name__)

#: rows read but not delivered, per feed: a few seconds of a busy feed (tens of thousands of
#: records a second), a few tens of MB of lines at most
DEFAULT_MAX_PENDING = 100_000
SLOW_POLICIES = ("block", "drop")
#: how long close() waits for a reader thread
JOIN_WAIT = 5.0

Item = Union[Line, Batch, Gap, Stale, Fresh]
#: what ``Feeds.lines()`` and ``Feeds.batches()`` yield
LineItem = Union[Line, Gap, Stale, Fresh]
BatchItem = Union[Batch, Gap, Stale, Fresh]
T = TypeVar("T", LineItem, BatchItem)
#: how often an idle consumer looks for stale products (seconds)
STALE_LOOK = 0.25


class _Observer:
    """What each hand-over of one feed is looked at for: its products' silence (a
    :class:`Watch`) and the metrics' lag histograms (``hooks``); once per list of lines or
    batch, never per record."""

    __slots__ = ("link", "watch", "hooks")

    def __init__(self, link: Link, watch: Optional[Watch], hooks: Any) -> None:
        self.link = link
        self.watch = watch
        self.hooks = hooks

    def arrived(self, got: Any) -> List[Any]:
        """The Stale and Fresh items that go before ``got`` (a list of lines, or a batch)."""
        hooks = self.hooks
        batch = isinstance(got, Batch)
        if hooks is not None:
            if batch:
                hooks.batch(got.batch)
            else:
                hooks.lines(got)
        watch = self.watch
        if watch is None:
            return []
        streaming = self.link.counters.state == "streaming"
        if batch:
            return watch.batch(got.batch, time.time(), streaming)
        return watch.lines(got, time.time(), streaming)

    def idle(self, now: float) -> List[Any]:
        watch = self.watch
        if watch is None:
            return []
        return watch.check(now, self.link.counters.state == "streaming")


class _End:
    """A link is over (``error``: why it ended for good, None: it just ended)."""

    __slots__ = ("error",)

    def __init__(self, error: Optional[BaseException]) -> None:
        self.error = error


class _Queue:
    """Items read and not yet delivered: each feed's in order, all in arrival order.

    Each feed keeps its items in a deque of its own; ``order`` holds the feed index of every
    item in arrival order. Rows dropped for a slow consumer leave their index behind: ``skip``
    counts those, and the consumer passes over them; the gap that says so is delivered where
    the dropped rows were, before the feed's next item."""

    def __init__(self, links: Sequence[Link], max_pending: int, on_slow: str,
                 observers: Sequence[_Observer]) -> None:
        self.links = links
        self.observers = observers
        self.max_pending = max_pending
        self.drop = on_slow == "drop"
        self.cond = threading.Condition()
        self.order: Deque[int] = collections.deque()
        self.items: List[Deque[Tuple[Any, int, int]]] = [collections.deque() for _ in links]
        self.rows = [0] * len(links)
        self.skip = [0] * len(links)
        self.slow: List[Optional[Tuple[float, int]]] = [None] * len(links)  # detected, rows
        #: per feed: a slow-consumer gap went out, and the item after it is kept for the
        #: consumer; without this a consumer far slower than its feed would be handed gap
        #: after gap, the rows behind each dropped before it came back for them
        self.promised = [False] * len(links)
        self.paused = [False] * len(links)
        self.live = len(links)
        #: set when something was put (the asyncio consumer's wake-up)
        self.event: Optional[asyncio.Event] = None
        #: per feed: set when its reading may go on (the asyncio readers' wake-up)
        self.resume: List[Optional[asyncio.Event]] = [None] * len(links)

    def put(self, i: int, item: Any, rows: int) -> bool:
        """Queue an item of feed ``i`` (a batch, or a gap: no rows); True when that feed should
        stop reading for now."""
        if rows:
            before = self.observers[i].arrived(item)
            if before:
                return self._put(i, ((item, rows),), rows, before)
        return self._put(i, ((item, rows),), rows)

    def put_lines(self, i: int, lines: List[Line]) -> bool:
        """Queue lines of feed ``i`` under one lock; True when that feed should stop reading."""
        before = self.observers[i].arrived(lines)
        return self._put(i, ((line, 1) for line in lines), len(lines), before)

    def idle(self, now: float) -> None:
        """No item waits: queue the Stale items due."""
        for i, observer in enumerate(self.observers):
            for event in observer.idle(now):
                self._put(i, ((event, 0),), 0)

    def _put(self, i: int, entries: Iterable[Tuple[Any, int]], rows: int,
             before: Sequence[Any] = ()) -> bool:
        """Queue ``entries`` (item, rows) of feed ``i``, after the items ``before`` (Stale,
        Fresh: no rows)."""
        with self.cond:
            now = time.time_ns()
            items = self.items[i]
            start = len(items)
            for event in before:
                items.append((event, 0, now))
            # the first entry of a hand-over carries its put time; the others 0 (the lag
            # histogram takes the first of each hand-over)
            rest = iter(entries)
            first = next(rest, None)
            if first is not None:
                items.append((first[0], first[1], now))
                items.extend((item, n, 0) for item, n in rest)
            self.order.extend(itertools.repeat(i, len(items) - start))
            pause = False
            if rows:
                self.rows[i] += rows
                counters = self.links[i].counters
                counters.pending = self.rows[i]
                if self.rows[i] > self.max_pending:
                    if self.drop:
                        self._drop(i)
                    else:
                        pause = self.paused[i] = True
                        counters.blocked += 1
            self.cond.notify()
        if self.event is not None:
            self.event.set()
        return pause

    def _drop(self, i: int) -> None:
        """Drop feed ``i``'s oldest rows down to max_pending; never a gap, never its newest,
        never the item that follows a slow-consumer gap already delivered."""
        items = self.items[i]
        kept: List[Tuple[Any, int, int]] = []
        removed = dropped = 0
        keep_first = self.promised[i]
        while self.rows[i] > self.max_pending and len(items) > 1:
            entry = items.popleft()
            if not entry[1] or keep_first:
                kept.append(entry)   # a gap stays, and the item promised after one
                keep_first = keep_first and not entry[1]
                continue
            self.rows[i] -= entry[1]
            dropped += entry[1]
            removed += 1
        items.extendleft(reversed(kept))
        self.skip[i] += removed
        if dropped:
            before = self.slow[i]
            self.slow[i] = (before[0] if before else time.time(), (before[1] if before else 0)
                            + dropped)
            counters = self.links[i].counters
            counters.dropped += dropped
            counters.pending = self.rows[i]

    def end(self, i: int, error: Optional[BaseException]) -> None:
        with self.cond:
            self.items[i].append((_End(error), 0, 0))
            self.order.append(i)
            self.cond.notify()
        if self.event is not None:
            self.event.set()

    def get(self) -> Any:
        """The next item, None when there is none yet; raises StopIteration when every feed is
        over, and what ended a feed for good."""
        with self.cond:
            order = self.order
            while order:
                i = order.popleft()
                if self.skip[i]:
                    self.skip[i] -= 1
                    continue
                slow = self.slow[i]
                # rows dropped since a gap went out lie behind the item kept after it: that
                # item first, then the gap that tells of them
                if slow is not None and not (self.promised[i] and self.items[i][0][1]):
                    self.slow[i] = None
                    order.appendleft(i)   # the feed's next item comes after the gap
                    link = self.links[i]
                    gap = Gap(link._last_wall, slow[0], time.time(), "slow consumer", 0,
                              slow[1], link.name)
                    link.record_gap(gap)
                    self.promised[i] = True
                    return gap
                item, rows, put_ns = self.items[i].popleft()
                if rows:
                    self.promised[i] = False
                    self._delivered(i, item, rows, put_ns)
                elif isinstance(item, _End):
                    self.live -= 1
                    if item.error is not None:
                        raise item.error
                    continue
                return item
            if not self.live:
                raise StopIteration
            return None

    def _delivered(self, i: int, item: Any, rows: int, put_ns: int) -> None:
        self.rows[i] -= rows
        counters = self.links[i].counters
        counters.pending = self.rows[i]
        since = item.receive_time if isinstance(item, Line) else put_ns
        now = time.time_ns()
        lag = max(0.0, (now - since) / 1e9)
        counters.lag = lag
        if put_ns:   # the first of a hand-over
            hooks = self.observers[i].hooks
            if hooks is not None and hooks.due():
                if isinstance(item, Batch):
                    first = hooks.first_receive(item.batch)
                    since = put_ns if first is None else first
                hooks.delivered(since, now)
        if lag > counters.max_lag:
            counters.max_lag = lag
        if self.paused[i] and self.rows[i] <= self.max_pending // 2:
            self.paused[i] = False
            self.cond.notify_all()
            resume = self.resume[i]
            if resume is not None:
                resume.set()

    def wait_room(self, i: int, closing: threading.Event) -> None:
        """Block a reader thread while its feed is paused (TCP pushes back meanwhile)."""
        with self.cond:
            while self.paused[i] and not closing.is_set():
                self.cond.wait(WAIT_SLICE)


class Feeds:
    """Several feeds, each on a connection of its own, delivered as one stream of items.

    ``subscriptions`` maps a feed name to its product codes, e.g. ``{"i020": ["AAA", "BBB"],
    "i080": ["AAA"]}``. With ``api_host`` the feeds share one account login. ``reconnect``
    keeps every feed alive across lost connections (see :class:`tickwire.Session` for the
    rules); without it a feed ends with its connection, and a failed start raises.
    ``max_pending`` bounds, per feed, the rows read and not yet delivered; beyond it
    ``on_slow="block"`` stops reading that feed (TCP pushes back; blocked time never counts as
    a stall) and ``on_slow="drop"`` drops its oldest rows and delivers a
    ``Gap(reason="slow consumer")`` where they were (the item after such a gap is kept, so rows
    follow every gap). ``ptypes`` overrides a feed's product type.

    ``stale`` is the silence, in seconds, after which a subscribed product of a streaming feed
    is stale (while another of the feed's products speaks): a number for every feed or ``{feed: seconds}`` (default: the feed's stall time;
    0: no watch). A :class:`~tickwire.events.Stale` item then comes in the iteration, and a
    :class:`~tickwire.events.Fresh` item when the product speaks again (feeds whose records
    carry no product code, f03 and f03_tpex, have no watch). ``metrics`` reports to Prometheus
    (``tickwire[metrics]``): a ``prometheus_client.CollectorRegistry``, or a port (served on
    127.0.0.1) or ``"HOST:PORT"`` for an endpoint of its own (see :mod:`tickwire.metrics`);
    ``tz`` is the market's time zone for the exchange lag (default: this machine's).
    """

    def __init__(self, host: str, port: int, account: str, password: Password,
                 subscriptions: Mapping[str, Sequence[str]], *, reconnect: bool = True,
                 api_host: Optional[str] = None, connect_timeout: float = 10.0,
                 stall: Optional[float] = None, max_retries: Optional[int] = None,
                 backoff: Tuple[float, float] = (0.5, 30.0),
                 max_pending: int = DEFAULT_MAX_PENDING, on_slow: str = "block",
                 on_gap: Optional[Callable[[Gap], None]] = None,
                 ptypes: Optional[Mapping[str, str]] = None,
                 stale: Union[None, float, Mapping[str, float]] = None,
                 metrics: Any = None, tz: Optional[str] = None) -> None:
        if not subscriptions:
            raise ValueError("no feed to subscribe")
        if on_slow not in SLOW_POLICIES:
            raise ValueError(f"on_slow must be one of {', '.join(SLOW_POLICIES)}")
        if max_pending < 1:
            raise ValueError("max_pending must be at least 1")
        self.target = Target(host, port, account, password, api_host)
        self._account = Account(self.target)
        policy = Policy(reconnect, connect_timeout, max_retries, tuple(backoff))  # type: ignore[arg-type]
        ptypes = dict(ptypes or {})
        self.links: List[Link] = [
            Link(self.target, self._account, feed, products, ptype=ptypes.get(feed), stall=stall,
                 policy=policy, on_gap=on_gap)
            for feed, products in subscriptions.items()]
        self._by_name = {link.name: link for link in self.links}
        if len(self.links) > 1:
            for link in self.links:
                link.label = f"{link.name}: "
                link.final_refusal = False
        if len(self._by_name) != len(self.links):
            raise ValueError("a feed is named twice")
        self.max_pending = max_pending
        self.on_slow = on_slow
        if isinstance(stale, Mapping):
            unknown = sorted(set(stale) - set(self._by_name))
            if unknown:
                raise ValueError(f"stale: {', '.join(unknown)} not among the feeds")
        self.watches: Dict[str, Optional[Watch]] = {
            link.name: Watch.of(link.feed, link.products,
                                stale.get(link.name) if isinstance(stale, Mapping) else stale)
            for link in self.links}
        from tickwire import metrics as _metrics

        self.metrics, self._server = _metrics.open_target(metrics) if metrics is not None \
            else (None, None)
        observers = []
        try:
            for link in self.links:
                watch = self.watches[link.name]
                hooks = None
                if self.metrics is not None:
                    self.metrics.attach(link, watch)
                    hooks = self.metrics.hooks(link.feed, tz)
                observers.append(_Observer(link, watch, hooks))
        except BaseException:
            if self._server is not None:
                self._server.close()
            raise
        self._observers = observers
        self._queue = _Queue(self.links, max_pending, on_slow, observers)
        #: the inline reader's items not yet delivered (a list of lines comes at once)
        self._ready: Deque[Any] = collections.deque()
        self._next_look = 0.0
        self._idle_timer: Optional[asyncio.TimerHandle] = None
        self._last_read = 0   # the inline reader: the receive time of the last line observed
        self._delivery: Optional[Delivery] = None
        self._mode: Optional[str] = None     # "inline", "threads" or "async"
        self._inline: Optional[Iterator[Any]] = None
        self._threads: List[threading.Thread] = []
        self._tasks: List["asyncio.Task[None]"] = []
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._closed = False
        self._busy = threading.Lock()

    # -- what it offers -------------------------------------------------------------------------

    @property
    def feeds(self) -> List[str]:
        return [link.name for link in self.links]

    def lines(self, *, values: bool = False) -> "Iteration[LineItem]":
        """The feeds' records as :class:`Line` items, and :class:`Gap` items; iterate it with
        ``for`` or ``async for``. ``values=True``: each line comes with its typed values
        (``Line.values``, the row a batch gives the same record)."""
        return Iteration[LineItem](self, Delivery(LINES, values=values))

    def batches(self, max_rows: int = 65536, max_wait: Optional[float] = 0.05, *,
                receive_time: bool = True) -> "Iteration[BatchItem]":
        """The feeds' records as :class:`Batch` items (a batch ends at ``max_rows`` rows,
        ``max_wait`` seconds after its first row, or at a gap), and :class:`Gap` items; iterate
        it with ``for`` or ``async for``. Read by the event loop, a batch holds at most 4,096
        rows, so that the loop is never held for long. ``receive_time=False`` leaves out the
        receive time column."""
        if max_rows < 1:
            raise ValueError("max_rows must be at least 1")
        return Iteration[BatchItem](self, Delivery(BATCHES, max_rows, max_wait, receive_time))

    @property
    def stats(self) -> Dict[str, Stats]:
        """Per feed: rows (``lines``), batches, gaps, reconnects, pending rows, dropped rows,
        lag (last and max, seconds from receive time to delivery), longest silence, state."""
        return {link.name: link.stats for link in self.links}

    @property
    def gaps(self) -> List[Gap]:
        """Every feed's gaps so far, in the order they were noticed."""
        return sorted((g for link in self.links for g in link.gaps), key=lambda g: g.detected)

    def products(self, feed: str) -> Optional[Dict[int, Any]]:
        """The feed's current product format table ({sequence number: Format}); None before
        its first subscription."""
        return self._by_name[feed].formats

    def link(self, feed: str) -> Link:
        return self._by_name[feed]

    @property
    def metrics_address(self) -> Optional[str]:
        """HOST:PORT of the metrics endpoint this object serves (``metrics=`` a port), or None."""
        return None if self._server is None else self._server.address

    # -- lifecycle ------------------------------------------------------------------------------

    def __enter__(self) -> "Feeds":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> "Feeds":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def close(self) -> None:
        """Close every connection and the account login; an iteration then ends. Safe from
        any thread, and more than once."""
        self._closed = True
        for link in self.links:
            link.close()
        for resume in self._queue.resume:
            if resume is not None and self._loop is not None:
                self._loop.call_soon_threadsafe(resume.set)
        with self._queue.cond:
            self._queue.cond.notify_all()
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(JOIN_WAIT)
        inline = self._inline
        if inline is not None and not self._busy.locked():
            self._inline = None
            close = getattr(inline, "close", None)
            if close is not None:
                close()
        if not self._tasks:
            self._account.close()
        server, self._server = self._server, None
        if server is not None:
            server.close()

    async def aclose(self) -> None:
        """close(), then wait for the event loop's readers to finish."""
        self.close()
        timer, self._idle_timer = self._idle_timer, None
        if timer is not None:
            timer.cancel()
        tasks, self._tasks = self._tasks, []
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, self._account.close)

    # -- starting -------------------------------------------------------------------------------

    def _start(self, delivery: Delivery, mode: str) -> None:
        if self._delivery is None:
            self._delivery = delivery
        elif self._delivery != delivery:
            raise RuntimeError(f"these feeds already deliver {self._delivery.kind}"
                               + (f" (max_rows={self._delivery.max_rows}, "
                                  f"max_wait={self._delivery.max_wait})"
                                  if self._delivery.kind == BATCHES else ""))
        if self._mode is not None:
            if (self._mode == "async") != (mode == "async"):
                raise RuntimeError("these feeds are already read by "
                                   + ("an event loop" if self._mode == "async" else "a thread"))
            return
        if mode == "async":
            self._start_async(delivery)
        elif len(self.links) == 1 and self.on_slow == "block":
            self._mode = "inline"
            self._inline = self.links[0].items(delivery)
        else:
            self._mode = "threads"
            for i, link in enumerate(self.links):
                t = threading.Thread(target=self._read_thread, args=(i, link, delivery),
                                     name=f"tickwire-{link.name}", daemon=True)
                self._threads.append(t)
                t.start()

    def _read_thread(self, i: int, link: Link, delivery: Delivery) -> None:
        queue = self._queue
        error: Optional[BaseException] = None
        try:
            for item in link.items(delivery, chunks=True):
                if isinstance(item, list):
                    pause = queue.put_lines(i, item)
                else:
                    pause = queue.put(i, item, 0 if isinstance(item, Gap) else len(item.batch))
                if pause:
                    queue.wait_room(i, link.closing)
        except BaseException as exc:  # noqa: BLE001 - handed to the consumer, in order
            error = exc
        queue.end(i, error)

    def _start_async(self, delivery: Delivery) -> None:
        loop = asyncio.get_running_loop()
        self._mode = "async"
        self._loop = loop
        queue = self._queue
        queue.event = asyncio.Event()
        for i, link in enumerate(self.links):
            resume = queue.resume[i] = asyncio.Event()

            def put(item: Any, rows: int, i: int = i) -> bool:
                if isinstance(item, list):
                    return queue.put_lines(i, item)
                return queue.put(i, item, rows)

            task = loop.create_task(link.run_async(delivery, put, resume),
                                    name=f"tickwire-{link.name}")
            def ended(task: "asyncio.Task[None]", i: int = i) -> None:
                queue.end(i, None if task.cancelled() else task.exception())

            task.add_done_callback(ended)
            self._tasks.append(task)
        if any(o.watch is not None for o in self._observers):
            self._idle_timer = loop.call_later(STALE_LOOK, self._idle_tick)

    def _idle_tick(self) -> None:
        """The event loop's look for stale products, every STALE_LOOK while the feeds run."""
        self._idle_timer = None
        if self._closed or self._loop is None:
            return
        self._queue.idle(time.time())
        self._idle_timer = self._loop.call_later(STALE_LOOK, self._idle_tick)

    # -- taking items ---------------------------------------------------------------------------

    def _next(self, delivery: Delivery) -> Any:
        self._start(delivery, "sync")
        if self._mode == "inline":
            return self._next_inline()
        queue = self._queue
        while True:
            item = queue.get()
            if item is not None:
                return item
            if self._closed and not any(t.is_alive() for t in self._threads):
                raise StopIteration
            self._look_idle(queue)
            with queue.cond:
                if not queue.order:
                    queue.cond.wait(WAIT_SLICE)

    def _look_idle(self, queue: _Queue) -> None:
        now = time.time()
        if now >= self._next_look:
            self._next_look = now + STALE_LOOK
            queue.idle(now)

    def _next_inline(self) -> Any:
        """The lone feed read by the consumer's thread: lines one at a time, so a line is looked
        at only when its socket read is new (the lag histograms: one observation per read) or
        while its feed's watch still listens for products in the current window."""
        ready = self._ready
        if self._closed:
            ready.clear()
        if ready:
            return ready.popleft()
        inline = self._inline
        if inline is None:
            raise StopIteration
        with self._busy:
            item = next(inline)
        if isinstance(item, Gap):
            return item
        counters = self.links[0].counters
        observer = self._observers[0]
        hooks = observer.hooks
        watch = observer.watch
        before: List[Any] = []
        if isinstance(item, Line):
            received = item.receive_time
            counters.lag = max(0.0, (time.time_ns() - received) / 1e9)
            if hooks is not None and received != self._last_read:
                self._last_read = received
                hooks.lines((item,))
                if hooks.due():
                    hooks.delivered(received, time.time_ns())
            if watch is not None and (watch.missing or received >= watch.window_end_ns):
                before = watch.lines([item], time.time(), counters.state == "streaming")
        else:
            counters.lag = 0.0
            before = observer.arrived(item)
            if hooks is not None and hooks.due():
                first = hooks.first_receive(item.batch)
                if first is not None:
                    hooks.delivered(first, time.time_ns())
        if before:
            ready.extend(before[1:])
            ready.append(item)
            return before[0]
        return item

    async def _anext(self, delivery: Delivery) -> Any:
        self._start(delivery, "async")
        queue = self._queue
        event = queue.event
        assert event is not None
        while True:
            try:
                item = queue.get()   # taken only now, with no await before it is returned
            except StopIteration:
                raise StopAsyncIteration from None
            if item is not None:
                return item
            event.clear()
            await event.wait()


class Iteration(Generic[T]):
    """The items of :class:`Feeds`, for ``for`` and for ``async for``: :class:`Line` (or
    :class:`Batch`) and :class:`Gap` items. Iterations of one Feeds object share its queue: a new
    one starts where the last stopped."""

    def __init__(self, feeds: Feeds, delivery: Delivery) -> None:
        self._feeds = feeds
        self._delivery = delivery

    def __iter__(self) -> Iterator[T]:
        return self

    def __next__(self) -> T:
        return self._feeds._next(self._delivery)  # type: ignore[no-any-return]

    def __aiter__(self) -> AsyncIterator[T]:
        return self

    async def __anext__(self) -> T:
        return await self._feeds._anext(self._delivery)  # type: ignore[no-any-return]
