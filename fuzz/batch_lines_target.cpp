// libFuzzer target over one feed's two decoding paths: the same bytes through the record loop
// into lines (core/record_loop.hpp, the line builder) and into batches as the bindings build them
// (core/window_framing.hpp over the whole records a window holds, the record loop with the typed
// decoders for the rest). Every row must hold what its line shows: the line's fields are read
// back here with std::from_chars, never written by the line builder. Built once per feed with
// TICKWIRE_FUZZ_FEED set to the feed's name (fuzz/CMakeLists.txt).
//
// Input: byte 0 picks the products' exponent, byte 1 their codes, byte 2 how much input a
// window grows by (0: all of it at once), byte 3 the rows a batch holds; the rest is the byte
// stream from the peer, which closes the connection after it. A stream that ends (marker or
// error) is followed by a new one on the same bytes, as a host that calls again would do.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_loop.hpp"
#include "core/typed_decode.hpp"
#include "core/typed_runs.hpp"
#include "core/window_framing.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tickwire;
using core::Bytes;
using core::Column;
using core::Decoded;
using core::Feed;
using fuzz::require;

constexpr Feed kFeed = Feed::TICKWIRE_FUZZ_FEED;

// Exponents both paths scale natively (the others go to the host, which this leaves out).
constexpr std::array<std::int64_t, 12> kDivisors{0, 1, 2, 3, 4, 5, 8, 15, 16, 22, -1, -2};
constexpr std::array<std::string_view, 8> kCodes{"ABC", "00K7", "P1XX", "XXXX", "", "000", "\xe7\x94\xb2\xe4\xb9\x99", "A,B"};

// The products: a code per sequence number; those of sequence numbers divisible by
// kNoRunEvery never join runs, and decoding one of kStopEvery ends its window (as a record
// whose decoding ran host code does in the bindings).
constexpr std::uint32_t kNoRunEvery = 3, kStopEvery = 5;

struct Products {
    std::int64_t divisor;
    std::size_t first_code;
    std::map<std::uint32_t, core::DictSlot> slots;

    std::string_view code(std::uint32_t seq) const { return kCodes[(first_code + seq) % kCodes.size()]; }
    core::TypedProduct typed(std::uint32_t seq) { return {code(seq), &slots[seq], seq}; }
};

// The input, revealed a piece at a time as a reader's window grows; closed after the last byte.
class WindowSource {
public:
    WindowSource(Bytes all, std::size_t piece) : all_(all), piece_(piece) {}

    Bytes window() const { return all_.subspan(pos_, filled_ - pos_); }
    core::Fill more(std::size_t need, std::size_t ready) {
        require(need > filled_ - pos_ && ready > filled_ - pos_ && ready <= need, "the loop asks for nothing new");
        if (filled_ == all_.size()) return core::Fill::closed;
        filled_ += std::min(piece_, all_.size() - filled_);
        return core::Fill::more;
    }
    void consume(std::size_t n) {
        require(n <= filled_ - pos_, "consumed more than was there");
        pos_ += n;
    }
    bool exhausted() const { return pos_ == all_.size(); }

private:
    Bytes all_;
    std::size_t piece_, pos_ = 0, filled_ = 0;
};

// The record loop's host for either path: every product found, every error counted.
template <class Ctx>
struct Host {
    using Context = Ctx;
    Context& ctx;
    Products& products;
    int& errors;
    std::string_view code;

    bool begin_record() { return true; }
    Context* product(std::uint32_t seq, std::string_view& out) {
        require(seq != 0, "a zero sequence number looked up");
        out = code = products.code(seq);
        return &ctx;
    }
    void record_taken(bool) {}
    bool skipped() { return true; }
    bool disconnected() { return true; }
    void count_empty() { ++errors; }
    void count_too_big(std::size_t) { ++errors; }
};

// The typed decoders' context: the line path's (fuzz::FuzzContext) with prices into columns.
struct TypedContext {
    fuzz::FuzzContext line;

