#pragma once
// One decoder per feed: (record bytes, product code, context) -> line. The context supplies the
// product's price scaling and, on the rare paths the native code does not cover (number texts of
// unusual form, errors), the host's own conversions, so that values and error messages are the
// host's. A context is any type with:
//   bool int_price(LineBuilder&, bool negative, u128 v)       append v / 10**divisor
//   bool float_price(LineBuilder&, ParsedFloat const&)        append x / 10**divisor
//   std::optional<ParsedFloat> host_float(std::string_view, bool as_bytes)  float(text)
//   void int_error(std::string_view text)                     raise what int(text) raises
//   void decode_error(Bytes)                                  raise what bytes.decode() raises
// Every bool/optional result false/empty means an error was raised: the decoder stops.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "entry_text.hpp"
#include "framing.hpp"
#include "line_builder.hpp"
#include "number_text.hpp"
#include "packed_decimal.hpp"
#include "record_bytes.hpp"
#include "utf8.hpp"

namespace tickwire::core {

enum class Decoded : std::uint8_t { line, skip, error };

// Record layouts: offsets and widths of every field.
namespace i020 {
inline constexpr std::size_t kSize = 28;
inline constexpr std::size_t kTime1At = 2, kTimeSize = 5, kTime2At = 7;
inline constexpr std::size_t kByteAt = 12;
inline constexpr std::size_t kPriceAt = 13, kPriceSize = 3;
inline constexpr std::size_t kDAt = 16, kDSize = 2;
inline constexpr std::size_t kIntsAt = 18, kIntSize = 3, kIntCount = 3;
inline constexpr std::size_t kCharAt = 27;
static_assert(kTime2At == kTime1At + kTimeSize && kByteAt == kTime2At + kTimeSize);
static_assert(kPriceAt == kByteAt + 1 && kDAt == kPriceAt + kPriceSize && kIntsAt == kDAt + kDSize);
static_assert(kCharAt == kIntsAt + kIntSize * kIntCount && kSize == kCharAt + 1);
}  // namespace i020

namespace i080 {
inline constexpr std::size_t kSize = 69;
inline constexpr std::size_t kTimeAt = 2, kTimeSize = 5;
inline constexpr std::size_t kEntriesAt = 7, kEntrySize = entries::kSize, kEntryCount = 10;
inline constexpr std::size_t kPriceSize = entries::kPriceSize, kValueAt = entries::kValueAt, kValueSize = entries::kValueSize;
inline constexpr std::size_t kDerivedFlagAt = 57;
inline constexpr std::size_t kDerivedAt = 58, kDerivedCount = 2;
inline constexpr std::size_t kCharAt = 68;
inline constexpr std::uint64_t kSignBit = 0x8000, kValueMask = 0x7FFF;
static_assert(kValueAt == kPriceSize && kEntrySize == kPriceSize + kValueSize);
static_assert(kEntriesAt == kTimeAt + kTimeSize && kDerivedFlagAt == kEntriesAt + kEntrySize * kEntryCount);
static_assert(kDerivedAt == kDerivedFlagAt + 1 && kCharAt == kDerivedAt + kEntrySize * kDerivedCount);
static_assert(kSize == kCharAt + 1);
// All twelve entries as one run from kEntriesAt: the main ones show their value without the sign
// bit, the derived ones whole.
inline constexpr EntryLayout<kEntryCount + kDerivedCount> kEntryLayout = [] {
    EntryLayout<kEntryCount + kDerivedCount> l{};
    for (std::size_t i = 0; i < kEntryCount + kDerivedCount; ++i) {
        bool const main = i < kEntryCount;
        l.at[i] = static_cast<std::uint8_t>(main ? kEntrySize * i : kDerivedAt - kEntriesAt + kEntrySize * (i - kEntryCount));
        l.value_mask[i] = static_cast<std::uint16_t>(main ? kValueMask : 0xFFFF);
    }
    return l;
}();
}  // namespace i080

namespace i030 {
inline constexpr std::size_t kSize = 23;
inline constexpr std::size_t kTimeAt = 2, kTimeSize = 5;
inline constexpr std::size_t kNumbersAt = 7, kNumberSize = 4, kNumberCount = 4;
// The constant fields as the line writes them, after the time.
inline constexpr ConstantText kConstants = constant_text(rule_of(Feed::i030).constants);
inline constexpr std::string_view kConstantFields = kConstants.view();
static_assert(kNumbersAt == kTimeAt + kTimeSize && kSize == kNumbersAt + kNumberSize * kNumberCount);
}  // namespace i030

namespace i060 {
inline constexpr std::size_t kSize = 29;
inline constexpr std::size_t kTimeAt = 2, kTimeSize = 5;
inline constexpr std::size_t kMapAt = 7, kMapSize = 2, kMapBits = 16;
inline constexpr std::size_t kPriceAt = 9, kPriceSize = 6;
inline constexpr std::size_t kTime2At = 15, kTime2Size = 6;
inline constexpr std::size_t kRawAt = 21, kRawSize = 8;
inline constexpr std::uint64_t kPriceBit = 0x0001, kTime2Bit = 0x0010, kRawBit = 0x0020;
inline constexpr ConstantText kConstants = constant_text(rule_of(Feed::i060).constants);
inline constexpr std::string_view kConstantFields = kConstants.view();
static_assert(kMapAt == kTimeAt + kTimeSize && kPriceAt == kMapAt + kMapSize);
static_assert(kTime2At == kPriceAt + kPriceSize && kRawAt == kTime2At + kTime2Size && kSize == kRawAt + kRawSize);
}  // namespace i060

namespace i021 {
inline constexpr std::size_t kSize = 25;
inline constexpr std::size_t kSign2At = 2, kSign3At = 8, kTimeAt = 14, kSign1At = 19;
inline constexpr std::size_t kDigitsSize = 5, kTimeSize = 5;
static_assert(kSign3At == kSign2At + 1 + kDigitsSize && kTimeAt == kSign3At + 1 + kDigitsSize);
static_assert(kSign1At == kTimeAt + kTimeSize && kSize == kSign1At + 1 + kDigitsSize);
}  // namespace i021

namespace kbar {
inline constexpr std::size_t kSize = 66;
inline constexpr std::size_t kBodyAt = 2;
// Character positions within the decoded body.
inline constexpr std::size_t kPricesAt = 0, kPriceSize = 10, kPriceCount = 4;
inline constexpr std::size_t kCountAt = 40, kCountSize = 5;
inline constexpr std::size_t kLabelAt = 45, kLabelSize = 19;
static_assert(kCountAt == kPricesAt + kPriceSize * kPriceCount && kLabelAt == kCountAt + kCountSize);
static_assert(kSize == kBodyAt + kLabelAt + kLabelSize);
// A price field as two leading characters and a word of eight; the count and the label as three
// words (the count is read as a word of eight and cut to its five).
inline constexpr std::size_t kPriceHeadSize = kPriceSize - 8;
inline constexpr std::size_t kTextWords = 3;
static_assert(kPriceHeadSize == 2 && kCountAt + 8 * kTextWords == kLabelAt + kLabelSize);
}  // namespace kbar

namespace ohl {
inline constexpr std::size_t kSize = 38;
inline constexpr std::size_t kTimeAt = 2, kTimeSize = 6;
inline constexpr std::size_t kPricesAt = 8, kPriceSize = 10, kPriceCount = 3;
static_assert(kPricesAt == kTimeAt + kTimeSize && kSize == kPricesAt + kPriceSize * kPriceCount);
}  // namespace ohl

namespace f06 {
inline constexpr std::size_t kSize = 67;
inline constexpr std::size_t kTimeAt = 2, kTimeSize = 6;
inline constexpr std::size_t kCAt = 8, kCSize = 3;
inline constexpr std::size_t kItemsAt = 11;
inline constexpr std::uint8_t kTryBit = 0x80;
inline constexpr std::size_t kGroupsAt = 12, kGroupSize = entries::kSize, kGroupCount = 11;
inline constexpr std::size_t kPriceSize = entries::kPriceSize, kValueAt = entries::kValueAt, kValueSize = entries::kValueSize;
static_assert(kCAt == kTimeAt + kTimeSize && kItemsAt == kCAt + kCSize && kGroupsAt == kItemsAt + 1);
static_assert(kGroupSize == kPriceSize + kValueSize && kSize == kGroupsAt + kGroupSize * kGroupCount);
inline constexpr EntryLayout<kGroupCount> kGroupLayout = [] {
    EntryLayout<kGroupCount> l{};
    for (std::size_t n = 0; n < kGroupCount; ++n) {
        l.at[n] = static_cast<std::uint8_t>(kGroupSize * n);
        l.value_mask[n] = 0xFFFF;
    }
    return l;
}();
}  // namespace f06

namespace var {  // f03, f03_tpex, f04
inline constexpr std::size_t kDateAt = 2, kDateSize = 3, kTypeAt = 5, kCountAt = kVarCountAt;
inline constexpr std::size_t kGroupsAt = kVarHeadSize, kGroupSize = kVarGroupSize;
inline constexpr std::int64_t kF03Divisor = 2;  // format 3 values are hundredths
inline constexpr std::string_view kF03Type = rule_of(Feed::f03).record_type;
inline constexpr std::string_view kF03TpexType = rule_of(Feed::f03_tpex).record_type;
static_assert(kTypeAt == kDateAt + kDateSize && kCountAt == kTypeAt + 1 && kGroupsAt == kCountAt + 1);
}  // namespace var

static_assert(i080::kSize == rule_of(Feed::i080).size && i020::kSize == rule_of(Feed::i020).size);
static_assert(i030::kSize == rule_of(Feed::i030).size && i060::kSize == rule_of(Feed::i060).size);
static_assert(i021::kSize == rule_of(Feed::i021).size && kbar::kSize == rule_of(Feed::kbar).size);
static_assert(ohl::kSize == rule_of(Feed::ohl).size && f06::kSize == rule_of(Feed::f06).size);

// Shared field helpers.

// One byte decoded as a character: nothing when absent, an error from 0x80 up.
template <class Ctx>
bool append_char_field(Ctx& ctx, LineBuilder& line, Bytes b) {
    if (b.empty()) return true;
    if (b[0] >= 0x80) {
        ctx.decode_error(b);
        return false;
    }
    line.ch(static_cast<char>(b[0]));
    return true;
}

template <std::size_t Width, class Ctx>
bool append_price(Ctx& ctx, LineBuilder& line, Bytes rec, std::size_t at) {
    return ctx.int_price(line, false, read_be<Width>(rec, at));
}

// A context that knows its product's exponent before the record's first price, and scales by it
// natively, lets a decoder write all the record's prices in one run of the line:
// `std::int64_t run_divisor()` gives that exponent, or kNoRunDivisor for price by price.
inline constexpr std::int64_t kNoRunDivisor = -1;

template <class Ctx>
std::int64_t run_divisor(Ctx& ctx) {
    if constexpr (requires { ctx.run_divisor(); }) {
        return ctx.run_divisor();
    } else {
        return kNoRunDivisor;
    }
}

// The exponents a run takes: the integer path's for any value.
constexpr bool is_run_divisor(std::int64_t d) { return d >= 0 && d <= kExactPow10Max; }

// float(text) / 10**divisor.
template <class Ctx>
bool append_float_text_price(Ctx& ctx, LineBuilder& line, std::string_view text, bool as_bytes) {
    auto parsed = parse_float_text(text);
    if (!parsed) {
        parsed = ctx.host_float(text, as_bytes);
        if (!parsed) return false;
    }
    return ctx.float_price(line, *parsed);
}

// int(text) for a text the host must read as an integer.
template <class Ctx>
std::optional<ParsedInt> read_int_text(Ctx& ctx, std::string_view text) {
    auto parsed = parse_int_text(text);
    if (!parsed) ctx.int_error(text);
    return parsed;
}

// The decoders.

template <class Ctx>
Decoded decode_i020(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace i020;
    LineRun(line, code.size() + 2 * kTimeRoom + 3)
        .text(code).comma()
        .time(field(rec, kTime1At, kTimeSize), true).comma()
        .time(field(rec, kTime2At, kTimeSize), true).comma();
    std::int64_t const d = run_divisor(ctx);
    if (d == kNoRunDivisor && !append_price<kPriceSize>(ctx, line, rec, kPriceAt)) return Decoded::error;
    {
        LineRun run(line, kMaxNumberText + (2 + kIntCount) * (kUintRoom + 1) + 1);
        if (d != kNoRunDivisor) run.int_scaled(read_be<kPriceSize>(rec, kPriceAt), d);
        run.comma().uint(read_be<kDSize>(rec, kDAt));
        run.comma().uint(read_be<1>(rec, kByteAt)).comma();
        for (std::size_t i = 0; i < kIntCount; ++i) run.uint(read_be<kIntSize>(rec, kIntsAt + kIntSize * i)).comma();
    }
    if (!append_char_field(ctx, line, field(rec, kCharAt, 1))) return Decoded::error;
    line.strip_trailing_commas();
    return Decoded::line;
}

template <class Ctx>
Decoded decode_i080(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace i080;
    LineRun(line, code.size() + kTimeRoom + 2).text(code).comma().time(field(rec, kTimeAt, kTimeSize), true).comma();
    if (std::int64_t const d = run_divisor(ctx); d != kNoRunDivisor) {
        std::size_t const count = read_be<1>(rec, kDerivedFlagAt) != 0 ? kEntryCount + kDerivedCount : kEntryCount;
        LineRun(line, count * kEntryTextRoom).entries<kEntryLayout>(field(rec, kEntriesAt, kEntryLayout.window_size()), count, d);
    } else {
        for (std::size_t i = 0; i < kEntryCount; ++i) {
            std::size_t const at = kEntriesAt + kEntrySize * i;
            if (!append_price<kPriceSize>(ctx, line, rec, at)) return Decoded::error;
            std::uint64_t d = read_be<kValueSize>(rec, at + kValueAt);
            if (d & kSignBit) d &= kValueMask;
            LineRun(line, kUintRoom + 2).comma().uint(d).comma();
        }
        if (read_be<1>(rec, kDerivedFlagAt) != 0) {
            for (std::size_t i = 0; i < kDerivedCount; ++i) {
                std::size_t const at = kDerivedAt + kEntrySize * i;
                if (!append_price<kPriceSize>(ctx, line, rec, at)) return Decoded::error;
                LineRun(line, kUintRoom + 2).comma().uint(read_be<kValueSize>(rec, at + kValueAt)).comma();
            }
        }
    }
    if (!append_char_field(ctx, line, field(rec, kCharAt, 1))) return Decoded::error;
    line.strip_trailing_commas();
    return Decoded::line;
}

template <class Ctx>
Decoded decode_i030(Bytes rec, std::string_view code, Ctx&, LineBuilder& line) {
    using namespace i030;
    {
        LineRun run(line, code.size() + kTimeRoom + 1 + kConstantFields.size() + kNumberCount * (4 * kNumberSize + 1));
        run.text(code).comma().time(field(rec, kTimeAt, kTimeSize), true).comma().text(kConstantFields);
        for (std::size_t i = 0; i < kNumberCount; ++i) run.digits(field(rec, kNumbersAt + kNumberSize * i, kNumberSize)).comma();
    }
    line.strip_trailing_commas();
    line.strip_leading('0');
    return Decoded::line;
}

template <class Ctx>
Decoded decode_i060(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace i060;
    line.text(shown_code(rule_of(Feed::i060).code_form, code)).comma();
    line.time(field(rec, kTimeAt, kTimeSize), true).comma();
    std::uint64_t const map = read_be<kMapSize>(rec, kMapAt);
    line.text(kConstantFields);
    for (std::size_t bit = kMapBits; bit-- > 0;) line.ch((map >> bit) & 1 ? '1' : '0');
    line.comma();
    if (map & kPriceBit) {
        Bytes const price = field(rec, kPriceAt, kPriceSize);
        if (auto const v = plain_packed_value(price)) {  // twelve digits: float() of them is exact
            if (!ctx.float_price(line, ParsedFloat{static_cast<double>(*v), true, false, *v})) return Decoded::error;
        } else {
            FieldDigits<kPriceSize> digits;
            append_digit_text(digits, price);
            if (!append_float_text_price(ctx, line, digits.view(), false)) return Decoded::error;
        }
        line.comma();
    }
    if (map & kTime2Bit) line.time(field(rec, kTime2At, kTime2Size), false).comma();
    if (map & kRawBit) {
        append_bytes_display(line, field(rec, kRawAt, kRawSize));
        line.comma();
    }
    line.strip_trailing_commas();
    return Decoded::line;
}

// Sign character (one byte as text) followed by the packed digits, read as int(); the price goes
// to `out` (the line, or a typed column).
template <class Ctx, class Out>
bool append_signed_price(Ctx& ctx, Out& out, Bytes rec, std::size_t sign_at) {
    using namespace i021;
    Bytes const sign = field(rec, sign_at, 1);
    if (!sign.empty() && (sign[0] == '+' || sign[0] == '-')) {
        if (auto const v = plain_packed_value(field(rec, sign_at + 1, kDigitsSize))) return ctx.int_price(out, sign[0] == '-', *v);
    }
    if (!sign.empty() && sign[0] >= 0x80) {
        ctx.decode_error(sign);
        return false;
    }
    DigitText<1 + 2 * 2 * kDigitsSize> text;
    if (!sign.empty()) text.push_back(static_cast<char>(sign[0]));
    append_digit_text(text, field(rec, sign_at + 1, kDigitsSize));
    auto const v = read_int_text(ctx, text.view());
    if (!v) return false;
    return ctx.int_price(out, v->negative, v->magnitude);
}

template <class Ctx>
Decoded decode_i021(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace i021;
    line.text(code).comma();
    for (std::size_t sign_at : {kSign1At, kSign2At, kSign3At}) {
        if (!append_signed_price(ctx, line, rec, sign_at)) return Decoded::error;
        line.comma();
    }
    line.time(field(rec, kTimeAt, kTimeSize), true);
    return Decoded::line;
}

// The K-bar body is text, sliced by character: checked as UTF-8 once, then cut by byte offsets
// when it is ASCII (the rule) and by characters otherwise. Shared by the line and typed decoders.
class KbarBody {
public:
    explicit KbarBody(Bytes rec)
        : bytes_(rec.size() > kbar::kBodyAt ? rec.subspan(kbar::kBodyAt) : Bytes{}),
          ascii_(is_ascii(bytes_)),
          text_(reinterpret_cast<char const*>(bytes_.data()), bytes_.size()) {}

