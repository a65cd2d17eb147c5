// The feed methods of `Channel` and the two packed-decimal helpers: glue between the pure C++
// core (channel/core) and the host. Records are read through the socket object's own methods so
// that the host's timeout, error types and Ctrl-C handling apply unchanged; the GIL is released
// inside them while a read blocks.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "channel_object.hpp"
#include "core/feeds.hpp"
#include "core/framing.hpp"
#include "feed_stream.hpp"

namespace tickwire {
namespace {

using core::Bytes;

// Digit values of a packed-decimal field: bytes-like input, or any iterable of integers.
std::vector<long> bcd_digits(nb::handle chars) {
    std::vector<long> out;
    if (PyObject_CheckBuffer(chars.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(chars.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        Bytes const bytes(static_cast<std::uint8_t const*>(view.buf), static_cast<std::size_t>(view.len));
        core::for_each_digit(bytes, [&](std::uint8_t d) { out.push_back(d); });
        PyBuffer_Release(&view);
        return out;
    }
    for (nb::handle item : chars) {
        long const c = nb::cast<long>(item);
        long const hi = c >> 4, lo = c & 0x0F;
        if (hi == core::kNibbleEnd) break;
        out.push_back(hi);
        if (lo == core::kNibbleEnd) break;
        out.push_back(lo);
    }
    return out;
}

// The generator of digit values handed out by __bcdDigits. The digits are decoded up front (a
// field is a few bytes); the object only hands them out with the generator protocol.
struct DigitIterator {
    std::vector<long> digits;
    std::size_t next = 0;
    bool started = false;

    PyObject* advance() {  // nullptr without an exception at the end
        started = true;
        return next < digits.size() ? PyLong_FromLong(digits[next++]) : nullptr;
    }
    void finish() { next = digits.size(); }
};

PyObject* digits_iternext(PyObject* self) { return nb::inst_ptr<DigitIterator>(self)->advance(); }

PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyType_Slot digit_slots[] = {
    {Py_tp_iternext, reinterpret_cast<void*>(digits_iternext)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {0, nullptr},
};

// generator.send(value) for a native generator whose advance() gives the next item, or nullptr
// (with or without an exception set) at the end; the value itself is ignored.
template <class Gen>
nb::object send_to(Gen& gen, bool started, nb::handle value) {
    if (!started && !value.is_none()) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        throw nb::python_error();
    }
    PyObject* out = gen.advance();
    if (out == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    return nb::steal(out);
}

// Raises what generator.throw(typ, val, tb) raises at a generator's suspension point when nothing
// there catches it.
[[noreturn]] void raise_thrown(nb::handle typ, nb::handle val, nb::handle tb) {
    if (PyExceptionClass_Check(typ.ptr())) {
        nb::object exc;
        if (PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) {
            exc = nb::borrow(val);
        } else if (val.is_none()) {
            exc = feed::steal_or_raise(PyObject_CallObject(typ.ptr(), nullptr));
        } else if (PyTuple_Check(val.ptr())) {
            exc = feed::steal_or_raise(PyObject_Call(typ.ptr(), val.ptr(), nullptr));
        } else {
            exc = feed::steal_or_raise(PyObject_CallFunctionObjArgs(typ.ptr(), val.ptr(), nullptr));
        }
        if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw nb::python_error();
        }
        if (!tb.is_none()) PyException_SetTraceback(typ.ptr(), tb.ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ.ptr())), typ.ptr());
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
    }
    throw nb::python_error();
}

}  // namespace

namespace feed {

// The native generator of one feed.
struct FeedStream {
    enum class State : std::uint8_t { created, suspended, finished };

    FeedStream(nb::handle channel, Feed feed) : channel(nb::borrow(channel)), feed(feed), framer(feed) {}

    nb::object channel;
    Feed feed;
    State state = State::created;
    bool executing = false;
    nb::object dict;      // the channel's instance __dict__, where `products` lives
    nb::object reader;    // s.recv_into (or s.recv when the socket object has no recv_into)
    bool reader_is_recv_into = true;
    nb::object whole_view;  // writable memoryview over the framer's buffer
    core::RecordFramer framer;
    core::LineBuilder line;
    ProductCache cache;

    void finish() {
        state = State::finished;
        dict = nb::object();
        reader = nb::object();
        whole_view = nb::object();
        cache = ProductCache{};
    }

