#pragma once
// Typed decoding: each feed's record straight into Arrow-shaped columns (core/columns.hpp), with
// no text line in between. The columns are the fields of the feed's text line, in line order,
// each holding the same value as its text:
//   integer -> int64 (the value of the digit text; a K-bar volume's empty text is 0)
//   price   -> float64, equal to float() of the text: the correctly rounded v / 10**divisor
//   time    -> time64[us], microseconds since midnight (hh:mm:ss.ffffff, or twelve digits)
//   date    -> utf8, the six-digit text as sent: the feeds put other things than calendar dates
//              there (the simulator sends hhmmss), so no date type could hold every value
//   text    -> utf8; the product code is dictionary-encoded
//   bytes   -> binary, the bytes the record holds (the line shows them as a bytes literal)
// A field the record lacks (i080's derived entries, i060's unflagged parts, a field past the end
// of a short record) is null, and so is a value that does not read as its type (a time with
// digits out of range). Repeated groups whose count the line decides are list columns; groups
// the tables flatten are one column per member and repetition, named as tickwire.feeds names the
// line's texts (core/feed_fields.hpp). After the line's fields comes `seq`, the sequence
// number, for the feeds whose line carries no product code (f03, f03_tpex).
//
// A record the text path would refuse (its errors are raised through the context, as there)
// leaves no row: decode_typed drops whatever it had appended.
//
// A context is any type with:
//   bool int_price(Column&, bool negative, u128 v)    append v / 10**divisor (value or null)
//   bool float_price(Column&, ParsedFloat const&)     append x / 10**divisor
//   std::optional<ParsedFloat> host_float(std::string_view, bool as_bytes)  float(text)
//   void int_error(std::string_view text)             raise what int(text) raises
//   void decode_error(Bytes)                          raise what bytes.decode() raises
// A false/empty result means an error was raised: the decoder stops.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columns.hpp"
#include "feeds.hpp"

