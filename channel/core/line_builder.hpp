#pragma once
// The output line of a feed: fields joined by ",". One builder per stream, reused for every
// record so that a line costs no allocation once the buffer has grown.
#include <cstdint>
#include <string>
#include <string_view>

#include "number_text.hpp"
#include "packed_decimal.hpp"
#include "record_bytes.hpp"

namespace tickwire::core {

inline constexpr std::size_t kLineReserve = 512;

class LineBuilder {
public:
    LineBuilder() { s_.reserve(kLineReserve); }

    void clear() { s_.clear(); }
    std::string& out() { return s_; }
    std::string_view view() const { return s_; }

    LineBuilder& text(std::string_view t) {
        s_.append(t);
        return *this;
    }
    LineBuilder& ch(char c) {
        s_.push_back(c);
        return *this;
    }
    LineBuilder& comma() { return ch(','); }
    LineBuilder& uint(std::uint64_t v) {
        append_uint(s_, v);
        return *this;
    }
    // Digit text of a packed-decimal field.
    LineBuilder& digits(Bytes bytes) {
        append_digit_text(s_, bytes);
        return *this;
    }

    // Time layout of a digit text D: D[0:2] ":" D[2:4] ":" D[4:6] "." D[6:], then "00" when the
    // field carries only four fraction digits. Slices past the end of D are empty.
    LineBuilder& time(Bytes packed, bool pad_fraction) {
        char d[2 * 2 * 8];  // at most two characters per nibble of the widest (six-byte) time
        std::size_t n = 0;
        for_each_digit(packed, [&](std::uint8_t v) {
            if (v >= 10) {
                d[n++] = '1';
                v -= 10;
            }
            d[n++] = static_cast<char>('0' + v);
        });
        std::string_view const dv(d, n);
        auto part = [&](std::size_t from, std::size_t len) {
            if (from < dv.size()) s_.append(dv.substr(from, len));
        };
        part(0, 2);
        s_.push_back(':');
        part(2, 2);
        s_.push_back(':');
        part(4, 2);
        s_.push_back('.');
        part(6, std::string_view::npos);
        if (pad_fraction) s_.append("00");
        return *this;
    }

    void strip_trailing_commas() {
        std::size_t n = s_.size();
        while (n > 0 && s_[n - 1] == ',') --n;
        s_.resize(n);
    }
    void strip_leading(char c) {
        std::size_t n = 0;
        while (n < s_.size() && s_[n] == c) ++n;
        s_.erase(0, n);
    }

private:
    std::string s_;
};

// The host's display text of a byte string: b'...' (b"..." when the bytes hold a single quote
// and no double quote).
inline void append_bytes_display(std::string& out, Bytes bytes) {
    bool has_single = false, has_double = false;
    for (std::uint8_t b : bytes) {
        has_single |= b == '\'';
        has_double |= b == '"';
    }
    char const quote = has_single && !has_double ? '"' : '\'';
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('b');
    out.push_back(quote);
    for (std::uint8_t b : bytes) {
        if (b == static_cast<std::uint8_t>(quote) || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b == '\t') {
            out.append("\\t");
        } else if (b == '\n') {
            out.append("\\n");
        } else if (b == '\r') {
            out.append("\\r");
        } else if (b < 0x20 || b >= 0x7f) {
            out.append("\\x");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back(quote);
}

}  // namespace tickwire::core
