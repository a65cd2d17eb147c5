"""Number texts of the feeds against the host's own conversions: every scaled price is
repr(value / 10**divisor), with int() or float() of the record's text where the feed reads
text, errors included."""
from __future__ import annotations

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

import channel
from samples import first
from test_feeds_helpers import stream_with

# Every test here is a golden test of the number texts: test_kernels.py runs them under each kernel.
pytestmark = pytest.mark.golden

SETTINGS = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])

divisors = st.one_of(st.integers(0, 22), st.integers(-330, 420))


def outcome(fn):
    """The value of fn(), or (exception type, message)."""
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - we compare the kinds
        return type(e), str(e)


def stream_field(ch, feed, record, divisor, index):
    def run():
        lines, _, _ = stream_with(ch, feed, record, {1: channel.Format(divisor, "P")})
        return lines[0].split(",")[index]
    return outcome(run)


def packed(digits: str) -> bytes:
    return bytes.fromhex(digits)


@SETTINGS
@given(v=st.integers(0, 2**24 - 1), d=divisors)
@example(v=12345, d=2)
@example(v=5, d=5)
@example(v=0, d=7)
@example(v=16777215, d=30)
@example(v=9999, d=0)  # four digits, then five: the short and the long digit block
@example(v=10000, d=4)
@example(v=1000, d=7)  # 0.0001, the last positional text below one
@example(v=1000, d=8)  # 1e-05
@example(v=16777215, d=22)  # the last exactly representable power of ten, then the first past it
@example(v=16777215, d=23)
@example(v=10, d=1)
def test_unsigned_prices(ch, v, d):
    record = b"\x00\x01" + packed("133015123456") + bytes(4) + (v.to_bytes(3, "big") + bytes(2)) * 11
    assert stream_field(ch, "f06", record, d, 3) == outcome(lambda: repr(v / 10**d))


@pytest.mark.parametrize("v, d", [
    (12345, 2), (5, 5), (0, 3), (10, 1), (9999, 0), (16777215, 4),  # scaled natively: the whole record at once
    (16777215, 23), (123, -1), (1, 400), (7, 2.5),  # price by price, the host's arithmetic where it must
])
def test_i080_prices(ch, v, d):
    entry = v.to_bytes(3, "big") + bytes(2)
    record = b"\x00\x01" + packed("1330151234") + entry * 10 + b"\x01" + entry * 2 + b"B"
    line = stream_with(ch, "i080", record, {1: channel.Format(d, "P")})[0][0].split(",")
    assert line[2::2][:12] == [repr(v / 10**d)] * 12


def nibble_lists(size: int):
    """Nibbles of a packed field: digits only (the bytes read as a number at once), or with the
    wide digits 10 to 14 (the digit text read as a number)."""
    return st.one_of(st.lists(st.integers(0, 9), min_size=size, max_size=size),
                     st.lists(st.integers(0, 14), min_size=size, max_size=size))


def digits_of(value: int, size: int) -> list:
    return [int(c) for c in str(value).rjust(size, "0")]


nibble_digits = nibble_lists(10)


@SETTINGS
@given(sign=st.sampled_from("+- \t\n\x0b\x0c\r0123456789"), nibbles=nibble_digits, d=divisors)
@example(sign="-", nibbles=[0] * 10, d=2)
@example(sign="-", nibbles=[0] * 10, d=-2)  # a signed zero is still 0.0 under a negative exponent
@example(sign="9", nibbles=[14] * 10, d=0)
@example(sign="+", nibbles=digits_of(99_999_999, 10), d=2)  # eight digits, then nine
@example(sign="-", nibbles=digits_of(100_000_000, 10), d=2)
@example(sign="9", nibbles=digits_of(9_999_999_999, 10), d=3)  # eleven digits through the text
@example(sign="+", nibbles=[14] * 9 + [9], d=2)  # 20 digits below 2^64
@example(sign="1", nibbles=[14] * 10, d=22)  # 21 digits, past 2^64
@example(sign="+", nibbles=[14] * 6 + [1, 2, 3, 0], d=16)  # 16 digits, 15 of them significant
@example(sign="+", nibbles=[14] * 6 + [1, 2, 3, 4], d=16)  # 16 significant digits
@example(sign="-", nibbles=[14] * 7 + [1, 2, 0], d=5)  # 17 digits
def test_signed_prices_read_as_int(ch, sign, nibbles, d):
    body = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, 10, 2))
    zero = b"+" + bytes(5)
    record = b"\x00\x01" + zero + zero + packed("1345000001") + sign.encode() + body
    text = sign + "".join(str(n) for n in nibbles)
    assert stream_field(ch, "i021", record, d, 1) == outcome(lambda: repr(int(text) / 10**d))


