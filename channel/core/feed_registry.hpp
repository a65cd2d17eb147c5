#pragma once
// The feed registry: every fact about a feed that more than one place needs (method name, record
// size, how the body length is found, what a zero sequence number does, whether the line uses the
// product code, the method's docstring). The bindings, the fuzz targets, the benchmarks and the
// Python tooling (through the module's `_feed_rules`) all read it from here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tickwire::core {

// In the order the class defines its feed methods.
enum class Feed : std::uint8_t { i080, i020, i030, i060, i021, kbar, f06, f03, f03_tpex, f04, ohl, count_ };
inline constexpr std::size_t kFeedCount = static_cast<std::size_t>(Feed::count_);

enum class BodyLength : std::uint8_t {
    fixed,          // the whole record has one size
    count_byte,     // head + 4 bytes per unit of byte 6
    count_digits,   // head + 4 bytes per unit of the packed digits of byte 6
};

inline constexpr std::string_view body_length_name(BodyLength b) {
    switch (b) {
        case BodyLength::fixed: return "fixed";
        case BodyLength::count_byte: return "count_byte";
        case BodyLength::count_digits: return "count_digits";
    }
    return "";
}

struct FeedRule {
    Feed feed;
    std::string_view name;
    std::size_t size;  // fixed size, or head size of a variable record
    BodyLength body;
    bool zero_skips;  // a zero sequence number skips the record instead of ending the stream
    bool uses_code;   // the line carries the product code (f03 lines carry none)
    std::string_view doc;
};

inline constexpr std::size_t kVarHeadSize = 7;

inline constexpr std::array<FeedRule, kFeedCount> kFeedRules{{
    {Feed::i080, "i080", 69, BodyLength::fixed, false, true,
     "I080 stream: one line per 69-byte record (time, ten entries, optional derived entries, code)."},
    {Feed::i020, "i020", 28, BodyLength::fixed, false, true,
     "I020 stream: one line per 28-byte record (two times, price, quantities, code)."},
    {Feed::i030, "i030", 23, BodyLength::fixed, false, true,
     "I030 stream: one line per 23-byte record (time and four packed numbers)."},
    {Feed::i060, "i060", 29, BodyLength::fixed, false, true,
     "I060 stream: one line per 29-byte record (time, item map and the fields it flags)."},
    {Feed::i021, "i021", 25, BodyLength::fixed, false, true,
     "I021 stream: one line per 25-byte record (three signed prices and a time)."},
    {Feed::kbar, "kbar", 66, BodyLength::fixed, true, true,
     "K-bar stream: one line per 66-byte text record; zero-sequence records are skipped."},
    {Feed::f06, "f06", 67, BodyLength::fixed, false, true,
     "Format 6 stream: one line per 67-byte record (time, integer, eleven price groups, flag)."},
    {Feed::f03, "f03", kVarHeadSize, BodyLength::count_digits, false, false,
     "Format 3 stream: one line per record of type 01 (date, count and the values in hundredths)."},
    {Feed::f03_tpex, "f03_tpex", kVarHeadSize, BodyLength::count_digits, false, false,
     "Format 3 stream: one line per record of type 02 (date, count and the values in hundredths)."},
    {Feed::f04, "f04", kVarHeadSize, BodyLength::count_byte, false, true,
     "Format 4 stream: one line per record (date, type and the packed groups as digit texts)."},
    {Feed::ohl, "ohl", 38, BodyLength::fixed, false, true,
     "OHL stream: one line per 38-byte record (time and three text prices)."},
}};

// The table is indexed by the enum: every entry must sit at its own enumerator's place.
constexpr bool registry_in_enum_order() {
    for (std::size_t i = 0; i < kFeedCount; ++i)
        if (static_cast<std::size_t>(kFeedRules[i].feed) != i) return false;
    return true;
}
static_assert(registry_in_enum_order());

constexpr FeedRule const& rule_of(Feed f) { return kFeedRules[static_cast<std::size_t>(f)]; }

}  // namespace tickwire::core
