"""``tickwire capture info FILE``: what a capture holds, and whether it is intact."""
from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING, List, Optional, Tuple

from tickwire import exits, feeds
from tickwire.errors import UserError

if TYPE_CHECKING:
    from tickwire.capture import Capture, CapturedSession

NAME = "capture"
HELP = "look into a capture file"
DESCRIPTION = """\
Subcommands:
  info FILE   version, creation time, upstream, connections, product types and
              products, feed bytes and records, time span, and whether the
              file is intact. Exit status 5 when it is damaged or cut short.

examples:
  tickwire capture info day.twcap
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.description = DESCRIPTION
    sub = parser.add_subparsers(dest="capture_command", metavar="SUBCOMMAND")
    sub.required = True
    info = sub.add_parser("info", help="summary of a capture file",
                          description="Summary of a capture file: what it holds and whether "
                                      "it is intact (exit 5 when it is not).")
    info.add_argument("file", metavar="FILE", help="capture file")


def run(args: argparse.Namespace) -> int:
    # one subcommand today: info
    lines, status = info(args.file)
    sys.stdout.write("".join(line + "\n" for line in lines))
    sys.stdout.flush()
    return status


def load(path: str) -> "Capture":
    """The capture at ``path``; a file that is none, or cannot be read, is a user error
    (exit 5 when only damage keeps it from being one)."""
    from tickwire.capture import CaptureError, read_capture

    try:
        return read_capture(path)
    except OSError as exc:
        raise UserError(f"cannot read {path}: {exc.strerror or exc}") from None
    except CaptureError as exc:
        raise UserError(f"{path}: {exc}", exits.ERROR if exc.damage is None else exits.DAMAGED) from None


def load_session(path: str, connection: Optional[int]) -> Tuple["Capture", "CapturedSession"]:
    """The capture at ``path`` and its session to replay (exit 5 when damage took it away)."""
    from tickwire.capture import CaptureError

    cap = load(path)
    try:
        return cap, cap.session(connection)
    except CaptureError as exc:
        if cap.damage is not None:
            raise UserError(f"{path}: {exc} (damaged capture: {cap.damage})", exits.DAMAGED) from None
        raise UserError(f"{path}: {exc}") from None


def info(path: str) -> Tuple[List[str], int]:
    """The summary lines of the capture at ``path`` and the exit status (5 when damaged)."""
    from tickwire.capture import CaptureError

    cap = load(path)
    out = [
        f"file: {path}",
        f"version: {cap.version}",
        f"created: {cap.header.get('created', '-')}",
        f"upstream: {cap.header.get('upstream') or '-'}",
        f"connections: {len(cap.connections())}",
    ]
    ptypes: List[str] = []
    products: List[str] = []
    total_bytes = total_chunks = 0
    for conn in cap.connections():
        closed = [e.value["by"] for e in cap.entries if e.conn == conn and e.kind == "X"]
        end = f"closed by {closed[0]}" if closed else "not closed"
        try:
            sess = cap.session(conn)
        except CaptureError:
            out.append(f"  connection {conn}: no subscription, {end}")
            continue
        assert sess.ptype is not None
        size = len(sess.feed_bytes)
        total_bytes += size
        total_chunks += len(sess.chunks)
        table = "product table" if sess.has_table else "no product table"
        out.append(f"  connection {conn}: {sess.ptype}, {len(sess.records)} products, "
                   f"{size} feed bytes in {len(sess.chunks)} chunks{_records(sess.ptype, size)}, "
                   f"{table}, {end}")
        if sess.ptype not in ptypes:
            ptypes.append(sess.ptype)
        for code, exp, seq in sess.table:
            shown = f"{code}({'-' if exp is None else exp},{seq})"
            if shown not in products:
                products.append(shown)
    out += [
        f"product types: {' '.join(ptypes) or '-'}",
        f"products: {' '.join(products) or '-'}",
        f"feed: {total_bytes} bytes in {total_chunks} chunks",
        f"time span: {cap.span_ns() / 1e9:.3f} s",
    ]
    if cap.damage is None:
        out.append("state: intact")
        return out, exits.OK
    out.append(f"state: damaged: {cap.damage}; {len(cap.entries) + 1} intact entries before it")
    return out, exits.DAMAGED


def _records(ptype: str, size: int) -> str:
    """", N records" for a feed of fixed-size records (the others say their size per record)."""
    feed = feeds.of_ptype(ptype)
    if feed is None or feed.body != "fixed":
        return ""
    whole, cut = divmod(size, feed.size)
    return f", {whole} records" + (f" and {cut} bytes of a cut one" if cut else "")
