"""The live status line of a stream, on stderr, and the one writer of its data lines.

Data lines and status text may share one terminal (stdout and stderr both a terminal). Every
write to either goes through one lock: before a data line is written the status line is
cleared, and it is drawn again at most ``REDRAW_PERIOD`` after. A ticker thread redraws it
while no data comes (the feed read blocks in native code with the GIL released), so the
elapsed time and the current silence keep moving; the same thread runs the stream's watchdog
(``--duration``, ``--idle-timeout``).

When stderr is not a terminal nothing is drawn; with ``stats`` a plain status line is written
there every ``STATS_PERIOD`` instead.
"""
from __future__ import annotations

import contextlib
import io
import logging
import sys
import threading
import time
from typing import Callable, Iterator, List, Optional, Protocol, TextIO

REDRAW_PERIOD = 0.1   # seconds: at most ten redraws a second
STATS_PERIOD = 1.0    # seconds between --stats lines when stderr is not a terminal
GAP = 1.0             # seconds without a line that count as a gap in arrival
CLEAR = "\r\x1b[K"    # back to the line's start and erase it
TICKER_JOIN = 2.0


def isatty(stream: object) -> bool:
    try:
        return bool(stream.isatty())  # type: ignore[attr-defined]
    except (AttributeError, ValueError):
        return False


class ReaderGone(Exception):
    """stdout's reader went away (``| head``): stop quietly."""


def counted(n: int, word: str) -> str:
    """``n`` and ``word``, plural unless ``n`` is 1: "1 line", "3 lines"."""
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


