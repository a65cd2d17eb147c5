// libFuzzer target over one feed: the record framing and the feed's decoder, run the way the
// binding runs them on a socket. Built once per feed with TICKWIRE_FUZZ_FEED set to the feed's
// name (fuzz/CMakeLists.txt).
//
// Input: byte 0 picks the product's exponent, byte 1 its code, byte 2 the largest piece one
// receive returns (0: as much as asked); the rest is the byte stream from the peer, which
// closes the connection after it. A stream that ends (marker or error) is followed by a new
// one on the same bytes, as a host that calls the feed method again would do.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"

namespace {

using namespace tickwire;
using core::Decoded;
using core::Feed;
using core::ReadStep;

constexpr Feed kFeed = Feed::TICKWIRE_FUZZ_FEED;
constexpr core::FeedRule const& kRule = core::rule_of(kFeed);
constexpr bool kVariable = kRule.body != core::BodyLength::fixed;
constexpr bool kTypeFiltered = kFeed == Feed::f03 || kFeed == Feed::f03_tpex;
constexpr bool kKeepsTrailingCommas = kFeed == Feed::i021 || kFeed == Feed::kbar;

// Ordinary exponents, the edges of the exactly handled range, and ones the host takes over.
constexpr std::array<std::int64_t, 24> kDivisors{0,  1,  2,   3,    4,    5,    8,    15,  16,     17,     22, 23,
                                                 30, -1, -2, -22, -300, -301, 300, 308, 309, 400, 100000, 100001};
constexpr std::array<std::string_view, 8> kCodes{"ABC", "0050", "P1XX", "XXXX", "", "000", "\xe5\x8f\xb0\xe7\xa9\x8d", "A,B"};

void check_line(std::string_view line, std::string_view code) {
    using fuzz::require;
    require(core::is_valid_utf8(fuzz::as_bytes(line)), "line is not UTF-8", line);
    if constexpr (!kKeepsTrailingCommas) require(line.empty() || line.back() != ',', "trailing comma", line);
    if constexpr (kFeed == Feed::i030) require(line.empty() || line.front() != '0', "leading zero", line);
    if constexpr (kFeed == Feed::kbar) require(line.ends_with(code), "kbar line must end with the code", line);
    if constexpr (kFeed == Feed::i021) require(line.ends_with("00") && line.starts_with(code), "i021 layout", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using fuzz::require;
    if (size < 3) return 0;
    std::int64_t const divisor = kDivisors[data[0] % kDivisors.size()];
    std::string_view const code = kCodes[data[1] % kCodes.size()];
    std::size_t const piece = data[2] == 0 ? SIZE_MAX : data[2];
    core::Bytes const peer(data + 3, size - 3);

    core::RecordFramer framer(kFeed);
    core::LineBuilder line;
    fuzz::FuzzContext ctx{divisor};
    std::size_t pos = 0;
    bool closed = false;
    while (!closed) {
        framer.start();
        ReadStep step;
        do {
            auto const space = framer.space();
            // A receive of zero bytes would read as the peer's close.
            require(!space.empty() && space.size() == framer.want(), "framer asks for nothing");
            std::size_t const k = std::min({space.size(), piece, peer.size() - pos});
            std::memcpy(space.data(), peer.data() + pos, k);
            pos += k;
            closed = k == 0;
            step = framer.received(k);
            require(framer.have() <= core::kMaxRecordSize, "record overflows the buffer");
        } while (step == ReadStep::need_more);

        core::Bytes const rec = framer.record();
        switch (step) {
            case ReadStep::disconnected:
                require(rec.empty() ? closed : (!kRule.zero_skips && core::sequence_number(rec) == 0),
                        "disconnected without a close or a marker");
                continue;
            case ReadStep::count_empty:
            case ReadStep::count_too_big:
                require(kFeed == Feed::f03 || kFeed == Feed::f03_tpex, "count error on a feed without digit counts");
                continue;
            case ReadStep::need_more:
            case ReadStep::record:
                break;
        }
        std::size_t const whole = kVariable ? core::kVarHeadSize + core::kVarGroupSize * framer.count() : kRule.size;
        require(closed ? rec.size() < whole : rec.size() == whole, "record size");
        if (core::sequence_number(rec) == 0) continue;  // kbar skips it; the others ended above

        int const errors_before = ctx.errors;
        Decoded const result = core::decode(kFeed, rec, code, ctx, line);
        bool const raised = ctx.errors != errors_before;
        require(raised == (result == Decoded::error), "error result and raised error disagree");
        require(result != Decoded::skip || kTypeFiltered, "skip on a feed that never skips");
        if (result != Decoded::line) continue;
        check_line(line.view(), code);
        std::string const first(line.view());
        require(core::decode(kFeed, rec, code, ctx, line) == Decoded::line && line.view() == first,
                "same record, different line", first);
    }
    return 0;
}
