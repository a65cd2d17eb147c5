#pragma once
// Records to batches, for the host: products looked up per record through the feed streams'
// product cache (product_cache.hpp), prices scaled as the feed generators scale them (natively, or by the host's own arithmetic for unusual
// exponents), and the typed decoders of core/typed_decode.hpp filling a batch. Whatever reads the
// records (a buffer, a socket) frames them and hands each one to BatchDecoder::add; the channel's
// reader hands over all the whole records it holds at once (add_window).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "batch_bindings.hpp"
#include "channel_object.hpp"
#include "core/framing.hpp"
#include "core/typed_decode.hpp"
#include "core/typed_runs.hpp"
#include "core/window_framing.hpp"
#include "host_glue.hpp"
#include "product_cache.hpp"

namespace tickwire::batch {

using core::Bytes;
using feed::Raised;
using feed::steal_or_raise;

// The typed decoders' view of the host: native scaling where the line path has it, otherwise
// the host's own `value / 10**divisor`, read back as float() of its text.
struct TypedHostContext {
    feed::HostContext& host;
    bool host_ran = false;  // the host's own code ran (it may have changed anything)
    bool free = false;      // the GIL is not held: whatever needs the host fails the record instead

    static bool host_quotient(core::Column& col, nb::handle value, feed::Scaling& s) {
        nb::object q = steal_or_raise(PyNumber_TrueDivide(value.ptr(), s.host_power().ptr()));
        if (PyFloat_CheckExact(q.ptr())) {
            col.append_double(PyFloat_AS_DOUBLE(q.ptr()));
            return true;
        }
        nb::object text = steal_or_raise(PyObject_Str(q.ptr()));
        PyObject* f = PyFloat_FromString(text.ptr());
        if (f == nullptr) {  // a quotient whose text is no number: no price
            PyErr_Clear();
            col.append_null();
            return true;
        }
        col.append_double(PyFloat_AsDouble(f));
        Py_DECREF(f);
        return true;
    }

    // The exponent a record's prices take natively, or kNoRunDivisor (as the line path's).
    std::int64_t run_divisor() { return free && !host.divisor_checked ? core::kNoRunDivisor : host.run_divisor(); }

    bool int_price(core::Column& col, bool negative, core::u128 v) {
        if (free && !host.divisor_checked) return false;
        feed::Scaling& s = host.scale();
        if (s.native_int) {
            col.append_double(core::int_scaled_double(negative, v, s.divisor));
            return true;
        }
        if (free) return false;
        host_ran = true;
        return host_quotient(col, feed::int_object(negative, v), s);
    }

    bool float_price(core::Column& col, core::ParsedFloat const& f) {
        if (free && !host.divisor_checked) return false;
        feed::Scaling& s = host.scale();
        if (s.native_float) {
            col.append_double(core::parsed_float_scaled_double(f, s.divisor));
            return true;
        }
        if (free) return false;
        host_ran = true;
        return host_quotient(col, steal_or_raise(PyFloat_FromDouble(f.value)), s);
    }

    std::optional<core::ParsedFloat> host_float(std::string_view text, bool as_bytes) {
        if (free) return std::nullopt;
        host_ran = true;
        return feed::HostContext{}.host_float(text, as_bytes);
    }
    void int_error(std::string_view text) {
        if (!free) feed::HostContext{}.int_error(text);
    }
    void decode_error(Bytes bytes) {
        if (!free) feed::HostContext{}.decode_error(bytes);
    }
};

// One feed's records into batches.
class BatchDecoder {
public:
    BatchDecoder(core::Feed feed, bool receive_time = false)
        : feed_(feed), rule_(core::rule_of(feed)), builder_(core::feed_schema(feed)) {
        if (receive_time) builder_.add_stamp_column(std::string(core::typed::kReceiveTimeColumn));
    }

    // Decodes a framed record whose sequence number is not 0 into the next row. Decoded::error:
    // a host exception is set and the row is not added (thrown as Raised when it came from
    // the host's own conversions; the row is dropped either way).
    // `table` is the product table (sequence number -> Format) to look the record's product up in.
    core::Decoded add(Bytes rec, nb::handle table) {
        std::string_view code;
        feed::HostContext host = feed::find_product(cache_, table, core::sequence_number(rec), rule_.uses_code, code);
        return add(rec, code, host);
    }

    // The same, for a record whose product was looked up already (`code` as find_product gives it).
    core::Decoded add(Bytes rec, std::string_view code, feed::HostContext& host) {
        bool host_ran = false;
        return add(rec, code, host, host_ran);
    }

