// Typed (columnar) decoding against text lines, no I/O and no host: nanoseconds per record for
// i020 and i080, each decoded into a text line and into a batch's columns.
// Build: cmake --build <build dir> --target typed_decode_bench
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/feeds.hpp"
#include "core/typed_decode.hpp"

using namespace tickwire::core;

namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> v;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        v.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
        i += 2;
    }
    return v;
}

constexpr int kRounds = 2'000'000;
constexpr std::int64_t kBatchRows = 65536;

template <class F>
double ns_per_record(F&& f) {
    auto const t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) f();
    auto const t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

}  // namespace

int main() {
    struct Case {
        Feed feed;
        std::vector<std::uint8_t> record;
    };
    std::vector<Case> const cases = {
        {Feed::i020, hex("0001 0845001234 0845001235 01 003039 0005 00000A 000003 000007 42")},
        {Feed::i080, hex("0001 0845001234 002710 0001 002711 0002 002712 8003 002713 0004 002714 0005 002779 0006"
                         " 00277a 0007 00277b 0008 00277c 0009 00277d 000a 01 002742 8002 00274c 0004 41")},
    };
    std::printf("%-6s %12s %12s %14s\n", "feed", "text ns/rec", "typed ns/rec", "batches taken");
    for (auto const& c : cases) {
        Bytes const rec(c.record.data(), c.record.size());
        LineBuilder line;
        PlainContext text_ctx;
        text_ctx.divisor = 2;
        std::size_t sink = 0;
        double const text_ns = ns_per_record([&] {
            decode(c.feed, rec, "ABC", text_ctx, line);
            sink += line.view().size();
        });

        BatchBuilder builder(feed_schema(c.feed));
        builder.reserve(kBatchRows);
        TypedScratch scratch;
        PlainTypedContext typed_ctx;
        typed_ctx.divisor = 2;
        DictSlot slot;
        TypedProduct const product{"ABC", &slot, 1};
        std::size_t taken = 0;
        double const typed_ns = ns_per_record([&] {
            decode_typed(c.feed, rec, product, typed_ctx, builder, scratch);
            if (builder.rows() >= kBatchRows) {
                sink += static_cast<std::size_t>(builder.take()->num_rows);
                builder.reserve(kBatchRows);
                ++taken;
            }
        });
        std::printf("%-6s %12.1f %12.1f %14zu%s\n", std::string(rule_of(c.feed).name).c_str(), text_ns, typed_ns, taken,
                    sink == 0 ? "!" : "");
    }
}
