#pragma once
// Strict UTF-8 as the host's decoder accepts it (no overlong forms, no surrogates, nothing past
// U+10FFFF), and code point positions within valid text.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "record_bytes.hpp"

namespace tickwire::core {

// Sixteen bytes at a time where the CPU has the registers for it, the last block overlapping the
// one before (a byte seen twice changes nothing); otherwise eight at a time, then the rest one by
// one.
inline bool is_ascii(Bytes bytes) {
#if defined(__SSE2__)
    constexpr std::size_t kBlock = 16;
    std::size_t const n = bytes.size();
    if (n >= kBlock) {
        auto block = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes.data() + at)); };
        __m128i any = block(n - kBlock);
        for (std::size_t i = 0; i + kBlock <= n; i += kBlock) any = _mm_or_si128(any, block(i));
        return _mm_movemask_epi8(any) == 0;
    }
#endif
    constexpr std::size_t kWord = 8;
    constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080ULL;
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + kWord <= bytes.size(); i += kWord) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, kWord);
        high |= w;
    }
    for (; i < bytes.size(); ++i) high |= bytes[i];
    return (high & kHighBits) == 0;
}

// Length of the valid sequence starting at bytes[i], or 0 when it is not valid.
constexpr std::size_t utf8_sequence_length(Bytes bytes, std::size_t i) {
    std::uint8_t const b0 = bytes[i];
    if (b0 < 0x80) return 1;
    auto cont = [&](std::size_t k, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
        return i + k < bytes.size() && bytes[i + k] >= lo && bytes[i + k] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

constexpr bool is_valid_utf8(Bytes bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t const n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// The three bytes a lone surrogate (U+D800..U+DFFF) takes in the host's surrogatepass encoding.
constexpr bool is_encoded_surrogate(Bytes bytes, std::size_t i) {
    return i + 2 < bytes.size() && bytes[i] == 0xED && bytes[i + 1] >= 0xA0 && bytes[i + 1] <= 0xBF &&
           bytes[i + 2] >= 0x80 && bytes[i + 2] <= 0xBF;
}

// `text` as valid UTF-8: each encoded lone surrogate, and each other byte that starts no valid
// sequence, becomes one U+FFFD.
inline std::string valid_utf8(std::string_view text) {
    Bytes const bytes(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    std::string out;
    out.reserve(text.size() + kReplacementChar.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (std::size_t const n = utf8_sequence_length(bytes, i); n != 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        out.append(kReplacementChar);
        i += is_encoded_surrogate(bytes, i) ? 3 : 1;
    }
    return out;
}

// Byte offset of code point `index` in valid UTF-8 text (the end when it lies past the end).
constexpr std::size_t utf8_offset(std::string_view text, std::size_t index) {
    std::size_t i = 0;
    for (; i < text.size() && index > 0; --index) {
        auto const b = static_cast<std::uint8_t>(text[i]);
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
    return i < text.size() ? i : text.size();
}

// Characters [from, to) of valid UTF-8 text, by code point position.
constexpr std::string_view utf8_slice(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t const a = utf8_offset(text, from);
    std::size_t const b = utf8_offset(text, to);
    return text.substr(a, b - a);
}

}  // namespace tickwire::core
