"""A subscription that stays alive: reconnect, log in again, resubscribe, detect stalls and
record every interruption as a :class:`Gap`.

A :class:`Session` is the one-feed case of :class:`tickwire.Feeds`: it yields the feed's lines
(or batches) as plain values, and keeps the gaps on ``session.gaps`` and ``on_gap`` instead of
in the iteration. Nothing is printed and ``sys.stdout`` is never touched: the channel's own
messages go to its message hook and to ``logging``.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from tickwire.connect import Password
from tickwire.events import (REASONS, STATES, Batch, Gap, Line, LoginRefused, RetriesExhausted,
                             SessionError, Stats, SubscriptionRefused)
from tickwire.pipeline import BatchItem, Feeds, LineItem

if TYPE_CHECKING:
    import channel

__all__ = ["Session", "Gap", "Stats", "SessionError", "LoginRefused", "SubscriptionRefused",
           "RetriesExhausted", "STATES", "REASONS", "Password"]


class Session:
    """One upstream subscription that stays alive; ``for line in session`` yields its lines.

    ``password`` is a str or a callable returning one (asked at every login). ``ptype``
    defaults to the feed's product type, ``stall`` to the feed's stall time. ``backoff`` is
    (base, cap) in seconds; ``max_retries`` consecutive failed attempts raise
    :class:`RetriesExhausted` (None: no limit). ``on_gap`` is called with every
    :class:`Gap` once data flows again (or when the session ends without it). ``stale``,
    ``metrics`` and ``tz`` are :class:`tickwire.Feeds`'s (a product's silence is logged; the
    iteration yields only the records).
    """

    def __init__(self, host: str, port: int, account: str, password: Password, feed: str,
                 products: Sequence[str], *, ptype: Optional[str] = None,
                 api_host: Optional[str] = None, connect_timeout: float = 10.0,
                 stall: Optional[float] = None, max_retries: Optional[int] = None,
                 backoff: Tuple[float, float] = (0.5, 30.0),
                 on_gap: Optional[Callable[[Gap], None]] = None,
                 stale: Optional[float] = None, metrics: Any = None,
                 tz: Optional[str] = None) -> None:
        self._feeds = Feeds(host, port, account, password, {feed: list(products)},
                            api_host=api_host, connect_timeout=connect_timeout, stall=stall,
                            max_retries=max_retries, backoff=backoff, on_gap=on_gap,
                            ptypes=None if ptype is None else {feed: ptype}, stale=stale,
                            metrics=metrics, tz=tz)
        self._link = self._feeds.links[0]
        self.feed = self._link.feed
        self.host, self.port, self.account = host, port, account
        self.products = self._link.products
        self.ptype = self._link.ptype
        self.api_host = api_host
        self.connect_timeout = connect_timeout
        self.stall = self._link.stall
        self.max_retries = max_retries
        self.backoff = backoff
        self.on_gap = on_gap
        self._iterating = False

    @property
    def gaps(self) -> List[Gap]:
        return self._link.gaps

    @property
    def delays(self) -> List[float]:
        """Every backoff wait so far, in seconds, in order."""
        return self._link.delays

    @property
    def formats(self) -> Optional[Dict[int, Any]]:
        """The product format table of the current connection ({sequence number: Format})."""
        return self._link.formats

    @property
    def stats(self) -> Stats:
        """A snapshot of the counters, the current state's time counted up to now."""
        return self._link.stats

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the connection and stop the account thread; an iteration then ends. Safe from
        any thread, and more than once."""
        self._feeds.close()

    def __iter__(self) -> Iterator[str]:
        self._claim()
        return self._values(self._feeds.lines())

    def batches(self, max_rows: int = 65536, max_wait: Optional[float] = None,
                receive_time: bool = False) -> Iterator[channel.Batch]:
        """The session's records as typed batches (``Channel.batches``) instead of lines: a
        batch ends at ``max_rows`` rows, ``max_wait`` seconds after its first row, or at a gap.
        ``stats.lines`` counts the rows, ``stats.batches`` the batches. ``receive_time`` adds
        the receive time column, as ``Channel.batches`` does."""
        self._claim()
        return self._batches(self._feeds.batches(max_rows, max_wait, receive_time=receive_time))

    def _claim(self) -> None:
        if self._iterating:
            raise RuntimeError("the session is already being iterated")
        self._iterating = True

    def _values(self, items: Iterator[LineItem]) -> Iterator[str]:
        try:
            for item in items:
                if isinstance(item, Line):
                    yield item.text
        finally:
            self._iterating = False

    def _batches(self, items: Iterator[BatchItem]) -> Iterator[channel.Batch]:
        try:
            for item in items:
                if isinstance(item, Batch):
                    yield item.batch
        finally:
            self._iterating = False
