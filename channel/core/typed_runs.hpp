#pragma once
// Runs of records, column by column. For i020, i080 and f06, the feeds whose records are all
// there is to a row, a run of whole records back to back is decoded a column at a time, with the
// same values decode_typed (core/typed_decode.hpp) gives row by row: no per-value bookkeeping,
// every field one load of the word it starts, and each price column one pass of quotients. f06's
// list of eleven groups is filled a tile at a time: its offsets (eleven items a row) in one
// pass, the struct members' prices and quantities record by record.
//
// Under the avx2 and avx512 kernels (kernel.hpp: runs have no AVX-512 code of their own) the
// times and i080's entries are read four records at a time, f06's groups four at a time, and the
// quotients take two fused multiply-adds instead of a division (fused_quotient); under portable
// one value at a time and divisions. Both give the same columns: the correctly rounded
// v / 10**divisor among them.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "columns.hpp"
#include "cpu_features.hpp"
#include "feeds.hpp"
#include "kernel.hpp"
#include "typed_decode.hpp"

namespace tickwire::core {

inline bool has_runs(Feed feed) { return feed == Feed::i020 || feed == Feed::i080 || feed == Feed::f06; }

// The divisor a run divides every price of a product by, when its integer prices are natively
// scaled with one plain division: int_scaled_double(false, v, d) == double(v) / run_scale(d) for
// every v a 3-byte price can hold (below 2**53, so exact as a double).
inline std::optional<double> run_scale(std::int64_t d) {
    if (d >= 0 && d <= kExactPow10Max) return kExactPow10[static_cast<std::size_t>(d)];
    if (d < 0 && int_divisor_is_native(d)) return std::pow(10.0, static_cast<double>(d));
    return std::nullopt;
}

// The byte of a run record that decode_typed raises for from 0x80 (the side), if it has one.
inline std::optional<std::size_t> run_side_at(Feed feed) {
    switch (feed) {
        case Feed::i020: return i020::kCharAt;
        case Feed::i080: return i080::kCharAt;
        default: return std::nullopt;  // f06: a whole record always decodes
    }
}

// Whether decode_typed takes `rec` (whole, of a feed with runs) without raising: its side is ASCII.
inline bool fits_run(Feed feed, Bytes rec) {
    auto const side = run_side_at(feed);
    return !side || rec[*side] < 0x80;
}

// A product as a run needs it: its code's index in the batch's dictionary, its price divisor
// (run_scale) and that divisor's reciprocal (for fused_quotient).
struct RunProduct {
    RunProduct(std::int32_t code_, double scale_) : code(code_), scale(scale_), inverse(1.0 / scale_) {}
    std::int32_t code;
    double scale, inverse;
};

// The rows of a run being gathered: each row's product, a column each.
struct RunRows {
    NumberBuffer<std::int32_t> codes;
    NumberBuffer<double> scales, inverses;

