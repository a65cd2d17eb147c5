#pragma once
// Scaled price texts straight from a price written as digit characters (the K-bar record's
// zero-padded fields): the characters already are the digits of the text, so they are moved into
// place in a register instead of being read as a number and written back.
#include <bit>
#include <cstdint>
#include <cstring>

#include "number_text.hpp"

namespace tickwire::core {

inline constexpr std::uint64_t kHighBits8 = 0x8080'8080'8080'8080ULL;
inline constexpr std::uint64_t kPastNine8 = 0x7676'7676'7676'7676ULL;  // + this sets bit 7 of a byte above 9

// Whether eight characters (first in the lowest byte) are all digits.
constexpr bool all_digits8(std::uint64_t chars) {
    std::uint64_t const x = chars - kAsciiZeros;  // a byte below '0' borrows: bit 7 set
    return ((x | (x + kPastNine8)) & kHighBits8) == 0;
}

// Exponents write_digit_chars_scaled takes.
inline constexpr std::int64_t kMaxCharsDivisor = 4;

// Text of v / 10**d, v the value of eight digit characters (zero-padded, first in the lowest
// byte), 0 <= d <= kMaxCharsDivisor: positional, as repr writes any such quotient (it is 0 or at
// least 10^-4, and below 10^8). The zeros repr drops are taken off both ends; the digit before
// the point and one after it stay. Writes 16 bytes at p (room: kMaxNumberText); returns the end.
TICKWIRE_INLINE char* write_digit_chars_scaled(char* p, std::uint64_t chars, std::int64_t d) {
    std::uint64_t const nonzero = chars ^ kAsciiZeros;
    if (d == 0) {  // all eight digits before the point, then ".0"
        auto const lead = static_cast<unsigned>(std::countr_zero(nonzero | 1ULL << 56)) & ~7U;
        store8(p, chars >> lead);
        p += 8 - lead / 8;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    auto const k = static_cast<unsigned>(8 - d);  // digits before the point, zeros included
    std::uint64_t const below = (1ULL << (8 * k)) - 1;
    // The nine characters with the point: the first eight in one word, the last digit (moved out
    // by the point, as k <= 7) alone.
    std::uint64_t const first = (chars & below) | static_cast<std::uint64_t>('.') << (8 * k) | (chars & ~below) << 8;
    std::uint64_t const last = chars >> 56;
    // Zeros before the first significant digit, at most k - 1; after the last, at most d - 1.
    auto const lead = static_cast<unsigned>(std::countr_zero(nonzero | 1ULL << (8 * (k - 1)))) & ~7U;
    auto const trail = static_cast<unsigned>(std::countl_zero(nonzero | 1ULL << (8 * k))) / 8;
    store8(p, first >> lead | (last << 1) << (63 - lead));  // lead < 64; a lead of 0 moves nothing in
    store8(p + 8, last >> lead);
    return p + 9 - lead / 8 - trail;
}

}  // namespace tickwire::core
