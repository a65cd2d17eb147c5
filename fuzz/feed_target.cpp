// libFuzzer target over one feed: the record loop the binding runs (core/record_loop.hpp), with
// the feed's framing and decoder, over bytes in memory instead of a socket. Built once per feed
// with TICKWIRE_FUZZ_FEED set to the feed's name (fuzz/CMakeLists.txt).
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
#include <string>
#include <string_view>
#include <vector>

#include "core/record_loop.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tickwire;
using core::Decoded;
using core::Feed;

constexpr Feed kFeed = Feed::TICKWIRE_FUZZ_FEED;
constexpr bool kKeepsTrailingCommas = kFeed == Feed::i021 || kFeed == Feed::kbar;

// Ordinary exponents, the edges of the exactly handled range, and ones the host takes over.
constexpr std::array<std::int64_t, 24> kDivisors{0,  1,  2,   3,    4,    5,    8,    15,  16,     17,     22, 23,
                                                 30, -1, -2, -22, -300, -301, 300, 308, 309, 400, 100000, 100001};
constexpr std::array<std::string_view, 8> kCodes{"ABC", "00K7", "P1XX", "XXXX", "", "000", "\xe7\x94\xb2\xe4\xb9\x99", "A,B"};

void check_line(std::string_view line, std::string_view code) {
    using fuzz::require;
    require(core::is_valid_utf8(fuzz::as_bytes(line)), "line is not UTF-8", line);
    if constexpr (!kKeepsTrailingCommas) require(line.empty() || line.back() != ',', "trailing comma", line);
    if constexpr (kFeed == Feed::i030) require(line.empty() || line.front() != '0', "leading zero", line);
    if constexpr (kFeed == Feed::kbar) require(line.ends_with(code), "kbar line must end with the code", line);
    if constexpr (kFeed == Feed::i021) require(line.ends_with("00") && line.starts_with(code), "i021 layout", line);
}

// The peer's bytes, handed out the way the generic path asks for them: never more than the
// record still lacks, at most `piece` per receive.
class MemorySource {
public:
    MemorySource(core::Bytes peer, std::size_t piece) : peer_(peer), piece_(piece) {}

    core::Bytes window() const { return {buf_.data() + start_, end_ - start_}; }

    core::Fill more(std::size_t need, std::size_t ready) {
        using fuzz::require;
        std::size_t const have = end_ - start_;
        require(need > have && ready > have && ready <= need, "the loop asks for nothing new");
        require(need <= core::kMaxRecordSize, "a record longer than any feed's");
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, have);
            start_ = 0;
            end_ = have;
        }
        std::size_t const k = std::min({need - have, piece_, peer_.size() - pos_});
        if (k == 0) return core::Fill::closed;
        std::memcpy(buf_.data() + end_, peer_.data() + pos_, k);
        pos_ += k;
        end_ += k;
        return core::Fill::more;
    }

    void consume(std::size_t n) {
        fuzz::require(n <= end_ - start_, "consumed more than was there");
        last_.assign(buf_.data() + start_, buf_.data() + start_ + n);
        start_ += n;
    }

    bool exhausted() const { return pos_ == peer_.size() && start_ == end_; }
    core::Bytes last_record() const { return {last_.data(), last_.size()}; }

private:
    core::Bytes peer_;
    std::size_t piece_, pos_ = 0, start_ = 0, end_ = 0;
    std::array<std::uint8_t, core::kMaxRecordSize> buf_{};
    std::vector<std::uint8_t> last_;
};

struct FuzzHost {
    using Context = fuzz::FuzzContext;
    Context ctx;
    std::string_view code;

    bool begin_record() { return true; }
    Context* product(std::uint32_t seq, std::string_view& out) {
        fuzz::require(seq != 0, "a zero sequence number looked up");
        out = code;
        return &ctx;
    }
    void record_taken(bool) {}
    bool skipped() { return true; }
    bool disconnected() { return true; }
    void count_empty() { ++ctx.errors; }
    void count_too_big(std::size_t count) {
        fuzz::require(count > core::kMaxDigitCount, "count error under the limit");
        ++ctx.errors;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using fuzz::require;
    if (size < 3) return 0;
    std::size_t const piece = data[2] == 0 ? SIZE_MAX : data[2];
    core::Bytes const peer(data + 3, size - 3);
    MemorySource src(peer, piece);
    FuzzHost host{fuzz::FuzzContext{kDivisors[data[0] % kDivisors.size()]}, kCodes[data[1] % kCodes.size()]};
    core::LineBuilder line;
    // Every turn takes at least one byte or ends on the close: bounded by the input.
    for (std::size_t turn = 0; turn <= peer.size() + 1; ++turn) {
        int const errors_before = host.ctx.errors;
        core::LoopStep const step = core::read_line(kFeed, src, host, line);
        bool const raised = host.ctx.errors != errors_before;
        require(raised == (step == core::LoopStep::error), "error result and raised error disagree");
        if (step == core::LoopStep::line) {
            check_line(line.view(), host.code);
            std::string const first(line.view());
            require(core::decode(kFeed, src.last_record(), host.code, host.ctx, line) == Decoded::line && line.view() == first,
                    "same record, different line", first);
        }
        if (step == core::LoopStep::end && src.exhausted()) return 0;
    }
    require(false, "the loop did not end with the input");
    return 0;
}
