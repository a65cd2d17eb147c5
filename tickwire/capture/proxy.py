"""Record what a quote server sends: a transparent loopback proxy writing a capture file.

:class:`RecordProxy` sits between a host script and a quote server. It forwards every byte
unchanged in both directions and writes what the server sends, with receive times, to a capture
file (:mod:`tickwire.capture.format`), along with the session's product type, subscription and
product format table. The client's login line (account and password digest) is never written:
only the fact that a login happened.

:func:`run_recording` is the ``record`` command's work: refuse to overwrite, progress on stderr,
Ctrl-C and SIGTERM end it the same way (connections closed, closing entry, one-line summary).
"""
from __future__ import annotations

import contextlib
import signal
import socket
import threading
import time
import types
from dataclasses import dataclass
from typing import IO, Any, Callable, Iterator, List, Optional, TextIO, Tuple

from tickwire import exits, protocol
from tickwire.errors import UsageError, UserError
from tickwire.sim.quote_server import END, SUBSCRIPTION_RECORD_SIZE, parse_subscription
from tickwire.sim.service import BoundedService, join_others, shutdown

from .format import MAX_TIME_NS, CaptureWriter, PathLike

__all__ = ["RecordProxy", "fetch_format_table", "run_recording", "DEFAULT_API_HOST",
           "LOOPBACK_HOSTS"]

DEFAULT_API_HOST = protocol.DEFAULT_API_HOST
LOOPBACK_HOSTS = ("127.0.0.1", "localhost")
#: a recording lasts at most this long unless told otherwise
DEFAULT_LIFETIME = 86400.0

_RECV_SIZE = 65536
_ACCEPT_POLL = 0.1
_CONNECT_TIMEOUT = 10.0
_TABLE_TIMEOUT = 10.0
_ACCEPTED = b"1"
_PROGRESS_PERIOD = 0.25       # seconds between redraws of the progress line on a terminal
_STATS_PERIOD = 1.0           # seconds between --stats lines when stderr is not a terminal


def fetch_format_table(api_host: str, codes: List[str],
                       timeout: float = _TABLE_TIMEOUT) -> List[Tuple[str, int, int]]:
    """The product format table for ``codes`` from the web API, as the channel asks for it
    (HTTPS, the environment's proxy and CA settings apply)."""
    import requests

    reply = requests.post(f"https://{api_host}{protocol.FORMAT_PATH}",
                          data={"product": "|".join(codes)}, timeout=timeout)
    rows = []
    for row in reply.text.split("|"):
        fields = row.split(",")
        if len(fields) >= 3:
            rows.append((fields[0], int(fields[1]), int(fields[2])))
    return rows


class _Link:
    """State of one proxied connection, shared by its two pumping threads."""

    def __init__(self, conn: int, client: socket.socket, server: socket.socket) -> None:
        self.conn = conn
        self.client = client
        self.server = server
        self.lock = threading.Lock()
        self.pending = bytearray()   # client bytes not yet answered
        self.logged_in = False
        self.last_reply = b""
        self.closed_by: Optional[str] = None


