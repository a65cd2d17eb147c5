"""What a stream of feeds delivers, besides its data, and the failures that end it: every item
type of :class:`tickwire.Feeds` and :class:`tickwire.Session` is defined here, once."""
from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, NamedTuple, Optional, Tuple

if TYPE_CHECKING:
    import channel

#: the states a feed's connection goes through, in order
STATES = ("connecting", "logging in", "streaming", "waiting", "closed")
#: why data stopped flowing ("slow consumer": rows dropped by ``on_slow="drop"``)
REASONS = ("closed", "reset", "stall", "end marker", "timeout", "refused", "slow consumer")


class SessionError(Exception):
    """The feed's connection cannot go on."""


class LoginRefused(SessionError):
    """The quote server or the account service refused the login."""


class SubscriptionRefused(SessionError):
    """The quote server refused the product type or a product."""


class RetriesExhausted(SessionError):
    """``max_retries`` consecutive attempts failed."""


class Line(NamedTuple):
    """One record as the modules' text line."""

    feed: str
    text: str
    #: ns since the epoch at which the record's last byte was received
    receive_time: int
    #: the record's typed values when they were asked for (``Feeds.lines(values=True)``): the
    #: tuple ``Batch.to_rows()`` gives the same record, in column order; else None
    values: Optional[Tuple[Any, ...]] = None


class Batch(NamedTuple):
    """Records of one feed as one typed batch (``channel.Batch``), its last column
    ``receive_time`` (int64 ns since the epoch)."""

    feed: str
    batch: channel.Batch


@dataclass(frozen=True)
class Gap:
    """One interruption of a feed's data. Times are wall-clock ``time.time()`` seconds."""

    #: the last record before the interruption (None: no record had come yet)
    last_data: Optional[float]
    #: when the interruption was noticed
    detected: float
    #: when data flowed again (None: it never did, the stream ended first)
    resumed: Optional[float]
    #: one of :data:`REASONS`
    reason: str
    #: connection attempts made during the interruption, the one that resumed included
    attempts: int
    #: records lost: cut short by the failure, or dropped for a slow consumer
    records_dropped: int
    #: the feed it happened to
    feed: Optional[str] = None

    def text(self) -> str:
        """One line for the gap: why, how long, how many attempts, what was dropped."""
        since = self.last_data if self.last_data is not None else self.detected
        end = self.resumed if self.resumed is not None else self.detected
        when = time.strftime("%H:%M:%S", time.localtime(self.detected))
        where = f" on {self.feed}" if self.feed else ""
        if self.reason == "slow consumer":
            return (f"gap: slow consumer at {when}{where}, "
                    f"{self.records_dropped} record(s) dropped")
        dropped = f", {self.records_dropped} cut record(s) dropped" if self.records_dropped else ""
        resumed = (f"resumed after {self.attempts} attempt(s)" if self.resumed is not None
                   else f"not resumed after {self.attempts} attempt(s)")
        return (f"gap: {self.reason} at {when}{where}, {end - since:.2f} s without data, "
                f"{resumed}{dropped}")


@dataclass(frozen=True)
class Stale:
    """A subscribed product of a feed has been silent longer than the feed's stale time, while
    its connection streams. Times are wall-clock ``time.time()`` seconds."""

    feed: str
    #: the product code, as subscribed
    code: str
    #: its last record (the start of the connection's streaming when none came since)
    since: float

    def text(self) -> str:
        when = time.strftime("%H:%M:%S", time.localtime(self.since))
        return f"stale: {self.code} on {self.feed} silent since {when}"


@dataclass(frozen=True)
class Fresh:
    """A product that was :class:`Stale` spoke again."""

    feed: str
    code: str
    #: its last record before the silence (as in the Stale item)
    since: float
    #: the record that ended the silence
    until: float

    def text(self) -> str:
        return (f"fresh: {self.code} on {self.feed} again after "
                f"{self.until - self.since:.1f} s of silence")


@dataclass
class Stats:
    """A feed's counters (``Feeds.stats[feed]``, ``Session.stats``)."""

    lines: int = 0
    batches: int = 0
    reconnects: int = 0
    gaps: int = 0
    #: the longest time between two records, in seconds
    longest_silence: float = 0.0
    state: str = "connecting"
    #: seconds spent in each state so far
    seconds_in_state: Dict[str, float] = field(default_factory=lambda: {s: 0.0 for s in STATES})
    #: rows read and not yet delivered
    pending: int = 0
    #: rows dropped for a slow consumer
    dropped: int = 0
    #: seconds from a row's receive time to its delivery: the last delivery's, and the most
    lag: float = 0.0
    max_lag: float = 0.0
    #: times reading stopped because ``max_pending`` rows waited (``on_slow="block"``)
    blocked: int = 0

    @property
    def rows(self) -> int:
        return self.lines
