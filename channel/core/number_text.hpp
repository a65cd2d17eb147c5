#pragma once
// Number texts exactly as the host language writes them.
//
// A scaled price is the text of the double nearest to v / 10^d, written as the shortest text
// that reads back as the same double, laid out like a float's repr: positional with at least one
// digit after the point when the exponent of the first significant digit lies in [-4, 15],
// scientific with a signed two-digit (or longer) exponent otherwise.
//
// Fast path: a decimal of at most 15 significant digits in the normal range reads back exactly,
// so for an integer v of up to 15 significant digits and d in [0, 22] the shortest text is the
// decimal v * 10^-d itself and no floating-point formatting is needed. Everything else goes
// through a correctly rounded double (std::strtod of "<v>e-<d>", which equals the host's
// correctly rounded int / int division) and std::to_chars' shortest representation.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tickwire::core {

using u128 = unsigned __int128;

// Keeps a rare path out of the per-record code.
#if defined(__GNUC__)
#define TICKWIRE_COLD [[gnu::cold, gnu::noinline]]
#else
#define TICKWIRE_COLD
#endif

// Keeps a few instructions on the per-field path out of a call (the compiler may decline to
// inline them into a large decoder).
#if defined(__GNUC__)
#define TICKWIRE_INLINE [[gnu::always_inline]] inline
#else
#define TICKWIRE_INLINE inline
#endif

inline constexpr int kReprMinPositionalExp = -4;
inline constexpr int kReprMaxPositionalExp = 15;
inline constexpr int kRoundTripDigits = 15;  // decimals this short survive a trip through a double
inline constexpr int kExactPow10Max = 22;    // 10^0 .. 10^22 are exact doubles
inline constexpr std::uint64_t kExactIntLimit = 1ULL << 53;

// Divisors handled natively. Outside them the host's own arithmetic is used (it is slow or raises
// there: 10**d overflows a float past 308, 10.0**d underflows to zero below about -323).
inline constexpr std::int64_t kMinNativeDivisor = -300;
inline constexpr std::int64_t kMaxIntDivisor = 100'000;  // int / 10**d: any size is exact here
inline constexpr std::int64_t kMaxFloatDivisor = 308;    // float / 10**d: 10**d must convert to float

inline constexpr std::array<double, kExactPow10Max + 1> kExactPow10 = [] {
    std::array<double, kExactPow10Max + 1> p{};
    double v = 1.0;
    for (auto& x : p) {
        x = v;
        v *= 10.0;
    }
    return p;
}();

constexpr bool int_divisor_is_native(std::int64_t d) { return d >= kMinNativeDivisor && d <= kMaxIntDivisor; }
constexpr bool float_divisor_is_native(std::int64_t d) { return d >= kMinNativeDivisor && d <= kMaxFloatDivisor; }

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Integers are formatted in 64-bit arithmetic; only a value past 2^64 takes 128-bit steps.
inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr int kMaxU64Digits = 20;
inline constexpr std::array<std::uint64_t, kMaxU64Digits> kPow10U64 = [] {
    std::array<std::uint64_t, kMaxU64Digits> p{};
    std::uint64_t v = 1;
    for (auto& x : p) {
        x = v;
        v *= 10;
    }
    return p;
}();
inline constexpr std::uint64_t kTenTo8 = kPow10U64[8];
inline constexpr std::uint64_t kTenTo16 = kPow10U64[16];
inline constexpr int kWideChunkDigits = 19;  // a value past 2^64 is written in chunks of this many digits
inline constexpr std::uint64_t kWideChunk = kPow10U64[kWideChunkDigits];

// Number of decimal digits of v (1 for 0).
constexpr int decimal_length(std::uint64_t v) {
    v |= 1;  // same length, and 0 has one digit
    int const t = (static_cast<int>(std::bit_width(v)) * 1233) >> 12;  // bits * log10(2), rounded down
    return t + 1 - (v < kPow10U64[static_cast<std::size_t>(t)] ? 1 : 0);
}