    // False after raising the host's decoding error for a body that is not UTF-8.
    template <class Ctx>
    bool check(Ctx& ctx) const {
        if (ascii_ || is_valid_utf8(bytes_)) return true;
        ctx.decode_error(bytes_);
        return false;
    }

    std::string_view chars(std::size_t at, std::size_t len) const {
        if (ascii_) return at < text_.size() ? text_.substr(at, len) : std::string_view{};
        return utf8_slice(text_, at, at + len);
    }

private:
    Bytes bytes_;
    bool ascii_;
    std::string_view text_;
};

// The K-bar record as it comes as a rule: whole, ASCII, every price ten digits. float() of ten
// digits is their exact integer, so each price is that integer over 10**divisor.
class PlainKbar {
public:
    static std::optional<PlainKbar> of(Bytes rec) {
        using namespace kbar;
        if (rec.size() != kSize) return std::nullopt;
        PlainKbar k;
        k.body_ = reinterpret_cast<char const*>(rec.data()) + kBodyAt;
        bool not_digits = false;
        for (std::size_t i = 0; i < kPriceCount; ++i) {
            auto const* const f = rec.data() + kBodyAt + kPricesAt + kPriceSize * i;
            k.heads_ |= (std::uint64_t{f[0]} | std::uint64_t{f[1]} << 8) << (16 * i);
            k.tails_[i] = load8(reinterpret_cast<char const*>(f) + kPriceHeadSize);
            not_digits |= !all_digits8(k.tails_[i]);
        }
        std::uint64_t text_high = 0;
        for (std::size_t w = 0; w < kTextWords; ++w) text_high |= load8(k.body_ + kCountAt + 8 * w);
        if (not_digits || !all_digits8(k.heads_) || (text_high & kHighBits8) != 0) return std::nullopt;
        return k;
    }

