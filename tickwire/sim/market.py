"""A living simulated market for the quote server stand-in.

The server keeps one market per product, shared by every connection on every feed. Each product
has a price random walk on its tick grid, with the state around it (session open/high/low, a
five-level book, running volumes and counts, the current one-minute bar). The market makes
``rate`` events per second of market time, spread evenly over the products of its catalogue
(a subscribed code the catalogue lacks moves as often as one it has), and a product's whole event
stream (times, moves, books, and what
each feed's record adds) is a pure function of the market's seed, the product code and the
market's start: a connection makes the streams of its products by itself and merges them by time,
so two connections that subscribe a product, on any feeds, send the same events, each encoded for
its feed. Every record is encoded from the product's state right after its event, so K-bar and
OHL records agree with the trades sent before them, and an I080 book with its I020 trade.

The market clock starts when the first connection subscribes and then advances with the wall
clock, ``speed`` times faster; a connection that subscribes later starts at the current market
time. With ``speed=None`` (no pacing) the market is as far as the furthest connection has gone.
Saved states of each product (:class:`Checkpoints`) keep a late start cheap.

The product type the client selects picks the feed: the type text is the feed's name in capitals
("I020", "I080", "KBAR", "F03_TPEX", ...), see :mod:`tickwire.feeds`. A seed makes the records
reproducible (for the same start time); the pacing never changes them.
"""
from __future__ import annotations

import array
import bisect
import collections
import copy
import dataclasses
import datetime
import heapq
import itertools
import math
import random
import threading
import time as _time
import zlib
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple)

from tickwire import feeds

from . import records
from .quote_server import Session