class RecordProxy(BoundedService):
    """Loopback proxy that records a quote server's side of every connection.

    ``upstream``: (host, port) of the quote server; ``listen``: loopback (host, port), port 0
    picks one; ``out``: capture file path, which must not exist unless ``overwrite``;
    ``api_host``: web API host asked for the product table of each subscription (None: not
    asked, the table then lacks exponents); ``lifetime``: seconds after which the proxy stops
    by itself (at most a capture's time range).
    """

    def __init__(self, upstream: Tuple[str, int], out: PathLike,
                 listen: Tuple[str, int] = ("127.0.0.1", 0), *,
                 api_host: Optional[str] = DEFAULT_API_HOST, lifetime: float = 3600.0,
                 overwrite: bool = False, log: Optional[IO[str]] = None) -> None:
        if not 0 < lifetime <= MAX_TIME_NS / 1e9:
            raise ValueError(f"lifetime must be positive and at most {MAX_TIME_NS // 10**9} s")
        self.upstream = upstream
        self.listen = listen
        self.out = out
        self.api_host = api_host
        self.lifetime = lifetime
        self.overwrite = overwrite
        self.log = log
        self.connections = 0
        self.errors: List[str] = []
        self.started = time.monotonic()
        self._stopping = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._writer: Optional[CaptureWriter] = None
        self._threads: List[threading.Thread] = []
        self._links: List[_Link] = []
        self._lock = threading.Lock()

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "RecordProxy":
        host, port = self.listen
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            lst.bind((host, port))
            lst.listen(16)
            # "x": an existing capture is never overwritten by accident, even in a race
            out = open(self.out, "wb" if self.overwrite else "xb")
        except BaseException:
            lst.close()
            raise
        lst.settimeout(_ACCEPT_POLL)
        self._listener = lst
        self.listen = lst.getsockname()[:2]
        self._writer = CaptureWriter(out, f"{self.upstream[0]}:{self.upstream[1]}")
        self.started = time.monotonic()
        self._spawn(self._accept_loop, "record-accept")
        self._arm_lifetime()
        return self

    def stop(self) -> None:
        """Stop accepting, close every connection, then close the capture with its closing
        entry. Safe to call more than once and from any thread."""
        self._stopping.set()
        self._disarm_lifetime()
        with self._lock:
            links = list(self._links)
            threads = list(self._threads)
        for link in links:
            for sock in (link.client, link.server):
                shutdown(sock)
        join_others(threads)
        if self._listener is not None:
            self._listener.close()
        if self._writer is not None:
            self._writer.close()

    @property
    def address(self) -> Tuple[str, int]:
        return (str(self.listen[0]), int(self.listen[1]))

    @property
    def write_error(self) -> Optional[OSError]:
        """Why the capture could not be written on, if it could not."""
        return None if self._writer is None else self._writer.error

    @property
    def feed_bytes(self) -> int:
        return 0 if self._writer is None else self._writer.feed_bytes

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Block until the proxy stops (or ``timeout``); True when stopped."""
        return self._stopping.wait(timeout)

    def summary(self) -> str:
        elapsed = time.monotonic() - self.started
        return (f"{self.connections} connection(s), {self.feed_bytes} feed bytes, "
                f"{elapsed:.1f} s")

    # -- work ---------------------------------------------------------------

    def _spawn(self, target: Callable[..., None], name: str, *args: Any) -> None:
        t = threading.Thread(target=target, args=args, name=name, daemon=True)
        with self._lock:
            self._threads = [x for x in self._threads if x.is_alive()]
            self._threads.append(t)
        t.start()

    def _note(self, text: str) -> None:
        self.errors.append(text)
        if self.log is not None:
            print(f"tickwire record: {text}", file=self.log, flush=True)

    def _accept_loop(self) -> None:
        assert self._listener is not None and self._writer is not None
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            client.settimeout(None)
            try:
                server = socket.create_connection(self.upstream, timeout=_CONNECT_TIMEOUT)
                server.settimeout(None)
            except OSError as exc:
                self._note(f"cannot reach upstream {self.upstream[0]}:{self.upstream[1]}: {exc}")
                client.close()
                continue
            for sock in (client, server):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                if self._stopping.is_set():
                    client.close()
                    server.close()
                    break
                link = _Link(self.connections, client, server)
                self.connections += 1
                self._links.append(link)
            self._writer.write("O", link.conn)
            self._spawn(self._pump_client, f"record-client-{link.conn}", link)
            self._spawn(self._pump_server, f"record-server-{link.conn}", link)

    def _pump_client(self, link: _Link) -> None:
        try:
            while True:
                data = link.client.recv(_RECV_SIZE)
                if not data:
                    link.closed_by = link.closed_by or "client"
                    break
                with link.lock:
                    # noted before it is forwarded, so that the reply finds it
                    link.pending += data
                link.server.sendall(data)
        except OSError:
            link.closed_by = link.closed_by or "client"
        finally:
            shutdown(link.server)

    def _pump_server(self, link: _Link) -> None:
        assert self._writer is not None
        try:
            while True:
                data = link.server.recv(_RECV_SIZE)
                if not data:
                    link.closed_by = link.closed_by or "server"
                    break
                with link.lock:
                    request = bytes(link.pending)
                    link.pending.clear()
                    self._classify(link, request, data)
                link.client.sendall(data)
        except OSError:
            link.closed_by = link.closed_by or "server"
        finally:
            shutdown(link.client)
            self._writer.write_json("X", link.conn, {"by": link.closed_by or "server"})

    def _classify(self, link: _Link, request: bytes, data: bytes) -> None:
        """Write what the server sent, and first the client message it answers."""
        assert self._writer is not None
        w = self._writer
        if not request:
            w.write("F", link.conn, data)
            return
        if not link.logged_in:
            link.logged_in = True
            w.write("L", link.conn)  # never the line itself: it carries the password digest
        elif link.last_reply == _ACCEPTED and request.endswith(END):
            recs = parse_subscription(request[:-len(END)], SUBSCRIPTION_RECORD_SIZE)
            w.write_json("S", link.conn, {"records": recs})
            self._spawn(self._fetch_table, f"record-table-{link.conn}", link.conn, recs)
        else:
            w.write_json("C", link.conn, {"text": request.decode("utf-8", "replace")})
        w.write("R", link.conn, data)
        link.last_reply = data

    def _fetch_table(self, conn: int, recs: List[Tuple[int, str]]) -> None:
        assert self._writer is not None
        rows: List[Tuple[str, Optional[int], int]] = [(code, None, seq) for seq, code in recs]
        if self.api_host:
            try:
                rows = list(fetch_format_table(self.api_host, [code for _, code in recs]))
            except Exception as exc:  # noqa: BLE001 - a missing table must not stop the recording
                self._note(f"product table not fetched ({type(exc).__name__}: {exc}); "
                           f"exponents left out")
        self._writer.write_json("P", conn, {"rows": rows})


# -- the record command's work ----------------------------------------------------------

@dataclass
class RecordOptions:
    upstream: Tuple[str, int]
    out: str
    listen: Tuple[str, int] = ("127.0.0.1", 0)
    api_host: Optional[str] = DEFAULT_API_HOST
    duration: Optional[float] = None
    force: bool = False
    stats: bool = False


class _Progress:
    """The progress line on stderr: redrawn in place on a terminal, plain lines with --stats."""

    def __init__(self, stream: TextIO, stats: bool) -> None:
        self.stream = stream
        self.tty = _isatty(stream)
        self.enabled = self.tty or stats
        self.period = _PROGRESS_PERIOD if self.tty else _STATS_PERIOD
        self._shown = False

    def show(self, text: str) -> None:
        if not self.enabled:
            return
        if self.tty:
            self.stream.write("\r\x1b[K" + text)
            self._shown = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def clear(self) -> None:
        if self._shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._shown = False


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


@contextlib.contextmanager
def sigterm_as_interrupt() -> Iterator[None]:
    """SIGTERM raises KeyboardInterrupt in the main thread, so it ends work the way Ctrl-C does."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def interrupt(signum: int, frame: Optional[types.FrameType]) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def run_recording(opts: RecordOptions, out: TextIO, err: TextIO) -> int:
    """Record until ``duration`` ends (exit status 0), or Ctrl-C or SIGTERM (130); every way out
    closes the capture with its closing entry and writes a one-line summary on ``err``. A capture
    that cannot be written is a UserError (1), as is an existing file without ``force``.

    The listening address goes to ``out``, the one line a script waiting for the proxy reads."""
    host, port = opts.listen
    if host not in LOOPBACK_HOSTS:
        raise UsageError("--listen must be a loopback address (the proxy has no access control)")
    lifetime = DEFAULT_LIFETIME if opts.duration is None else opts.duration
    if not 0 < lifetime <= MAX_TIME_NS / 1e9:
        raise UsageError(f"--duration must be positive and at most {MAX_TIME_NS // 10**9} s")
    proxy = RecordProxy(opts.upstream, opts.out, ("127.0.0.1", port), api_host=opts.api_host,
                        lifetime=lifetime, overwrite=opts.force, log=err)
    progress = _Progress(err, opts.stats)
    interrupted = False
    with sigterm_as_interrupt():
        try:
            try:
                proxy.start()
            except FileExistsError:
                raise UserError(f"{opts.out} exists; give --force to overwrite it") from None
            except OSError as exc:
                raise UserError(f"cannot listen on {host}:{port} or write {opts.out}: "
                                f"{exc.strerror or exc}") from None
            lhost, lport = proxy.address
            up_host, up_port = opts.upstream
            out.write(f"recording: listening on {lhost} {lport}, forwarding to {up_host}:{up_port}, "
                      f"writing {opts.out}\n")
            out.flush()
            # bounded by the proxy's own lifetime, which stops it
            while (not proxy.wait(progress.period if progress.enabled else _STATS_PERIOD)
                   and proxy.write_error is None):
                progress.show(f"recording {opts.out}: {proxy.summary()}")
        except KeyboardInterrupt:
            interrupted = True
        finally:
            # a second SIGTERM or Ctrl-C must not cut the closing entry short
            with _interrupts_held():
                progress.clear()
                proxy.stop()
    failed = proxy.write_error
    if failed is not None:
        raise UserError(f"cannot write {opts.out}: {failed.strerror or failed}; "
                        f"recording stopped after {proxy.summary()}")
    if interrupted:
        err.write(f"tickwire record: interrupted: {proxy.summary()}, written to {opts.out}\n")
        return exits.INTERRUPTED
    err.write(f"tickwire record: {proxy.summary()}, written to {opts.out}\n")
    return exits.OK


@contextlib.contextmanager
def _interrupts_held() -> Iterator[None]:
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = [(sig, signal.signal(sig, signal.SIG_IGN)) for sig in (signal.SIGINT, signal.SIGTERM)]
    try:
        yield
    finally:
        for sig, handler in previous:
            signal.signal(sig, handler)
