"""One feed's connection, kept alive: connect, log in, subscribe, read, and on a loss connect
again with capped exponential backoff and full jitter, recording every interruption as a
:class:`~tickwire.events.Gap`.

A :class:`Link` is driven one of two ways, with the same rules:

- :meth:`Link.items` is a blocking generator of the feed's items (a thread of its own, or the
  consumer's thread when it is the only feed): the native reader waits without the GIL;
- :meth:`Link.run_async` runs in an asyncio event loop: connecting happens in a worker thread,
  and the data path is the loop's reader callback and the channel's drain, which never waits.

A record cut short by a failure (a close, a reset or a stall in the middle of a record) is
dropped and counted in the gap's ``records_dropped``; no line is ever altered.
"""
from __future__ import annotations

import asyncio
import logging
import random
import select
import socket
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from tickwire import connect, feeds
from tickwire.connect import Account, Lost, Target
from tickwire.events import (Batch, Gap, Line, LoginRefused, RetriesExhausted, SessionError,
                             Stats, SubscriptionRefused)

log = logging.getLogger(__name__)

#: longest single wait: a close from another thread is noticed this fast (Ctrl-C at once)
WAIT_SLICE = 0.1
#: most lines a drain of the event loop's reader callback takes: the loop is never held long
ASYNC_LINES = 128
#: most rows in a batch read by the event loop: its longest callback stays well under 1 ms (an
#: i080 batch of 2048 rows decodes in about 0.3 ms; 4096 reached 1 ms on a busy machine)
ASYNC_ROWS = 2048
#: seconds between looks at a socket that holds the start of a record and no more
PARTIAL_RETRY = 0.001
#: the longest the event loop waits for the rest of a record (a blocking wait of the reader)
PARTIAL_WAIT = 0.0005
#: what a failed step of the event loop's reader gives
_FAILED = object()
#: the channel's own messages kept for a failure's explanation
KEEP_MESSAGES = 20

LINES, BATCHES = "lines", "batches"


@dataclass(frozen=True)
class Delivery:
    """What the consumer asked for: lines, or batches of at most ``max_rows`` rows closed
    ``max_wait`` seconds after their first row."""

    kind: str
    max_rows: int = 65536
    max_wait: Optional[float] = 0.05
    #: batches: with the receive time column
    receive_time: bool = True
    #: lines: with each line's typed values (``Line.values``)
    values: bool = False


@dataclass
class Policy:
    """How a link retries."""

    reconnect: bool = True
    connect_timeout: float = 10.0
    max_retries: Optional[int] = None
    backoff: Tuple[float, float] = (0.5, 30.0)


