#pragma once
// The feed registry: every fact about a feed that more than one place needs (method name, record
// size, how the body length is found, what a zero sequence number does, whether the line uses the
// product code and in what form, the method's docstring, the fields of its line, the field that
// carries the record's time of day, its constant fields and its record type). The bindings, the fuzz targets, the benchmarks and the
// Python tooling (through the module's `_feed_rules`) all read it from here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "feed_fields.hpp"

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
    std::span<FieldSpec const> fields;
    std::string_view event_time;  // the field with the record's time of day; empty: none
    CodeForm code_form = CodeForm::as_is;
    std::span<ConstantField const> constants = {};
    std::string_view record_type = {};  // the record type text that yields a line; empty: any
};

inline constexpr std::size_t kVarHeadSize = 7;

inline constexpr std::array<FeedRule, kFeedCount> kFeedRules{{
    {Feed::i080, "i080", 69, BodyLength::fixed, false, true,
     "I080 stream: one line per 69-byte record (time, ten entries, optional derived entries, code).",
     fields::kI080, "time"},
    {Feed::i020, "i020", 28, BodyLength::fixed, false, true,
     "I020 stream: one line per 28-byte record (two times, price, quantities, code).",
     fields::kI020, "match_time"},
    {Feed::i030, "i030", 23, BodyLength::fixed, false, true,
     "I030 stream: one line per 23-byte record (time and four packed numbers).",
     fields::kI030, "time", CodeForm::no_leading_zeros, fields::kI030Constants},
    {Feed::i060, "i060", 29, BodyLength::fixed, false, true,
     "I060 stream: one line per 29-byte record (time, item map and the fields it flags).",
     fields::kI060, "time", CodeForm::no_trailing_x, fields::kI060Constants},
    {Feed::i021, "i021", 25, BodyLength::fixed, false, true,
     "I021 stream: one line per 25-byte record (three signed prices and a time).",
     fields::kI021, "time"},
    {Feed::kbar, "kbar", 66, BodyLength::fixed, true, true,
     "K-bar stream: one line per 66-byte text record; zero-sequence records are skipped.",
     fields::kKbar, ""},
    {Feed::f06, "f06", 67, BodyLength::fixed, false, true,
     "Format 6 stream: one line per 67-byte record (time, integer, eleven price groups, flag).",
     fields::kF06, "time"},
    {Feed::f03, "f03", kVarHeadSize, BodyLength::count_digits, false, false,
     "Format 3 stream: one line per record of type 01 (date, count and the values in hundredths).",
     fields::kF03, "", CodeForm::as_is, {}, "01"},
    {Feed::f03_tpex, "f03_tpex", kVarHeadSize, BodyLength::count_digits, false, false,
     "Format 3 stream: one line per record of type 02 (date, count and the values in hundredths).",
     fields::kF03, "", CodeForm::as_is, {}, "02"},
    {Feed::f04, "f04", kVarHeadSize, BodyLength::count_byte, false, true,
     "Format 4 stream: one line per record (date, type and the packed groups as digit texts).",
     fields::kF04, ""},
    {Feed::ohl, "ohl", 38, BodyLength::fixed, false, true,
     "OHL stream: one line per 38-byte record (time and three text prices).",
     fields::kOhl, "time"},
}};

// The table is indexed by the enum: every entry must sit at its own enumerator's place.
constexpr bool registry_in_enum_order() {
    for (std::size_t i = 0; i < kFeedCount; ++i)
        if (static_cast<std::size_t>(kFeedRules[i].feed) != i) return false;
    return true;
}
static_assert(registry_in_enum_order());

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);
constexpr std::size_t field_index(std::span<FieldSpec const> fields, std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == name) return i;
    return kNoField;
}

constexpr FieldSpec const* field_named(std::span<FieldSpec const> fields, std::string_view name) {
    for (FieldSpec const& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// What the tables promise their readers: names users can write unquoted (a flattened member's
// name adds only digits and "_"), a code field exactly when the line carries the code, an event
// time that is a time field, constants that are integer fields of the line.
constexpr bool fields_well_formed(FeedRule const& r) {
    for (FieldSpec const& f : r.fields) {
        if (!is_identifier(f.name)) return false;
        bool const group = f.type == FieldType::group;
        if (group != (f.columns != GroupColumns::none) || group == f.members.empty()) return false;
        if (group && !is_identifier(f.item)) return false;
        for (FieldSpec const& m : f.members)
            if (!is_identifier(m.name) || m.type == FieldType::group) return false;
    }
    // (by index: GCC's sanitizer builds cannot compare a static's address with null at
    // compile time)
    if (r.uses_code != (field_index(r.fields, kCodeField) != kNoField)) return false;
    if (!r.event_time.empty()) {
        std::size_t const t = field_index(r.fields, r.event_time);
        if (t == kNoField || r.fields[t].type != FieldType::time) return false;
    }
    for (ConstantField const& c : r.constants) {
        std::size_t const f = field_index(r.fields, c.name);
        if (f == kNoField || r.fields[f].type != FieldType::integer) return false;
    }
    return true;
}

constexpr bool all_fields_well_formed() {
    for (FeedRule const& r : kFeedRules)
        if (!fields_well_formed(r)) return false;
    return true;
}
static_assert(all_fields_well_formed());

constexpr FeedRule const& rule_of(Feed f) { return kFeedRules[static_cast<std::size_t>(f)]; }

}  // namespace tickwire::core