    std::size_t size() const { return codes.size(); }
    bool empty() const { return codes.empty(); }
    void clear() { resize(0); }
    void push(RunProduct const& p) {
        codes.push_back(p.code);
        scales.push_back(p.scale);
        inverses.push_back(p.inverse);
    }
    // Rows added by resize are unset: the caller sets each one (set) before using them.
    void resize(std::size_t n) {
        codes.resize(n);
        scales.resize(n);
        inverses.resize(n);
    }
    void set(std::size_t row, RunProduct const& p) {
        codes[row] = p.code;
        scales[row] = p.scale;
        inverses[row] = p.inverse;
    }
};

// v / scale, correctly rounded, without a division, for an integer v below 2**24 and a scale
// run_scale gives: q = v * (1/scale) is within about an ulp, the remainder v - q * scale is exact
// in one fused multiply-add, and a second one adds the remainder's share. It equals the division
// for every such v and every divisor run_scale takes (tests/native/run_columns.cpp checks all
// of them). Only for code built with FMA: elsewhere std::fma is a slow library call.
[[gnu::always_inline]] inline double fused_quotient(double v, double scale, double inverse) {
    double const q = v * inverse;
    return std::fma(std::fma(-q, scale, v), inverse, q);
}

namespace typed_detail {

// A field is read as the 8-byte word it starts (f06's groups: two at a time, as the 16 bytes
// the first starts): those bytes must lie inside the memory read. Every record of a run but the
// last has the next record after it; the last is read from a copy with kRunRoom bytes after it.
inline constexpr std::size_t kRunWord = 8, kRunPair = 16, kRunRoom = kRunPair;
inline constexpr std::size_t kMaxRunRecord = std::max({i020::kSize, i080::kSize, f06::kSize});
static_assert(i020::kCharAt + kRunWord <= 2 * i020::kSize && i080::kCharAt + kRunWord <= 2 * i080::kSize);
static_assert(f06::kGroupsAt + f06::kGroupSize * (f06::kGroupCount - 1) + kRunPair <= f06::kSize + kRunRoom);
static_assert(f06::kSize + kRunRoom <= 2 * f06::kSize);

template <std::size_t Width>
[[gnu::always_inline]] inline std::uint64_t word_be(std::uint8_t const* p) {
    static_assert(Width >= 1 && Width <= kRunWord);
    std::uint64_t w;
    std::memcpy(&w, p, kRunWord);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w >> (8 * (kRunWord - Width));
}

// The records of one tile and their products.
struct RunTile {
    std::uint8_t const* first;
    std::size_t n;
    std::int32_t const* codes;
    double const* scales;
    double const* inverses;
};

// hhmmss and ten-thousandths, two digits a byte: the times of i020 and i080.
inline constexpr std::size_t kRunTimeSize = (kClockDigits + kPaddedFraction) / 2;
static_assert(kRunTimeSize == i020::kTimeSize && kRunTimeSize == i080::kTimeSize);

// Microseconds since midnight of a run time read as a number (its kRunTimeSize bytes), in `us`;
// false for one that is not plainly a time of day (time_of_day_us decides those).
[[gnu::always_inline]] inline bool quick_time(std::uint64_t x, std::int64_t& us) {
    constexpr std::uint64_t kSixes = 0x66'6666'6666, kCarries = 0x111'1111'1110, kLowNibbles = 0x0F'0F0F'0F0F;
    // Every nibble a digit (one over 9 carries into the next when 6 is added); then each byte's
    // two digits as one number: hh, mm, ss and the two pairs of the fraction.
    std::uint64_t const pairs = ((x >> 4) & kLowNibbles) * 10 + (x & kLowNibbles);
    auto pair = [&](unsigned k) { return static_cast<std::int64_t>((pairs >> (8 * (kRunTimeSize - 1 - k))) & 0xFF); };
    std::int64_t const hh = pair(0), mm = pair(1), ss = pair(2);
    us = ((hh * kMinutesPerHour + mm) * kSecondsPerMinute + ss) * kMicrosPerSecond + (pair(3) * 100 + pair(4)) * 100;
    return (((x ^ kSixes ^ (x + kSixes)) & kCarries) == 0) & (hh < kHoursPerDay) & (mm < kMinutesPerHour) &
           (ss < kSecondsPerMinute);
}

// The times quick_time leaves, the general way.
[[gnu::noinline, gnu::cold]] inline void odd_times(Column& col, std::int64_t* out, std::int64_t row0, RunTile const& t,
                                                   std::size_t stride, std::size_t at) {
    for (std::size_t i = 0; i < t.n; ++i) {
        std::uint8_t const* p = t.first + stride * i + at;
        std::int64_t us = 0;
        if (quick_time(word_be<kRunTimeSize>(p), us)) {
            out[i] = us;
            continue;
        }
        auto const v = time_of_day_us(Bytes(p, kRunTimeSize), kPaddedFraction);
        out[i] = v.value_or(0);
        if (!v) col.set_null(row0 + static_cast<std::int64_t>(i));
    }
}

#if TICKWIRE_X86_VECTORS
// quick_time of four records at a time into out[0, n); false when some time is not plainly one
// (odd_times then decides them all). In each 64-bit lane the time's bytes in memory order: their
// nibbles checked as digits, each byte made a number 0..99 (hh, mm, ss, then hundredths and
// ten-thousandths of a second), those summed by weights into hundredths of a second since
// midnight (below 2**31) and the last pair, then both scaled to microseconds in 64 bits.
TICKWIRE_TARGET_AVX2_FMA inline bool times_fused(std::int64_t* out, std::uint8_t const* first, std::size_t stride,
                                                    std::size_t n) {
    constexpr std::size_t kLanes = 4;
    constexpr std::int64_t kMicrosPerHundredth = 10'000, kMicrosPerTenThousandth = 100;
    static_assert(kRunTimeSize == 5 && kPaddedFraction == 4);
    __m256i const field = _mm256_set1_epi64x(0xFF'FFFF'FFFF);
    __m256i const low_nibbles = _mm256_set1_epi8(0x0F);
    __m256i const nine = _mm256_set1_epi8(9);
    // The largest hh, mm, ss; fraction pairs and the bytes past the field are never too large.
    __m256i const limits = _mm256_set1_epi64x(0x7F7F'7F7F'7F3B'3B17);
    // hh*60 + mm, ss*100 + hundredths, ten-thousandths; then (hh*60 + mm)*6000 + ss*100 + hundredths.
    __m256i const byte_weights = _mm256_set1_epi64x(0x0000'0001'0164'013C);
    __m256i const word_weights = _mm256_set1_epi64x(0x0000'0001'0001'1770);
    __m256i const hundredth = _mm256_set1_epi64x(kMicrosPerHundredth);
    __m256i const ten_thousandth = _mm256_set1_epi64x(kMicrosPerTenThousandth);
    __m256i odd = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        std::uint8_t const* const p = first + stride * i;
        __m128i const lo = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(p)),
                                              _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + stride)));
        __m128i const hi = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + 2 * stride)),
                                              _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + 3 * stride)));
        __m256i const bytes = _mm256_and_si256(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), field);
        __m256i const ones = _mm256_and_si256(bytes, low_nibbles);
        __m256i const tens = _mm256_and_si256(_mm256_srli_epi64(bytes, 4), low_nibbles);
        __m256i const pairs = _mm256_add_epi8(_mm256_add_epi8(_mm256_slli_epi64(tens, 3), _mm256_slli_epi64(tens, 1)), ones);
        odd = _mm256_or_si256(odd, _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(ones, nine), _mm256_cmpgt_epi8(tens, nine)),
                                                   _mm256_cmpgt_epi8(pairs, limits)));
        __m256i const sums = _mm256_madd_epi16(_mm256_maddubs_epi16(pairs, byte_weights), word_weights);
        __m256i const us = _mm256_add_epi64(_mm256_mul_epu32(sums, hundredth), _mm256_mul_epu32(_mm256_srli_epi64(sums, 32), ten_thousandth));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), us);
    }
    bool plain = _mm256_testz_si256(odd, odd) != 0;
    for (; i < n; ++i) plain &= quick_time(word_be<kRunTimeSize>(first + stride * i), out[i]);
    return plain;
}
#endif

