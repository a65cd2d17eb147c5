"""Connecting, logging in and subscribing: the one place a feed's connection is made.

:func:`open_feed` connects to the quote server, logs in and subscribes the products, all within
one time bound; what goes wrong is :class:`Lost` (worth another attempt: the reason says what
happened) or a refusal (:class:`~tickwire.events.LoginRefused`,
:class:`~tickwire.events.SubscriptionRefused`). :class:`Account` is the account web API login
that the feeds of one program share.
"""
from __future__ import annotations

import logging
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence, Union

from tickwire.events import LoginRefused, SubscriptionRefused

log = logging.getLogger(__name__)

#: a password, or a callable that returns one (asked at every login)
Password = Union[str, Callable[[], str]]

#: seconds between two online checks of the account (the single check, never the heartbeat)
ACCOUNT_CHECK_PERIOD = 3.0
#: seconds: logging out is a courtesy, bounded
LOGOUT_WAIT = 5.0
#: how long closing waits for the account checker (its check is one bounded HTTPS request)
ACCOUNT_JOIN = 5.0


@dataclass
class Target:
    """Where the feeds come from, and who logs in."""

    host: str
    port: int
    account: str
    password: Password
    #: account web API host; None: no account login
    api_host: Optional[str] = None

    def password_text(self) -> str:
        return self.password() if callable(self.password) else self.password

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"


class Lost(Exception):
    """A connection attempt failed, or a live connection ended: worth another attempt.
    ``reason`` is a gap reason ("timeout", "refused", "closed", "reset", "stall", ...)."""

    def __init__(self, reason: str, detail: str = "") -> None:
        super().__init__(detail or reason)
        self.reason = reason
        self.detail = detail or reason


def lost_from(exc: OSError, other: str = "closed") -> Lost:
    """The :class:`Lost` of a failed socket operation (a timeout while connected is a stall)."""
    if isinstance(exc, socket.timeout):
        return Lost("stall", "no data within the stall time")
    if isinstance(exc, ConnectionResetError):
        return Lost("reset", "connection reset by the server")
    if isinstance(exc, ConnectionRefusedError):
        return Lost("refused", "connection refused")
    return Lost(other, exc.strerror or str(exc))


class _Deadline:
    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def left(self) -> float:
        left = self.end - time.monotonic()
        if left <= 0:
            raise socket.timeout()
        return left


def open_feed(target: Target, ptype: str, products: Sequence[str], *, timeout: float,
              on_message: Optional[Callable[[str], object]] = None,
              on_state: Optional[Callable[[str], None]] = None) -> Any:
    """A logged-in channel with ``products`` subscribed under ``ptype``, its socket blocking
    and without a timeout. Connecting, logging in and subscribing take at most ``timeout``
    seconds together. Raises :class:`Lost` (``"timeout"``, ``"refused"``, ``"closed"``,
    ``"reset"``), or LoginRefused / SubscriptionRefused."""
    import channel

    deadline = _Deadline(timeout)
    if on_state is not None:
        on_state("connecting")
    try:
        ch = channel.Channel(target.host, target.port, target.account, target.password_text(),
                             timeout=timeout, on_message=on_message)
    except socket.timeout:
        raise Lost("timeout", f"no answer from {target.address} within {timeout:g} s") from None
    except OSError as exc:
        # refused, or reset or closed before the login was answered: the server refused us
        raise Lost("refused", f"cannot connect to {target.address}: "
                              f"{exc.strerror or exc}") from None
    try:
        if on_state is not None:
            on_state("logging in")
        status = getattr(ch, "rtn_status", None)
        if status is None:  # no reply to read: the server closed at once
            raise Lost("refused", "login refused by the quote server (unreadable reply)")
        if status != 1:
            raise LoginRefused(f"login refused by the quote server (status {status})")
        try:
            ch.s.settimeout(deadline.left())
            subscribe(ch, ptype, products)
            ch.s.settimeout(None)
        except socket.timeout:
            raise Lost("timeout", f"no answer from {target.address} within {timeout:g} s "
                                  "(subscribing)") from None
        except OSError as exc:
            raise lost_from(exc) from None
    except BaseException:
        ch.close()
        raise
    return ch


#: what a user is told when the web API (the product format table) cannot be reached
WEB_API_HINT = ("check the proxy settings (HTTPS_PROXY, NO_PROXY) and REQUESTS_CA_BUNDLE "
                "('tickwire sim' prints its own)")