@SETTINGS
@given(sign=st.characters(max_codepoint=127), d=st.integers(0, 4))
def test_any_sign_character(ch, sign, d):
    zero = b"+" + bytes(5)
    record = b"\x00\x01" + zero + zero + packed("1345000001") + sign.encode() + packed("0000012345")
    text = sign + "0000012345"
    assert stream_field(ch, "i021", record, d, 1) == outcome(lambda: repr(int(text) / 10**d))


number_chars = st.text(alphabet="0123456789.+-eE _\tin", min_size=0, max_size=10)
plain_numbers = st.builds(
    lambda x, p, w: format(x, f".{p}g")[:10].rjust(w)[:10],
    st.floats(allow_nan=False, allow_infinity=False, width=64), st.integers(1, 9), st.integers(0, 10))


@SETTINGS
@given(text=st.one_of(number_chars, plain_numbers, st.from_regex(r"\A *-?[0-9]{1,10}\Z")), d=divisors)
@example(text="-000000000", d=2)
@example(text="     12345", d=2)
@example(text="1e400", d=0)
@example(text="  12345678", d=2)  # digits read eight at a time: one word, then two
@example(text=" 123456789", d=2)
@example(text="9999999999", d=4)
@example(text="1234567 90", d=2)  # a character that is not a digit in either word
@example(text="12345678:0", d=2)
@example(text="/234567890", d=2)
@example(text="    104.25", d=2)  # a point number: the exact decimal when both roundings agree
@example(text="     0.003", d=1)  # where they do not: 0.00030000000000000003
@example(text="0.3", d=4)
@example(text="  -0.0600", d=3)
@example(text="    -.    ", d=2)  # a sign and a point, no digit
@example(text="  1.2.3   ", d=1)  # a second point
@example(text="   -7.    ", d=3)  # a point with no digit after it
def test_text_prices_read_as_float(ch, text, d):
    field = text.ljust(10)[:10]
    record = b"\x00\x01" + field.encode() + b"0000000000" * 3 + b"00001" + b"x" * 19
    assert stream_field(ch, "kbar", record, d, 1) == outcome(lambda: repr(float(field) / 10**d))


@SETTINGS
@given(raw=st.binary(min_size=10, max_size=10) | number_chars.map(lambda t: t.ljust(10).encode()), d=divisors)
def test_byte_prices_read_as_float(ch, raw, d):
    record = b"\x00\x01" + packed("093015123456") + raw + b"0000000001" * 2
    assert stream_field(ch, "ohl", record, d, 2) == outcome(lambda: repr(float(raw) / 10**d))


@SETTINGS
@given(nibbles=nibble_lists(12), d=divisors)
@example(nibbles=digits_of(999_999_999_999, 12), d=0)
@example(nibbles=[0] * 12, d=2)
def test_packed_prices_read_as_float(ch, nibbles, d):
    body = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, 12, 2))
    record = b"\x00\x01" + packed("0930151234") + b"\x00\x01" + body + bytes(14)
    text = "".join(str(n) for n in nibbles)
    assert stream_field(ch, "i060", record, d, 6) == outcome(lambda: repr(float(text) / 10**d))


@SETTINGS
@given(nibbles=nibble_lists(8))
@example(nibbles=digits_of(99_999_999, 8))
@example(nibbles=[0] * 8)
def test_format3_values_are_hundredths(ch, nibbles):
    body = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, 8, 2))
    record = b"\x00\x01" + packed("133005") + b"\x01\x01" + body
    text = "".join(str(n) for n in nibbles)
    assert stream_field(ch, "f03", record, 2, 2) == outcome(lambda: repr(int(text) / 100))


def test_a_huge_exponent_gives_the_settled_result_at_once(ch):
    # Far past the double range every quotient is settled: an integer price is 0.0 and a text
    # price overflows converting the power of ten, as the host's own arithmetic ends up doing.
    i020 = first("i020").record
    assert stream_field(ch, "i020", i020, 10**30, 3) == "0.0"
    kbar = b"\x00\x01" + b"0000012345" + b"0000000000" * 3 + b"00001" + b"x" * 19
    assert stream_field(ch, "kbar", kbar, 10**30, 1) == outcome(lambda: repr(12345.0 / 10**10001))