// Digit characters are handled a block at a time in a register, the first character in the
// lowest byte (the order a little-endian store puts them in).
inline constexpr std::uint64_t kAsciiZeros = 0x3030'3030'3030'3030ULL;

// The two digit characters of 0..99.
inline constexpr std::array<std::uint16_t, 100> kPairChars = [] {
    std::array<std::uint16_t, 100> t{};
    for (unsigned i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint16_t>(('0' + i / 10) | ('0' + i % 10) << 8);
    return t;
}();

// The four digit characters of v < 10^4, zero-padded.
TICKWIRE_INLINE std::uint32_t digit_chars4(std::uint32_t v) {
    return kPairChars[v / 100] | static_cast<std::uint32_t>(kPairChars[v % 100]) << 16;
}

// The eight digit characters of v < 10^8, zero-padded.
TICKWIRE_INLINE std::uint64_t digit_chars8(std::uint32_t v) {
    return digit_chars4(v / 10'000) | static_cast<std::uint64_t>(digit_chars4(v % 10'000)) << 32;
}

// Bits of the zero characters before the first significant digit of an eight-character block:
// 8 per character, at most 56 (the last digit stays even when it is 0).
constexpr unsigned leading_zero_bits(std::uint64_t chars) {
    return static_cast<unsigned>(std::countr_zero((chars ^ kAsciiZeros) | 1ULL << 56)) & ~7U;
}

// Number of digits of an eight-character block of a nonzero value, up to its last nonzero one.
constexpr int digits_to_last_nonzero(std::uint64_t chars) {
    return static_cast<int>((static_cast<unsigned>(std::bit_width((chars ^ kAsciiZeros) | 1)) + 7) / 8);
}

// The eight bytes of x at p, lowest first.
inline void store8(char* p, std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &x, sizeof x);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(x >> (8 * i));
    }
}

inline void store4(char* p, std::uint32_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &x, sizeof x);
    } else {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(x >> (8 * i));
    }
}

// Room write_uint needs: it stores whole words, up to 24 bytes from where it starts; the bytes
// past the text are left for what follows to overwrite.
inline constexpr std::size_t kUintRoom = 24;

TICKWIRE_INLINE std::uint64_t block8(std::uint64_t v) { return digit_chars8(static_cast<std::uint32_t>(v)); }

