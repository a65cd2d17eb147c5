"""A subscription that stays alive: reconnect, log in again, resubscribe, detect stalls and
record every interruption as a :class:`Gap`.

The native modules end a stream when its connection ends; a :class:`Session` runs them again,
with capped exponential backoff and full jitter between attempts, and hands the lines on as if
the stream had never stopped. A record cut short by the failure is dropped (and counted), never
passed on. Nothing is printed on stdout: the channel's own messages go to its message hook, which
keeps them and logs them (``tickwire.session``, debug); ``sys.stdout`` is never touched, so
sessions on several threads and the host's own output do not meet.
"""
from __future__ import annotations

import contextlib
import logging
import random
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, TypeVar, Union

from tickwire import feeds, streaming
from tickwire.errors import UserError

#: what a session yields: lines, or batches
T = TypeVar("T")

log = logging.getLogger(__name__)

#: the states a session is in, in the order a connection goes through them
STATES = ("connecting", "logging in", "streaming", "waiting", "closed")
#: why data stopped flowing
REASONS = ("closed", "reset", "stall", "end marker", "refused")
#: seconds between two online checks of the account (the single check, never the heartbeat)
ACCOUNT_CHECK_PERIOD = 3.0
#: longest single wait: a close from another thread is noticed this fast (Ctrl-C at once)
WAIT_SLICE = 0.1
#: how long close() waits for the account thread (its check is one bounded HTTPS request)
ACCOUNT_JOIN = 5.0

Password = Union[str, Callable[[], str]]


class SessionError(Exception):
    """The session cannot go on."""


class LoginRefused(SessionError):
    """The quote server or the account service refused the login."""


class SubscriptionRefused(SessionError):
    """The quote server refused the product type or a product."""


class RetriesExhausted(SessionError):
    """``max_retries`` consecutive attempts failed."""


@dataclass(frozen=True)
class Gap:
    """One interruption of the data. Times are wall-clock ``time.time()`` seconds."""

    #: the last record before the interruption (None: no record had come yet)
    last_data: Optional[float]
    #: when the interruption was noticed
    detected: float
    #: when data flowed again (None: it never did, the session ended first)
    resumed: Optional[float]
    #: "closed", "reset", "stall", "end marker" or "refused" (the session's start failed)
    reason: str
    #: connection attempts made during the interruption, the one that resumed included
    attempts: int
    #: records cut short by the failure and dropped
    records_dropped: int


@dataclass
class Stats:
    lines: int = 0
    batches: int = 0
    reconnects: int = 0
    gaps: int = 0
    #: the longest time between two lines, in seconds
    longest_silence: float = 0.0
    state: str = "connecting"
    #: seconds spent in each state so far
    seconds_in_state: Dict[str, float] = field(default_factory=lambda: {s: 0.0 for s in STATES})