class StatusLine:
    """Counts the data lines, writes them to ``out`` and shows the status on ``err``."""

    def __init__(self, out: TextIO, err: TextIO, *, stats: bool = False,
                 live: Optional[bool] = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.out = out
        self.err = err
        self.live = isatty(err) if live is None else live
        self.stats = stats
        self.clock = clock
        self.lock = threading.Lock()
        self.phase = "starting…"
        self.started = clock()
        self.streaming_since: Optional[float] = None
        self.lines = 0
        #: the product code of the last data line (None: none yet, or lines without a product)
        self.last_product: Optional[str] = None
        self.last_data: Optional[float] = None
        self.longest_silence = 0.0
        self.gaps = 0
        #: called on the ticker thread about ten times a second with the clock's time
        self.on_tick: Optional[Callable[[float], None]] = None
        self._seen_lines = 0
        self._shown = False
        self._last_draw = float("-inf")
        self._next_stats = self.started + STATS_PERIOD
        self._stopping = threading.Event()
        self._ticker: Optional[threading.Thread] = None

    # -- lifecycle ------------------------------------------------------------------------------

    def start(self) -> "StatusLine":
        _ACTIVE.append(self)
        self._ticker = threading.Thread(target=self._tick_loop, name="tickwire-status", daemon=True)
        self._ticker.start()
        return self

    def close(self) -> None:
        """Stop the ticker and leave the terminal line empty."""
        self._stopping.set()
        if self._ticker is not None and self._ticker is not threading.current_thread():
            self._ticker.join(TICKER_JOIN)
        with self.lock:
            self._clear()
        if self in _ACTIVE:
            _ACTIVE.remove(self)

    def __enter__(self) -> "StatusLine":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- what the stream reports ----------------------------------------------------------------

    def set_phase(self, text: str) -> None:
        with self.lock:
            self.phase = text
            if text == "streaming" and self.streaming_since is None:
                self.streaming_since = self.clock()
            if self.live:
                self._draw(self.clock())

    def data(self, line: str, product: Optional[str]) -> None:
        """Write one data line to stdout (never mixed with status text) and count it.

        The hot path: no clock, and no lock unless a status line is drawn; arrival times are
        observed by the ticker, to a tenth of a second."""
        try:
            if self.live:
                with self.lock:
                    if self._shown:
                        self._clear()
                    self.out.write(line + "\n")
                    self.out.flush()
            else:
                self.out.write(line + "\n")
                self.out.flush()
        except BrokenPipeError:
            raise ReaderGone() from None
        self.lines += 1
        if product is not None:
            self.last_product = product

    def header(self, line: str) -> None:
        """Write a line to stdout before the data lines (csv's header row), uncounted."""
        with self.lock:
            if self._shown:
                self._clear()
            self.out.write(line + "\n")
            self.out.flush()

    def message(self, text: str) -> None:
        """Write complete text lines to stderr, on a cleared line."""
        with self.lock:
            self._clear()
            self.err.write(text)
            self.err.flush()

    # -- texts ----------------------------------------------------------------------------------

    def _observe(self, now: float) -> None:
        """Note the lines that came since the last look: the silence before them ended now."""
        if self.lines == self._seen_lines or self.streaming_since is None:
            return
        since = self.last_data if self.last_data is not None else self.streaming_since
        silence = max(0.0, now - since - REDRAW_PERIOD)  # they came at some time since the last look
        if silence > self.longest_silence:
            self.longest_silence = silence
        if silence >= GAP:
            self.gaps += 1
        self._seen_lines = self.lines
        self.last_data = now

    def silence(self, now: Optional[float] = None) -> float:
        """Seconds since the last line (or since streaming began)."""
        now = self.clock() if now is None else now
        self._observe(now)
        since = self.last_data if self.last_data is not None else self.streaming_since
        return 0.0 if since is None else max(0.0, now - since)

    def summary(self, now: Optional[float] = None) -> str:
        now = self.clock() if now is None else now
        elapsed = now - self.started
        rate = self.lines / elapsed if elapsed > 0 else 0.0
        product = "-" if self.last_product is None else self.last_product
        longest = max(self.longest_silence, self.silence(now))
        return (f"{counted(self.lines, 'line')}  {rate:.1f} lines/s  {elapsed:.1f} s  "
                f"longest silence {longest:.1f} s  gaps {self.gaps}  last product {product}")

    def text(self, now: Optional[float] = None) -> str:
        now = self.clock() if now is None else now
        quiet = self.silence(now)
        quiet_text = f"  quiet {quiet:.1f} s" if quiet >= GAP else ""
        return f"{self.phase}  {self.summary(now)}{quiet_text}"

    # -- drawing (the lock is held) ---------------------------------------------------------------

    def _clear(self) -> None:
        if self._shown:
            self.err.write(CLEAR)
            self.err.flush()
            self._shown = False

    def _draw(self, now: float) -> None:
        self.err.write(CLEAR + self.text(now))
        self.err.flush()
        self._shown = True
        self._last_draw = now

    def _tick_loop(self) -> None:
        while not self._stopping.wait(REDRAW_PERIOD):
            now = self.clock()
            with self.lock:
                if self._stopping.is_set():
                    break
                self._observe(now)
                if self.live:
                    if now - self._last_draw >= REDRAW_PERIOD:
                        self._draw(now)
                elif self.stats and now >= self._next_stats:
                    self.err.write(f"{self.text(now)}\n")
                    self.err.flush()
                    self._next_stats = now + STATS_PERIOD
            if self.on_tick is not None:
                self.on_tick(now)


class MessageSink(Protocol):
    def message(self, text: str) -> None: ...


class MessageWriter(io.TextIOBase):
    """A text stream for the native modules' own ``print`` output: whole lines go to the
    status line's stderr, on a cleared line (or to any other sink's ``message``); ``muted``
    drops them (a stop the command made)."""

    def __init__(self, status: MessageSink) -> None:
        super().__init__()
        self.status = status
        self.muted = False
        self._pending: List[str] = []

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        self._pending.append(text)
        joined = "".join(self._pending)
        head, sep, tail = joined.rpartition("\n")
        self._pending = [tail] if tail else []
        if sep and not self.muted:
            self.status.message(head + sep)
        return len(text)

    def flush(self) -> None:
        pass


#: the status lines drawn now, latest last: a log record is written on the latest's cleared line
_ACTIVE: List[StatusLine] = []


class LogHandler(logging.Handler):
    """The command line's handler of the package's log records: one line each on stderr,
    ``PROG: message``, on a cleared status line (the one drawn now, if any)."""

    def __init__(self, prog: str, level: int = logging.INFO) -> None:
        super().__init__(level)
        self.setFormatter(logging.Formatter(f"{prog}: %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = self.format(record).replace("\n", " ") + "\n"
            status = _ACTIVE[-1] if _ACTIVE else None
            if status is not None:
                status.message(text)
            else:
                sys.stderr.write(text)
                sys.stderr.flush()
        except Exception:  # noqa: BLE001 - logging's own rule: a failing handler says so once
            self.handleError(record)


@contextlib.contextmanager
def log_to_stderr(prog: str, level: int = logging.INFO) -> Iterator[LogHandler]:
    """While a command runs: the records of the ``tickwire`` loggers at ``level`` and above on
    stderr (see :class:`LogHandler`), and not passed on to the root logger's handlers."""
    logger = logging.getLogger("tickwire")
    handler = LogHandler(prog, level)
    before = (logger.level, logger.propagate)
    logger.addHandler(handler)
    if logger.level == logging.NOTSET or logger.level > level:
        logger.setLevel(level)
    logger.propagate = False
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(before[0])
        logger.propagate = before[1]
