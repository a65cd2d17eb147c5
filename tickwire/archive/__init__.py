"""The columnar archive: feeds into a Hive-partitioned Parquet dataset that DuckDB, polars and
pyarrow query directly, crash-safe.

- :mod:`.layout`: where everything lives, and the names (the layout is documented there);
- :mod:`.columns`: the schema (the feed's columns, ``receive_time``, ``event_time``) and the
  files' metadata;
- :mod:`.writer`: :class:`Archive`, the writer (parts, journals, rotation, gaps);
- :mod:`.recovery`: journals a killed writer left, made into parts;
- :mod:`.compaction`: small parts merged with readers running;
- :mod:`.read`: ``dataset``, ``datasets`` and ``info``;
- :mod:`.lock`: one writer at a time.

Everything here imports pyarrow only when used (``pip install 'tickwire[arrow]'``).
"""
from __future__ import annotations

from .compaction import Compacted, compact
from .lock import Locked
from .read import Info, dataset, datasets, info
from .recovery import Repaired, repair
from .writer import Archive

__all__ = ["Archive", "Compacted", "Info", "Locked", "Repaired", "compact", "dataset", "datasets",
           "info", "repair"]