// Decimal text of v at p; returns its end.
TICKWIRE_INLINE char* write_uint(char* p, std::uint64_t v) {
    if (v < 10'000) {
        std::uint32_t const chars = digit_chars4(static_cast<std::uint32_t>(v));
        auto const lead = static_cast<unsigned>(std::countr_zero((chars ^ 0x3030'3030U) | 1U << 24)) & ~7U;
        store4(p, chars >> lead);
        return p + 4 - lead / 8;
    }
    if (v < kTenTo8) {
        std::uint64_t const chars = block8(v);
        unsigned const lead = leading_zero_bits(chars);
        store8(p, chars >> lead);
        return p + 8 - lead / 8;
    }
    int const n = decimal_length(v);
    std::uint64_t const low = v % kTenTo8, high = v / kTenTo8;
    if (high < kTenTo8) {
        int const lead = n - 8;
        store8(p, block8(high) >> (8 * (8 - lead)));
        store8(p + lead, block8(low));
        return p + n;
    }
    int const lead = n - 16;  // 1 to 4 digits
    store8(p, block8(high / kTenTo8) >> (8 * (8 - lead)));
    store8(p + lead, block8(high % kTenTo8));
    store8(p + lead + 8, block8(low));
    return p + n;
}

// Decimal digits of v into the end of a buffer; returns the first digit. Writes nothing before
// it and nothing at or past end.
inline char* write_digits(char* end, std::uint64_t v) {
    char* p = end;
    while (v >= 100) {
        auto const r = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        *--p = kDigitPairs[r + 1];
        *--p = kDigitPairs[r];
    }
    if (v >= 10) {
        auto const r = static_cast<std::size_t>(v) * 2;
        *--p = kDigitPairs[r + 1];
        *--p = kDigitPairs[r];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

inline char* write_digits(char* end, u128 v) {
    if (v <= kU64Max) return write_digits(end, static_cast<std::uint64_t>(v));
    // Low chunks of 19 digits in 64-bit arithmetic: one 128-bit division per chunk.
    char* p = end;
    while (v > kU64Max) {
        auto const chunk = static_cast<std::uint64_t>(v % kWideChunk);
        v /= kWideChunk;
        char* const chunk_end = p;
        p = write_digits(p, chunk);
        while (p > chunk_end - kWideChunkDigits) *--p = '0';
    }
    return write_digits(p, static_cast<std::uint64_t>(v));
}

inline void append_uint(std::string& out, u128 v) {
    char buf[40];
    char* const end = buf + sizeof buf;
    char* const p = write_digits(end, v);
    out.append(p, end);
}

// Lays out significant digits (no trailing zeros, or the single digit "0") whose first digit
// has decimal exponent exp10, the way a float's repr does. Writes at p (room for
// digits.size() + 26 characters) and returns the end.
inline char* layout_repr(char* p, bool negative, std::string_view digits, int exp10) {
    if (negative) *p++ = '-';
    auto const n = static_cast<int>(digits.size());
    auto copy = [&](std::string_view part) {
        for (char c : part) *p++ = c;
    };
    if (exp10 >= kReprMinPositionalExp && exp10 <= kReprMaxPositionalExp) {
        if (exp10 < 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = -exp10 - 1; i > 0; --i) *p++ = '0';
            copy(digits);
        } else if (n <= exp10 + 1) {
            copy(digits);
            for (int i = exp10 + 1 - n; i > 0; --i) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        } else {
            copy(digits.substr(0, static_cast<std::size_t>(exp10 + 1)));
            *p++ = '.';
            copy(digits.substr(static_cast<std::size_t>(exp10 + 1)));
        }
        return p;
    }
    *p++ = digits[0];
    if (n > 1) {
        *p++ = '.';
        copy(digits.substr(1));
    }
    *p++ = 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    int const a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) *p++ = '0';
    char buf[8];
    char* const end = buf + sizeof buf;
    char const* first = write_digits(end, static_cast<std::uint64_t>(a));
    copy(std::string_view(first, static_cast<std::size_t>(end - first)));
    return p;
}

inline constexpr std::size_t kMaxNumberText = 48;  // longest text of a double or a fast-path decimal

// The host's repr of a double, written at p (room for kMaxNumberText); returns the end.
inline char* write_double_repr(char* p, double x) {
    if (std::isnan(x)) {
        std::memcpy(p, "nan", 3);
        return p + 3;
    }
    if (std::isinf(x)) {
        std::string_view const t = x < 0 ? "-inf" : "inf";
        std::memcpy(p, t.data(), t.size());
        return p + t.size();
    }
    char buf[64];
    auto const res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // Shortest scientific form: [-]d[.ddd]e(+|-)dd, no trailing zeros in the digits.
    char const* q = buf;
    bool const negative = *q == '-';
    if (negative) ++q;
    char digits[32];
    std::size_t n = 0;
    for (; *q != 'e'; ++q)
        if (*q != '.') digits[n++] = *q;
    ++q;
    int exp10 = 0;
    bool const exp_negative = *q == '-';
    ++q;
    for (; q < res.ptr; ++q) exp10 = exp10 * 10 + (*q - '0');
    return layout_repr(p, negative, std::string_view(digits, n), exp_negative ? -exp10 : exp10);
}

inline void append_double_repr(std::string& out, double x) {
    char buf[kMaxNumberText];
    out.append(buf, write_double_repr(buf, x));
}

inline std::string double_repr(double x) {
    std::string s;
    append_double_repr(s, x);
    return s;
}

// The double nearest to v (the host's float(int)).
inline double to_double(u128 v) {
    if (v <= kU64Max) return static_cast<double>(static_cast<std::uint64_t>(v));
    char buf[48];
    char* const end = buf + sizeof buf - 1;
    *end = '\0';
    return std::strtod(write_digits(end, v), nullptr);
}

// The double nearest to v / 10^d for d >= 0 (the host's int / 10**d, which is correctly rounded).
inline double int_over_pow10(u128 v, std::int64_t d) {
    if (v == 0) return 0.0;
    if (v <= kExactIntLimit && d <= kExactPow10Max)
        return static_cast<double>(static_cast<std::uint64_t>(v)) / kExactPow10[static_cast<std::size_t>(d)];
    // "<v>e-<d>": no decimal point, so the locale cannot change its reading.
    char text[96];
    char digits[48];
    char* const dend = digits + sizeof digits;
    char const* const vfirst = write_digits(dend, v);
    std::size_t n = 0;
    for (char const* q = vfirst; q != dend; ++q) text[n++] = *q;
    text[n++] = 'e';
    text[n++] = '-';
    for (char const* q = write_digits(dend, static_cast<std::uint64_t>(d)); q != dend; ++q) text[n++] = *q;
    text[n] = '\0';
    return std::strtod(text, nullptr);
}

// Correctly rounded double of 10^d for 0 <= d <= 308 (the host's float(10**d)).
inline double pow10_double(std::int64_t d) {
    if (d <= kExactPow10Max) return kExactPow10[static_cast<std::size_t>(d)];
    static std::array<double, kMaxFloatDivisor + 1> const table = [] {
        std::array<double, kMaxFloatDivisor + 1> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            std::string s = "1e" + std::to_string(i);
            t[i] = std::strtod(s.c_str(), nullptr);
        }
        return t;
    }();
    return table[static_cast<std::size_t>(d)];
}

// Text of (negative ? -v : v) / 10**d, the general way: any v, any native d.
TICKWIRE_COLD inline char* write_int_scaled_general(char* p, bool negative, u128 v, std::int64_t d) {
    if (d < 0) {
        double const x = to_double(v) / std::pow(10.0, static_cast<double>(d));
        return write_double_repr(p, negative ? -x : x);
    }
    if (v <= kU64Max && d <= kExactPow10Max) {
        char buf[24];
        char* const end = buf + sizeof buf;
        char* const first = write_digits(end, static_cast<std::uint64_t>(v));
        char const* last = end;
        while (last[-1] == '0') --last;  // v != 0, so a nonzero digit stops this
        auto const n = static_cast<int>(last - first);
        if (n <= kRoundTripDigits)
            return layout_repr(p, negative, std::string_view(first, static_cast<std::size_t>(n)),
                               static_cast<int>(end - first) - 1 - static_cast<int>(d));
    }
    double const x = int_over_pow10(v, d);
    return write_double_repr(p, negative ? -x : x);
}

// The sixteen bytes of t at p, lowest first.
inline void store16(char* p, u128 t) {
    store8(p, static_cast<std::uint64_t>(t));
    store8(p + 8, static_cast<std::uint64_t>(t >> 64));
}

// Text of v / 10**d for 10^8 <= v < 10^16, 0 <= d <= 22: the exact decimal when it has at most
// 15 significant digits. Its digits are built, shifted and stored as one sixteen-character
// register (the arithmetic stays 64-bit).
inline char* write_long_decimal(char* p, bool negative, std::uint64_t v, std::int64_t d) {
    std::uint64_t const high = block8(v / kTenTo8);
    std::uint64_t const low = block8(v % kTenTo8);
    int const n = decimal_length(v);
    // Zero digits at the end of v: in its last eight digits, then in the first eight.
    int const significant = n - 8 + (low != kAsciiZeros ? digits_to_last_nonzero(low) : digits_to_last_nonzero(high) - 8);
    if (significant > kRoundTripDigits) return write_int_scaled_general(p, negative, v, d);
    // The n digits of v as characters 0..n-1 of the register, then zero bytes.
    u128 const text = (static_cast<u128>(low) << 64 | high) >> (8 * (16 - n));
    int const whole = n - static_cast<int>(d);  // digits before the point
    if (whole < kReprMinPositionalExp + 1) {    // whole <= 16 here: never past the positional range
        char digits[16];
        store16(digits, text);
        return layout_repr(p, negative, std::string_view(digits, static_cast<std::size_t>(significant)), whole - 1);
    }
    if (negative) *p++ = '-';
    if (whole > 0) {
        store16(p, text);
        p[whole] = '.';
        p += whole + 1;
        int const fraction = significant - whole;
        if (fraction <= 0) {
            *p++ = '0';
            return p;
        }
        store16(p, text >> (8 * whole));  // whole < significant <= 15 here
        return p + fraction;
    }
    std::memcpy(p, "0.000", 5);  // then the digits over the zeros not needed
    p += 2 - whole;
    store16(p, text);
    return p + significant;
}

// Text of v / 10**d for 0 < v < 10^8 and 1 <= d <= kMaxPointDigits, the prices of most products: the
// eight zero-padded digits with the point put in at its place, then the zeros repr drops taken
// off both ends (the digit before the point and the one after it stay). Every such quotient is
// at least 10^-4: positional. Room: kMaxNumberText.
inline constexpr std::int64_t kMaxPointDigits = 4;

// The same from the eight zero-padded digit characters of v (block8(v)).
TICKWIRE_INLINE char* write_point_chars(char* p, std::uint64_t chars, std::int64_t d) {
    auto const k = static_cast<unsigned>(8 - d);  // digits before the point, zeros included
    std::uint64_t const below = (1ULL << (8 * k)) - 1;
    // The nine characters with the point: the first eight in one word, the last digit (moved out
    // by the point, as k <= 7) alone; shifted as two words, not one 128-bit value (no branch).
    std::uint64_t const first = (chars & below) | static_cast<std::uint64_t>('.') << (8 * k) | (chars & ~below) << 8;
    std::uint64_t const last = chars >> 56;
    std::uint64_t const nonzero = chars ^ kAsciiZeros;
    // Zero characters before the first significant digit, at most k - 1; after the last, at most d - 1.
    auto const lead = static_cast<unsigned>(std::countr_zero(nonzero | 1ULL << (8 * (k - 1)))) & ~7U;
    auto const trail = static_cast<unsigned>(std::countl_zero(nonzero | 1ULL << (8 * k))) / 8;
    store8(p, first >> lead | (last << 1) << (63 - lead));  // lead < 64; a lead of 0 moves nothing in
    store8(p + 8, last >> lead);
    return p + 9 - lead / 8 - trail;
}

TICKWIRE_INLINE char* write_point_decimal(char* p, std::uint64_t v, std::int64_t d) { return write_point_chars(p, block8(v), d); }

// The digits of a value of at most eight digits, from its zero-padded characters (block8(v)).
TICKWIRE_INLINE char* write_digit_chars(char* p, std::uint64_t chars) {
    unsigned const lead = leading_zero_bits(chars);
    store8(p, chars >> lead);
    return p + 8 - lead / 8;
}

// Text of v / 10**d for v < 10^8 given as its eight zero-padded digit characters (block8(v), or
// a record's own digit text) and 0 <= d <= kMaxPointDigits: positional, as repr writes every
// such quotient. Writes 16 bytes at p (room: kMaxNumberText); returns the end.
TICKWIRE_INLINE char* write_scaled_chars(char* p, std::uint64_t chars, std::int64_t d) {
    if (d != 0) return write_point_chars(p, chars, d);
    p = write_digit_chars(p, chars);  // the integer, then ".0"
    p[0] = '.';
    p[1] = '0';
    return p + 2;
}

// Text of (negative ? -v : v) / 10**d for an integer v; d must be int_divisor_is_native.
// A negative d divides by the float 10.0**d, as the host does. Writes at p (room for
// kMaxNumberText) and returns the end.
//
// The common case: 0 < v < 10^8 and 0 <= d <= 22. The text is then the exact decimal
// v * 10^-d itself (at most 8 significant digits), laid out as repr lays it out, from the
// characters held as one eight-character register.
inline char* write_int_scaled(char* p, bool negative, std::uint64_t v, std::int64_t d) {
    if (v == 0) {  // an integer zero has no sign, whatever the exponent
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    if (static_cast<std::uint64_t>(d) > kExactPow10Max) return write_int_scaled_general(p, negative, v, d);
    if (!negative && v < kTenTo8 && d >= 1 && d <= kMaxPointDigits) return write_point_decimal(p, v, d);
    if (v >= kTenTo8) {
        if (v >= kTenTo16) return write_int_scaled_general(p, negative, v, d);
        return write_long_decimal(p, negative, v, d);
    }
    std::uint64_t const chars = block8(v);
    unsigned const lead = leading_zero_bits(chars);
    int const n = 8 - static_cast<int>(lead / 8);
    int const significant = digits_to_last_nonzero(chars) - static_cast<int>(lead / 8);
    std::uint64_t const text = chars >> lead;  // characters 0..n-1, then zero bytes
    int const whole = n - static_cast<int>(d);                  // digits before the point
    if (whole < kReprMinPositionalExp + 1) {
        char buf[8];
        store8(buf, text);
        return layout_repr(p, negative, std::string_view(buf, static_cast<std::size_t>(significant)), whole - 1);
    }
    if (negative) *p++ = '-';
    if (whole > 0) {
        store8(p, text);
        p[whole] = '.';
        p += whole + 1;
        int const fraction = significant - whole;
        // Fraction digits, or the single "0" of an integral value.
        store8(p, fraction > 0 ? text >> (8 * whole) : '0');  // whole < 8 when there is a fraction
        return p + (fraction > 0 ? fraction : 1);
    }
    std::memcpy(p, "0.000", 5);  // then the digits over the zeros not needed
    p += 2 - whole;
    store8(p, text);
    return p + significant;
}

// Text of v / 10**d for d >= 0, the common cases inline (room kMaxNumberText).
TICKWIRE_INLINE char* write_run_price(char* p, std::uint64_t v, std::int64_t d) {
    if (v < kTenTo8 && d >= 0 && d <= kMaxPointDigits) return write_scaled_chars(p, block8(v), d);
    return write_int_scaled(p, false, v, d);
}

inline char* write_int_scaled(char* p, bool negative, u128 v, std::int64_t d) {
    if (v <= kU64Max) return write_int_scaled(p, negative, static_cast<std::uint64_t>(v), d);
    return write_int_scaled_general(p, negative, v, d);
}

inline void append_int_scaled(std::string& out, bool negative, u128 v, std::int64_t d) {
    char buf[kMaxNumberText];
    char* const end = write_int_scaled(buf, negative, v, d);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// ASCII white space as the host's int() and float() strip it around a number.
constexpr bool is_number_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view trim_number_space(std::string_view s) {
    while (!s.empty() && is_number_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_number_space(s.back())) s.remove_suffix(1);
    return s;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer text as the host's int() reads it, for the plain form
// [space] [sign] digits [space]. nullopt: not of that form (the host decides; it may raise).
struct ParsedInt {
    bool negative;
    u128 magnitude;
};

inline constexpr std::size_t kMaxParsedIntDigits = 38;

constexpr std::optional<ParsedInt> parse_int_text(std::string_view s) {
    s = trim_number_space(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > kMaxParsedIntDigits) return std::nullopt;
    // 64-bit steps while every value fits, 128-bit ones only past that.
    std::uint64_t low = 0;
    std::size_t i = 0;
    for (; i < s.size() && i < kMaxU64Digits - 1; ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        low = low * 10 + static_cast<unsigned>(s[i] - '0');
    }
    u128 v = low;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return ParsedInt{negative, v};
}

// A decimal number text as the host's float() reads it, for the plain form
// [space] [sign] (digits [. digits] | . digits) [e [sign] digits] [space].
// nullopt: another form (underscores, inf, nan, out of range...); the host decides.
struct ParsedFloat {
    double value;
    bool exact_integer;  // no point, no exponent and at most 15 significant digits: magnitude is exact
    bool negative;
    std::uint64_t magnitude;
    // From 1 when the text was a point number of at most 15 digits in all, without exponent:
    // its exact value is magnitude / 10**scale. 0 otherwise.
    int scale = 0;
};

inline constexpr int kMaxDecimalDigits = 15;  // digits of a point number read as an exact decimal

// The eight characters at p, first in the lowest byte.
inline std::uint64_t load8(char const* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// What the digit readers below give for a text that is not all digits. They return a plain
// integer, not an optional: a small optional passed through memory costs a stalled load.
inline constexpr std::uint64_t kNotDigits = ~0ULL;

inline constexpr std::uint64_t kHighBits8 = 0x8080'8080'8080'8080ULL;  // bit 7 of every byte

// Whether eight characters (first in the lowest byte) are all digits.
constexpr bool all_digits8(std::uint64_t chars) {
    std::uint64_t const x = chars - kAsciiZeros;  // a byte below '0' borrows: bit 7 set
    constexpr std::uint64_t kPastNine = 0x7676'7676'7676'7676ULL;  // + this sets bit 7 of a byte above 9
    return ((x | (x + kPastNine)) & kHighBits8) == 0;
}

// The value of eight digit characters (first in the lowest byte), or kNotDigits when one is not
// a digit: all eight checked and combined at once, pairs, then quads, then halves.
inline std::uint64_t eight_digits_value(std::uint64_t chars) {
    if (!all_digits8(chars)) return kNotDigits;
    std::uint64_t const x = chars - kAsciiZeros;  // bytes 0..9
    std::uint64_t v = (x * 10 + (x >> 8)) & 0x00FF'00FF'00FF'00FFULL;
    v = (v * 100 + (v >> 16)) & 0x0000'FFFF'0000'FFFFULL;
    return (v * 10'000 + (v >> 32)) & 0xFFFF'FFFFULL;
}

inline constexpr std::size_t kMinWordDigits = 8, kMaxWordDigits = 16;

// A text of 8 to 16 digits and nothing else, read a word at a time; kNotDigits for anything else.
inline std::uint64_t word_digits_value(std::string_view s) {
    std::size_t const n = s.size();
    if (n < kMinWordDigits || n > kMaxWordDigits) return kNotDigits;
    std::uint64_t const last = eight_digits_value(load8(s.data() + n - 8));
    if (last == kNotDigits || n == kMinWordDigits) return last;
    // The first n - 8 characters, behind as many '0' as make eight.
    auto const lead_bits = 8 * (kMaxWordDigits - n);
    std::uint64_t const first = eight_digits_value(load8(s.data()) << lead_bits | (lead_bits ? kAsciiZeros >> (64 - lead_bits) : 0));
    if (first == kNotDigits) return kNotDigits;
    return first * kTenTo8 + last;
}

inline std::optional<ParsedFloat> parse_float_text(std::string_view s) {
    // A fixed-width field of digits (zero-padded) is the rule: no space to trim.
    std::uint64_t v = word_digits_value(s);
    if (v == kNotDigits) {
        std::string_view const t = trim_number_space(s);
        if (t.size() != s.size()) v = word_digits_value(t);  // the same text: not digits again
        s = t;
    }
    if (v < kPow10U64[kRoundTripDigits]) {  // kNotDigits is past it
        auto const m = static_cast<double>(v);  // at most 15 digits: exact
        return ParsedFloat{m, true, false, v};
    }
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::size_t const body = i;
    if (s.size() - body <= kMaxDecimalDigits) {
        // At most 15 digits: every one is kept, exactly, in one pass over digits and a point.
        std::uint64_t decimal = 0;
        std::size_t point_at = s.size();
        for (; i < s.size(); ++i) {
            auto const digit = static_cast<unsigned>(s[i]) - '0';
            if (digit < 10) {
                decimal = decimal * 10 + digit;
            } else if (s[i] == '.' && point_at == s.size()) {
                point_at = i;
            } else {
                break;
            }
        }
        if (i == s.size()) {
            bool const point = point_at != s.size();
            std::size_t const frac_digits = point ? s.size() - point_at - 1 : 0;
            if (s.size() - body == (point ? 1 : 0)) return std::nullopt;  // no digit
            auto const m = static_cast<double>(decimal);  // at most 15 digits: exact
            if (!point) return ParsedFloat{negative ? -m : m, true, negative, decimal};
            if (frac_digits == 0) return ParsedFloat{negative ? -m : m, false, negative, 0};  // "7.": as from_chars reads it
            double const q = m / kExactPow10[frac_digits];  // as below
            return ParsedFloat{negative ? -q : q, false, negative, decimal, static_cast<int>(frac_digits)};
        }
        i = body;  // an exponent, or no number: the whole reading below
    }
    std::size_t int_digits = 0, frac_digits = 0;
    bool point = false, exponent = false;
    std::uint64_t mag = 0;
    int significant = 0;
    for (; i < s.size() && is_digit(s[i]); ++i, ++int_digits) {
        if (significant > 0 || s[i] != '0') ++significant;
        if (significant <= kRoundTripDigits) mag = mag * 10 + static_cast<unsigned>(s[i] - '0');
    }
    std::uint64_t decimal = mag;  // every digit, while there are at most kMaxDecimalDigits
    if (i < s.size() && s[i] == '.') {
        point = true;
        for (++i; i < s.size() && is_digit(s[i]); ++i) {
            ++frac_digits;
            decimal = decimal * 10 + static_cast<unsigned>(s[i] - '0');
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t const exp_first = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == exp_first) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    if (!point && !exponent && significant <= kRoundTripDigits) {
        auto const m = static_cast<double>(mag);
        return ParsedFloat{negative ? -m : m, true, negative, mag};
    }
    if (point && !exponent && frac_digits > 0 && int_digits + frac_digits <= kMaxDecimalDigits) {
        // Both operands exact doubles (below 2^53, and 10^15 at most): one correctly rounded
        // division is the correctly rounded reading of the text.
        double const m = static_cast<double>(decimal) / kExactPow10[frac_digits];
        return ParsedFloat{negative ? -m : m, false, negative, decimal, static_cast<int>(frac_digits)};
    }
    double value = 0;
    auto const res = std::from_chars(s.data() + body, s.data() + s.size(), value, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return ParsedFloat{negative ? -value : value, false, negative, 0};
}

// Text of x / 10**d for a double x; d must be float_divisor_is_native.
inline char* write_float_scaled(char* p, double x, std::int64_t d) {
    double const q = d >= 0 ? pow10_double(d) : std::pow(10.0, static_cast<double>(d));
    return write_double_repr(p, x / q);
}

// Text of a parsed float divided by 10**d (d must be float_divisor_is_native). An exact integer
// over an exact power of ten takes the integer path: one correctly rounded division either way,
// so the same text, without formatting a double.
//
// A point number magnitude / 10**scale is divided as the host divides it, x / 10**d, in two
// roundings. When that quotient is also the double nearest to magnitude / 10**(scale + d), the
// text is the integer path's for that exponent: the same double, without formatting it.
inline char* write_parsed_float_scaled(char* p, ParsedFloat const& f, std::int64_t d) {
    if (f.exact_integer && d >= 0 && d <= kExactPow10Max && f.magnitude != 0)
        return write_int_scaled(p, f.negative, f.magnitude, d);
    if (f.scale > 0 && d >= 0 && d <= kExactPow10Max - f.scale && f.magnitude != 0) {
        double const q = f.value / kExactPow10[static_cast<std::size_t>(d)];
        std::int64_t const e = d + f.scale;
        double const exact = static_cast<double>(f.magnitude) / kExactPow10[static_cast<std::size_t>(e)];
        if ((f.negative ? -exact : exact) == q) return write_int_scaled(p, f.negative, f.magnitude, e);
        return write_double_repr(p, q);
    }
    return write_float_scaled(p, f.value, d);
}

}  // namespace tickwire::core