template <Kernel K, std::size_t Stride>
[[gnu::always_inline]] inline void run_times(Column& col, RunTile const& t, std::size_t at) {
    std::int64_t const row0 = col.length();
    std::int64_t* out = col.extend_int(t.n);
    bool plain = true;
#if TICKWIRE_X86_VECTORS
    if constexpr (K == Kernel::avx2) {
        plain = times_fused(out, t.first + at, Stride, t.n);
    } else
#endif
    {
        for (std::size_t i = 0; i < t.n; ++i) plain &= quick_time(word_be<kRunTimeSize>(t.first + Stride * i + at), out[i]);
    }
    if (!plain) [[unlikely]]
        odd_times(col, out, row0, t, Stride, at);
}

template <std::size_t Width, std::size_t Stride>
[[gnu::always_inline]] inline std::int64_t* run_ints(Column& col, RunTile const& t, std::size_t at,
                                                     std::uint64_t mask = ~std::uint64_t{0}) {
    std::int64_t* out = col.extend_int(t.n);
    for (std::size_t i = 0; i < t.n; ++i) out[i] = static_cast<std::int64_t>(word_be<Width>(t.first + Stride * i + at) & mask);
    return out;
}

template <Kernel K, std::size_t Width, std::size_t Stride>
[[gnu::always_inline]] inline double* run_prices(Column& col, RunTile const& t, std::size_t at) {
    static_assert(Width <= 3, "fused_quotient holds for values below 2**24");
    double* out = col.extend_double(t.n);
    for (std::size_t i = 0; i < t.n; ++i) out[i] = static_cast<double>(word_be<Width>(t.first + Stride * i + at));
    // One pass over the column, vectorised.
    if constexpr (K == Kernel::avx2) {
        for (std::size_t i = 0; i < t.n; ++i) out[i] = fused_quotient(out[i], t.scales[i], t.inverses[i]);
    } else {
        for (std::size_t i = 0; i < t.n; ++i) out[i] /= t.scales[i];
    }
    return out;
}

