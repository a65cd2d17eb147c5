"""Packed-decimal digits of the two private helpers, against a plain reference."""
from __future__ import annotations

import collections.abc

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st


def reference(chars):
    for c in chars:
        for nibble in (c >> 4, c & 15):
            if nibble == 15:
                return
            yield nibble


@pytest.mark.parametrize("raw, values, text", [
    (b"", [], ""),
    (b"\x12\x34", [1, 2, 3, 4], "1234"),
    (b"\x00\x12", [0, 0, 1, 2], "0012"),
    (b"\x12\x3f\x45", [1, 2, 3], "123"),
    (b"\x5f", [5], "5"),
    (b"\xf5", [], ""),
    (b"\xff\x12", [], ""),
    (b"\x99\x99", [9, 9, 9, 9], "9999"),
    (b"\x1a", [1, 10], "110"),
    (b"\xc1", [12, 1], "121"),
])
def test_examples(ch, raw, values, text):
    assert list(ch._Channel__bcdDigits(raw)) == values
    assert ch._Channel__bcdDigits2(raw) == text


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.binary(max_size=12))
def test_against_reference(ch, raw):
    want = list(reference(raw))
    assert list(ch._Channel__bcdDigits(raw)) == want
    assert ch._Channel__bcdDigits2(bytearray(raw)) == "".join(map(str, want))
    assert ch._Channel__bcdDigits2(memoryview(raw)) == "".join(map(str, want))


def test_digits_come_one_at_a_time(ch):
    it = ch._Channel__bcdDigits(b"\x12")
    assert iter(it) is it
    assert next(it) == 1
    assert list(it) == [2]
    assert list(it) == []


def test_digit_generator_keeps_the_generator_protocol(ch):
    gen = ch._Channel__bcdDigits(b"\x12\x34")
    assert isinstance(gen, collections.abc.Generator)
    with pytest.raises(TypeError):
        gen.send(5)                      # nothing may be sent before the first digit
    assert gen.send(None) == 1 and next(gen) == 2
    with pytest.raises(KeyError):
        gen.throw(KeyError("stop"))      # raised at the suspension point; the generator is done
    assert list(gen) == []
    gen = ch._Channel__bcdDigits(b"\x12")
    gen.close()
    assert list(gen) == []
