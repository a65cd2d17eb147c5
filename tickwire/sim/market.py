"""A living simulated market for the quote server stand-in.

Every subscription gets its own market: for each subscribed product a price
random walk on the product's tick grid, with the state around it (session
open/high/low, a five-level book, running volumes, the current one-minute
bar). Events come at ``rate`` per second of market time, each one moving one
product; the market clock advances with the wall clock, ``speed`` times
faster (``speed=None``: no pacing at all). Every record is encoded from the
state right after its event, so K-bar and OHL records agree with the prices
sent before them.

The product type the client selects picks the feed: the type text is the
feed's name in capitals ("I020", "I080", "KBAR", "F03_TPEX", ...), see
:mod:`tickwire.feeds`. A seed makes the records of a session reproducible (for
the same subscription and start time); the pacing never changes them.
"""
from __future__ import annotations

import bisect
import datetime
import itertools
import math
import random
import threading
import time as _time
import zlib
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple

from tickwire import feeds

from . import records
from .quote_server import Session

__all__ = [
    "MARKET_CATALOGUE",
    "DEFAULT_EXPONENT",
    "START_LEVELS",
    "Market",
    "MarketFeed",
    "Product",
]

#: Products of the simulated market: {code: (exponent, seq)}; prices with 0 to 4 decimals.
MARKET_CATALOGUE: Dict[str, Tuple[int, int]] = {
    "AAA": (0, 1),
    "BBB": (0, 2),
    "ZX01": (2, 3),
    "ZX02": (2, 4),
    "00K7": (2, 5),
    "KQ": (1, 6),
    "QVWJ42": (4, 7),
    "ZQKVX": (3, 8),
}

#: Price levels of known codes (display units); other codes get a level from their code.
START_LEVELS: Dict[str, float] = {
    "AAA": 17500, "BBB": 17500, "ZX01": 580, "ZX02": 105, "00K7": 135,
    "KQ": 1250, "QVWJ42": 1.09, "ZQKVX": 2030,
}

#: Exponent of a subscribed code the catalogue does not know.
DEFAULT_EXPONENT = 2

DEFAULT_RATE = 10.0           # events per second of market time, whole subscription
BOOK_LEVELS = 5
LIMIT_BAND = 0.10             # prices stay within ±10 % of the reference
MAX_RAW_PRICE = 9_999_999     # fits the 3-byte price fields and the 8-digit packed fields
MIN_LEVEL, MAX_LEVEL = 10.0, 1000.0
TICK_FRACTION = 0.0005        # tick size near this fraction of the price
STEP_WEIGHTS = ((-2, 5), (-1, 25), (0, 40), (1, 25), (2, 5))
SEEDED_START = datetime.datetime(2024, 1, 2, 9, 0, 0)
PACING_SLICE = 0.2            # longest single sleep, so a stopping server is noticed
MICROS = 1_000_000
MINUTE_US = 60 * MICROS
DAY_US = 86_400 * MICROS
BOOK_SIZE_MAX = 60            # book sizes are 1 to this
SENT_DELAY_STEP, SENT_DELAY_STEPS = 100, 50   # i020's send time: match time + 0 to 4900 µs
VOLUME_RATE = 0.25            # the trade volume's exponential rate

# step() draws what random.Random's expovariate, choice, choices, randint and randrange would,
# with the same calls underneath (random() and getrandbits), without their per-call overhead:
# the seeded records stay what they were, at a few times the speed
_STEPS = tuple(s for s, _ in STEP_WEIGHTS)
_CUM_WEIGHTS = list(itertools.accumulate(w for _, w in STEP_WEIGHTS))
_TOTAL_WEIGHT = _CUM_WEIGHTS[-1] + 0.0
_LEVELS = range(BOOK_LEVELS)
_BOOK_SIZES = range(2 * BOOK_LEVELS)


def _nice_tick(raw: float) -> int:
    """The largest of 1, 2, 5 x 10^k (in raw units) not above ``raw``, at least 1."""
    if raw < 1:
        return 1
    k: int = 10 ** int(math.floor(math.log10(raw)))  # int ** int is typed Any
    for m in (5, 2, 1):
        if m * k <= raw:
            return m * k
    return k