[[gnu::always_inline]] inline void run_codes(Column& col, RunTile const& t) {
    std::int32_t* out = col.extend_codes(t.n);
    std::copy(t.codes, t.codes + t.n, out);
}

// A comma side is null, as the line drops it with its trailing commas (the byte stays under the
// null: Arrow leaves a null's contents unspecified).
template <std::size_t Stride>
[[gnu::always_inline]] inline void run_sides(Column& col, RunTile const& t, std::size_t at) {
    std::int64_t const row0 = col.length();
    char* out = col.extend_chars1(t.n);
    bool comma = false;
    for (std::size_t i = 0; i < t.n; ++i) {
        out[i] = static_cast<char>(t.first[Stride * i + at]);
        comma |= out[i] == ',';
    }
    if (comma) [[unlikely]]
        for (std::size_t i = 0; i < t.n; ++i)
            if (out[i] == ',') col.set_null(row0 + static_cast<std::int64_t>(i));
}

// Records a run decodes column by column at a time: their bytes stay in the first-level cache
// while every column passes over them.
inline constexpr std::size_t kRunTile = 128;

#if TICKWIRE_X86_VECTORS
// The byte shuffles that take two price entries out of each 128-bit lane (a 3-byte big-endian
// price and a 2-byte value after it, the second entry `Second` bytes after the first), each value
// into its own 64-bit lane, little-endian, the rest zero.
struct EntryShuffles {
    __m256i price, value;
};
template <int Second>
[[gnu::always_inline]] TICKWIRE_TARGET_AVX2_FMA inline EntryShuffles entry_shuffles() {
    static_assert(entries::kPriceSize == 3 && entries::kValueAt == 3 && entries::kValueSize == 2 && Second >= 5 && Second <= 11);
    constexpr char kZero = static_cast<char>(0x80);  // a shuffle index that gives 0
    constexpr char S = Second;
    return {_mm256_setr_epi8(2, 1, 0, kZero, kZero, kZero, kZero, kZero, S + 2, S + 1, S, kZero, kZero, kZero, kZero, kZero,  //
                             2, 1, 0, kZero, kZero, kZero, kZero, kZero, S + 2, S + 1, S, kZero, kZero, kZero, kZero, kZero),
            _mm256_setr_epi8(4, 3, kZero, kZero, kZero, kZero, kZero, kZero, S + 4, S + 3, kZero, kZero, kZero, kZero, kZero, kZero,  //
                             4, 3, kZero, kZero, kZero, kZero, kZero, kZero, S + 4, S + 3, kZero, kZero, kZero, kZero, kZero, kZero)};
}

