"""The feed benchmark runs end to end, and its readers agree: every reader sees every record, and
the pure-Python decoders give the native lines (so that the speed ratios compare like with like)."""
from __future__ import annotations

import importlib.util
import pathlib

import channel

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "bench_feeds.py"


def load_bench():
    found = importlib.util.spec_from_file_location("bench_feeds", BENCH)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_every_feed_is_benchmarked_and_every_reader_agrees(capsys):
    bench = load_bench()
    assert sorted(bench.PY_DECODERS) == sorted(channel._feed_rules)
    assert bench.main([str(bench.SAMPLE + 200), "--repeat", "1"]) == 0
    out, err = capsys.readouterr()
    rows = [line.split("|")[1].strip() for line in out.splitlines() if line.startswith("| ")]
    assert rows[1:] == list(channel._feed_rules)
    assert err == ""
