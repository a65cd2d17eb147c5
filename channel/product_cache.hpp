#pragma once
// What a stream knows about the products it has met: for each sequence number the Format found
// for it, its code text and its price scaling, decoded once and reused while the table gives the
// same object with the same attribute objects. Every record still finds its number in
// `ch.products` (by a lookup, or by the table's unchanged version where the interpreter keeps
// one) and compares identities, so a replaced table, a replaced entry or a Format whose
// `product` or `divisor` was reassigned takes effect on the next record. Products may interleave
// freely: entries are kept per sequence number.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "channel_object.hpp"
#include "core/columns.hpp"
#include "core/feeds.hpp"
#include "host_glue.hpp"

namespace tickwire::feed {

using core::Bytes;
using core::ParsedFloat;
using core::u128;

// How one product's prices are scaled: natively for ordinary integer exponents, otherwise by the
// host's own `value / 10**divisor` (float exponents, huge ones, objects that are not numbers).
struct Scaling {
    nb::object divisor_obj;  // the object it was resolved from
    bool native_int = false;
    bool native_float = false;
    std::int64_t divisor = 0;
    nb::object power;  // 10**divisor, host path only

    void resolve(nb::handle divisor) {
        divisor_obj = nb::borrow(divisor);
        native_int = native_float = false;
        power = nb::object();
        if (PyLong_Check(divisor.ptr())) {
            int overflow = 0;
            long long const d = PyLong_AsLongLongAndOverflow(divisor.ptr(), &overflow);
            if (d == -1 && PyErr_Occurred()) throw Raised{};
            if (overflow == 0) {
                this->divisor = d;
                native_int = core::int_divisor_is_native(d);
                native_float = core::float_divisor_is_native(d);
            }
        }
    }

    // Past this exponent every quotient a record can produce is settled (an integer rounds to
    // 0.0; a float overflows converting 10**d), so the cap gives the host's own result without
    // building a power of ten with billions of digits.
    static constexpr long long kHostExponentCap = 10000;

    nb::handle host_power() {
        if (!power.is_valid()) {
            nb::object exponent = divisor_obj;
            if (PyLong_Check(exponent.ptr())) {
                nb::object cap = steal_or_raise(PyLong_FromLongLong(kHostExponentCap));
                int const over = PyObject_RichCompareBool(exponent.ptr(), cap.ptr(), Py_GT);
                check(over >= 0);
                if (over) exponent = cap;
            }
            power = steal_or_raise(PyNumber_Power(names().ten, exponent.ptr(), Py_None));
        }
        return power;
    }
};

// The plain Format, fully constructed: its fields can be read directly. Anything else (a
// subclass that may override the attributes, a Format whose __init__ never ran, a duck-typed
// object) is read through the host's attribute lookup.
inline PyTypeObject* format_type() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(nb::type<Format>().ptr());
    return type;
}

inline Format* plain_format(nb::handle item) {
    if (Py_TYPE(item.ptr()) != format_type() || !nb::inst_ready(item)) return nullptr;
    return nb::inst_ptr<Format>(item);
}

// One sequence number's product, as last met.
struct ProductEntry {
    std::uint32_t seq = 0;
    bool used = false;
    nb::object key;          // seq as an int, for the table lookup
    nb::object format;       // the Format (or duck-typed object) the table gave
    nb::object product_obj;  // its `product` the code was taken from
    std::string code;        // UTF-8 (lone surrogates as the host's surrogatepass gives them)
    bool code_ok = false;
    Scaling scaling;
    bool scaling_ok = false;
    core::DictSlot slot;     // the code's place in the dictionary of the batch being made
    // The table (only compared, never used) and its version when `format` was last found in it.
    PyObject const* found_table = nullptr;
    std::uint64_t found_version = 0;

    // `format` as a Format once constructed (it stays so while held); plain while its type is.
    Format* ready = nullptr;
    Format* plain() const { return ready != nullptr && Py_TYPE(format.ptr()) == format_type() ? ready : nullptr; }

    void met(nb::handle item) {
        if (item.ptr() != format.ptr()) {
            format = nb::borrow(item);
            product_obj = nb::object();
            code_ok = scaling_ok = false;
            scaling = Scaling{};
            slot = core::DictSlot{};
            ready = nullptr;
        }
        if (ready == nullptr) ready = plain_format(item);  // a Format may be initialised later
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(key.ptr());
        Py_VISIT(format.ptr());
        Py_VISIT(product_obj.ptr());
        Py_VISIT(scaling.divisor_obj.ptr());
        Py_VISIT(scaling.power.ptr());
        return 0;
    }
};

