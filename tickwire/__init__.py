"""Python tooling around the native ``channel`` and ``account`` modules.

``tickwire.sim`` holds the loopback stand-ins of the quote server and of the
service web API, used by the tests, the demo and offline work.
"""
from __future__ import annotations

__version__ = "0.1.0"
