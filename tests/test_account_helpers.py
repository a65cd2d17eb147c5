"""Helpers shared by the account tests (no tests here).

The build settings the module was compiled with. Tests of a build made with other settings name
them in the environment under the same names as the CMake cache variables.
"""
from __future__ import annotations

import os
import threading
import time
from typing import Callable, Optional

WEB_HOST = os.environ.get("TICKWIRE_WEB_HOST", "www.quote-service.test")
GATEWAY_HOST = os.environ.get("TICKWIRE_GATEWAY_HOST", "gateway.quote-service.test")
DEVICE_SALT = os.environ.get("TICKWIRE_DEVICE_SALT", "tkw").encode("ascii")

API_HOST = "api.example.test"
ACCOUNT = "demo@example.test"
PASSWORD = "demo-password"

_real_sleep = time.sleep


def wait_until(predicate: Callable[[], bool], timeout: float = 20.0) -> bool:
    """Poll ``predicate`` until it holds or ``timeout`` seconds passed; returns its last value.
    Uses the real sleep even while a test has replaced time.sleep."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return predicate()
        _real_sleep(0.01)
    return True


class Stop(BaseException):
    """Ends a loop from a replaced pause: not an Exception, so nothing may swallow it."""


_real_wait = threading.Event.wait


def replace_pause(monkeypatch, pause: Callable[[float], None],
                  applies: Optional[Callable[[], bool]] = None) -> None:
    """The online check pauses in threading.Event.wait (so that interpreter exit can end it).
    Calls ``pause(seconds)`` instead where ``applies()`` holds (by default: on the calling
    thread); every other wait is the real one."""
    if applies is None:
        ident = threading.get_ident()
        applies = lambda: threading.get_ident() == ident  # noqa: E731

    def wait(event: threading.Event, timeout: Optional[float] = None) -> bool:
        if not applies():
            return _real_wait(event, timeout)
        pause(timeout)
        return False
    monkeypatch.setattr(threading.Event, "wait", wait)


class Pauses:
    """Stands in for the pause (see replace_pause): records the durations asked for, runs
    ``on_pause(n)`` before each (n counts from 1) and raises Stop at pause ``stop_at``."""

    def __init__(self, stop_at: int = 1, on_pause: Callable[[int], None] = lambda n: None) -> None:
        self.durations: list = []
        self.stop_at = stop_at
        self.on_pause = on_pause

    def __call__(self, seconds: float) -> None:
        self.durations.append(seconds)
        self.on_pause(len(self.durations))
        if len(self.durations) >= self.stop_at:
            raise Stop(f"pause {len(self.durations)}")