    // Decodes the whole records at the start of `reader`'s window, up to `max_rows` rows in the
    // batch, as the record loop would one by one, with each product looked up once per call:
    // while it runs no host code runs, so nothing can replace a product or the table. Stops
    // before anything the record loop must see itself (a partial record, a marker, a zero
    // sequence number), and right after a record whose lookup or decoding ran host code, so
    // that the caller reads `ch.products` again. `table_of()` gives the channel's products;
    // `skipped()` is the record loop's host.skipped() (false: an error was raised). A host
    // error is thrown as Raised with its record consumed, as the record loop leaves it.
    // `reader` is the channel's feed::Reader, or any type with its window(), consume(n),
    // last_whole and filled_ns; one with a constant kWholeInput = true holds all the input.
    // The framing is the core's (core::decode_window); this only looks products up, handles
    // the GIL and raises the host's errors (WindowProducts).
    template <class Source, class Table, class Skipped>
    void add_window(Source& reader, Table&& table_of, std::int64_t max_rows, Skipped&& skipped) {
        if (builder_.rows() >= max_rows || core::cut_record(rule_, reader.window(), false).kind != core::CutKind::record)
            return;  // nothing whole (a record at a time, as it trickles in): no setup
        nb::object const table = table_of();  // looked up only for a record, as the record loop does
        if (!PyDict_CheckExact(table.ptr())) return;  // a mapping of the host's own: its code may run
        builder_.set_stamp(reader.filled_ns);
        // A batch that starts here is likely to fill: room for all of it, so that its columns
        // are never copied while they grow (a source that is all the input: for what it holds).
        // The buffers come from the pool, and a batch that ends small is copied out of them.
        if (builder_.room() < max_rows) {
            auto rows = static_cast<std::size_t>(max_rows - builder_.rows());
            if constexpr (requires { requires Source::kWholeInput; }) rows = std::min(rows, reader.window().size() / rule_.size + 1);
            builder_.reserve(rows);
        }
        // The window is decoded without the GIL, so that other threads (another channel's
        // batches among them) run meanwhile; it is taken back for what needs the host: a
        // product not looked up yet in this window, a price the host scales, an error to raise.
        // A short window (a paced feed's few records) keeps it: releasing would cost more.
        WindowProducts<Skipped> products{*this, table, skipped, reader.window().size() >= kReleaseRecords * rule_.size};
        TakenWhole<Source> source{reader};
        core::decode_window(feed_, source, products, builder_, run_, max_rows);
    }

    std::int64_t rows() const { return builder_.rows(); }
    // The receive time of the rows that follow (when the batch has that column).
    void stamp(std::int64_t ns) { builder_.set_stamp(ns); }
    feed::ProductCache& cache() { return cache_; }
    void reserve(std::size_t rows) { builder_.reserve(rows); }
    // The rows so far as a channel.Batch; the decoder starts a new one.
    nb::object take() { return nb::cast(BatchObject{builder_.take()}); }
    // The one row decoded since the last call as a tuple (`Batch.to_rows()`'s), the rows
    // dropped: a line generator's typed values, decoded one record at a time.
    nb::object take_row() {
        nb::object row = row_tuple(builder_, 0);
        builder_.clear_rows();
        return row;
    }
    void clear_rows() { builder_.clear_rows(); }

private:
    // Products remembered by add_window, by sequence number modulo this (as the product cache).
    static constexpr std::size_t kKnownSlots = 128;

    // add_window's product of a sequence number, looked up.
    struct Known {
        std::uint32_t seq = 0;
        feed::HostContext ctx;
        std::string_view code;
        std::optional<core::RunProduct> run;  // its records go into runs (core::decode_run)
        bool pure = false;  // a plain Format scaled natively: decoded without the host
    };
    // A window holding fewer records than this is decoded with the GIL held.
    static constexpr std::size_t kReleaseRecords = 32;

    // The products one add_window call has met, by sequence number modulo kKnownSlots. A call
    // meets few, and one that ends after its first record (whose decoding ran host code) is
    // common, so the entries are made as they are met, side by side, and found through a byte
    // a slot: no table of empty entries to build and drop per call.
    class KnownProducts {
    public:
        KnownProducts() = default;
        ~KnownProducts() {
            for (std::size_t i = 0; i < size_; ++i) std::destroy_at(entry(i));
        }
        KnownProducts(KnownProducts const&) = delete;
        KnownProducts& operator=(KnownProducts const&) = delete;

        // The entry of seq's slot (a new empty one the first time).
        Known& slot(std::uint32_t seq) {
            std::uint8_t& at = at_[seq % kKnownSlots];
            if (at == 0) {
                std::construct_at(entry(size_));
                at = static_cast<std::uint8_t>(++size_);
            }
            return *entry(at - 1u);
        }
        // The entry of seq's slot, if there is one.
        Known const* find(std::uint32_t seq) {
            std::uint8_t const at = at_[seq % kKnownSlots];
            return at == 0 ? nullptr : entry(at - 1u);
        }

