// libFuzzer target over the number texts: scaled integer prices (the fast path against the
// correctly rounded double), a record's entries side by side against one at a time, the usual
// K-bar record in one run against field by field, the host-like readers of integer and float
// texts, integer texts (against a plain digit loop), and the repr of arbitrary doubles (must
// read back as the same double). Values are drawn both at random and next to the places where
// the formatting changes method (10^4, 10^8, 10^15, 10^16, 19 and 20 digits, 2^64); the
// initializer walks those edges once in full.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"

namespace {

using namespace tickwire;
using core::u128;
using fuzz::require;

double read_back(std::string const& text) {
    char* end = nullptr;
    double const v = std::strtod(text.c_str(), &end);
    require(end == text.c_str() + text.size(), "text does not read back", text);
    return v;
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Decimal text of v, one digit at a time.
std::string reference_digits(u128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

u128 pow10_128(int k) {
    u128 v = 1;
    for (int i = 0; i < k; ++i) v *= 10;
    return v;
}

// A value at or next to an edge: 10^k or 2^k, moved by a few units.
u128 near_edge(FuzzedDataProvider& in) {
    u128 const base = in.ConsumeBool() ? pow10_128(in.ConsumeIntegralInRange<int>(0, 38))
                                       : static_cast<u128>(1) << in.ConsumeIntegralInRange<int>(0, 127);
    auto const delta = in.ConsumeIntegralInRange<int>(-3, 3);
    return delta < 0 && base < static_cast<u128>(-delta) ? 0 : base + static_cast<u128>(static_cast<__int128>(delta));
}

void check_repr_layout(std::string const& text) {
    std::string_view t = text;
    if (t == "nan" || t == "inf" || t == "-inf") return;
    if (t.front() == '-') t.remove_prefix(1);
    std::size_t const e = t.find('e');
    if (e == std::string_view::npos) {
        require(t.find('.') != std::string_view::npos && t.back() != '.', "positional form needs a digit after the point", text);
        return;
    }
    std::string_view const exp = t.substr(e + 1);
    require(exp.size() >= 3 && (exp[0] == '+' || exp[0] == '-'), "exponent needs a sign and two digits", text);
}

void check_int_scaled(bool negative, u128 v, std::int64_t d) {
    std::string got;
    core::append_int_scaled(got, negative, v, d);
    check_repr_layout(got);
    if (v == 0) {  // an integer zero has no sign, whatever the sign character said
        require(got == "0.0", "zero price", got);
        return;
    }
    if (d < 0) {
        double const x = core::to_double(v) / std::pow(10.0, static_cast<double>(d));
        require(got == core::double_repr(negative ? -x : x), "scaled by a negative exponent", got);
        return;
    }
    double const x = core::int_over_pow10(v, d);
    require(got == core::double_repr(negative ? -x : x), "scaled price text", got);
    require(same_double(read_back(got), negative ? -x : x), "scaled price reads back", got);
}

void check_int_scaled(FuzzedDataProvider& in) {
    bool const negative = in.ConsumeBool();
    u128 v = in.ConsumeIntegral<std::uint64_t>();
    if (in.ConsumeBool()) v = (v << 64) | in.ConsumeIntegral<std::uint64_t>();
    if (in.ConsumeBool()) v %= in.ConsumeIntegralInRange<std::uint64_t>(1, 100'000'000'000'000'000ULL);
    if (in.ConsumeBool()) v = near_edge(in);
    std::int64_t const d = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-25, 30)
                                            : in.ConsumeIntegralInRange<std::int64_t>(core::kMinNativeDivisor, 420);
    check_int_scaled(negative, v, d);
}

void check_uint(u128 v) {
    std::string const want = reference_digits(v);
    std::string got;
    core::append_uint(got, v);
    require(got == want, "integer text", got);
    if (v <= core::kU64Max) {
        char buf[core::kUintRoom + 8];
        char* const end = core::write_uint(buf, static_cast<std::uint64_t>(v));
        require(std::string_view(buf, static_cast<std::size_t>(end - buf)) == want, "word integer text", want);
        require(core::decimal_length(static_cast<std::uint64_t>(v)) == static_cast<int>(want.size()), "digit count", want);
    }
}

void check_uint(FuzzedDataProvider& in) {
    u128 v = in.ConsumeIntegral<std::uint64_t>();
    if (in.ConsumeBool()) v = (v << 64) | in.ConsumeIntegral<std::uint64_t>();
    if (in.ConsumeBool()) v = near_edge(in);
    check_uint(v);
}

// Mostly digits, of about the lengths read a word at a time, now and then something else.
std::string digits_text(FuzzedDataProvider& in) {
    std::size_t const n = in.ConsumeIntegralInRange<std::size_t>(0, 20);
    std::string t;
    for (std::size_t i = 0; i < n; ++i)
        t += in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<char>() : static_cast<char>('0' + in.ConsumeIntegralInRange<int>(0, 9));
    return t;
}

void check_float_text(std::string const& text, std::int64_t d) {
    auto const parsed = core::parse_float_text(text);
    if (!parsed) return;
    std::string const trimmed(core::trim_number_space(text));
    require(same_double(read_back(trimmed), parsed->value), "float text value", text);
    if (parsed->exact_integer)
        require(static_cast<double>(parsed->magnitude) == std::fabs(parsed->value), "exact integer magnitude", text);
    require(same_double(core::pow10_double(d), read_back("1e" + std::to_string(d))), "power of ten");
    char buf[core::kMaxNumberText];
    std::string const got(buf, core::write_parsed_float_scaled(buf, *parsed, d));
    require(got == core::double_repr(parsed->value / core::pow10_double(d)), "float price text", got);
}

void check_float_text(FuzzedDataProvider& in) {
    std::string const text = in.ConsumeBool() ? in.ConsumeRandomLengthString(40) : digits_text(in);
    check_float_text(text, in.ConsumeIntegralInRange<std::int64_t>(0, core::kMaxFloatDivisor));
}

void check_int_text(std::string const& text) {
    auto const parsed = core::parse_int_text(text);
    if (!parsed) return;
    std::string_view t = core::trim_number_space(text);
    bool const negative = t.front() == '-';
    if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    std::string digits;
    core::append_uint(digits, parsed->magnitude);
    require(digits == t && parsed->negative == negative, "integer text", text);
}

void check_int_text(FuzzedDataProvider& in) {
    std::string text = in.ConsumeBool() ? in.ConsumeRandomLengthString(45) : digits_text(in);
    if (in.ConsumeBool()) text = reference_digits(near_edge(in));
    check_int_text(text);
}

// Every edge, once: powers of ten and of two and their neighbours, under the divisors around
// the fast path's limits, and digit texts of every length around the word reads.
void check_edges() {
    std::vector<u128> values;
    for (int k = 0; k <= 38; ++k)
        for (int delta : {-1, 0, 1}) values.push_back(pow10_128(k) + static_cast<u128>(static_cast<__int128>(delta)));
    for (int k = 0; k < 128; ++k)
        for (int delta : {-1, 0, 1}) values.push_back((static_cast<u128>(1) << k) + static_cast<u128>(static_cast<__int128>(delta)));
    values.push_back(~static_cast<u128>(0));
    values.push_back(12'345'678'901'234'500ULL);  // 15 significant digits in 17
    values.push_back(1'234'567'890'123'456ULL);   // 16 significant digits
    for (u128 v : values) {
        check_uint(v);
        check_int_text(reference_digits(v));
        for (std::int64_t d : {-1, 0, 1, 2, 3, 4, 5, 7, 8, 9, 14, 15, 16, 17, 19, 20, 22, 23, 30})
            for (bool negative : {false, true}) check_int_scaled(negative, v, d);
    }
    std::string digits = "9876543210987654321";
    for (std::size_t n = 1; n <= digits.size(); ++n) {
        std::string const t = digits.substr(0, n);
        for (std::string const& text : {t, " " + t + " ", t + "x", "x" + t, "0" + t, t + "."})
            for (std::int64_t d : {0, 2, 22, 23}) check_float_text(text, d);
    }
}

void check_repr(FuzzedDataProvider& in) {
    double const x = in.ConsumeFloatingPoint<double>();
    std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
    double y;
    std::memcpy(&y, &bits, sizeof y);
    for (double v : {x, y}) {
        std::string const text = core::double_repr(v);
        check_repr_layout(text);
        if (std::isfinite(v)) require(same_double(read_back(text), v), "repr reads back", text);
    }
}

// A record's entries under every kernel this processor runs against one at a time, with the
// layouts of both feeds that use them and a window that may end early.
template <auto const& Layout>
void check_entries_layout(FuzzedDataProvider& in) {
    std::vector<std::uint8_t> const window = in.ConsumeBytes<std::uint8_t>(Layout.window_size() + 8);
    auto const count = in.ConsumeIntegralInRange<std::size_t>(0, Layout.kCount);
    auto const d = in.ConsumeIntegralInRange<std::int64_t>(0, core::kExactPow10Max);
    std::vector<char> a(count * core::kEntryTextRoom + 16), b(a.size());
    core::Bytes const w(window.data(), window.size());
    std::string const want(b.data(), core::write_entries_scalar(b.data(), Layout, w, count, d));
    for (core::Kernel const k : core::runnable_kernels()) {
        std::string const got(a.data(), core::write_entries<Layout>(a.data(), w, count, d, k));
        require(got == want, "entries differ from one at a time", std::string(core::kernel_name(k)) + ": " + got + " | " + want);
    }
}

void check_entries(FuzzedDataProvider& in) {
    if (in.ConsumeBool())
        check_entries_layout<core::i080::kEntryLayout>(in);
    else
        check_entries_layout<core::f06::kGroupLayout>(in);
}

// A context whose exponent the decoders may apply to a whole record, as the binding's does.
struct RunContext : fuzz::FuzzContext {
    std::int64_t run_divisor() const {
        return core::int_divisor_is_native(divisor) && core::is_run_divisor(divisor) ? divisor : core::kNoRunDivisor;
    }
};

// The usual K-bar record (whole, ASCII, ten-digit prices) written in one run against the same
// record field by field. The bytes lean towards digits, so that most records take the run.
void check_kbar(FuzzedDataProvider& in) {
    using namespace core::kbar;
    RunContext ctx;
    ctx.divisor = in.ConsumeIntegralInRange<std::int64_t>(-2, 30);
    std::string const code = in.ConsumeRandomLengthString(8);
    std::vector<std::uint8_t> rec(kSize);
    for (std::size_t i = 0; i < rec.size(); ++i) {
        auto const b = in.ConsumeIntegral<std::uint8_t>();
        rec[i] = b < 0xF8 ? static_cast<std::uint8_t>('0' + b % 10) : static_cast<std::uint8_t>(b & 0x7F);
    }
    if (in.ConsumeBool()) rec[in.ConsumeIntegralInRange<std::size_t>(0, kSize - 1)] = in.ConsumeIntegral<std::uint8_t>();
    core::LineBuilder run, fields;
    if (!core::decode_plain_kbar(core::Bytes(rec), code, ctx, run)) return;
    require(core::decode_kbar_fields(core::Bytes(rec), code, ctx, fields) == core::Decoded::line, "the run took a record with an error");
    require(run.view() == fields.view(), "the K-bar run differs from field by field",
            std::string(run.view()) + " | " + std::string(fields.view()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_edges();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: check_int_scaled(in); break;
        case 1: check_float_text(in); break;
        case 2: check_int_text(in); break;
        case 3: check_uint(in); break;
        case 4: check_entries(in); break;
        case 5: check_kbar(in); break;
        default: check_repr(in); break;
    }
    return 0;
}