    // Status gate and the objects the reads go through.
    bool begin() {
        Names& n = names();
        nb::object status = steal_or_raise(PyObject_GetAttr(channel.ptr(), n.rtn_status));
        int const eq = PyObject_RichCompareBool(status.ptr(), n.one, Py_EQ);
        check(eq >= 0);
        if (eq == 0) return false;
        dict = steal_or_raise(PyObject_GenericGetDict(channel.ptr(), nullptr));
        nb::object sock = steal_or_raise(PyObject_GetAttr(channel.ptr(), n.s));
        PyObject* r = PyObject_GetAttr(sock.ptr(), n.recv_into);
        if (r == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            reader_is_recv_into = false;
            r = PyObject_GetAttr(sock.ptr(), n.recv);
        }
        reader = steal_or_raise(r);
        return true;
    }

    // One receive of at most framer.want() bytes into framer.space(); returns the count.
    std::size_t receive() {
        std::span<std::uint8_t> const space = framer.space();
        nb::object size = steal_or_raise(PyLong_FromSize_t(space.size()));
        if (!reader_is_recv_into) {
            PyObject* args[] = {size.ptr()};
            nb::object got = steal_or_raise(feed::vectorcall(reader.ptr(), args, 1));
            char* p = nullptr;
            Py_ssize_t n = 0;
            check(PyBytes_AsStringAndSize(got.ptr(), &p, &n) == 0);
            std::size_t const k = static_cast<std::size_t>(n) < space.size() ? static_cast<std::size_t>(n) : space.size();
            std::memcpy(space.data(), p, k);
            return k;
        }
        nb::object view;
        if (framer.have() == 0) {
            if (!whole_view.is_valid()) {
                std::span<std::uint8_t> const all = framer.space();
                whole_view = steal_or_raise(PyMemoryView_FromMemory(reinterpret_cast<char*>(all.data()),
                                                                    static_cast<Py_ssize_t>(core::kMaxRecordSize), PyBUF_WRITE));
            }
            view = whole_view;
        } else {
            view = steal_or_raise(PyMemoryView_FromMemory(reinterpret_cast<char*>(space.data()),
                                                          static_cast<Py_ssize_t>(space.size()), PyBUF_WRITE));
        }
        PyObject* args[] = {view.ptr(), size.ptr()};
        nb::object got = steal_or_raise(feed::vectorcall(reader.ptr(), args, 2));
        Py_ssize_t const n = PyLong_AsSsize_t(got.ptr());
        check(!(n == -1 && PyErr_Occurred()));
        return static_cast<std::size_t>(n);
    }

    static void print_disconnected() {
        nb::module_::import_("builtins").attr("print")("disconnected");
    }

    // products[seq], with the host's errors for a missing table or a missing key.
    nb::handle lookup(std::uint32_t seq, nb::object& holder) {
        Names& n = names();
        PyObject* products = PyDict_GetItemWithError(dict.ptr(), n.products);
        nb::object table;
        if (products == nullptr) {
            check(!PyErr_Occurred());
            table = steal_or_raise(PyObject_GetAttr(channel.ptr(), n.products));  // the host's AttributeError
            products = table.ptr();
        }
        nb::object key = steal_or_raise(PyLong_FromUnsignedLong(seq));
        if (PyDict_CheckExact(products)) {
            PyObject* item = PyDict_GetItemWithError(products, key.ptr());
            if (item == nullptr) {
                check(!PyErr_Occurred());
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw Raised{};
            }
            holder = nb::borrow(item);
        } else {
            holder = steal_or_raise(PyObject_GetItem(products, key.ptr()));
        }
        return holder;
    }

