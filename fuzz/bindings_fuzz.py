"""A hostile host for the binding layer: drives the channel module's glue with host objects that
misbehave in every way Python allows, and checks that nothing but Python exceptions comes of it.

Run it through ``tools/fuzz_bindings [SECONDS]``, which builds the extensions with ASan + UBSan
and preloads the sanitizer runtime. The invariant: no crash, no sanitizer report, no SystemError
(the interpreter's sign of a C function that broke the protocol) and no hang; any other Python
exception is an allowed outcome.

The driver (the default mode) runs the scenarios in worker processes, round robin, each trial with
a seed of its own, until the time is up. Before each trial a worker writes the scenario name and
the trial seed to a state file, so a crash is reported with both, and with a command that replays
that one trial. Each distinct fault is reported once; a scenario that crashed a few times is not
run again in that session, so that the others get the time.

    python fuzz/bindings_fuzz.py [--seconds S] [--seed N] [SCENARIO ...]
    python fuzz/bindings_fuzz.py --replay SCENARIO TRIAL_SEED    # one trial, in this process
"""
from __future__ import annotations

import argparse
import array
import collections.abc
import contextlib
import faulthandler
import gc
import io
import itertools
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
from typing import Callable, Dict, List, Optional, Sequence

import channel
from tickwire.sim.market import MARKET_CATALOGUE, Market

FEEDS: List[str] = list(channel._feed_rules)
TRIAL_DEADLINE = 30.0     # seconds one trial may take before it counts as a hang
WORKER_SLICE = 20.0       # seconds of trials per worker process
WORKER_GRACE = 45.0       # beyond its slice, before a silent worker is killed as hung
READ_TIMEOUT = 0.05       # the host timeout on sockets that stay open
MAX_STEPS = 40            # lines taken from one stream in a trial
POOL_RECORDS = 48         # varied records per feed to draw from
REPORT_LINES = 12         # lines of a failing worker's log shown in the report


class Finding(Exception):
    """The invariant broke without crashing the process (SystemError, a thread that hung)."""


class Escape(BaseException):
    """Not an Exception: the glue must let it through like any other."""


# What a trial may end in; SystemError, though an Exception, is a finding.
ALLOWED = (Exception, KeyboardInterrupt, GeneratorExit, Escape)


@contextlib.contextmanager
def tolerated():
    """Swallow an allowed outcome; turn a SystemError into a finding."""
    try:
        yield
    except Finding:
        raise
    except SystemError as exc:
        raise Finding(f"SystemError: {exc}") from exc
    except ALLOWED:
        pass


def randbytes(rng: random.Random, n: int) -> bytes:
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""


# --- data: varied records over a real connection -----------------------------------------------

SUBSCRIBED = [(seq, code) for code, (_, seq) in MARKET_CATALOGUE.items()]
_pool: Dict[str, List[bytes]] = {}


def pool(feed: str) -> List[bytes]:
    if feed not in _pool:
        events = Market(SUBSCRIBED, MARKET_CATALOGUE, seed=7, rate=500.0).events(feed)
        _pool[feed] = [rec for _, rec in itertools.islice(events, POOL_RECORDS)]
        other = "f03_tpex" if feed == "f03" else "f03" if feed == "f03_tpex" else None
        if other:  # records of the other kind, which the feed skips
            _pool[feed] += [rec for _, rec in itertools.islice(
                Market(SUBSCRIBED, MARKET_CATALOGUE, seed=8).events(other), 8)]
    return _pool[feed]


def stream_bytes(rng: random.Random, feed: str) -> bytes:
    """Some records of ``feed``: mostly valid, some damaged, some with odd sequence numbers."""
    out = bytearray()
    for _ in range(rng.randint(0, 24)):
        rec = bytearray(rng.choice(pool(feed)))
        roll = rng.random()
        if roll < 0.1:
            rec[0:2] = b"\x00\x00"                                    # zero sequence number
        elif roll < 0.2:
            rec[0:2] = rng.randrange(1 << 16).to_bytes(2, "big")     # unknown product
        elif roll < 0.35:
            for _ in range(rng.randint(1, 4)):
                rec[rng.randrange(len(rec))] = rng.randrange(256)   # damaged bytes
        elif roll < 0.4:
            rec = bytearray(randbytes(rng, rng.randint(1, 80)))      # noise
        out += rec
    if rng.random() < 0.2 and out:
        del out[rng.randrange(len(out)):]                            # cut mid-record
    return bytes(out)


class Links:
    """Real connected sockets (socketpair or TCP loopback) made during one trial, all closed at
    its end."""

    def __init__(self) -> None:
        self.sockets: List[socket.socket] = []
        self._listener: Optional[socket.socket] = None

    def pair(self, rng: random.Random, data: bytes = b"", eof: Optional[bool] = None,
             tcp: bool = False):
        if not tcp and rng.random() < 0.5:
            a, b = socket.socketpair()
        else:
            if self._listener is None:
                self._listener = socket.create_server(("127.0.0.1", 0))
                self.sockets.append(self._listener)
            a = socket.create_connection(self._listener.getsockname())
            b, _ = self._listener.accept()
        self.sockets += [a, b]
        if data:
            b.sendall(data)
        if eof is None:
            eof = rng.random() < 0.8
        if eof:
            b.shutdown(socket.SHUT_WR)
        # never an unbounded wait: the peer may stay open; 0 makes reads non-blocking
        a.settimeout(rng.choice([0.0, READ_TIMEOUT, READ_TIMEOUT, 4 * READ_TIMEOUT]))
        return a, b

    def close(self) -> None:
        for s in self.sockets:
            with contextlib.suppress(OSError):
                s.close()
        self.sockets.clear()
        self._listener = None


