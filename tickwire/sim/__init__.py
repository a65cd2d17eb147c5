"""Loopback stand-ins of the quote server and of the service web API.

``QuoteServer`` speaks the quote protocol over TCP; ``WebApi`` serves the web
API over real TLS behind an HTTPS proxy address. Both run in-process on
daemon threads (the test fixtures) or standalone with ``python -m tickwire.sim``.
"""
from __future__ import annotations

from .quote_server import QuoteServer, Session, login_line, make_record, subscription_record


def __getattr__(name: str) -> object:
    # the web API needs trustme (an extra); load it only when asked for
    if name in ("WebApi", "WebRequest"):
        from . import web_api
        return getattr(web_api, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = [
    "QuoteServer",
    "Session",
    "WebApi",
    "WebRequest",
    "login_line",
    "make_record",
    "subscription_record",
]
