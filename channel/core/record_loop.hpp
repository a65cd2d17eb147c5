#pragma once
// The record loop of every feed stream: cut the next record off the input, skip or end on what
// the feed's rule says, find the record's product and decode it into a line. The bindings run it
// over the channel's socket, the fuzz targets over bytes in memory: one loop for both.
//
// A Source is any type with:
//   Bytes window()             the unread input, starting at a record boundary
//   Fill more(std::size_t need, std::size_t ready)
//                              get more input: the record needs `need` bytes in all, and `ready`
//                              bytes (<= need) are enough to cut again (a source that waits wakes
//                              then); `more` when it may have grown (the loop cuts again),
//                              `closed` when nothing more will come, `error` when an error was
//                              raised, `paused` when the reader's deadline came first (the
//                              record stays unconsumed; the loop returns `paused`)
//   void consume(std::size_t n) the first n bytes of window() are taken (the record bytes stay
//                              readable until the next more())
// A Host is any type with:
//   using Context = ...;        a decoder context (core/feeds.hpp)
//   bool begin_record()         before each record (false: error raised)
//   Context* product(std::uint32_t seq, std::string_view& code)  the record's product
//                              (nullptr: error raised); `code` is its code text
//   void record_taken(bool whole) a record was taken for decoding, whole or cut short
//   bool skipped()              a record was skipped; false: error raised (the periodic signal
//                              check of a long run of skipped records)
//   bool disconnected()         the stream ends on the marker or the close (false: error raised)
//   void count_empty()          raise the host's int('') error
//   void count_too_big(std::size_t count)  raise the error of a format 3 count over 62
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feeds.hpp"
#include "framing.hpp"

namespace tickwire::core {

enum class Fill : std::uint8_t { more, closed, error, paused };
enum class LoopStep : std::uint8_t { line, end, error, paused };

// One record through `sink(Bytes rec, std::string_view code, Context& ctx) -> Decoded`, which
// decodes it (into a line, a batch row); LoopStep::line once the sink made something of it.
template <class Source, class Host, class Sink>
LoopStep read_record(Feed feed, Source& src, Host& host, Sink&& sink) {
    FeedRule const& rule = rule_of(feed);
    for (;;) {
        if (!host.begin_record()) return LoopStep::error;
        bool closed = false;
        Cut cut{};
        // Each turn either grows the window or sees the close; a record needs at most
        // kMaxRecordSize bytes, and a source that did not grow reports it as a close or error.
        for (;;) {
            cut = cut_record(rule, src.window(), closed);
            if (cut.kind != CutKind::need_more) break;
            Fill const f = src.more(cut.size, cut.ready);
            if (f == Fill::error) return LoopStep::error;
            if (f == Fill::paused) return LoopStep::paused;
            if (f == Fill::closed) closed = true;
        }
        Bytes const rec = src.window().first(cut.size);
        src.consume(cut.size);
        switch (cut.kind) {
            case CutKind::disconnected: return host.disconnected() ? LoopStep::end : LoopStep::error;
            case CutKind::count_empty: host.count_empty(); return LoopStep::error;
            case CutKind::count_too_big: host.count_too_big(cut.count); return LoopStep::error;
            case CutKind::need_more:
            case CutKind::record:
            case CutKind::cut_short: break;
        }
        host.record_taken(cut.kind == CutKind::record);
        std::uint32_t const seq = sequence_number(rec);
        if (seq == 0) {
            // Only feeds whose rule skips them get here: the others ended on the marker.
            if (!rule.zero_skips) return host.disconnected() ? LoopStep::end : LoopStep::error;
            if (!host.skipped()) return LoopStep::error;
            continue;
        }
        std::string_view code;
        auto* ctx = host.product(seq, code);
        if (ctx == nullptr) return LoopStep::error;
        switch (sink(rec, code, *ctx)) {
            case Decoded::line: return LoopStep::line;
            case Decoded::error: return LoopStep::error;
            case Decoded::skip:
                if (!host.skipped()) return LoopStep::error;
                continue;
        }
    }
}

template <class Source, class Host>
LoopStep read_line(Feed feed, Source& src, Host& host, LineBuilder& line) {
    return read_record(feed, src, host, [&](Bytes rec, std::string_view code, typename Host::Context& ctx) {
        return decode(feed, rec, code, ctx, line);
    });
}

}  // namespace tickwire::core