    private:
        static_assert(kKnownSlots <= 0xFF);
        Known* entry(std::size_t i) { return std::launder(reinterpret_cast<Known*>(storage_)) + i; }
        alignas(Known) std::byte storage_[kKnownSlots * sizeof(Known)];  // size_ entries made
        std::array<std::uint8_t, kKnownSlots> at_{};                       // entry + 1; 0: none
        std::size_t size_ = 0;
    };

    // The reader as core::decode_window takes it: every record it takes is whole.
    template <class Source>
    struct TakenWhole {
        Source& reader;
        Bytes window() const { return reader.window(); }
        void consume(std::size_t n) {
            reader.consume(n);
            reader.last_whole = true;
        }
    };

    // add_window's products policy (core/window_framing.hpp): products looked up in the host's
    // table once per window, the GIL released while no host code is needed.
    template <class Skipped>
    class WindowProducts {
    public:
        WindowProducts(BatchDecoder& d, nb::object const& table, Skipped& skipped, bool may_release)
            : d_(d), table_(table), skipped_(skipped), may_release_(may_release) {}

        void turn() {
            if (may_release_) gil_.release();
        }

        core::RunProduct const* known_run(std::uint32_t seq) {
            Known const* k = known_.find(seq);
            if (k == nullptr || k->seq != seq || !k->run || k->ctx.entry->seq != seq) return nullptr;
            return &*k->run;
        }

        core::RunProduct const* look_up(std::uint32_t seq) {
            Known& k = known_.slot(seq);
            host_ran_ = false;
            if (k.seq != seq || k.ctx.entry->seq != seq) {
                gil_.acquire();
                k.seq = 0;
                k.run.reset();
                k.pure = false;
                k.ctx = feed::find_product(d_.cache_, table_, seq, d_.rule_.uses_code, k.code);
                if (k.ctx.plain == nullptr) {
                    host_ran_ = true;  // read through the host's attribute lookup
                } else {
                    feed::Scaling const& scaling = k.ctx.scale();  // a plain Format's: no host code
                    k.pure = scaling.native_int && scaling.native_float;
                    std::optional<double> const scale =
                        core::has_runs(d_.feed_) && scaling.native_int ? core::run_scale(scaling.divisor) : std::nullopt;
                    if (scale) k.run = core::RunProduct{d_.builder_.column(0).dict_code(k.code, k.ctx.entry->slot), *scale};
                }
                k.seq = seq;
            }
            current_ = &k;
            return k.run ? &*k.run : nullptr;
        }

        core::WindowStep decode(Bytes rec) {
            Known& k = *current_;
            if (k.pure && gil_.released()) {
                // Without the host: a record that would need it is decoded again below.
                if (d_.add(rec, k.code, k.ctx, host_ran_, true) == core::Decoded::line) return core::WindowStep::next;
            }
            gil_.acquire();
            switch (d_.add(rec, k.code, k.ctx, host_ran_)) {
                case core::Decoded::line: break;
                case core::Decoded::error: throw Raised{};
                case core::Decoded::skip:
                    if (!skipped_()) throw Raised{};
                    break;
            }
            return host_ran_ ? core::WindowStep::stop : core::WindowStep::next;
        }

    private:
        BatchDecoder& d_;
        nb::object const& table_;
        Skipped& skipped_;
        bool const may_release_;
        KnownProducts known_;
        Known* current_ = nullptr;  // the product look_up gave last
        bool host_ran_ = false;     // the current record's lookup or decoding ran host code
        feed::GilRelease gil_;      // declared last: the GIL is back before the products go
    };

    // `free`: the GIL is not held; a record that needs the host gives Decoded::error without
    // touching it (its partial row dropped), to be decoded again with the GIL.
    core::Decoded add(Bytes rec, std::string_view code, feed::HostContext& host, bool& host_ran, bool free = false) {
        core::TypedProduct const product{code, &host.entry->slot, core::sequence_number(rec)};
        TypedHostContext ctx{host, false, free};
        try {
            core::Decoded const r = core::decode_typed(feed_, rec, product, ctx, builder_);
            host_ran = host_ran || ctx.host_ran;
            return r;
        } catch (...) {
            builder_.drop_partial_row();
            throw;
        }
    }

    core::Feed feed_;
    core::FeedRule const& rule_;
    core::RunRows run_;  // add_window's run being gathered (its buffers reused)
    core::BatchBuilder builder_;
    feed::ProductCache cache_;
};

}  // namespace tickwire::batch
