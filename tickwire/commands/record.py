"""``tickwire record``: a loopback proxy that writes what a quote server sends to a capture."""
from __future__ import annotations

import argparse
import sys

from tickwire.commands import _options

NAME = "record"
HELP = "record a quote server session through a loopback proxy"
DESCRIPTION = """\
Point a host script at the --listen address instead of the quote server. Every
byte is forwarded unchanged; what the server sends is written, with receive
times and a checksum per entry, to the capture file together with the session's
product type, subscription and product format table (asked of --api-host
through the usual HTTPS_PROXY / REQUESTS_CA_BUNDLE settings). The client's
login line is never written. An existing file is kept unless --force is given.

The listening address is printed on stdout. A progress line is shown on stderr
when it is a terminal (or with --stats). Ctrl-C, SIGTERM or the end of
--duration close the connections, write the capture's closing entry and print
a one-line summary.

Serve the capture again with 'tickwire sim --replay FILE', print its lines with
'tickwire replay FILE', check it with 'tickwire capture info FILE'.

examples:
  tickwire record --upstream 10.0.0.5:9000 --listen 127.0.0.1:9100 --out day.twcap
  tickwire record --upstream 127.0.0.1:9000 --out sim.twcap --duration 60 --force
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.description = DESCRIPTION
    from tickwire.capture.proxy import DEFAULT_API_HOST

    parser.add_argument("--upstream", type=_options.address, required=True, help="quote server HOST:PORT")
    parser.add_argument("--listen", type=_options.address, default=("127.0.0.1", 0),
                        help="loopback HOST:PORT to accept the host script on "
                             "(default: 127.0.0.1, any port)")
    parser.add_argument("--out", required=True, help="capture file to write")
    parser.add_argument("--force", action="store_true", help="overwrite an existing --out file")
    parser.add_argument("--api-host", default=DEFAULT_API_HOST,
                        help="web API host asked for the product format table (default: %(default)s)")
    parser.add_argument("--no-table", action="store_true",
                        help="do not ask for the product format table (exponents are then unknown)")
    parser.add_argument("--duration", type=_options.positive, default=None,
                        help="stop after this many seconds (default: until Ctrl-C, at most a day)")
    parser.add_argument("--stats", action="store_true",
                        help="progress lines on stderr even when it is not a terminal")


def run(args: argparse.Namespace) -> int:
    from tickwire.capture.proxy import RecordOptions, run_recording

    opts = RecordOptions(upstream=args.upstream, out=args.out, listen=args.listen,
                         api_host=None if args.no_table else args.api_host,
                         duration=args.duration, force=args.force, stats=args.stats)
    return run_recording(opts, sys.stdout, sys.stderr)
