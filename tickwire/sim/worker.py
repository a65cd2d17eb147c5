"""The simulated market made in a process of its own, for a feed at full speed.

At full speed the market's Python code, not the socket, bounds the feed; in the process that
also serves the feed (and, for ``tickwire stream``, reads it) it would share one interpreter
lock with the rest. The worker runs the same :class:`~tickwire.sim.market.Market` (the same
records for the same seed) and writes them to its stdout in frames; the serving process only
splits the frames into records.

A frame: the number of records (4 bytes, big-endian), their sizes (2 bytes each), then the
records one after the other.

    python -m tickwire.sim.worker SETTINGS_JSON
"""
from __future__ import annotations

import datetime
import json
import os
import struct
import subprocess
import sys
import threading
from pathlib import Path
from typing import IO, Any, Dict, Iterator, List, Mapping, Optional, Tuple

COUNT = struct.Struct(">I")
SIZE_BYTES = 2
FRAME_BYTES = 65536          # records per frame: about this many bytes
MAX_FRAME_RECORDS = 16384    # and at most this many
READ_SIZE = 1 << 20
STOP_WAIT = 5.0              # seconds for the worker to end once its pipe is closed


def settings(subscribed: List[Tuple[int, str]], catalogue: Mapping[str, Tuple[int, int]],
             feed: str, seed: Optional[int], rate: float, start: Optional[datetime.datetime],
             limit: Optional[int]) -> str:
    return json.dumps({"subscribed": subscribed, "catalogue": dict(catalogue), "feed": feed,
                       "seed": seed, "rate": rate,
                       "start": None if start is None else start.isoformat(), "limit": limit})


def _frames(events: Iterator[Tuple[int, bytes]], limit: Optional[int]) -> Iterator[bytes]:
    made = 0
    while limit is None or made < limit:
        records: List[bytes] = []
        size = 0
        room = MAX_FRAME_RECORDS if limit is None else min(MAX_FRAME_RECORDS, limit - made)
        while size < FRAME_BYTES and len(records) < room:
            rec = next(events)[1]
            records.append(rec)
            size += len(rec)
        made += len(records)
        sizes = struct.pack(f">{len(records)}H", *map(len, records))
        yield COUNT.pack(len(records)) + sizes + b"".join(records)


def work(text: str, out: IO[bytes]) -> None:
    from .market import Market

    s: Dict[str, Any] = json.loads(text)
    start = None if s["start"] is None else datetime.datetime.fromisoformat(s["start"])
    catalogue = {code: (int(e), int(q)) for code, (e, q) in s["catalogue"].items()}
    market = Market([(int(q), c) for q, c in s["subscribed"]], catalogue, s["seed"], s["rate"],
                    start)
    for frame in _frames(market.events(s["feed"]), s["limit"]):
        out.write(frame)
        out.flush()


def _read_exactly(pipe: IO[bytes], n: int) -> Optional[bytes]:
    data = pipe.read(n)
    if len(data) < n:
        return None   # the worker ended
    return data


class Records:
    """The records a worker makes from ``settings(...)``, until it ends or ``stop`` is set;
    the worker is stopped when the iteration ends. ``frames()`` gives them a frame at a time,
    as (bytes of its records, their number, the size of the last), for a server that writes
    them as they come."""

    def __init__(self, text: str, stop: threading.Event) -> None:
        self.text = text
        self.stop = stop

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
        package_root = str(Path(__file__).resolve().parent.parent.parent)
        env = dict(os.environ)
        env["PYTHONPATH"] = package_root + os.pathsep + env.get("PYTHONPATH", "")
        proc = subprocess.Popen([sys.executable, "-m", "tickwire.sim.worker", self.text],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                                bufsize=READ_SIZE)
        pipe = proc.stdout
        assert pipe is not None
        try:
            while not self.stop.is_set():
                head = _read_exactly(pipe, COUNT.size)
                if head is None:
                    return
                n = COUNT.unpack(head)[0]
                sizes_raw = _read_exactly(pipe, n * SIZE_BYTES)
                if sizes_raw is None or n == 0:
                    return
                sizes = struct.unpack(f">{n}H", sizes_raw)
                body = _read_exactly(pipe, sum(sizes))
                if body is None:
                    return
                yield body, sizes
        finally:
            pipe.close()
            proc.terminate()
            try:
                proc.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def main(argv: List[str]) -> int:
    try:
        work(argv[0], sys.stdout.buffer)
    except (BrokenPipeError, KeyboardInterrupt):
        # the serving side closed the pipe or stopped us: nothing more is wanted, and the
        # interpreter's last flush must not complain on the server's stderr
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
