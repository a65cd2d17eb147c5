"""A loopback quote server for tests, the demo and offline work.

One thread accepts connections, one thread serves each of them. The exchange
on a connection follows what a quote client does:

1. login: the client sends ``"<account> <sha512 hex of password>"`` with no
   terminator; the server answers ``b"1"`` (accepted) or ``b"0"``;
2. any number of status commands, each answered from a table;
3. a product type, answered ``b"1"`` (accepted) or ``b"0"``; after ``b"1"`` the
   client sends 12-byte subscription records (two-byte big-endian sequence
   number, ten-byte space-padded code) and then ``b"end"``; the server
   acknowledges, pauses briefly (the client reads the acknowledgment with one
   read, which must not pick up feed bytes) and plays the feed script;
4. the feed ends with a zero-sequence marker, by closing, or not at all
   ("hold"); the connection then goes back to step 2.

Every message from the client is taken from one ``recv``. Everything a client
sends is recorded in a :class:`Session`, and the session is updated *before*
the server answers, so a client that got its answer can inspect the session
without waiting.

Sockets are blocking; :meth:`QuoteServer.stop` shuts every connection down,
which wakes any thread blocked in ``recv`` or ``sendall``. All threads are
daemons and the server stops by itself after ``lifetime`` seconds.
"""
from __future__ import annotations

import hashlib
import random
import select
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import (Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Set,
                    Tuple, Union)

from tickwire import feeds
from tickwire.protocol import (
    CODE_SIZE,
    DEMO_QUOTE_ACCOUNTS,
    SEQ_SIZE,
    SUBSCRIPTION_END as END,
    SUBSCRIPTION_RECORD_SIZE,
)

from .service import BoundedService, join_others, shutdown

__all__ = [
    "CODE_SIZE",
    "END",
    "SEQ_SIZE",
    "SUBSCRIPTION_RECORD_SIZE",
    "Faults",
    "FAULTS_HELP",
    "QuoteServer",
    "Session",
    "DEFAULT_ACCOUNTS",
    "DEFAULT_PRODUCT_TYPES",
    "login_line",
    "make_record",
    "subscription_record",
    "parse_subscription",
]

#: Accounts a server knows unless told otherwise: {account: password}.
DEFAULT_ACCOUNTS: Dict[str, str] = dict(DEMO_QUOTE_ACCOUNTS)

#: Product types a server accepts unless told otherwise: every feed's.
DEFAULT_PRODUCT_TYPES: Tuple[str, ...] = feeds.PTYPES

_RECV_SIZE = 65536

FeedScript = Union[Sequence[bytes], Callable[["Session"], Iterable[bytes]]]
Reply = Union[str, bytes]

DELIVERY_MODES = ("each", "fragments", "bulk", "chunks")
CHUNK_BYTES = 65536   # "chunks" delivery: records gathered into writes of about this size
END_MODES = ("marker", "close", "hold", "reset")


def login_line(account: object, password: str) -> bytes:
    """The login line a client sends for ``account`` and ``password``."""
    digest = hashlib.sha512(password.encode("utf-8")).hexdigest()
    return f"{account} {digest}".encode("utf-8")


def make_record(seq: int, body: bytes = b"", size: Optional[int] = None) -> bytes:
    """A feed record: ``seq`` big-endian in two bytes, then ``body``, zero-padded to ``size``."""
    rec = seq.to_bytes(SEQ_SIZE, "big") + bytes(body)
    if size is not None:
        if len(rec) > size:
            raise ValueError(f"record of {len(rec)} bytes does not fit in {size}")
        rec = rec.ljust(size, b"\x00")
    return rec


def subscription_record(seq: int, code: str) -> bytes:
    """The subscription record a client sends for one product."""
    return seq.to_bytes(SEQ_SIZE, "big") + code.ljust(CODE_SIZE).encode("utf-8")