@dataclass
class Product:
    """One product's market state; prices are raw integers (units of 10^-exponent)."""

    seq: int
    code: str
    exponent: int
    tick: int
    reference: int
    last: int
    open: int
    high: int
    low: int
    volume: int = 0                 # session volume
    trades: int = 0
    buy_trades: int = 0
    sell_trades: int = 0
    buy_volume: int = 0
    sell_volume: int = 0
    last_volume: int = 0
    side: str = "B"
    bids: List[Tuple[int, int]] = field(default_factory=list)
    asks: List[Tuple[int, int]] = field(default_factory=list)
    bar_minute: Optional[datetime.datetime] = None
    bar: Tuple[int, int, int, int] = (0, 0, 0, 0)  # open, high, low, close
    bar_volume: int = 0

    @property
    def floor(self) -> int:
        return max(self.tick, _on_grid(self.reference * (1 - LIMIT_BAND), self.tick, math.ceil))

    @property
    def ceiling(self) -> int:
        return min(_on_grid(MAX_RAW_PRICE, self.tick, math.floor),
                   _on_grid(self.reference * (1 + LIMIT_BAND), self.tick, math.floor))


def _on_grid(value: float, tick: int, rounding: Callable[[float], float] = round) -> int:
    return int(rounding(value / tick)) * tick


