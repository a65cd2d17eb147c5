"""``tickwire record``: a transparent loopback proxy that writes what the server sends to a
capture file (the file format lives in :mod:`tickwire.capture`)."""
from __future__ import annotations

import argparse
import sys

from tickwire import exits, protocol
from tickwire.commands import _options
from tickwire.errors import UsageError, UserError
from tickwire.sim.launcher import LIFETIME

NAME = "record"
HELP = "record a quote server session through a loopback proxy"
DESCRIPTION = "Transparent loopback proxy that writes what the server sends to a capture file."
EPILOG = """\
Point a host script at the --listen address instead of the quote server. Every
byte is forwarded unchanged; what the server sends is written, with receive
times, to the capture file together with the session's product type,
subscription and product format table (asked of --api-host through the usual
HTTPS_PROXY / REQUESTS_CA_BUNDLE settings). The client's login line is never
written. Serve the capture again with 'tickwire sim --replay FILE'.

examples:
  tickwire record --upstream 10.0.0.5:9000 --listen 127.0.0.1:9100 --out day.twcap
  tickwire record --upstream 127.0.0.1:9000 --out sim.twcap --duration 60
"""
LOOPBACK = ("127.0.0.1", "localhost")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--upstream", type=_options.address, required=True, help="quote server HOST:PORT")
    parser.add_argument("--listen", type=_options.address, default=("127.0.0.1", 0),
                        help="loopback HOST:PORT to accept the host script on (default: 127.0.0.1, any port)")
    parser.add_argument("--out", required=True, help="capture file to write")
    parser.add_argument("--api-host", default=protocol.DEFAULT_API_HOST,
                        help="web API host asked for the product format table (default: %(default)s)")
    parser.add_argument("--no-table", action="store_true",
                        help="do not ask for the product format table (exponents are then unknown)")
    parser.add_argument("--duration", type=_options.positive, default=None,
                        help="stop after this many seconds (default: until Ctrl-C, at most a day)")


def run(args: argparse.Namespace) -> int:
    from tickwire.capture import RecordProxy

    host, port = args.listen
    if host not in LOOPBACK:
        raise UsageError("--listen must be a loopback address (the proxy has no access control)")
    lifetime = args.duration if args.duration is not None else LIFETIME
    proxy = RecordProxy(args.upstream, args.out, ("127.0.0.1", port),
                        api_host=None if args.no_table else args.api_host, lifetime=lifetime,
                        log=sys.stderr)
    try:
        proxy.start()
    except OSError as exc:
        raise UserError(f"cannot listen on {host}:{port} or write {args.out}: {exc}") from None
    lhost, lport = proxy.address
    up_host, up_port = args.upstream
    print(f"recording: listening on {lhost} {lport}, forwarding to {up_host}:{up_port}, "
          f"writing {args.out}")
    sys.stdout.flush()
    try:
        proxy.wait(lifetime)
    except KeyboardInterrupt:
        pass
    finally:
        proxy.stop()
    print(f"recorded {proxy.connections} connection(s) to {args.out}")
    return exits.OK
