"""Shared fixtures: the loopback stand-ins of the quote server and the web API.

``quote_server(**options)``
    Starts a :class:`tickwire.sim.QuoteServer` on 127.0.0.1 (free port) with
    the given options and returns it; every server started is stopped at
    teardown. ``server.address`` is (host, port); ``server.sessions[i]`` records
    what connection i sent (login line, commands, product types, subscription
    bytes and parsed records, raw chunks). A session is updated before the
    server answers, so once the client has its answer the record is there;
    to wait for something that has no answer (e.g. the client closing) use
    ``server.wait_for(predicate)`` / ``wait_finished(i)``. Teardown fails the
    test when a serving thread hit an unexpected error (e.g. a broken feed script).

``web_api``
    A running :class:`tickwire.sim.WebApi` shared by the whole session, reset
    for each test (recorded requests cleared, default replies and catalogue
    restored). For the test's duration HTTPS_PROXY/https_proxy point at it,
    REQUESTS_CA_BUNDLE names its CA and NO_PROXY is removed, so any HTTPS
    URL (any host) reaches it with verification on. Configure with
    ``web_api.catalogue[code] = (exponent, seq)``, ``web_api.set_reply(path,
    reply, delay=None)``, ``web_api.untrusted = True``; inspect
    ``web_api.requests`` / ``web_api.requests_to(path)``.

``sim_stack(**options)``
    The simulator stack as the command line starts it (:mod:`tickwire.sim.launcher`): the
    simulated market's quote server and the web API stand-in, with the environment pointed at
    the stand-in for the test's duration; ``options`` go to ``launcher.market``. Stopped at
    teardown. ``stack.quote`` is the QuoteServer, ``stack.api`` the WebApi.

``ch``
    A logged-in ``channel.Channel`` of a quote server of its own, one per test module: the feed
    tests swap its socket (``ch.s``) and product table (``ch.products``) as they need.

``ctrl_c_raises``
    SIGINT raises KeyboardInterrupt in this process for the test's duration, also when the run
    inherited it ignored (a background job of a script): for tests that interrupt themselves.

Children the tests signal are started with ``children.popen`` (SIGINT's default action in the
child); any a test leaves running is killed at its teardown, failed or not.

Default credentials: quote server account "demo" / "demo-password" (see
``tickwire.sim.quote_server.DEFAULT_ACCOUNTS``); web API account
"demo@example.test" / "demo-password".
"""
from __future__ import annotations

import signal
import socket
from typing import Callable, Iterator, List

import pytest

import children
from test_feeds_helpers import served_channel
from tickwire.sim import QuoteServer

_PROXY_BYPASS_VARS = ("NO_PROXY", "no_proxy", "CURL_CA_BUNDLE")


@pytest.fixture(autouse=True)
def _children_ended() -> Iterator[None]:
    """Kills the children a test started (children.popen) that still run when it ends."""
    mark = children.started()
    yield
    children.end(mark)


def pytest_sessionfinish(session, exitstatus):
    children.end()   # those a module's fixture left, after a failure


@pytest.fixture(scope="module")
def ch():
    """A logged-in Channel, one per module."""
    with served_channel() as c:
        yield c


@pytest.fixture
def ctrl_c_raises() -> Iterator[None]:
    """SIGINT raises KeyboardInterrupt in this process (the default of an interactive run)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def quote_server() -> Iterator[Callable[..., QuoteServer]]:
    """Factory: ``quote_server(**options)`` -> a started QuoteServer."""
    servers: List[QuoteServer] = []

    def start(**options: object) -> QuoteServer:
        server = QuoteServer(**options)  # type: ignore[arg-type]
        servers.append(server)
        return server.start()

    yield start
    for server in servers:
        server.stop()
    errors = [s.error for server in servers for s in server.sessions if s.error is not None]
    if errors:
        raise errors[0]


def _reach(env, monkeypatch):
    """Point the test's environment at a web API stand-in whose ``env`` is given."""
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    for name in _PROXY_BYPASS_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def sim_stack(monkeypatch):
    """Factory: ``sim_stack(**options)`` -> a started simulator stack (tickwire.sim.launcher)."""
    pytest.importorskip("trustme")
    from tickwire.sim import launcher

    stacks = []

    def start(**options):
        stack = launcher.market(**options)
        stacks.append(stack)
        stack.start()
        _reach(stack.env, monkeypatch)
        return stack

    yield start
    for stack in stacks:
        stack.stop()


@pytest.fixture(scope="session")
def _web_api_server():
    pytest.importorskip("trustme")
    from tickwire.sim import WebApi

    with WebApi() as api:
        yield api


@pytest.fixture
def web_api(_web_api_server, monkeypatch):
    """The HTTPS web API stand-in, reachable through the environment."""
    api = _web_api_server
    api.reset()
    _reach(api.env, monkeypatch)
    yield api
    api.reset()


@pytest.fixture
def silent_listener():
    """A listening socket nobody serves: the kernel completes connects, nothing answers."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        yield sock.getsockname()