    std::int64_t run_divisor() const { return core::is_run_divisor(line.divisor) ? line.divisor : core::kNoRunDivisor; }
    bool int_price(Column& col, bool negative, core::u128 v) {
        col.append_double(core::int_scaled_double(negative, v, line.divisor));
        return true;
    }
    bool float_price(Column& col, core::ParsedFloat const& f) {
        col.append_double(core::parsed_float_scaled_double(f, line.divisor));
        return true;
    }
    std::optional<core::ParsedFloat> host_float(std::string_view text, bool as_bytes) { return line.host_float(text, as_bytes); }
    void int_error(std::string_view text) { line.int_error(text); }
    void decode_error(Bytes b) { line.decode_error(b); }
};

struct Raised {};  // a record's error, thrown out of the window as the bindings throw theirs

// The window's products policy: each product looked up once per window, as the bindings do.
struct WindowProducts {
    Products& products;
    TypedContext& ctx;
    core::BatchBuilder& builder;
    std::map<std::uint32_t, std::optional<core::RunProduct>> known;
    std::uint32_t current = 0;

    void turn() {}
    core::RunProduct const* known_run(std::uint32_t seq) {
        auto const k = known.find(seq);
        return k == known.end() || !k->second ? nullptr : &*k->second;
    }
    core::RunProduct const* look_up(std::uint32_t seq) {
        require(seq != 0, "a zero sequence number looked up");
        current = seq;
        auto [k, added] = known.try_emplace(seq);
        if (added && core::has_runs(kFeed) && seq % kNoRunEvery != 0)
            if (auto const scale = core::run_scale(ctx.line.divisor))
                k->second.emplace(builder.column(0).dict_code(products.code(seq), products.slots[seq]), *scale);
        return known_run(seq);
    }
    core::WindowStep decode(Bytes rec) {
        require(core::sequence_number(rec) == current, "decoded a record of another product");
        if (core::decode_typed(kFeed, rec, products.typed(current), ctx, builder) == Decoded::error) throw Raised{};
        return current % kStopEvery == 0 ? core::WindowStep::stop : core::WindowStep::next;
    }
};

// --- reading a row and its line -------------------------------------------------------------

bool is_null(Column const& c, std::int64_t r) {
    std::uint8_t const* v = c.validity();
    return v != nullptr && ((v[r / 8] >> (r % 8)) & 1) == 0;
}
std::int64_t int_at(Column const& c, std::int64_t r) { return static_cast<std::int64_t const*>(c.values())[r]; }
double double_at(Column const& c, std::int64_t r) { return static_cast<double const*>(c.values())[r]; }
std::string_view text_at(Column const& c, std::int64_t r) {
    return {c.chars() + c.offsets()[r], static_cast<std::size_t>(c.offsets()[r + 1] - c.offsets()[r])};
}
std::string_view code_at(Column const& c, std::int64_t r) {
    return text_at(c.dictionary(), static_cast<std::int32_t const*>(c.values())[r]);
}

// A line's comma-separated fields, left to right.
class Fields {
public:
    explicit Fields(std::string_view line) : rest_(line), line_(line) {}

    std::string_view next() {
        require(!ended_, "the line has fewer fields than the row", line_);
        std::size_t const comma = rest_.find(',');
        std::string_view const f = rest_.substr(0, comma);
        if (comma == std::string_view::npos) {
            ended_ = true;
            rest_ = {};
        } else {
            rest_.remove_prefix(comma + 1);
        }
        return f;
    }
    bool ended() const { return ended_; }
    std::string_view rest() const { return rest_; }
    std::string_view line() const { return line_; }

private:
    std::string_view rest_, line_;
    bool ended_ = false;
};