class Market:
    """The state of one subscription and its event loop (no I/O, no clock)."""

    def __init__(self, subscribed: List[Tuple[int, str]], catalogue: Mapping[str, Tuple[int, int]],
                 seed: Optional[int] = None, rate: float = DEFAULT_RATE,
                 start: Optional[datetime.datetime] = None) -> None:
        if rate <= 0:
            raise ValueError("rate must be positive")
        # the price path has its own generator, so every feed of a seed shows the same path;
        # book sizes and the other embellishments draw from the second one
        self.rng = random.Random(seed)
        self.detail = random.Random(None if seed is None else f"{seed}/detail")
        self.rate = rate
        self.start = start or (SEEDED_START if seed is not None else
                               datetime.datetime.now().replace(microsecond=0))
        self.elapsed_us = 0          # market time since start
        self.products: List[Product] = []
        for seq, code in subscribed:
            exponent = catalogue[code][0] if code in catalogue else DEFAULT_EXPONENT
            self.products.append(self._new_product(seq, code, exponent))
        # the price band of each product (its reference and tick never change)
        self._bands = [(p.floor, p.ceiling) for p in self.products]
        self._start_floor = self.start.replace(second=0, microsecond=0)
        self._start_in_minute = (self.start - self._start_floor) // datetime.timedelta(microseconds=1)
        self._start_of_day = (self._start_floor - self._start_floor.replace(hour=0, minute=0)) \
            // datetime.timedelta(microseconds=1) + self._start_in_minute
        self._minute_index = -1
        self._minute = self._start_floor

    def _new_product(self, seq: int, code: str, exponent: int) -> Product:
        # the level depends on the code only (stable across sessions), the rest on the rng
        level_rng = random.Random(zlib.crc32(code.encode("utf-8")))
        scale = 10 ** exponent
        level = START_LEVELS.get(code) or math.exp(
            level_rng.uniform(math.log(MIN_LEVEL), math.log(MAX_LEVEL)))
        raw = min(level * scale, MAX_RAW_PRICE / 2)
        tick = _nice_tick(raw * TICK_FRACTION)
        price = max(tick, _on_grid(raw, tick))
        p = Product(seq=seq, code=code, exponent=exponent, tick=tick, reference=price,
                    last=price, open=price, high=price, low=price)
        self._rebuild_book(p)
        return p

    @property
    def now(self) -> datetime.datetime:
        return self.start + datetime.timedelta(microseconds=self.elapsed_us)

    def _rebuild_book(self, p: Product) -> None:
        tick = p.tick
        best_bid = p.last if p.side == "S" else p.last - tick
        best_bid = max(best_bid, tick)
        best_ask = best_bid + tick
        bits = self.detail.getrandbits
        # randint(1, 60) ten times, bids first: the first ten accepted 6-bit draws. Ten draws
        # are needed anyway; more, one by one, only while some were refused
        sizes = [r + 1 for r in [bits(6) for _ in _BOOK_SIZES] if r < BOOK_SIZE_MAX]
        while len(sizes) < len(_BOOK_SIZES):
            r = bits(6)
            if r < BOOK_SIZE_MAX:
                sizes.append(r + 1)
        if best_bid >= BOOK_LEVELS * tick:
            p.bids = [(best_bid - k * tick, sizes[k]) for k in _LEVELS]
        else:
            p.bids = [(max(best_bid - k * tick, 0), sizes[k]) for k in _LEVELS]
        p.asks = [(best_ask + k * tick, sizes[BOOK_LEVELS + k]) for k in _LEVELS]

    def step(self) -> Product:
        """Advance the clock to the next event and move one product; return it."""
        random = self.rng.random
        gap = -math.log(1.0 - random()) / self.rate                   # expovariate(rate)
        # 10-digit time stamps resolve 100 µs: keep events apart by at least that
        self.elapsed_us += max(100, int(gap * MICROS) // 100 * 100)
        n = len(self.products)
        if not n:
            raise ValueError("no products subscribed")
        bits, k = self.rng.getrandbits, n.bit_length()                # choice(products)
        i = bits(k)
        while i >= n:
            i = bits(k)
        p = self.products[i]
        move = _STEPS[bisect.bisect(_CUM_WEIGHTS, random() * _TOTAL_WEIGHT, 0, len(_STEPS) - 1)]
        floor, ceiling = self._bands[i]
        p.last = min(max(p.last + move * p.tick, floor), ceiling)
        p.side = "B" if move > 0 or (move == 0 and random() < 0.5) else "S"
        p.last_volume = max(1, int(-math.log(1.0 - random()) / VOLUME_RATE))
        p.volume += p.last_volume
        p.trades += 1
        if p.side == "B":
            p.buy_trades += 1
            p.buy_volume += p.last_volume
        else:
            p.sell_trades += 1
            p.sell_volume += p.last_volume
        if p.trades == 1:  # the session opens with its first trade
            p.open = p.high = p.low = p.last
        p.high = max(p.high, p.last)
        p.low = min(p.low, p.last)
        index = (self._start_in_minute + self.elapsed_us) // MINUTE_US
        if index != self._minute_index:
            self._minute_index = index
            self._minute = self._start_floor + datetime.timedelta(minutes=index)
        minute = self._minute
        if minute != p.bar_minute:
            p.bar_minute = minute
            p.bar = (p.last, p.last, p.last, p.last)
            p.bar_volume = 0
        o, h, l, _ = p.bar
        p.bar = (o, max(h, p.last), min(l, p.last), p.last)
        p.bar_volume += p.last_volume
        self._rebuild_book(p)
        return p

    # -- records -------------------------------------------------------------

    def time_of_day_us(self) -> int:
        return (self._start_of_day + self.elapsed_us) % DAY_US

    def record(self, feed: str, p: Product) -> bytes:
        """The record of ``feed`` for product ``p`` in the current state."""
        t = self.time_of_day_us()
        if feed == "i020":
            bits = self.detail.getrandbits                   # randrange(0, 5000, 100)
            r = bits(6)
            while r >= SENT_DELAY_STEPS:
                r = bits(6)
            sent = t + SENT_DELAY_STEP * r
            return records.i020(p.seq, t, sent, p.last, p.last_volume, 1, p.volume % (1 << 24),
                                p.buy_trades % (1 << 24), p.sell_trades % (1 << 24), p.side)
        if feed == "i080":
            derived = None
            if self.detail.random() < 0.2:
                derived = [p.bids[0], p.asks[0]]
            return records.i080(p.seq, t, p.bids + p.asks, derived, p.side)
        if feed == "i030":
            limit = 10 ** 8
            return records.i030(p.seq, t, [p.buy_trades % limit, p.buy_volume % limit,
                                           p.sell_trades % limit, p.sell_volume % limit])
        if feed == "i060":
            raw = None
            if self.detail.random() < 0.1:
                raw = b"ST" + p.side.encode("ascii") + p.trades.to_bytes(5, "big")[-5:]
            return records.i060(p.seq, t, price=p.last, second_time=t, raw=raw,
                                other_bits=0x0100 if p.side == "B" else 0)
        if feed == "i021":
            return records.i021(p.seq, t, p.last, p.last - p.reference, p.last - p.open)
        if feed == "kbar":
            assert p.bar_minute is not None
            label = p.bar_minute.strftime("%Y/%m/%d %H:%M:%S")
            return records.kbar(p.seq, label, *p.bar, p.bar_volume % 100_000)
        if feed == "ohl":
            return records.ohl(p.seq, t, p.open, p.high, p.low)
        if feed == "f06":
            group0 = (p.last, p.last_volume)
            return records.f06(p.seq, t, p.volume % (1 << 24), [group0] + p.bids + p.asks)
        if feed == "f04":
            prices = [p.last] + [b for b, _ in p.bids] + [a for a, _ in p.asks]
            return records.f04(p.seq, records.time_digits(t, 0), "01", prices)
        if feed in records.F03_TYPES:
            values = [self._hundredths(v, p.exponent) for v in (p.last, p.open, p.high, p.low)]
            return records.f03(p.seq, records.time_digits(t, 0), records.F03_TYPES[feed], values)
        raise ValueError(f"no feed named {feed!r}")

    @staticmethod
    def _hundredths(raw: int, exponent: int) -> int:
        if exponent <= 2:
            up: int = 10 ** (2 - exponent)  # int ** int is typed Any
            return raw * up
        down: int = 10 ** (exponent - 2)
        return (raw + down // 2) // down

    def events(self, feed: str) -> Iterator[Tuple[int, bytes]]:
        """Endless (market µs since start, record) pairs of ``feed``."""
        while True:
            p = self.step()
            yield self.elapsed_us, self.record(feed, p)


class MarketFeed:
    """A quote server ``feed``: one :class:`Market` per subscription, paced.

    - ``catalogue``: {code: (exponent, seq)}; codes it lacks get exponent 2.
    - ``seed``: per-session seed (every session of the server starts alike).
    - ``rate``: events per market second; ``speed``: market seconds per wall
      second (None: as fast as the client reads).
    - ``start``: market time of the first event (default: now, or a fixed
      morning when seeded).
    - ``limit``: records per session (None: endless); ``stop``: an event that
      ends every session's feed when set.
    - ``worker``: with ``speed`` None, make each session's market in a process
      of its own (:mod:`tickwire.sim.worker`): the same records, and this
      process only sends them.
    """

    def __init__(self, catalogue: Optional[Mapping[str, Tuple[int, int]]] = None, *,
                 seed: Optional[int] = None, rate: float = DEFAULT_RATE,
                 speed: Optional[float] = 1.0, start: Optional[datetime.datetime] = None,
                 limit: Optional[int] = None, stop: Optional[threading.Event] = None,
                 worker: bool = False) -> None:
        if speed is not None and speed <= 0:
            raise ValueError("speed must be positive (None: no pacing)")
        self.catalogue = dict(MARKET_CATALOGUE if catalogue is None else catalogue)
        self.seed = seed
        self.rate = rate
        self.speed = speed
        self.start = start
        self.limit = limit
        self.stop = stop or threading.Event()
        self.worker = worker

    def market_for(self, session: Session) -> Market:
        return Market(list(session.records), self.catalogue, self.seed, self.rate, self.start)

    def __call__(self, session: Session) -> Iterable[bytes]:
        feed = feeds.of_ptype(session.ptype or "")
        if feed is None or not session.records:
            return iter(())
        if self.worker and self.speed is None:
            from . import worker

            return worker.Records(worker.settings(
                list(session.records), self.catalogue, feed.name, self.seed, self.rate,
                self.start, self.limit), self.stop)
        return self._paced(self.market_for(session).events(feed.name))

    def _paced(self, events: Iterator[Tuple[int, bytes]]) -> Iterator[bytes]:
        t0 = _time.monotonic()
        sent = 0
        for market_us, rec in events:
            if self.limit is not None and sent >= self.limit:
                return
            if self.speed is not None:
                due = t0 + market_us / MICROS / self.speed
                while not self.stop.is_set():
                    left = due - _time.monotonic()
                    if left <= 0:
                        break
                    _time.sleep(min(left, PACING_SLICE))
            if self.stop.is_set():
                return
            yield rec
            sent += 1
