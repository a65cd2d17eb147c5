"""The hostile-host fuzzer of the bindings (fuzz/bindings_fuzz.py, run by tools/fuzz_bindings): a
crash in a trial is reported with its scenario and a replay command, and the session fails; a
scenario that holds up passes."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "bindings_fuzz.py"


def fuzz(*args: str) -> subprocess.CompletedProcess:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, str(FUZZ), "--seed", "1", *args], env=env, text=True,
                          capture_output=True, timeout=120)


def test_a_crash_is_reported_with_its_scenario_and_a_replay():
    run = fuzz("--seconds", "60", "selfcheck_crash")
    assert run.returncode == 1
    assert "selfcheck_crash (trial seed " in run.stderr
    assert "replay: tools/fuzz_bindings --replay selfcheck_crash " in run.stderr
    # the crashing scenario is retired after a few crashes; the session ends long before 60 s
    assert "clean: none; failed: selfcheck_crash" in run.stdout


def test_a_scenario_that_holds_up_passes():
    run = fuzz("--seconds", "2", "helpers")
    assert run.returncode == 0, run.stderr
    assert "clean: helpers; failed: none" in run.stdout


def test_a_replay_runs_the_one_trial():
    seed = "12345"
    run = subprocess.run([sys.executable, str(FUZZ), "--replay", "helpers", seed], text=True,
                         capture_output=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == f"fuzz_bindings: helpers {seed}: no finding"
