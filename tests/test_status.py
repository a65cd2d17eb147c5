"""The stream's status line: arrival gaps and silences, redraw rate, and data never mixed in."""
from __future__ import annotations

import io
import time

import pytest

from tickwire.status import CLEAR, MessageWriter, StatusLine


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_gaps_and_the_longest_silence():
    clock = Clock()
    status = StatusLine(io.StringIO(), io.StringIO(), live=False, clock=clock)
    status.set_phase("streaming")
    for at in (100.05, 100.1, 102.6, 102.65, 106.02):
        clock.now = at
        status.data("x", "ZX01")
        status.silence()  # what the ticker does ten times a second
    clock.now = 106.5
    assert status.gaps == 2                        # 2.5 s and 3.37 s without a line
    assert "longest silence 3.3 s  gaps 2  last product ZX01" in status.summary()
    clock.now = 108.02
    assert status.text().endswith("quiet 2.0 s")   # shown while no data comes


@pytest.mark.parametrize("lines, shown", [(0, "0 lines  "), (1, "1 line  "), (2, "2 lines  ")])
def test_the_count_of_lines_is_singular_for_one(lines, shown):
    status = StatusLine(io.StringIO(), io.StringIO(), live=False, clock=Clock())
    for _ in range(lines):
        status.data("AAA,1", "AAA")
    assert status.summary().startswith(shown)
    assert status.summary().endswith("last product " + ("AAA" if lines else "-"))


def test_redrawn_at_most_ten_times_a_second_and_cleared_before_each_line():
    out, err = io.StringIO(), FakeTerminal()
    status = StatusLine(out, err).start()
    status.set_phase("streaming")
    t0 = time.monotonic()
    n = 0
    while time.monotonic() - t0 < 1.0:
        status.data(f"line {n}", "AAA")
        n += 1
    status.close()
    elapsed = time.monotonic() - t0
    draws = err.getvalue().count("lines/s")
    assert 2 <= draws <= 10 * elapsed + 3          # the ticks, the phase change, a margin
    assert out.getvalue() == "".join(f"line {i}\n" for i in range(n))
    assert err.getvalue().endswith(CLEAR)


def test_module_messages_are_whole_lines_on_stderr():
    out, err = io.StringIO(), io.StringIO()
    status = StatusLine(out, err, live=False)
    messages = MessageWriter(status)
    print("discon", end="", file=messages)
    assert err.getvalue() == ""
    print("nected", file=messages)
    assert (out.getvalue(), err.getvalue()) == ("", "disconnected\n")
    messages.muted = True
    print("disconnected", file=messages)
    assert err.getvalue() == "disconnected\n"
