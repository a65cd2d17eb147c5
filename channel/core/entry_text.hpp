#pragma once
// Texts of a record's run of entries, each a 3-byte big-endian price scaled by 10^-d and a
// 2-byte big-endian value: "<price>,<value>,". The entries are most of an i080 or f06 line.
//
// All prices of a record share one exponent, so under the avx512 kernel (kernel.hpp) the entries
// are converted side by side, eight to a register: the digits of every price and value at once,
// then each text laid out (point, zeros repr drops, the comma after it) in the same registers.
// What is left per entry is two stores. Under avx2 the digits are made four at a time and laid
// out one entry at a time. Under portable, and for exponents the vector layouts do not cover,
// the entries take the scalar path one at a time; all give the same text.
#include <array>
#include <cstddef>
#include <cstdint>

#include "cpu_features.hpp"
#include "digit_chars.hpp"
#include "kernel.hpp"
#include "number_text.hpp"
#include "record_bytes.hpp"

#if TICKWIRE_X86_VECTORS && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined" register, which its own
// -Wmaybe-uninitialized then reports wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define TICKWIRE_ENTRY_PRAGMAS 1
#endif

namespace tickwire::core {

namespace entries {  // one entry's fields
inline constexpr std::size_t kPriceSize = 3, kValueAt = 3, kValueSize = 2;
inline constexpr std::size_t kSize = kPriceSize + kValueSize;
static_assert(kValueAt == kPriceSize);
}  // namespace entries
// Room for one entry's text: a price, a value, two commas (the stores of both paths included).
inline constexpr std::size_t kEntryTextRoom = kMaxNumberText + kUintRoom + 2;

// Where a record's entries lie: offsets from the start of a window of the record (at most 64
// bytes, so that one load takes all of them), and the bits of each value the text shows.
inline constexpr std::size_t kEntryWindow = 64;
inline constexpr std::size_t kEntryLanes = 8;  // entries per register
inline constexpr std::size_t kMaxEntries = 2 * kEntryLanes;

template <std::size_t N>
struct EntryLayout {
    static_assert(N >= 1 && N <= kMaxEntries);
    static constexpr std::size_t kCount = N;
    std::array<std::uint8_t, N> at;
    std::array<std::uint16_t, N> value_mask;

    constexpr std::size_t window_size() const {
        std::size_t end = 0;
        for (auto a : at) end = a + entries::kSize > end ? a + entries::kSize : end;
        return end;
    }
};

// The first `count` entries of the layout, one at a time.
template <std::size_t N>
char* write_entries_scalar(char* p, EntryLayout<N> const& layout, Bytes window, std::size_t count, std::int64_t d) {
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const at = layout.at[i];
        p = write_run_price(p, read_be<entries::kPriceSize>(window, at), d);
        *p++ = ',';
        p = write_uint(p, read_be<entries::kValueSize>(window, at + entries::kValueAt) & layout.value_mask[i]);
        *p++ = ',';
    }
    return p;
}

#if TICKWIRE_X86_VECTORS

// Byte permutations that gather, from the window, each entry's price or value into the low bytes
// of a 64-bit lane (big-endian to little-endian), and the masks that zero the other bytes.
struct EntryGather {
    alignas(64) std::array<std::uint8_t, kEntryWindow> index[2][2]{};  // [price, value][register]
    std::uint64_t keep[2][2]{};
    alignas(64) std::array<std::uint64_t, kEntryLanes> value_mask[2]{};
};

template <std::size_t N>
constexpr EntryGather make_entry_gather(EntryLayout<N> const& layout) {
    EntryGather g{};
    constexpr std::size_t kWidth[2] = {entries::kPriceSize, entries::kValueSize};
    constexpr std::size_t kAt[2] = {0, entries::kValueAt};
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t const reg = i / kEntryLanes, lane = i % kEntryLanes;
        for (std::size_t kind = 0; kind < 2; ++kind) {
            for (std::size_t b = 0; b < kWidth[kind]; ++b) {
                std::size_t const byte = 8 * lane + b;  // least significant first
                g.index[kind][reg][byte] = static_cast<std::uint8_t>(layout.at[i] + kAt[kind] + kWidth[kind] - 1 - b);
                g.keep[kind][reg] |= 1ULL << byte;
            }
        }
        g.value_mask[reg][lane] = layout.value_mask[i];
    }
    return g;
}

// Trailing zero bits of each lane (every lane nonzero).
TICKWIRE_TARGET_AVX512 inline __m512i countr_zero_x8(__m512i x) {
    __m512i const lowest = _mm512_and_si512(x, _mm512_sub_epi64(_mm512_setzero_si512(), x));
    return _mm512_sub_epi64(_mm512_set1_epi64(63), _mm512_lzcnt_epi64(lowest));
}

// Bits of the zero characters before the first significant digit of each lane, keeping at least
// the character at keep_bit / 8 (leading_zero_bits for eight lanes).
TICKWIRE_TARGET_AVX512 inline __m512i leading_zero_bits_x8(__m512i nonzero, std::uint64_t keep_bit) {
    __m512i const kept = _mm512_or_si512(nonzero, _mm512_set1_epi64(static_cast<long long>(1ULL << keep_bit)));
    return _mm512_and_si512(countr_zero_x8(kept), _mm512_set1_epi64(~7LL));
}