def web_api_unreachable(exc: BaseException, what: str = "the web API for the product format "
                                                           "table") -> Lost:
    """One short line for a failed request to the web API, with a hint, in place of the HTTP
    library's long message."""
    request = getattr(exc, "request", None)
    url = getattr(request, "url", None)
    host = urllib.parse.urlsplit(url).hostname if isinstance(url, str) else None
    where = f"{host}, " if host else ""
    return Lost("refused", f"cannot reach {what} ({where}{type(exc).__name__}); "
                           f"hint: {WEB_API_HINT}")


def subscribe(ch: Any, ptype: str, products: Sequence[str]) -> None:
    """Select ``ptype`` and subscribe ``products``; SubscriptionRefused names what the server
    refused, :class:`Lost` a web API that cannot be reached. A connection error is an OSError."""
    import requests

    try:
        ch.set_product_info(ptype, list(products))
    except requests.RequestException as exc:
        raise web_api_unreachable(exc) from None
    except (ValueError, IndexError) as exc:
        if hasattr(ch, "products") and not ch.products:
            # the format table came back empty: none of the codes is known
            raise SubscriptionRefused(f"unknown product(s): {', '.join(products)}") from None
        raise SubscriptionRefused(f"bad product format table: {exc}") from None
    if not hasattr(ch, "products"):
        raise SubscriptionRefused(f"product type {ptype!r} refused by the quote server")
    known = {fmt.product for fmt in ch.products.values()}
    missing = [code for code in products if code not in known]
    if missing:
        raise SubscriptionRefused(f"unknown product(s): {', '.join(missing)}")


class Account:
    """The account web API login the feeds of one program share: logged in once, checked
    beside the streams (the single online check every few seconds, never the heartbeat), and
    logged out at the end."""

    def __init__(self, target: Target) -> None:
        self.target = target
        self._login: Optional[Any] = None
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._checker: Optional[threading.Thread] = None

    def login(self) -> None:
        """Log in once (later calls do nothing); LoginRefused when the service refuses."""
        with self._lock:
            if self.target.api_host is None or self._login is not None or self._closing.is_set():
                return
            try:
                import account
            except ImportError:
                return
            login_class = getattr(account, "Login", None)
            if login_class is None:  # a source tree without the built module
                return
            import requests

            try:
                login = login_class(self.target.account, self.target.password_text(),
                                    self.target.api_host)
                code = login.Authenticate()
            except requests.RequestException as exc:
                raise web_api_unreachable(exc, "the account API") from None
            if code != 1:
                raise LoginRefused(f"login refused by the account service (code {code})")
            self._login = login
            self._checker = threading.Thread(target=self._check, args=(login,),
                                             name="tickwire-account", daemon=True)
            self._checker.start()

    def _check(self, login: Any) -> None:
        while not self._closing.wait(ACCOUNT_CHECK_PERIOD):
            try:
                login.check_login_status(self.target.account, 0)
            except Exception:  # noqa: BLE001 - a failed check is retried at the next period
                log.debug("account check failed", exc_info=True)

    def close(self) -> None:
        """Stop the checker and log out (bounded); safe more than once."""
        self._closing.set()
        checker = self._checker
        if checker is not None and checker is not threading.current_thread():
            checker.join(ACCOUNT_JOIN)
        with self._lock:
            login, self._login = self._login, None
        if login is not None:
            logout(login)


def logout(login: Any) -> None:
    """Log out of the account web API: best effort, bounded (the call has no time-out)."""
    def call() -> None:
        try:
            login.Logout()
        except Exception:  # noqa: BLE001 - logging out is a courtesy
            pass

    t = threading.Thread(target=call, daemon=True, name="tickwire-logout")
    t.start()
    t.join(LOGOUT_WAIT)


def how_it_ended(sock: socket.socket) -> Lost:
    """Why a feed stream ended without an error: the peer closed, or it sent the end marker
    and keeps the connection open. The reader takes no byte beyond a record, so a look at the
    socket tells."""
    try:
        sock.settimeout(0.0)
        data = sock.recv(1, socket.MSG_PEEK)
    except (BlockingIOError, InterruptedError):
        return Lost("end marker", "the server sent the end of the stream")
    except ConnectionResetError:
        return Lost("reset", "connection reset by the server")
    except OSError:
        return Lost("closed", "the server closed the connection")
    if data:
        return Lost("end marker", "the server sent the end of the stream")
    return Lost("closed", "the server closed the connection")


def bytes_left(sock: socket.socket) -> bool:
    """Whether the socket still holds bytes after a failure: the start of a record that was cut
    short (the reader takes whole records only)."""
    try:
        sock.settimeout(0.0)
        return bool(sock.recv(1, socket.MSG_PEEK))
    except OSError:
        return False
