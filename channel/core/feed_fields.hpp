#pragma once
// The fields of every feed's line, in line order: name, type, meaning, the item-map bit that
// flags an optional one, and the shape of a repeated group. The batch schemas are built from
// these tables and the Python tooling reads them through the module's `_feed_rules`, so a field
// is declared here and nowhere else.
//
// Every name a user sees is an SQL identifier ([a-z_][a-z0-9_]*): a member of a group that is
// flattened (batch columns, and the names Feed.split gives every group) is named
// <item><i>_<member>, or <item><i> for a group of one member (entry0_price, value3).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tickwire::core {

enum class FieldType : std::uint8_t {
    integer,  // decimal digits, leading zeros may stay
    price,    // a decimal number with a point, possibly signed
    time,     // a time of day
    date,     // a six-digit date text
    text,     // anything else
    bytes,    // raw bytes; the line shows them as a bytes literal
    group,    // a run of member fields, repeated
};

inline constexpr std::string_view field_type_name(FieldType t) {
    switch (t) {
        case FieldType::integer: return "integer";
        case FieldType::price: return "price";
        case FieldType::time: return "time";
        case FieldType::date: return "date";
        case FieldType::text: return "text";
        case FieldType::bytes: return "bytes";
        case FieldType::group: return "repeated group";
    }
    return "";
}

// How a group's members become batch columns.
enum class GroupColumns : std::uint8_t {
    none,  // not a group
    flat,  // one column per member and repetition, named as the line's texts
    list,  // one list column: of the member, or of a struct of the members (named by the item)
};

inline constexpr int kNoFlag = -1;
inline constexpr std::size_t kAsOftenAsTheLineHolds = 0;

struct FieldSpec {
    std::string_view name;
    FieldType type;
    std::string_view doc;
    int flag_bit = kNoFlag;  // present only when this bit of the line's item map is set
    // A group:
    std::string_view item = {};  // one repetition's name
    std::size_t repeat = kAsOftenAsTheLineHolds;
    bool optional = false;  // there whole or missing (the line's length tells)
    GroupColumns columns = GroupColumns::none;
    std::span<FieldSpec const> members = {};
};

// A field whose value is the same in every line.
struct ConstantField {
    std::string_view name;
    std::int64_t value;
};

// How a feed's line shows the product code.
enum class CodeForm : std::uint8_t { as_is, no_trailing_x, no_leading_zeros };

inline constexpr std::string_view code_form_name(CodeForm f) {
    switch (f) {
        case CodeForm::as_is: return "as is";
        case CodeForm::no_trailing_x: return "trailing X removed";
        case CodeForm::no_leading_zeros: return "leading zeros removed";
    }
    return "";
}

// The product code as a line of that form shows it.
constexpr std::string_view shown_code(CodeForm form, std::string_view code) {
    if (form == CodeForm::no_trailing_x)
        while (!code.empty() && code.back() == 'X') code.remove_suffix(1);
    if (form == CodeForm::no_leading_zeros)
        while (!code.empty() && code.front() == '0') code.remove_prefix(1);
    return code;
}

inline constexpr std::string_view kCodeField = "code";
// The field whose bits say which flagged fields a line has (i060).
inline constexpr std::string_view kItemMapField = "item_map";

// The constants as the line writes them: each value followed by ",".
struct ConstantText {
    static constexpr std::size_t kRoom = 32;
    char text[kRoom]{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {text, size}; }
};

