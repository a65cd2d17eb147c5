"""The columnar runs of i020, i080 and f06 in C++ (tests/native/run_columns.cpp, built here against
the core headers): every column equal to the record-by-record decoder under each price kernel this
CPU runs (the portable divisions always), and the fused quotient equal to the division for every
3-byte price; f06's groups filled at once equal to group by group. The module itself takes the
fastest kernel; this is where the others are checked."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess


ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "tests" / "native" / "run_columns.cpp"


def cpu_flags() -> set:
    try:
        text = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


def test_runs_equal_the_record_decoder_under_every_kernel(tmp_path):
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    assert compiler is not None, "the check is built with the compiler that built the module"
    flags = ["-std=c++20", "-O3", "-ffp-contract=off", "-I", str(ROOT / "channel")]
    if {"avx2", "fma"} <= cpu_flags():
        flags += ["-mavx2", "-mfma"]  # the quotient check runs fused multiply-adds inline
    binary = tmp_path / "run_columns"
    subprocess.run([compiler, *flags, "-o", str(binary), str(SOURCE)], check=True, timeout=300)
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr + run.stdout
    assert "failures: 0" in run.stdout
