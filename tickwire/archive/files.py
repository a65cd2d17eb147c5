"""The files of an archive: a part being written, and its journal.

A part is written under a temporary name (``_<name>.tmp``) in row groups of about
``ROW_GROUP`` rows, then its footer is written, the file synced, renamed to its name and the
directory synced: a reader never sees a partial Parquet file. Until then its rows are also in its
journal (``_<name>.journal``), an Arrow IPC stream appended batch by batch and flushed on demand,
which a reader can read up to its last whole batch whatever happened to the writer.
"""
from __future__ import annotations

import os
import pathlib
from typing import Any, BinaryIO, Dict, List, Optional, Tuple

from . import layout
from .columns import arrow

#: rows per row group
ROW_GROUP = 128 * 1024
COMPRESSION = "zstd"
#: bytes a journal keeps in memory between flushes before the buffer writes on its own
JOURNAL_BUFFER = 4 << 20


def encodings(pa: Any, schema: Any) -> Dict[str, Any]:
    """The Parquet encodings of a schema's columns: a dictionary for texts (few product codes,
    sides), deltas for integers, times and timestamps (counters and clocks that grow by small
    steps), plain values for the rest. Against a dictionary tried on every column this writes
    an i020 part about three times faster and at half the size."""
    types = pa.types
    texts, deltas = [], {}
    for f in schema:
        if types.is_dictionary(f.type) or types.is_string(f.type) or types.is_large_string(f.type):
            texts.append(f.name)
        elif types.is_integer(f.type) or types.is_timestamp(f.type) or types.is_time(f.type):
            deltas[f.name] = "DELTA_BINARY_PACKED"
    return {"use_dictionary": texts, "column_encoding": deltas}


class PartWriter:
    """One part: rows in, a Parquet file under its final name when closed."""

    def __init__(self, directory: pathlib.Path, name: str, schema: Any, *,
                 row_group: int = ROW_GROUP) -> None:
        self.pa = arrow()
        self.directory = directory
        self.name = name
        self.schema = schema
        self.row_group = row_group
        self.temp = directory / layout.temp_name(name)
        self.rows = 0
        self._pending: List[Any] = []
        self._pending_rows = 0
        self._writer: Any = None

    def write(self, batch: Any) -> None:
        self._pending.append(batch)
        self._pending_rows += batch.num_rows
        self.rows += batch.num_rows
        if self._pending_rows >= self.row_group:
            self._write_groups(final=False)

    def _write_groups(self, final: bool) -> None:
        if not self._pending:
            return
        table = self.pa.Table.from_batches(self._pending, schema=self.schema).unify_dictionaries()
        whole = self._pending_rows if final else self._pending_rows // self.row_group * self.row_group
        if self._writer is None:
            self._open()
        self._writer.write_table(table.slice(0, whole), row_group_size=self.row_group)
        self._pending = table.slice(whole).to_batches()
        self._pending_rows -= whole

    def _open(self) -> None:
        self._writer = self.pa.parquet.ParquetWriter(str(self.temp), self.schema,
                                                     compression=COMPRESSION,
                                                     **encodings(self.pa, self.schema))

    def close(self) -> pathlib.Path:
        """Write what is left, the footer, sync and rename into place; the part's path."""
        self._write_groups(final=True)
        if self._writer is None:   # no row at all: an empty part still says its schema
            self._open()
        self._writer.close()
        self._writer = None
        layout.fsync_file(self.temp)
        path = self.directory / self.name
        os.replace(self.temp, path)
        layout.fsync_dir(self.directory)
        return path


class Journal:
    """The rows of an open part, as an Arrow IPC stream: ``write`` keeps them in a buffer,
    ``flush`` hands them to the kernel (kill -9 loses nothing handed), ``sync_fd`` gives a
    descriptor to sync them to the disk with, off the writer's lock."""

    def __init__(self, path: pathlib.Path, schema: Any) -> None:
        pa = arrow()
        self.path = path
        self._file: Optional[BinaryIO] = open(path, "wb", buffering=JOURNAL_BUFFER)
        self._stream = pa.ipc.new_stream(self._file, schema)
        self.dirty = True   # the schema message

    def write(self, batch: Any) -> None:
        self._stream.write_batch(batch)
        self.dirty = True

    def flush(self) -> Optional[int]:
        """Hand what is buffered to the kernel; a duplicate descriptor to sync (the caller
        closes it), or None when nothing was new."""
        if self._file is None or not self.dirty:
            return None
        self._file.flush()
        self.dirty = False
        return os.dup(self._file.fileno())

    def remove(self) -> None:
        self.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def close(self) -> None:
        f, self._file = self._file, None
        if f is not None:
            try:
                self._stream.close()
            finally:
                f.close()


def read_journal(path: pathlib.Path) -> Tuple[Optional[Any], List[Any]]:
    """The schema and the whole batches of a journal, up to the first one that is cut short or
    unreadable; (None, []) when not even the schema is whole."""
    pa = arrow()
    with open(path, "rb") as f:
        data = f.read()
    try:
        reader = pa.ipc.open_stream(pa.py_buffer(data))
    except (pa.ArrowInvalid, OSError, EOFError):
        return None, []
    batches = []
    while True:
        try:
            batches.append(reader.read_next_batch())
        except StopIteration:
            break
        except (pa.ArrowInvalid, OSError, EOFError):
            break
    return reader.schema, batches


def sync_and_close(fd: int) -> None:
    try:
        os.fdatasync(fd)
    finally:
        os.close(fd)