class ProductCache {
public:
    ProductEntry& slot(std::uint32_t seq) {
        if (!slots_) slots_ = std::make_unique<std::array<ProductEntry, kSlots>>();
        ProductEntry& e = (*slots_)[seq % kSlots];
        if (!e.used || e.seq != seq) {
            e = ProductEntry{};
            e.seq = seq;
            e.used = true;
        }
        return e;
    }

    void clear() {
        // Moved out first: dropping the objects may run host code that looks at the cache.
        auto gone = std::move(slots_);
        gone.reset();
    }

    int traverse(visitproc visit, void* arg) const {
        if (!slots_) return 0;
        for (ProductEntry const& e : *slots_)
            if (int const r = e.traverse(visit, arg)) return r;
        return 0;
    }

private:
    // A direct-mapped table: sequence numbers are dense from 1 in a product table, so the
    // products of one subscription rarely share a slot.
    static constexpr std::size_t kSlots = 128;
    std::unique_ptr<std::array<ProductEntry, kSlots>> slots_;
};

// Appends str(value / 10**divisor) computed by the host.
inline void append_host_quotient(core::LineBuilder& out, nb::handle value, Scaling& scaling) {
    nb::object q = steal_or_raise(PyNumber_TrueDivide(value.ptr(), scaling.host_power().ptr()));
    nb::object text = steal_or_raise(PyObject_Str(q.ptr()));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    check(p != nullptr);
    out.text(std::string_view(p, static_cast<std::size_t>(n)));
}

inline nb::object int_object(bool negative, u128 v) {
    PyObject* o = nullptr;
    if (v <= UINT64_MAX) {
        o = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    } else {
        std::string digits;
        core::append_uint(digits, v);
        o = PyLong_FromString(digits.c_str(), nullptr, 10);
    }
    nb::object r = steal_or_raise(o);
    if (negative) r = steal_or_raise(PyNumber_Negative(r.ptr()));
    return r;
}

// The decoders' view of the host: scaling by the product's exponent and, on the paths the core
// leaves to the host, the host's own conversions (so values and messages are the host's).
struct HostContext {
    ProductEntry* entry = nullptr;
    nb::object format;  // the record's product, held for the record
    Format* plain = nullptr;
    bool divisor_checked = false;

    // Resolved on first use in a record: feeds without prices never read `divisor`. The later
    // prices of the record take the inline test only.
    Scaling& scale() {
        if (!divisor_checked) check_divisor();
        return entry->scaling;
    }

    TICKWIRE_COLD void check_divisor() {
        nb::object d = plain != nullptr ? format_attribute(plain->divisor) : steal_or_raise(PyObject_GetAttr(format.ptr(), names().divisor));
        if (!entry->scaling_ok || d.ptr() != entry->scaling.divisor_obj.ptr()) {
            entry->scaling_ok = false;
            entry->scaling.resolve(d);
            entry->scaling_ok = true;
        }
        divisor_checked = true;
    }

    std::int64_t run_divisor() {
        Scaling& s = scale();
        return s.native_int && core::is_run_divisor(s.divisor) ? s.divisor : core::kNoRunDivisor;
    }

    bool int_price(core::LineBuilder& out, bool negative, u128 v) {
        Scaling& s = scale();
        if (s.native_int) {
            out.int_scaled(negative, v, s.divisor);
            return true;
        }
        append_host_quotient(out, int_object(negative, v), s);
        return true;
    }

    bool float_price(core::LineBuilder& out, ParsedFloat const& f) {
        Scaling& s = scale();
        if (s.native_float) {
            out.parsed_float_scaled(f, s.divisor);
            return true;
        }
        append_host_quotient(out, steal_or_raise(PyFloat_FromDouble(f.value)), s);
        return true;
    }

