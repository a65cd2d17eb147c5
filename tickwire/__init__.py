"""Python tooling around the native ``channel`` and ``account`` modules.

``tickwire.Feeds`` reads several feeds at once, for plain and for asyncio code, across lost
connections; ``tickwire.Session`` is its one-feed case. ``tickwire.sim`` holds the loopback
stand-ins of the quote server and of the service web API, used by the tests, the demo and
offline work. ``tickwire.capture_batches`` reads a capture's feed as typed batches (Arrow), with
no server.
``tickwire.dataset(DIR, feed)`` and ``tickwire.datasets(DIR)`` open what ``tickwire archive``
recorded as pyarrow datasets (:mod:`tickwire.archive`).
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List

__version__ = "0.1.0"

#: names offered here and the modules they come from; imported on first use, so that the
#: command line's --version and --help need no built module
_LAZY = {
    "Feeds": "tickwire.pipeline",
    "Session": "tickwire.session",
    "Line": "tickwire.events",
    "Batch": "tickwire.events",
    "Gap": "tickwire.events",
    "Stale": "tickwire.events",
    "Fresh": "tickwire.events",
    "Stats": "tickwire.events",
    "SessionError": "tickwire.events",
    "LoginRefused": "tickwire.events",
    "SubscriptionRefused": "tickwire.events",
    "RetriesExhausted": "tickwire.events",
    "capture_batches": "tickwire.capture.batches",
    # the archive's readers: pyarrow is imported only when they are called
    "dataset": "tickwire.archive",
    "datasets": "tickwire.archive",
}

#: the public names, every one loaded lazily
__all__ = list(_LAZY)

if TYPE_CHECKING:
    from tickwire.archive import dataset as dataset, datasets as datasets
    from tickwire.capture.batches import capture_batches as capture_batches
    from tickwire.events import (Batch as Batch, Fresh as Fresh, Gap as Gap, Line as Line,
                                 LoginRefused as LoginRefused, RetriesExhausted as RetriesExhausted,
                                 SessionError as SessionError, Stale as Stale, Stats as Stats,
                                 SubscriptionRefused as SubscriptionRefused)
    from tickwire.pipeline import Feeds as Feeds
    from tickwire.session import Session as Session


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'tickwire' has no attribute {name!r}")
    import importlib

    return getattr(importlib.import_module(module), name)


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(_LAZY))
