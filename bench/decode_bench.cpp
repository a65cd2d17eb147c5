// Decoding alone, no I/O and no host: nanoseconds per record for each fixed-size feed and f04.
// Build: cmake --build <build dir> --target feed_decode_bench
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/feeds.hpp"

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

std::vector<std::uint8_t> text(std::string_view head_hex, std::string_view body) {
    auto v = hex(head_hex);
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

struct Case {
    Feed feed;
    std::vector<std::uint8_t> record;
};

}  // namespace

int main() {
    std::vector<Case> const cases = {
        {Feed::i080, hex("0001 0845001234 002710 0001 002711 0002 002712 8003 002713 0004 002714 0005 002779 0006"
                         " 00277a 0007 00277b 0008 00277c 0009 00277d 000a 01 002742 8002 00274c 0004 41")},
        {Feed::i020, hex("0001 0845001234 0845001235 01 003039 0005 00000A 000003 000007 42")},
        {Feed::i030, hex("0001 0845001234 00001234 00000005 12345678 00000000")},
        {Feed::i060, hex("0001 0930151234 0031 000000123450 093015123456 0000000000000000")},
        {Feed::i021, {}},
        {Feed::kbar, text("0001", "0000123450" "0000123600" "0000123300" "0000123500" "00042" "abcdefghijklmnopqrs")},
        {Feed::f06, hex("0001 133015123456 010000 80 0030390001 FFFFFFFFFF 0000000000 0000000000 0000000000"
                        " 0000000000 0000000000 0000000000 0000000000 0000000000 0000000000")},
        {Feed::f04, hex("0001 123456 01 03 00123450 00123600 00123700")},
        {Feed::ohl, text("0001 093015123456", "000012345000001236000000123300")},
    };
    // i021 needs its packed parts after the sign characters.
    std::vector<Case> all = cases;
    all[4].record = hex("0001 2B 0000012345 2D 0000001200 1345000001 30 0000000050");

    LineBuilder line;
    PlainContext ctx;
    ctx.divisor = 2;
    constexpr int kRounds = 2'000'000;
    std::printf("%-6s %10s  %s\n", "feed", "ns/record", "line");
    for (auto const& c : all) {
        Bytes const rec(c.record.data(), c.record.size());
        std::size_t sink = 0;
        auto const t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            decode(c.feed, rec, "ABC", ctx, line);
            sink += line.view().size();
        }
        auto const t1 = std::chrono::steady_clock::now();
        double const ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
        std::string const shown(line.view().substr(0, 60));
        std::printf("%-6s %10.1f  %s%s\n", std::string(rule_of(c.feed).name).c_str(), ns, shown.c_str(),
                    sink == 0 ? "!" : "");
    }
}
