"""``tickwire replay FILE``: print a capture's lines offline, through the channel module."""
from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
from typing import Optional, TextIO

from tickwire import exits, feeds
from tickwire.errors import UsageError, UserError
from tickwire.status import counted

NAME = "replay"
HELP = "print the lines of a captured session, offline"
DESCRIPTION = """\
Print the lines a captured session produced, one per record, on stdout: the
capture is served by an in-process quote server on loopback and read by the
channel module, as the original session was. Every connection with the feed is
replayed, in order (a reconnecting client's session whole), unless --connection
picks one. Nothing to start by hand.

A record cut short by the end of a connection prints no line. A damaged or
truncated capture prints the lines of its intact part, then one warning line,
and exits 5. A capture without its product table prints prices with exponent 2,
after a warning.

examples:
  tickwire replay day.twcap
  tickwire replay day.twcap --connection 1 | head
"""

_END_OF_FEED = "disconnected"   # what the channel prints when the captured feed ends


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.description = DESCRIPTION
    parser.add_argument("file", metavar="FILE", help="capture file")
    parser.add_argument("--feed", default=None,
                        help="feed method that decodes the lines (default: the one of the "
                             "captured product type)")
    parser.add_argument("--connection", type=int, default=None, metavar="N",
                        help="captured connection to replay (default: every connection with "
                             "the feed, in order)")


def run(args: argparse.Namespace) -> int:
    return replay(args.file, feed=args.feed, connection=args.connection,
                  out=sys.stdout, err=sys.stderr)


def replay(path: str, *, feed: Optional[str], connection: Optional[int], out: TextIO,
           err: TextIO) -> int:
    from tickwire.capture import CaptureError, feed_of_ptype, feed_sessions, replay_lines
    from tickwire.capture.replay import table_warning
    from tickwire.commands.capture import load_session

    cap, session = load_session(path, connection)
    damage = None if cap.damage is None else f"damaged capture: {cap.damage}"
    assert session.ptype is not None
    own = feed_of_ptype(session.ptype)
    if feed is None:
        if own is None:
            raise UsageError(f"product type {session.ptype!r} has no feed of its own; "
                             f"give --feed (one of {', '.join(feeds.NAMES)})")
        feed = own
    elif feed not in feeds.NAMES:
        raise UsageError(f"unknown feed {feed!r} (one of {', '.join(feeds.NAMES)})")
    elif own is not None and feed != own:
        raise UsageError(f"the capture holds product type {session.ptype}, "
                         f"which is decoded by {own}, not {feed}")
    sessions = [session] if connection is not None else feed_sessions(cap, feed)
    for s in sessions:
        if not s.has_table:
            err.write(f"tickwire replay: warning: {table_warning(path, s)}\n")
    err.flush()

    lines = 0
    cut = [0]   # records cut short by the end of a connection: no line
    said = io.StringIO()   # the channel's own messages never reach stdout

    def on_cut() -> None:
        cut[0] += 1

    try:
        with contextlib.redirect_stdout(said):
            for s in sessions:
                for line in replay_lines(s, feed, on_cut):
                    out.write(line + "\n")
                    lines += 1
            out.flush()
    except KeyboardInterrupt:
        err.write(f"tickwire replay: interrupted after {counted(lines, 'line')}{_dropped(cut[0])}\n")
        return exits.INTERRUPTED
    except BrokenPipeError:
        _silence(out)   # the reader went away (| head): done
        return exits.OK
    except KeyError as exc:
        raise UserError(f"a record of product {exc} that the captured product table lacks "
                        f"(after {counted(lines, 'line')})") from None
    except CaptureError as exc:
        raise UserError(f"{path}: {exc}") from None
    for message in said.getvalue().splitlines():
        if message != _END_OF_FEED:
            err.write(f"tickwire replay: {message}\n")
    if damage is not None:
        err.write(f"tickwire replay: warning: {damage}; stopped there, after {counted(lines, 'line')}"
                  f"{_dropped(cut[0])}\n")
        return exits.DAMAGED
    return exits.OK


def _dropped(cut: int) -> str:
    return f", {cut} cut record(s) dropped" if cut else ""


def _silence(out: TextIO) -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        pass  # not a real file (a test's buffer): nothing to protect