def parse_subscription(data: bytes, record_size: int = SUBSCRIPTION_RECORD_SIZE) -> List[Tuple[int, str]]:
    """Split subscription bytes (without ``end``) into ``[(seq, code)]``.

    The code is the UTF-8 text of the code field with its right padding of
    spaces removed; a trailing piece shorter than a record is parsed as far as
    it goes.
    """
    out = []
    for at in range(0, len(data), record_size):
        rec = data[at:at + record_size]
        seq = int.from_bytes(rec[:SEQ_SIZE], "big")
        out.append((seq, rec[SEQ_SIZE:].decode("utf-8", "replace").rstrip(" ")))
    return out


#: every fault of ``Faults.parse``, as ``--help`` shows it
FAULTS_HELP = """\
faults (--faults LIST, comma-separated; the feed then resumes across connections:
a connection with the same product type and products continues where the last
one stopped, so nothing is sent twice):
  cut-every=N           close each connection after its N-th feed record
  cut-random=P          close the connection after a record with probability P
  reset-mid-record=P    with probability P per record, send its first half and
                        reset the connection (that record is lost)
  cut-mid-record=P      the same with an orderly close: the client gets the half
  silence-after=N:S     after N records of a connection send nothing for S
                        seconds, the socket open (then go on, if the client stayed)
  mute=CODE:N:S         after N records of a connection, send none of product
                        CODE for S seconds (the other products go on; its records
                        of that time are never sent)
  refuse-connections=N  reset the next N connections as soon as they are accepted
  refuse-login-once[=K] refuse the login of the K-th connection (default 1), once
example: cut-every=100,reset-mid-record=0.01,silence-after=500:20,refuse-connections=3"""


@dataclass
class Faults:
    """Faults the server injects on demand (see ``FAULTS_HELP``); ``seed`` makes the random
    ones reproducible."""

    cut_every: Optional[int] = None
    cut_random: float = 0.0
    reset_mid_record: float = 0.0
    cut_mid_record: float = 0.0
    silence_after: Optional[Tuple[int, float]] = None
    #: (product code, records of the connection before, seconds)
    mute: Optional[Tuple[str, int, float]] = None
    refuse_connections: int = 0
    refuse_login_at: Optional[int] = None   # 1-based connection number
    seed: Optional[int] = None

    @classmethod
    def parse(cls, text: str) -> "Faults":
        """Faults from a LIST text; ValueError naming the part that is wrong."""
        out = cls()
        for part in filter(None, (p.strip() for p in text.split(","))):
            name, sep, value = part.partition("=")
            try:
                if name == "cut-every":
                    out.cut_every = _positive_int(value)
                elif name == "cut-random":
                    out.cut_random = _probability(value)
                elif name == "reset-mid-record":
                    out.reset_mid_record = _probability(value)
                elif name == "cut-mid-record":
                    out.cut_mid_record = _probability(value)
                elif name == "silence-after":
                    count, colon, seconds = value.partition(":")
                    if not colon or float(seconds) < 0:
                        raise ValueError
                    out.silence_after = (_positive_int(count), float(seconds))
                elif name == "mute":
                    code, _, rest = value.partition(":")
                    count, colon, seconds = rest.partition(":")
                    if not code or not colon or float(seconds) < 0:
                        raise ValueError
                    out.mute = (code, int(count), float(seconds))
                    if out.mute[1] < 0:
                        raise ValueError
                elif name == "refuse-connections":
                    out.refuse_connections = _positive_int(value)
                elif name == "refuse-login-once":
                    out.refuse_login_at = _positive_int(value) if sep else 1
                else:
                    raise KeyError(name)
            except KeyError:
                raise ValueError(f"unknown fault {name!r}") from None
            except ValueError:
                raise ValueError(f"bad fault {part!r}") from None
        return out


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError
    return value


def _probability(text: str) -> float:
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise ValueError
    return value


