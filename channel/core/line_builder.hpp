#pragma once
// The output line of a feed: fields joined by ",". One builder per stream, reused for every
// record so that a line costs no allocation once the buffer has grown.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "number_text.hpp"
#include "packed_decimal.hpp"
#include "record_bytes.hpp"

namespace tickwire::core {

inline constexpr std::size_t kLineReserve = 512;
inline constexpr std::size_t kMaxLocalField = 8;  // widest packed field of any record

// Appends through a raw cursor; the caller has reserved the room.
struct CharCursor {
    char* p;
    void push_back(char c) { *p++ = c; }
};

class LineBuilder {
public:
    LineBuilder() : buf_(kLineReserve) {}

    void clear() { len_ = 0; }
    std::string_view view() const { return {buf_.data(), len_}; }

    // Room for n more characters at the end; write them, then commit the new end.
    char* reserve(std::size_t n) {
        if (len_ + n > buf_.size()) buf_.resize(2 * (len_ + n));
        return buf_.data() + len_;
    }
    void commit(char const* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }

    LineBuilder& text(std::string_view t) {
        char* p = reserve(t.size());
        for (char c : t) *p++ = c;
        commit(p);
        return *this;
    }
    LineBuilder& ch(char c) {
        char* p = reserve(1);
        *p++ = c;
        commit(p);
        return *this;
    }
    LineBuilder& comma() { return ch(','); }
    LineBuilder& uint(std::uint64_t v) {
        char buf[24];
        char* const end = buf + sizeof buf;
        char const* const first = write_digits(end, v);
        return text(std::string_view(first, static_cast<std::size_t>(end - first)));
    }
    LineBuilder& int_scaled(bool negative, u128 v, std::int64_t d) {
        commit(write_int_scaled(reserve(kMaxNumberText), negative, v, d));
        return *this;
    }
    LineBuilder& parsed_float_scaled(ParsedFloat const& f, std::int64_t d) {
        commit(write_parsed_float_scaled(reserve(kMaxNumberText), f, d));
        return *this;
    }
    // Digit text of a packed-decimal field.
    LineBuilder& digits(Bytes bytes) {
        CharCursor out{reserve(4 * bytes.size())};  // at most two characters per nibble
        append_digit_text(out, bytes);
        commit(out.p);
        return *this;
    }

    // Time layout of a digit text D: D[0:2] ":" D[2:4] ":" D[4:6] "." D[6:], then "00" when the
    // field carries only four fraction digits. Slices past the end of D are empty.
    LineBuilder& time(Bytes packed, bool pad_fraction) {
        FieldDigits<kMaxLocalField> digits;
        append_digit_text(digits, packed.size() > kMaxLocalField ? packed.first(kMaxLocalField) : packed);
        std::string_view const d = digits.view();
        char* p = reserve(4 * kMaxLocalField + 8);
        auto part = [&](std::size_t from, std::size_t len) {
            for (std::size_t i = from; i < d.size() && i < from + len; ++i) *p++ = d[i];
        };
        part(0, 2);
        *p++ = ':';
        part(2, 2);
        *p++ = ':';
        part(4, 2);
        *p++ = '.';
        part(6, d.size());
        if (pad_fraction) {
            *p++ = '0';
            *p++ = '0';
        }
        commit(p);
        return *this;
    }

    void strip_trailing_commas() {
        while (len_ > 0 && buf_[len_ - 1] == ',') --len_;
    }
    void strip_leading(char c) {
        std::size_t n = 0;
        while (n < len_ && buf_[n] == c) ++n;
        if (n == 0) return;
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(n), buf_.begin() + static_cast<std::ptrdiff_t>(len_), buf_.begin());
        len_ -= n;
    }

private:
    std::vector<char> buf_;
    std::size_t len_ = 0;
};

// The host's display text of a byte string: b'...' (b"..." when the bytes hold a single quote
// and no double quote).
inline void append_bytes_display(LineBuilder& out, Bytes bytes) {
    bool has_single = false, has_double = false;
    for (std::uint8_t b : bytes) {
        has_single |= b == '\'';
        has_double |= b == '"';
    }
    char const quote = has_single && !has_double ? '"' : '\'';
    static constexpr char kHex[] = "0123456789abcdef";
    out.ch('b').ch(quote);
    for (std::uint8_t b : bytes) {
        if (b == static_cast<std::uint8_t>(quote) || b == '\\') {
            out.ch('\\').ch(static_cast<char>(b));
        } else if (b == '\t') {
            out.text("\\t");
        } else if (b == '\n') {
            out.text("\\n");
        } else if (b == '\r') {
            out.text("\\r");
        } else if (b < 0x20 || b >= 0x7f) {
            out.text("\\x");
            out.ch(kHex[b >> 4]).ch(kHex[b & 0xF]);
        } else {
            out.ch(static_cast<char>(b));
        }
    }
    out.ch(quote);
}

}  // namespace tickwire::core
