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

inline constexpr int kReprMinPositionalExp = -4;
inline constexpr int kReprMaxPositionalExp = 15;
inline constexpr int kRoundTripDigits = 15;  // decimals this short survive a trip through a double
inline constexpr int kExactPow10Max = 22;    // 10^0 .. 10^22 are exact doubles
inline constexpr std::uint64_t kRoundTripLimit = 1'000'000'000'000'000ULL;  // 10^15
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

// Decimal digits of v into the end of buf; returns the first digit.
inline char* write_digits(char* end, u128 v) {
    char* p = end;
    if (v <= std::numeric_limits<std::uint64_t>::max()) {
        auto w = static_cast<std::uint64_t>(v);
        while (w >= 100) {
            auto const r = static_cast<std::size_t>(w % 100) * 2;
            w /= 100;
            *--p = kDigitPairs[r + 1];
            *--p = kDigitPairs[r];
        }
        if (w >= 10) {
            auto const r = static_cast<std::size_t>(w) * 2;
            *--p = kDigitPairs[r + 1];
            *--p = kDigitPairs[r];
        } else {
            *--p = static_cast<char>('0' + w);
        }
        return p;
    }
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return p;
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
    char const* first = write_digits(end, static_cast<unsigned>(a));
    copy(std::string_view(first, static_cast<std::size_t>(end - first)));
    return p;
}

inline void layout_repr(std::string& out, bool negative, std::string_view digits, int exp10) {
    char buf[96];
    char* const end = layout_repr(buf, negative, digits, exp10);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// The host's repr of a double.
inline void append_double_repr(std::string& out, double x) {
    if (std::isnan(x)) {
        out.append("nan");
        return;
    }
    if (std::isinf(x)) {
        out.append(x < 0 ? "-inf" : "inf");
        return;
    }
    char buf[64];
    auto const res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // Shortest scientific form: [-]d[.ddd]e(+|-)dd, no trailing zeros in the digits.
    char const* p = buf;
    bool const negative = *p == '-';
    if (negative) ++p;
    char digits[32];
    std::size_t n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    ++p;
    int exp10 = 0;
    bool const exp_negative = *p == '-';
    ++p;
    for (; p < res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
    layout_repr(out, negative, std::string_view(digits, n), exp_negative ? -exp10 : exp10);
}

inline std::string double_repr(double x) {
    std::string s;
    append_double_repr(s, x);
    return s;
}

// The double nearest to v (the host's float(int)).
inline double to_double(u128 v) {
    if (v <= std::numeric_limits<std::uint64_t>::max()) return static_cast<double>(static_cast<std::uint64_t>(v));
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
    for (char const* q = write_digits(dend, static_cast<u128>(d)); q != dend; ++q) text[n++] = *q;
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

inline constexpr std::size_t kMaxNumberText = 48;  // longest text of a double or a fast-path decimal

// The host's repr of a double, written at p (room for kMaxNumberText); returns the end.
inline char* write_double_repr(char* p, double x) {
    std::string s;
    append_double_repr(s, x);
    for (char c : s) *p++ = c;
    return p;
}

// Text of (negative ? -v : v) / 10**d for an integer v; d must be int_divisor_is_native.
// A negative d divides by the float 10.0**d, as the host does. Writes at p (room for
// kMaxNumberText) and returns the end.
inline char* write_int_scaled(char* p, bool negative, u128 v, std::int64_t d) {
    if (v == 0) {  // an integer zero has no sign, whatever the exponent
        *p++ = '0';
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    if (d < 0) {
        double const x = to_double(v) / std::pow(10.0, static_cast<double>(d));
        return write_double_repr(p, negative ? -x : x);
    }
    if (v < kRoundTripLimit && d <= kExactPow10Max) {
        // The common case: the exact decimal itself, positional when its point falls within
        // the digits' reach of repr's positional range.
        char buf[24];
        char* const end = buf + sizeof buf;
        char* const first = write_digits(end, v);
        auto const len = static_cast<int>(end - first);
        int const whole = len - static_cast<int>(d);  // digits before the point
        if (whole >= kReprMinPositionalExp + 1) {
            char const* last = end;
            while (last[-1] == '0') --last;  // v != 0, so a nonzero digit stops this
            if (negative) *p++ = '-';
            char const* q = first;
            if (whole > 0) {
                for (int i = 0; i < whole; ++i) *p++ = *q++;
                *p++ = '.';
                if (q >= last) {
                    *p++ = '0';
                    return p;
                }
            } else {
                *p++ = '0';
                *p++ = '.';
                for (int i = whole; i < 0; ++i) *p++ = '0';
            }
            while (q < last) *p++ = *q++;
            return p;
        }
    }
    if (v <= std::numeric_limits<std::uint64_t>::max() && d <= kExactPow10Max) {
        char buf[24];
        char* const end = buf + sizeof buf;
        char* const first = write_digits(end, v);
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
    u128 v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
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
};

inline std::optional<ParsedFloat> parse_float_text(std::string_view s) {
    s = trim_number_space(s);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::size_t const body = i;
    std::size_t int_digits = 0, frac_digits = 0;
    bool point = false, exponent = false;
    std::uint64_t mag = 0;
    int significant = 0;
    for (; i < s.size() && is_digit(s[i]); ++i, ++int_digits) {
        if (significant > 0 || s[i] != '0') ++significant;
        if (significant <= kRoundTripDigits) mag = mag * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (i < s.size() && s[i] == '.') {
        point = true;
        for (++i; i < s.size() && is_digit(s[i]); ++i) ++frac_digits;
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
inline char* write_parsed_float_scaled(char* p, ParsedFloat const& f, std::int64_t d) {
    if (f.exact_integer && d >= 0 && d <= kExactPow10Max && f.magnitude != 0)
        return write_int_scaled(p, f.negative, f.magnitude, d);
    return write_float_scaled(p, f.value, d);
}

}  // namespace tickwire::core
