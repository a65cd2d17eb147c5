"""The simulated market made in a process of its own, for a feed at full speed.

At full speed the market's Python code, not the socket, bounds the feed; in the process that
also serves the feed (and, for ``tickwire stream``, reads it) it would share one interpreter
lock with the rest. The worker runs the same :class:`~tickwire.sim.market.Market` (the same
records for the same seed and start) and writes them to its stdout in frames; the serving
process only splits the frames into records.

The worker reads its settings, one JSON text, from stdin. A frame on its stdout: the number of
records (4 bytes, big-endian) and the market time of the last one (µs since the market's start,
8 bytes), the records' sizes (2 bytes each), then the records one after the other. A frame whose
number is ``CHECKPOINTS`` carries, after the length of its body (8 bytes), the products' states
the worker saved, as JSON: the serving process keeps them for the connections that come later.

    python -m tickwire.sim.worker < SETTINGS_JSON
"""
from __future__ import annotations

import datetime
import json
import os
import struct
import subprocess
import sys
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Tuple

if TYPE_CHECKING:
    from .market import Checkpoints, MarketFeed

HEAD = struct.Struct(">IQ")
CHECKPOINTS = 0xFFFFFFFF     # the number of a frame of saved states
SIZE_BYTES = 2
FRAME_BYTES = 65536          # records per frame: about this many bytes
MAX_FRAME_RECORDS = 16384    # and at most this many
READ_SIZE = 1 << 20
STOP_WAIT = 5.0              # seconds for the worker to end once its pipe is closed


def settings(feed: "MarketFeed", subscribed: List[Tuple[int, str]], name: str) -> str:
    """The worker's settings for a connection of ``feed`` subscribing now."""
    from .market import snapshot_to_json

    after = feed.now_us()   # opens the market, so its start is known below
    assert feed.start is not None
    saved = feed.checkpoints.snapshots(code for _, code in subscribed)
    return json.dumps({"subscribed": subscribed, "catalogue": feed.catalogue, "feed": name,
                       "seed": feed.seed, "rate": feed.rate, "start": feed.start.isoformat(),
                       "after_us": after, "limit": feed.limit,
                       "checkpoints": [[code, snapshot_to_json(s)] for code, s in saved]})


def _frames(events: Iterator[Tuple[int, bytes]], limit: Optional[int],
            checkpoints: "Checkpoints") -> Iterator[bytes]:
    from .market import snapshot_to_json

    made = 0
    log = checkpoints.log
    assert log is not None
    while limit is None or made < limit:
        records: List[bytes] = []
        size = 0
        market_us = 0
        room = MAX_FRAME_RECORDS if limit is None else min(MAX_FRAME_RECORDS, limit - made)
        while size < FRAME_BYTES and len(records) < room:
            market_us, rec = next(events)
            records.append(rec)
            size += len(rec)
        made += len(records)
        sizes = struct.pack(f">{len(records)}H", *map(len, records))
        yield HEAD.pack(len(records), market_us) + sizes + b"".join(records)
        if log:
            body = json.dumps([[code, snapshot_to_json(s)] for code, s in log]).encode()
            log.clear()
            yield HEAD.pack(CHECKPOINTS, len(body)) + body


def work(text: str, out: IO[bytes]) -> None:
    from .market import Checkpoints, Market, snapshot_from_json

    s: Dict[str, Any] = json.loads(text)
    start = datetime.datetime.fromisoformat(s["start"])
    catalogue = {code: (int(e), int(q)) for code, (e, q) in s["catalogue"].items()}
    checkpoints = Checkpoints()
    for code, snap in s["checkpoints"]:
        checkpoints.put(code, snapshot_from_json(snap))
    checkpoints.log = []
    market = Market([(int(q), c) for q, c in s["subscribed"]], catalogue, s["seed"], s["rate"],
                    start, after_us=s["after_us"], checkpoints=checkpoints)
    for frame in _frames(market.events(s["feed"]), s["limit"], checkpoints):
        out.write(frame)
        out.flush()


def _read_exactly(pipe: IO[bytes], n: int) -> Optional[bytes]:
    data = pipe.read(n)
    if len(data) < n:
        return None   # the worker ended
    return data


class Records:
    """The records a worker makes for a connection of ``feed`` that subscribed ``subscribed``
    to the feed called ``name``, until it ends or the feed's ``stop`` is set; the worker starts
    when the iteration does and is stopped when it ends. ``frames()`` gives them a frame at a
    time, as (bytes of its records, their number, the size of the last), for a server that
    writes them as they come."""

    def __init__(self, feed: "MarketFeed", subscribed: List[Tuple[int, str]], name: str) -> None:
        self.feed = feed
        self.subscribed = subscribed
        self.name = name

    def __iter__(self) -> Iterator[bytes]:
        for body, sizes in self._frames():
            at = 0
            for size in sizes:
                yield body[at:at + size]
                at += size

    def frames(self) -> Iterator[Tuple[bytes, int, int]]:
        for body, sizes in self._frames():
            yield body, len(sizes), sizes[-1]

    def _frames(self) -> Iterator[Tuple[bytes, Tuple[int, ...]]]:
        from .market import snapshot_from_json

        feed = self.feed
        text = settings(feed, self.subscribed, self.name)
        package_root = str(Path(__file__).resolve().parent.parent.parent)
        env = dict(os.environ)
        env["PYTHONPATH"] = package_root + os.pathsep + env.get("PYTHONPATH", "")
        proc = subprocess.Popen([sys.executable, "-m", "tickwire.sim.worker"],
                                stdout=subprocess.PIPE, stdin=subprocess.PIPE, env=env,
                                bufsize=READ_SIZE)
        pipe = proc.stdout
        assert pipe is not None and proc.stdin is not None
        try:
            try:
                proc.stdin.write(text.encode())
                proc.stdin.close()
            except BrokenPipeError:
                return   # the worker ended at once
            while not feed.stop.is_set():
                head = _read_exactly(pipe, HEAD.size)
                if head is None:
                    return
                n, value = HEAD.unpack(head)
                if n == CHECKPOINTS:
                    saved = _read_exactly(pipe, value)
                    if saved is None:
                        return
                    for code, snap in json.loads(saved):
                        feed.checkpoints.put(code, snapshot_from_json(snap))
                    continue
                sizes_raw = _read_exactly(pipe, n * SIZE_BYTES)
                if sizes_raw is None or n == 0:
                    return
                sizes = struct.unpack(f">{n}H", sizes_raw)
                body = _read_exactly(pipe, sum(sizes))
                if body is None:
                    return
                feed.reached(value)
                yield body, sizes
        finally:
            pipe.close()
            proc.terminate()
            try:
                proc.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def main() -> int:
    try:
        work(sys.stdin.read(), sys.stdout.buffer)
    except (BrokenPipeError, KeyboardInterrupt):
        # the serving side closed the pipe or stopped us: nothing more is wanted, and the
        # interpreter's last flush must not complain on the server's stderr
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    return 0


if __name__ == "__main__":
    sys.exit(main())
