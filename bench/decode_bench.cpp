// Decoding alone, no I/O and no host: nanoseconds per record for every feed.
// Build: cmake --build <build dir> --target feed_decode_bench
//
// Each feed decodes a fixed set of records spread over eight interleaved products of the
// simulated market's kinds (exponents 0 to 4, prices walking around their levels, quantities,
// times and counts varying from record to record), so that nothing is measured on one
// repeated record. Time is this thread's CPU time where the system has it (the machine may be
// shared), the best of several passes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "bench_kernel.hpp"
#include "core/feeds.hpp"

using namespace tickwire::core;

namespace {

// Builds wire-format records for each feed from a seeded random market, then either times `decode`
// over them or prints what it yields. `make_records` draws a product and price from `Market`, lays
// the feed's fields out byte by byte through `Record`, and keeps each result as a `Sample` with
// its index into `kProducts`. `main` and `print_lines` use that index to pass the matching code
// and exponent to `decode`, since the record itself carries neither. All draws come from one
// generator per `make_records` call, so adding, removing or reordering a draw changes every later
// record of that feed.
struct Product {
    std::string_view code;
    int exponent;
    std::uint32_t level;  // raw price units (10^-exponent)
};

// The simulated market's catalogue: prices with 0 to 4 decimals.
constexpr std::array<Product, 8> kProducts{{
    {"AAA", 0, 17'500},
    {"BBB", 0, 17'480},
    {"ZX01", 2, 58'000},
    {"ZX02", 2, 10'500},
    {"00K7", 2, 13'500},
    {"KQ", 1, 12'500},
    {"QVWJ42", 4, 10'900},
    {"ZQKVX", 3, 2'030'000},
}};

constexpr std::size_t kRecordsPerFeed = 4096;
constexpr int kPasses = 7;
// Not a multiple of 4096: a pass runs through the samples 244 times and then decodes the first 576
// once more.
constexpr std::size_t kRecordsPerPass = 1'000'000;

class Rng {  // xorshift64*: fixed seed, the same records on every run
public:
    std::uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        // The multiplication scrambles only the returned value; the state keeps the unmultiplied
        // shifts.
        return s_ * 0x2545F4914F6CDD1DULL;
    }
    // Gives 0 to n - 1; n must not be zero.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }

private:
    // Must not be zero: the shifts and XORs map zero to itself, and every draw would then be 0.
    std::uint64_t s_ = 0x9E3779B97F4A7C15ULL;
};

// Fields are appended in call order with no separators or lengths, so the calls in `make_records`
// are the layout. The two-byte sequence number comes first.
class Record {
public:
    explicit Record(std::uint16_t seq) { be(seq, 2); }
    // Most significant byte first: 0x1234 in two bytes gives 12 34. Higher bytes that do not fit
    // are dropped.
    void be(std::uint64_t v, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Zero-padded packed digits of v filling `width` bytes.
    void bcd(std::uint64_t v, std::size_t width) {
        std::vector<std::uint8_t> nibbles(2 * width);
        // Filled from the last digit backwards, so short values get leading zeros and digits
        // beyond 2 * width are lost. 240102 in three bytes becomes 24 01 02.
        for (std::size_t i = nibbles.size(); i-- > 0; v /= 10) nibbles[i] = static_cast<std::uint8_t>(v % 10);
        for (std::size_t i = 0; i < nibbles.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
    }
    // hhmmss and `fraction` digits of a time of day in microseconds.
    void time(std::uint64_t micros, int fraction) {
        std::uint64_t const s = micros / 1'000'000 % 86'400;
        std::uint64_t v = (s / 3600 * 10'000 + s / 60 % 60 * 100 + s % 60);
        std::uint64_t frac = micros % 1'000'000;
        for (int i = fraction; i < 6; ++i) frac /= 10;
        for (int i = 0; i < fraction; ++i) v *= 10;
        bcd(v + frac, static_cast<std::size_t>(3 + fraction / 2));
    }
    void ascii(std::uint64_t v, std::size_t width) {
        std::string t(width, '0');
        // Stops once v runs out, leaving the zeros the string was filled with: 12345 in width 10
        // gives "0000012345".
        for (std::size_t i = width; i-- > 0 && v != 0; v /= 10) t[i] = static_cast<char>('0' + v % 10);
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    void text(std::string_view t) { bytes.insert(bytes.end(), t.begin(), t.end()); }

    std::vector<std::uint8_t> bytes;
};

struct Sample {
    std::size_t product;
    std::vector<std::uint8_t> record;
};

// One market event after another: a product, its price one tick step away from the last.
class Market {
public:
    Market() {
        for (std::size_t i = 0; i < kProducts.size(); ++i) last_[i] = kProducts[i].level;
    }
    std::size_t product() { return rng_.below(kProducts.size()); }
    // About 1/2000 of the product's level, in raw units: 17500 gives 8 and 58000 gives 29. The
    // floor of 1 keeps prices moving for a level below 2000.
    std::uint32_t tick(std::size_t p) const { return std::max<std::uint32_t>(1, kProducts[p].level / 2000); }
    std::uint32_t step(std::size_t p) {
        auto const t = tick(p);
        // Moves by -2 to +2 ticks, zero included: with a tick of 8, a draw of 0 takes 17500 to
        // 17484 and a draw of 4 to 17516.
        last_[p] = last_[p] + t * rng_.below(5) - 2 * t;
        return last_[p];
    }
    std::uint32_t qty(std::uint32_t n) { return 1 + rng_.below(n); }
    // Advances by 1 to 400000 microseconds on every call, so times strictly increase, even between
    // two time fields of one record.
    std::uint64_t now() { return clock_ += 1 + rng_.below(400'000); }
    Rng& rng() { return rng_; }

private:
    Rng rng_;
    std::array<std::uint32_t, kProducts.size()> last_{};
    std::uint64_t clock_ = 9ULL * 3600 * 1'000'000;
};

// Tied to the product, not to the record's position: all records of product index 0 carry 1, and
// those of index 7 carry 8.
std::uint16_t seq_of(std::size_t p) { return static_cast<std::uint16_t>(p + 1); }

// Starts a fresh `Market` on each call, so a feed's records do not depend on which other feeds
// were made before it.
std::vector<Sample> make_records(Feed feed) {
    Market m;
    std::vector<Sample> out;
    for (std::size_t n = 0; n < kRecordsPerFeed; ++n) {
        std::size_t const p = m.product();
        std::uint32_t const price = m.step(p), t = m.tick(p);
        Record r(seq_of(p));
        switch (feed) {
            case Feed::i080: {
                r.time(m.now(), 4);
                // Five prices going down from one tick below `price`. Quantities stay at or below
                // 300, so the 0x8000 set on the first one never collides with them.
                for (int i = 0; i < 5; ++i) r.be(price - t * (i + 1), 3), r.be(m.qty(300) | (i == 0 ? 0x8000 : 0), 2);
                for (int i = 0; i < 5; ++i) r.be(price + t * i, 3), r.be(m.qty(300), 2);
                bool const derived = m.rng().below(4) == 0;
                r.be(derived ? 1 : 0, 1);
                // For i = 0 the factor -1 wraps in unsigned arithmetic and the sum wraps back,
                // giving price - t: 17500 with a tick of 8 yields 17492, then 17500. Three records
                // in four carry zeros here instead, so the length stays the same.
                for (int i = 0; i < 2; ++i) r.be(derived ? price + t * (i - 1) : 0, 3), r.be(derived ? m.qty(60) : 0, 2);
                r.text("A");
                break;
            }
            case Feed::i020:
                r.time(m.now(), 4), r.time(m.now(), 4);
                r.be(1 + m.rng().below(3), 1), r.be(price, 3), r.be(m.qty(50), 2);
                r.be(m.qty(900'000), 3), r.be(m.qty(90'000), 3), r.be(m.qty(90'000), 3);
                r.text(m.rng().below(2) ? "B" : "S");
                break;
            case Feed::i030:
                r.time(m.now(), 4);
                for (int i = 0; i < 4; ++i) r.bcd(m.qty(99'999'999), 4);
                break;
            case Feed::i060: {
                r.time(m.now(), 4);
                r.be(0x0031 | (m.rng().below(2) ? 0x0100 : 0), 2);
                r.bcd(price, 6), r.time(m.now(), 6);
                // Eight bytes including a quote, two control characters and a backslash. A
                // hexadecimal digit placed right after \x7f would be read as part of that escape.
                r.text("RAW'\x01\x7f\\z");
                break;
            }
            case Feed::i021: {
                // A sign character, then the magnitude in ten packed digits. `bcd` takes an
                // unsigned value, so a negative one is negated first; zero gets "+".
                auto signed_price = [&](std::int64_t v) {
                    r.text(v < 0 ? "-" : "+");
                    r.bcd(static_cast<std::uint64_t>(v < 0 ? -v : v), 5);
                };
                // From -20 to +20 ticks. The draw is made signed before 20 is subtracted, as the
                // unsigned difference would wrap: a draw of 5 with a tick of 8 gives -120.
                auto const change = static_cast<std::int64_t>(t) * (static_cast<std::int64_t>(m.rng().below(41)) - 20);
                signed_price(change), signed_price(price);
                r.time(m.now(), 4);
                signed_price(price + t);
                break;
            }
            case Feed::kbar: {
                // The four prices are drawn independently from `price` to two ticks above it, so
                // no order among them can be relied on.
                for (int i = 0; i < 4; ++i) r.ascii(price + t * m.rng().below(3), 10);
                r.ascii(m.qty(99'999), 5);
                r.text("2024/01/02 09:01   ");
                break;
            }
            case Feed::ohl:
                r.time(m.now(), 6);
                for (int i = 0; i < 3; ++i) r.ascii(price + t * m.rng().below(3), 10);
                break;
            case Feed::f06:
                r.time(m.now(), 6), r.be(m.qty(9'000'000), 3), r.be(m.rng().below(2) ? 0x80 : 0, 1);
                for (int i = 0; i < 11; ++i) r.be(price + t * static_cast<std::uint32_t>(i), 3), r.be(m.qty(500), 2);
                break;
            case Feed::f03:
            case Feed::f03_tpex:
            case Feed::f04: {
                std::uint32_t const count = 1 + m.rng().below(8);
                r.bcd(240102, 3);
                r.bcd(feed == Feed::f03_tpex ? 2 : 1, 1);
                // Binary for f04, packed decimal for the others. Counts of 1 to 8 give the same
                // byte either way; the two would part from 10 on (0A against 10).
                if (feed == Feed::f04)
                    r.be(count, 1);
                else
                    r.bcd(count, 1);
                for (std::uint32_t i = 0; i < count; ++i) r.bcd(price + t * i, 4);
                break;
            }
            case Feed::count_: break;
        }
        out.push_back({p, std::move(r.bytes)});
    }
    return out;
}

// Only the difference between two calls means anything. The fallback clock also counts time the
// thread spends waiting.
double cpu_ns() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
#else
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
#endif
}

// Every line of every feed, one pass: output to compare between two builds.
void print_lines() {
    for (FeedRule const& rule : kFeedRules) {
        LineBuilder line;
        PlainContext ctx;
        for (Sample const& s : make_records(rule.feed)) {
            Product const& p = kProducts[s.product];
            ctx.divisor = p.exponent;
            Decoded const r = decode(rule.feed, Bytes(s.record.data(), s.record.size()), p.code, ctx, line);
            // Copied because printf's %s needs a terminating null, which a view does not promise.
            std::string const text(line.view());
            std::printf("%s %d %s\n", std::string(rule.name).c_str(), static_cast<int>(r), text.c_str());
        }
    }
}

}  // namespace

// Arguments: feed names to time (default: all), or --lines to print every decoded line instead.
int main(int argc, char** argv) {
    std::vector<std::string_view> const only(argv + 1, argv + argc);
    // Recognised only as the first argument; anything after it is ignored. The kernel line is not
    // printed in this mode.
    if (!only.empty() && only[0] == "--lines") {
        print_lines();
        return 0;
    }
    choose_bench_kernel();
    std::printf("%-9s %10s  %s\n", "feed", "ns/record", "a line");
    for (FeedRule const& rule : kFeedRules) {
        // A name that matches no rule is not reported: it just selects nothing.
        if (!only.empty() && std::find(only.begin(), only.end(), rule.name) == only.end()) continue;
        // Made before the clock starts, so building records is not part of the figure.
        std::vector<Sample> const samples = make_records(rule.feed);
        LineBuilder line;
        PlainContext ctx;
        std::size_t sink = 0, lines = 0;
        std::string shown;
        double best = 1e300;
        for (int pass = 0; pass < kPasses; ++pass) {
            double const t0 = cpu_ns();
            for (std::size_t i = 0; i < kRecordsPerPass; ++i) {
                Sample const& s = samples[i % samples.size()];
                Product const& p = kProducts[s.product];
                // Set for each record because neighbouring samples usually belong to different
                // products; this and the sample lookup are inside the timed loop.
                ctx.divisor = p.exponent;
                Decoded const r = decode(rule.feed, Bytes(s.record.data(), s.record.size()), p.code, ctx, line);
                // Summing the lengths makes the decoded output count for something, and a total of
                // zero triggers the remark at the end of the row.
                sink += line.view().size();
                lines += r == Decoded::line;
            }
            // The minimum drops passes slowed by cold caches or other load. A pass of 50 ms counts
            // as 50 ns per record.
            best = std::min(best, (cpu_ns() - t0) / kRecordsPerPass);
            // Taken after the clock is read, from the last record decoded in the pass (sample
            // 575), and cut to 64 characters.
            if (shown.empty()) shown = std::string(line.view().substr(0, 64));
        }
        std::printf("%-9s %10.1f  %s%s\n", std::string(rule.name).c_str(), best, shown.c_str(),
                    sink == 0 || !ctx.error.empty() ? "  (no output?)" : "");
    }
}
