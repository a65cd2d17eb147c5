#pragma once
// Byte ranges of a received record. A record may arrive short (the peer closed the connection in
// the middle of it); every reader here takes the bytes that are present and treats the rest as
// absent, so a field past the end is empty and an empty integer reads as 0.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

namespace tickwire::core {

using Bytes = std::span<const std::uint8_t>;

// The part of [offset, offset + width) that lies inside the record.
constexpr Bytes field(Bytes rec, std::size_t offset, std::size_t width) {
    if (offset >= rec.size()) return {};
    std::size_t const n = rec.size() - offset < width ? rec.size() - offset : width;
    return rec.subspan(offset, n);
}

// Unsigned big-endian integer of the bytes present (none: 0).
constexpr std::uint64_t read_be(Bytes bytes) {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

constexpr std::uint64_t read_be(Bytes rec, std::size_t offset, std::size_t width) {
    return read_be(field(rec, offset, width));
}

// The same for a field width known at compile time: straight loads when the field is whole.
// Always inline: a decoder reads a score of fields per record, and a large decoder otherwise
// gets a call for each.
template <std::size_t Width>
#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
constexpr std::uint64_t read_be(Bytes rec, std::size_t offset) {
    static_assert(Width >= 1 && Width <= 8);
    constexpr std::size_t kWord = 8;
    if (offset + kWord <= rec.size() && !std::is_constant_evaluated()) {  // one load of the word it starts
        std::uint64_t w;
        std::memcpy(&w, rec.data() + offset, kWord);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        return w >> (8 * (kWord - Width));
    }
    if (offset + Width > rec.size()) return read_be(rec, offset, Width);
    std::uint8_t const* const b = rec.data() + offset;
    return [b]<std::size_t... I>(std::index_sequence<I...>) {
        return ((static_cast<std::uint64_t>(b[I]) << (8 * (Width - 1 - I))) | ...);
    }(std::make_index_sequence<Width>{});
}

// Every record starts with its product's two-byte sequence number; 0 marks a disconnection.
inline constexpr std::size_t kSeqAt = 0;
inline constexpr std::size_t kSeqSize = 2;

constexpr std::uint32_t sequence_number(Bytes rec) {
    return static_cast<std::uint32_t>(read_be(rec, kSeqAt, kSeqSize));
}

}  // namespace tickwire::core