@dataclass(eq=False)
class Session:
    """What one client connection sent, as the server saw it.

    Attributes are filled in while the connection runs; each is updated
    before the server answers the message it concerns.
    """

    index: int
    peer: Tuple[str, int]
    #: every chunk returned by ``recv``, in order, raw
    received: List[bytes] = field(default_factory=list)
    #: (kind, what the client sent, what the server answered); kinds:
    #: "login", "command", "ptype", "subscription" (answer = the acknowledgment)
    exchanges: List[Tuple[str, bytes, bytes]] = field(default_factory=list)
    login_line: bytes = b""
    account: Optional[str] = None
    digest: Optional[str] = None
    #: True when account and digest matched a configured account
    accepted: bool = False
    #: status commands as text (undecodable bytes replaced)
    commands: List[str] = field(default_factory=list)
    #: product types sent, accepted or not
    ptypes: List[str] = field(default_factory=list)
    #: subscription bytes of the latest subscription, without ``end``
    subscription: bytes = b""
    #: the chunks of the latest subscription as read, ``end`` included
    subscription_chunks: List[bytes] = field(default_factory=list)
    #: the latest subscription parsed into (seq, code)
    records: List[Tuple[int, str]] = field(default_factory=list)
    #: subscription bytes of every subscription of the connection, in order
    subscriptions: List[bytes] = field(default_factory=list)
    #: True once ``end`` arrived (for the latest subscription)
    ended: bool = False
    #: feed records handed to the socket (marker not counted)
    feed_sent: int = 0
    #: "client", "server" or "stop": who ended the connection
    closed_by: Optional[str] = None
    #: time.monotonic() when the connection was accepted
    accepted_at: float = 0.0
    #: the faults injected on this connection, in order ("refused", "login refused",
    #: "cut", "reset mid-record", "cut mid-record", "silence", "mute")
    faults: List[str] = field(default_factory=list)
    #: records the connection lost to a reset in their middle
    cut_records: List[bytes] = field(default_factory=list)
    #: an unexpected error of the serving thread
    error: Optional[BaseException] = None
    #: set when ``end`` arrived
    subscribed: threading.Event = field(default_factory=threading.Event, repr=False)
    #: set when the serving thread is done with the connection
    finished: threading.Event = field(default_factory=threading.Event, repr=False)

    @property
    def ptype(self) -> Optional[str]:
        """The latest product type sent, or None."""
        return self.ptypes[-1] if self.ptypes else None


class _Closed(Exception):
    """The connection is over (client closed, server closes, or stop)."""


