"""A loopback stand-in for the service web API, over real TLS.

The server is an HTTP proxy on 127.0.0.1 that accepts ``CONNECT`` for any
``host:port``, answers 200 and then terminates TLS itself with a certificate
for that host issued by a local CA made at start (``trustme``). An unmodified
HTTPS client reaches it with ``HTTPS_PROXY=http://127.0.0.1:<port>`` and
``REQUESTS_CA_BUNDLE=<ca_bundle_path>`` (see :attr:`WebApi.env`); certificate
verification stays on.

Every request is recorded (:class:`WebRequest`) before it is answered. Replies
are configured per path: a body text, ``(status, body)``, or
``callable(request) -> (status, body[, headers])``.
"""
from __future__ import annotations

import itertools
import logging
import os
import sys
import shutil
import socket
import ssl
import tempfile
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Set, Tuple, Union

import trustme

from tickwire.protocol import (
    DEMO_WEB_ACCOUNTS,
    FORMAT_PATH,
    LOGIN_PATH,
    LOGOUT_PATH,
    MYIP_PATH,
    ONLINE_CHECK_PATH,
    PERMISSION_PATH,
    QUOTA_PATH,
    VERSION_PATH,
)

from .service import BoundedService, join_others, shutdown

log = logging.getLogger(__name__)

__all__ = [
    "WebApi",
    "WebRequest",
    "FORMAT_PATH",
    "MYIP_PATH",
    "LOGIN_PATH",
    "ONLINE_CHECK_PATH",
    "VERSION_PATH",
    "QUOTA_PATH",
    "PERMISSION_PATH",
    "LOGOUT_PATH",
    "DEFAULT_CATALOGUE",
    "DEFAULT_WEB_ACCOUNTS",
]


#: Products the format table knows unless told otherwise: {code: (exponent, seq)}.
DEFAULT_CATALOGUE: Dict[str, Tuple[int, int]] = {
    "AAA": (0, 1),
    "BBB": (0, 2),
    "ZX01": (2, 3),
    "ZX02": (2, 4),
    "00K7": (2, 5),
}

#: Accounts the login endpoint knows unless told otherwise: {email: password}.
DEFAULT_WEB_ACCOUNTS: Dict[str, str] = dict(DEMO_WEB_ACCOUNTS)

Headers = Union[Mapping[str, str], Sequence[Tuple[str, str]]]
ReplyResult = Union[Tuple[int, Union[str, bytes]], Tuple[int, Union[str, bytes], Headers]]
Reply = Union[str, bytes, Tuple[int, Union[str, bytes]], Callable[["WebRequest"], ReplyResult]]

_IDLE_TIMEOUT = 30.0  # a keep-alive connection idle this long is dropped


@dataclass
class WebRequest:
    """One HTTP request as the stand-in received it."""

    #: host name of the CONNECT target (no port)
    connect_host: str
    #: port of the CONNECT target
    connect_port: int
    method: str
    #: path without the query string
    path: str
    query: str
    #: the Host header, as sent
    host_header: Optional[str]
    #: header (name, value) pairs in the order received
    headers: List[Tuple[str, str]]
    body: bytes
    #: form fields in order, for application/x-www-form-urlencoded bodies
    form: List[Tuple[str, str]] = field(default_factory=list)
    #: number of the CONNECT tunnel (TLS connection) that carried the request
    tunnel: int = 0

    @property
    def host(self) -> str:
        """The host the client meant (the CONNECT target)."""
        return self.connect_host

    @property
    def form_dict(self) -> Dict[str, str]:
        return dict(self.form)

    def header(self, name: str) -> Optional[str]:
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None


