"""Python tooling around the native ``channel`` and ``account`` modules.

``tickwire.Session`` keeps one upstream subscription alive across lost connections;
``tickwire.sim`` holds the loopback stand-ins of the quote server and of the
service web API, used by the tests, the demo and offline work. ``tickwire.capture_batches``
reads a capture's feed as typed batches (Arrow), with no server. ``tickwire.dataset(DIR, feed)``
and ``tickwire.datasets(DIR)`` open what ``tickwire archive`` recorded as pyarrow datasets
(:mod:`tickwire.archive`).
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

#: names of tickwire.session offered here; imported on first use, so that the command line's
#: --version and --help need no built module
_SESSION_NAMES = ("Session", "Gap", "Stats", "SessionError", "LoginRefused",
                  "SubscriptionRefused", "RetriesExhausted")

#: names of tickwire.archive offered here (imported on first use, pyarrow only when called)
_ARCHIVE_NAMES = ("dataset", "datasets")

if TYPE_CHECKING:
    from tickwire.archive import dataset as dataset, datasets as datasets
    from tickwire.capture.batches import capture_batches as capture_batches
    from tickwire.session import (Gap as Gap, LoginRefused as LoginRefused,
                                  RetriesExhausted as RetriesExhausted, Session as Session,
                                  SessionError as SessionError, Stats as Stats,
                                  SubscriptionRefused as SubscriptionRefused)


def __getattr__(name: str) -> Any:
    if name == "capture_batches":
        from tickwire.capture.batches import capture_batches

        return capture_batches
    if name in _ARCHIVE_NAMES:
        from tickwire import archive

        return getattr(archive, name)
    if name in _SESSION_NAMES:
        from tickwire import session

        return getattr(session, name)
    raise AttributeError(f"module 'tickwire' has no attribute {name!r}")
