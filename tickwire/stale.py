"""Each subscribed product's silence on a feed that streams: :class:`Watch`.

A product silent for longer than the feed's stale time while another product of the feed speaks
gives a :class:`~tickwire.events.Stale` item (and a log record); when it speaks again, a
:class:`~tickwire.events.Fresh` item follows. A feed that is quiet as a whole makes no product
stale: that is the feed's own silence (its stall time, its gaps).

The check costs per hand-over, not per record: a batch names its products in the dictionary of
its code column; the products of a list of lines are read from the lines only until every
product was heard in the current window (a tenth of the stale time, a second at most), so a
busy feed whose products all speak is read for its codes a few times a window. A product's last
record is so known to a window's length: a product is stale when it has been silent for the
stale time plus that window (never sooner than it should).
"""
from __future__ import annotations

import logging
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

from tickwire import feeds
from tickwire.events import Fresh, Stale

log = logging.getLogger(__name__)

#: the longest window of the line path (seconds)
MAX_WINDOW = 1.0
Event = Any   # Stale or Fresh


def _code_reader(feed: feeds.Feed) -> Optional[Callable[[List[Any]], Set[str]]]:
    """The codes of a list of lines of ``feed``; None for a feed whose lines carry none."""
    at = feed.code_index
    if at is None:
        return None
    if at == 0:
        return lambda lines: {line[1].partition(",")[0] for line in lines}
    if at == -1:
        return lambda lines: {line[1].rpartition(",")[2] for line in lines}
    return lambda lines: {line[1].split(",")[at] for line in lines}


class Watch:
    """The products of one feed: when each was last heard, which are stale."""

    def __init__(self, feed: feeds.Feed, products: Sequence[str], seconds: float) -> None:
        self.feed = feed
        self.seconds = float(seconds)
        self.window = min(MAX_WINDOW, self.seconds / 10)
        #: as the records show them -> as subscribed
        self.names: Dict[str, str] = {feed.line_code(code): code for code in products}
        self.read_lines = _code_reader(feed)
        self.last: Dict[str, Optional[float]] = dict.fromkeys(self.names)
        self.stale: Dict[str, float] = {}     # silent product -> since
        self.streaming_since: Optional[float] = None
        self.missing: Set[str] = set()
        self._window_end = float("-inf")
        self.window_end_ns = 0
        self._next_check = float("-inf")
        self._lock = threading.Lock()

    @classmethod
    def of(cls, feed: feeds.Feed, products: Sequence[str],
           seconds: Optional[float]) -> Optional["Watch"]:
        """A watch, or None: a feed whose records name no product, or ``seconds`` 0."""
        seconds = feed.stall if seconds is None else seconds
        if not feed.uses_code or not seconds or seconds <= 0 or not products:
            return None
        return cls(feed, products, seconds)

    # -- what arrives -----------------------------------------------------------------------------

    def listening(self, receive_ns: int) -> bool:
        """Whether a line received at ``receive_ns`` is to be looked at: some product was not
        heard in the current window yet, or the window is over (``missing`` and ``window_end_ns``
        are the two facts, for a caller that looks at every line)."""
        return bool(self.missing) or receive_ns >= self.window_end_ns

    def lines(self, items: List[Any], now: float, streaming: bool) -> List[Event]:
        """A list of lines came at ``now``: the Fresh items of the products back, then the Stale
        items due."""
        with self._lock:
            if now >= self._window_end:
                self._window_end = now + self.window
                self.window_end_ns = int(self._window_end * 1e9)
                self.missing = set(self.last)
            out: List[Event] = []
            if self.missing and self.read_lines is not None:
                heard = self.read_lines(items) & self.missing
                if heard:
                    self.missing -= heard
                    out = self._heard(heard, now)
            return out + self._check(now, streaming)

    def batch(self, batch: Any, now: float, streaming: bool) -> List[Event]:
        with self._lock:
            heard = set(batch._distinct("code")) if len(batch) else set()
            out = self._heard(heard, now) if heard else []
            return out + self._check(now, streaming)

    def check(self, now: float, streaming: bool) -> List[Event]:
        """The Stale items due at ``now`` (no record came)."""
        with self._lock:
            return self._check(now, streaming)

    def _heard(self, codes: Set[str], now: float) -> List[Event]:
        out: List[Event] = []
        last = self.last
        for code in codes:
            if code not in last:
                continue   # not subscribed here (a product table that changed)
            last[code] = now
            since = self.stale.pop(code, None)
            if since is not None:
                fresh = Fresh(self.feed.name, self.names[code], since, now)
                log.info("%s", fresh.text())
                out.append(fresh)
        return out

    def _check(self, now: float, streaming: bool) -> List[Event]:
        if not streaming:
            self.streaming_since = None
            return []
        if self.streaming_since is None:
            self.streaming_since = now
        if now < self._next_check:
            return []
        self._next_check = now + self.window
        out: List[Event] = []
        start = self.streaming_since
        limit = self.seconds + self.window
        newest = max((t for t in self.last.values() if t is not None), default=None)
        if newest is None or now - newest > limit:
            return out   # the whole feed is quiet: its own silence, not a product's
        for code, last in self.last.items():
            if code in self.stale:
                continue
            heard = start if last is None or last < start else last
            if now - heard > limit:
                since = start if last is None else last
                self.stale[code] = since
                stale = Stale(self.feed.name, self.names[code], since)
                log.warning("%s (%.1f s)", stale.text(), now - since)
                out.append(stale)
        return out

    # -- what a scrape reads ----------------------------------------------------------------------

    def snapshot(self, now: float) -> List[Tuple[str, float, bool]]:
        """(code as subscribed, seconds since its last record, stale) of every product."""
        with self._lock:
            start = self.streaming_since if self.streaming_since is not None else now
            return [(self.names[code], max(0.0, now - (start if last is None else last)),
                     code in self.stale) for code, last in self.last.items()]
