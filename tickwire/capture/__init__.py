"""Captures: record what a quote server sends, check it, and serve or print it again.

- :mod:`tickwire.capture.format`: the capture file (its layout is documented there), the
  writer and the reader, which stops at the first damaged entry and says where and why;
- :mod:`tickwire.capture.proxy`: the loopback recording proxy and the ``record`` command's work;
- :mod:`tickwire.capture.replay`: the replay quote server and the offline replay of the lines.
"""
from __future__ import annotations

from .format import (
    DEFAULT_EXPONENT,
    MAGIC,
    MAX_PAYLOAD,
    MAX_TIME_NS,
    READABLE_VERSIONS,
    VERSION,
    Capture,
    CapturedSession,
    CaptureError,
    CaptureWriter,
    Damage,
    Entry,
    read_capture,
)
from .proxy import RecordOptions, RecordProxy, fetch_format_table, run_recording
from .replay import feed_of_ptype, feed_sessions, replay_feed, replay_lines, replay_server

__all__ = [
    "DEFAULT_EXPONENT",
    "MAGIC",
    "MAX_PAYLOAD",
    "MAX_TIME_NS",
    "READABLE_VERSIONS",
    "VERSION",
    "Capture",
    "CapturedSession",
    "CaptureError",
    "CaptureWriter",
    "Damage",
    "Entry",
    "RecordOptions",
    "RecordProxy",
    "fetch_format_table",
    "feed_of_ptype",
    "feed_sessions",
    "read_capture",
    "replay_feed",
    "replay_lines",
    "replay_server",
    "run_recording",
]
