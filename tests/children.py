"""Child processes of the tests, robust in any shell.

A background job of a non-interactive shell starts with SIGINT ignored, and an ignored signal stays
ignored across fork and exec: a child the tests start would then shrug off the Ctrl-C a test sends
it and run on. ``popen`` starts a child with SIGINT's default action instead, and remembers it, so
that the ``_children_ended`` fixture (conftest.py) kills whatever a test left running, failed or
not, and the end of the session whatever a module's fixture left."""
from __future__ import annotations

import signal
import subprocess
from typing import Any, List

_started: List["subprocess.Popen[Any]"] = []


def default_sigint() -> None:
    """In the child, between fork and exec: SIGINT's default action, whatever the run inherited."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def popen(args: Any, **options: Any) -> "subprocess.Popen[Any]":
    """``subprocess.Popen`` with SIGINT's default action in the child, remembered for the kill."""
    options.setdefault("preexec_fn", default_sigint)
    proc = subprocess.Popen(args, **options)
    _started.append(proc)
    return proc


def started() -> int:
    """How many children were started so far: a mark for ``end``."""
    return len(_started)


def end(since: int = 0) -> None:
    """Kill the children started after the mark ``since`` that are still running; forget them."""
    procs = _started[since:]
    del _started[since:]
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
