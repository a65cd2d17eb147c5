// libFuzzer target over the number texts: scaled integer prices (the fast path against the
// correctly rounded double), the host-like readers of integer and float texts, and the repr of
// arbitrary doubles (must read back as the same double).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

void check_int_scaled(FuzzedDataProvider& in) {
    bool const negative = in.ConsumeBool();
    u128 v = in.ConsumeIntegral<std::uint64_t>();
    if (in.ConsumeBool()) v = (v << 64) | in.ConsumeIntegral<std::uint64_t>();
    if (in.ConsumeBool()) v %= in.ConsumeIntegralInRange<std::uint64_t>(1, 100'000'000'000'000'000ULL);
    std::int64_t const d = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-25, 30)
                                            : in.ConsumeIntegralInRange<std::int64_t>(core::kMinNativeDivisor, 420);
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

void check_float_text(FuzzedDataProvider& in) {
    std::string const text = in.ConsumeRandomLengthString(40);
    auto const parsed = core::parse_float_text(text);
    if (!parsed) return;
    std::string const trimmed(core::trim_number_space(text));
    require(same_double(read_back(trimmed), parsed->value), "float text value", text);
    if (parsed->exact_integer)
        require(static_cast<double>(parsed->magnitude) == std::fabs(parsed->value), "exact integer magnitude", text);
    std::int64_t const d = in.ConsumeIntegralInRange<std::int64_t>(0, core::kMaxFloatDivisor);
    require(same_double(core::pow10_double(d), read_back("1e" + std::to_string(d))), "power of ten");
    char buf[core::kMaxNumberText];
    std::string const got(buf, core::write_parsed_float_scaled(buf, *parsed, d));
    require(got == core::double_repr(parsed->value / core::pow10_double(d)), "float price text", got);
}

void check_int_text(FuzzedDataProvider& in) {
    std::string const text = in.ConsumeRandomLengthString(45);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: check_int_scaled(in); break;
        case 1: check_float_text(in); break;
        case 2: check_int_text(in); break;
        default: check_repr(in); break;
    }
    return 0;
}
