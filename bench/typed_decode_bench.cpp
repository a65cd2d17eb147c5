// Typed (columnar) decoding against text lines, no I/O and no host: nanoseconds per record, each
// record decoded into a text line and into a batch's columns row by row; for the feeds with runs
// (i020, i080, f06) also column by column in runs of records back to back (as the channel's
// reader hands them over).
// The ASCII-priced feeds (kbar, ohl) have two cases each: the usual all-digit price fields, and
// "varied": fields in the other shapes their number reader takes (padded with spaces, signed,
// with a decimal point), the shape changing from record to record.
// Build: cmake --build <build dir> --target typed_decode_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_kernel.hpp"
#include "core/feeds.hpp"
#include "core/typed_decode.hpp"
#include "core/typed_runs.hpp"

using namespace tickwire::core;

namespace {

using Record = std::vector<std::uint8_t>;

Record hex(std::string_view s) {
    Record v;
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

Record operator+(Record a, std::string_view text) {
    a.insert(a.end(), text.begin(), text.end());
    return a;
}

// Price fields of ten characters: the usual zero-padded digits, and the other shapes.
constexpr std::string_view kUsualPrices[] = {"0000123450", "0000123600", "0000123300", "0000123500"};
constexpr std::string_view kVariedPrices[] = {
    "     12345", "12345     ", "+000012345", "-000012345", "0000123.45", "  123.450 ", " 12345    ", "-123.45   ",
};
constexpr std::size_t kVariedCount = std::size(kVariedPrices);

constexpr std::string_view kKbarCount = "00042", kKbarLabel = "2024/01/02 09:01   ";
constexpr std::string_view kOhlTime = "0001 093015123456";

// K-bar and OHL records whose `prices` fields (of kbar::kPriceCount, ohl::kPriceCount) take
// their texts from `shapes` in turn, starting at `first`.
Record kbar_record(std::span<std::string_view const> shapes, std::size_t first) {
    Record r = hex("0001");
    for (std::size_t i = 0; i < kbar::kPriceCount; ++i) r = r + shapes[(first + i) % shapes.size()];
    return r + kKbarCount + kKbarLabel;
}
Record ohl_record(std::span<std::string_view const> shapes, std::size_t first) {
    Record r = hex(kOhlTime);
    for (std::size_t i = 0; i < ohl::kPriceCount; ++i) r = r + shapes[(first + i) % shapes.size()];
    return r;
}

std::vector<Record> each_shape(Record (*make)(std::span<std::string_view const>, std::size_t)) {
    std::vector<Record> v;
    for (std::size_t k = 0; k < kVariedCount; ++k) v.push_back(make(std::span<std::string_view const>(kVariedPrices), k));
    return v;
}

constexpr int kRounds = 2'000'000;
constexpr std::int64_t kBatchRows = 65536;
constexpr std::size_t kRunRecords = 2048;  // about a 64 KiB read window of i020 records

template <class F>
double ns_per_record(F&& f) {
    auto const t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) f(static_cast<std::size_t>(i));
    auto const t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

}  // namespace

// Arguments: case names to time (default: all).
int main(int argc, char** argv) {
    Kernel const kernel = choose_bench_kernel();
    struct Case {
        std::string name;
        Feed feed;
        std::vector<Record> records;  // decoded in turn
    };
    std::vector<Case> const cases = {
        {"i020", Feed::i020, {hex("0001 0845001234 0845001235 01 003039 0005 00000A 000003 000007 42")}},
        {"i080", Feed::i080,
         {hex("0001 0845001234 002710 0001 002711 0002 002712 8003 002713 0004 002714 0005 002779 0006"
              " 00277a 0007 00277b 0008 00277c 0009 00277d 000a 01 002742 8002 00274c 0004 41")}},
        {"kbar", Feed::kbar, {kbar_record(kUsualPrices, 0)}},
        {"kbar varied", Feed::kbar, each_shape(kbar_record)},
        {"ohl", Feed::ohl, {ohl_record(kUsualPrices, 0)}},
        {"ohl varied", Feed::ohl, each_shape(ohl_record)},
        {"f06", Feed::f06,
         {hex("0001 093015123456 0186A0 80 003039 0005 00303A 0001 00303B 0007 00303C 0002 00303D 0010"
              " 00303E 0003 00303F 0009 003040 0004 003041 0006 003042 0008 003043 000B")}},
        // groups of varying count, one with its last group empty (the line drops it)
        {"f04", Feed::f04,
         {hex("0001 240102 01 03 00123450 00123460 00123470"),
          hex("0001 240102 01 08 00123450 00123460 00123470 00123480 00123490 00123500 00123510 00123520"),
          hex("0001 240102 01 05 00123450 00123460 00123470 00123480 FF000000")}},
    };
    std::vector<std::string_view> const only(argv + 1, argv + argc);
    std::printf("%-12s %12s %12s %12s %15s %14s\n", "case", "text ns/rec", "typed ns/rec", "run ns/rec", "run portable ns",
                "batches taken");
    for (auto const& c : cases) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
        std::vector<Bytes> recs;
        for (auto const& r : c.records) recs.emplace_back(r.data(), r.size());
        auto rec = [&](std::size_t i) { return recs[i % recs.size()]; };
        LineBuilder line;
        PlainContext text_ctx;
        text_ctx.divisor = 2;
        std::size_t sink = 0;
        double const text_ns = ns_per_record([&](std::size_t i) {
            decode(c.feed, rec(i), "ABC", text_ctx, line);
            sink += line.view().size();
        });

        BatchBuilder builder(feed_schema(c.feed));
        builder.reserve(kBatchRows);
        PlainTypedContext typed_ctx;
        typed_ctx.divisor = 2;
        DictSlot slot;
        TypedProduct const product{"ABC", &slot, 1};
        std::size_t taken = 0;
        double const typed_ns = ns_per_record([&](std::size_t i) {
            decode_typed(c.feed, rec(i), product, typed_ctx, builder);
            if (builder.rows() >= kBatchRows) {
                sink += static_cast<std::size_t>(builder.take()->num_rows);
                builder.reserve(kBatchRows);
                ++taken;
            }
        });
        bool const ok = sink != 0 && text_ctx.error.empty() && typed_ctx.error.empty();
        if (!has_runs(c.feed)) {
            std::printf("%-12s %12.1f %12.1f %12s %15s %14zu%s\n", c.name.c_str(), text_ns, typed_ns, "-", "-", taken, ok ? "" : "!");
            continue;
        }
        // Runs: the record repeated back to back, one product; prices by the given kernel.
        std::vector<std::uint8_t> run_bytes;
        for (std::size_t i = 0; i < kRunRecords; ++i) run_bytes.insert(run_bytes.end(), c.records[0].begin(), c.records[0].end());
        auto run_ns_per_record = [&](Kernel kernel) {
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
        run_ns_per_record(kernel);  // a first pass: the column buffers come from the system once
        double const run_ns = run_ns_per_record(kernel);
        double const portable_ns = run_ns_per_record(Kernel::portable);
        std::printf("%-12s %12.1f %12.1f %12.1f %15.1f %14zu%s\n", c.name.c_str(), text_ns, typed_ns, run_ns, portable_ns, taken,
                    ok ? "" : "!");
    }
}