class Link:
    """One feed: its subscription, its connection and its counters."""

    def __init__(self, target: Target, account: Account, feed: str, products: Sequence[str], *,
                 ptype: Optional[str] = None, stall: Optional[float] = None,
                 policy: Policy = Policy(),
                 on_gap: Optional[Callable[[Gap], None]] = None) -> None:
        self.feed = feeds.get(feed)
        self.name = self.feed.name
        #: what names the feed in a message ("i020: " among several feeds)
        self.label = ""
        #: a refusal before the first subscription ends everything (a lone feed); among several
        #: reconnecting feeds, the refused one retries while the others stream
        self.final_refusal = True
        self.target = target
        self.account = account
        self.products = list(products)
        self.ptype = ptype or self.feed.ptype
        if stall is None:
            stall = self.feed.stall if policy.reconnect else 0.0
        self.stall = stall
        self.policy = policy
        self.on_gap = on_gap
        self.gaps: List[Gap] = []
        #: every backoff wait so far, in seconds, in order
        self.delays: List[float] = []
        #: the product format table of the current connection ({sequence number: Format})
        self.formats: Optional[Dict[int, Any]] = None
        #: why the last connection ended (None while it streams)
        self.ended_by: Optional[Lost] = None
        #: the channel's own messages, latest last
        self.messages: List[str] = []
        self.closing = threading.Event()
        self._stats = Stats()
        self._since = time.monotonic()
        self._lock = threading.Lock()
        self._channel: Optional[Any] = None
        #: True while this link waits for the account API's login (the status line says so)
        self.account_login = False
        #: called (on the link's thread) when the state or account_login changes
        self.on_phase: Optional[Callable[[], None]] = None
        self._random = random.Random()
        self._subscribed_once = False
        self._failures = 0       # consecutive failed attempts
        self._attempts = 0       # attempts in the current interruption
        self._pending_gap: Optional[Tuple[Optional[float], float, str]] = None
        self._dropped = 0        # cut records of the current interruption
        self._last_mono: Optional[float] = None
        self._last_wall: Optional[float] = None
        #: when the link was made (wall clock): its silence before the first record
        self.started = time.time()
        self._bytes_done = 0     # bytes of the connections closed so far

    # -- what it reports ------------------------------------------------------------------------

    def _account_phase(self, on: bool) -> None:
        self.account_login = on
        if self.on_phase is not None:
            self.on_phase()

    def set_state(self, state: str) -> None:
        now = time.monotonic()
        with self._lock:
            st = self._stats
            st.seconds_in_state[st.state] += now - self._since
            self._since = now
            st.state = state
        if self.on_phase is not None:
            self.on_phase()

    @property
    def stats(self) -> Stats:
        """A snapshot of the counters, the current state's time counted up to now."""
        with self._lock:
            st = self._stats
            seconds = dict(st.seconds_in_state)
            seconds[st.state] += time.monotonic() - self._since
            snap = Stats(**{**st.__dict__, "seconds_in_state": seconds})
            snap.gaps = len(self.gaps)
            return snap

    @property
    def counters(self) -> Stats:
        """The live counters (the pipeline updates pending rows, lag and drops)."""
        return self._stats

    def _message(self, text: str) -> None:
        log.debug("%s channel: %s", self.name, text)
        self.messages.extend(text.splitlines())
        del self.messages[:-KEEP_MESSAGES]

    def bytes_read(self) -> int:
        """Bytes of the records read, on every connection so far."""
        with self._lock:
            ch = self._channel
            return self._bytes_done + (ch.bytes_read if ch is not None else 0)

    def record_gap(self, gap: Gap) -> None:
        self.gaps.append(gap)
        log.warning("%s", gap.text())
        if self.on_gap is not None:
            self.on_gap(gap)

    # -- closing --------------------------------------------------------------------------------

    def close(self) -> None:
        """Stop: the connection is shut down, which wakes a read on another thread. Safe from
        any thread, and more than once."""
        self.closing.set()
        ch = self._channel
        if ch is not None:
            try:
                ch.s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _drop_channel(self) -> None:
        with self._lock:
            ch, self._channel = self._channel, None
            if ch is not None:
                self._bytes_done += ch.bytes_read
        if ch is not None:
            try:
                ch.close()
            except OSError:
                pass

    # -- one attempt ----------------------------------------------------------------------------

    def _open(self) -> Any:
        """A logged-in, subscribed channel (blocking, bounded by connect_timeout)."""
        if self.target.api_host is not None:
            self._account_phase(True)
        try:
            self.account.login()
        finally:
            if self.account_login:
                self._account_phase(False)
        ch = connect.open_feed(self.target, self.ptype, self.products,
                               timeout=self.policy.connect_timeout, on_message=self._message,
                               on_state=self.set_state)
        with self._lock:
            self._channel = ch
        if self.closing.is_set():
            self._drop_channel()
            raise Lost("closed")
        self.formats = dict(ch.products)
        ch.s.settimeout(self.stall if self.stall > 0 else None)
        return ch

    def _delay(self) -> float:
        base, cap = self.policy.backoff
        seconds = self._random.uniform(0.0, min(cap, base * 2.0 ** self._failures))
        self.delays.append(seconds)
        return seconds

    def _attempt_failed(self, lost: Lost, delivered: bool) -> None:
        """After an attempt: decide what comes next. Raises when the link ends for good."""
        self.ended_by = lost
        if delivered:
            self._attempts = 0   # data flowed: a new interruption starts
            self._failures = 0
        else:
            self._failures += 1
        if self._pending_gap is None:
            self._pending_gap = (self._last_wall, time.time(), lost.reason)
        if self.closing.is_set():
            return
        if not self.policy.reconnect:
            if not self._subscribed_once:
                raise SessionError(f"{self.label}{lost.detail}")  # the start failed: final
            return
        retries = self.policy.max_retries
        if retries is not None and self._failures >= retries:
            last, detected, why = self._pending_gap
            self._pending_gap = None
            self.record_gap(Gap(last, detected, None, why, self._attempts, self._dropped,
                                self.name))
            raise RetriesExhausted(f"{self.label}{self._failures} consecutive attempts failed "
                                   f"(last: {lost.detail})")

    def _refused(self, exc: SessionError) -> Lost:
        """A refusal: final before the first subscription, one failed attempt after it."""
        if not self.policy.reconnect or (not self._subscribed_once and self.final_refusal):
            raise type(exc)(f"{self.label}{exc}") from None
        return Lost("refused", str(exc))

    def _connected(self) -> None:
        if self._subscribed_once:
            self._stats.reconnects += 1
            log.debug("%s: connected again (attempt %d)", self.name, self._attempts)
        self._subscribed_once = True
        self.ended_by = None
        self.set_state("streaming")

    def _resumed(self) -> Optional[Gap]:
        """Data flows (again): the interruption before it ends now; its gap, if there was one."""
        self._failures = 0
        if self._pending_gap is None:
            return None
        last, detected, reason = self._pending_gap
        self._pending_gap = None
        gap = Gap(last, detected, time.time(), reason, self._attempts, self._dropped, self.name)
        self._dropped = 0
        self.record_gap(gap)
        return gap

    def _arrived(self, rows: int, batches: int) -> None:
        st = self._stats
        now = time.monotonic()
        if self._last_mono is not None and now - self._last_mono > st.longest_silence:
            st.longest_silence = now - self._last_mono
        self._last_mono = now
        self._last_wall = time.time()
        st.lines += rows
        st.batches += batches

    def _ended(self) -> None:
        """The link is over: an interruption still open becomes a gap that never resumed."""
        if self._pending_gap is not None and self._subscribed_once:
            last, detected, why = self._pending_gap
            self._pending_gap = None
            if self.policy.reconnect:
                self.record_gap(Gap(last, detected, None, why, self._attempts, self._dropped,
                                    self.name))
        self._drop_channel()
        self.set_state("closed")

    def _lost_after(self, ch: Any, exc: BaseException) -> Lost:
        """The loss a failed read means, counting a record it cut short."""
        if isinstance(exc, StopIteration):
            return connect.how_it_ended(ch.s)
        assert isinstance(exc, OSError)
        lost = connect.lost_from(exc)
        if connect.bytes_left(ch.s):
            self._dropped += 1
        return lost

    # -- blocking ------------------------------------------------------------------------------

    def _wait(self, seconds: float) -> None:
        self.set_state("waiting")
        end = time.monotonic() + seconds
        while not self.closing.is_set():
            left = end - time.monotonic()
            if left <= 0:
                break
            self.closing.wait(min(left, WAIT_SLICE))  # short slices: Ctrl-C lands at once

    def items(self, delivery: Delivery, chunks: bool = False) -> Iterator[Any]:
        """The feed's items, blocking: Line or Batch, and a Gap before the first item after an
        interruption; with ``chunks``, lines come in lists (each with the lines already whole
        behind it). Ends when the link is closed, or (without reconnect) when its
        connection ends; raises SessionError subclasses for what is final."""
        try:
            while not self.closing.is_set():
                if self._pending_gap is not None:
                    if not self.policy.reconnect:
                        return
                    self._wait(self._delay())
                    if self.closing.is_set():
                        return
                self._attempts += 1
                delivered = self._stats.lines
                try:
                    try:
                        ch = self._open()
                    except (LoginRefused, SubscriptionRefused) as exc:
                        raise self._refused(exc) from None
                    self._connected()
                    yield from self._read(ch, delivery, chunks)
                    raise Lost("closed")  # not reached: a read ends with Lost
                except Lost as lost:
                    self._drop_channel()
                    if self.closing.is_set():
                        return
                    self._attempt_failed(lost, self._stats.lines > delivered)
        finally:
            self._ended()

    def _read(self, ch: Any, delivery: Delivery, chunks: bool) -> Iterator[Any]:
        name = self.name
        first = True
        values = delivery.values
        if delivery.kind == LINES:
            gen = getattr(ch, name)(values=values)
        else:
            gen = ch.batches(name, max_rows=delivery.max_rows, max_wait=delivery.max_wait,
                             receive_time=delivery.receive_time)
        try:
            while True:
                try:
                    item = next(gen)
                except (StopIteration, OSError) as exc:
                    raise self._lost_after(ch, exc) from None
                if not ch.last_record_whole:
                    self._dropped += 1   # cut short by the failure: never handed on
                    if delivery.kind == LINES:
                        continue
                    item = item._head(len(item) - 1)
                    if len(item) == 0:
                        continue
                if first:
                    first = False
                    gap = self._resumed()
                    if gap is not None:
                        yield gap
                if delivery.kind == LINES:
                    line = Line(name, item, gen.receive_time, gen.values if values else None)
                    if not chunks:
                        self._arrived(1, 0)
                        yield line
                        continue
                    # the lines already whole behind it come along: one hand-over for all
                    try:
                        more = gen.drain(None, True, values=values)
                    except (StopIteration, OSError):
                        more = []   # kept by the reader: the next step raises it again
                    if more and not ch.last_record_whole:
                        self._dropped += 1
                        more.pop()
                    self._arrived(1 + len(more), 0)
                    yield [line, *(Line(name, *got) for got in more)]
                else:
                    self._arrived(len(item), 1)
                    yield Batch(name, item)
        finally:
            gen.close()

    # -- asyncio --------------------------------------------------------------------------------

    async def run_async(self, delivery: Delivery, put: Callable[[Any, int], bool],
                        wake: asyncio.Event) -> None:
        """Run the link in the running loop: ``put(item, rows)`` takes each item (a list of
        lines, or one batch or gap) and says
        whether reading should pause (``on_slow="block"``); ``wake`` is set when it may go on.
        Returns when the link is over; raises what is final."""
        loop = asyncio.get_running_loop()
        try:
            while not self.closing.is_set():
                if self._pending_gap is not None:
                    if not self.policy.reconnect:
                        return
                    self.set_state("waiting")
                    await _sleep_unless(self.closing, self._delay())
                    if self.closing.is_set():
                        return
                self._attempts += 1
                delivered = self._stats.lines
                try:
                    try:
                        ch = await loop.run_in_executor(None, self._open)
                    except (LoginRefused, SubscriptionRefused) as exc:
                        raise self._refused(exc) from None
                    self._connected()
                    await _AsyncReader(self, ch, delivery, put, wake).run()
                except Lost as lost:
                    self._drop_channel()
                    if self.closing.is_set():
                        return
                    self._attempt_failed(lost, self._stats.lines > delivered)
        finally:
            self._ended()


