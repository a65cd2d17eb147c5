"""The benchmarks run end to end. The feed benchmark's readers agree: every reader sees every
record, and the pure-Python decoders give the native lines (so that the speed ratios compare like
with like). The live benchmark's readers get every paced record, in order, and its latencies come
from clocks that agree."""
from __future__ import annotations

import importlib.util
import pathlib
import sys

import pytest

import channel

BENCH_DIR = pathlib.Path(__file__).resolve().parent.parent / "bench"


def load_bench(name="bench_feeds"):
    found = importlib.util.spec_from_file_location(name, BENCH_DIR / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module   # dataclasses look their module up there
    found.loader.exec_module(module)
    return module


def test_every_feed_is_benchmarked_and_every_reader_agrees(capsys):
    bench = load_bench()
    assert set(bench.PY_DECODERS) <= set(channel._feed_rules)
    assert bench.main([str(bench.SAMPLE + 200), "--repeat", "1"]) == 0
    out, err = capsys.readouterr()
    rows = [line.split("|")[1].strip() for line in out.splitlines() if line.startswith("| ")]
    assert rows[1:] == list(channel._feed_rules)
    assert err == ""


def test_a_feed_without_a_pure_python_decoder_is_benchmarked_without_one(capsys):
    bench = load_bench()
    del bench.PY_DECODERS["i030"]   # as a feed added after the decoders were written
    assert bench.main([str(bench.SAMPLE + 200), "--repeat", "1", "--feeds", "i030"]) == 0
    out, err = capsys.readouterr()
    (row,) = [line.split("|")[1:-1] for line in out.splitlines() if line.startswith("| i030 ")]
    assert [c.strip() for c in row][3] == "–" and [c.strip() for c in row][6] == "–"
    assert err == ""


def test_the_markdown_page_is_the_documentation_page(capsys):
    bench = load_bench()
    assert bench.main([str(bench.SAMPLE + 200), "--repeat", "1", "--feeds", "i020,f04",
                       "--markdown"]) == 0
    out, err = capsys.readouterr()
    assert out.startswith("# Benchmarks\n") and "`./dev bench --markdown > docs/benchmarks.md`" in out
    rows = [line.split("|")[1].strip() for line in out.splitlines() if line.startswith("| ")]
    assert rows[1:] == ["i020", "f04"] and err == ""
    page = (BENCH_DIR.parent / "docs" / "benchmarks.md").read_text(encoding="utf-8")
    assert page.split("\n", 1)[0] == "# Benchmarks" and "not edited by hand" in page


def live_tables(out):
    """The rows of each table, header left out, as lists of cells."""
    tables, rows = [], None
    for line in out.splitlines():
        if line.startswith("| rate"):
            rows = []
            tables.append(rows)
        elif line.startswith("| ") and rows is not None:
            rows.append([c.strip() for c in line.split("|")[1:-1]])
        elif not line.startswith("|-"):
            rows = None
    return tables


def num(cell):
    """A table's number, thousands separators and all (slow builds print 1,338.54)."""
    return float(cell.split()[0].replace(",", ""))


def check_live_table(bench, out, err, rates, records):
    assert "note:" not in err   # every record read, in order
    table = {(int(num(r[0])), r[2]): r for r in live_tables(out)[0]}
    assert sorted(table) == sorted((rate, reader) for rate in rates for reader in bench.READERS)
    for (rate, reader), cells in table.items():
        assert num(cells[3]) == records
        assert num(cells[4]) > 0   # CPU per row
        p50, p99 = (num(c) for c in cells[6:8])
        # write stamps and read times on one clock: positive and far below a minute
        assert 0 < p50 <= p99 < 60e6
    return table


def test_live_benchmark_runs(capsys):
    bench = load_bench("bench_live")
    assert bench.main(["--rates", "2000,5000", "--count", "50", "--turn-rows", "10"]) == 0
    out, err = capsys.readouterr()
    table = check_live_table(bench, out, err, [2000, 5000], 50)
    assert all(cells[8] == "–" for cells in table.values())
    # the bare loop and the lines in turns: every record once between them, both timed
    turns = live_tables(out)[1]
    assert [num(r[0]) for r in turns] == [2000, 5000]
    for cells in turns:
        recv, lines = (int(n) for n in cells[2].split(" / "))
        assert recv + lines == 50 and recv > 0 and lines > 0
        assert num(cells[3]) > 0 and num(cells[4]) > 0


def test_live_benchmark_counts_system_calls(capsys):
    bench = load_bench("bench_live")
    assert bench.main(["--rates", "2000", "--count", "50", "--strace"]) == 0
    out, err = capsys.readouterr()
    table = check_live_table(bench, out, err, [2000], 50)
    for (_, reader), cells in table.items():
        calls = num(cells[8])
        # the bare loop: at least its one read per record; the native readers: some calls
        assert calls >= 1.0 if reader == "recv" else calls > 0, cells


def test_parallel_benchmark_runs(capsys, monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH_DIR))   # it builds on the feed benchmark's records
    bench = load_bench("bench_parallel")
    assert bench.main(["--seconds", "0.05", "--records", "500"]) == 0
    out, _ = capsys.readouterr()
    assert [line.split("|")[1].strip() for line in out.splitlines() if line.startswith("| i")] == ["i020", "i080"]
    assert "combined speed-up" in out


def test_archive_benchmark_runs(capsys):
    bench = load_bench("bench_archive")
    assert bench.main(["--records", "20000", "--minutes", "0.05", "--stream-minutes", "0.05",
                       "--rows", "60000"]) == 0
    out = capsys.readouterr().out
    rows = {line.split("|")[1].strip(): line.split("|")[2].strip() for line in out.splitlines()
            if line.startswith("| ") and not line.startswith("| measure")}
    assert len(rows) == 13
    assert rows["live: rows dropped (on_slow=block: the source is held back)"] == "0"
    assert rows["live: archive exit status, summary"].startswith("0: tickwire archive: i020 ")
