// Runs of records (core/typed_runs.hpp: i020, i080, f06) against the record-by-record decoder
// (decode_typed), under every price kernel this CPU runs, and fused_quotient against the division for every 3-byte
// value and every divisor a run takes; f06's list of groups filled at once (a context with a run
// divisor) against group by group. Built and run by tests/test_native_runs.py; prints what
// differs and exits 1 when anything does.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/typed_decode.hpp"
#include "core/typed_runs.hpp"

using namespace tickwire::core;

namespace {

// Counts each failure, including those no longer printed, because the exit status in main depends
// on it.
int failures = 0;
constexpr int kMaxReports = 20;

void fail(std::string const& what) {
    if (++failures <= kMaxReports) std::fprintf(stderr, "%s\n", what.c_str());
}

// Every value below 2**24 over every divisor run_scale takes.
void check_quotients() {
    // 2**24 is 16,777,216, one past the largest 3-byte value. A double holds each of these
    // integers exactly, so the conversion below adds no rounding.
    constexpr std::uint32_t kValues = 1u << 24;
    for (std::int64_t d = kMinNativeDivisor; d <= kExactPow10Max; ++d) {
        double const scale = *run_scale(d);
        // The 0 fills the dictionary code, which the quotient does not use; inverse is not passed
        // in but comes from RunProduct itself.
        RunProduct const p{0, scale};
        std::uint32_t wrong = 0;
        for (std::uint32_t v = 0; v < kValues; ++v) {
            double const x = static_cast<double>(v);
            // Exact comparison on purpose: the quotient must round just as the division does.
            // Differences are summed so that a bad divisor costs one report, not millions.
            wrong += fused_quotient(x, p.scale, p.inverse) != x / p.scale;
        }
        if (wrong != 0) fail("fused_quotient differs from the division for " + std::to_string(wrong) + " values under divisor " + std::to_string(d));
    }
}

struct Product {
    std::string code;
    std::int64_t divisor;
};

// Random whole records of `feed` that runs take: most times plain, one in about `odd_every` out
// of range or not digits (rare: a tile's only odd time, which the quick reading must catch
// itself); any price, value, flag and sign bit; an ASCII side.
std::vector<std::uint8_t> random_records(Feed feed, std::size_t n, std::size_t products, unsigned odd_every, std::mt19937& rng) {
    std::size_t const size = rule_of(feed).size;
    std::vector<std::uint8_t> bytes(n * size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto bcd = [](unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* r = bytes.data() + i * size;
        auto const seq = static_cast<std::uint16_t>(1 + rng() % products);
        r[0] = static_cast<std::uint8_t>(seq >> 8);
        r[1] = static_cast<std::uint8_t>(seq);
        std::size_t const times = feed == Feed::i020 ? 2 : 1;
        std::size_t const time_size = feed == Feed::f06 ? f06::kTimeSize : i020::kTimeSize;
        for (std::size_t k = 0; k < times; ++k) {
            std::uint8_t* t = r + 2 + time_size * k;
            bool const odd = rng() % odd_every == 0;
            unsigned const how = odd ? rng() % 3 : 3;
            if (how == 0) continue;  // random bytes: mostly no time of day
            t[0] = bcd(rng() % 24), t[1] = bcd(rng() % 60), t[2] = bcd(rng() % 60);
            for (std::size_t j = 3; j < time_size; ++j) t[j] = bcd(rng() % 100);
            if (how == 1) t[rng() % time_size] |= 0x0F >> (rng() % 3);  // an end nibble, or one over 9
            if (how == 2) {  // digits, but no time of day: hh, mm or ss at its limit or past it
                unsigned const at = rng() % 3, limit = at == 0 ? 24 : 60;
                t[at] = bcd(limit + (rng() % 2 == 0 ? 0 : rng() % (100 - limit)));
            }
        }
        if (feed == Feed::i080) r[i080::kDerivedFlagAt] = rng() % 3 == 0 ? 0 : r[i080::kDerivedFlagAt] | 1;
        if (auto const side = run_side_at(feed)) r[*side] &= 0x7F;
    }
    return bytes;
}

bool same_rows(Column const& a, Column const& b, std::string const& where) {
    if (a.kind() != b.kind() || a.length() != b.length() || a.null_count() != b.null_count()) {
        fail(where + ": lengths or null counts differ");
        return false;
    }
    // No bitmap means that no row is null. Otherwise the bits count from the lowest of each byte:
    // row 10 is bit 2 of byte 1.
    auto valid = [](Column const& c, std::int64_t row) {
        std::uint8_t const* bits = c.validity();
        return bits == nullptr || ((bits[row / kBitsPerByte] >> (row % kBitsPerByte)) & 1u) != 0;
    };
    for (std::int64_t row = 0; row < a.length(); ++row) {
        std::string const at = where + " row " + std::to_string(row);
        if (valid(a, row) != valid(b, row)) return fail(at + ": null in one only"), false;
        // What lies under a null is not compared, so the two decoders may leave different values
        // there.
        if (!valid(a, row)) continue;
        auto const r = static_cast<std::size_t>(row);
        switch (a.kind()) {
            case ColumnKind::int64:
            case ColumnKind::time_us:
            case ColumnKind::float64:  // compared bit for bit
                // Stricter than ==: 0.0 and -0.0 count as different, while two NaNs with the same
                // bits count as equal.
                if (std::memcmp(static_cast<std::uint8_t const*>(a.values()) + 8 * r, static_cast<std::uint8_t const*>(b.values()) + 8 * r, 8) != 0)
                    return fail(at + ": values differ"), false;
                break;
            case ColumnKind::dict_utf8:
                if (static_cast<std::int32_t const*>(a.values())[r] != static_cast<std::int32_t const*>(b.values())[r])
                    return fail(at + ": codes differ"), false;
                break;
            case ColumnKind::utf8:
            case ColumnKind::binary: {
                // Row r spans offsets r to r + 1, so reading the last row needs one more offset
                // than there are rows.
                std::string_view const x(a.chars() + a.offsets()[r], static_cast<std::size_t>(a.offsets()[r + 1] - a.offsets()[r]));
                std::string_view const y(b.chars() + b.offsets()[r], static_cast<std::size_t>(b.offsets()[r + 1] - b.offsets()[r]));
                if (x != y) return fail(at + ": texts differ"), false;
                break;
            }
            case ColumnKind::list:
                // Only the lengths are compared here; the elements are rows of the child column,
                // which the recursion below goes through.
                if (a.offsets()[r + 1] - a.offsets()[r] != b.offsets()[r + 1] - b.offsets()[r]) return fail(at + ": list lengths differ"), false;
                break;
            case ColumnKind::structure: break;  // its members below
        }
    }
    // Children are paired by index, which works because both builders use the same schema. A
    // dictionary column is left out: check_runs compares its dictionary separately.
    for (std::size_t c = 0; c < a.children().size() && a.kind() != ColumnKind::dict_utf8; ++c)
        if (!same_rows(a.children()[c], b.children()[c], where + "." + a.children()[c].name())) return false;
    return true;
}

void check_runs(Feed feed, Kernel kernel, std::size_t n, unsigned odd_every, std::mt19937& rng) {
    std::vector<Product> const products = {{"A", 2}, {"BB", 0}, {"C", -3}, {"D", 22}, {"E", 5}, {"F", -300}};
    std::vector<std::uint8_t> const bytes = random_records(feed, n, products.size(), odd_every, rng);
    std::size_t const size = rule_of(feed).size;

    BatchBuilder expected(feed_schema(feed)), got(feed_schema(feed));
    std::vector<DictSlot> expected_slots(products.size()), got_slots(products.size());
    std::vector<RunProduct> runs;
    for (std::size_t p = 0; p < products.size(); ++p) {  // the same dictionary order in both
        expected.column(0).dict_code(products[p].code, expected_slots[p]);
        runs.emplace_back(got.column(0).dict_code(products[p].code, got_slots[p]), *run_scale(products[p].divisor));
    }
    PlainTypedContext ctx;
    RunRows rows;
    for (std::size_t i = 0; i < n; ++i) {
        Bytes const rec(bytes.data() + i * size, size);
        std::uint32_t const seq = sequence_number(rec);
        ctx.divisor = products[seq - 1].divisor;
        if (decode_typed(feed, rec, TypedProduct{products[seq - 1].code, &expected_slots[seq - 1], seq}, ctx, expected) !=
            Decoded::line)
            fail("decode_typed refused a record: " + ctx.error);
        rows.push(runs[seq - 1]);
    }
    decode_run(feed, bytes.data(), rows, got, kernel);

    auto const a = expected.take(), b = got.take();
    std::string const where = std::string(rule_of(feed).name) + " " + std::string(kernel_name(kernel)) + ", " +
                              std::to_string(n) + " records, column ";
    if (a->num_rows != b->num_rows) fail(where + ": row counts differ");
    for (std::size_t c = 0; c < a->columns.size(); ++c) {
        if (!same_rows(a->columns[c], b->columns[c], where + a->columns[c].name())) return;
        if (a->columns[c].kind() == ColumnKind::dict_utf8)
            same_rows(a->columns[c].dictionary(), b->columns[c].dictionary(), where + a->columns[c].name() + " dictionary");
    }
}

// PlainTypedContext without a run divisor: prices one at a time through int_price.
struct PriceByPrice {
    // Held as a member, not a base class: inheritance would let the run divisor show through, and
    // both sides of the f06 check would then take the same path.
    PlainTypedContext plain;
    bool int_price(Column& col, bool negative, u128 v) { return plain.int_price(col, negative, v); }
    bool float_price(Column& col, ParsedFloat const& f) { return plain.float_price(col, f); }
    std::optional<ParsedFloat> host_float(std::string_view text, bool as_bytes) { return plain.host_float(text, as_bytes); }
    void int_error(std::string_view text) { plain.int_error(text); }
    void decode_error(Bytes bytes) { plain.decode_error(bytes); }
};

// f06 records of random bytes, some cut short, under every divisor a run takes and some it does not.
void check_f06_lists(std::mt19937& rng) {
    BatchBuilder expected(feed_schema(Feed::f06)), got(feed_schema(Feed::f06));
    DictSlot expected_slot, got_slot;
    PriceByPrice by_price;
    PlainTypedContext at_once;
    std::vector<std::uint8_t> rec(f06::kSize);
    for (int i = 0; i < 20000; ++i) {
        for (auto& b : rec) b = static_cast<std::uint8_t>(rng());
        // About a quarter of the records are cut to a length from 0 to the full size, the empty
        // record included. r then views only that prefix of rec.
        std::size_t const size = rng() % 4 == 0 ? rng() % (f06::kSize + 1) : f06::kSize;
        // The remainder runs from 0 to kExactPow10Max + 3, so the divisor runs from -2 to
        // kExactPow10Max + 1, one step beyond the largest power.
        auto const divisor = static_cast<std::int64_t>(rng() % (kExactPow10Max + 4)) - 2;
        by_price.plain.divisor = at_once.divisor = divisor;
        Bytes const r(rec.data(), size);
        // A cut record must still decode as a line on both sides, so each pass adds one row to
        // each builder and the rows stay paired for the comparison below.
        if (decode_typed(Feed::f06, r, TypedProduct{"A", &expected_slot, 1}, by_price, expected) != Decoded::line ||
            decode_typed(Feed::f06, r, TypedProduct{"A", &got_slot, 1}, at_once, got) != Decoded::line)
            fail("decode_typed refused an f06 record");
    }
    auto const a = expected.take(), b = got.take();
    for (std::size_t c = 0; c < a->columns.size(); ++c)
        if (!same_rows(a->columns[c], b->columns[c], "f06 column " + a->columns[c].name())) return;
}

}  // namespace

int main() {
    std::mt19937 rng(20240102);
    std::string checked;
    for (Kernel const k : runnable_kernels()) {
        for (Feed feed : {Feed::i020, Feed::i080, Feed::f06})
            for (unsigned odd_every : {8, 300})
                for (std::size_t n : {1, 2, 3, 4, 5, 7, 127, 128, 129, 131, 1000, 4099, 20011}) check_runs(feed, k, n, odd_every, rng);
        checked += (checked.empty() ? "" : ", ") + std::string(kernel_name(k));
    }
    if (best_kernel() >= Kernel::avx2) check_quotients();
    check_f06_lists(rng);
    std::printf("kernels checked: %s; failures: %d\n", checked.c_str(), failures);
    return failures == 0 ? 0 : 1;
}