class QuoteServer(BoundedService):
    """A threaded TCP quote server on 127.0.0.1 (port 0 picks a free one).

    Options (all may also be changed on a running server; each connection
    reads them when it needs them):

    - ``accounts``: {account: password}; the login line must carry the
      account and the SHA-512 hex digest of the password.
    - ``login_reply``: raw bytes answered to every login instead of
      ``b"1"``/``b"0"``; ``b""`` closes the connection without answering.
    - ``commands``: {command text: reply}; ``default_reply`` answers any
      other message that is not a product type. A reply is text (sent as
      UTF-8) or raw bytes; ``b""`` or ``""`` closes the connection instead.
    - ``product_types``: accepted types (answered ``b"1"``); ``refused_types``:
      types answered ``b"0"``. ``ptype_reply`` overrides the answer for both
      (``b""`` closes). Subscription records are read only after an answer
      of exactly ``b"1"``.
    - ``ack``: the acknowledgment after ``end`` (``b""`` closes);
      ``feed_delay``: pause between the acknowledgment and the feed.
    - ``feed``: a list of records, or ``callable(session) -> iterable of
      records`` (iterated lazily while sending). None sends no feed.
    - ``delivery``: "each" (one sendall per record, ``record_pause`` after
      each), "fragments" (every record cut into ``fragment_size`` pieces,
      one sendall each, ``fragment_pause`` after each), "bulk" (everything,
      the end marker included, in one sendall) or "chunks" (records gathered
      into writes of about 64 KiB: for a feed that never waits; with faults,
      one sendall per record).
    - ``end``: "marker" (send ``marker``, default zero bytes as long as the
      last record, or ``marker_size`` zero bytes when given), "close" (close
      the connection after the feed), "reset" (abort it: the client's next
      read fails with a connection reset) or "hold" (send nothing more; the
      connection stays open for further commands). Default: "marker" when
      a feed is set, otherwise "hold".
    - ``record_size``: subscription record size used to tell ``end`` from
      code bytes; ``end_grace``: how long to wait for more bytes when the
      bytes seen so far end in ``end`` but do not fill whole records.
    - ``faults``: a :class:`Faults` or its LIST text (see ``FAULTS_HELP``). With
      faults, a feed script is resumed across connections of the same product
      type and products, so a client that reconnects gets the records that follow.
    - ``lifetime``: seconds after which the server stops by itself.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        accounts: Optional[Mapping[str, str]] = None,
        login_reply: Optional[bytes] = None,
        commands: Optional[Mapping[str, Reply]] = None,
        default_reply: Reply = "unknown command",
        product_types: Iterable[str] = DEFAULT_PRODUCT_TYPES,
        refused_types: Iterable[str] = (),
        ptype_reply: Optional[bytes] = None,
        ack: bytes = b"1",
        feed_delay: float = 0.05,
        feed: Optional[FeedScript] = None,
        delivery: str = "each",
        fragment_size: int = 5,
        fragment_pause: float = 0.005,
        record_pause: float = 0.0,
        end: Optional[str] = None,
        marker: Optional[bytes] = None,
        marker_size: Optional[int] = None,
        record_size: int = SUBSCRIPTION_RECORD_SIZE,
        end_grace: float = 0.2,
        faults: Union[Faults, str, None] = None,
        lifetime: float = 3600.0,
    ) -> None:
        if delivery not in DELIVERY_MODES:
            raise ValueError(f"delivery must be one of {DELIVERY_MODES}")
        if end is not None and end not in END_MODES:
            raise ValueError(f"end must be one of {END_MODES}")
        self.host = host
        self.port = port
        self.accounts: Dict[str, str] = dict(DEFAULT_ACCOUNTS if accounts is None else accounts)
        self.login_reply = login_reply
        self.commands: Dict[str, Reply] = dict(commands or {})
        self.default_reply = default_reply
        self.product_types = set(product_types)
        self.refused_types = set(refused_types)
        self.ptype_reply = ptype_reply
        self.ack = ack
        self.feed_delay = feed_delay
        self.feed = feed
        self.delivery = delivery
        self.fragment_size = fragment_size
        self.fragment_pause = fragment_pause
        self.record_pause = record_pause
        self.end = end
        self.marker = marker
        self.marker_size = marker_size
        self.record_size = record_size
        self.end_grace = end_grace
        self.faults: Optional[Faults] = Faults.parse(faults) if isinstance(faults, str) else faults
        self.lifetime = lifetime
        self._refused = 0
        self._rng = random.Random(None if self.faults is None else self.faults.seed)
        #: the mute fault, per connection: when it began, the sequence numbers it withholds
        self._mutes: Dict[int, Tuple[float, Set[int]]] = {}
        #: resumed feeds: (product type, subscription bytes) -> (its lock, the records left)
        self._resumed: Dict[Tuple[str, bytes], Tuple[threading.Lock, Iterator[bytes]]] = {}

        self.sessions: List[Session] = []
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._accept_thread: Optional[threading.Thread] = None
        self._conns: List[Tuple[socket.socket, threading.Thread]] = []

    # -- lifecycle -------------------------------------------------------

    def start(self) -> "QuoteServer":
        if self._listener is not None:
            raise RuntimeError("server already started")
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind((self.host, self.port))
        lst.listen(16)
        lst.settimeout(0.1)  # the accept loop polls the stop flag
        self._listener = lst
        self.host, self.port = lst.getsockname()[:2]
        self._accept_thread = threading.Thread(
            target=self._accept_loop, name=f"quote-server-{self.port}", daemon=True)
        self._accept_thread.start()
        self._arm_lifetime()
        return self

    def stop(self) -> None:
        """Stop accepting, shut every connection down and join the threads."""
        self._stopping.set()
        self._disarm_lifetime()
        join_others([self._accept_thread])
        with self._cond:
            conns = list(self._conns)
        for conn, _ in conns:
            shutdown(conn)
        join_others(thread for _, thread in conns)
        if self._listener is not None:
            self._listener.close()
        with self._cond:
            self._cond.notify_all()

    @property
    def address(self) -> Tuple[str, int]:
        return (self.host, self.port)

    @property
    def running(self) -> bool:
        return self._listener is not None and not self._stopping.is_set()

    # -- waiting -----------------------------------------------------------

    def wait_for(self, predicate: Callable[[], object], timeout: float = 10.0) -> object:
        """Wait until ``predicate()`` is true (re-checked whenever a session
        changes) and return its value; raise TimeoutError after ``timeout``."""
        with self._cond:
            result = self._cond.wait_for(predicate, timeout)
        if not result:
            raise TimeoutError(f"quote server: condition not met within {timeout} s")
        return result

    def wait_sessions(self, count: int = 1, timeout: float = 10.0) -> List[Session]:
        """Wait until at least ``count`` connections came in; return the sessions."""
        self.wait_for(lambda: len(self.sessions) >= count, timeout)
        return list(self.sessions)

    def wait_subscribed(self, index: int = 0, timeout: float = 10.0) -> Session:
        """Wait until session ``index`` received ``end``; return it."""
        self.wait_for(lambda: len(self.sessions) > index and self.sessions[index].ended, timeout)
        return self.sessions[index]

    def wait_finished(self, index: int = 0, timeout: float = 10.0) -> Session:
        """Wait until the server is done with session ``index``; return it."""
        self.wait_for(lambda: len(self.sessions) > index and self.sessions[index].finished.is_set(),
                      timeout)
        return self.sessions[index]

    def _changed(self) -> None:
        with self._cond:
            self._cond.notify_all()

    # -- serving -----------------------------------------------------------

    def _accept_loop(self) -> None:
        assert self._listener is not None
        while not self._stopping.is_set():
            try:
                conn, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.settimeout(None)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._cond:
                if self._stopping.is_set():
                    conn.close()
                    break
                session = Session(index=len(self.sessions), peer=peer,
                                  accepted_at=time.monotonic())
                self.sessions.append(session)
                thread = threading.Thread(target=self._serve, args=(conn, session),
                                          name=f"quote-session-{session.index}", daemon=True)
                self._conns.append((conn, thread))
                self._cond.notify_all()
            thread.start()

    def _serve(self, conn: socket.socket, session: Session) -> None:
        try:
            self._exchange(conn, session)
            if session.closed_by is None:
                session.closed_by = "server"
        except _Closed:
            pass
        except OSError as exc:  # reset or broken pipe: the client went away
            if session.closed_by is None:
                session.closed_by = "stop" if self._stopping.is_set() else "client"
            if not self._stopping.is_set() and not isinstance(
                    exc, (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)):
                session.error = exc
        except BaseException as exc:  # a fault of the script: keep it for the test to see
            session.error = exc
            session.closed_by = session.closed_by or "server"
        finally:
            shutdown(conn)
            conn.close()
            session.finished.set()
            self._changed()

    def _recv(self, conn: socket.socket, session: Session) -> bytes:
        data = conn.recv(_RECV_SIZE)
        if not data:
            session.closed_by = "stop" if self._stopping.is_set() else "client"
            raise _Closed
        session.received.append(data)
        return data

    def _answer(self, conn: socket.socket, session: Session, kind: str, request: bytes,
                reply: Reply) -> bytes:
        raw = reply.encode("utf-8") if isinstance(reply, str) else bytes(reply)
        session.exchanges.append((kind, request, raw))
        self._changed()
        if not raw:
            session.closed_by = "server"
            raise _Closed
        conn.sendall(raw)
        return raw

    def _exchange(self, conn: socket.socket, session: Session) -> None:
        faults = self.faults
        if faults is not None and self._refused < faults.refuse_connections:
            self._refused += 1
            session.faults.append("refused")
            _reset(conn)
            session.closed_by = "server"
            raise _Closed
        line = self._recv(conn, session)
        session.login_line = line
        account, sep, digest = line.decode("utf-8", "replace").rpartition(" ")
        if sep:
            session.account, session.digest = account, digest
            password = self.accounts.get(account)
            session.accepted = (
                password is not None
                and hashlib.sha512(password.encode("utf-8")).hexdigest() == digest)
        reply = self.login_reply
        if reply is None:
            reply = b"1" if session.accepted else b"0"
        if faults is not None and faults.refuse_login_at == session.index + 1:
            session.faults.append("login refused")
            reply = b"0"
        self._answer(conn, session, "login", line, reply)

        while True:
            msg = self._recv(conn, session)
            text = msg.decode("utf-8", "replace")
            if text in self.product_types or text in self.refused_types:
                session.ptypes.append(text)
                reply = self.ptype_reply
                if reply is None:
                    reply = b"1" if text in self.product_types else b"0"
                if self._answer(conn, session, "ptype", msg, reply) == b"1":
                    if self._subscribe(conn, session) and self._play_feed(conn, session):
                        return
            else:
                session.commands.append(text)
                try:
                    answer = self.commands.get(msg.decode("utf-8"), self.default_reply)
                except UnicodeDecodeError:
                    answer = self.default_reply
                self._answer(conn, session, "command", msg, answer)

    def _subscribe(self, conn: socket.socket, session: Session) -> bool:
        """Read subscription records up to ``end``, then acknowledge.

        Returns True when the feed should be played (acknowledged)."""
        session.ended = False
        session.subscribed.clear()
        session.subscription_chunks = []
        buf = bytearray()
        while True:
            chunk = self._recv(conn, session)
            session.subscription_chunks.append(chunk)
            buf += chunk
            if not buf.endswith(END):
                continue
            if (len(buf) - len(END)) % self.record_size == 0:
                break
            # Records longer than expected (long codes): "end" may be part of a
            # code; it is the terminator when nothing follows it for a while.
            readable, _, _ = select.select([conn], [], [], self.end_grace)
            if not readable:
                break
        data = bytes(buf[:-len(END)])
        session.subscription = data
        session.subscriptions.append(data)
        session.records = parse_subscription(data, self.record_size)
        session.ended = True
        session.subscribed.set()
        self._answer(conn, session, "subscription", END, self.ack)
        return True

    def _play_feed(self, conn: socket.socket, session: Session) -> bool:
        """Send the feed script. Returns True when the connection is to close."""
        feed = self.feed
        end = self.end or ("marker" if feed is not None else "hold")
        if feed is None and end == "hold":
            return False
        if self._stopping.wait(self.feed_delay):
            raise _Closed
        records: Iterable[bytes] = () if feed is None else (feed(session) if callable(feed) else feed)
        faults = self.faults
        if faults is not None:
            records = self._resume(session, records)
        delivery = self.delivery
        last_size: Optional[int] = None
        pending: List[bytes] = []
        gathered = 0
        if delivery == "chunks" and faults is not None:
            delivery = "each"   # a fault strikes after a given record: one write each
        frames = getattr(records, "frames", None)
        if delivery == "chunks" and frames is not None:
            # records made elsewhere, already gathered (tickwire.sim.worker): written as they come
            for body, count, last_size in frames():
                if self._stopping.is_set():
                    raise _Closed
                conn.sendall(body)
                session.feed_sent += count
            records = ()
        for rec in records:
            if self._stopping.is_set():
                raise _Closed
            rec = bytes(rec)
            last_size = len(rec)
            if faults is not None and faults.mute is not None and self._muted(session, rec,
                                                                              faults.mute):
                continue
            if faults is not None and self._fault_before(conn, session, rec, faults):
                return True
            if delivery == "bulk":
                pending.append(rec)
                session.feed_sent += 1
                continue
            if delivery == "chunks":
                pending.append(rec)
                session.feed_sent += 1
                gathered += last_size
                if gathered >= CHUNK_BYTES:
                    conn.sendall(b"".join(pending))
                    pending.clear()
                    gathered = 0
                continue
            self._deliver(conn, rec, delivery)
            session.feed_sent += 1
            if delivery == "each" and self.record_pause:
                self._stopping.wait(self.record_pause)
            if faults is not None and self._fault_after(conn, session, faults):
                return True
        if end == "marker":
            marker = self.marker
            if marker is None:
                marker = b"\x00" * (self.marker_size or last_size or SEQ_SIZE)
            pending.append(marker)
        if pending:
            conn.sendall(b"".join(pending))
        self._changed()
        if end == "reset":
            _reset(conn)
        if end in ("close", "reset"):
            session.closed_by = "server"
            return True
        return False

    def _deliver(self, conn: socket.socket, rec: bytes, delivery: str) -> None:
        if delivery == "each":
            conn.sendall(rec)
            return
        step = max(1, self.fragment_size)
        for at in range(0, len(rec), step):
            conn.sendall(rec[at:at + step])
            if self.fragment_pause and self._stopping.wait(self.fragment_pause):
                raise _Closed


    # -- faults ------------------------------------------------------------

    def _resume(self, session: Session, records: Iterable[bytes]) -> Iterator[bytes]:
        """The records of this subscription that no earlier connection took."""
        key = (session.ptype or "", session.subscription)
        with self._cond:
            entry = self._resumed.get(key)
            if entry is None:
                entry = self._resumed[key] = (threading.Lock(), iter(records))
        lock, left = entry
        while True:
            with lock:
                rec = next(left, None)
            if rec is None:
                return
            yield rec

    def _muted(self, session: Session, rec: bytes, mute: Tuple[str, int, float]) -> bool:
        """The mute fault: whether ``rec`` is one of the product's records it withholds."""
        code, after, seconds = mute
        if session.feed_sent < after:
            return False
        state = self._mutes.get(session.index)
        if state is None:
            seqs = {seq for seq, c in session.records if c == code}
            state = self._mutes[session.index] = (time.monotonic(), seqs)
            session.faults.append("mute")
            self._changed()
        started, seqs = state
        if time.monotonic() - started >= seconds:
            return False
        return int.from_bytes(rec[:SEQ_SIZE], "big") in seqs

    def _fault_before(self, conn: socket.socket, session: Session, rec: bytes,
                      faults: Faults) -> bool:
        """Faults that strike while a record is sent; True when the connection is over."""
        for fault, chance in (("reset mid-record", faults.reset_mid_record),
                              ("cut mid-record", faults.cut_mid_record)):
            if chance and self._rng.random() < chance:
                conn.sendall(rec[:max(1, len(rec) // 2)])
                session.cut_records.append(rec)
                session.faults.append(fault)
                session.closed_by = "server"
                self._changed()
                if fault == "reset mid-record":
                    time.sleep(_SETTLE)  # let the half reach the client before the reset
                    _reset(conn)
                return True
        return False

    def _fault_after(self, conn: socket.socket, session: Session, faults: Faults) -> bool:
        """Faults that strike between records; True when the connection is over."""
        sent = session.feed_sent
        if faults.silence_after is not None and sent == faults.silence_after[0]:
            session.faults.append("silence")
            self._changed()
            # silent with the socket open; a client that gives up ends the connection, so no
            # record is spent on a socket nobody reads
            readable, _, _ = select.select([conn], [], [], faults.silence_after[1])
            if readable or self._stopping.is_set():
                session.closed_by = "stop" if self._stopping.is_set() else "client"
                raise _Closed
        if ((faults.cut_every is not None and sent % faults.cut_every == 0)
                or (faults.cut_random and self._rng.random() < faults.cut_random)):
            session.faults.append("cut")
            session.closed_by = "server"
            self._changed()
            return True
        return False


#: pause between the half of a record and the reset that follows it
_SETTLE = 0.05


def _reset(conn: socket.socket) -> None:
    """Abort the connection: a zero linger time makes the close send a reset instead of an
    orderly end (now, before the orderly shutdown that ends every connection)."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
