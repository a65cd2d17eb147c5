#pragma once
// The object a feed method returns: a native generator over the channel's socket. Nothing is
// read when it is created; the login status is tested on the first request; each request reads
// one whole record (see core/framing.hpp), looks its product up and decodes it into a line.
// Once it has ended or raised it is finished and stays so, like a host generator.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "channel_object.hpp"
#include "core/feeds.hpp"
#include "core/framing.hpp"

namespace tickwire {

// Helper types are registered under `scope` for nanobind, then taken off it so that the module
// and the class show only their documented names; a strong reference keeps each type alive until
// the interpreter exits.
inline void hide_from_scope(nb::handle scope, const char* name, nb::handle type) {
    static std::vector<nb::object>* kept = nullptr;
    if (kept == nullptr) {
        kept = new std::vector<nb::object>();
        nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
            kept->clear();
        }));
    }
    kept->push_back(nb::borrow(type));
    nb::delattr(scope, name);
}

namespace feed {

using core::Bytes;
using core::Decoded;
using core::Feed;
using core::ParsedFloat;
using core::u128;

inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (o == nullptr) throw nb::python_error();
    return o;  // immortal for our purposes: kept for the life of the process
}

struct Names {
    PyObject* rtn_status = interned("rtn_status");
    PyObject* s = interned("s");
    PyObject* products = interned("products");
    PyObject* product = interned("product");
    PyObject* divisor = interned("divisor");
    PyObject* recv_into = interned("recv_into");
    PyObject* recv = interned("recv");
    PyObject* one = PyLong_FromLong(1);
    PyObject* ten = PyLong_FromLong(10);
};

inline Names& names() {
    static Names n;
    return n;
}

// A Python exception is set; unwind to the protocol boundary.
struct Raised {};

inline void check(bool ok) {
    if (!ok) throw Raised{};
}

// The fast call of the per-record read; CPython 3.8 has it under its provisional name.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargs) {
#if PY_VERSION_HEX < 0x03090000
    return _PyObject_Vectorcall(callable, args, nargs, nullptr);
#else
    return PyObject_Vectorcall(callable, args, nargs, nullptr);
#endif
}

inline nb::object steal_or_raise(PyObject* o) {
    if (o == nullptr) throw Raised{};
    return nb::steal(o);
}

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
    struct ProductCache* product = nullptr;
    nb::handle format;  // the record's product (Format or any object with the same attributes)

    Scaling& scale();  // resolved on first use: feeds without prices never read `divisor`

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

// The product found for a record, decoded once per Format object and reused while the same
// object (with the same attribute objects) keeps coming back.
struct ProductCache {
    nb::object format;       // the Format (or duck-typed object) it was taken from
    nb::object product_obj;  // its `product`
    nb::object code_str;     // product + "," source text, kept alive for `code`
    std::string_view code;
    bool code_ok = false;
    Scaling scaling;
    bool scaling_ok = false;
};

inline Scaling& HostContext::scale() {
    if (!product->scaling_ok) {
        nb::object d;
        if (nb::isinstance<Format>(format))
            d = nb::inst_ptr<Format>(format)->divisor;
        else
            d = steal_or_raise(PyObject_GetAttr(format.ptr(), names().divisor));
        product->scaling.resolve(d);
        product->scaling_ok = true;
    }
    return product->scaling;
}

}  // namespace feed

void bind_feed_stream(nb::class_<Channel>& cls);

}  // namespace tickwire
