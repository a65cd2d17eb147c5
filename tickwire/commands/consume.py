"""``tickwire consume URL FEED``: print what a Redis stream of a feed holds or receives."""
from __future__ import annotations

import argparse
import json
import logging
import sys
from typing import Any

from typing import Dict, Iterator, List, Optional, Tuple

from tickwire import exits, feeds, rows
from tickwire.commands import _options
from tickwire.redis import RECEIVE_TIME

log = logging.getLogger(__name__)

NAME = "consume"
HELP = "print a feed's records from a Redis stream (see stream --to)"
DESCRIPTION = ("Read the entries 'tickwire stream FEED --to URL' publishes and print them: one "
               "line per record on stdout, gaps on stderr.")

EPILOG = """\
Without --group it reads the stream from --start ("$": new entries only, "0":
everything kept). With --group it reads through that consumer group (created
when missing, at --start), as --consumer (default: <host>-<pid>), and
acknowledges what it printed; --recover first takes over the group's entries
left pending by dead consumers for --min-idle seconds. A lost Redis is retried.

--format text prints the lines as published; csv a header row of the field
names, then the typed values of each record; jsonl one JSON object per record:
the typed values by field name, and "_t", the receive time in ns (a gap is
{"gap": {...}}). The records of batch entries (stream --entries batches, needs
pyarrow) have no text line: text prints them as csv rows without the header,
as 'tickwire stream --format csv' does.

examples:
  tickwire stream i020 --to redis://127.0.0.1:6379/0           # terminal 1
  tickwire consume redis://127.0.0.1:6379/0 i020 --group ticks  # terminal 2
  tickwire consume redis://127.0.0.1:6379/0 i020 --start 0 --count 100 --format jsonl
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("url", metavar="URL",
                        help="redis://[user:pass@]HOST:PORT/DB, rediss://... (TLS) or "
                             "redis+cluster://HOST:PORT")
    parser.add_argument("--cluster", action="store_true",
                        help="the URL names one node of a Redis Cluster")
    parser.add_argument("feed", choices=feeds.NAMES, metavar="FEED",
                        help="one of: " + ", ".join(feeds.NAMES))
    parser.add_argument("--key", default=None, help="the stream's key (default: tickwire:FEED)")
    parser.add_argument("--group", default=None, help="read through this consumer group")
    parser.add_argument("--consumer", default=None, help="with --group: this consumer's name")
    parser.add_argument("--start", default="$", metavar="ID",
                        help='where to begin: "$" (new entries, the default), "0" or an entry ID')
    parser.add_argument("--recover", action="store_true",
                        help="with --group: first claim entries other consumers left pending")
    parser.add_argument("--min-idle", type=_options.positive, default=60.0, metavar="S",
                        help="with --recover: pending for at least S seconds (default: 60)")
    parser.add_argument("--format", choices=rows.FORMATS, default="text",
                        help="text: the lines; csv: a header row, then typed values; jsonl: "
                             "typed fields by name")
    parser.add_argument("--count", type=_options.count, default=None,
                        help="stop after N records (default: endless)")
    _options.add_metrics_option(parser)


def run(args: argparse.Namespace) -> int:
    from tickwire import redis as fanout
    from tickwire.session import Gap

    prog = f"tickwire {getattr(args, 'command', NAME)}"
    if args.group is None and (args.recover or args.consumer is not None):
        from tickwire.errors import UsageError

        raise UsageError("--consumer and --recover only apply with --group")
    fmt = args.format
    jsonl = fmt == "jsonl"
    items = fanout.subscribe(args.url, args.feed, group=args.group, consumer=args.consumer,
                             start=args.start, fields=fmt != "text", recover=args.recover,
                             min_idle=args.min_idle, key=args.key, cluster=args.cluster,
                             read_count=min(fanout.READ_COUNT, args.count or fanout.READ_COUNT))
    shown = 0
    out = sys.stdout
    header: List[Optional[List[str]]] = [None]
    seen = Seen(args.feed)
    metrics, server = _options.metrics_endpoint(args)
    if metrics is not None:
        metrics.add_callback(seen.collect)
    try:
        if args.count == 0:
            return exits.OK
        for item in items:
            seen.item(item)
            if isinstance(item, Gap):
                log.warning("%s", item.text())
                if jsonl:
                    _write(out, json.dumps({"gap": fanout.gap_fields(item)}))
                continue
            for text, record in _texts(item, fmt, header):
                _write(out, text)
                shown += record
                if args.count is not None and shown >= args.count:
                    return exits.OK
    except BrokenPipeError:
        return exits.OK
    finally:
        items.close()
        if server is not None:
            server.close()
    return exits.OK


class Seen:
    """What a consumer took, for its metrics: entries and records, gaps by reason, the time of
    the last entry (read at each scrape)."""

    def __init__(self, feed: str) -> None:
        import time

        self.feed = feed
        self.entries = 0
        self.records = 0
        self.gaps: Dict[str, int] = {}
        self.clock = time.time
        self.started = self.last = self.clock()

    def item(self, item: Any) -> None:
        self.entries += 1
        self.last = self.clock()
        reason = getattr(item, "reason", None)
        if reason is not None:
            self.gaps[reason] = self.gaps.get(reason, 0) + 1
        elif isinstance(item, (str, dict)):
            self.records += 1
        else:
            self.records += len(item)   # a batch entry's records

    def collect(self) -> Iterator[Any]:
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

        entries = CounterMetricFamily("tickwire_consumed_entries",
                                      "Entries read from the Redis stream.", labels=["feed"])
        entries.add_metric([self.feed], self.entries)
        records = CounterMetricFamily("tickwire_consumed_records",
                                      "Records read from the Redis stream.", labels=["feed"])
        records.add_metric([self.feed], self.records)
        gaps = CounterMetricFamily("tickwire_consumed_gaps", "Gap entries read, by reason.",
                                   labels=["feed", "reason"])
        for reason, n in sorted(self.gaps.items()):
            gaps.add_metric([self.feed, reason], n)
        quiet = GaugeMetricFamily("tickwire_consumed_seconds_since_last_entry",
                                  "Seconds since the last entry read (since the start, before "
                                  "the first).", labels=["feed"])
        quiet.add_metric([self.feed], max(0.0, self.clock() - self.last))
        return iter((entries, records, gaps, quiet))


def _texts(item: Any, fmt: str, header: List[Optional[List[str]]]) -> Iterator[Tuple[str, int]]:
    """The output of one item of ``subscribe`` in ``fmt``, each line with the records it counts
    (1, or 0 for csv's header row): a line, a batch entry's pyarrow.RecordBatch (text) or one
    record's typed fields (csv, jsonl). csv's header row goes out before the first record
    (``header`` holds the names written, None until then)."""
    if isinstance(item, str):
        yield item, 1
        return
    if not isinstance(item, dict):
        for record in item.to_pylist():
            record.pop(RECEIVE_TIME, None)
            yield rows.csv_line(list(record.values())), 1
        return
    if fmt == "jsonl":
        yield json.dumps({k: rows.json_value(v) for k, v in item.items()}), 1
        return
    item.pop("_t", None)
    if header[0] is None:
        names = list(item)
        header[0] = names
        yield rows.csv_line(names), 0
    yield rows.csv_line(list(item.values())), 1


def _write(out: Any, text: str) -> None:
    out.write(text + "\n")
    out.flush()