# --- hostile host objects ----------------------------------------------------------------------

class IntSub(int):
    pass


class StrSub(str):
    pass


class Indexable:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class Boom(Exception):
    pass


class BadInit(Exception):
    def __init__(self, *args: object) -> None:
        raise Boom("no instance for you")


ODD_COUNTS = [-1, -2, -(1 << 63), -(1 << 70), 1 << 31, (1 << 63) - 1, 1 << 64, None, "3", 3.0,
              b"x", True, Indexable(4), IntSub(2)]
ODD_DIVISORS = [None, -1, -400, 400, 10 ** 30, -(10 ** 30), 2.5, float("nan"), "2", True, IntSub(3),
                Indexable(2), 1 << 62, 0]
ODD_PRODUCTS = ["", "é", "\ud800", "x" * 1000, None, 5, b"ABC", StrSub("ABC"), "AAA\x00", "ⅫⅫ"]
# What a host callback raises; a fresh instance each time (a raised one keeps its traceback).
RAISED: List[Callable[[], BaseException]] = [
    lambda: OSError("boom"), lambda: ValueError("boom"), lambda: TimeoutError("timed out"),
    lambda: BlockingIOError(11, "again"), lambda: ConnectionResetError(104, "reset"),
    lambda: RuntimeError("boom"), KeyboardInterrupt, Escape, MemoryError, StopIteration, RecursionError]


def raised(rng: random.Random) -> BaseException:
    return rng.choice(RAISED)()


class BytesSub(bytes):
    pass


# The kinds of hostility a scenario may use; each scenario allows some, so that one fault does not
# hide the others behind it.
VIEWS = "views"        # recv_into buffers kept, written into later, released
COUNTS = "counts"      # recv_into counts out of range or not integers
SOCKET = "socket"      # errors mid-record, wrong types, short and long reads, odd socket subclasses
STATE = "state"        # ch.s / ch.products / rtn_status replaced, deleted, given odd values
FORMATS = "formats"    # Format subclasses, properties, skipped __init__, odd attributes
TABLES = "tables"      # dict subclasses, mappings, keys whose __eq__ drops the table
REENTER = "reenter"    # generators driven from inside the glue's callbacks
THROWS = "throws"      # generator.throw() with every odd argument (a few plain ones otherwise)
ALL_KINDS = frozenset({VIEWS, COUNTS, SOCKET, STATE, FORMATS, TABLES, REENTER, THROWS})


class Host:
    """What one trial plays with: the channel, its generators and the real sockets behind it."""

    def __init__(self, rng: random.Random, links: Links, kinds=ALL_KINDS) -> None:
        self.rng = rng
        self.links = links
        self.kinds = frozenset(kinds)
        self.ch = channel.Channel.__new__(channel.Channel)
        self.gens: List[object] = []
        self.kept_views: List[memoryview] = []
        self.feed = rng.choice(FEEDS)
        self.depth = 0

    # the channel's state, set through its instance dict as the host would
    def setup(self, sock: object, table: object) -> None:
        vars(self.ch).update(rtn_status=1, s=sock, products=table)

    def gen(self, feed: Optional[str] = None):
        g = getattr(self.ch, feed or self.feed)()
        self.gens.append(g)
        return g

    def table(self) -> object:
        return make_table(self)

    def fresh_socket(self) -> object:
        real = self.links.pair(self.rng, stream_bytes(self.rng, self.feed))[0]
        return hostile_socket(self, real) if self.kinds & {VIEWS, COUNTS, SOCKET} else real

    def mutate(self) -> None:
        """One change the host makes between two reads or inside a callback the glue runs,
        among those the trial allows."""
        rng, d = self.rng, vars(self.ch)
        moves: List[Callable[[], object]] = [gc.collect]
        if STATE in self.kinds:
            moves += [
                lambda: d.__setitem__("s", self.fresh_socket()),
                lambda: d.__setitem__("s", rng.choice([None, 1, object(), "sock"])),
                lambda: d.pop("s", None),
                lambda: d.__setitem__("products", self.table()),
                lambda: d.pop("products", None),
                lambda: d.__setitem__("products", rng.choice([None, [], "x", 3, {1: None}])),
                lambda: self.edit_table(d.get("products")),
                lambda: d.__setitem__("rtn_status", rng.choice([0, None, "1", 1.0, IntSub(1)])),
                d.clear,
                self.close_and_reuse,
            ]
        if FORMATS in self.kinds:
            moves.append(lambda: self.edit_format(d.get("products")))
        if VIEWS in self.kinds:
            moves.append(self.scribble)
        if REENTER in self.kinds:
            moves.append(self.reenter)
        rng.choice(moves)()

    def close_and_reuse(self) -> None:
        """Close the channel's socket and open new ones at once, which likely get its number."""
        sock = vars(self.ch).get("s")
        if isinstance(sock, socket.socket):
            sock.close()
            self.links.pair(self.rng, stream_bytes(self.rng, self.feed))

    def edit_table(self, table: object) -> None:
        if isinstance(table, dict):
            if self.rng.random() < 0.5:
                table.clear()
            else:
                table[self.rng.choice([1, 2, 3])] = make_format(self, 0, "NEW")

    def edit_format(self, table: object) -> None:
        if isinstance(table, dict) and table:
            fmt = self.rng.choice(list(table.values()))
            with tolerated():
                if self.rng.random() < 0.5:
                    fmt.divisor = self.rng.choice(ODD_DIVISORS)
                else:
                    fmt.product = self.rng.choice(ODD_PRODUCTS)

    def scribble(self) -> None:
        """Write into, read from and release every buffer a recv_into was ever handed."""
        for view in list(self.kept_views):
            with tolerated():
                view[:len(view)] = randbytes(self.rng, len(view))
            with tolerated():
                bytes(view)
            if self.rng.random() < 0.3:
                with tolerated():
                    view.release()

    def reenter(self) -> None:
        """Drive a generator of the channel from inside a callback of one that is running."""
        if self.depth > 2 or not self.gens:
            return
        self.depth += 1
        try:
            g = self.rng.choice(self.gens + [None])
            if g is None:
                g = self.gen()
            op = self.rng.randrange(4)
            with tolerated():
                if op == 0:
                    next(g)
                elif op == 1:
                    g.close()
                elif op == 2:
                    g.throw(ValueError)
                else:
                    g.send(None)
        finally:
            self.depth -= 1