namespace tickwire::core {

// --- values -----------------------------------------------------------------------------------

// float() of the text write_int_scaled gives: the double nearest (negative ? -v : v) / 10**d.
inline double int_scaled_double(bool negative, u128 v, std::int64_t d) {
    if (v == 0) return 0.0;  // an integer zero has no sign
    double const x = d < 0 ? to_double(v) / std::pow(10.0, static_cast<double>(d)) : int_over_pow10(v, d);
    return negative ? -x : x;
}

// float() of the text write_parsed_float_scaled gives.
inline double parsed_float_scaled_double(ParsedFloat const& f, std::int64_t d) {
    if (d >= 0 && d <= kExactPow10Max) {  // an exact power of ten
        if (f.exact_integer && f.magnitude != 0) return int_scaled_double(f.negative, f.magnitude, d);
        return f.value / kExactPow10[static_cast<std::size_t>(d)];
    }
    double const q = d >= 0 ? pow10_double(d) : std::pow(10.0, static_cast<double>(d));
    return f.value / q;
}

inline constexpr std::size_t kClockDigits = 6;     // hhmmss
inline constexpr std::size_t kPaddedFraction = 4;  // ten-thousandths, shown with 00 after
inline constexpr std::size_t kFullFraction = 6;    // microseconds
inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr int kHoursPerDay = 24, kMinutesPerHour = 60, kSecondsPerMinute = 60;

// time_of_day_us of a field that is not plainly hhmmss and the fraction digits: from its digit
// text (kept out of line, so that the usual field's reading stays small enough to inline).
[[gnu::noinline]] inline std::optional<std::int64_t> time_of_day_us_text(Bytes packed, std::size_t fraction_digits) {
    FieldDigits<kMaxLocalField> text;
    append_digit_text(text, packed.size() > kMaxLocalField ? packed.first(kMaxLocalField) : packed);
    std::string_view const d = text.view();
    if (d.size() != kClockDigits + fraction_digits) return std::nullopt;
    auto two = [&](std::size_t at) { return (d[at] - '0') * 10 + (d[at + 1] - '0'); };
    int const hh = two(0), mm = two(2), ss = two(4);
    if (hh >= kHoursPerDay || mm >= kMinutesPerHour || ss >= kSecondsPerMinute) return std::nullopt;
    std::int64_t frac = 0;
    for (std::size_t i = kClockDigits; i < d.size(); ++i) frac = frac * 10 + (d[i] - '0');
    for (std::size_t i = fraction_digits; i < kFullFraction; ++i) frac *= 10;
    return ((hh * kMinutesPerHour + mm) * kSecondsPerMinute + ss) * kMicrosPerSecond + frac;
}

// Microseconds since midnight of the time a packed field shows: its digit text D (nibbles 10 to
// 14 give two characters each) laid out as D[0:2]:D[2:4]:D[4:6].D[6:]. Only a text of exactly
// hhmmss and `fraction_digits` fraction digits (4: ten-thousandths, shown padded with 00; 6:
// microseconds) before 24:00:00 is a time of day; anything else has none: nullopt.
[[gnu::always_inline]] inline std::optional<std::int64_t> time_of_day_us(Bytes packed, std::size_t fraction_digits) {
    if (2 * packed.size() == kClockDigits + fraction_digits) {
        // Every nibble a decimal digit (a nibble over 9 carries into bit 4 when 6 is added): the
        // text is the nibbles themselves, two digits a byte.
        unsigned over = 0;
        for (std::uint8_t b : packed) over |= ((b >> 4) + 6u) | ((b & 0x0Fu) + 6u);
        if ((over & 0x10u) == 0) {
            auto two = [&](std::size_t i) { return (packed[i] >> 4) * 10 + (packed[i] & 0x0F); };
            int const hh = two(0), mm = two(1), ss = two(2);
            if (hh >= kHoursPerDay || mm >= kMinutesPerHour || ss >= kSecondsPerMinute) return std::nullopt;
            std::int64_t frac = 0;
            for (std::size_t i = kClockDigits / 2; i < packed.size(); ++i) frac = frac * 100 + two(i);
            if (fraction_digits == kPaddedFraction) frac *= 100;
            return ((hh * kMinutesPerHour + mm) * kSecondsPerMinute + ss) * kMicrosPerSecond + frac;
        }
    }
    return time_of_day_us_text(packed, fraction_digits);
}

[[gnu::always_inline]] inline void append_time(Column& col, Bytes packed, std::size_t fraction_digits) {
    if (auto t = time_of_day_us(packed, fraction_digits))
        col.append_time_us(*t);
    else
        col.append_null();
}

// int() of a decimal digit text; empty, not digits, or beyond int64: nullopt.
constexpr std::optional<std::int64_t> digits_value(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return static_cast<std::int64_t>(v);
}

inline void append_digits_int(Column& col, std::string_view text) {
    if (auto v = digits_value(text))
        col.append_int(*v);
    else
        col.append_null();
}

// The number of sixteen packed digits (two a byte, each 0..9), eight at a time per step.
constexpr std::uint64_t bcd16_value(std::uint64_t x) {
    constexpr std::uint64_t kBytes = 0x0F0F'0F0F'0F0F'0F0F, kPairs = 0x00FF'00FF'00FF'00FF, kQuads = 0x0000'FFFF'0000'FFFF;
    x = ((x >> 4) & kBytes) * 10 + (x & kBytes);             // two digits a byte
    x = ((x >> 8) & kPairs) * 100 + (x & kPairs);            // four in 16 bits
    x = ((x >> 16) & kQuads) * 10'000 + (x & kQuads);        // eight in 32 bits
    return (x >> 32) * 100'000'000 + (x & 0xFFFF'FFFF);
}

// int() of a packed field's digit text, the general way.
template <std::size_t FieldBytes>
[[gnu::noinline]] std::optional<std::int64_t> packed_int_text(Bytes packed) {
    FieldDigits<FieldBytes> text;
    append_digit_text(text, packed.size() > FieldBytes ? packed.first(FieldBytes) : packed);
    return digits_value(text.view());
}

enum class PlainPacked : std::uint8_t { value, empty, not_plain };

// The number a packed field of FieldBytes (at most 8) spells when every nibble before its end
// nibble (or the field's end) is 0..9: `value` (in out), `empty` when there is no digit at all,
// `not_plain` for a field whose digit text must be read.
template <std::size_t FieldBytes>
[[gnu::always_inline]] inline PlainPacked plain_packed_int(Bytes packed, std::int64_t& out) {
    static_assert(FieldBytes >= 1 && FieldBytes <= kMaxPlainValueBytes);
    constexpr std::uint64_t kOnes = 0x1111'1111'1111'1111, kSixes = 6 * kOnes;
    constexpr unsigned kNibbleBits = 4;
    constexpr std::size_t kNibbles = 2 * FieldBytes;
    constexpr std::uint64_t kField = kNibbles == 16 ? ~std::uint64_t{0} : (std::uint64_t{1} << (kNibbleBits * kNibbles)) - 1;
    std::uint64_t x = read_be<FieldBytes>(packed, 0);
    {
        // The usual field: every nibble a digit.
        std::uint64_t const sum = x + (kSixes & kField);
        if (((x ^ (kSixes & kField) ^ sum) & (kOnes << kNibbleBits)) == 0 && (kNibbles == 16 || (sum & ~kField) == 0) &&
            (kNibbles < 16 || sum >= x)) {
            out = static_cast<std::int64_t>(bcd16_value(x));
            return PlainPacked::value;
        }
    }
    std::uint64_t const ends = x & (x >> 1) & (x >> 2) & (x >> 3) & kOnes & kField;  // a bit per end nibble
    std::size_t digits = kNibbles;
    if (ends != 0) {
        auto const first_end = static_cast<std::size_t>(63 - __builtin_clzll(ends)) / kNibbleBits;  // from the low end
        digits = kNibbles - 1 - first_end;
        if (digits == 0) return PlainPacked::empty;
        x >>= kNibbleBits * (first_end + 1);
    }
    std::uint64_t const mask = digits == 16 ? ~std::uint64_t{0} : (std::uint64_t{1} << (kNibbleBits * digits)) - 1;
    std::uint64_t const sixes = kSixes & mask, sum = x + sixes;
    // A nibble over 9 carries into the next when 6 is added (the top one out of the digits).
    bool const carried = ((((x ^ sixes ^ sum) >> kNibbleBits) & kOnes & (mask >> kNibbleBits)) != 0) ||
                         (digits < 16 ? (sum >> (kNibbleBits * digits)) != 0 : sum < x);
    if (carried) return PlainPacked::not_plain;
    out = static_cast<std::int64_t>(bcd16_value(x));
    return PlainPacked::value;
}

// The int64 of a packed-decimal field's digit text (nullopt when it has none).
template <std::size_t FieldBytes>
std::optional<std::int64_t> packed_int(Bytes packed) {
    if constexpr (FieldBytes <= kMaxPlainValueBytes) {
        if (packed.size() == FieldBytes) {
            std::int64_t v = 0;
            switch (plain_packed_int<FieldBytes>(packed, v)) {
                case PlainPacked::value: return v;
                case PlainPacked::empty: return std::nullopt;
                case PlainPacked::not_plain: break;
            }
        }
    }
    return packed_int_text<FieldBytes>(packed);
}

template <std::size_t FieldBytes>
void append_packed_int(Column& col, Bytes packed) {
    if (auto const v = packed_int<FieldBytes>(packed))
        col.append_int(*v);
    else
        col.append_null();
}

template <std::size_t FieldBytes>
void append_packed_text(Column& col, Bytes packed) {
    FieldDigits<FieldBytes> text;
    append_digit_text(text, packed.size() > FieldBytes ? packed.first(FieldBytes) : packed);
    if (text.size == 0)
        col.append_null();
    else
        col.append_text(text.view());
}

// One byte as a one-character text; a record without it gives null, a byte from 0x80 an error.
template <class Ctx>
bool append_char(Ctx& ctx, Column& col, Bytes b) {
    if (b.empty()) {
        col.append_null();
        return true;
    }
    if (b[0] >= 0x80) {
        ctx.decode_error(b);
        return false;
    }
    char const c = static_cast<char>(b[0]);
    col.append_text(std::string_view(&c, 1));
    return true;
}

// The one-byte text that ends a line, as the line shows it: a comma goes with the trailing
// commas the line drops, so it is null.
template <class Ctx>
bool append_last_char(Ctx& ctx, Column& col, Bytes b) {
    if (!b.empty() && b[0] == ',') {
        col.append_null();
        return true;
    }
    return append_char(ctx, col, b);
}

template <class Ctx>
bool append_float_text(Ctx& ctx, Column& col, std::string_view text, bool as_bytes) {
    auto parsed = parse_float_text(text);
    if (!parsed) {
        parsed = ctx.host_float(text, as_bytes);
        if (!parsed) return false;
    }
    return ctx.float_price(col, *parsed);
}

// --- schemas ----------------------------------------------------------------------------------

namespace typed {

inline Column int64(std::string name) { return Column(ColumnKind::int64, std::move(name)); }
inline Column float64(std::string name) { return Column(ColumnKind::float64, std::move(name)); }
inline Column utf8(std::string name) { return Column(ColumnKind::utf8, std::move(name)); }
inline Column time(std::string name) { return Column(ColumnKind::time_us, std::move(name)); }
inline Column code() { return Column(ColumnKind::dict_utf8, "code"); }
inline Column list(std::string name, Column item) {
    std::vector<Column> kids;
    kids.push_back(std::move(item));
    return Column(ColumnKind::list, std::move(name), std::move(kids));
}
inline Column structure(std::string name, std::vector<Column> members) {
    return Column(ColumnKind::structure, std::move(name), std::move(members));
}
inline constexpr std::string_view kSeqColumn = "seq";
// The optional last column: int64 ns since the epoch at which the record's last byte was read.
inline constexpr std::string_view kReceiveTimeColumn = "receive_time";

// The column of one field (a group member, or a field that is not a group).
inline Column field_column(FieldSpec const& f, std::string name) {
    switch (f.type) {
        case FieldType::integer: return int64(std::move(name));
        case FieldType::price: return float64(std::move(name));
        case FieldType::time: return time(std::move(name));
        case FieldType::bytes: return Column(ColumnKind::binary, std::move(name));
        case FieldType::date:
        case FieldType::text:
        case FieldType::group: break;
    }
    return f.name == kCodeField ? code() : utf8(std::move(name));
}

}  // namespace typed

// The columns of a feed's batch, empty: its fields in line order (typed::field_column), then
// `seq` when the line carries no product code.
inline std::vector<Column> feed_schema(Feed feed) {
    using namespace typed;
    FeedRule const& rule = rule_of(feed);
    std::vector<Column> c;
    for (FieldSpec const& f : rule.fields) {
        if (f.type != FieldType::group) {
            c.push_back(field_column(f, std::string(f.name)));
        } else if (f.columns == GroupColumns::flat) {
            for (std::size_t i = 0; i < f.repeat; ++i)
                for (FieldSpec const& m : f.members) c.push_back(field_column(m, member_name(f, i, m)));
        } else if (f.members.size() == 1) {
            c.push_back(list(std::string(f.name), field_column(f.members[0], std::string(f.members[0].name))));
        } else {
            std::vector<Column> members;
            for (FieldSpec const& m : f.members) members.push_back(field_column(m, std::string(m.name)));
            c.push_back(list(std::string(f.name), structure(std::string(f.item), std::move(members))));
        }
        if (f.type == FieldType::group && f.columns == GroupColumns::list && f.repeat != kAsOftenAsTheLineHolds)
            c.back().set_items_per_row(f.repeat);  // room for every row's items from the first row on
    }
    if (!rule.uses_code) c.push_back(int64(std::string(kSeqColumn)));
    return c;
}

// --- decoders ---------------------------------------------------------------------------------

// What the decoder needs of the record's product.
struct TypedProduct {
    std::string_view code;  // as the product table gives it
    DictSlot* slot;         // this product's place in the batch's code dictionary
    std::uint32_t seq;
};

namespace typed_detail {

inline void append_code(Column& col, std::string_view code, DictSlot& slot) { col.append_dict(code, slot); }

template <class Ctx>
bool price_at(Ctx& ctx, Column& col, Bytes rec, std::size_t at, std::size_t width) {
    return ctx.int_price(col, false, read_be(rec, at, width));
}

template <class Ctx>
Decoded i020(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace i020;
    append_code(b.next(), p.code, *p.slot);
    append_time(b.next(), field(rec, kTime1At, kTimeSize), kPaddedFraction);
    append_time(b.next(), field(rec, kTime2At, kTimeSize), kPaddedFraction);
    if (!price_at(ctx, b.next(), rec, kPriceAt, kPriceSize)) return Decoded::error;
    b.next().append_int(static_cast<std::int64_t>(read_be(rec, kDAt, kDSize)));
    b.next().append_int(static_cast<std::int64_t>(read_be(rec, kByteAt, 1)));
    for (std::size_t i = 0; i < kIntCount; ++i)
        b.next().append_int(static_cast<std::int64_t>(read_be(rec, kIntsAt + kIntSize * i, kIntSize)));
    if (!append_last_char(ctx, b.next(), field(rec, kCharAt, 1))) return Decoded::error;
    return Decoded::line;
}

template <class Ctx>
Decoded i080(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace i080;
    append_code(b.next(), p.code, *p.slot);
    append_time(b.next(), field(rec, kTimeAt, kTimeSize), kPaddedFraction);
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        std::size_t const at = kEntriesAt + kEntrySize * i;
        if (!price_at(ctx, b.next(), rec, at, kPriceSize)) return Decoded::error;
        std::uint64_t d = read_be(rec, at + kValueAt, kValueSize);
        if (d & kSignBit) d &= kValueMask;
        b.next().append_int(static_cast<std::int64_t>(d));
    }
    bool const derived = read_be(rec, kDerivedFlagAt, 1) != 0;
    for (std::size_t i = 0; i < kDerivedCount; ++i) {
        Column& price = b.next();
        Column& quantity = b.next();
        if (!derived) {
            price.append_null();
            quantity.append_null();
            continue;
        }
        std::size_t const at = kDerivedAt + kEntrySize * i;
        if (!price_at(ctx, price, rec, at, kPriceSize)) return Decoded::error;
        quantity.append_int(static_cast<std::int64_t>(read_be(rec, at + kValueAt, kValueSize)));
    }
    if (!append_last_char(ctx, b.next(), field(rec, kCharAt, 1))) return Decoded::error;
    return Decoded::line;
}

inline Decoded i030(Bytes rec, TypedProduct const& p, BatchBuilder& b) {
    using namespace i030;
    FeedRule const& rule = rule_of(Feed::i030);
    append_code(b.next(), shown_code(rule.code_form, p.code), *p.slot);
    append_time(b.next(), field(rec, kTimeAt, kTimeSize), kPaddedFraction);
    for (ConstantField const& c : rule.constants) b.next().append_int(c.value);
    for (std::size_t i = 0; i < kNumberCount; ++i)
        append_packed_int<kNumberSize>(b.next(), field(rec, kNumbersAt + kNumberSize * i, kNumberSize));
    return Decoded::line;
}

template <class Ctx>
Decoded i060(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace i060;
    FeedRule const& rule = rule_of(Feed::i060);
    append_code(b.next(), shown_code(rule.code_form, p.code), *p.slot);
    append_time(b.next(), field(rec, kTimeAt, kTimeSize), kPaddedFraction);
    for (ConstantField const& c : rule.constants) b.next().append_int(c.value);
    std::uint64_t const map = read_be(rec, kMapAt, kMapSize);
    char bits[kMapBits];
    for (std::size_t bit = kMapBits, i = 0; bit-- > 0; ++i) bits[i] = (map >> bit) & 1 ? '1' : '0';
    b.next().append_text(std::string_view(bits, kMapBits));
    Column& price = b.next();
    if (map & kPriceBit) {
        FieldDigits<kPriceSize> digits;
        append_digit_text(digits, field(rec, kPriceAt, kPriceSize));
        if (!append_float_text(ctx, price, digits.view(), false)) return Decoded::error;
    } else {
        price.append_null();
    }
    Column& second_time = b.next();
    if (map & kTime2Bit)
        append_time(second_time, field(rec, kTime2At, kTime2Size), kFullFraction);
    else
        second_time.append_null();
    Column& raw = b.next();
    if (map & kRawBit) {
        raw.append_bytes(field(rec, kRawAt, kRawSize));
    } else {
        raw.append_null();
    }
    return Decoded::line;
}

template <class Ctx>
Decoded i021(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace i021;
    append_code(b.next(), p.code, *p.slot);
    for (std::size_t sign_at : {kSign1At, kSign2At, kSign3At})
        if (!append_signed_price(ctx, b.next(), rec, sign_at)) return Decoded::error;
    append_time(b.next(), field(rec, kTimeAt, kTimeSize), kPaddedFraction);
    return Decoded::line;
}

// A plain K-bar record (PlainKbar) whose exponent the line path runs and whose count is all
// digits: every field straight from the record. False, with nothing added, for any other.
template <class Ctx>
bool plain_kbar(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace kbar;
    auto const k = PlainKbar::of(rec);
    if (!k) return false;
    constexpr unsigned kPadBits = 8 * (8 - kCountSize);
    std::uint64_t const count = k->count_chars() << kPadBits | kAsciiZeros >> (64 - kPadBits);  // zeros in front
    std::int64_t const d = run_divisor(ctx);
    if (d == kNoRunDivisor || !all_digits8(count)) return false;
    b.next().append_text(k->label());
    for (std::size_t i = 0; i < kPriceCount; ++i) b.next().append_double(int_scaled_double(false, k->price(i), d));
    b.next().append_int(static_cast<std::int64_t>(eight_digits_value(count)));
    append_code(b.next(), p.code, *p.slot);
    return true;
}

template <class Ctx>
Decoded kbar(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace kbar;
    if (plain_kbar(rec, p, ctx, b)) return Decoded::line;
    KbarBody const body(rec);
    if (!body.check(ctx)) return Decoded::error;
    auto chars = [&](std::size_t at, std::size_t len) { return body.chars(at, len); };
    b.next().append_text(chars(kLabelAt, kLabelSize));
    // The exponent once for the record where it is a plain one (the plain record's reading
    // already asked for it), as float_price would scale each price.
    std::int64_t const d = run_divisor(ctx);
    for (std::size_t i = 0; i < kPriceCount; ++i) {
        std::string_view const text = chars(kPricesAt + kPriceSize * i, kPriceSize);
        if (d != kNoRunDivisor) {
            if (auto const parsed = parse_float_text(text)) {
                b.next().append_double(parsed_float_scaled_double(*parsed, d));
                continue;
            }
        }
        if (!append_float_text(ctx, b.next(), text, false)) return Decoded::error;
    }
    std::string_view count = chars(kCountAt, kCountSize);
    while (!count.empty() && count.front() == '0') count.remove_prefix(1);
    if (count.empty())
        b.next().append_int(0);  // the line shows a volume of 0 as an empty text
    else
        append_digits_int(b.next(), count);
    append_code(b.next(), p.code, *p.slot);
    return Decoded::line;
}

template <class Ctx>
[[gnu::always_inline]] inline Decoded ohl(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace ohl;
    append_code(b.next(), p.code, *p.slot);
    append_time(b.next(), field(rec, kTimeAt, kTimeSize), kFullFraction);
    for (std::size_t i = 0; i < kPriceCount; ++i) {
        Bytes const f = field(rec, kPricesAt + kPriceSize * i, kPriceSize);
        std::string_view const text(reinterpret_cast<char const*>(f.data()), f.size());
        if (!append_float_text(ctx, b.next(), text, true)) return Decoded::error;
    }
    return Decoded::line;
}

template <class Ctx>
Decoded f06(Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    using namespace f06;
    append_code(b.next(), p.code, *p.slot);
    append_time(b.next(), field(rec, kTimeAt, kTimeSize), kFullFraction);
    b.next().append_int(static_cast<std::int64_t>(read_be(rec, kCAt, kCSize)));
    Column& groups = b.next();
    Column& group = groups.child();
    if (std::int64_t const d = run_divisor(ctx); d != kNoRunDivisor) {
        // The whole list at once. A 3-byte price and 10**d (d <= 22) are exact doubles, so one
        // division is the correctly rounded quotient int_price gives.
        static_assert(kPriceSize <= 6);
        double const scale = kExactPow10[static_cast<std::size_t>(d)];
        double* prices = group.child(0).extend_double(kGroupCount);
        std::int64_t* quantities = group.child(1).extend_int(kGroupCount);
        for (std::size_t n = 0; n < kGroupCount; ++n) {
            std::size_t const at = kGroupsAt + kGroupSize * n;
            prices[n] = static_cast<double>(read_be<kPriceSize>(rec, at)) / scale;
            quantities[n] = static_cast<std::int64_t>(read_be<kValueSize>(rec, at + kValueAt));
        }
        group.end_structs(kGroupCount);
    } else {
        for (std::size_t n = 0; n < kGroupCount; ++n) {
            std::size_t const at = kGroupsAt + kGroupSize * n;
            if (!price_at(ctx, group.child(0), rec, at, kPriceSize)) return Decoded::error;
            group.child(1).append_int(static_cast<std::int64_t>(read_be(rec, at + kValueAt, kValueSize)));
            group.end_struct();
        }
    }
    groups.end_list();
    b.next().append_int((read_be(rec, kItemsAt, 1) & kTryBit) ? 1 : 0);
    return Decoded::line;
}

template <class Ctx>
Decoded f03(Bytes rec, TypedProduct const& p, std::string_view type_text, Ctx& ctx, BatchBuilder& b) {
    using namespace var;
    FieldDigits<1> type;
    append_digit_text(type, field(rec, kTypeAt, 1));
    if (type.view() != type_text) return Decoded::skip;
    append_packed_text<kDateSize>(b.next(), field(rec, kDateAt, kDateSize));
    FieldDigits<1> count_text;
    append_digit_text(count_text, field(rec, kCountAt, 1));
    auto const count = read_int_text(ctx, count_text.view());
    if (!count) return Decoded::error;
    b.next().append_int(static_cast<std::int64_t>(count->magnitude));  // digits only: never negative
    Column& list = b.next();
    Column& values = list.child();
    for (std::size_t i = 0; i < static_cast<std::size_t>(count->magnitude); ++i) {
        FieldDigits<kGroupSize> value;
        append_digit_text(value, field(rec, kGroupsAt + kGroupSize * i, kGroupSize));
        auto const v = read_int_text(ctx, value.view());
        if (!v) return Decoded::error;
        values.append_double(int_scaled_double(v->negative, v->magnitude, kF03Divisor));
    }
    list.end_list();
    b.next().append_int(p.seq);
    return Decoded::line;
}

inline Decoded f04(Bytes rec, TypedProduct const& p, BatchBuilder& b) {
    using namespace var;
    std::uint64_t const count = read_be(rec, kCountAt, 1);
    // The line drops the empty texts at its end (trailing commas), whole fields included.
    std::size_t shown = count;
    auto empty_group = [&](std::size_t i) {
        Bytes const g = field(rec, kGroupsAt + kGroupSize * i, kGroupSize);
        return g.empty() || (g[0] >> 4) == kNibbleEnd;
    };
    while (shown > 0 && empty_group(shown - 1)) --shown;
    Bytes const date = field(rec, kDateAt, kDateSize), type = field(rec, kTypeAt, 1);
    FieldDigits<kDateSize> date_text;
    FieldDigits<1> type_text;
    append_digit_text(date_text, date);
    append_digit_text(type_text, type);
    Column& code = b.next();
    if (shown == 0 && date_text.size == 0 && type_text.size == 0) {
        // Nothing after the code: the line ends with it, less its own trailing commas.
        std::string_view shortened = p.code;
        while (!shortened.empty() && shortened.back() == ',') shortened.remove_suffix(1);
        if (shortened.empty()) {
            code.append_null();
        } else if (shortened.size() == p.code.size()) {
            append_code(code, p.code, *p.slot);
        } else {
            DictSlot own;  // the product's slot holds the whole code
            append_code(code, shortened, own);
        }
    } else {
        append_code(code, p.code, *p.slot);
    }
    append_packed_text<kDateSize>(b.next(), date);
    append_packed_int<1>(b.next(), type);
    Column& list = b.next();
    Column& values = list.child();
    std::int64_t const row0 = values.length();
    std::int64_t* out = values.extend_int(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        Bytes const g = field(rec, kGroupsAt + kGroupSize * i, kGroupSize);
        // The usual group, inline; any other (short, empty, digits to read) as packed_int reads it.
        if (g.size() == kGroupSize && plain_packed_int<kGroupSize>(g, out[i]) == PlainPacked::value) continue;
        auto const v = packed_int<kGroupSize>(g);
        out[i] = v.value_or(0);
        if (!v) values.set_null(row0 + static_cast<std::int64_t>(i));
    }
    list.end_list();
    return Decoded::line;
}

}  // namespace typed_detail

// Decodes one record into the next row of `b` (a builder of feed_schema(feed)). Decoded::line:
// the row is complete; skip or error: `b` is as it was (with error, ctx has raised).
template <class Ctx>
Decoded decode_typed(Feed feed, Bytes rec, TypedProduct const& p, Ctx& ctx, BatchBuilder& b) {
    Decoded r = Decoded::error;
    switch (feed) {
        case Feed::i080: r = typed_detail::i080(rec, p, ctx, b); break;
        case Feed::i020: r = typed_detail::i020(rec, p, ctx, b); break;
        case Feed::i030: r = typed_detail::i030(rec, p, b); break;
        case Feed::i060: r = typed_detail::i060(rec, p, ctx, b); break;
        case Feed::i021: r = typed_detail::i021(rec, p, ctx, b); break;
        case Feed::kbar: r = typed_detail::kbar(rec, p, ctx, b); break;
        case Feed::f06: r = typed_detail::f06(rec, p, ctx, b); break;
        case Feed::f03: r = typed_detail::f03(rec, p, var::kF03Type, ctx, b); break;
        case Feed::f03_tpex: r = typed_detail::f03(rec, p, var::kF03TpexType, ctx, b); break;
        case Feed::f04: r = typed_detail::f04(rec, p, b); break;
        case Feed::ohl: r = typed_detail::ohl(rec, p, ctx, b); break;
        case Feed::count_: break;
    }
    if (r == Decoded::line)
        b.end_row();
    else
        b.drop_partial_row();
    return r;
}

// A context for pure C++ use (benchmarks, fuzzing): a native divisor, errors noted as text.
struct PlainTypedContext {
    std::int64_t divisor = 0;
    std::string error;

    bool int_price(Column& col, bool negative, u128 v) {
        col.append_double(int_scaled_double(negative, v, divisor));
        return true;
    }
    std::int64_t run_divisor() const { return is_run_divisor(divisor) ? divisor : kNoRunDivisor; }
    bool float_price(Column& col, ParsedFloat const& f) {
        col.append_double(parsed_float_scaled_double(f, divisor));
        return true;
    }
    std::optional<ParsedFloat> host_float(std::string_view text, bool) {
        error = "float: " + std::string(text);
        return std::nullopt;
    }
    void int_error(std::string_view text) { error = "int: " + std::string(text); }
    void decode_error(Bytes) { error = "decode"; }
};

}  // namespace tickwire::core