__all__ = [
    "MARKET_CATALOGUE",
    "DEFAULT_EXPONENT",
    "START_LEVELS",
    "Checkpoints",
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

DEFAULT_RATE = 10.0           # events per second of market time, the catalogue's products together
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
TIME_STEP_US = 100            # 10-digit time stamps resolve 100 µs: a product's events are apart
BOOK_SIZE_MAX = 60            # book sizes are 1 to this
SENT_DELAY_STEP, SENT_DELAY_STEPS = 100, 50   # i020's send time: match time + 0 to 4900 µs
VOLUME_RATE = 0.25            # the trade volume's exponential rate
DERIVED_SHARE = 0.2           # of i080 records with derived entries
RAW_SHARE = 0.1               # of i060 records with raw bytes
#: a product's state is saved every this many of its events, and this many saves are kept
CHECKPOINT_EVERY = 1000
CHECKPOINTS_KEPT = 4
CHECKPOINT_PRODUCTS = 1024    # products whose saves are kept (the least recently saved go first)

# _advance() draws what random.Random's expovariate, choice, choices, randint and randrange
# would, with the same calls underneath (random() and getrandbits), without their per-call
# overhead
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
    """One product's market state right after its latest event; prices are raw integers (units
    of 10^-exponent). ``seq`` is the subscription's number for it, the rest is the market's."""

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
    trades: int = 0                 # events so far: every event is a trade
    buy_trades: int = 0
    sell_trades: int = 0
    buy_volume: int = 0
    sell_volume: int = 0
    last_volume: int = 0
    side: str = "B"
    bids: List[Tuple[int, int]] = field(default_factory=list)
    asks: List[Tuple[int, int]] = field(default_factory=list)
    bar_index: int = -1             # minutes from the market start's minute to the bar's
    bar: Tuple[int, int, int, int] = (0, 0, 0, 0)  # open, high, low, close
    bar_volume: int = 0
    sent_delay: int = 0             # i020's send time after its match time, µs
    derived: bool = False           # i080 sends derived entries
    raw: bool = False               # i060 sends its raw bytes
    at_us: int = 0                  # market µs since the start: the latest event
    next_us: int = 0                # and the next one

    @property
    def floor(self) -> int:
        return max(self.tick, _on_grid(self.reference * (1 - LIMIT_BAND), self.tick, math.ceil))

    @property
    def ceiling(self) -> int:
        return min(_on_grid(MAX_RAW_PRICE, self.tick, math.floor),
                   _on_grid(self.reference * (1 + LIMIT_BAND), self.tick, math.floor))


def _on_grid(value: float, tick: int, rounding: Callable[[float], float] = round) -> int:
    return int(rounding(value / tick)) * tick


#: a generator's state, its words packed (about 2.5 kB instead of 625 int objects)
GeneratorState = Tuple[int, bytes, Optional[float]]
#: a product's saved state: the product (its ``seq`` is not the market's) and its generator's
Snapshot = Tuple[Product, GeneratorState]


def _packed(rng: random.Random) -> GeneratorState:
    version, words, gauss = rng.getstate()
    return version, array.array("I", words).tobytes(), gauss


def _unpacked(state: GeneratorState) -> Tuple[Any, ...]:
    version, words, gauss = state
    return version, tuple(array.array("I", words)), gauss


class Checkpoints:
    """Saved states of the products of one market (one seed, start, rate and catalogue), so a
    connection that starts late replays at most ``CHECKPOINT_EVERY`` events of each product
    instead of every event since the market's start. Bounded: the last ``CHECKPOINTS_KEPT``
    saves of each of at most ``CHECKPOINT_PRODUCTS`` products. Thread-safe; the saves of one
    product's n-th event are equal whoever made them."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._saved: "collections.OrderedDict[str, List[Tuple[int, Snapshot]]]" = \
            collections.OrderedDict()
        #: every save made here, in order (for a worker process to pass on)
        self.log: Optional[List[Tuple[str, Snapshot]]] = None

    def save(self, p: Product, rng: random.Random) -> None:
        snap: Snapshot = (copy.copy(p), _packed(rng))   # bids, asks and bar are never mutated
        self.put(p.code, snap)
        if self.log is not None:
            self.log.append((p.code, snap))

    def put(self, code: str, snap: Snapshot) -> None:
        at = snap[0].at_us
        with self._lock:
            saved = self._saved.get(code)
            if saved is None:
                saved = self._saved[code] = []
                while len(self._saved) > CHECKPOINT_PRODUCTS:
                    self._saved.popitem(last=False)
            self._saved.move_to_end(code)
            times = [t for t, _ in saved]
            i = bisect.bisect_left(times, at)
            if i < len(saved) and saved[i][0] == at:
                return
            saved.insert(i, (at, snap))
            del saved[:-CHECKPOINTS_KEPT]

    def before(self, code: str, t_us: int) -> Optional[Snapshot]:
        """The latest save of ``code`` whose event is not after ``t_us``, or None."""
        with self._lock:
            saved = self._saved.get(code, [])
            i = bisect.bisect_right([t for t, _ in saved], t_us)
            return saved[i - 1][1] if i else None

    def snapshots(self, codes: Iterable[str]) -> List[Tuple[str, Snapshot]]:
        """Every save of ``codes``."""
        with self._lock:
            return [(c, s) for c in set(codes) for _, s in self._saved.get(c, [])]


def snapshot_to_json(snap: Snapshot) -> Dict[str, Any]:
    p, (version, words, gauss) = snap
    return {"product": dataclasses.asdict(p), "rng": [version, words.hex(), gauss]}


def snapshot_from_json(data: Mapping[str, Any]) -> Snapshot:
    values = dict(data["product"])
    values["bids"] = [tuple(x) for x in values["bids"]]
    values["asks"] = [tuple(x) for x in values["asks"]]
    values["bar"] = tuple(values["bar"])
    version, words, gauss = data["rng"]
    return Product(**values), (version, bytes.fromhex(words), gauss)


def market_rng(seed: object, code: str) -> random.Random:
    """The generator of one product's events: a function of the seed and the code only."""
    return random.Random(f"{seed}/{code}")


class Market:
    """The subscribed products' events merged by time, for one connection (no I/O, no clock).

    - ``subscribed``: [(seq, code)] as the client numbered them.
    - ``seed``: the market's seed (None: a random one); ``rate``: events per market second of
      the catalogue's products together, each product ``rate / len(catalogue)``; ``start``: the
      market time of 0 µs (default: now, or a fixed morning when seeded).
    - ``after_us``: begin with the first events after this market time (µs since the start).
    - ``checkpoints``: where the products' states are saved and looked up.
    """

    def __init__(self, subscribed: List[Tuple[int, str]], catalogue: Mapping[str, Tuple[int, int]],
                 seed: Optional[int] = None, rate: float = DEFAULT_RATE,
                 start: Optional[datetime.datetime] = None, *, after_us: int = 0,
                 checkpoints: Optional[Checkpoints] = None) -> None:
        if rate <= 0:
            raise ValueError("rate must be positive")
        self.seed = seed if seed is not None else random.SystemRandom().getrandbits(63)
        self.rate = rate
        self._product_rate = rate / max(1, len(catalogue))
        self.start = start or (SEEDED_START if seed is not None else
                               datetime.datetime.now().replace(microsecond=0))
        self.checkpoints = checkpoints
        self._start_floor = self.start.replace(second=0, microsecond=0)
        self._start_in_minute = (self.start - self._start_floor) // datetime.timedelta(microseconds=1)
        self._start_of_day = (self._start_floor - self._start_floor.replace(hour=0, minute=0)) \
            // datetime.timedelta(microseconds=1) + self._start_in_minute
        self._label: Tuple[int, str] = (-1, "")
        self.elapsed_us = after_us   # market time of the latest event
        self.products: List[Product] = []
        self._rngs: List[random.Random] = []
        for seq, code in subscribed:
            exponent = catalogue[code][0] if code in catalogue else DEFAULT_EXPONENT
            p, rng = self._product_at(seq, code, exponent, after_us)
            self.products.append(p)
            self._rngs.append(rng)
        # the price band of each product (its reference and tick never change)
        self._bands = [(p.floor, p.ceiling) for p in self.products]
        self._heap = [(p.next_us, i) for i, p in enumerate(self.products)]
        heapq.heapify(self._heap)

    # -- one product's stream ----------------------------------------------------------------

    def _product_at(self, seq: int, code: str, exponent: int,
                    after_us: int) -> Tuple[Product, random.Random]:
        """The product's state after its last event not after ``after_us``."""
        rng = market_rng(self.seed, code)
        saved = self.checkpoints.before(code, after_us) if self.checkpoints and after_us else None
        if saved is None:
            p = self._new_product(seq, code, exponent, rng)
        else:
            p = copy.copy(saved[0])
            p.seq = seq
            rng.setstate(_unpacked(saved[1]))
        band = (p.floor, p.ceiling)
        while p.next_us <= after_us:
            self._advance(p, rng, band)
        return p, rng

    def _new_product(self, seq: int, code: str, exponent: int, rng: random.Random) -> Product:
        # the level depends on the code only, the rest on the product's generator
        level_rng = random.Random(zlib.crc32(code.encode("utf-8")))
        scale = 10 ** exponent
        level = START_LEVELS.get(code) or math.exp(
            level_rng.uniform(math.log(MIN_LEVEL), math.log(MAX_LEVEL)))
        raw = min(level * scale, MAX_RAW_PRICE / 2)
        tick = _nice_tick(raw * TICK_FRACTION)
        price = max(tick, _on_grid(raw, tick))
        p = Product(seq=seq, code=code, exponent=exponent, tick=tick, reference=price,
                    last=price, open=price, high=price, low=price)
        self._rebuild_book(p, rng)
        p.next_us = self._gap(rng)
        return p

    def _gap(self, rng: random.Random) -> int:
        gap = -math.log(1.0 - rng.random()) / self._product_rate        # expovariate(rate)
        return max(TIME_STEP_US, int(gap * MICROS) // TIME_STEP_US * TIME_STEP_US)

    @staticmethod
    def _rebuild_book(p: Product, rng: random.Random) -> None:
        tick = p.tick
        best_bid = p.last if p.side == "S" else p.last - tick
        best_bid = max(best_bid, tick)
        best_ask = best_bid + tick
        bits = rng.getrandbits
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

    def _advance(self, p: Product, rng: random.Random, band: Tuple[int, int]) -> None:
        """The product's next event: move its price and everything around it, and draw when
        the one after comes. Every draw comes from the product's own generator, in the same
        order whoever subscribed it."""
        random = rng.random
        p.at_us = p.next_us
        move = _STEPS[bisect.bisect(_CUM_WEIGHTS, random() * _TOTAL_WEIGHT, 0, len(_STEPS) - 1)]
        floor, ceiling = band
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
        index = (self._start_in_minute + p.at_us) // MINUTE_US
        if index != p.bar_index:
            p.bar_index = index
            p.bar = (p.last, p.last, p.last, p.last)
            p.bar_volume = 0
        o, h, l, _ = p.bar
        p.bar = (o, max(h, p.last), min(l, p.last), p.last)
        p.bar_volume += p.last_volume
        self._rebuild_book(p, rng)
        bits = rng.getrandbits                                          # randrange(0, 5000, 100)
        r = bits(6)
        while r >= SENT_DELAY_STEPS:
            r = bits(6)
        p.sent_delay = SENT_DELAY_STEP * r
        p.derived = random() < DERIVED_SHARE
        p.raw = random() < RAW_SHARE
        p.next_us = p.at_us + self._gap(rng)
        if self.checkpoints is not None and p.trades % CHECKPOINT_EVERY == 0:
            self.checkpoints.save(p, rng)

    # -- the merged stream -------------------------------------------------------------------

    @property
    def now(self) -> datetime.datetime:
        return self.start + datetime.timedelta(microseconds=self.elapsed_us)

    def step(self) -> Product:
        """Advance the clock to the next event of any subscribed product; return the product."""
        heap = self._heap
        if not heap:
            raise ValueError("no products subscribed")
        t, i = heap[0]
        p = self.products[i]
        self._advance(p, self._rngs[i], self._bands[i])
        heapq.heapreplace(heap, (p.next_us, i))
        self.elapsed_us = t
        return p

    # -- records -------------------------------------------------------------

    def time_of_day_us(self) -> int:
        return (self._start_of_day + self.elapsed_us) % DAY_US

    def _bar_label(self, index: int) -> str:
        if self._label[0] != index:
            minute = self._start_floor + datetime.timedelta(minutes=index)
            self._label = (index, minute.strftime("%Y/%m/%d %H:%M:%S"))
        return self._label[1]

    def record(self, feed: str, p: Product) -> bytes:
        """The record of ``feed`` for product ``p`` in the current state."""
        return records.market_record(feed, p, self.time_of_day_us(), self._bar_label)

    def events(self, feed: str) -> Iterator[Tuple[int, bytes]]:
        """Endless (market µs since start, record) pairs of ``feed``."""
        step, record = self.step, self.record
        while True:
            p = step()
            yield self.elapsed_us, record(feed, p)


class MarketFeed:
    """A quote server ``feed``: the server's one market, each subscription paced.

    - ``catalogue``: {code: (exponent, seq)}; codes it lacks get exponent 2.
    - ``seed``: the market's seed (default: one picked now, shared by every connection).
    - ``rate``: events per market second of the catalogue's products together; ``speed``:
      market seconds per wall second (None: as fast as the client reads).
    - ``start``: market time of 0 µs (default: when the market opens, or a fixed morning when
      seeded). The market opens, its clock at 0, when the first connection subscribes; a
      connection that subscribes later begins at the market's current time (with ``speed``
      None: the furthest any connection has gone).
    - ``limit``: records per subscription (None: endless); ``stop``: an event that ends every
      connection's feed when set.
    - ``worker``: with ``speed`` None, make each connection's records in a process of its own
      (:mod:`tickwire.sim.worker`): the same records, and this process only sends them.
    """

    def __init__(self, catalogue: Optional[Mapping[str, Tuple[int, int]]] = None, *,
                 seed: Optional[int] = None, rate: float = DEFAULT_RATE,
                 speed: Optional[float] = 1.0, start: Optional[datetime.datetime] = None,
                 limit: Optional[int] = None, stop: Optional[threading.Event] = None,
                 worker: bool = False) -> None:
        if speed is not None and speed <= 0:
            raise ValueError("speed must be positive (None: no pacing)")
        if rate <= 0:
            raise ValueError("rate must be positive")
        self.catalogue = dict(MARKET_CATALOGUE if catalogue is None else catalogue)
        self.seeded = seed is not None
        self.seed = seed if seed is not None else random.SystemRandom().getrandbits(63)
        self.rate = rate
        self.speed = speed
        self.start = start if start is not None else SEEDED_START if self.seeded else None
        self.limit = limit
        self.stop = stop or threading.Event()
        self.worker = worker
        self.checkpoints = Checkpoints()
        self._lock = threading.Lock()
        self._opened: Optional[float] = None   # time.monotonic() at market time 0
        self._reached = 0                      # the furthest market time sent (µs)

    def now_us(self) -> int:
        """The market's current time in µs since its start: where a connection subscribing now
        begins. The first call opens the market."""
        with self._lock:
            if self._opened is None:
                self._opened = _time.monotonic()
                if self.start is None:
                    self.start = datetime.datetime.now().replace(microsecond=0)
                return 0
            if self.speed is None:
                return self._reached
            return int((_time.monotonic() - self._opened) * self.speed * MICROS)

    def reached(self, market_us: int) -> None:
        """A connection made the records up to this market time."""
        if market_us > self._reached:
            self._reached = market_us

    def market_for(self, session: Session) -> Market:
        """The market as the connection of ``session`` sees it from now on."""
        after = self.now_us()
        return Market(list(session.records), self.catalogue, self.seed, self.rate, self.start,
                      after_us=after, checkpoints=self.checkpoints)

    def __call__(self, session: Session) -> Iterable[bytes]:
        feed = feeds.of_ptype(session.ptype or "")
        if feed is None or not session.records:
            return iter(())
        if self.worker and self.speed is None:
            from . import worker

            return worker.Records(self, list(session.records), feed.name)
        return self._records(session, feed.name)

    def _records(self, session: Session, feed: str) -> Iterator[bytes]:
        # the market is made when the first record is asked for: a connection that resumes
        # another's records (--faults) never makes one
        market = self.market_for(session)
        yield from self._paced(market.events(feed))

    def _paced(self, events: Iterator[Tuple[int, bytes]]) -> Iterator[bytes]:
        opened = self._opened
        assert opened is not None
        sent = 0
        reached = self.reached
        for market_us, rec in events:
            if self.limit is not None and sent >= self.limit:
                return
            if self.speed is not None:
                due = opened + market_us / MICROS / self.speed
                while not self.stop.is_set():
                    left = due - _time.monotonic()
                    if left <= 0:
                        break
                    _time.sleep(min(left, PACING_SLICE))
            if self.stop.is_set():
                return
            reached(market_us)
            yield rec
            sent += 1