// The four prices `price_shuffle` picks out of `words`, made doubles exactly (2**52 + v, less
// 2**52) and divided by fused_quotient's steps.
[[gnu::always_inline]] TICKWIRE_TARGET_AVX2_FMA inline __m256d shuffled_quotients(__m256i words, __m256i price_shuffle, __m256d scale,
                                                                                 __m256d inverse) {
    constexpr double kTwo52 = 4503599627370496.0;
    __m256i const bits = _mm256_or_si256(_mm256_shuffle_epi8(words, price_shuffle), _mm256_castpd_si256(_mm256_set1_pd(kTwo52)));
    __m256d const v = _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(kTwo52));
    __m256d const q = _mm256_mul_pd(v, inverse);
    return _mm256_fmadd_pd(_mm256_fnmadd_pd(q, scale, v), inverse, q);
}

// i080's twelve entries of four records at a time: each entry's word of each record in one
// register, its price and quantity picked out by byte shuffles (big-endian to little, the rest
// zero), the price made a double exactly (2**52 + v, less 2**52) and divided by fused_quotient's
// steps. Columns `first_col` on: price, quantity, ..., ten book entries then two derived ones;
// the caller nulls the derived ones a record lacks.
TICKWIRE_TARGET_AVX2_FMA inline void i080_entries_fused(RunTile const& t, BatchBuilder& b, std::size_t first_col,
                                                           std::array<double*, i080::kDerivedCount>& derived_prices,
                                                           std::array<std::int64_t*, i080::kDerivedCount>& derived_quantities) {
    using namespace i080;
    constexpr std::size_t kEntries = kEntryCount + kDerivedCount, kLanes = 4;
    std::array<double*, kEntries> price{};
    std::array<std::int64_t*, kEntries> quantity{};
    std::array<std::size_t, kEntries> at{};
    for (std::size_t e = 0; e < kEntries; ++e) {
        price[e] = b.column(first_col + 2 * e).extend_double(t.n);
        quantity[e] = b.column(first_col + 2 * e + 1).extend_int(t.n);
        at[e] = e < kEntryCount ? kEntriesAt + kEntrySize * e : kDerivedAt + kEntrySize * (e - kEntryCount);
    }
    for (std::size_t e = 0; e < kDerivedCount; ++e) {
        derived_prices[e] = price[kEntryCount + e];
        derived_quantities[e] = quantity[kEntryCount + e];
    }
    static_assert(kPriceSize == 3 && kValueAt == 3 && kValueSize == 2);
    // Per 8-byte word (memory order m0 m1 ...): price m0 m1 m2 and quantity m3 m4, big-endian.
    EntryShuffles const shuffles = entry_shuffles<8>();
    __m256i const value_mask = _mm256_set1_epi64x(static_cast<long long>(kValueMask));
    std::size_t const n = t.n;
    // An entry at a time, so that the stores go to two columns at once.
    for (std::size_t e = 0; e < kEntries; ++e) {
        double* const prices = price[e];
        std::int64_t* const values = quantity[e];
        __m256i const mask = e < kEntryCount ? value_mask : _mm256_set1_epi64x(-1);  // a book entry drops its sign bit
        std::uint8_t const* p = t.first + at[e];
        std::size_t i = 0;
        for (; i + kLanes <= n; i += kLanes, p += kLanes * kSize) {
            __m128i const lo = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(p)),
                                                  _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + kSize)));
            __m128i const hi = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + 2 * kSize)),
                                                  _mm_loadl_epi64(reinterpret_cast<__m128i const*>(p + 3 * kSize)));
            __m256i const words = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
            _mm256_storeu_pd(prices + i, shuffled_quotients(words, shuffles.price, _mm256_loadu_pd(t.scales + i), _mm256_loadu_pd(t.inverses + i)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + i), _mm256_and_si256(_mm256_shuffle_epi8(words, shuffles.value), mask));
        }
        for (; i < n; ++i, p += kSize) {
            prices[i] = fused_quotient(static_cast<double>(word_be<kPriceSize>(p)), t.scales[i], t.inverses[i]);
            std::uint64_t const value = word_be<kValueSize>(p + kValueAt);
            values[i] = static_cast<std::int64_t>(e < kEntryCount ? value & kValueMask : value);
        }
    }
}

