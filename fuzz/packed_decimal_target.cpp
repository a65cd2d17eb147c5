// libFuzzer target over the field readers: packed-decimal digits, the time layouts built from
// them, big-endian integers of short ranges, the byte-string display text and the UTF-8 checks.
// Each is compared with a plain restatement of its rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using namespace tickwire;
using fuzz::require;

// Digits up to the terminator nibble, high nibble first.
std::vector<std::uint8_t> reference_digits(core::Bytes bytes) {
    // The terminator ends the whole field, not just its byte: 12 3F 45 gives 1, 2, 3 and the last
    // byte is not looked at. Nibbles 10 to 14 stay single values, which check_digits relies on.
    std::vector<std::uint8_t> out;
    for (std::uint8_t b : bytes) {
        for (std::uint8_t nibble : {static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 0x0F)}) {
            if (nibble == 15) return out;
            out.push_back(nibble);
        }
    }
    return out;
}

std::string reference_time(std::string_view d, bool pad) {
    // substr throws when it starts past the end, so a missing part becomes empty while the
    // punctuation stays: 0930 gives "09:30:." and no digits give "::.".
    auto part = [&](std::size_t from, std::size_t len) { return from < d.size() ? std::string(d.substr(from, len)) : std::string(); };
    return part(0, 2) + ":" + part(2, 2) + ":" + part(4, 2) + "." + part(6, std::string_view::npos) + (pad ? "00" : "");
}

void check_digits(core::Bytes field) {
    std::vector<std::uint8_t> const want = reference_digits(field);
    std::vector<std::uint8_t> got;
    core::for_each_digit(field, [&](std::uint8_t d) { got.push_back(d); });
    require(got == want, "digit values");
    std::string text;
    // A nibble of 10 to 14 becomes two characters here, so text is longer than want exactly when
    // one occurs.
    for (std::uint8_t d : want) text += std::to_string(d);
    require(core::digit_text(field) == text, "digit text", text);
    core::LineBuilder digits_line;
    digits_line.digits(field);
    require(digits_line.view() == text, "digit text in a line", digits_line.view());

    // A number straight from the bytes only where the text is two digits a byte.
    auto const value = core::plain_packed_value(field);
    // Two entries a byte means no terminator was met, and equal lengths mean each nibble is 0 to
    // 9. 12 34 is plain; 12 3F stops at three digits, and 1A gives the text 110 for two nibbles.
    bool const plain = !field.empty() && field.size() <= core::kMaxPlainValueBytes && want.size() == 2 * field.size() &&
                       text.size() == want.size();
    require(value.has_value() == plain, "plain field", text);
    // Leading zeros go, but one digit must remain: 0042 becomes 42, and for 0000 the search finds
    // nothing, so min picks the last position and leaves 0.
    if (value) require(std::to_string(*value) == text.substr(std::min(text.find_first_not_of('0'), text.size() - 1)), "plain value", text);

    // The feeds lay out times of five and six bytes only.
    if (field.size() <= 6) {
        for (bool pad : {false, true}) {
            core::LineBuilder line;
            line.time(field, pad);
            require(line.view() == reference_time(text, pad), "time text", line.view());
        }
    }
}

void check_big_endian(core::Bytes rec, std::size_t offset, std::size_t width) {
    core::Bytes const f = core::field(rec, offset, width);
    require(f.size() <= width && (f.empty() || f.data() >= rec.data()), "field bounds");
    require(f.empty() || f.data() + f.size() <= rec.data() + rec.size(), "field past the record");
    if (width <= 8) {
        std::uint64_t v = 0;
        // Bytes past the end are left out, not read as zeros: 01 02 03 at offset 1 with width 4
        // gives 0x0203, or 515. An offset beyond the record gives 0. Eight bytes are the most that
        // v can hold.
        for (std::size_t i = offset; i < rec.size() && i < offset + width; ++i) v = v * 256 + rec[i];
        require(core::read_be(rec, offset, width) == v, "big-endian value");
    }
}

