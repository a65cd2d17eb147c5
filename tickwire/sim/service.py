"""What the loopback services share: a bounded life and an orderly stop.

Every server or proxy started here stops by itself after ``lifetime`` seconds, so a forgotten one
never outlives a test run or a demo; each is also a context manager.
"""
from __future__ import annotations

import socket
import threading
from typing import Iterable, Optional, TypeVar

JOIN_TIMEOUT = 2.0  # seconds a stop waits for each of its threads

_S = TypeVar("_S", bound="BoundedService")


class BoundedService:
    lifetime: float
    _timer: Optional[threading.Timer] = None

    def start(self: _S) -> _S:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError

    def _arm_lifetime(self) -> None:
        """Call at the end of start(): stop() runs by itself after ``lifetime`` seconds."""
        self._timer = threading.Timer(self.lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def _disarm_lifetime(self) -> None:
        """Call at the start of stop() (which may itself be running on the timer's thread)."""
        if self._timer is not None and self._timer is not threading.current_thread():
            self._timer.cancel()

    def __enter__(self: _S) -> _S:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


def join_others(threads: Iterable[Optional[threading.Thread]]) -> None:
    """Join each thread but the calling one (a stop may run on a serving thread)."""
    me = threading.current_thread()
    for thread in threads:
        if thread is not None and thread is not me:
            thread.join(JOIN_TIMEOUT)


def shutdown(sock: socket.socket) -> None:
    """Wake whatever blocks on ``sock``; a socket that is already gone is fine."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
