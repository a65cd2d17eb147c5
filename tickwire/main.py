"""The ``tickwire`` command: builds the parser from the command modules and runs one.

Every failure a user can act on ends as one line on stderr, ``tickwire COMMAND: error: ...``,
with the exit status of :mod:`tickwire.exits`; ``--debug`` adds the traceback. Ctrl-C and
SIGTERM end a command the same way (exit 130, after its one-line summary).
"""
from __future__ import annotations

import argparse
import contextlib
import logging
import signal
import sys
import threading
import traceback
from types import FrameType, ModuleType
from typing import Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Union

from tickwire import __version__, exits
from tickwire.commands import (archive, capture, consume, dataset, demo, export, record, replay,
                               sim, stream)
from tickwire.errors import UserError
from tickwire.status import log_to_stderr

#: the command modules, in the order of the help text (see tickwire.commands for the convention)
COMMANDS: Sequence[ModuleType] = (stream, demo, sim, record, replay, capture, export, consume,
                                  archive, dataset)

MAIN_EXAMPLES = """\
examples:
  tickwire demo                                  20 I080 lines from the bundled simulator
  tickwire stream i020 --count 5                 five trades from the bundled simulator
  tickwire stream kbar --products AAA | head -3
  tickwire sim --seed 7                          a simulated market for your own scripts
  tickwire record --upstream 10.0.0.5:9000 --listen 127.0.0.1:9100 --out day.twcap
  tickwire sim --replay day.twcap --speed 10
  tickwire replay day.twcap                      the capture's lines, offline
  tickwire capture info day.twcap
  tickwire archive data i020,i080 --duration 60  two feeds into a Parquet dataset
  tickwire dataset info data

'tickwire COMMAND --help' shows the options and examples of each command.
"""


class Terminated(KeyboardInterrupt):
    """SIGTERM: ends a command like Ctrl-C, through its cleanup and summary."""


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, exit status 2; unknown options are reported by the command's
    own parser, under its name."""

    commands: Dict[str, argparse.ArgumentParser]

    def error(self, message: str) -> NoReturn:
        self.exit(exits.USAGE, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")

    def parse_args(self, args: Optional[Sequence[str]] = None,  # type: ignore[override]
                   namespace: None = None) -> argparse.Namespace:
        parsed, extra = self.parse_known_args(args)
        if extra:
            owner = getattr(self, "commands", {}).get(getattr(parsed, "command", None), self)
            owner.error(f"unrecognized arguments: {' '.join(extra)}")
        return parsed


def build_parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    debug = _Parser(add_help=False)
    debug.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                       help="show the traceback of an error")
    parser = _Parser(
        prog="tickwire", formatter_class=raw, epilog=MAIN_EXAMPLES + "\n" + exits.help_text(),
        description="Market-data client tooling: stream a feed, run a simulated market, "
                    "record and replay sessions.")
    parser.add_argument("--version", action="version", version=f"tickwire {__version__}")
    parser.add_argument("--debug", action="store_true", default=False,
                        help="show the traceback of an error")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    parser.commands = {}
    for module in COMMANDS:
        p = sub.add_parser(module.NAME, help=module.HELP, formatter_class=raw, parents=[debug],
                           description=getattr(module, "DESCRIPTION", module.HELP),
                           epilog=getattr(module, "EPILOG", "") + "\n" + exits.help_text())
        module.add_arguments(p)
        p.set_defaults(run=module.run)
        parser.commands[module.NAME] = p
    return parser


def _raise_terminated(signum: int, frame: Optional[FrameType]) -> None:
    raise Terminated()


@contextlib.contextmanager
def _sigterm_as_interrupt() -> Iterator[None]:
    """SIGTERM raises Terminated in the main thread while a command runs."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous: Union[Callable[[int, Optional[FrameType]], Any], int, None]
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    prog = f"tickwire {args.command}"
    try:
        with _sigterm_as_interrupt(), \
                log_to_stderr(prog, logging.DEBUG if args.debug else logging.INFO):
            return int(args.run(args))
    except UserError as exc:
        if args.debug:
            traceback.print_exc()
        sys.stderr.write(f"{prog}: error: {exc}\n")
        return exc.status
    except KeyboardInterrupt:
        sys.stderr.write(f"{prog}: interrupted\n")
        return exits.INTERRUPTED
    except Exception as exc:  # noqa: BLE001 - one line for the user; --debug shows the rest
        if args.debug:
            traceback.print_exc()
        sys.stderr.write(f"{prog}: error: {type(exc).__name__}: {exc}"
                         f"{'' if args.debug else ' (--debug shows the traceback)'}\n")
        return exits.ERROR


if __name__ == "__main__":
    sys.exit(main())