// The width is a template argument here, so it must be known at compile time. The sequence counts
// from 0, hence W + 1: with 0 to 7 the fold compares widths 1 to 8 with the run-time reader.
template <std::size_t... W>
void check_fixed_widths(core::Bytes rec, std::size_t offset, std::index_sequence<W...>) {
    (require(core::read_be<W + 1>(rec, offset) == core::read_be(rec, offset, W + 1), "fixed-width big-endian value"), ...);
}

void check_display(core::Bytes raw) {
    core::LineBuilder line;
    core::append_bytes_display(line, raw);
    std::string const out(line.view());
    require(out.size() >= 3 && out[0] == 'b', "display prefix", out);
    char const quote = out[1];
    require((quote == '\'' || quote == '"') && out.back() == quote, "display quotes", out);
    // Undo the escapes: the bytes must come back, and every character shown is printable ASCII.
    std::vector<std::uint8_t> back;
    // Starts after the b and the opening quote and stops before the closing one, so b'' gives no
    // bytes.
    for (std::size_t i = 2; i + 1 < out.size(); ++i) {
        char const c = out[i];
        require(c >= 0x20 && c < 0x7f, "unprintable display character", out);
        require(c != quote, "unescaped quote", out);
        if (c != '\\') {
            back.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        // At least one character must stand between the backslash and the closing quote; otherwise
        // the escape would swallow that quote.
        require(i + 2 < out.size(), "dangling escape", out);
        char const e = out[++i];
        if (e == 't') back.push_back('\t');
        else if (e == 'n') back.push_back('\n');
        else if (e == 'r') back.push_back('\r');
        else if (e == '\\' || e == quote) back.push_back(static_cast<std::uint8_t>(e));
        else if (e == 'x') {
            // i is on the x, so the two digits and the closing quote need three more places.
            // Moving on by 2 leaves i on the last digit, and the loop steps past it.
            require(i + 3 < out.size(), "short hex escape", out);
            back.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            fuzz::fail("unknown escape", out);
        }
    }
    require(back == std::vector<std::uint8_t>(raw.begin(), raw.end()), "display does not give the bytes back", out);
}

void check_utf8(core::Bytes bytes) {
    bool ascii = true;
    for (std::uint8_t b : bytes) ascii &= b < 0x80;
    require(core::is_ascii(bytes) == ascii, "ASCII check");
    bool const valid = core::is_valid_utf8(bytes);
    require(!core::is_ascii(bytes) || valid, "ASCII must be valid UTF-8");
    if (!valid) return;
    std::string_view const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    // Count the code points, then slice one at a time: the pieces must give the text back.
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx and are not counted, so C3 A9 is one code point.
    // This holds only for valid text, hence the early return above.
    for (std::uint8_t b : bytes) count += (b & 0xC0) != 0x80;
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view const one = core::utf8_slice(text, i, i + 1);
        require(!one.empty() && one.size() <= 4, "one code point", one);
        joined += one;
    }
    require(joined == text && core::utf8_slice(text, count, count + 5).empty(), "slices");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    core::Bytes const in(data, size);
    check_digits(in);
    // Short prefixes bring the digit checks to small fields even when the input is long; those of
    // up to six bytes also reach the time layouts.
    for (std::size_t width : {1, 3, 4, 5, 6, 8}) check_digits(core::field(in, 0, width));
    if (size > 0) {
        // The input's own first and last bytes choose the range, so offsets run from 0 to 79,
        // often past the end, and widths from 0 to 11. Above 8 only the field bounds are checked.
        std::size_t const offset = data[0] % 80, width = data[size - 1] % 12;
        check_big_endian(in, offset, width);
        check_fixed_widths(in, offset, std::make_index_sequence<8>{});
    }
    check_display(in.first(size < 64 ? size : 64));
    check_utf8(in);
    // A suffix may also begin inside a multi-byte character, which gives the validity check text
    // that starts with a continuation byte.
    for (std::size_t from = 1; from < 9 && from < size; ++from) check_utf8(in.subspan(from));  // every word alignment
    return 0;
}
