#pragma once
// How the records of each feed are cut out of the byte stream. TCP keeps no write boundaries, so
// a record is taken whole: a fixed-size record once all its bytes are there, a variable-size one
// once its 7-byte head is there and then exactly the body its count implies. The reader asks for
// nothing beyond the current record, so the stream stays aligned for whatever reads it next.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "feed_registry.hpp"
#include "packed_decimal.hpp"
#include "record_bytes.hpp"

namespace tickwire::core {

inline constexpr std::size_t kVarCountAt = 6;
inline constexpr std::size_t kVarGroupSize = 4;
inline constexpr std::size_t kMaxCountByte = 255;
// A format 3 record never exceeds the 256 bytes the server's records are bounded by.
inline constexpr std::size_t kMaxDigitCount = 62;
inline constexpr std::size_t kMaxRecordSize = kVarHeadSize + kVarGroupSize * kMaxCountByte;
static_assert(kVarHeadSize + kVarGroupSize * kMaxDigitCount <= 256);
static_assert(kVarHeadSize + kVarGroupSize * (kMaxDigitCount + 1) > 256);
static_assert(kMaxRecordSize == 1027);

// The largest record a feed can frame.
constexpr std::size_t max_record_size(FeedRule const& r) {
    switch (r.body) {
        case BodyLength::fixed: return r.size;
        case BodyLength::count_byte: return kVarHeadSize + kVarGroupSize * kMaxCountByte;
        case BodyLength::count_digits: return kVarHeadSize + kVarGroupSize * kMaxDigitCount;
    }
    return r.size;
}

// What the bytes at the start of a stream's unread input hold.
enum class CutKind : std::uint8_t {
    need_more,     // not enough bytes yet: `size` is how many the record needs in all, `ready`
                   // how many are worth cutting again for (a marker shows in its first two)
    record,        // a whole record of `size` bytes
    cut_short,     // the peer closed in the middle of a record: its `size` bytes as received
    disconnected,  // nothing more will come (size 0), or a zero sequence number on a feed it ends
                   // (size: the bytes the marker takes, its record's size at most)
    count_empty,   // format 3 count without digits (the host's int('') error); takes the head
    count_too_big, // format 3 count over kMaxDigitCount; takes the head
};

struct Cut {
    CutKind kind;
    std::size_t size;
    std::size_t count = 0;  // the record's count of groups (variable records)
    std::size_t ready = 0;  // need_more: the input size at which the answer may change
};

// Cuts the next record off `input` (the unread bytes, record-aligned). `closed`: the peer has
// closed the connection, so `input` is all there will be. Never asks for a byte beyond the
// current record: a need_more size is the record's head, then the whole record once the head
// gives its length.
constexpr Cut cut_record(FeedRule const& rule, Bytes input, bool closed) {
    std::size_t const have = input.size();
    // No need to wait for the rest of a disconnection marker.
    bool const marker_unseen = !rule.zero_skips && have < kSeqSize;
    if (!rule.zero_skips && have >= kSeqSize && sequence_number(input) == 0)
        return {CutKind::disconnected, have < rule.size ? have : rule.size};
    auto const partial = [&](std::size_t need, std::size_t count) {
        return closed ? Cut{CutKind::cut_short, have, count}
                      : Cut{CutKind::need_more, need, count, marker_unseen ? kSeqSize : need};
    };
    if (have == 0) return closed ? Cut{CutKind::disconnected, 0} : partial(rule.size, 0);
    if (have < rule.size) return partial(rule.size, 0);
    if (rule.body == BodyLength::fixed) return {CutKind::record, rule.size};
    std::uint8_t const count_byte = input[kVarCountAt];
    std::size_t count = 0;
    if (rule.body == BodyLength::count_byte) {
        count = count_byte;
    } else {
        std::size_t digits = 0;
        for_each_digit(Bytes(&input[kVarCountAt], 1), [&](std::uint8_t d) {
            count = count * (d >= 10 ? 100 : 10) + d;
            ++digits;
        });
        if (digits == 0) return {CutKind::count_empty, rule.size};
        if (count > kMaxDigitCount) return {CutKind::count_too_big, rule.size, count};
    }
    std::size_t const whole = kVarHeadSize + kVarGroupSize * count;
    if (have < whole) return partial(whole, count);
    return {CutKind::record, whole, count};
}

}  // namespace tickwire::core
