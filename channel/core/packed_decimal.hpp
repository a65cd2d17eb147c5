#pragma once
// Packed decimals: two nibbles per byte, high nibble first; the nibble 15 ends the field wherever
// it stands. Nibbles 10 to 14 are not rejected: they pass through as the values 10 to 14 (and as
// the two-character texts "10" to "14").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_bytes.hpp"

namespace tickwire::core {

inline constexpr std::uint8_t kNibbleEnd = 15;

// Calls f(value) for each digit nibble, in order, up to the terminator.
template <class F>
constexpr void for_each_digit(Bytes bytes, F&& f) {
    for (std::uint8_t b : bytes) {
        std::uint8_t const hi = b >> 4, lo = b & 0x0F;
        if (hi == kNibbleEnd) return;
        f(hi);
        if (lo == kNibbleEnd) return;
        f(lo);
    }
}

// Appends the digit text: the decimal text of each digit nibble, concatenated.
template <class Out>
constexpr void append_digit_text(Out& out, Bytes bytes) {
    for_each_digit(bytes, [&](std::uint8_t d) {
        if (d >= 10) {
            out.push_back('1');
            d -= 10;
        }
        out.push_back(static_cast<char>('0' + d));
    });
}

// Digit text of a field of at most N / 4 bytes (every nibble may take two characters), kept on
// the stack: the decoders read such texts as numbers before anything reaches the line.
template <std::size_t N>
struct DigitText {
    std::array<char, N> chars;  // only the first `size` are ever read
    std::size_t size = 0;
    constexpr void push_back(char c) { chars[size++] = c; }
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

template <std::size_t FieldBytes>
using FieldDigits = DigitText<2 * 2 * FieldBytes>;

// The two digit characters of a byte whose nibbles are both 0..9, first character in the low
// byte; 0 for a byte with a nibble of 10 or more (a wide digit or the terminator).
inline constexpr std::array<std::uint16_t, 256> kPlainPairText = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned b = 0; b < t.size(); ++b) {
        unsigned const hi = b >> 4, lo = b & 0x0F;
        if (hi < 10 && lo < 10) t[b] = static_cast<std::uint16_t>(('0' + hi) | ('0' + lo) << 8);
    }
    return t;
}();

// Writes the two characters of a plain byte at p; false (and two characters to overwrite) when
// the byte is not plain.
inline bool write_plain_pair(char* p, std::uint8_t b) {
    std::uint16_t const t = kPlainPairText[b];
    p[0] = static_cast<char>(t & 0xFF);
    p[1] = static_cast<char>(t >> 8);
    return t != 0;
}

// The digit text of a field of plain bytes (every nibble 0..9, so two characters a byte),
// written at p; returns the end, or nullptr when some byte is not plain and the field needs
// append_digit_text. Writes 2 * bytes.size() characters either way.
inline char* write_plain_digits(char* p, Bytes bytes) {
    bool plain = true;
    for (std::uint8_t b : bytes) {
        plain &= write_plain_pair(p, b);
        p += 2;
    }
    return plain ? p : nullptr;
}

// The number a field of plain bytes spells (two digits a byte, no terminator), of up to
// kMaxPlainValueBytes bytes; nullopt for an empty field or one with a byte that is not plain,
// whose digit text must be read the general way.
inline constexpr std::size_t kMaxPlainValueBytes = 8;  // 16 digits: below 2^64

inline std::optional<std::uint64_t> plain_packed_value(Bytes bytes) {
    if (bytes.empty() || bytes.size() > kMaxPlainValueBytes) return std::nullopt;
    std::uint64_t v = 0;
    bool plain = true;
    for (std::uint8_t b : bytes) {
        plain &= kPlainPairText[b] != 0;
        v = v * 100 + (b >> 4) * 10u + (b & 0x0F);
    }
    if (!plain) return std::nullopt;
    return v;
}

inline std::string digit_text(Bytes bytes) {
    std::string s;
    append_digit_text(s, bytes);
    return s;
}

}  // namespace tickwire::core
