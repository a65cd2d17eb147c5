"""The work of ``tickwire stream``: log in, subscribe and pump the feed's lines to stdout.

Every failure a user can act on is raised as :class:`tickwire.errors.UserError` with its exit
status; the command turns it into one line.
"""
from __future__ import annotations

import getpass
import os
import socket
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, Generator, Iterator, Optional, Sequence, Tuple

from tickwire import exits, feeds, rows
from tickwire.errors import UsageError, UserError
from tickwire.status import MessageWriter, ReaderGone, StatusLine

if TYPE_CHECKING:
    from tickwire.session import Gap, Session

PASSWORD_VAR = "TICKWIRE_PASSWORD"
LOGOUT_WAIT = 5.0   # seconds: logging out is a courtesy, bounded
TTY_PATH = "/dev/tty"


@dataclass
class Target:
    host: str
    port: int
    account: str
    password: str
    api_host: Optional[str]     # account web API host; None: no account login


@dataclass
class Limits:
    count: Optional[int] = None        # lines
    duration: Optional[float] = None   # seconds of streaming
    idle: Optional[float] = None       # seconds without a line


# -- password ------------------------------------------------------------------------------------

def can_prompt() -> bool:
    """Whether a password can be asked for on a terminal."""
    try:
        fd = os.open(TTY_PATH, os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return False
    os.close(fd)
    return True


def read_password(account: str) -> str:
    """The password from the environment, else from a prompt on the terminal."""
    password = os.environ.get(PASSWORD_VAR)
    if password is not None:
        return password
    no_terminal = UsageError(f"no password: set {PASSWORD_VAR} (there is no terminal to ask on)")
    if not can_prompt():
        raise no_terminal
    try:
        return getpass.getpass(f"password for {account}: ")
    except EOFError:
        raise no_terminal from None


# -- logging in and subscribing ------------------------------------------------------------------

def account_login(target: Target) -> Optional[Any]:
    """Log in to the account web API when a host is given; the session, or None."""
    if target.api_host is None:
        return None
    try:
        import account
    except ImportError:
        return None
    login_class = getattr(account, "Login", None)
    if login_class is None:  # a source tree without the built module
        return None
    login = login_class(target.account, target.password, target.api_host)
    code = login.Authenticate()
    if code != 1:
        raise UserError(f"login refused by the account service (code {code})")
    return login


def logout(login: Any) -> None:
    # best effort and bounded: the account call itself has no time-out
    def call() -> None:
        try:
            login.Logout()
        except Exception:  # noqa: BLE001 - logging out is a courtesy
            pass

    t = threading.Thread(target=call, daemon=True)
    t.start()
    t.join(LOGOUT_WAIT)


def channel_login(target: Target) -> Any:
    import channel

    try:
        ch = channel.Channel(target.host, target.port, target.account, target.password)
    except OSError as exc:
        raise UserError(f"cannot connect to {target.host}:{target.port}: "
                        f"{exc.strerror or exc}") from None
    status = getattr(ch, "rtn_status", None)
    if status != 1:
        ch.close()
        why = "unreadable reply" if status is None else f"status {status}"
        raise UserError(f"login refused by the quote server ({why})")
    return ch


class Refused(UserError):
    """The server refused the product type or a product (not a lost connection)."""


def subscribe(ch: Any, ptype: str, products: Sequence[str]) -> None:
    try:
        ch.set_product_info(ptype, list(products))
    except (ValueError, IndexError) as exc:
        if hasattr(ch, "products") and not ch.products:
            # the format table came back empty: none of the codes is known
            raise Refused(f"unknown product(s): {', '.join(products)}") from None
        raise Refused(f"bad product format table: {exc}") from None
    except OSError as exc:
        raise UserError(f"connection error while subscribing: {exc.strerror or exc}") from None
    if not hasattr(ch, "products"):
        raise Refused(f"product type {ptype!r} refused by the quote server")
    known = {fmt.product for fmt in ch.products.values()}
    missing = [code for code in products if code not in known]
    if missing:
        raise Refused(f"unknown product(s): {', '.join(missing)}")


def seq_finder(feed: feeds.Feed, products: Dict[int, Any]) -> Callable[[str], Optional[int]]:
    """Maps an output line back to the sequence number of its product."""
    at = feed.code_index
    if at is None:
        return lambda line: None  # these lines carry no product
    by_code = {feed.line_code(fmt.product): seq for seq, fmt in products.items()}
    if at == -1:
        return lambda line: by_code.get(line.rpartition(",")[2])
    if at == 0:
        return lambda line: by_code.get(line.partition(",")[0])
    return lambda line: by_code.get(line.split(",")[at])


# -- the feed ------------------------------------------------------------------------------------

class Watchdog:
    """Ends the stream from the status ticker when --duration has passed or no line came for
    --idle-timeout seconds: it shuts the socket down, which ends the blocked read."""

    def __init__(self, status: StatusLine, sock: socket.socket, limits: Limits,
                 messages: MessageWriter) -> None:
        self.status = status
        self.sock = sock
        self.limits = limits
        self.messages = messages
        self.reason: Optional[str] = None   # "duration" or "idle"

    def __call__(self, now: float) -> None:
        if self.reason is not None or self.status.streaming_since is None:
            return
        if self.limits.duration is not None and now - self.status.streaming_since >= self.limits.duration:
            self._end("duration")
        elif self.limits.idle is not None and self.status.silence(now) >= self.limits.idle:
            self._end("idle")

    def _end(self, reason: str) -> None:
        self.reason = reason
        self.messages.muted = True  # the module's "disconnected" is ours, not the server's
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


#: how long a record waits in a batch for more (csv and jsonl): output stays live
BATCH_WAIT = 0.1
#: the most records a batch gathers (csv and jsonl)
BATCH_ROWS = 4096


def record_lines(ch: Any, feed: feeds.Feed, fmt: str, status: StatusLine,
                 count: Optional[int]) -> Generator[Tuple[str, Optional[int]], None, None]:
    """The feed's records as (line, product sequence number): the modules' own lines for
    ``text``, otherwise lines made from the typed batches (tickwire.rows); csv's header row goes
    out before the first record, uncounted."""
    if fmt == "text":
        seq_of = seq_finder(feed, ch.products)
        lines: Iterator[str] = getattr(ch, feed.name)()
        try:
            for line in lines:
                yield line, seq_of(line)
        finally:
            close = getattr(lines, "close", None)
            if close is not None:
                close()
        return
    batches = ch.batches(feed.name, max_rows=min(BATCH_ROWS, count or BATCH_ROWS), max_wait=BATCH_WAIT)
    try:
        yield from batch_lines(batches, feed, fmt, status, lambda: ch.products)
    finally:
        batches.close()


def batch_lines(batches: Iterator[Any], feed: feeds.Feed, fmt: str, status: StatusLine,
                products: Callable[[], Optional[Dict[int, Any]]]) -> Iterator[Tuple[str, Optional[int]]]:
    """The records of typed batches as (line in ``fmt``, product sequence number); csv's header
    row goes out before the first record, uncounted. ``products`` gives the current product table
    (a reconnecting session may get a new one)."""
    to_line = rows.formatter(fmt)
    headed = False
    table: Optional[Dict[int, Any]] = None
    by_code: Dict[str, int] = {}
    for batch in batches:
        if not headed:
            headed = True
            first = rows.header(fmt, batch.column_names)
            if first is not None:
                status.header(first)
        if feed.uses_code and products() is not table:
            table = products()
            by_code = {feed.line_code(f.product): seq for seq, f in (table or {}).items()}
        for record in rows.records(batch):
            seq = by_code.get(record["code"]) if feed.uses_code else record.get("seq")
            yield to_line(record), seq


def emitter(status: StatusLine,
            sink: Optional[Callable[[str], None]]) -> Callable[[str, Optional[int]], None]:
    """Where each line goes: stdout through the status line, or ``sink`` (counted the same)."""
    if sink is None:
        return status.data

    def emit(line: str, seq: Optional[int]) -> None:
        sink(line)
        status.lines += 1
        if seq is not None:
            status.last_seq = seq
    return emit


#: typed batches of the feed, and where each goes (``stream --to --entries batches``)
BatchOutput = Tuple[Iterator[Any], Callable[[Any], None]]


def put_batches(batches: Iterator[Any], status: StatusLine, count: Optional[int],
                put: Callable[[Any], None]) -> bool:
    """Hand typed batches to ``put``, their rows counted as lines; True once ``count`` rows
    went (the last batch cut to fit)."""
    for batch in batches:
        rows = len(batch)
        if count is not None and status.lines + rows >= count:
            put(batch._head(count - status.lines))
            status.lines = count
            return True
        put(batch)
        status.lines += rows
    return False


def _put_lines(lines: Iterator[Tuple[str, Optional[int]]], status: StatusLine, count: Optional[int],
               emit: Callable[[str, Optional[int]], None]) -> bool:
    """Write the lines; True once ``count`` went."""
    for line, seq in lines:
        emit(line, seq)
        if count is not None and status.lines >= count:
            return True
    return False


def pump(ch: Any, feed: feeds.Feed, status: StatusLine, limits: Limits,
         messages: MessageWriter, fmt: str = "text",
         sink: Optional[Callable[[str], None]] = None,
         batches: Optional[BatchOutput] = None) -> int:
    """Write the feed's records in ``fmt`` (to ``sink`` when given; with ``batches``, the
    channel's typed batches to their output) until a limit or the end of the stream; the exit
    status."""
    source: Iterator[Any]
    if batches is None:
        emit = emitter(status, sink)
        lines = record_lines(ch, feed, fmt, status, limits.count)
        source = lines

        def deliver() -> bool:
            return _put_lines(lines, status, limits.count, emit)
    else:
        source, put = batches

        def deliver() -> bool:
            return put_batches(source, status, limits.count, put)
    watchdog = Watchdog(status, ch.s, limits, messages)
    status.on_tick = watchdog
    status.set_phase("streaming")
    try:
        if limits.count == 0 or deliver():
            return exits.OK
    except ReaderGone:
        raise
    except ConnectionResetError:
        if watchdog.reason is None:
            raise UserError(f"the server reset the session after {status.lines} lines",
                            exits.SERVER_ENDED) from None
    except OSError as exc:
        if watchdog.reason is None:
            raise UserError(f"connection error: {exc.strerror or exc}") from None
    except (ValueError, KeyError, AttributeError, TypeError) as exc:
        # the module ends a stream on a record it cannot decode
        raise UserError(f"the stream ended on a bad record: {type(exc).__name__}: {exc}") from None
    finally:
        status.on_tick = None
        close = getattr(source, "close", None)
        if close is not None:
            close()
    if watchdog.reason == "duration":
        return exits.OK
    if watchdog.reason == "idle":
        raise UserError(f"no data for {limits.idle:g} s (--idle-timeout)", exits.IDLE)
    if limits.count is not None:
        raise UserError(f"the server ended the session after {status.lines} of {limits.count} lines",
                        exits.SERVER_ENDED)
    return exits.OK


# -- the feed through a Session (--reconnect) -----------------------------------------------------

def gap_text(gap: "Gap") -> str:
    """One line for a gap: why, how long, how many attempts, what was dropped."""
    import time

    since = gap.last_data if gap.last_data is not None else gap.detected
    end = gap.resumed if gap.resumed is not None else gap.detected
    when = time.strftime("%H:%M:%S", time.localtime(gap.detected))
    dropped = f", {gap.records_dropped} cut record(s) dropped" if gap.records_dropped else ""
    resumed = (f"resumed after {gap.attempts} attempt(s)" if gap.resumed is not None
               else f"not resumed after {gap.attempts} attempt(s)")
    return f"gap: {gap.reason} at {when}, {end - since:.2f} s without data, {resumed}{dropped}"


def session_lines(session: "Session", feed: feeds.Feed, fmt: str, status: StatusLine,
                  count: Optional[int]) -> Iterator[Tuple[str, Optional[int]]]:
    """A reconnecting session's records as (line in ``fmt``, product sequence number)."""
    if fmt != "text":
        batches = session.batches(max_rows=min(BATCH_ROWS, count or BATCH_ROWS), max_wait=BATCH_WAIT)
        yield from batch_lines(batches, feed, fmt, status, lambda: session.formats)
        return
    seq_of: Callable[[str], Optional[int]] = lambda line: None
    formats: Optional[Dict[int, Any]] = None
    for line in session:
        if session.formats is not formats:
            formats = session.formats
            seq_of = seq_finder(feed, formats or {})
        yield line, seq_of(line)


def pump_session(session: "Session", feed: feeds.Feed, status: StatusLine, limits: Limits,
                 fmt: str = "text", sink: Optional[Callable[[str], None]] = None,
                 batches: Optional[Callable[[], BatchOutput]] = None) -> int:
    """Write a reconnecting session's records in ``fmt`` (to ``sink`` when given; with
    ``batches``, which makes the session's typed batches and their output once streaming
    starts, the batches) until a limit; the exit status. --idle-timeout bounds the whole run,
    the session's stall each connection."""
    emit = emitter(status, sink)
    from tickwire.session import RetriesExhausted, SessionError

    reason: Optional[str] = None

    def tick(now: float) -> None:
        nonlocal reason
        state = session.stats.state
        if state != status.phase:
            status.set_phase(state)
        if reason is not None:
            return
        since = status.streaming_since
        # no line yet (the server may be down from the start): idle counts from the start
        quiet = now - status.started if since is None else status.silence(now)
        if limits.duration is not None and since is not None and now - since >= limits.duration:
            reason = "duration"
        elif limits.idle is not None and quiet >= limits.idle:
            reason = "idle"
        else:
            return
        session.close()

    status.on_tick = tick
    try:
        if limits.count == 0:
            return exits.OK
        if batches is not None:
            source, put = batches()
            if put_batches(source, status, limits.count, put):
                return exits.OK
        elif _put_lines(session_lines(session, feed, fmt, status, limits.count), status,
                        limits.count, emit):
            return exits.OK
    except RetriesExhausted as exc:
        raise UserError(str(exc), exits.RETRIES) from None
    except SessionError as exc:
        raise UserError(str(exc)) from None
    finally:
        status.on_tick = None
    if reason == "idle":
        raise UserError(f"no data for {limits.idle:g} s (--idle-timeout)", exits.IDLE)
    return exits.OK