    // float(text): the text is str (UTF-8 here) or bytes.
    std::optional<ParsedFloat> host_float(std::string_view text, bool as_bytes) {
        nb::object src = steal_or_raise(as_bytes ? PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))
                                                 : PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        PyObject* f = PyFloat_FromString(src.ptr());
        if (f == nullptr) return std::nullopt;
        double const v = PyFloat_AsDouble(f);
        Py_DECREF(f);
        return ParsedFloat{v, false, v < 0, 0};
    }

    void int_error(std::string_view text) {
        nb::object src = steal_or_raise(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        PyObject* v = PyLong_FromUnicodeObject(src.ptr(), 10);
        if (v != nullptr) {  // the core's integer grammar is meant to cover every valid text
            Py_DECREF(v);
            PyErr_Format(PyExc_SystemError, "integer text %R was refused by the native reader", src.ptr());
        }
    }

    void decode_error(Bytes bytes) {
        PyObject* v = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()), "strict");
        if (v != nullptr) {
            Py_DECREF(v);
            PyErr_SetString(PyExc_SystemError, "text was refused by the native UTF-8 check");
        }
    }
};

// The product code as UTF-8, as the host's `product + ","` would use it.
inline void take_code(ProductEntry& e, nb::object product) {
    e.code_ok = false;
    e.slot = core::DictSlot{};
    e.product_obj = product;
    nb::object text = product;
    if (!PyUnicode_Check(product.ptr())) {
        // What the host's `product + ","` does with it: as a rule a TypeError.
        nb::object comma = steal_or_raise(PyUnicode_FromString(","));
        nb::object joined = steal_or_raise(PyNumber_Add(product.ptr(), comma.ptr()));
        if (!PyUnicode_Check(joined.ptr())) {
            PyErr_SetString(PyExc_TypeError, "product code must be str");
            throw Raised{};
        }
        text = steal_or_raise(PyUnicode_Substring(joined.ptr(), 0, PyUnicode_GetLength(joined.ptr()) - 1));
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (p != nullptr) {
        e.code.assign(p, static_cast<std::size_t>(n));
    } else {
        check(PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) != 0);
        PyErr_Clear();
        nb::object bytes = steal_or_raise(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
        e.code.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    }
    e.code_ok = true;
}

// A record's product: `table[seq]` (the host's KeyError when missing), met in the cache, with its
// code text in `code` when the feed's line carries it. Every record looks it up again, so a
// changed table takes effect on the next record.
inline HostContext find_product(ProductCache& cache, nb::handle table, std::uint32_t seq, bool uses_code,
                                std::string_view& code) {
    ProductEntry& e = cache.slot(seq);
    if (!e.key.is_valid()) e.key = steal_or_raise(PyLong_FromUnsignedLong(seq));
    nb::object item;
    if (PyDict_CheckExact(table.ptr())) {
#if TICKWIRE_DICT_VERSION
        // The table has not changed since this entry's Format was found in it: it is still there.
        std::uint64_t const before = dict_version(table.ptr());
        if (e.found_table == table.ptr() && e.found_version == before && e.format.is_valid()) {
            item = e.format;
        } else
#endif
        {
            nb::object key = e.key;  // held: the lookup may run host code
            PyObject* const found = PyDict_GetItemWithError(table.ptr(), key.ptr());
            if (found == nullptr) {
                check(!PyErr_Occurred());
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw Raised{};
            }
            item = nb::borrow(found);
#if TICKWIRE_DICT_VERSION
            // Remembered only when the lookup ran no host code that changed the table.
            bool const same = dict_version(table.ptr()) == before;
            e.found_table = same ? table.ptr() : nullptr;
            e.found_version = same ? before : 0;
#endif
        }
    } else {
        nb::object key = e.key;  // held: the lookup may run host code
        item = steal_or_raise(PyObject_GetItem(table.ptr(), key.ptr()));
#if TICKWIRE_DICT_VERSION
        e.found_table = nullptr;
#endif
    }
    e.met(item);
    Format* const plain = e.plain();
    HostContext ctx{&e, std::move(item), plain, false};
    if (uses_code) {
        if (plain != nullptr) {
            // Compared before it is held: reading a plain Format's field runs no host code.
            PyObject* const product = plain->product.is_valid() ? plain->product.ptr() : Py_None;
            if (!e.code_ok || product != e.product_obj.ptr()) take_code(e, nb::borrow(product));
        } else {
            nb::object product = steal_or_raise(PyObject_GetAttr(ctx.format.ptr(), names().product));
            if (!e.code_ok || product.ptr() != e.product_obj.ptr()) take_code(e, product);
        }
        code = e.code;
    }
    return ctx;
}

}  // namespace tickwire::feed