#endif

// f06's time: hhmmss and microseconds, two digits a byte (its kTimeSize bytes read as a number).
// As quick_time: microseconds since midnight in `us`, false for one that is not plainly a time of
// day.
[[gnu::always_inline]] inline bool quick_time_us(std::uint64_t x, std::int64_t& us) {
    static_assert(f06::kTimeSize == 6 && kFullFraction == 6);
    constexpr std::uint64_t kSixes = 0x6666'6666'6666, kCarries = 0x1'1111'1111'1110, kLowNibbles = 0x0F0F'0F0F'0F0F;
    std::uint64_t const pairs = ((x >> 4) & kLowNibbles) * 10 + (x & kLowNibbles);
    auto pair = [&](unsigned k) { return static_cast<std::int64_t>((pairs >> (8 * (f06::kTimeSize - 1 - k))) & 0xFF); };
    std::int64_t const hh = pair(0), mm = pair(1), ss = pair(2);
    us = ((hh * kMinutesPerHour + mm) * kSecondsPerMinute + ss) * kMicrosPerSecond + (pair(3) * 100 + pair(4)) * 100 + pair(5);
    return (((x ^ kSixes ^ (x + kSixes)) & kCarries) == 0) & (hh < kHoursPerDay) & (mm < kMinutesPerHour) &
           (ss < kSecondsPerMinute);
}

// f06's groups of a tile, the portable way: prices[kGroupCount * i + g] and quantities likewise.
[[gnu::always_inline]] inline void f06_groups(RunTile const& t, double* prices, std::int64_t* quantities) {
    using namespace f06;
    for (std::size_t i = 0; i < t.n; ++i) {
        std::uint8_t const* p = t.first + kSize * i + kGroupsAt;
        double const scale = t.scales[i];
        for (std::size_t g = 0; g < kGroupCount; ++g, p += kGroupSize) {
            prices[kGroupCount * i + g] = static_cast<double>(word_be<kPriceSize>(p)) / scale;
            quantities[kGroupCount * i + g] = static_cast<std::int64_t>(word_be<kValueSize>(p + kValueAt));
        }
    }
}

#if TICKWIRE_X86_VECTORS
// f06's groups of a tile, four at a time: two groups a 128-bit lane (the 16 bytes the first
// starts), their prices and quantities picked out by byte shuffles, the prices divided by
// fused_quotient's steps (shuffled_quotients). A record's last four hold groups 8 to 10 and a fourth value that is no
// group: stored too where the next record's groups overwrite it, left out for the tile's last.
struct F06Four {
    __m256d price;
    __m256i quantity;
};

// Groups g[0] to g[3] from the bytes at g (as f06_groups_fused reads them).
[[gnu::always_inline]] TICKWIRE_TARGET_AVX2_FMA inline F06Four f06_four(std::uint8_t const* g, __m256d scale, __m256d inverse) {
    using namespace f06;
    static_assert(kGroupSize == 5);
    EntryShuffles const shuffles = entry_shuffles<kGroupSize>();
    __m256i const words = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<__m128i const*>(g))),
                                                  _mm_loadu_si128(reinterpret_cast<__m128i const*>(g + 2 * kGroupSize)), 1);
    return {shuffled_quotients(words, shuffles.price, scale, inverse), _mm256_shuffle_epi8(words, shuffles.value)};
}

