#pragma once
// The output line of a feed: fields joined by ",". One builder per stream, reused for every
// record so that a line costs no allocation once the buffer has grown.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <memory>
#include <algorithm>

#include "entry_text.hpp"
#include "number_text.hpp"
#include "packed_decimal.hpp"
#include "record_bytes.hpp"

namespace tickwire::core {

inline constexpr std::size_t kLineReserve = 512;
inline constexpr std::size_t kMaxLocalField = 8;           // widest packed field of any record
inline constexpr std::size_t kTimeRoom = 4 * kMaxLocalField + 8;  // a time text and its separators
inline constexpr std::size_t kShortCopy = 16;

// Appends through a raw cursor; the caller has reserved the room.
struct CharCursor {
    char* p;
    void push_back(char c) { *p++ = c; }
};

// Copies t to p; returns the end. Short texts (product codes, fields) take fixed-size moves
// that overlap instead of a call.
inline char* write_text(char* p, std::string_view t) {
    std::size_t const n = t.size();
    char const* const s = t.data();
    if (n >= 8 && n <= kShortCopy) {
        std::memcpy(p, s, 8);
        std::memcpy(p + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(p, s, 4);
        std::memcpy(p + n - 4, s + n - 4, 4);
    } else if (n > 0 && n < 4) {
        p[0] = s[0];
        p[n / 2] = s[n / 2];
        p[n - 1] = s[n - 1];
    } else if (n > kShortCopy) {
        std::memcpy(p, s, n);
    }
    return p + n;
}

// Time layout of a digit text D: D[0:2] ":" D[2:4] ":" D[4:6] "." D[6:], then "00" when the
// field carries only four fraction digits. Slices past the end of D are empty. Writes at p
// (room for kTimeRoom) and returns the end. Any field, digit by digit.
TICKWIRE_COLD inline char* write_time_digits(char* p, Bytes packed, bool pad_fraction) {
    FieldDigits<kMaxLocalField> digits;
    append_digit_text(digits, packed.size() > kMaxLocalField ? packed.first(kMaxLocalField) : packed);
    std::string_view const d = digits.view();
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
    return p;
}

// The same; the common field (whole, every nibble a digit: two characters a byte) inline.
TICKWIRE_INLINE char* write_time(char* p, Bytes packed, bool pad_fraction) {
    constexpr std::size_t kClockBytes = 3;  // hh mm ss, then the fraction
    if (packed.size() >= kClockBytes && packed.size() <= kMaxLocalField) {
        char* q = p;
        bool plain = write_plain_pair(q, packed[0]);
        q[2] = ':';
        plain &= write_plain_pair(q + 3, packed[1]);
        q[5] = ':';
        plain &= write_plain_pair(q + 6, packed[2]);
        q[8] = '.';
        q += 9;
        for (std::size_t i = kClockBytes; i < packed.size(); ++i, q += 2) plain &= write_plain_pair(q, packed[i]);
        if (plain) {
            if (pad_fraction) {
                q[0] = '0';
                q[1] = '0';
                q += 2;
            }
            return q;
        }
    }
    return write_time_digits(p, packed, pad_fraction);
}

// Digit text of a packed-decimal field at p (room for 4 * bytes.size()); returns the end.
inline char* write_digit_text(char* p, Bytes bytes) {
    if (char* const end = write_plain_digits(p, bytes)) return end;
    CharCursor out{p};  // at most two characters per nibble
    append_digit_text(out, bytes);
    return out.p;
}

class LineBuilder {
public:
    LineBuilder() { grow(kLineReserve); }
    LineBuilder(LineBuilder&& o) noexcept : buf_(std::move(o.buf_)), end_(o.end_), limit_(o.limit_) {
        o.end_ = o.limit_ = nullptr;
    }
    LineBuilder& operator=(LineBuilder&& o) noexcept {
        buf_ = std::move(o.buf_);
        end_ = o.end_;
        limit_ = o.limit_;
        o.end_ = o.limit_ = nullptr;
        return *this;
    }
    LineBuilder(LineBuilder const&) = delete;
    LineBuilder& operator=(LineBuilder const&) = delete;

    void clear() { end_ = buf_.get(); }
    std::string_view view() const { return {buf_.get(), static_cast<std::size_t>(end_ - buf_.get())}; }

    // Room for n more characters at the end; write them, then commit the new end.
    char* reserve(std::size_t n) {
        if (n > static_cast<std::size_t>(limit_ - end_)) grow(n);
        return end_;
    }
    void commit(char* end) { end_ = end; }

    LineBuilder& text(std::string_view t) {
        commit(write_text(reserve(t.size()), t));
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
        commit(write_uint(reserve(kUintRoom), v));
        return *this;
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
        commit(write_digit_text(reserve(4 * bytes.size()), bytes));
        return *this;
    }
    LineBuilder& time(Bytes packed, bool pad_fraction) {
        commit(write_time(reserve(kTimeRoom), packed, pad_fraction));
        return *this;
    }

    void strip_trailing_commas() {
        char const* const first = buf_.get();
        while (end_ > first && end_[-1] == ',') --end_;
    }
    void strip_leading(char c) {
        char* const first = buf_.get();
        char const* q = first;
        while (q < end_ && *q == c) ++q;
        if (q == first) return;
        std::memmove(first, q, static_cast<std::size_t>(end_ - q));
        end_ -= q - first;
    }

private:
    // Room for at least n more characters, keeping the line.
    TICKWIRE_COLD void grow(std::size_t n) {
        std::size_t const len = static_cast<std::size_t>(end_ - buf_.get());
        std::size_t const size = std::max(kLineReserve, 2 * (len + n));
        auto bigger = std::make_unique<char[]>(size);
        if (len > 0) std::memcpy(bigger.get(), buf_.get(), len);
        buf_ = std::move(bigger);
        end_ = buf_.get() + len;
        limit_ = buf_.get() + size;
    }

    std::unique_ptr<char[]> buf_;
    char* end_ = nullptr;    // end of the line so far
    char* limit_ = nullptr;  // end of the buffer
};

// A run of appends that need nothing from the host: the room for all of them is reserved once,
// they go through a cursor, and the end is committed when the run goes out of scope. A run must
// end before the line is handed to anything else (a context's price, another run); a temporary
// run ends with its statement. `room` covers every append of the run, with kUintRoom from the
// start of each uint.
class LineRun {
public:
    LineRun(LineBuilder& line, std::size_t room) : line_(line), p_(line.reserve(room)), end_(p_ + room) {}
    ~LineRun() {
        assert(p_ <= end_);
        line_.commit(p_);
    }
    LineRun(LineRun const&) = delete;
    LineRun& operator=(LineRun const&) = delete;

    LineRun& text(std::string_view t) { return at(write_text(p_, t)); }
    LineRun& ch(char c) {
        *p_++ = c;
        return *this;
    }
    LineRun& comma() { return ch(','); }
    TICKWIRE_INLINE LineRun& uint(std::uint64_t v) { return at(write_uint(p_, v)); }
    // v / 10**d; room kMaxNumberText. d >= 0 and as int_scaled takes it.
    TICKWIRE_INLINE LineRun& int_scaled(std::uint64_t v, std::int64_t d) { return at(write_run_price(p_, v, d)); }
    // A record's entries (entry_text.hpp); room count * kEntryTextRoom.
    template <auto const& Layout>
    LineRun& entries(Bytes window, std::size_t count, std::int64_t d) { return at(write_entries<Layout>(p_, window, count, d)); }
    LineRun& digits(Bytes bytes) { return at(write_digit_text(p_, bytes)); }
    LineRun& time(Bytes packed, bool pad_fraction) { return at(write_time(p_, packed, pad_fraction)); }

private:
    LineRun& at(char* p) {
        p_ = p;
        return *this;
    }

    LineBuilder& line_;
    char* p_;
    [[maybe_unused]] char* end_;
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
