#pragma once
// Records to batches, for the host: products looked up once per sequence number, prices scaled
// as the feed generators scale them (natively, or by the host's own arithmetic for unusual
// exponents), and the typed decoders of core/typed_decode.hpp filling a batch. Whatever reads the
// records (a buffer, a socket) frames them and hands each one to BatchDecoder::add.
#include <cstdint>
#include <deque>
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

inline constexpr std::size_t kSequenceNumbers = 1u << (8 * core::kSeqSize);

// --- products ---------------------------------------------------------------------------------

// One product of the table as the decoders need it, looked up once per sequence number.
struct ProductEntry {
    nb::object format;
    std::string code;
    bool code_ok = false;
    feed::Scaling scaling;
    bool scaling_ok = false;
    core::DictSlot slot;

    // products[seq].product as text: what the line path's `product + ","` accepts.
    std::string_view code_text() {
        if (code_ok) return code;
        Format const* plain = feed::plain_format(format);
        nb::object product = plain != nullptr ? format_attribute(plain->product)
                                              : steal_or_raise(PyObject_GetAttr(format.ptr(), feed::names().product));
        nb::object text = product;
        if (!PyUnicode_Check(product.ptr())) {
            nb::object joined = steal_or_raise(PyNumber_Add(product.ptr(), nb::str(",").ptr()));
            if (!PyUnicode_Check(joined.ptr())) {
                PyErr_SetString(PyExc_TypeError, "product code must be str");
                throw Raised{};
            }
            text = steal_or_raise(PyUnicode_Substring(joined.ptr(), 0, PyUnicode_GetLength(joined.ptr()) - 1));
        }
        Py_ssize_t n = 0;
        char const* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        feed::check(p != nullptr);
        code.assign(p, static_cast<std::size_t>(n));
        code_ok = true;
        return code;
    }

    feed::Scaling& scale() {
        if (!scaling_ok) {
            Format const* plain = feed::plain_format(format);
            nb::object d = plain != nullptr ? format_attribute(plain->divisor)
                                            : steal_or_raise(PyObject_GetAttr(format.ptr(), feed::names().divisor));
            scaling.resolve(d);
            scaling_ok = true;
        }
        return scaling;
    }
};

// Sequence number -> product, cached for the life of one decoding call.
class ProductTable {
public:
    explicit ProductTable(nb::handle products) : products_(nb::borrow(products)), index_(kSequenceNumbers, -1) {}

    ProductEntry& get(std::uint32_t seq) {
        std::int32_t& at = index_[seq];
        if (at < 0) {
            ProductEntry e;
            e.format = lookup(seq);
            entries_.push_back(std::move(e));
            at = static_cast<std::int32_t>(entries_.size() - 1);
        }
        return entries_[static_cast<std::size_t>(at)];
    }

private:
    // products[seq], with the host's KeyError for a missing key.
    nb::object lookup(std::uint32_t seq) {
        nb::object key = steal_or_raise(PyLong_FromUnsignedLong(seq));
        if (PyDict_CheckExact(products_.ptr())) {
            PyObject* item = PyDict_GetItemWithError(products_.ptr(), key.ptr());
            if (item == nullptr) {
                feed::check(!PyErr_Occurred());
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw Raised{};
            }
            return nb::borrow(item);
        }
        return steal_or_raise(PyObject_GetItem(products_.ptr(), key.ptr()));
    }

    nb::object products_;
    std::vector<std::int32_t> index_;
    std::deque<ProductEntry> entries_;  // stable addresses: the decoders hold DictSlot pointers
};

// The typed decoders' view of the host: native scaling where the line path has it, otherwise
// the host's own `value / 10**divisor`, read back as float() of its text.
struct TypedHostContext {
    ProductEntry* product;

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
        feed::Scaling& s = product->scale();
        if (s.native_int) {
            col.append_double(core::int_scaled_double(negative, v, s.divisor));
            return true;
        }
        return host_quotient(col, feed::int_object(negative, v), s);
    }

    bool float_price(core::Column& col, core::ParsedFloat const& f) {
        feed::Scaling& s = product->scale();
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
    BatchDecoder(core::Feed feed, nb::handle products)
        : feed_(feed), rule_(core::rule_of(feed)), builder_(core::feed_schema(feed)), table_(products) {}

    // Decodes a framed record whose sequence number is not 0 into the next row. Decoded::error:
    // a host exception is set and the row is not added (thrown as Raised when it came from
    // the host's own conversions; the row is dropped either way).
    core::Decoded add(Bytes rec) {
        std::uint32_t const seq = core::sequence_number(rec);
        ProductEntry& entry = table_.get(seq);
        core::TypedProduct const product{rule_.uses_code ? entry.code_text() : std::string_view{}, &entry.slot, seq};
        TypedHostContext ctx{&entry};
        try {
            return core::decode_typed(feed_, rec, product, ctx, builder_, scratch_);
        } catch (...) {
            builder_.drop_partial_row();
            throw;
        }
    }

    std::int64_t rows() const { return builder_.rows(); }
    void reserve(std::size_t rows) { builder_.reserve(rows); }
    // The rows so far as a channel._Batch; the decoder starts a new one.
    nb::object take() { return nb::cast(BatchObject{builder_.take()}); }

private:
    core::Feed feed_;
    core::FeedRule const& rule_;
    core::BatchBuilder builder_;
    core::TypedScratch scratch_;
    ProductTable table_;
};

}  // namespace tickwire::batch