class HostileSocket:
    """A socket-like over a real socket (recv only): every call does what the trial's dice say."""

    def __init__(self, host: Host, real: socket.socket, wrong: float) -> None:
        self.host = host
        self.real = real
        self.wrong = wrong  # chance that a call misbehaves

    def _misbehave(self) -> bool:
        return self.host.rng.random() < self.wrong

    def recv(self, n, *flags):
        rng = self.host.rng
        if SOCKET not in self.host.kinds or not self._misbehave():
            return self.real.recv(n)
        pick = rng.randrange(8)
        if pick == 0:
            return self.real.recv(n) + randbytes(rng, rng.randint(1, 300))  # more than asked
        if pick == 1:  # not bytes
            wrap = rng.choice([bytearray, memoryview, BytesSub, lambda b: b.decode("latin-1"),
                               lambda b: len(b), lambda b: None, list])
            return wrap(self.real.recv(n))
        if pick == 2:
            raise raised(rng)
        if pick == 3:
            return b""
        if pick == 4:
            return self.real.recv(rng.randint(1, max(1, int(n))))
        self.host.mutate()
        return self.real.recv(n)

    def sendall(self, data, *flags):
        if SOCKET in self.host.kinds and self._misbehave():
            raise raised(self.host.rng)
        return self.real.sendall(data)

    def close(self) -> None:
        self.real.close()


