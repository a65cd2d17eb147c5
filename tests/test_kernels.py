"""The decoders' kernels (the instruction sets of their vector paths): `channel` takes the best this
processor runs, narrowed by TICKWIRE_ISA at import. The golden line and row tests (marker
`golden`) run here under every kernel available, one child interpreter per kernel, so that the
paths the best kernel leaves out are checked too. The C++ runs (test_native_runs.py) check every
kernel in one process already."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest

import channel

TESTS = pathlib.Path(__file__).resolve().parent
GOLDEN_FILES = ["test_feeds.py", "test_batches.py", "test_number_text.py"]
KERNELS = ["portable", "avx2", "avx512"]
BEST = channel._isa_available[-1]


def child_env(isa: str | None) -> dict:
    env = dict(os.environ)
    env.pop("TICKWIRE_ISA", None)
    if isa is not None:
        env["TICKWIRE_ISA"] = isa
    return env


def import_channel(isa: str | None) -> tuple[str, str]:
    """The kernel a child interpreter's channel took under TICKWIRE_ISA=isa, and its warnings."""
    code = ("import warnings\n"
            "with warnings.catch_warnings(record=True) as seen:\n"
            "    warnings.simplefilter('always')\n"
            "    import channel\n"
            "print(channel._isa)\n"
            "for w in seen: print(w.category.__name__, w.message)\n")
    run = subprocess.run([sys.executable, "-c", code], env=child_env(isa), capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    isa_used, _, warnings = run.stdout.partition("\n")
    return isa_used, warnings.strip()


def test_the_module_reports_its_kernel():
    assert channel._isa_available[0] == "portable"
    assert list(channel._isa_available) == KERNELS[:len(channel._isa_available)]
    assert channel._isa in channel._isa_available


# (TICKWIRE_ISA, the kernel taken, a warning's text or None): unset and empty take the best; a
# kernel this processor runs is taken as asked; one it lacks, or a name of none, warns.
UNKNOWN = "names no kernel (portable, avx2, avx512)"
CASES = [(None, BEST, None), ("", BEST, None), ("avx9", BEST, UNKNOWN), ("AVX2", BEST, UNKNOWN)]
CASES += [(k, k, None) if k in channel._isa_available else (k, BEST, "needs instructions this processor lacks")
          for k in KERNELS]


@pytest.mark.parametrize("isa, used, warning", CASES)
def test_the_variable_narrows_the_kernel(isa, used, warning):
    got, warnings = import_channel(isa)
    assert got == used
    assert warnings == ("" if warning is None else f"RuntimeWarning TICKWIRE_ISA={isa} {warning}: using {used}")


@pytest.mark.parametrize("isa", channel._isa_available)
def test_golden_tests_pass_under_every_kernel(isa):
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-m", "golden", "-p", "no:cacheprovider", *GOLDEN_FILES],
        cwd=TESTS, env=child_env(isa), capture_output=True, text=True, timeout=110)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    assert " passed" in run.stdout
