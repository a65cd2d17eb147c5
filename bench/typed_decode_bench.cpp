// Typed (columnar) decoding against text lines, no I/O and no host: nanoseconds per record for
// i020 and i080, each decoded into a text line, into a batch's columns row by row, and column by
// column in runs of records back to back (as the channel's reader hands them over).
// Build: cmake --build <build dir> --target typed_decode_bench
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/feeds.hpp"
#include "core/typed_decode.hpp"
#include "core/typed_runs.hpp"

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
constexpr std::size_t kRunRecords = 2048;  // about a 64 KiB read window of i020 records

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
    std::printf("%-6s %12s %12s %12s %15s %14s\n", "feed", "text ns/rec", "typed ns/rec", "run ns/rec", "run divide ns", "batches taken");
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
        // Runs: the record repeated back to back, one product; prices by the given kernel.
        std::vector<std::uint8_t> run_bytes;
        for (std::size_t i = 0; i < kRunRecords; ++i) run_bytes.insert(run_bytes.end(), c.record.begin(), c.record.end());
        auto run_ns_per_record = [&](RunKernel kernel) {
            BatchBuilder run_builder(feed_schema(c.feed));
            run_builder.reserve(kBatchRows);
            DictSlot run_slot;
            RunRows rows;
            RunProduct const run_product{run_builder.column(0).dict_code("ABC", run_slot), *run_scale(2)};
            for (std::size_t i = 0; i < kRunRecords; ++i) rows.push(run_product);
            auto const t0 = std::chrono::steady_clock::now();
            constexpr int kRuns = kRounds / static_cast<int>(kRunRecords);
            for (int r = 0; r < kRuns; ++r) {
                decode_run(c.feed, run_bytes.data(), rows, run_builder, kernel);
                if (run_builder.rows() + static_cast<std::int64_t>(kRunRecords) > kBatchRows) {
                    auto const batch = run_builder.take();
                    sink += static_cast<std::size_t>(batch->num_rows);
                    run_builder.reserve(kBatchRows);
                    rows.clear();
                    RunProduct const again{run_builder.column(0).dict_code("ABC", run_slot), *run_scale(2)};
                    for (std::size_t i = 0; i < kRunRecords; ++i) rows.push(again);
                }
            }
            return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                   (static_cast<double>(kRuns) * kRunRecords);
        };
        run_ns_per_record(best_run_kernel());  // a first pass: the column buffers come from the system once
        double const run_ns = run_ns_per_record(best_run_kernel());
        double const divide_ns = run_ns_per_record(RunKernel::divide);
        std::printf("%-6s %12.1f %12.1f %12.1f %15.1f %14zu%s\n", std::string(rule_of(c.feed).name).c_str(), text_ns,
                    typed_ns, run_ns, divide_ns, taken, sink == 0 ? "!" : "");
    }
}
