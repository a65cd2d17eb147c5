"""Fan-out through Redis Streams: a feed's records published as stream entries, read back by any
number of consumers and consumer groups, through redis-py's public API (a plain server, TLS with
``rediss://``, ACL users, or a Redis Cluster).

Each record is one entry of the stream ``tickwire:<feed>`` with three fields: ``line`` (the exact
text line), ``t`` (the receive time, ns since the epoch) and ``v`` (the typed values as a JSON array
in line order, :mod:`tickwire.redis.values`). An interruption is an entry with the single field
``gap``, a JSON object of :class:`tickwire.Gap`'s fields. With ``entries="batches"`` each typed
columnar batch (``Channel.batches``) is one entry instead, with the fields ``arrow`` (the batch as
an Arrow IPC stream, with a last int64 column ``receive_time``), ``rows``, and ``t0``/``t1`` (the
receive times of its first and last row); that needs pyarrow (``pip install 'tickwire[arrow]'``).

The modules, by job: :mod:`~tickwire.redis.urls` (URLs and clients), :mod:`~tickwire.redis.values`
(typed values), :mod:`~tickwire.redis.publisher` (:class:`Publisher`) and
:mod:`~tickwire.redis.consumer` (:func:`subscribe`). Needs redis-py
(``pip install 'tickwire[redis]'``, which brings hiredis too).
"""
from __future__ import annotations

from tickwire.redis.consumer import (ACK_BATCH, READ_BLOCK_MS, READ_COUNT, Item,
                                     default_consumer, subscribe)
from tickwire.redis.publisher import (BATCH_ROWS, BATCH_WAIT, DEFAULT_BATCH_MAXLEN,
                                      DEFAULT_BUFFER, DEFAULT_MAXLEN, ENTRIES, FINAL_FLUSH,
                                      FLUSH_INTERVAL, MAX_BATCH, RECEIVE_TIME, Publisher)
from tickwire.redis.urls import (ARROW_HINT, HINT, KEY_PREFIX, Unreachable, check_url,
                                 is_cluster, redact, stream_key)
from tickwire.redis.values import Values, gap_fields

__all__ = ["ACK_BATCH", "ARROW_HINT", "BATCH_ROWS", "BATCH_WAIT", "DEFAULT_BATCH_MAXLEN",
           "DEFAULT_BUFFER", "DEFAULT_MAXLEN", "ENTRIES", "FINAL_FLUSH", "FLUSH_INTERVAL",
           "HINT", "Item", "KEY_PREFIX", "MAX_BATCH", "READ_BLOCK_MS", "READ_COUNT",
           "RECEIVE_TIME", "Publisher", "Unreachable", "Values", "check_url",
           "default_consumer", "gap_fields", "is_cluster", "redact", "stream_key", "subscribe"]