template <class T>
std::optional<T> number(std::string_view text) {
    T v{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

void same_int(std::string_view field, Column const& c, std::int64_t r, std::string_view line) {
    auto const v = number<std::int64_t>(field);
    require(v && !is_null(c, r) && int_at(c, r) == *v, "an integer differs from its line", line);
}

void same_price(std::string_view field, Column const& c, std::int64_t r, std::string_view line) {
    auto const v = number<double>(field);
    require(v && !is_null(c, r), "a price missing from its line or row", line);
    double const got = double_at(c, r);
    require(got == *v || (std::isnan(got) && std::isnan(*v)), "a price differs from its line", line);
}

// A time of day shown as hh:mm:ss.ffffff (a padded fraction's 00 included): its microseconds;
// any other text is no time of day.
std::optional<std::int64_t> time_text_us(std::string_view t) {
    constexpr std::size_t kTextSize = 15;
    if (t.size() != kTextSize || t[2] != ':' || t[5] != ':' || t[8] != '.') return std::nullopt;
    auto const hh = number<std::uint32_t>(t.substr(0, 2)), mm = number<std::uint32_t>(t.substr(3, 2)),
               ss = number<std::uint32_t>(t.substr(6, 2)), us = number<std::uint32_t>(t.substr(9));
    if (!hh || !mm || !ss || !us || *hh >= 24 || *mm >= 60 || *ss >= 60) return std::nullopt;
    for (char ch : t.substr(9))
        if (ch < '0' || ch > '9') return std::nullopt;  // from_chars takes no sign, but be plain
    return ((std::int64_t{*hh} * 60 + *mm) * 60 + *ss) * 1'000'000 + *us;
}

void same_time(std::string_view field, Column const& c, std::int64_t r, std::string_view line) {
    auto const want = time_text_us(field);
    require(want.has_value() != is_null(c, r), "a time is missing from its line or row", line);
    if (want) require(int_at(c, r) == *want, "a time differs from its line", line);
}

// The digits of a packed time as the line shows them, as a time of day (hhmmss and six).
void same_digit_time(std::string_view field, Column const& c, std::int64_t r, std::string_view line) {
    std::string text;
    if (field.size() == 12)
        text = std::string(field.substr(0, 2)) + ":" + std::string(field.substr(2, 2)) + ":" + std::string(field.substr(4, 2)) + "." +
               std::string(field.substr(6));
    same_time(text, c, r, line);
}

// The code the line starts with (the row's dictionary entry), and what follows it.
Fields after_code(std::string_view line, Column const& code, std::int64_t r) {
    std::string_view const want = code_at(code, r);
    require(line.starts_with(want) && line.size() > want.size() && line[want.size()] == ',', "the line does not start with the code", line);
    return Fields(line.substr(want.size() + 1));
}

// A side character at the end: a comma as null (the line drops it with its separator).
void same_side(Fields& f, Column const& c, std::int64_t r) {
    if (f.ended()) {
        require(is_null(c, r), "a side missing from the line", f.line());
        return;
    }
    require(!is_null(c, r) && f.rest() == text_at(c, r), "a side differs from its line", f.line());
}

void compare(std::vector<Column> const& cols, std::int64_t r, std::string_view line, std::string_view code) {
    if constexpr (kFeed != Feed::f04 && kFeed != Feed::kbar) require(code_at(cols[0], r) == code, "the row's code is not the record's product", line);
    if constexpr (kFeed == Feed::i020) {
        Fields f = after_code(line, cols[0], r);
        same_time(f.next(), cols[1], r, line);
        same_time(f.next(), cols[2], r, line);
        same_price(f.next(), cols[3], r, line);
        for (std::size_t c = 4; c < 9; ++c) same_int(f.next(), cols[c], r, line);
        same_side(f, cols[9], r);
    } else if constexpr (kFeed == Feed::i080) {
        Fields f = after_code(line, cols[0], r);
        same_time(f.next(), cols[1], r, line);
        std::size_t c = 2;
        for (std::size_t i = 0; i < core::i080::kEntryCount; ++i, c += 2) {
            same_price(f.next(), cols[c], r, line);
            same_int(f.next(), cols[c + 1], r, line);
        }
        bool const derived = !is_null(cols[c], r);
        for (std::size_t i = 0; i < core::i080::kDerivedCount; ++i, c += 2) {
            require(is_null(cols[c], r) == !derived && is_null(cols[c + 1], r) == !derived, "derived entries half there", line);
            if (!derived) continue;
            same_price(f.next(), cols[c], r, line);
            same_int(f.next(), cols[c + 1], r, line);
        }
        same_side(f, cols[c], r);
    } else if constexpr (kFeed == Feed::ohl) {
        Fields f = after_code(line, cols[0], r);
        same_time(f.next(), cols[1], r, line);
        for (std::size_t c = 2; c < 2 + core::ohl::kPriceCount; ++c) same_price(f.next(), cols[c], r, line);
        require(f.ended(), "the line has more fields than the row", line);
    } else if constexpr (kFeed == Feed::f06) {
        Fields f = after_code(line, cols[0], r);
        same_digit_time(f.next(), cols[1], r, line);
        same_int(f.next(), cols[2], r, line);
        Column const& groups = cols[3];
        Column const& group = groups.children()[0];
        std::int32_t const first = groups.offsets()[r], last = groups.offsets()[r + 1];
        require(last - first == static_cast<std::int32_t>(core::f06::kGroupCount), "a row without its eleven groups", line);
        for (std::int32_t g = first; g < last; ++g) {
            same_price(f.next(), group.children()[0], g, line);
            same_int(f.next(), group.children()[1], g, line);
        }
        same_int(f.next(), cols[4], r, line);
        require(f.ended(), "the line has more fields than the row", line);
    } else if constexpr (kFeed == Feed::kbar) {
        // label,open,high,low,close,volume,code: the label may hold commas, the code too.
        std::string_view const label = text_at(cols[0], r);
        require(line.starts_with(label) && line.size() > label.size() && line[label.size()] == ',', "the line does not start with the label", line);
        std::string const tail = "," + std::string(code);
        require(line.ends_with(tail), "the line does not end with the code", line);
        require(line.size() >= label.size() + 1 + tail.size() && code_at(cols[6], r) == code, "the row's code is not the record's product", line);
        Fields f(line.substr(label.size() + 1, line.size() - label.size() - 1 - tail.size()));
        for (std::size_t c = 1; c <= core::kbar::kPriceCount; ++c) same_price(f.next(), cols[c], r, line);
        std::string_view const volume = f.rest();  // the rest: the count's characters may hold a comma
        auto const v = volume.empty() ? std::optional<std::uint64_t>(0) : number<std::uint64_t>(volume);
        require(v.has_value() != is_null(cols[5], r), "a volume missing from its line or row", line);
        if (v) require(int_at(cols[5], r) == static_cast<std::int64_t>(*v), "a volume differs from its line", line);
    } else if constexpr (kFeed == Feed::f04) {
        // code,date,type,groups... less the trailing commas: a line of nothing but the code
        // (without its own trailing commas) when everything after it is empty.
        std::string const lead = std::string(code) + ",";
        Fields f(line.starts_with(lead) ? line.substr(lead.size()) : std::string_view{});
        if (!line.starts_with(lead)) {
            std::string_view shortened = code;
            while (!shortened.empty() && shortened.back() == ',') shortened.remove_suffix(1);
            require(line == shortened, "the line is neither the code nor starts with it", line);
            require(shortened.empty() ? is_null(cols[0], r) : code_at(cols[0], r) == shortened, "the row's code is not the line's", line);
            f.next();  // its one empty field
        } else {
            require(code_at(cols[0], r) == code, "the row's code is not the record's product", line);
        }
        std::string_view const date = f.ended() ? std::string_view{} : f.next();
        require(date.empty() ? is_null(cols[1], r) : !is_null(cols[1], r) && text_at(cols[1], r) == date, "a date differs from its line", line);
        std::string_view const type = f.ended() ? std::string_view{} : f.next();
        auto const t = number<std::uint64_t>(type);
        require(t.has_value() != is_null(cols[2], r) && (!t || int_at(cols[2], r) == static_cast<std::int64_t>(*t)), "a type differs from its line", line);
        Column const& values = cols[3].children()[0];
        std::int32_t const first = cols[3].offsets()[r], last = cols[3].offsets()[r + 1];
        for (std::int32_t g = first; g < last; ++g) {
            require(!f.ended(), "a group missing from the line", line);
            auto const v = number<std::uint64_t>(f.next());
            require(v.has_value() != is_null(values, g) && (!v || int_at(values, g) == static_cast<std::int64_t>(*v)), "a group differs from its line", line);
        }
        require(f.ended(), "the line has more groups than the row", line);
    }
}

struct Line {
    std::string text, code;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    constexpr std::size_t kSettings = 4;
    if (size < kSettings) return 0;
    std::int64_t const divisor = kDivisors[data[0] % kDivisors.size()];
    std::size_t const piece = data[2] == 0 ? SIZE_MAX : data[2];
    std::int64_t const max_rows = 1 + data[3] % 64;
    Bytes const peer(data + kSettings, size - kSettings);
    std::size_t const turns = peer.size() + 2;  // every turn takes a byte or ends on the close

    // The lines, one by one. The input arrives as it does for the batches: where a marker ends
    // depends on how much of its record had come.
    Products line_products{divisor, data[1], {}};
    fuzz::FuzzContext line_ctx{divisor};
    int line_errors = 0;
    std::vector<Line> lines;
    {
        WindowSource src(peer, piece);
        Host<fuzz::FuzzContext> host{line_ctx, line_products, line_errors, {}};
        core::LineBuilder line;
        for (std::size_t turn = 0;; ++turn) {
            require(turn <= turns, "the loop did not end with the input");
            core::LoopStep const step = core::read_line(kFeed, src, host, line);
            if (step == core::LoopStep::line) lines.push_back({std::string(line.view()), std::string(host.code)});
            if (step == core::LoopStep::end && src.exhausted()) break;
        }
    }
    line_errors += line_ctx.errors;

    // The batches: whole records a window at a time, the record loop for the rest.
    Products products{divisor, data[1], {}};
    TypedContext ctx{fuzz::FuzzContext{divisor}};
    int errors = 0;
    std::vector<std::shared_ptr<core::Batch const>> batches;
    {
        core::BatchBuilder builder(core::feed_schema(kFeed));
        core::RunRows run;
        WindowSource src(peer, piece);
        Host<TypedContext> host{ctx, products, errors, {}};
        auto sink = [&](Bytes rec, std::string_view, TypedContext& c) {
            return core::decode_typed(kFeed, rec, products.typed(core::sequence_number(rec)), c, builder);
        };
        auto full = [&] {
            if (builder.rows() >= max_rows) batches.push_back(builder.take());
        };
        for (std::size_t turn = 0;; ++turn) {
            require(turn <= 2 * turns, "the batches did not end with the input");
            std::int64_t const before = builder.rows();
            std::size_t const left = src.window().size();
            WindowProducts window{products, ctx, builder, {}};
            try {
                core::decode_window(kFeed, src, window, builder, run, max_rows);
            } catch (Raised&) {
                // counted by the context that raised it, as the line path counts it
            }
            require(builder.rows() <= max_rows, "a batch over its rows");
            full();
            if (builder.rows() != before || src.window().size() != left) continue;
            core::LoopStep const step = core::read_record(kFeed, src, host, sink);
            full();
            if (step == core::LoopStep::end && src.exhausted()) break;
        }
        if (builder.rows() > 0) batches.push_back(builder.take());
    }
    errors += ctx.line.errors;

    require(errors == line_errors, "the paths raised different errors");
    std::size_t n = 0;
    for (auto const& b : batches) {
        for (std::int64_t r = 0; r < b->num_rows; ++r, ++n) {
            require(n < lines.size(), "more rows than lines");
            compare(b->columns, r, lines[n].text, lines[n].code);
        }
    }
    require(n == lines.size(), "fewer rows than lines");
    return 0;
}