TICKWIRE_TARGET_AVX512 inline __m512i nonzero_x8(__m512i chars) {
    return _mm512_xor_si512(chars, _mm512_set1_epi64(static_cast<long long>(kAsciiZeros)));
}

struct EntryTexts {
    // Per entry: the price text and its comma in two words, the value text and its comma in one,
    // and their lengths.
    alignas(64) std::uint64_t price_low[kMaxEntries], price_high[kMaxEntries], price_len[kMaxEntries];
    alignas(64) std::uint64_t value[kMaxEntries], value_len[kMaxEntries];
};

// Prices of eight lanes over 10**d, 1 <= d <= kMaxPointDigits: the digits with the point put
// in (write_point_decimal's layout), then the comma.
TICKWIRE_TARGET_AVX512 inline void point_texts_x8(__m512i chars, std::int64_t d, std::uint64_t* low, std::uint64_t* high, std::uint64_t* len) {
    auto const k = static_cast<unsigned>(8 - d);  // digits before the point
    __m512i const below = _mm512_set1_epi64(static_cast<long long>((1ULL << (8 * k)) - 1));
    __m512i const first = _mm512_or_si512(
        _mm512_or_si512(_mm512_and_si512(chars, below), _mm512_set1_epi64(static_cast<long long>(std::uint64_t{'.'} << (8 * k)))),
        _mm512_slli_epi64(_mm512_andnot_si512(below, chars), 8));
    __m512i const last = _mm512_srli_epi64(chars, 56);
    __m512i const nonzero = nonzero_x8(chars);
    __m512i const lead = leading_zero_bits_x8(nonzero, 8 * (k - 1));
    __m512i const trail = _mm512_srli_epi64(
        _mm512_lzcnt_epi64(_mm512_or_si512(nonzero, _mm512_set1_epi64(static_cast<long long>(1ULL << (8 * k))))), 3);
    __m512i lo = _mm512_or_si512(_mm512_srlv_epi64(first, lead),
                                 _mm512_sllv_epi64(_mm512_slli_epi64(last, 1), _mm512_sub_epi64(_mm512_set1_epi64(63), lead)));
    __m512i hi = _mm512_srlv_epi64(last, lead);
    __m512i const n = _mm512_sub_epi64(_mm512_sub_epi64(_mm512_set1_epi64(9), _mm512_srli_epi64(lead, 3)), trail);
    // The comma at n, over the zeros dropped from the end: in the low word, else in the high one
    // (a shift of 64 or more, or a negative one, gives nothing).
    __m512i const bits = _mm512_slli_epi64(n, 3);
    __m512i const high_bits = _mm512_sub_epi64(bits, _mm512_set1_epi64(64));
    __m512i const comma = _mm512_set1_epi64(',');
    __m512i const ones = _mm512_set1_epi64(-1);
    lo = _mm512_or_si512(_mm512_andnot_si512(_mm512_sllv_epi64(ones, bits), lo), _mm512_sllv_epi64(comma, bits));
    hi = _mm512_or_si512(_mm512_andnot_si512(_mm512_sllv_epi64(ones, high_bits), hi), _mm512_sllv_epi64(comma, high_bits));
    _mm512_store_si512(low, lo);
    _mm512_store_si512(high, hi);
    _mm512_store_si512(len, _mm512_add_epi64(n, _mm512_set1_epi64(1)));
}

// Prices of eight lanes over 10**0: the integer's digits, then ".0,".
TICKWIRE_TARGET_AVX512 inline void integral_texts_x8(__m512i chars, std::uint64_t* low, std::uint64_t* high, std::uint64_t* len) {
    constexpr std::uint64_t kTail = '.' | std::uint64_t{'0'} << 8 | std::uint64_t{','} << 16;
    constexpr std::uint64_t kTailSize = 3;
    __m512i const lead = leading_zero_bits_x8(nonzero_x8(chars), 56);
    __m512i const bits = _mm512_sub_epi64(_mm512_set1_epi64(64), lead);  // 8 per digit kept
    __m512i const tail = _mm512_set1_epi64(static_cast<long long>(kTail));
    _mm512_store_si512(low, _mm512_or_si512(_mm512_srlv_epi64(chars, lead), _mm512_sllv_epi64(tail, bits)));
    _mm512_store_si512(high, _mm512_srlv_epi64(tail, lead));  // what the low word had no room for
    _mm512_store_si512(len, _mm512_add_epi64(_mm512_srli_epi64(bits, 3), _mm512_set1_epi64(kTailSize)));
}