    // The product code as UTF-8, taken once per product object.
    std::string_view code_of(nb::handle format) {
        bool const is_format = nb::isinstance<Format>(format);
        if (format.ptr() != cache.format.ptr() || !is_format) {
            cache = ProductCache{};
            cache.format = nb::borrow(format);
        } else {
            Format const* f = nb::inst_ptr<Format>(format);
            if (f->product.ptr() != cache.product_obj.ptr()) cache.code_ok = false;
            if (f->divisor.ptr() != cache.scaling.divisor_obj.ptr()) cache.scaling_ok = false;
        }
        if (cache.code_ok) return cache.code;
        nb::object product = is_format ? nb::inst_ptr<Format>(format)->product
                                       : steal_or_raise(PyObject_GetAttr(format.ptr(), names().product));
        cache.product_obj = product;
        nb::object text = product;
        if (!PyUnicode_Check(product.ptr())) {
            // What the host's `product + ","` does with it: as a rule a TypeError.
            nb::object joined = steal_or_raise(PyNumber_Add(product.ptr(), nb::str(",").ptr()));
            if (!PyUnicode_Check(joined.ptr())) {
                PyErr_SetString(PyExc_TypeError, "product code must be str");
                throw Raised{};
            }
            text = steal_or_raise(PyUnicode_Substring(joined.ptr(), 0, PyUnicode_GetLength(joined.ptr()) - 1));
        }
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        check(p != nullptr);
        cache.code_str = text;
        cache.code = std::string_view(p, static_cast<std::size_t>(n));
        cache.code_ok = true;
        return cache.code;
    }