class HostileRecvInto(HostileSocket):
    def recv_into(self, buffer, nbytes=0, *flags):
        host, rng = self.host, self.host.rng
        if VIEWS in host.kinds and rng.random() < 0.3:
            host.kept_views.append(buffer)
        if not self._misbehave():
            return self.real.recv_into(buffer, nbytes)
        moves = ["mutate"]
        if COUNTS in host.kinds:
            moves += ["over", "odd"]
        if SOCKET in host.kinds:
            moves += ["raise", "part-raise", "eof", "short"]
        if VIEWS in host.kinds:
            moves += ["release", "scribble"]
        move = rng.choice(moves)
        if move == "over":
            got = self.real.recv_into(buffer, nbytes)
            return got + rng.choice([1, int(nbytes) or 1, 1 << 20, 1 << 31, (1 << 63) - 1 - got])
        if move == "odd":
            return rng.choice(ODD_COUNTS)
        if move == "raise":
            raise raised(rng)
        if move == "part-raise":
            self.real.recv_into(buffer, max(1, int(nbytes) // 2))  # part of a record, then an error
            raise raised(rng)
        if move == "eof":
            return 0
        if move == "short":
            return self.real.recv_into(buffer, rng.randint(1, max(1, int(nbytes))))
        if move == "release":
            with tolerated():
                buffer.release()
            return self.real.recv_into(memoryview(bytearray(max(1, int(nbytes)))), nbytes)
        if move == "scribble":
            host.kept_views.append(buffer)
            host.scribble()
            return self.real.recv_into(buffer, nbytes)
        host.mutate()
        return self.real.recv_into(buffer, nbytes)


class SocketSubclass(socket.socket):
    """A real socket whose reads go through Python, misbehaving now and then."""

    host: Host

    def recv_into(self, buffer, nbytes=0, flags=0):
        host = self.host
        if VIEWS in host.kinds and host.rng.random() < 0.2:
            host.kept_views.append(buffer)
        if COUNTS in host.kinds and host.rng.random() < 0.1:
            return host.rng.choice(ODD_COUNTS[:6])
        return super().recv_into(buffer, nbytes, flags)


class FilenoLiar(socket.socket):
    """A real socket that names another descriptor (or none) when asked for its number."""

    other = -1

    def fileno(self):
        return self.other


def hostile_socket(host: Host, real: socket.socket) -> object:
    rng = host.rng
    wrong = rng.choice([0.05, 0.3, 1.0])
    kinds = ["recv_into", "recv_into"]
    if host.kinds & {VIEWS, COUNTS}:
        kinds.append("subclass")
    if SOCKET in host.kinds:
        kinds += ["recv", "fileno"]
    kind = rng.choice(kinds)
    if kind == "recv":
        return HostileSocket(host, real, wrong)
    if kind == "recv_into":
        return HostileRecvInto(host, real, wrong)
    cls = SocketSubclass if kind == "subclass" else FilenoLiar
    sub = cls(real.family, real.type, real.proto, fileno=os.dup(real.fileno()))
    sub.settimeout(real.gettimeout())
    sub.host = host
    if cls is FilenoLiar:
        sub.other = rng.choice([-1, 0, 1, 2, 10_000, real.fileno()])
    host.links.sockets.append(sub)
    return sub


# --- products tables and formats ---------------------------------------------------------------

class NoInit(channel.Format):
    def __init__(self, *args: object) -> None:  # never calls the base __init__
        pass


def property_format(host: Host, divisor: object, code: object) -> object:
    rng = host.rng

    def value(v):
        def get(self):
            roll = rng.random()
            if roll < 0.15:
                raise rng.choice([AttributeError("gone"), Boom("boom"), KeyboardInterrupt()])
            if roll < 0.3:
                host.mutate()
            return v if roll < 0.9 else rng.choice(ODD_DIVISORS + ODD_PRODUCTS)
        return property(get)

    base = rng.choice([channel.Format, NoInit])
    cls = type("PropFormat", (base,), {"product": value(code), "divisor": value(divisor)})
    if base is NoInit or rng.random() < 0.3:
        return cls.__new__(cls)
    return cls(divisor, code)


def make_format(host: Host, divisor: object, code: object) -> object:
    rng = host.rng
    if FORMATS not in host.kinds:
        return channel.Format(divisor, code)
    pick = rng.randrange(9)
    if pick <= 2:
        return channel.Format(divisor, code)
    if pick == 3:
        return channel.Format(rng.choice(ODD_DIVISORS), rng.choice(ODD_PRODUCTS))
    if pick == 4:
        return NoInit(divisor, code)
    if pick == 5:
        return channel.Format.__new__(channel.Format)
    if pick == 6:
        return property_format(host, divisor, code)
    if pick == 7:
        return types.SimpleNamespace(divisor=divisor, product=code)
    fmt = channel.Format(divisor, code)
    with tolerated():
        fmt.divisor = rng.choice(ODD_DIVISORS)
    return fmt


class EvilKey:
    """Hashes like a sequence number; comparing it runs host code that may drop the table."""

    def __init__(self, host: Host, seq: int) -> None:
        self.host, self.seq = host, seq

    def __hash__(self) -> int:
        return hash(self.seq)

    def __eq__(self, other: object) -> object:
        rng = self.host.rng
        roll = rng.random()
        d = vars(self.host.ch)
        if roll < 0.3:
            d.pop("products", None)
        elif roll < 0.45:
            d.clear()
        elif roll < 0.6:
            table = d.get("products")
            if isinstance(table, dict):
                table.clear()
        elif roll < 0.7:
            d["products"] = self.host.table()
        elif roll < 0.75:
            raise Boom("compare")
        if rng.random() < 0.2:
            gc.collect()
        return rng.choice([other == self.seq, True, False, NotImplemented])


def make_table(host: Host) -> object:
    rng = host.rng
    entries = {seq: make_format(host, exp, code) for code, (exp, seq) in MARKET_CATALOGUE.items()}
    if TABLES not in host.kinds:
        return entries
    pick = rng.randrange(8)
    if pick <= 2:
        return entries
    if pick == 3:
        class Sub(dict):
            def __getitem__(self, key):
                if rng.random() < 0.3:
                    host.mutate()
                if rng.random() < 0.1:
                    raise rng.choice([KeyError(key), Boom("lookup")])
                return dict.__getitem__(self, key)

            def __missing__(self, key):
                return make_format(host, 2, "MISSING")
        return Sub(entries)

    if pick == 4:
        class Table(collections.abc.Mapping):
            def __getitem__(self, key):
                if rng.random() < 0.2:
                    host.mutate()
                return entries[key]

            def __iter__(self):
                return iter(entries)

            def __len__(self):
                return len(entries)
        return Table()
    if pick == 5:
        return {EvilKey(host, seq): fmt for seq, fmt in entries.items()}
    if pick == 6:
        return [make_format(host, 2, f"L{i}") for i in range(10)]
    return {**entries, **{seq: make_format(host, 2, "X") for seq in rng.sample(range(1, 1 << 16), 8)}}


# --- scenarios -----------------------------------------------------------------------------------

# Arguments of generator.throw(); built afresh for each call (a raised instance keeps its traceback).
PLAIN_THROWS: List[Callable[[], tuple]] = [
    lambda: (ValueError,), lambda: (KeyboardInterrupt,), lambda: (GeneratorExit,),
    lambda: (Boom, Boom("b")),
]
ODD_THROWS: List[Callable[[], tuple]] = PLAIN_THROWS + [
    lambda: (StopIteration,), lambda: (StopIteration(),), lambda: (ValueError, "x"),
    lambda: (ValueError, ("a", 1)), lambda: (ValueError(), 1), lambda: (1,), lambda: ("x",),
    lambda: (ValueError, None, "not a traceback"), lambda: (ValueError, None, None), lambda: (BadInit,),
    lambda: (type,), lambda: (Exception, ValueError()), lambda: (Escape,), lambda: (StopAsyncIteration,),
    lambda: (object(),),
]


def throw_args(rng: random.Random, odd: bool) -> tuple:
    return rng.choice(ODD_THROWS if odd else PLAIN_THROWS)()


def drive(host: Host, g, steps: int) -> None:
    """Take up to ``steps`` lines; the host meddles between lines now and then."""
    rng = host.rng
    for _ in range(steps):
        op = rng.random()
        try:
            if op < 0.75:
                line = next(g)
            elif op < 0.85:
                line = g.send(rng.choice([None, None, 1]))
            elif op < 0.9:
                host.mutate()
                continue
            elif op < 0.95:
                g.throw(*throw_args(rng, THROWS in host.kinds))
                continue
            else:
                g.close()
                continue
        except StopIteration:
            return
        except SystemError as exc:
            raise Finding(f"SystemError: {exc}") from exc
        except ALLOWED:
            if rng.random() < 0.7:
                return
            continue
        if type(line) is not str:
            raise Finding(f"a stream gave {type(line).__name__}, not str")


def one_stream(rng: random.Random, links: Links, kinds) -> Host:
    host = Host(rng, links, kinds)
    host.setup(host.fresh_socket(), host.table())
    drive(host, host.gen(), rng.randint(1, MAX_STEPS))
    return host


def sc_recv_into_buffers(rng: random.Random, links: Links) -> None:
    """recv_into implementations that keep the buffer they were handed, write into it and read
    it later (also once the generator is gone), or release it."""
    host = one_stream(rng, links, {VIEWS})
    views = host.kept_views
    del host
    gc.collect()
    for view in views:  # the buffers outlive the generator that handed them out
        with tolerated():
            view[:len(view)] = b"\xff" * len(view)
        with tolerated():
            bytes(view)


def sc_recv_into_counts(rng: random.Random, links: Links) -> None:
    """recv_into returning counts above what was asked, negative, huge, or not integers."""
    one_stream(rng, links, {COUNTS})


def sc_socket_likes(rng: random.Random, links: Links) -> None:
    """Socket-likes that raise mid-record, return the wrong types, read short or long, have only
    recv, name a wrong descriptor, switch behaviour between calls, re-enter the channel."""
    one_stream(rng, links, {SOCKET, REENTER})


def sc_channel_state(rng: random.Random, links: Links) -> None:
    """ch.s, ch.products, rtn_status replaced, deleted or given odd values between lines and
    inside callbacks."""
    host = one_stream(rng, links, {STATE})
    for _ in range(rng.randint(0, 6)):
        host.mutate()
        drive(host, host.gen(), rng.randint(1, 8))


def sc_formats(rng: random.Random, links: Links) -> None:
    """Format subclasses that skip __init__, override product/divisor with properties (that
    raise or change the table), Format.__new__(Format), duck-typed products, odd attributes."""
    one_stream(rng, links, {FORMATS})


def sc_tables(rng: random.Random, links: Links) -> None:
    """Products tables that are dict subclasses, mappings, lists, dicts whose keys' __eq__ drop
    or replace the table mid-lookup; tables replaced mid-stream."""
    host = Host(rng, links, {TABLES})
    if rng.random() < 0.6:
        table = {EvilKey(host, seq): channel.Format(exp, code) for code, (exp, seq) in MARKET_CATALOGUE.items()}
    else:
        table = host.table()
    host.setup(host.fresh_socket(), table)
    del table  # the channel holds the only reference: dropping it from ch frees it
    drive(host, host.gen(), rng.randint(1, MAX_STEPS))


def sc_mixed(rng: random.Random, links: Links) -> None:
    """Every kind of hostility at once."""
    host = one_stream(rng, links, ALL_KINDS)
    for _ in range(rng.randint(0, 4)):
        host.mutate()
        drive(host, host.gen(), rng.randint(1, 8))


def sc_generator_lifecycle(rng: random.Random, links: Links) -> None:
    """Generators closed, thrown into with odd arguments, sent values, dropped, collected in
    cycles through the channel, several of one channel interleaved."""
    host = Host(rng, links, {REENTER, THROWS})
    real, _ = links.pair(rng, stream_bytes(rng, host.feed) * 2)
    host.setup(real, {seq: channel.Format(exp, code) for code, (exp, seq) in MARKET_CATALOGUE.items()})
    for _ in range(rng.randint(1, 5)):
        g = host.gen(rng.choice([host.feed, rng.choice(FEEDS)]))
        if rng.random() < 0.3:
            vars(host.ch)["cycle"] = g           # channel -> generator -> channel
        drive(host, g, rng.randint(0, 10))
        if rng.random() < 0.3:
            with tolerated():
                g.throw(*throw_args(rng, True))
        if rng.random() < 0.3:
            with tolerated():
                g.send(rng.choice([None, 1, "x"]))
    if rng.random() < 0.5:  # drop everything: the cycles are the collector's to break
        del host, g
        gc.collect()


def sc_threads(rng: random.Random, links: Links) -> None:
    """Generators of one channel driven, closed and thrown into from several threads at once,
    while another thread replaces the channel's socket and table."""
    host = Host(rng, links, ())
    real, peer = links.pair(rng, b"", eof=False)
    real.settimeout(READ_TIMEOUT)
    host.setup(real, {seq: channel.Format(exp, code) for code, (exp, seq) in MARKET_CATALOGUE.items()})
    shared = host.gen()
    data = stream_bytes(rng, host.feed) * 3
    errors: List[BaseException] = []
    stop = threading.Event()
    seeds = [rng.getrandbits(32) for _ in range(4)]

    def feeder() -> None:
        with contextlib.suppress(OSError):
            for at in range(0, len(data), 97):
                if stop.is_set():
                    return
                peer.sendall(data[at:at + 97])
                time.sleep(0.001)
            peer.shutdown(socket.SHUT_WR)

    def reader(seed: int) -> None:
        local = random.Random(seed)
        for _ in range(30):
            if stop.is_set():
                return
            g = shared if local.random() < 0.6 else getattr(host.ch, host.feed)()
            try:
                op = local.random()
                if op < 0.7:
                    out = next(g)
                    if type(out) is not str:
                        errors.append(Finding(f"a stream gave {type(out).__name__}"))
                elif op < 0.8:
                    g.close()
                elif op < 0.9:
                    g.throw(ValueError)
                elif op < 0.95:
                    vars(host.ch)["s"] = local.choice([real, None])
                else:
                    vars(host.ch)["products"] = {seq: channel.Format(local.randrange(5), code)
                                                 for code, (_, seq) in MARKET_CATALOGUE.items()}
            except StopIteration:
                pass
            except SystemError as exc:
                errors.append(exc)
            except ALLOWED:
                pass

    threads = [threading.Thread(target=feeder, daemon=True)]
    threads += [threading.Thread(target=reader, args=(seed,), daemon=True) for seed in seeds[:rng.randint(2, 4)]]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TRIAL_DEADLINE / 2)
    stop.set()
    hung = [t for t in threads if t.is_alive()]
    if hung:
        raise Finding(f"{len(hung)} thread(s) still running after {TRIAL_DEADLINE / 2:.0f} s")
    if errors:
        raise errors[0]


def sc_helpers(rng: random.Random, links: Links) -> None:
    """The packed-decimal helpers with odd inputs."""
    ch = channel.Channel.__new__(channel.Channel)
    chars = rng.choice([randbytes(rng, rng.randint(0, 12)), bytearray(randbytes(rng, 4)),
                        memoryview(randbytes(rng, 6))[::2], [rng.randrange(-300, 300) for _ in range(5)],
                        ["a", 1], [1 << 70], iter([0x12, None]), 5, None, "1234", array_of(rng)])
    for helper in (ch._Channel__bcdDigits, ch._Channel__bcdDigits2):
        with tolerated():
            out = helper(chars)
            if helper is ch._Channel__bcdDigits:
                list(itertools.islice(out, 30))
                with tolerated():
                    out.throw(*throw_args(rng, True))


def array_of(rng: random.Random) -> object:
    return array.array(rng.choice("bBhHiq"), [rng.randrange(0, 100) for _ in range(4)])


def sc_methods(rng: random.Random, links: Links) -> None:
    """get_status, set_product_info and close on a channel whose socket misbehaves or is gone,
    with a generator of the channel suspended or running."""
    host = one_stream(rng, links, {SOCKET, STATE})
    ch = host.ch
    for _ in range(rng.randint(1, 4)):
        pick = rng.randrange(4)
        with tolerated():
            if pick == 0:
                ch.get_status(rng.choice(["STATUS", "", "é"]))
            elif pick == 1:
                vars(ch)["s"] = refusing(host)   # the product type is refused: no web request
                ch.set_product_info("I020", rng.choice([["AAA"], [], ["x" * 50]]))
            elif pick == 2:
                ch.close()
            else:
                host.mutate()
        drive(host, host.gen(), rng.randint(0, 4))


def catalogue_table() -> Dict[int, "channel.Format"]:
    return {seq: channel.Format(exp, code) for code, (exp, seq) in MARKET_CATALOGUE.items()}


def drain_once(rng: random.Random, g: object) -> None:
    """One drain() of a line, batch or row generator, its result checked for its type."""
    if isinstance(g, collections.abc.Generator) and hasattr(g, "receive_time"):
        got = g.drain(rng.choice([None, 0, 1, 3, 128, -1]), rng.random() < 0.5)
        if not isinstance(got, list):
            raise Finding(f"a line drain gave {type(got).__name__}")
    else:
        got = g.drain()
        if got is not None and not isinstance(got, (list, channel.Batch)):
            raise Finding(f"a drain gave {type(got).__name__}")


def sc_drain(rng: random.Random, links: Links) -> None:
    """The event loop's entry points: drain() of line, batch and row generators of one channel
    while the peer sends whole records, parts of one or nothing; generators closed, thrown into
    and taken from by next() between drains; the socket swapped, shut or closed under them; and
    now and then a drain in another thread while this one drains or closes the channel."""
    host = Host(rng, links, {STATE, THROWS})
    real, peer = links.pair(rng, b"", eof=False, tcp=True)   # drain() reads TCP sockets only
    real.setblocking(False)
    host.setup(real, catalogue_table())
    ch, feed = host.ch, host.feed
    data = stream_bytes(rng, feed) * rng.randint(1, 3)
    gens: List[object] = [host.gen(),
                          ch.batches(feed, max_rows=rng.choice([1, 7, 4096]),
                                     max_wait=rng.choice([None, 0.0, 0.001]),
                                     receive_time=rng.random() < 0.5),
                          ch.rows(feed, receive_time=rng.random() < 0.5)]
    at = 0
    for _ in range(rng.randint(1, 40)):
        op = rng.random()
        g = rng.choice(gens)
        with tolerated():
            if op < 0.35:
                if at < len(data):   # often a part of a record: drain must not wait for the rest
                    n = rng.choice([1, 5, 29, 200, len(data)])
                    peer.sendall(data[at:at + n])
                    at += n
            elif op < 0.75:
                drain_once(rng, g)
            elif op < 0.8:
                next(g)
            elif op < 0.84:
                g.throw(*throw_args(rng, True))
            elif op < 0.87:
                g.close()
            elif op < 0.9:
                host.mutate()
            elif op < 0.93:
                rng.choice([lambda: peer.shutdown(socket.SHUT_WR), peer.close, real.close])()
            else:
                other, errors = rng.choice(gens), []
                t = threading.Thread(target=drain_twice, args=(rng.getrandbits(32), other, errors),
                                     daemon=True)
                t.start()
                if rng.random() < 0.5:
                    drain_once(rng, g)
                else:
                    ch.close()
                t.join(TRIAL_DEADLINE / 2)
                if t.is_alive():
                    raise Finding("a drain in another thread still running")
                if errors:
                    raise errors[0]


def drain_twice(seed: int, g: object, errors: List[BaseException]) -> None:
    """Two drains, in a thread of their own: a finding or SystemError goes to ``errors``."""
    local = random.Random(seed)
    for _ in range(2):
        try:
            drain_once(local, g)
        except (Finding, SystemError) as exc:
            errors.append(exc)
        except ALLOWED:
            pass


def refusing(host: Host) -> object:
    real, _ = host.links.pair(host.rng, b"0" * host.rng.randint(0, 3))
    return HostileSocket(host, real, host.rng.choice([0.0, 0.3]))


def sc_selfcheck_crash(rng: random.Random, links: Links) -> None:
    """Not part of a session: a deliberate segfault, to check that a crash is caught and named."""
    import ctypes
    ctypes.string_at(0)


SCENARIOS: Dict[str, Callable[[random.Random, Links], None]] = {
    "recv_into_buffers": sc_recv_into_buffers,
    "recv_into_counts": sc_recv_into_counts,
    "socket_likes": sc_socket_likes,
    "channel_state": sc_channel_state,
    "formats": sc_formats,
    "tables": sc_tables,
    "generator_lifecycle": sc_generator_lifecycle,
    "threads": sc_threads,
    "helpers": sc_helpers,
    "methods": sc_methods,
    "mixed": sc_mixed,
    "drain": sc_drain,
}
EXTRA = {"selfcheck_crash": sc_selfcheck_crash}


# --- worker: trials in this process ----------------------------------------------------------

def run_trial(name: str, seed: int) -> None:
    scenario = SCENARIOS.get(name) or EXTRA[name]
    rng = random.Random(seed)
    links = Links()
    faulthandler.dump_traceback_later(TRIAL_DEADLINE, exit=True)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            with tolerated():
                scenario(rng, links)
            if rng.random() < 0.2:
                gc.collect()
    finally:
        faulthandler.cancel_dump_traceback_later()
        links.close()


def worker(names: Sequence[str], seed: int, seconds: float, state: str) -> int:
    faulthandler.enable()
    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    fd = os.open(state, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    trials = 0
    try:
        for name in itertools.cycle(names):
            if time.monotonic() >= deadline:
                break
            trial_seed = rng.getrandbits(32)
            line = f"{name} {trial_seed} {trials}\n".encode()
            os.ftruncate(fd, 0)
            os.pwrite(fd, line, 0)
            try:
                run_trial(name, trial_seed)
            except Finding as exc:
                print(f"FINDING {name} {trial_seed}: {exc}", file=sys.stderr, flush=True)
                return 3
            trials += 1
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"done {trials}\n".encode(), 0)
    finally:
        os.close(fd)
    return 0


# --- driver ------------------------------------------------------------------------------------

REPORT_PATTERN = re.compile(r"ERROR: AddressSanitizer|SUMMARY:|runtime error|Fatal Python error|"
                            r"Segmentation fault|FINDING|Timeout|Traceback|Error:|#\d+ 0x")
FRAME = re.compile(r"\s*#\d+ 0x[0-9a-f]+ in (\S+)")
MAX_FAILURES = 3  # crashes of one scenario before the session stops running it


def summarise(log: str) -> List[str]:
    """The report lines, the top of the first stack and the first frames in the project's code."""
    lines = [ln for ln in log.splitlines() if REPORT_PATTERN.search(ln)]
    frames = [ln for ln in lines if FRAME.match(ln)]
    ours = [ln for ln in frames if "tickwire" in ln]
    shown = frames[:3] + [ln for ln in ours[:4] if ln not in frames[:3]]
    heads = [ln for ln in lines if not FRAME.match(ln)]
    return (heads[:REPORT_LINES - len(shown)] + shown) or log.splitlines()[-REPORT_LINES:]


def signature(log: str) -> str:
    """What tells one fault from another: the first report line without addresses or numbers,
    and the first frame in the project's code."""
    head = next((ln for ln in log.splitlines() if re.search(
        r"SUMMARY:|runtime error|FINDING|Fatal Python error|Timeout|Error:", ln)), "")
    if "FINDING" in head:  # "FINDING <scenario> <seed>: <what>"
        head = head.split(": ", 1)[-1]
    head = re.sub(r"0x[0-9a-f]+|\d+", "N", head)
    frame = next((m.group(1) for m in map(FRAME.match, log.splitlines())
                  if m and "tickwire" in m.group(1)), "")
    return f"{head.strip()} @ {frame}"


def drive_workers(names: List[str], seconds: float, seed: int) -> int:
    deadline = time.monotonic() + seconds
    failures: Dict[str, int] = {}
    faults: Dict[str, str] = {}  # signature -> the first scenario that showed it
    trials = 0
    workers = 0
    base = [sys.executable, os.path.abspath(__file__)]
    with tempfile.TemporaryDirectory(prefix="fuzz-bindings-") as tmp:
        state = os.path.join(tmp, "state")
        log_path = os.path.join(tmp, "log")
        while True:
            left = deadline - time.monotonic()
            todo = [n for n in names if failures.get(n, 0) < MAX_FAILURES]
            if left <= 0.5 or not todo:
                break
            slice_ = min(left, WORKER_SLICE)
            open(state, "w").close()
            with open(log_path, "w") as log:
                proc = subprocess.Popen(base + ["--worker", "--seed", str(seed + workers), "--seconds",
                                                f"{slice_:.2f}", "--state", state, *todo],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
                workers += 1
                try:
                    rc = proc.wait(slice_ + WORKER_GRACE)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    rc = "hang"
            with open(state) as f:
                last = f.read().split()
            with open(log_path, errors="replace") as f:
                text = f.read()
            if rc == 0:
                trials += int(last[1]) if last[:1] == ["done"] else 0
                continue
            name, trial_seed, done = (last + ["?", "?", "0"])[:3]
            trials += int(done) if done.isdigit() else 0
            failures[name] = failures.get(name, 0) + 1
            sig = signature(text) if rc != "hang" else "hang"
            if sig in faults:
                print(f"fuzz_bindings: {name} (trial seed {trial_seed}) failed again: {sig}",
                      file=sys.stderr, flush=True)
                continue
            faults[sig] = name
            report = [f"worker exit: {rc if rc == 'hang' else describe(rc)}"] + summarise(text)
            report.append(f"replay: tools/fuzz_bindings --replay {name} {trial_seed}")
            print(f"fuzz_bindings: {name} (trial seed {trial_seed}) FAILED", file=sys.stderr)
            for ln in report:
                print(f"    {ln}", file=sys.stderr)
            sys.stderr.flush()
    failed = [n for n in names if n in failures]
    clean = [n for n in names if n not in failures]
    print(f"fuzz_bindings: {seconds:.0f} s, {workers} worker(s), {trials} trials, {len(faults)} distinct "
          f"fault(s); clean: {', '.join(clean) or 'none'}; failed: {', '.join(failed) or 'none'}")
    return 1 if failures else 0


def describe(rc: int) -> str:
    if rc < 0:
        import signal
        return f"signal {signal.Signals(-rc).name}"
    return f"status {rc}"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Hostile-host fuzzing of the channel bindings.")
    parser.add_argument("scenarios", nargs="*", help=f"scenarios (default: all of {', '.join(SCENARIOS)})")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--replay", nargs=2, metavar=("SCENARIO", "TRIAL_SEED"))
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--state", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    known = {**SCENARIOS, **EXTRA}
    names = args.scenarios or list(SCENARIOS)
    unknown = [n for n in names + ([args.replay[0]] if args.replay else []) if n not in known]
    if unknown:
        parser.error(f"unknown scenario(s): {', '.join(unknown)}")
    if args.replay:
        faulthandler.enable()
        run_trial(args.replay[0], int(args.replay[1]))
        print(f"fuzz_bindings: {args.replay[0]} {args.replay[1]}: no finding")
        return 0
    seed = args.seed if args.seed is not None else random.SystemRandom().getrandbits(31)
    if args.worker:
        return worker(names, seed, args.seconds, args.state)
    print(f"fuzz_bindings: seed {seed}", flush=True)
    return drive_workers(names, args.seconds, seed)


if __name__ == "__main__":
    sys.exit(main())