class _Lost(Exception):
    """A connection attempt failed or a live connection ended: worth another attempt."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class _Messages:
    """The channel's own messages ("disconnected", the login failure): the latest lines, kept
    instead of printed (stdout carries data only)."""

    KEEP = 20

    def __init__(self) -> None:
        self.lines: List[str] = []

    def message(self, text: str) -> None:
        log.debug("channel: %s", text)
        self.lines.extend(text.splitlines())
        del self.lines[:-self.KEEP]


class Session:
    """One upstream subscription that stays alive; ``for line in session`` yields its lines.

    ``password`` is a str or a callable returning one (asked at every login). ``ptype``
    defaults to the feed's product type, ``stall`` to the feed's stall time. ``backoff`` is
    (base, cap) in seconds; ``max_retries`` consecutive failed attempts raise
    :class:`RetriesExhausted` (None: no limit). ``on_gap`` is called with every
    :class:`Gap` once data flows again (or when the session ends without it).
    """

    def __init__(self, host: str, port: int, account: str, password: Password, feed: str,
                 products: Sequence[str], *, ptype: Optional[str] = None,
                 api_host: Optional[str] = None, connect_timeout: float = 10.0,
                 stall: Optional[float] = None, max_retries: Optional[int] = None,
                 backoff: Tuple[float, float] = (0.5, 30.0),
                 on_gap: Optional[Callable[[Gap], None]] = None) -> None:
        self.feed = feeds.get(feed)
        self.host = host
        self.port = port
        self.account = account
        self._password = password
        self.products = list(products)
        self.ptype = ptype or self.feed.ptype
        self.api_host = api_host
        self.connect_timeout = connect_timeout
        self.stall = self.feed.stall if stall is None else stall
        self.max_retries = max_retries
        self.backoff = backoff
        self.on_gap = on_gap
        self.gaps: List[Gap] = []
        #: every backoff wait so far, in seconds, in order
        self.delays: List[float] = []
        self._stats = Stats()
        self._since = time.monotonic()
        self._closing = threading.Event()
        self._lock = threading.Lock()
        self._channel: Optional[Any] = None
        self._login: Optional[Any] = None
        self._checker: Optional[threading.Thread] = None
        self._said = _Messages()
        self._random = random.Random()
        self._iterating = False
        self._busy = False   # a native call of this session is running
        #: the product format table of the current connection ({sequence number: Format})
        self.formats: Optional[Dict[int, Any]] = None
        self._dropped = 0                          # cut records of the current interruption
        self._last_mono: Optional[float] = None    # monotonic time of the last line
        self._last_wall: Optional[float] = None    # wall time of the last line

    # -- lifecycle ------------------------------------------------------------------------------

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the connection and stop the account thread; an iteration then ends. Safe
        from any thread, and more than once."""
        self._closing.set()
        self._drop_channel(shutdown_only=True)
        checker = self._checker
        if checker is not None and checker is not threading.current_thread():
            checker.join(ACCOUNT_JOIN)
        if not self._busy:
            self._drop_channel()
            self._logout()
            self._set_state("closed")

    def __iter__(self) -> Iterator[str]:
        if self._iterating:
            raise RuntimeError("the session is already being iterated")
        return self._lines(self._stream)

    def batches(self, max_rows: int = 65536, max_wait: Optional[float] = None,
                receive_time: bool = False) -> Iterator[Any]:
        """The session's records as typed batches (``Channel.batches``) instead of lines: a
        batch ends at ``max_rows`` rows, ``max_wait`` seconds after its first row, or at a gap.
        ``stats.lines`` counts the rows, ``stats.batches`` the batches. ``receive_time`` adds
        the receive time column, as ``Channel.batches`` does."""
        if self._iterating:
            raise RuntimeError("the session is already being iterated")
        if max_rows < 1:
            raise ValueError("max_rows must be at least 1")

        def stream(ch: Any, on_first: Callable[[], None]) -> Iterator[Any]:
            return self._stream_batches(ch, on_first, max_rows, max_wait, receive_time)

        return self._lines(stream)

    # -- what the session reports ---------------------------------------------------------------

    def _set_state(self, state: str) -> None:
        now = time.monotonic()
        with self._lock:
            st = self._stats
            st.seconds_in_state[st.state] += now - self._since
            self._since = now
            st.state = state

    @property
    def stats(self) -> Stats:
        """A snapshot of the counters, the current state's time counted up to now."""
        with self._lock:
            st = self._stats
            seconds = dict(st.seconds_in_state)
            seconds[st.state] += time.monotonic() - self._since
            return Stats(st.lines, st.batches, st.reconnects, len(self.gaps), st.longest_silence,
                         st.state, seconds)

    def _record_gap(self, gap: Gap) -> None:
        self.gaps.append(gap)
        if self.on_gap is not None:
            self.on_gap(gap)

    # -- the account ----------------------------------------------------------------------------

    def password(self) -> str:
        return self._password() if callable(self._password) else self._password

    def _account_login(self) -> None:
        if self.api_host is None or self._login is not None:
            return
        target = streaming.Target(self.host, self.port, self.account, self.password(), self.api_host)
        try:
            with self._native_call():
                self._login = streaming.account_login(target)
        except UserError as exc:
            raise LoginRefused(str(exc)) from None
        if self._login is not None:
            self._checker = threading.Thread(target=self._check_account, args=(self._login,),
                                             name="tickwire-session-account", daemon=True)
            self._checker.start()

    def _check_account(self, login: Any) -> None:
        while not self._closing.wait(ACCOUNT_CHECK_PERIOD):
            try:
                login.check_login_status(self.account, 0)
            except Exception:  # noqa: BLE001 - a failed check is retried at the next period
                pass

    def _logout(self) -> None:
        login, self._login = self._login, None
        if login is not None:
            streaming.logout(login)

    # -- one connection -------------------------------------------------------------------------

    @contextlib.contextmanager
    def _native_call(self) -> Iterator[None]:
        """Around every call into the modules: close() from another thread leaves the channel
        and the account to it."""
        self._busy = True
        try:
            yield
        finally:
            self._busy = False

    def _drop_channel(self, shutdown_only: bool = False) -> None:
        ch = self._channel
        if ch is None:
            return
        try:
            if shutdown_only:
                ch.s.shutdown(socket.SHUT_RDWR)  # wakes a read on another thread
            else:
                self._channel = None
                ch.close()
        except OSError:
            pass

    def _connect(self) -> Any:
        """A logged-in, subscribed channel; _Lost, or SessionError for a refusal."""
        import channel

        self._set_state("connecting")
        try:
            with self._native_call():
                ch = channel.Channel(self.host, self.port, self.account, self.password(),
                                     timeout=self.connect_timeout, on_message=self._said.message)
        except OSError as exc:
            raise _Lost(_reason(exc, "refused")) from None
        self._channel = ch
        if self._closing.is_set():
            raise _Lost("closed")
        self._set_state("logging in")
        status = getattr(ch, "rtn_status", None)
        if status is None:  # no reply to read: the server closed at once
            raise _Lost("closed")
        if status != 1:
            raise LoginRefused(f"login refused by the quote server (status {status})")
        try:
            ch.s.settimeout(self.connect_timeout)
            with self._native_call():
                streaming.subscribe(ch, self.ptype, self.products)
            self.formats = dict(ch.products)
        except streaming.Refused as exc:
            raise SubscriptionRefused(str(exc)) from None
        except UserError:
            raise _Lost("closed") from None
        except OSError:
            raise _Lost("closed") from None
        return ch

    def _stream(self, ch: Any, on_first: Callable[[], None]) -> Iterator[str]:
        """The whole lines of one connection; ends with _Lost. ``on_first`` runs before the
        first line is handed on."""
        return self._items(ch, on_first, lambda: getattr(ch, self.feed.name)(), batches=False)

    def _stream_batches(self, ch: Any, on_first: Callable[[], None], max_rows: int,
                        max_wait: Optional[float], receive_time: bool = False) -> Iterator[Any]:
        """The batches of one connection, as _stream's lines; a record cut short by the failure
        (the last of the last batch) is dropped."""
        return self._items(ch, on_first, lambda: ch.batches(self.feed.name, max_rows=max_rows,
                                                            max_wait=max_wait,
                                                            receive_time=receive_time),
                           batches=True)

    def _items(self, ch: Any, on_first: Callable[[], None], start: Callable[[], Iterator[Any]],
               batches: bool) -> Iterator[Any]:
        """The lines, or batches, of the stream ``start()`` makes of ``ch``."""
        self._set_state("streaming")
        ch.s.settimeout(self.stall if self.stall > 0 else None)
        items = start()
        st = self._stats
        first = True
        try:
            while True:
                item = self._pull(ch, items)
                if not ch.last_record_whole:
                    self._dropped += 1  # cut short by the failure: never handed on
                    if not batches:
                        continue
                    item = item._head(len(item) - 1)
                    if len(item) == 0:
                        continue
                self._arrived()
                if first:
                    first = False
                    on_first()
                if batches:
                    st.lines += len(item)
                    st.batches += 1
                else:
                    st.lines += 1
                yield item
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()

    def _pull(self, ch: Any, it: Iterator[T]) -> T:
        """The next item of a stream of ``ch``; its end or a socket error is _Lost."""
        try:
            with self._native_call():
                return next(it)
        except StopIteration:
            raise _Lost(_how_it_ended(ch.s)) from None
        except OSError as exc:
            raise _Lost(_reason(exc, "closed")) from None

    def _arrived(self) -> None:
        """Data came: the silence before it ended now."""
        st = self._stats
        now = time.monotonic()
        if self._last_mono is not None and now - self._last_mono > st.longest_silence:
            st.longest_silence = now - self._last_mono
        self._last_mono = now
        self._last_wall = time.time()

    # -- the loop -------------------------------------------------------------------------------

    def _delay(self, failures: int) -> float:
        base, cap = self.backoff
        return self._random.uniform(0.0, min(cap, base * 2.0 ** failures))

    def _wait(self, seconds: float) -> None:
        self._set_state("waiting")
        self.delays.append(seconds)
        end = time.monotonic() + seconds
        while not self._closing.is_set():
            left = end - time.monotonic()
            if left <= 0:
                break
            self._closing.wait(min(left, WAIT_SLICE))  # short slices: Ctrl-C lands at once

    def _lines(self, stream: Callable[[Any, Callable[[], None]], Iterator[T]]) -> Iterator[T]:
        self._iterating = True
        self._dropped = 0
        self._last_mono = None
        self._last_wall = None
        subscribed_once = False
        failures = 0         # consecutive failed attempts
        attempts = 0         # attempts in the current interruption
        pending: Optional[Tuple[Optional[float], float, str]] = None  # last data, detected, reason
        st = self._stats

        def resumed() -> None:
            nonlocal pending, failures
            failures = 0
            if pending is not None:
                last, detected, reason = pending
                pending = None
                self._record_gap(Gap(last, detected, time.time(), reason, attempts, self._dropped))
                self._dropped = 0

        try:
            if not self._closing.is_set():
                self._account_login()
            while not self._closing.is_set():
                if pending is not None:
                    self._wait(self._delay(failures))
                    if self._closing.is_set():
                        break
                attempts += 1
                delivered = st.lines
                try:
                    ch = self._connect()
                    if subscribed_once:
                        st.reconnects += 1
                    subscribed_once = True
                    yield from stream(ch, resumed)
                    raise _Lost("closed")  # not reached: a stream ends with _Lost
                except (LoginRefused, SubscriptionRefused):
                    if not subscribed_once:
                        raise  # the first connection: final
                    reason = "refused"
                except _Lost as lost:
                    reason = lost.reason
                finally:
                    self._drop_channel()
                if self._closing.is_set():
                    break
                if st.lines > delivered:
                    attempts = 0  # data flowed: a new interruption starts
                else:
                    failures += 1
                if pending is None:
                    # the session's start never streamed: nothing was lost but the start
                    pending = (self._last_wall, time.time(),
                               reason if subscribed_once else "refused")
                if self.max_retries is not None and failures >= self.max_retries:
                    last, detected, why = pending
                    self._record_gap(Gap(last, detected, None, why, attempts, self._dropped))
                    raise RetriesExhausted(f"{failures} consecutive attempts failed "
                                           f"(last: {reason})")
        finally:
            self._iterating = False
            self._drop_channel()
            if self._closing.is_set():
                self._logout()
                self._set_state("closed")
            elif self._stats.state != "closed":
                self._set_state("closed")


def _reason(exc: OSError, other: str) -> str:
    """The gap reason of a failed read or connect (socket.timeout is the stall time or the
    connect time running out)."""
    if isinstance(exc, socket.timeout):
        return "stall"
    if isinstance(exc, ConnectionResetError):
        return "reset"
    return other


def _how_it_ended(sock: socket.socket) -> str:
    """Why a feed stream ended without an error: the peer closed, or it sent the end marker
    and keeps the connection open (the module says "disconnected" either way). The reader
    takes no byte beyond a record, so a look at the socket tells."""
    try:
        sock.settimeout(0.0)
        data = sock.recv(1, socket.MSG_PEEK)
    except (BlockingIOError, InterruptedError):
        return "end marker"
    except ConnectionResetError:
        return "reset"
    except OSError:
        return "closed"
    return "end marker" if data else "closed"
