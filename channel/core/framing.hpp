#pragma once
// How the records of each feed are cut out of the byte stream. TCP keeps no write boundaries, so
// a record is read whole: fixed-size records by asking for what is still missing until the record
// is complete, variable-size records by reading the 7-byte head and then exactly the body that
// its count implies. Nothing beyond the current record is ever requested, so the socket stays
// aligned for whatever reads it next.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "packed_decimal.hpp"
#include "record_bytes.hpp"

namespace tickwire::core {

// In the order the class defines its feed methods.
enum class Feed : std::uint8_t { i080, i020, i030, i060, i021, kbar, f06, f03, f03_tpex, f04, ohl };
inline constexpr std::size_t kFeedCount = 11;

enum class BodyLength : std::uint8_t {
    fixed,          // the whole record has one size
    count_byte,     // head + 4 bytes per unit of byte 6
    count_digits,   // head + 4 bytes per unit of the packed digits of byte 6
};

struct FeedRule {
    std::string_view name;
    std::size_t size;  // fixed size, or head size of a variable record
    BodyLength body;
    bool zero_skips;  // a zero sequence number skips the record instead of ending the stream
};

inline constexpr std::size_t kVarHeadSize = 7;
inline constexpr std::size_t kVarCountAt = 6;
inline constexpr std::size_t kVarGroupSize = 4;
inline constexpr std::size_t kMaxCountByte = 255;
// A format 3 record never exceeds the 256 bytes the server's records are bounded by.
inline constexpr std::size_t kMaxDigitCount = 62;
inline constexpr std::size_t kMaxRecordSize = kVarHeadSize + kVarGroupSize * kMaxCountByte;
static_assert(kVarHeadSize + kVarGroupSize * kMaxDigitCount <= 256);
static_assert(kVarHeadSize + kVarGroupSize * (kMaxDigitCount + 1) > 256);
static_assert(kMaxRecordSize == 1027);

inline constexpr std::array<FeedRule, kFeedCount> kFeedRules{{
    {"i080", 69, BodyLength::fixed, false},
    {"i020", 28, BodyLength::fixed, false},
    {"i030", 23, BodyLength::fixed, false},
    {"i060", 29, BodyLength::fixed, false},
    {"i021", 25, BodyLength::fixed, false},
    {"kbar", 66, BodyLength::fixed, true},
    {"f06", 67, BodyLength::fixed, false},
    {"f03", kVarHeadSize, BodyLength::count_digits, false},
    {"f03_tpex", kVarHeadSize, BodyLength::count_digits, false},
    {"f04", kVarHeadSize, BodyLength::count_byte, false},
    {"ohl", 38, BodyLength::fixed, false},
}};

constexpr FeedRule const& rule_of(Feed f) { return kFeedRules[static_cast<std::size_t>(f)]; }

enum class ReadStep : std::uint8_t {
    need_more,     // receive up to want() more bytes into space()
    record,        // record() is complete, or cut short by the peer's close
    disconnected,  // nothing arrived (closed), or a zero sequence number on a feed it ends
    count_empty,   // format 3 count without digits (the host's int('') error)
    count_too_big, // format 3 count over kMaxDigitCount
};

class RecordFramer {
public:
    explicit RecordFramer(Feed feed) : rule_(rule_of(feed)) { start(); }

    // Begin a new record.
    void start() {
        have_ = 0;
        target_ = rule_.size;
        body_known_ = rule_.body == BodyLength::fixed;
        zero_checked_ = false;
        count_ = 0;
    }

    std::span<std::uint8_t> space() { return {buf_.data() + have_, target_ - have_}; }
    std::size_t want() const { return target_ - have_; }
    std::size_t have() const { return have_; }
    Bytes record() const { return {buf_.data(), have_}; }
    std::size_t count() const { return count_; }  // format 3 count after count_too_big

    // k bytes were received into space() (0: the peer closed the connection).
    ReadStep received(std::size_t k) {
        if (k == 0) return have_ == 0 ? ReadStep::disconnected : ReadStep::record;
        have_ += k;
        if (!zero_checked_ && have_ >= kSeqSize) {
            zero_checked_ = true;
            // No need to wait for the rest of a disconnection marker.
            if (!rule_.zero_skips && sequence_number(record()) == 0) return ReadStep::disconnected;
        }
        if (have_ < target_) return ReadStep::need_more;
        if (!body_known_) {
            body_known_ = true;
            std::uint8_t const count_byte = buf_[kVarCountAt];
            if (rule_.body == BodyLength::count_byte) {
                count_ = count_byte;
            } else {
                std::size_t digits = 0;
                std::size_t value = 0;
                for_each_digit(Bytes(&buf_[kVarCountAt], 1), [&](std::uint8_t d) {
                    value = value * (d >= 10 ? 100 : 10) + d;
                    ++digits;
                });
                if (digits == 0) return ReadStep::count_empty;
                count_ = value;
                if (count_ > kMaxDigitCount) return ReadStep::count_too_big;
            }
            target_ = kVarHeadSize + kVarGroupSize * count_;
            if (have_ < target_) return ReadStep::need_more;
        }
        return ReadStep::record;
    }

private:
    FeedRule const& rule_;
    std::array<std::uint8_t, kMaxRecordSize> buf_{};
    std::size_t have_ = 0, target_ = 0, count_ = 0;
    bool body_known_ = false, zero_checked_ = false;
};

}  // namespace tickwire::core