TICKWIRE_TARGET_AVX2_FMA inline void f06_groups_fused(RunTile const& t, double* prices, std::int64_t* quantities) {
    using namespace f06;
    static_assert(kGroupCount == 11);
    __m256i const first_three = _mm256_setr_epi64x(-1, -1, -1, 0);
    for (std::size_t i = 0; i < t.n; ++i) {
        std::uint8_t const* const g = t.first + kSize * i + kGroupsAt;
        __m256d const scale = _mm256_set1_pd(t.scales[i]);
        __m256d const inverse = _mm256_set1_pd(t.inverses[i]);
        double* const po = prices + kGroupCount * i;
        std::int64_t* const qo = quantities + kGroupCount * i;
        for (std::size_t k = 0; k < 8; k += 4) {
            F06Four const f = f06_four(g + kGroupSize * k, scale, inverse);
            _mm256_storeu_pd(po + k, f.price);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(qo + k), f.quantity);
        }
        F06Four const f = f06_four(g + kGroupSize * 8, scale, inverse);
        if (i + 1 < t.n) {
            _mm256_storeu_pd(po + 8, f.price);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(qo + 8), f.quantity);
        } else {
            _mm256_maskstore_pd(po + 8, first_three, f.price);
            _mm256_maskstore_epi64(reinterpret_cast<long long*>(qo + 8), first_three, f.quantity);
        }
    }
}
#endif

template <Kernel K>
[[gnu::always_inline]] inline void f06_tile(RunTile const& t, BatchBuilder& b) {
    using namespace f06;
    run_codes(b.column(0), t);
    {
        Column& col = b.column(1);
        std::int64_t const row0 = col.length();
        std::int64_t* out = col.extend_int(t.n);
        bool plain = true;
        for (std::size_t i = 0; i < t.n; ++i) plain &= quick_time_us(word_be<kTimeSize>(t.first + kSize * i + kTimeAt), out[i]);
        if (!plain) [[unlikely]]
            for (std::size_t i = 0; i < t.n; ++i) {
                auto const v = time_of_day_us(Bytes(t.first + kSize * i + kTimeAt, kTimeSize), kFullFraction);
                out[i] = v.value_or(0);
                if (!v) col.set_null(row0 + static_cast<std::int64_t>(i));
            }
    }
    run_ints<kCSize, kSize>(b.column(2), t, kCAt);
    Column& groups = b.column(3);
    Column& group = groups.child();
    std::size_t const items = kGroupCount * t.n;
    double* prices = group.child(0).extend_double(items);
    std::int64_t* quantities = group.child(1).extend_int(items);
#if TICKWIRE_X86_VECTORS
    if constexpr (K == Kernel::avx2)
        f06_groups_fused(t, prices, quantities);
    else
#endif
        f06_groups(t, prices, quantities);
    group.end_structs(items);
    groups.end_lists(t.n, kGroupCount);
    std::int64_t* tries = b.column(4).extend_int(t.n);
    for (std::size_t i = 0; i < t.n; ++i) tries[i] = (t.first[kSize * i + kItemsAt] & kTryBit) ? 1 : 0;
}

