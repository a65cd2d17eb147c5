"""The one way to start the simulator stack: a quote server (the simulated market, or a capture
played back) and the HTTPS web API stand-in beside it, with the environment a client needs.

Used by ``tickwire stream`` / ``demo`` (in-process), ``tickwire sim`` and the test fixtures.
"""
from __future__ import annotations

import contextlib
import datetime
import os
import threading
from typing import TYPE_CHECKING, Any, Dict, Iterator, Mapping, Optional, Tuple

from tickwire import feeds
from tickwire.errors import UserError
from tickwire.protocol import demo_accounts

from .market import DEFAULT_RATE, MARKET_CATALOGUE, MarketFeed
from .quote_server import QuoteServer

if TYPE_CHECKING:
    from .web_api import WebApi

#: status commands the simulated quote server answers
STATUS_COMMANDS: Dict[str, str] = {"STATUS": "server ready", "TIME": "09:00:00"}
#: pause between the subscription's acknowledgment and the feed: the client reads the
#: acknowledgment with one read, which must not pick up feed bytes even on a busy machine
FEED_DELAY = 0.2
#: a stack lives at most this long (seconds), so a forgotten one never runs for ever
LIFETIME = 86400.0
#: the services outlive the stack's own lifetime by this much, so the stack stops them in order
_GRACE = 5.0
#: proxy bypass lists that would keep a client from reaching the web API stand-in
PROXY_BYPASS_VARS = ("NO_PROXY", "no_proxy")


class SimStack:
    """A quote server and the web API stand-in, started and stopped together."""

    def __init__(self, quote: QuoteServer, catalogue: Mapping[str, Tuple[int, int]], *,
                 api_port: int = 0, lifetime: float = LIFETIME,
                 stop: Optional[threading.Event] = None) -> None:
        self.quote = quote
        self.catalogue: Dict[str, Tuple[int, int]] = dict(catalogue)
        self.api_port = api_port
        self.lifetime = lifetime
        self.stop_event = stop or threading.Event()
        self.api: Optional["WebApi"] = None

    def start(self) -> "SimStack":
        web_api = web_api_class()
        try:
            self.quote.start()
        except OSError as exc:
            raise UserError(f"cannot listen on port {self.quote.port}: {exc.strerror or exc}") from None
        try:
            self.api = web_api(port=self.api_port, catalogue=self.catalogue,
                               accounts=demo_accounts(), lifetime=self.lifetime + _GRACE).start()
        except OSError as exc:
            self.quote.stop()
            raise UserError(f"cannot listen on port {self.api_port} (web API): "
                            f"{exc.strerror or exc}") from None
        return self

    def stop(self) -> None:
        self.stop_event.set()
        if self.api is not None:
            self.api.stop()
        self.quote.stop()

    def __enter__(self) -> "SimStack":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def address(self) -> Tuple[str, int]:
        return self.quote.address

    @property
    def env(self) -> Dict[str, str]:
        """What a host script needs in its environment to reach the web API stand-in."""
        assert self.api is not None, "the stack is not started"
        return self.api.env

    @contextlib.contextmanager
    def environment(self) -> Iterator[None]:
        """Point this process at the web API stand-in (and drop the proxy bypass lists), then
        restore the environment as it was."""
        values = self.env
        names = list(values) + list(PROXY_BYPASS_VARS)
        saved = {name: os.environ.get(name) for name in names}
        os.environ.update(values)
        for name in PROXY_BYPASS_VARS:
            os.environ.pop(name, None)
        try:
            yield
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


def web_api_class() -> Any:
    """The web API stand-in's class; a one-line error when its extra is not installed."""
    try:
        from .web_api import WebApi
    except ImportError as exc:
        raise UserError(f"the simulator needs {exc.name} (pip install 'tickwire[sim]')") from None
    return WebApi


def market(*, port: int = 0, api_port: int = 0, seed: Optional[int] = None,
           rate: float = DEFAULT_RATE, speed: Optional[float] = 1.0,
           start: Optional[datetime.datetime] = None, limit: Optional[int] = None,
           lifetime: float = LIFETIME, feed_delay: float = FEED_DELAY, worker: bool = False,
           **quote_options: Any) -> SimStack:
    """The simulated market (every feed, the market catalogue), not yet started.

    ``speed`` None sends as fast as the client reads, in writes of many records (with ``worker``
    each connection's records are made in a process of its own, see :mod:`tickwire.sim.worker`);
    ``limit`` ends each subscription's feed after that many records; ``quote_options`` go to
    :class:`QuoteServer` as they are."""
    stop = threading.Event()
    feed = MarketFeed(MARKET_CATALOGUE, seed=seed, rate=rate, speed=speed, start=start,
                      limit=limit, stop=stop, worker=worker)
    options: Dict[str, Any] = dict(accounts=demo_accounts(), commands=STATUS_COMMANDS,
                                   product_types=feeds.PTYPES, feed=feed, feed_delay=feed_delay,
                                   lifetime=lifetime + _GRACE)
    if speed is None:
        options["delivery"] = "chunks"
    options.update(quote_options)
    return SimStack(QuoteServer(port=port, **options), MARKET_CATALOGUE, api_port=api_port,
                    lifetime=lifetime, stop=stop)


def replay(path: str, cap: Any, session: Any, *, port: int = 0, api_port: int = 0,
           speed: Optional[float] = 1.0, lifetime: float = LIFETIME) -> Tuple[SimStack, Any]:
    """A captured session played back, not yet started, and what to tell its user
    (``tickwire.capture.replay.SimReplay``: warnings, the feed to stream it with, damage)."""
    from tickwire.capture.replay import sim_replay

    stop = threading.Event()
    plan = sim_replay(path, cap, session, speed=speed, accounts=demo_accounts(), port=port,
                      lifetime=lifetime + _GRACE, stop=stop, feed_delay=FEED_DELAY)
    stack = SimStack(plan.server, plan.catalogue, api_port=api_port, lifetime=lifetime, stop=stop)
    return stack, plan