constexpr ConstantText constant_text(std::span<ConstantField const> constants) {
    ConstantText out;
    for (ConstantField const& c : constants) {
        char digits[20]{};
        std::size_t n = 0;
        for (std::int64_t v = c.value; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        while (n > 0) out.text[out.size++] = digits[--n];
        out.text[out.size++] = ',';
    }
    return out;
}

namespace fields {

using T = FieldType;

inline constexpr std::string_view kTime4 = "hh:mm:ss and ten-thousandths of a second, written with 00 after them";
inline constexpr std::string_view kScaled = "divided by ten to the power of the product's exponent";

inline constexpr FieldSpec kCode{kCodeField, T::text, "The product code, as the product table gives it."};

inline constexpr FieldSpec kI080Entry[] = {
    {"price", T::price, "The entry's three-byte price, divided by ten to the power of the product's exponent."},
    {"value", T::integer, "The entry's two-byte value without bit 15, a flag that never shows."},
};
inline constexpr FieldSpec kI080Derived[] = {
    {"price", T::price, "The derived entry's three-byte price, divided by ten to the power of the product's exponent."},
    {"value", T::integer, "The derived entry's two-byte value, all 16 bits."},
};
inline constexpr FieldSpec kI080[] = {
    kCode,
    {"time", T::time, "Time of the record: hh:mm:ss and ten-thousandths of a second, written with 00 after them."},
    {.name = "entries", .type = T::group, .doc = "The ten price and value entries, in record order.",
     .item = "entry", .repeat = 10, .columns = GroupColumns::flat, .members = kI080Entry},
    {.name = "derived", .type = T::group,
     .doc = "The two derived price and value entries, present when the record's derived-entries flag is not 0.",
     .item = "derived", .repeat = 2, .optional = true, .columns = GroupColumns::flat, .members = kI080Derived},
    {"side", T::text, "The one character of the record's last byte."},
};

inline constexpr FieldSpec kI020[] = {
    kCode,
    {"match_time", T::time, "When the trade was matched (the record's first time): hh:mm:ss and ten-thousandths of a second, written with 00 after them."},
    {"send_time", T::time, "When the record was sent (its second time): hh:mm:ss and ten-thousandths of a second, written with 00 after them."},
    {"price", T::price, "The trade's price: three bytes divided by ten to the power of the product's exponent."},
    {"volume", T::integer, "The trade's volume: the two-byte integer that follows the price, unscaled."},
    {"matches", T::integer, "The number of matches the trade took: the one-byte integer that precedes the price in the record."},
    {"total_volume", T::integer, "The product's running total volume, this trade's included (the first of three three-byte running totals, unscaled)."},
    {"buy_count", T::integer, "The product's running count of trades on the buy side (the second of three three-byte running totals, unscaled)."},
    {"sell_count", T::integer, "The product's running count of trades on the sell side (the third of three three-byte running totals, unscaled)."},
    {"side", T::text, "The trade's side: the one character of the record's last byte (B for a buy, S for a sell)."},
};

inline constexpr ConstantField kI030Constants[] = {{"const_0", 0}, {"const_2", 2}, {"const_36", 36}};
inline constexpr FieldSpec kI030[] = {
    {kCodeField, T::text, "The product code without its leading zeros."},
    {"time", T::time, "Time of the record: hh:mm:ss and ten-thousandths of a second, written with 00 after them."},
    {"const_0", T::integer, "Always 0: a constant of every line of this feed."},
    {"const_2", T::integer, "Always 2: a constant of every line of this feed."},
    {"const_36", T::integer, "Always 36: a constant of every line of this feed."},
    {"number1", T::integer, "The first of four eight-digit packed numbers, leading zeros kept in the line."},
    {"number2", T::integer, "The second of four eight-digit packed numbers, leading zeros kept in the line."},
    {"number3", T::integer, "The third of four eight-digit packed numbers, leading zeros kept in the line."},
    {"number4", T::integer, "The fourth of four eight-digit packed numbers, leading zeros kept in the line."},
};

inline constexpr ConstantField kI060Constants[] = {{"const_1", 1}, {"const_3", 3}, {"const_17", 17}};
inline constexpr FieldSpec kI060[] = {
    {kCodeField, T::text, "The product code without its trailing X characters."},
    {"time", T::time, "Time stamp of the record: hh:mm:ss and ten-thousandths of a second, written with 00 after them."},
    {"const_1", T::integer, "Always 1: a constant of every line of this feed."},
    {"const_3", T::integer, "Always 3: a constant of every line of this feed."},
    {"const_17", T::integer, "Always 17: a constant of every line of this feed."},
    {kItemMapField, T::text, "The 16-bit item map as binary digits, bit 15 first; bits 0, 4 and 5 flag the fields after it."},
    {.name = "price", .type = T::price,
     .doc = "The twelve-digit packed price, divided by ten to the power of the product's exponent; present when bit 0 is set.",
     .flag_bit = 0},
    {.name = "second_time", .type = T::time,
     .doc = "A second time, hh:mm:ss and six fraction digits; present when bit 4 is set.", .flag_bit = 4},
    {.name = "raw", .type = T::bytes,
     .doc = "The record's eight raw bytes (fewer when it is cut short), a bytes literal in the line; present when bit 5 is set.",
     .flag_bit = 5},
};

inline constexpr FieldSpec kI021[] = {
    kCode,
    {"price1", T::price, "The signed price at the record's end (sign character and ten packed digits), divided by ten to the power of the product's exponent."},
    {"price2", T::price, "The signed price that opens the record's body, divided by ten to the power of the product's exponent."},
    {"price3", T::price, "The signed price that follows price2 in the record, divided by ten to the power of the product's exponent."},
    {"time", T::time, "Time stamp of the record: hh:mm:ss and ten-thousandths of a second, written with 00 after them."},
};

inline constexpr FieldSpec kKbar[] = {
    {"label", T::text, "The bar's nineteen-character label text, as sent."},
    {"open", T::price, "The bar's first ten-character price, divided by ten to the power of the product's exponent."},
    {"high", T::price, "The bar's second ten-character price, divided by ten to the power of the product's exponent."},
    {"low", T::price, "The bar's third ten-character price, divided by ten to the power of the product's exponent."},
    {"close", T::price, "The bar's fourth ten-character price, divided by ten to the power of the product's exponent."},
    {"volume", T::integer, "The bar's five-digit count without its leading zeros (an empty text in the line when 0)."},
    kCode,
};

inline constexpr FieldSpec kF06Group[] = {
    {"price", T::price, "The group's three-byte price, divided by ten to the power of the product's exponent."},
    {"quantity", T::integer, "The two-byte integer that goes with the group's price."},
};
inline constexpr FieldSpec kF06[] = {
    kCode,
    {"time", T::time, "Time stamp of the record as its twelve digits hhmmssffffff, without separators."},
    {"total", T::integer, "The three-byte integer that follows the time stamp."},
    {.name = "groups", .type = T::group, .doc = "The eleven groups of a price and its integer, in record order.",
     .item = "group", .repeat = 11, .columns = GroupColumns::list, .members = kF06Group},
    {"try_flag", T::integer, "Bit 7 of the record's flag byte: 1 or 0."},
};

inline constexpr FieldSpec kF03Value[] = {
    {"value", T::price, "A value of eight packed digits in hundredths, divided by 100."},
};
inline constexpr FieldSpec kF03[] = {
    {"date", T::date, "The record's six-digit date field, as sent."},
    {"count", T::integer, "The number of values that follow."},
    {.name = "values", .type = T::group, .doc = "The record's values, as many as its count.", .item = "value",
     .columns = GroupColumns::list, .members = kF03Value},
};

inline constexpr FieldSpec kF04Value[] = {
    {"value", T::integer, "A group of eight packed digits, unscaled (the line keeps its leading zeros)."},
};
inline constexpr FieldSpec kF04[] = {
    kCode,
    {"date", T::date, "The record's six-digit date field, as sent."},
    {"type", T::integer, "The record's two-digit type."},
    {.name = "values", .type = T::group, .doc = "The record's packed groups, as many as its count byte says.",
     .item = "value", .columns = GroupColumns::list, .members = kF04Value},
};

inline constexpr FieldSpec kOhl[] = {
    kCode,
    {"time", T::time, "Time stamp of the record: hh:mm:ss and six fraction digits."},
    {"open", T::price, "The first ten-character price (open), divided by ten to the power of the product's exponent."},
    {"high", T::price, "The second ten-character price (high), divided by ten to the power of the product's exponent."},
    {"low", T::price, "The third ten-character price (low), divided by ten to the power of the product's exponent."},
};

}  // namespace fields

// The name of a flattened group member: <item><i>_<member>, or <item><i> for a one-member group.
inline std::string member_name(FieldSpec const& group, std::size_t i, FieldSpec const& member) {
    std::string out(group.item);
    out += std::to_string(i);
    if (group.members.size() > 1) {
        out += "_";
        out += member.name;
    }
    return out;
}

// A name users see: [a-z_][a-z0-9_]*.
constexpr bool is_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace tickwire::core