// Values of eight lanes (< 10^8): the digits, then the comma.
TICKWIRE_TARGET_AVX512 inline void value_texts_x8(__m512i chars, std::uint64_t* text, std::uint64_t* len) {
    __m512i const lead = leading_zero_bits_x8(nonzero_x8(chars), 56);
    __m512i const bits = _mm512_sub_epi64(_mm512_set1_epi64(64), lead);
    _mm512_store_si512(text, _mm512_or_si512(_mm512_srlv_epi64(chars, lead), _mm512_sllv_epi64(_mm512_set1_epi64(','), bits)));
    _mm512_store_si512(len, _mm512_add_epi64(_mm512_srli_epi64(bits, 3), _mm512_set1_epi64(1)));
}

inline constexpr std::int64_t kMaxVectorDivisor = kMaxPointDigits;  // 0 and the point layouts

// The first `count` entries, all side by side. Needs the whole window and 0 <= d <= kMaxVectorDivisor.
TICKWIRE_TARGET_AVX512 inline char* write_entries_x8(char* p, EntryGather const& g, std::size_t regs, Bytes window,
                                              std::size_t count, std::int64_t d) {
    __m512i const data = _mm512_maskz_loadu_epi8(window.size() >= kEntryWindow ? ~0ULL : (1ULL << window.size()) - 1, window.data());
    EntryTexts t;
    for (std::size_t r = 0; r < regs; ++r) {
        __m512i const price = _mm512_maskz_permutexvar_epi8(g.keep[0][r], _mm512_load_si512(g.index[0][r].data()), data);
        __m512i const value = _mm512_and_si512(_mm512_maskz_permutexvar_epi8(g.keep[1][r], _mm512_load_si512(g.index[1][r].data()), data),
                                               _mm512_load_si512(g.value_mask[r].data()));
        std::size_t const at = r * kEntryLanes;
        if (d == 0) {
            integral_texts_x8(avx512_lanes::digit_chars8(price), t.price_low + at, t.price_high + at, t.price_len + at);
        } else {
            point_texts_x8(avx512_lanes::digit_chars8(price), d, t.price_low + at, t.price_high + at, t.price_len + at);
        }
        value_texts_x8(avx512_lanes::digit_chars8(value), t.value + at, t.value_len + at);
    }
    for (std::size_t i = 0; i < count; ++i) {
        store8(p, t.price_low[i]);
        store8(p + 8, t.price_high[i]);
        p += t.price_len[i];
        store8(p, t.value[i]);
        p += t.value_len[i];
    }
    return p;
}

// With AVX2: the digits of four values per register, each text then laid out one at a time.
inline constexpr std::size_t kAvx2Lanes = 4;

template <std::size_t N>
TICKWIRE_TARGET_AVX2 char* write_entries_x4(char* p, EntryLayout<N> const& layout, Bytes window, std::size_t count, std::int64_t d) {
    constexpr std::size_t kRoom = (N + kAvx2Lanes - 1) / kAvx2Lanes * kAvx2Lanes;
    alignas(32) std::uint64_t price[kRoom]{}, value[kRoom]{};
    for (std::size_t i = 0; i < count; ++i) {
        price[i] = read_be<entries::kPriceSize>(window, layout.at[i]);
        value[i] = read_be<entries::kValueSize>(window, layout.at[i] + entries::kValueAt) & layout.value_mask[i];
    }
    for (std::size_t i = 0; i < count; i += kAvx2Lanes) {
        auto* const pv = reinterpret_cast<__m256i*>(price + i);
        auto* const vv = reinterpret_cast<__m256i*>(value + i);
        _mm256_store_si256(pv, avx2_lanes::digit_chars8(_mm256_load_si256(pv)));
        _mm256_store_si256(vv, avx2_lanes::digit_chars8(_mm256_load_si256(vv)));
    }
    for (std::size_t i = 0; i < count; ++i) {
        p = write_scaled_chars(p, price[i], d);
        *p++ = ',';
        p = write_digit_chars(p, value[i]);
        *p++ = ',';
    }
    return p;
}

#endif  // TICKWIRE_X86_VECTORS

// The text of a record's first `count` entries (count <= N) laid out as `layout` says, in the
// window starting at the first; d is the run's exponent (is_run_divisor), `kernel` one this
// processor runs. Room: count * kEntryTextRoom. Returns the end.
template <auto const& Layout>
char* write_entries(char* p, Bytes window, std::size_t count, std::int64_t d, Kernel kernel = active_kernel()) {
#if TICKWIRE_X86_VECTORS
    static constexpr EntryGather kGather = make_entry_gather(Layout);
    static_assert(Layout.window_size() <= kEntryWindow);
    if (d <= kMaxVectorDivisor && window.size() >= Layout.window_size()) {
        switch (kernel) {
            case Kernel::avx512: return write_entries_x8(p, kGather, (count + kEntryLanes - 1) / kEntryLanes, window, count, d);
            case Kernel::avx2: return write_entries_x4(p, Layout, window, count, d);
            case Kernel::portable: break;
        }
    }
#else
    (void)kernel;
#endif
    return write_entries_scalar(p, Layout, window, count, d);
}

}  // namespace tickwire::core

#if defined(TICKWIRE_ENTRY_PRAGMAS)
#pragma GCC diagnostic pop
#endif
