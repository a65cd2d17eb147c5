"""Redis URLs and clients: checking and redacting a URL, and the redis-py client it names (a
plain server, or a cluster with ``--cluster`` or a ``redis+cluster://`` URL)."""
from __future__ import annotations

import importlib
import urllib.parse
from typing import Any, Tuple, Type

from tickwire.errors import UserError

HINT = "Redis support needs redis-py: pip install 'tickwire[redis]'"
ARROW_HINT = "batch entries need pyarrow: pip install 'tickwire[arrow]'"
#: the schemes of a URL, with ``+cluster`` naming a Redis Cluster
SCHEMES = ("redis", "rediss", "redis+cluster", "rediss+cluster")
CONNECT_TIMEOUT = 5.0           # seconds
IO_TIMEOUT = 10.0               # seconds for a reply
KEY_PREFIX = "tickwire:"


class Unreachable(UserError):
    """Redis cannot be reached or refuses us (connection, authentication, URL)."""


def import_redis() -> Any:
    try:
        import redis as redis_py
    except ImportError:
        raise UserError(HINT) from None
    return redis_py


def import_arrow() -> Any:
    try:
        pa: Any = importlib.import_module("pyarrow")   # an optional extra, untyped
        importlib.import_module("pyarrow.ipc")         # the IPC stream format, as pa.ipc
    except ImportError:
        raise UserError(ARROW_HINT) from None
    return pa


def redact(url: str) -> str:
    """The URL with its password replaced by ***: the only form ever shown."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<unreadable URL>"
    if parts.password is None:
        return url
    user = parts.username or ""
    host = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:***@{host}"))


def check_url(url: str) -> str:
    """Usage errors of a Redis URL, before anything connects; the redacted URL."""
    safe = redact(url)
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port
    except ValueError as exc:
        raise Unreachable(f"bad Redis URL {safe}: {exc}") from None
    if parts.scheme not in SCHEMES:
        raise Unreachable(f"bad Redis URL {safe}: expected redis://[user:pass@]HOST:PORT/DB, "
                          f"rediss://... (TLS) or redis+cluster://...")
    if not parts.hostname:
        raise Unreachable(f"bad Redis URL {safe}: no host")
    db = parts.path.strip("/")
    if db and not db.isdigit():
        raise Unreachable(f"bad Redis URL {safe}: the database is a number, not {db!r}")
    if db not in ("", "0") and parts.scheme.endswith("+cluster"):
        raise Unreachable(f"bad Redis URL {safe}: a cluster has database 0 only")
    return safe


def is_cluster(url: str, cluster: bool = False) -> bool:
    return cluster or urllib.parse.urlsplit(url).scheme.endswith("+cluster")


def scrub(text: str, url: str) -> str:
    """The text with the URL's password replaced by ***."""
    password = urllib.parse.urlsplit(url).password
    if password:
        text = text.replace(password, "***").replace(urllib.parse.unquote(password), "***")
    return text


def lost_errors() -> Tuple[Type[BaseException], ...]:
    """The exceptions of a lost or refused connection, or of a cluster that has no master for
    a slot for now: retried."""
    e = import_redis().exceptions
    return tuple(getattr(e, name) for name in (
        "ConnectionError", "TimeoutError", "ClusterDownError", "ClusterError", "TryAgainError",
        "MasterDownError", "SlotNotCoveredError", "RedisClusterException") if hasattr(e, name)
    ) + (OSError,)


def client(url: str, cluster: bool = False, *, read_timeout: float = IO_TIMEOUT) -> Any:
    """The redis-py client of the URL (``redis.Redis``, or ``redis.cluster.RedisCluster``),
    through its public constructors; nothing is connected yet. The client does not retry on
    its own: the callers have their own bounded retries. A URL's query arguments go to
    redis-py (``rediss://...?ssl_ca_certs=/path/ca.pem``)."""
    rp = import_redis()
    parts = urllib.parse.urlsplit(url)
    plain = urllib.parse.urlunsplit(parts._replace(scheme=parts.scheme.replace("+cluster", "")))
    options = dict(socket_connect_timeout=CONNECT_TIMEOUT, socket_timeout=read_timeout)
    if is_cluster(url, cluster):
        from redis.cluster import RedisCluster

        return RedisCluster.from_url(plain, **options)
    from redis.backoff import NoBackoff
    from redis.retry import Retry

    return rp.Redis.from_url(plain, retry=Retry(NoBackoff(), 0), **options)


def stream_key(feed: str, key: "str | None" = None) -> str:
    return key if key is not None else KEY_PREFIX + feed