    static PyObject* to_str(std::string_view s) {
        if (core::is_ascii(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) {
            PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
            if (o != nullptr) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
            return o;
        }
        return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    }

    // The next line, or nullptr: with an exception set (error) or without (end of stream).
    PyObject* next_line() {
        for (;;) {
            framer.start();
            core::ReadStep step;
            do step = framer.received(receive());
            while (step == core::ReadStep::need_more);
            switch (step) {
                case core::ReadStep::disconnected:
                    print_disconnected();
                    return nullptr;
                case core::ReadStep::count_empty: {
                    HostContext{}.int_error("");
                    return nullptr;
                }
                case core::ReadStep::count_too_big:
                    PyErr_Format(PyExc_ValueError, "record of %zu values exceeds the 62 a record can hold",
                                 framer.count());
                    return nullptr;
                default:
                    break;
            }
            Bytes const rec = framer.record();
            std::uint32_t const seq = core::sequence_number(rec);
            if (seq == 0) {
                if (core::rule_of(feed).zero_skips) continue;
                print_disconnected();
                return nullptr;
            }
            nb::object holder;
            nb::handle format = lookup(seq, holder);
            bool const uses_code = core::rule_of(feed).uses_code;
            std::string_view const code = uses_code ? code_of(format) : std::string_view{};
            if (!uses_code && format.ptr() != cache.format.ptr()) {
                cache = ProductCache{};
                cache.format = nb::borrow(format);
            }
            HostContext ctx{&cache, format};
            switch (core::decode(feed, rec, code, ctx, line)) {
                case Decoded::skip: continue;
                case Decoded::error: throw Raised{};
                case Decoded::line: break;
            }
            PyObject* out = to_str(line.view());
            check(out != nullptr);
            return out;
        }
    }

    // One step of the generator: the next line, or nullptr (end without exception, or error).
    PyObject* advance() {
        if (executing) {
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        }
        if (state == State::finished) return nullptr;
        executing = true;
        PyObject* out = nullptr;
        try {
            bool go = true;
            if (state == State::created) {
                state = State::suspended;
                go = begin();
            }
            if (go) out = next_line();
        } catch (Raised&) {
            out = nullptr;
        } catch (nb::python_error& e) {
            e.restore();
            out = nullptr;
        } catch (std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            out = nullptr;
        }
        executing = false;
        if (out == nullptr) finish();
        return out;
    }
};

PyObject* stream_iternext(PyObject* self) { return nb::inst_ptr<FeedStream>(self)->advance(); }

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    FeedStream* st = nb::inst_ptr<FeedStream>(self);
    Py_VISIT(st->channel.ptr());
    Py_VISIT(st->dict.ptr());
    Py_VISIT(st->reader.ptr());
    return 0;
}

int stream_clear(PyObject* self) {
    FeedStream* st = nb::inst_ptr<FeedStream>(self);
    st->finish();
    st->channel = nb::object();
    return 0;
}

PyType_Slot stream_slots[] = {
    {Py_tp_iternext, reinterpret_cast<void*>(stream_iternext)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {0, nullptr},
};

nb::object send(FeedStream& st, nb::handle value) {
    return send_to(st, st.state != FeedStream::State::created, value);
}

// Raises the exception inside the generator; nothing in a stream catches it, so it ends the
// stream and propagates, as it would from a host generator.
nb::object throw_(FeedStream& st, nb::handle typ, nb::handle val, nb::handle tb) {
    if (st.executing) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        throw nb::python_error();
    }
    st.finish();
    raise_thrown(typ, val, tb);
}

}  // namespace feed

void bind_feed_stream(nb::class_<Channel>& cls) {
    using feed::FeedStream;
    nb::class_<FeedStream> stream(cls, "_FeedStream", nb::type_slots(feed::stream_slots),
                                  "A feed stream: a generator of text lines, one per record.");
    stream
        .def("send", &feed::send, nb::arg("value").none(),
             "Like next(); the value is ignored (TypeError when non-None before the first item).")
        .def("throw", &feed::throw_, nb::arg("typ"), nb::arg("val").none() = nb::none(),
             nb::arg("tb").none() = nb::none(), "Raise an exception at the stream's current point; it ends the stream.")
        .def("close",
             [](FeedStream& st) {
                 if (st.executing) {
                     PyErr_SetString(PyExc_ValueError, "generator already executing");
                     throw nb::python_error();
                 }
                 st.finish();
             },
             "End the stream without reading.");
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(stream);
    hide_from_scope(cls, "_FeedStream", stream);

    for (std::size_t i = 0; i < core::kFeedCount; ++i) {
        auto const f = static_cast<core::Feed>(i);
        // nanobind keeps pointers to these texts: give them static storage.
        static std::string names[core::kFeedCount], sigs[core::kFeedCount];
        std::string const& name = names[i] = std::string(core::rule_of(f).name);
        std::string const& sig = sigs[i] = "def " + name + "(self) -> collections.abc.Generator[str, None, None]";
        cls.def(
            name.c_str(), [f](nb::handle_t<Channel> self) { return new FeedStream(self, f); },
            nb::rv_policy::take_ownership, nb::sig(sig.c_str()), core::rule_of(f).doc.data());
    }
}

nb::dict feed_rules() {
    nb::dict rules;
    for (core::FeedRule const& r : core::kFeedRules) {
        nb::dict d;
        d["size"] = r.size;
        d["max_size"] = core::max_record_size(r);
        std::string_view const body = core::body_length_name(r.body);
        d["body"] = nb::str(body.data(), body.size());
        d["zero_skips"] = r.zero_skips;
        d["uses_code"] = r.uses_code;
        d["doc"] = nb::str(r.doc.data(), r.doc.size());
        rules[nb::str(r.name.data(), r.name.size())] = d;
    }
    return rules;
}

void bind_feeds(nb::class_<Channel>& cls) {
    nb::class_<DigitIterator> digit_iter(cls, "_DigitIterator", nb::type_slots(digit_slots),
                                         "The digits of a packed-decimal field, one integer at a time.");
    digit_iter
        .def("send",
             [](DigitIterator& it, nb::handle value) { return send_to(it, it.started, value); },
             nb::arg("value").none(), "Like next(); the value is ignored.")
        .def("throw",
             [](DigitIterator& it, nb::handle typ, nb::handle val, nb::handle tb) -> nb::object {
                 it.finish();
                 raise_thrown(typ, val, tb);
             },
             nb::arg("typ"), nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none(),
             "Raise an exception at the generator's current point; it ends the generator.")
        .def("close", [](DigitIterator& it) { it.finish(); }, "End the generator.");
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(digit_iter);
    hide_from_scope(cls, "_DigitIterator", digit_iter);

    cls.def(
        "_Channel__bcdDigits",
        [](nb::handle, nb::handle chars) { return new DigitIterator{bcd_digits(chars), 0}; },
        nb::rv_policy::take_ownership, nb::arg("chars"),
        nb::sig("def _Channel__bcdDigits(self, chars: bytes) -> collections.abc.Generator[int, None, None]"),
        "Digits of a packed-decimal field, one integer at a time, up to the terminator nibble 15.");
    cls.def(
        "_Channel__bcdDigits2",
        [](nb::handle, nb::handle chars) {
            std::string text;
            for (long d : bcd_digits(chars)) text += std::to_string(d);
            return nb::str(text.data(), text.size());
        },
        nb::arg("chars"), nb::sig("def _Channel__bcdDigits2(self, chars: bytes) -> str"),
        "Digits of a packed-decimal field as text, up to the terminator nibble 15.");

    bind_feed_stream(cls);
}

}  // namespace tickwire
