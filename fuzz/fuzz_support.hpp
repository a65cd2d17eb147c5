#pragma once
// Shared pieces of the libFuzzer targets: a decoder context that behaves like the host's (prices
// scaled natively where the binding does so, the host's float() imitated by strtod, every error
// remembered) and a hard check that aborts with a message, so that a broken invariant shows up
// as a crash with the input saved.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/feeds.hpp"

namespace tickwire::fuzz {

using core::Bytes;

[[noreturn]] inline void fail(char const* what, std::string_view detail = {}) {
    std::fprintf(stderr, "invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool ok, char const* what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()}; }

// What the binding's context does, minus the interpreter: exponents outside the native range go
// to the host there, so here they only leave a mark in the line.
struct FuzzContext {
    std::int64_t divisor = 0;
    int errors = 0;

    bool int_price(core::LineBuilder& line, bool negative, core::u128 v) {
        if (core::int_divisor_is_native(divisor))
            line.int_scaled(negative, v, divisor);
        else
            line.text("<host>");
        return true;
    }

    bool float_price(core::LineBuilder& line, core::ParsedFloat const& f) {
        if (core::float_divisor_is_native(divisor))
            line.parsed_float_scaled(f, divisor);
        else
            line.text("<host>");
        return true;
    }

    // The host's float() accepts more forms than the native reader (inf, nan, underscores, far
    // exponents); strtod covers most of them, which is all the decoders need to go on.
    std::optional<core::ParsedFloat> host_float(std::string_view text, bool) {
        std::string const s(core::trim_number_space(text));
        if (s.empty() || s.find('\0') != std::string::npos) {
            ++errors;
            return std::nullopt;
        }
        char* end = nullptr;
        errno = 0;
        double const v = std::strtod(s.c_str(), &end);
        if (end != s.c_str() + s.size()) {
            ++errors;
            return std::nullopt;
        }
        return core::ParsedFloat{v, false, v < 0, 0};
    }

    void int_error(std::string_view) { ++errors; }
    void decode_error(Bytes) { ++errors; }
};

}  // namespace tickwire::fuzz