template <Kernel K>
[[gnu::always_inline]] inline void decode_tile_body(Feed feed, RunTile const& t, BatchBuilder& b) {
    if (feed == Feed::f06) {
        f06_tile<K>(t, b);
        return;
    }
    std::size_t col = 0;
    if (feed == Feed::i020) {
        using namespace i020;
        run_codes(b.column(col++), t);
        run_times<K, kSize>(b.column(col++), t, kTime1At);
        run_times<K, kSize>(b.column(col++), t, kTime2At);
        run_prices<K, kPriceSize, kSize>(b.column(col++), t, kPriceAt);
        run_ints<kDSize, kSize>(b.column(col++), t, kDAt);
        run_ints<1, kSize>(b.column(col++), t, kByteAt);
        for (std::size_t k = 0; k < kIntCount; ++k) run_ints<kIntSize, kSize>(b.column(col++), t, kIntsAt + kIntSize * k);
        run_sides<kSize>(b.column(col++), t, kCharAt);
        return;
    }
    using namespace i080;
    run_codes(b.column(col++), t);
    run_times<K, kSize>(b.column(col++), t, kTimeAt);
    std::array<double*, kDerivedCount> prices{};
    std::array<std::int64_t*, kDerivedCount> quantities{};
    std::size_t const derived_col = col + 2 * kEntryCount;
    std::int64_t const row0 = b.column(derived_col).length();
#if TICKWIRE_X86_VECTORS
    if constexpr (K == Kernel::avx2) {
        i080_entries_fused(t, b, col, prices, quantities);
        col += 2 * (kEntryCount + kDerivedCount);
    } else
#endif
    {
        for (std::size_t e = 0; e < kEntryCount; ++e) {
            std::size_t const at = kEntriesAt + kEntrySize * e;
            run_prices<K, kPriceSize, kSize>(b.column(col++), t, at);
            // The sign bit is dropped: kValueMask keeps the rest whether it is set or not.
            run_ints<kValueSize, kSize>(b.column(col++), t, at + kValueAt, kValueMask);
        }
        for (std::size_t e = 0; e < kDerivedCount; ++e) {
            std::size_t const at = kDerivedAt + kEntrySize * e;
            prices[e] = run_prices<K, kPriceSize, kSize>(b.column(col++), t, at);
            quantities[e] = run_ints<kValueSize, kSize>(b.column(col++), t, at + kValueAt);
        }
    }
    for (std::size_t i = 0; i < t.n; ++i) {
        if (t.first[kSize * i + kDerivedFlagAt] != 0) continue;
        for (std::size_t e = 0; e < kDerivedCount; ++e) {
            prices[e][i] = 0;
            quantities[e][i] = 0;
            b.column(derived_col + 2 * e).set_null(row0 + static_cast<std::int64_t>(i));
            b.column(derived_col + 2 * e + 1).set_null(row0 + static_cast<std::int64_t>(i));
        }
    }
    run_sides<kSize>(b.column(col++), t, kCharAt);
}

inline void decode_tile_portable(Feed feed, RunTile const& t, BatchBuilder& b) { decode_tile_body<Kernel::portable>(feed, t, b); }

#if TICKWIRE_X86_VECTORS
TICKWIRE_TARGET_AVX2_FMA inline void decode_tile_avx2(Feed feed, RunTile const& t, BatchBuilder& b) {
    decode_tile_body<Kernel::avx2>(feed, t, b);
}
#endif

inline void decode_tile(Kernel kernel, Feed feed, RunTile const& t, BatchBuilder& b) {
#if TICKWIRE_X86_VECTORS
    if (kernel >= Kernel::avx2) {
        decode_tile_avx2(feed, t, b);
        return;
    }
#endif
    (void)kernel;
    decode_tile_portable(feed, t, b);
}

}  // namespace typed_detail

// Decodes the records of `rows` (of `feed`, has_runs, each fits_run), lying back to back from
// `first`, into as many rows of `b`, under `kernel` (one this processor runs).
inline void decode_run(Feed feed, std::uint8_t const* first, RunRows const& rows, BatchBuilder& b,
                       Kernel kernel = active_kernel()) {
    using namespace typed_detail;
    std::size_t const n = rows.size();
    if (n == 0) return;
    std::size_t const stride = rule_of(feed).size;
    auto tile = [&](std::uint8_t const* at, std::size_t from, std::size_t count) {
        decode_tile(kernel, feed, RunTile{at, count, rows.codes.data() + from, rows.scales.data() + from, rows.inverses.data() + from}, b);
    };
    std::size_t const body = n - 1;  // read in place
    for (std::size_t at = 0; at < body; at += kRunTile) tile(first + stride * at, at, std::min(kRunTile, body - at));
    std::array<std::uint8_t, kMaxRunRecord + kRunRoom> last{};
    std::memcpy(last.data(), first + stride * body, stride);
    tile(last.data(), body, 1);
    b.end_rows(n);
}

}  // namespace tickwire::core