async def _sleep_unless(closing: threading.Event, seconds: float) -> None:
    end = time.monotonic() + seconds
    while not closing.is_set():
        left = end - time.monotonic()
        if left <= 0:
            return
        await asyncio.sleep(min(left, WAIT_SLICE))


class _AsyncReader:
    """One connection read by the event loop: a reader callback drains what is whole; a batch
    waits ``max_wait`` after its first bytes (one wake per batch); a timer watches for stalls.
    Ends with Lost."""

    def __init__(self, link: Link, ch: Any, delivery: Delivery,
                 put: Callable[[Any, int], bool], wake: asyncio.Event) -> None:
        self.link = link
        self.ch = ch
        self.delivery = delivery
        self.put = put
        self.wake = wake
        self.loop = asyncio.get_running_loop()
        self.fd = ch.s.fileno()
        self.done: asyncio.Future[None] = self.loop.create_future()
        self.first = True
        self.reading = False
        self.heard = time.monotonic()   # the last time bytes came (or reading resumed)
        self.batch_timer: Optional[asyncio.Handle] = None
        name = link.name
        self.gen_rows = min(delivery.max_rows, ASYNC_ROWS)
        if delivery.kind == LINES:
            self.gen = getattr(ch, name)(values=delivery.values)
        else:
            self.gen = ch.batches(name, max_rows=self.gen_rows,
                                  receive_time=delivery.receive_time)

    async def run(self) -> None:
        link = self.link
        stall = link.stall
        watch = asyncio.ensure_future(self._watch(stall)) if stall > 0 else None
        self._start_reading()
        try:
            while True:
                waiter = asyncio.ensure_future(self.wake.wait())
                try:
                    await asyncio.wait((self.done, waiter), return_when=asyncio.FIRST_COMPLETED)
                finally:
                    waiter.cancel()
                if self.done.done():
                    self.done.result()  # raises the Lost
                    return
                self.wake.clear()
                if not self.reading and not self.done.done():
                    self.heard = time.monotonic()   # blocked time never counts as a stall
                    self._start_reading()
                if link.closing.is_set():
                    raise Lost("closed")
        finally:
            self._stop_reading()
            if self.batch_timer is not None:
                self.batch_timer.cancel()
            if watch is not None:
                watch.cancel()
            self.gen.close()

    async def _watch(self, stall: float) -> None:
        while not self.done.done():
            await asyncio.sleep(min(stall / 4, 1.0))
            if self.link.closing.is_set():
                self._end(Lost("closed"))
            elif self.reading and time.monotonic() - self.heard > stall:
                self._end(self.link._lost_after(self.ch, socket.timeout()))

    def _start_reading(self) -> None:
        if not self.reading:
            self.reading = True
            self.loop.add_reader(self.fd, self._ready)

    def _stop_reading(self) -> None:
        if self.reading:
            self.reading = False
            self.loop.remove_reader(self.fd)

    def _end(self, error: BaseException) -> None:
        """This connection is over: ``error`` is the Lost it means, or what is final (a record
        the module cannot decode)."""
        self._stop_reading()
        if not self.done.done():
            self.done.set_exception(error)

    def _step(self, call: Callable[[], Any]) -> Any:
        """One step of the reader; when it fails the connection ends and _FAILED comes back."""
        try:
            return call()
        except (StopIteration, OSError) as exc:
            self._end(self.link._lost_after(self.ch, exc))
        except Exception as exc:  # noqa: BLE001 - a record the module cannot decode: final
            self._end(exc)
        return _FAILED

    def _whole(self, items: List[Any]) -> List[Any]:
        """``items`` without a last record the failure cut short (dropped and counted)."""
        if items and not self.ch.last_record_whole:
            self.link._dropped += 1   # never handed on
            if self.delivery.kind == LINES:
                items.pop()
            else:
                head = items[0]._head(len(items[0]) - 1)
                items = [head] if len(head) else []
        return items

    def _wrap(self, got: Any) -> List[Any]:
        """What a step of the reader gave, as a list of items to hand on."""
        if self.delivery.kind == LINES:
            name = self.link.name
            if isinstance(got, str):
                return [Line(name, got, self.gen.receive_time,
                             self.gen.values if self.delivery.values else None)]
            return [Line(name, *item) for item in got]
        return [] if got is None else [got]

    def _ready(self) -> None:
        self.heard = time.monotonic()
        wait = self.delivery.max_wait
        if self.delivery.kind == BATCHES and wait and self.batch_timer is None:
            # one wake per batch: take what has come once max_wait has passed
            self._stop_reading()
            self.batch_timer = self.loop.call_later(wait, self._batch_due)
            return
        self._drain()

    def _partial(self) -> bool:
        """After a drain that found nothing whole: the start of a record is there. If the peer
        has closed behind it, the record was cut short: take it (dropped and counted). Otherwise
        wait a moment with the reader's own wait, which takes what has come meanwhile (a sender
        may wait for our reads before it sends the rest), and look again shortly rather than at
        every wake (the socket stays readable while a record is incomplete). False when nothing
        more is to be done in this call."""
        poller = select.poll()
        poller.register(self.fd, select.POLLIN | select.POLLRDHUP)
        hung_up = any(ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)
                      for _, ev in poller.poll(0))
        sock = self.ch.s
        before = sock.gettimeout()
        if not hung_up:   # with the peer gone the reader returns at once
            sock.settimeout(PARTIAL_WAIT)

        def next_record() -> Any:
            try:
                return next(self.gen)
            except socket.timeout:
                return None

        got = self._step(next_record)
        if got is _FAILED:
            return False
        sock.settimeout(before)
        if got is None:
            self._stop_reading()
            if self.batch_timer is None:
                self.batch_timer = self.loop.call_later(PARTIAL_RETRY, self._batch_due)
            return False
        items = self._whole(self._wrap(got))
        if items:
            self._deliver(items)
        return True

    def _deliver(self, items: List[Any]) -> Optional[bool]:
        """Hand the items on; whether reading should pause (None: a full batch was handed on
        and the next drain is already on its way)."""
        link = self.link
        if self.first:
            self.first = False
            gap = link._resumed()
            if gap is not None:
                self.put(gap, 0)
        if self.delivery.kind == LINES:
            link._arrived(len(items), 0)
            return self.put(items, len(items))
        rows = len(items[0])
        link._arrived(rows, 1)
        pause = self.put(Batch(link.name, items[0]), rows)
        if rows >= self.gen_rows and not pause:
            # a full batch: more is likely waiting; take it after the loop's other work
            self._stop_reading()
            if self.batch_timer is None:
                self.batch_timer = self.loop.call_soon(self._batch_due)
            return None
        return pause

    def _batch_due(self) -> None:
        self.batch_timer = None
        self._drain()

    def _drain(self) -> None:
        if self.delivery.kind == LINES:
            values = self.delivery.values
            got = self._step(lambda: self.gen.drain(ASYNC_LINES, True, values=values))
        else:
            got = self._step(self.gen.drain)
        if got is _FAILED:
            return
        items = self._whole(self._wrap(got))
        pause = self._deliver(items) if items else False
        if pause is None:
            return
        if not items and not self.gen.ended and not self._partial():
            return
        if self.gen.ended:
            # the end, or the error kept for this call
            if self._step(self.gen.drain) is not _FAILED:
                self._end(connect.how_it_ended(self.ch.s))
            return
        if pause:
            self._stop_reading()
        elif not self.reading:
            self._start_reading()