class WebApi(BoundedService):
    """HTTPS stand-in for every endpoint of the service web API.

    - ``catalogue``: {code: (exponent, seq)} behind the format table: the
      default reply lists the requested codes it knows, in the requested
      order, as "code,exponent,seq" rows joined by "|" (unknown codes are
      left out).
    - ``accounts``: {email: password} for the login endpoint, which answers
      "1" when ``email`` and ``passwd`` match and "0" otherwise.
    - ``public_ip``: the text the public-address lookup answers.
    - ``replies``: {path: reply} overriding the defaults (see :meth:`set_reply`).
    - ``untrusted``: serve certificates of a second CA that is not in
      ``ca_bundle_path`` (clients verifying against the bundle then fail).
    - ``lifetime``: seconds after which the server stops by itself.

    Defaults of the other endpoints: online check "1", version "1", quota
    "100", permission "1", logout "1". Unknown paths get 404 "not found".
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        catalogue: Optional[Mapping[str, Tuple[int, int]]] = None,
        accounts: Optional[Mapping[str, str]] = None,
        public_ip: str = "127.0.0.1",
        replies: Optional[Mapping[str, Reply]] = None,
        untrusted: bool = False,
        lifetime: float = 3600.0,
    ) -> None:
        self.host = host
        self.port = port
        self.catalogue: Dict[str, Tuple[int, int]] = dict(
            DEFAULT_CATALOGUE if catalogue is None else catalogue)
        self.accounts: Dict[str, str] = dict(DEFAULT_WEB_ACCOUNTS if accounts is None else accounts)
        self.public_ip = public_ip
        self.untrusted = untrusted
        self.lifetime = lifetime
        self.requests: List[WebRequest] = []
        #: TLS handshakes that failed (e.g. the client rejected the certificate)
        self.tls_errors: List[str] = []
        self._replies: Dict[str, Reply] = {}
        self._delays: Dict[str, float] = {}
        self._initial = (dict(self.catalogue), dict(self.accounts), public_ip, dict(replies or {}))
        for path, reply in (replies or {}).items():
            self.set_reply(path, reply)

        self._lock = threading.Lock()
        self._tunnels = itertools.count(1)
        self._stopping = threading.Event()
        self._ca = trustme.CA()
        self._rogue_ca = trustme.CA()
        self._contexts: Dict[Tuple[str, bool], ssl.SSLContext] = {}
        self._tmpdir: Optional[str] = None
        self.ca_bundle_path: Optional[str] = None
        self._httpd: Optional[_ProxyServer] = None
        self._thread: Optional[threading.Thread] = None

    # -- configuration -----------------------------------------------------

    def set_reply(self, path: str, reply: Optional[Reply], delay: Optional[float] = None) -> None:
        """Answer ``path`` with ``reply``: a body text (or bytes) with status 200,
        ``(status, body)``, or ``callable(request) -> (status, body[, headers])``.
        ``None`` restores the default. ``delay`` (seconds) holds the reply back."""
        if reply is None:
            self._replies.pop(path, None)
        else:
            self._replies[path] = reply
        if delay is not None:
            self._delays[path] = delay

    def set_delay(self, path: str, delay: float) -> None:
        """Hold every reply of ``path`` back for ``delay`` seconds (0 removes it)."""
        if delay:
            self._delays[path] = delay
        else:
            self._delays.pop(path, None)

    def reset(self) -> None:
        """Forget recorded requests and go back to the configuration of the constructor."""
        catalogue, accounts, public_ip, replies = self._initial
        with self._lock:
            self.requests.clear()
            self.tls_errors.clear()
        self.catalogue = dict(catalogue)
        self.accounts = dict(accounts)
        self.public_ip = public_ip
        self.untrusted = False
        self._replies = dict(replies)
        self._delays = {}

    def requests_to(self, path: str) -> List[WebRequest]:
        """The recorded requests for ``path``, in order."""
        with self._lock:
            return [r for r in self.requests if r.path == path]

    # -- lifecycle -----------------------------------------------------------

    def start(self) -> "WebApi":
        if self._httpd is not None:
            raise RuntimeError("server already started")
        # bind first: a busy port must leave no CA folder behind
        httpd = _ProxyServer((self.host, self.port), _ProxyHandler)
        httpd.api = self
        self._tmpdir = tempfile.mkdtemp(prefix="tickwire-webapi-")
        self.ca_bundle_path = os.path.join(self._tmpdir, "ca.pem")
        self._ca.cert_pem.write_to_path(self.ca_bundle_path)
        self._httpd = httpd
        self.host, self.port = httpd.socket.getsockname()[:2]
        self._thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        name=f"web-api-{self.port}", daemon=True)
        self._thread.start()
        self._arm_lifetime()
        return self

    def stop(self) -> None:
        """Stop serving, drop open connections, join the threads, remove the CA file."""
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._disarm_lifetime()
        httpd = self._httpd
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
            join_others([self._thread])
        if self._tmpdir is not None:
            shutil.rmtree(self._tmpdir, ignore_errors=True)

    @property
    def address(self) -> Tuple[str, int]:
        return (self.host, self.port)

    @property
    def proxy_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def env(self) -> Dict[str, str]:
        """Environment a host script needs to reach the stand-in.

        The proxy is given in both spellings: HTTP clients prefer the
        lower-case one when both are set, so a stray ``https_proxy`` in the
        caller's environment would otherwise win. ``NO_PROXY`` must not
        cover the API hosts; callers should drop it."""
        return {
            "HTTPS_PROXY": self.proxy_url,
            "https_proxy": self.proxy_url,
            "REQUESTS_CA_BUNDLE": str(self.ca_bundle_path),
        }

    # -- serving -------------------------------------------------------------

    def _context_for(self, host: str) -> ssl.SSLContext:
        key = (host, bool(self.untrusted))
        with self._lock:
            ctx = self._contexts.get(key)
            if ctx is None:
                ca = self._rogue_ca if key[1] else self._ca
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ca.issue_cert(host).configure_cert(ctx)
                self._contexts[key] = ctx
            return ctx

    def _record(self, request: WebRequest) -> None:
        with self._lock:
            self.requests.append(request)

    def _reply_for(self, request: WebRequest) -> Tuple[int, bytes, List[Tuple[str, str]]]:
        delay = self._delays.get(request.path)
        if delay:
            self._stopping.wait(delay)
        reply = self._replies.get(request.path)
        if reply is None:
            reply = self._default_reply(request)
        result = reply(request) if callable(reply) else reply
        headers: Headers = ()
        if isinstance(result, tuple):
            if len(result) == 3:
                status, body, headers = result
            else:
                status, body = result
        else:
            status, body = 200, result
        if isinstance(headers, Mapping):
            headers = list(headers.items())
        raw = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        return int(status), raw, list(headers)

    def _default_reply(self, request: WebRequest) -> Reply:
        form = request.form_dict
        if request.path == FORMAT_PATH:
            wanted = form.get("product", "")
            rows = []
            for code in wanted.split("|"):
                if code in self.catalogue:
                    exponent, seq = self.catalogue[code]
                    rows.append(f"{code},{exponent},{seq}")
            return "|".join(rows)
        if request.path == MYIP_PATH:
            return self.public_ip
        if request.path == LOGIN_PATH:
            password = self.accounts.get(form.get("email", ""))
            return "1" if password is not None and password == form.get("passwd") else "0"
        if request.path == QUOTA_PATH:
            return "100"
        if request.path in (ONLINE_CHECK_PATH, VERSION_PATH, PERMISSION_PATH, LOGOUT_PATH):
            return "1"
        return (404, "not found")


class _ProxyServer(ThreadingHTTPServer):
    daemon_threads = True
    api: WebApi

    def __init__(self, *args: object, **kwargs: object) -> None:
        # before the base class binds: a failed bind calls server_close(), which uses them
        self.open_sockets: Set[socket.socket] = set()
        self.open_lock = threading.Lock()
        self.threads: List[threading.Thread] = []
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]

    def process_request(self, request: socket.socket,  # type: ignore[override]
                        client_address: object) -> None:
        thread = threading.Thread(target=self.process_request_thread,
                                  args=(request, client_address), daemon=True)
        with self.open_lock:
            self.open_sockets.add(request)
            self.threads = [t for t in self.threads if t.is_alive()]
            self.threads.append(thread)
        thread.start()

    def handle_error(self, request: object, client_address: object) -> None:
        """A client that went away mid-request is a client's business, not a failure of the
        stand-in: a debug record (socketserver would print its traceback on stderr)."""
        exc = sys.exc_info()[1]
        if isinstance(exc, OSError):   # ssl.SSLError included
            log.debug("web API: %s went away: %s", client_address, exc)
        else:
            log.error("web API: a request from %s failed", client_address, exc_info=True)

    def shutdown_request(self, request: socket.socket) -> None:  # type: ignore[override]
        with self.open_lock:
            self.open_sockets.discard(request)
        super().shutdown_request(request)

    def server_close(self) -> None:
        super().server_close()
        # wake the connection threads (idle keep-alive connections included) and join them
        with self.open_lock:
            sockets, threads = list(self.open_sockets), list(self.threads)
        for sock in sockets:
            shutdown(sock)
        join_others(threads)


class _QuietHandler(BaseHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


class _ProxyHandler(_QuietHandler):
    """The plain-text side: only CONNECT is served."""

    protocol_version = "HTTP/1.1"
    timeout = _IDLE_TIMEOUT
    server: _ProxyServer

    def do_CONNECT(self) -> None:  # noqa: N802
        target_host, _, target_port = self.path.rpartition(":")
        if not target_host or not target_port.isdigit():
            self.send_error(400, "CONNECT needs host:port")
            return
        target_host = target_host.strip("[]")
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True  # the tunnel ends with the inner connection
        api = self.server.api
        # wrapping takes over the descriptor; the plain socket object is left detached
        tls = api._context_for(target_host).wrap_socket(
            self.connection, server_side=True, do_handshake_on_connect=False)
        with self.server.open_lock:
            self.server.open_sockets.add(tls)
        tunnel = next(api._tunnels)
        try:
            try:
                tls.do_handshake()
            except (ssl.SSLError, OSError) as exc:
                with api._lock:
                    api.tls_errors.append(f"{target_host}: {exc}")
                return
            _ApiHandler(tls, self.client_address, self.server, target_host, int(target_port), tunnel)
        except (ssl.SSLError, OSError):
            pass  # the client went away mid-request
        finally:
            with self.server.open_lock:
                self.server.open_sockets.discard(tls)
            tls.close()

    def _refuse(self) -> None:
        self.send_error(405, "this proxy only tunnels HTTPS (CONNECT)")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _refuse  # noqa: N815


class _ApiHandler(_QuietHandler):
    """The TLS side: serves requests until the client closes (keep-alive)."""

    protocol_version = "HTTP/1.1"
    timeout = _IDLE_TIMEOUT
    server: _ProxyServer

    def __init__(self, request: socket.socket, client_address: object, server: _ProxyServer,
                 connect_host: str, connect_port: int, tunnel: int) -> None:
        self.connect_host = connect_host
        self.connect_port = connect_port
        self.tunnel = tunnel
        super().__init__(request, client_address, server)

    def _serve(self) -> None:
        api = self.server.api
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        form: List[Tuple[str, str]] = []
        if ctype == "application/x-www-form-urlencoded":
            form = urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                          keep_blank_values=True, encoding="utf-8")
        request = WebRequest(
            connect_host=self.connect_host,
            connect_port=self.connect_port,
            method=self.command,
            path=url.path,
            query=url.query,
            host_header=self.headers.get("Host"),
            headers=list(self.headers.items()),
            body=body,
            form=form,
            tunnel=self.tunnel,
        )
        api._record(request)
        status, raw, headers = api._reply_for(request)
        self.send_response(status)
        names = {name.lower() for name, _ in headers}
        if "content-type" not in names:
            self.send_header("Content-Type", "text/html; charset=UTF-8")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(raw)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _serve  # noqa: N815
