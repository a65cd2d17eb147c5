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
