#pragma once
// The batch path's framing: the whole records at the start of a window (what a reader holds
// already), cut as the record loop cuts them (cut_record) and decoded into a batch. Records of
// a product known for runs are gathered into runs (typed_runs.hpp); every other record goes to
// the caller's products policy one at a time. Whatever the record loop must see itself (a
// partial record, a marker, a zero sequence number) ends the window unconsumed, so the loop
// (record_loop.hpp) takes over exactly where this stops. The bindings' policy looks products up
// in the host's table and takes the GIL for what needs it; the fuzz targets' is plain C++.
//
// A Source is any type with:
//   Bytes window()               the unread input, starting at a record boundary
//   void consume(std::size_t n)  the first n bytes of window() are taken (they stay readable)
// A Products policy is any type with:
//   void turn()                  before each turn of the loop (the bindings let other threads run)
//   RunProduct const* known_run(std::uint32_t seq)
//                                seq's run product when this window looked it up already and it
//                                still holds: its records join a run with no lookup (nullptr: no)
//   RunProduct const* look_up(std::uint32_t seq)
//                                seq's product, looked up unless known: its run product, or
//                                nullptr when its records are decoded one at a time
//   WindowStep decode(Bytes rec) decodes `rec`, of the product looked up last, into the batch;
//                                stop: the window ends after it. Errors are thrown, `rec` consumed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "framing.hpp"
#include "typed_runs.hpp"

namespace tickwire::core {

enum class WindowStep : std::uint8_t { next, stop };

namespace window_detail {

// The whole records at the start of the window that join the run as they are (a product known
// for runs, an ASCII side), taken in one go: no cut, no lookup, one consume. Stops at the first
// record that needs the one-by-one loop, and once the run fills `room`.
template <class Source, class Products>
void gather_run(Feed feed, Source& src, Products& products, std::size_t room, RunRows& run, std::uint8_t const*& run_first) {
    Bytes const window = src.window();
    std::size_t const size = rule_of(feed).size;
    std::optional<std::size_t> const side = run_side_at(feed);
    std::size_t const side_at = side.value_or(0);
    std::uint8_t const side_bit = side ? 0x80 : 0;  // a record without a side: none refused
    std::size_t const whole = std::min(window.size() / size, room - run.size());
    std::size_t const at = run.size();
    run.resize(at + whole);
    std::size_t taken = 0;
    for (; taken < whole; ++taken) {
        std::uint8_t const* rec = window.data() + size * taken;
        static_assert(kSeqSize == 2);
        std::uint32_t const seq = std::uint32_t{rec[kSeqAt]} << 8 | rec[kSeqAt + 1];
        if (seq == 0 || (rec[side_at] & side_bit) != 0) break;
        RunProduct const* p = products.known_run(seq);
        if (p == nullptr) break;
        run.set(at + taken, *p);
    }
    run.resize(at + taken);
    if (taken == 0) return;
    if (at == 0) run_first = window.data();
    src.consume(size * taken);
}

}  // namespace window_detail

// Decodes the whole records at the start of `src`'s window into `b`, up to `max_rows` rows in
// all, as the record loop would one by one. `run` is scratch for the runs (kept by the caller so
// that its buffers are reused). A thrown error leaves the rows before it in `b`.
template <class Source, class Products>
void decode_window(Feed feed, Source& src, Products& products, BatchBuilder& b, RunRows& run, std::int64_t max_rows) {
    FeedRule const& rule = rule_of(feed);
    bool const runs = has_runs(feed);
    std::uint8_t const* run_first = nullptr;
    run.clear();
    auto flush = [&] {
        if (!run.empty()) decode_run(feed, run_first, run, b);
        run.clear();
    };
    auto room = [&] { return b.rows() + static_cast<std::int64_t>(run.size()) < max_rows; };
    try {
        while (room()) {
            products.turn();
            if (runs) window_detail::gather_run(feed, src, products, static_cast<std::size_t>(max_rows - b.rows()), run, run_first);
            if (!room()) break;
            Bytes const window = src.window();
            Cut const cut = cut_record(rule, window, false);
            if (cut.kind != CutKind::record) break;
            Bytes const rec = window.first(cut.size);
            std::uint32_t const seq = sequence_number(rec);
            if (seq == 0) break;
            src.consume(cut.size);
            RunProduct const* const p = products.look_up(seq);
            if (p != nullptr && fits_run(feed, rec)) {
                if (run.empty()) run_first = rec.data();
                run.push(*p);
                continue;
            }
            flush();
            if (products.decode(rec) == WindowStep::stop) break;
        }
    } catch (...) {
        flush();  // the rows before the error are the batch's
        throw;
    }
    flush();
}

}  // namespace tickwire::core
