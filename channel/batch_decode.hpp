#pragma once
// Records to batches, for the host: products looked up per record through the feed streams'
// product cache (product_cache.hpp), prices scaled as the feed generators scale them (natively, or by the host's own arithmetic for unusual
// exponents), and the typed decoders of core/typed_decode.hpp filling a batch. Whatever reads the
// records (a buffer, a socket) frames them and hands each one to BatchDecoder::add.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "batch_bindings.hpp"
#include "channel_object.hpp"
#include "core/typed_decode.hpp"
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

    bool int_price(core::Column& col, bool negative, core::u128 v) {
        feed::Scaling& s = host.scale();
        if (s.native_int) {
            col.append_double(core::int_scaled_double(negative, v, s.divisor));
            return true;
        }
        return host_quotient(col, feed::int_object(negative, v), s);
    }

    bool float_price(core::Column& col, core::ParsedFloat const& f) {
        feed::Scaling& s = host.scale();
        if (s.native_float) {
            col.append_double(core::parsed_float_scaled_double(f, s.divisor));
            return true;
        }
        return host_quotient(col, steal_or_raise(PyFloat_FromDouble(f.value)), s);
    }

    std::optional<core::ParsedFloat> host_float(std::string_view text, bool as_bytes) {
        return feed::HostContext{}.host_float(text, as_bytes);
    }
    void int_error(std::string_view text) { feed::HostContext{}.int_error(text); }
    void decode_error(Bytes bytes) { feed::HostContext{}.decode_error(bytes); }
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
        core::TypedProduct const product{code, &host.entry->slot, core::sequence_number(rec)};
        TypedHostContext ctx{host};
        try {
            return core::decode_typed(feed_, rec, product, ctx, builder_, scratch_);
        } catch (...) {
            builder_.drop_partial_row();
            throw;
        }
    }

    std::int64_t rows() const { return builder_.rows(); }
    // The receive time of the rows that follow (when the batch has that column).
    void stamp(std::int64_t ns) { builder_.set_stamp(ns); }
    feed::ProductCache& cache() { return cache_; }
    void reserve(std::size_t rows) { builder_.reserve(rows); }
    // The rows so far as a channel._Batch; the decoder starts a new one.
    nb::object take() { return nb::cast(BatchObject{builder_.take()}); }

private:
    core::Feed feed_;
    core::FeedRule const& rule_;
    core::BatchBuilder builder_;
    core::TypedScratch scratch_;
    feed::ProductCache cache_;
};

}  // namespace tickwire::batch
