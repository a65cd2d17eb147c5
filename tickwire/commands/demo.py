"""``tickwire demo``: the main job, ``tickwire stream i080 --count 20`` on the bundled simulator."""
from __future__ import annotations

import argparse

from tickwire.commands import _options, stream

NAME = "demo"
HELP = "stream 20 I080 lines from the bundled simulator"
DESCRIPTION = "The main job: 'tickwire stream i080 --count 20' on the bundled simulator."
EPILOG = """\
examples:
  tickwire demo
  tickwire demo --products AAA,BBB --seed 1
"""
FEED = "i080"
COUNT = 20


def add_arguments(parser: argparse.ArgumentParser) -> None:
    stream.add_common(parser, COUNT)
    _options.add_market_options(parser)
    parser.set_defaults(feed=FEED, ptype=None, host=None, port=None, account=None, api_host=None)


def run(args: argparse.Namespace) -> int:
    return stream.run(args)