    // Every price below 10^8: each one's eight digit characters are its zero-padded digits.
    bool short_prices() const { return heads_ == kAsciiZeros; }
    std::uint64_t price_chars(std::size_t i) const { return tails_[i]; }
    std::uint64_t price(std::size_t i) const {
        std::uint64_t const head = heads_ >> (16 * i) & 0xFFFF;
        return (((head & 0xFF) - '0') * 10 + ((head >> 8) - '0')) * kTenTo8 + eight_digits_value(tails_[i]);
    }
    std::string_view label() const { return {body_ + kbar::kLabelAt, kbar::kLabelSize}; }
    // The count's characters in the low bytes of a word, the first lowest.
    std::uint64_t count_chars() const {
        constexpr std::uint64_t kCountMask = (1ULL << (8 * kbar::kCountSize)) - 1;
        return load8(body_ + kbar::kCountAt) & kCountMask;
    }

private:
    PlainKbar() = default;
    char const* body_ = nullptr;
    std::uint64_t tails_[kbar::kPriceCount]{};
    std::uint64_t heads_ = 0;  // the two leading characters of every price, one word
};

// A plain K-bar record whose exponent the run takes, written in one reservation (prices below
// 10^8 under an exponent up to kMaxPointDigits straight from their characters). False, with
// nothing written, for any other record or exponent.
template <class Ctx>
bool decode_plain_kbar(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace kbar;
    auto const k = PlainKbar::of(rec);
    if (!k) return false;
    std::int64_t const d = run_divisor(ctx);
    if (d == kNoRunDivisor) return false;
    bool const from_chars = k->short_prices() && d <= kMaxPointDigits;
    char* p = line.reserve(kLabelSize + kPriceCount * (kMaxNumberText + 1) + 8 + 1 + code.size());
    p = write_text(p, k->label());
    *p++ = ',';
    for (std::size_t i = 0; i < kPriceCount; ++i) {
        p = from_chars ? write_scaled_chars(p, k->price_chars(i), d) : write_int_scaled(p, false, k->price(i), d);
        *p++ = ',';
    }
    std::uint64_t const count = k->count_chars();
    auto const lead = static_cast<unsigned>(std::countr_zero((count ^ kAsciiZeros) | 1ULL << (8 * kCountSize)));
    store8(p, count >> (lead & ~7U));  // the count without its leading zeros; empty for 00000
    p += kCountSize - lead / 8;
    *p++ = ',';
    line.commit(write_text(p, code));
    return true;
}

// Any K-bar record, field by field.
template <class Ctx>
Decoded decode_kbar_fields(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace kbar;
    KbarBody const body(rec);
    if (!body.check(ctx)) return Decoded::error;
    auto chars = [&](std::size_t at, std::size_t len) { return body.chars(at, len); };
    line.text(chars(kLabelAt, kLabelSize)).comma();
    for (std::size_t i = 0; i < kPriceCount; ++i) {
        if (!append_float_text_price(ctx, line, chars(kPricesAt + kPriceSize * i, kPriceSize), false)) return Decoded::error;
        line.comma();
    }
    std::string_view count = chars(kCountAt, kCountSize);
    while (!count.empty() && count.front() == '0') count.remove_prefix(1);
    line.text(count).comma().text(code);
    return Decoded::line;
}

template <class Ctx>
Decoded decode_kbar(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    if (decode_plain_kbar(rec, code, ctx, line)) return Decoded::line;
    return decode_kbar_fields(rec, code, ctx, line);
}

template <class Ctx>
Decoded decode_ohl(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace ohl;
    line.text(code).comma();
    line.time(field(rec, kTimeAt, kTimeSize), false).comma();
    for (std::size_t i = 0; i < kPriceCount; ++i) {
        Bytes const f = field(rec, kPricesAt + kPriceSize * i, kPriceSize);
        std::string_view const text(reinterpret_cast<char const*>(f.data()), f.size());
        if (!append_float_text_price(ctx, line, text, true)) return Decoded::error;
        line.comma();
    }
    line.strip_trailing_commas();
    return Decoded::line;
}

template <class Ctx>
Decoded decode_f06(Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    using namespace f06;
    LineRun(line, code.size() + 4 * kTimeSize + kUintRoom + 3)
        .text(code).comma()
        .digits(field(rec, kTimeAt, kTimeSize)).comma()
        .uint(read_be<kCSize>(rec, kCAt)).comma();
    if (std::int64_t const d = run_divisor(ctx); d != kNoRunDivisor) {
        LineRun(line, kGroupCount * kEntryTextRoom).entries<kGroupLayout>(field(rec, kGroupsAt, kGroupLayout.window_size()), kGroupCount, d);
    } else {
        for (std::size_t n = 0; n < kGroupCount; ++n) {
            std::size_t const at = kGroupsAt + kGroupSize * n;
            if (!append_price<kPriceSize>(ctx, line, rec, at)) return Decoded::error;
            LineRun(line, kUintRoom + 2).comma().uint(read_be<kValueSize>(rec, at + kValueAt)).comma();
        }
    }
    line.uint((read_be<1>(rec, kItemsAt) & kTryBit) ? 1 : 0);
    line.strip_trailing_commas();
    return Decoded::line;
}

template <class Ctx>
Decoded decode_f03(Bytes rec, std::string_view type_text, Ctx& ctx, LineBuilder& line) {
    using namespace var;
    line.digits(field(rec, kDateAt, kDateSize)).comma();
    FieldDigits<1> type;
    append_digit_text(type, field(rec, kTypeAt, 1));
    if (type.view() != type_text) return Decoded::skip;
    FieldDigits<1> count_text;
    append_digit_text(count_text, field(rec, kCountAt, 1));
    auto const count = read_int_text(ctx, count_text.view());
    if (!count) return Decoded::error;
    line.uint(count->magnitude).comma();
    for (std::size_t i = 0; i < static_cast<std::size_t>(count->magnitude); ++i) {
        Bytes const group = field(rec, kGroupsAt + kGroupSize * i, kGroupSize);
        if (auto const v = plain_packed_value(group)) {
            line.int_scaled(false, *v, kF03Divisor).comma();
            continue;
        }
        FieldDigits<kGroupSize> value;
        append_digit_text(value, group);
        auto const v = read_int_text(ctx, value.view());
        if (!v) return Decoded::error;
        line.int_scaled(v->negative, v->magnitude, kF03Divisor).comma();
    }
    line.strip_trailing_commas();
    return Decoded::line;
}

template <class Ctx>
Decoded decode_f04(Bytes rec, std::string_view code, Ctx&, LineBuilder& line) {
    using namespace var;
    line.text(code).comma();
    line.digits(field(rec, kDateAt, kDateSize)).comma();
    line.digits(field(rec, kTypeAt, 1)).comma();
    std::uint64_t const count = read_be<1>(rec, kCountAt);
    for (std::size_t i = 0; i < count; ++i) line.digits(field(rec, kGroupsAt + kGroupSize * i, kGroupSize)).comma();
    line.strip_trailing_commas();
    return Decoded::line;
}

// Dispatch by feed. The line is cleared first.
template <class Ctx>
Decoded decode(Feed feed, Bytes rec, std::string_view code, Ctx& ctx, LineBuilder& line) {
    line.clear();
    switch (feed) {
        case Feed::i080: return decode_i080(rec, code, ctx, line);
        case Feed::i020: return decode_i020(rec, code, ctx, line);
        case Feed::i030: return decode_i030(rec, code, ctx, line);
        case Feed::i060: return decode_i060(rec, code, ctx, line);
        case Feed::i021: return decode_i021(rec, code, ctx, line);
        case Feed::kbar: return decode_kbar(rec, code, ctx, line);
        case Feed::f06: return decode_f06(rec, code, ctx, line);
        case Feed::f03: return decode_f03(rec, var::kF03Type, ctx, line);
        case Feed::f03_tpex: return decode_f03(rec, var::kF03TpexType, ctx, line);
        case Feed::f04: return decode_f04(rec, code, ctx, line);
        case Feed::ohl: return decode_ohl(rec, code, ctx, line);
        case Feed::count_: break;
    }
    return Decoded::error;
}

// A context for pure C++ use (unit tests, benchmarks, fuzzing): a native divisor, errors noted
// as text instead of raised.
struct PlainContext {
    std::int64_t divisor = 0;
    std::string error;

    bool int_price(LineBuilder& line, bool negative, u128 v) {
        line.int_scaled(negative, v, divisor);
        return true;
    }
    std::int64_t run_divisor() const { return is_run_divisor(divisor) ? divisor : kNoRunDivisor; }
    bool float_price(LineBuilder& line, ParsedFloat const& f) {
        line.parsed_float_scaled(f, divisor);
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
