// The native generator a feed method returns. Nothing is read when it is created; the login
// status is tested on the first request; each request runs the record loop (core/record_loop.hpp)
// over the channel's reader until a line is made. Once it has ended or raised it is finished and
// stays so, like a host generator; ending, raising, closing and being collected all give up to
// the socket what the channel's streams consumed.
#include "feed_stream.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "core/feeds.hpp"
#include "core/record_loop.hpp"
#include "core/utf8.hpp"
#include "generator_protocol.hpp"
#include "host_glue.hpp"
#include "product_cache.hpp"

namespace tickwire::feed {
namespace {

using core::Feed;

// Skipped records between two signal checks (and chances for other threads to run).
constexpr unsigned kSkipsPerCheck = 1024;

PyTypeObject* channel_type() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(nb::type<Channel>().ptr());
    return type;
}

// The instance __dict__ of a plain Channel (where the state lives), or nullptr: a subclass may
// define the state otherwise, and is read by the host's own attribute lookup.
PyObject* plain_dict(nb::handle channel) {
    PyTypeObject* const type = Py_TYPE(channel.ptr());
    if (type != channel_type() || type->tp_dictoffset <= 0) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(channel.ptr()) + type->tp_dictoffset);
}

// Where the interpreter has them, a dict's version tags tell that nothing in the dict was set or
// deleted since the tag was read (they are unique across all dicts), so the state read from
// the channel's __dict__ is reused until then. Later interpreters deprecate them: those look up.
#if PY_VERSION_HEX < 0x030C0000
#define TICKWIRE_DICT_VERSION 1
inline std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#else
#define TICKWIRE_DICT_VERSION 0
#endif

// The channel's `s` and `products` as last read from its __dict__, valid while the dict has the
// version they were read at; held, and reported to the GC by the stream.
struct StateCache {
    enum Slot : std::uint8_t { s, products, count };
    nb::object dict;
    std::uint64_t version = 0;
    std::array<nb::object, count> values;

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(dict.ptr());
        for (nb::object const& v : values) Py_VISIT(v.ptr());
        return 0;
    }
    void clear() {
        // Moved out first: dropping the objects may run host code.
        StateCache gone = std::move(*this);
        *this = StateCache{};
    }

    // channel.<name>: from the instance __dict__ of a plain Channel, otherwise by the host's own
    // attribute lookup.
    nb::object get(nb::handle channel, Slot slot, PyObject* name) {
        PyObject* const dict = plain_dict(channel);
        if (dict == nullptr) return steal_or_raise(PyObject_GetAttr(channel.ptr(), name));
#if TICKWIRE_DICT_VERSION
        std::uint64_t const now = dict_version(dict);
        if (dict == this->dict.ptr() && now == version && values[slot].is_valid()) return values[slot];
#endif
        PyObject* const v = PyDict_GetItemWithError(dict, name);  // an interned str key: no host code
        if (v == nullptr) {
            check(!PyErr_Occurred());
            return steal_or_raise(PyObject_GetAttr(channel.ptr(), name));
        }
        nb::object value = nb::borrow(v);
#if TICKWIRE_DICT_VERSION
        StateCache stale;  // dropped last, as it may run host code (a change it makes to the
                           // dict gives the dict a new version)
        if (dict != this->dict.ptr() || now != version) {
            stale = std::move(*this);
            *this = StateCache{};
            this->dict = nb::borrow(dict);
            version = now;
        }
        values[slot] = value;
#endif
        return value;
    }
};

// Record texts are checked as strict UTF-8 by the decoders; only a product code can carry lone
// surrogates, and the host's own string building keeps them. A line is ASCII as a rule: then
// it is copied into a new str directly, without the decoder's per-call setup.
PyObject* to_str(std::string_view s) {
    auto const n = static_cast<Py_ssize_t>(s.size());
    if (!core::is_ascii(core::Bytes(reinterpret_cast<std::uint8_t const*>(s.data()), s.size())))
        return PyUnicode_DecodeUTF8(s.data(), n, "surrogatepass");
    PyObject* out = PyUnicode_New(n, 127);
    if (out != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(out), s.data(), s.size());
    return out;
}

// The product code as UTF-8, as the host's `product + ","` would use it.
void take_code(ProductEntry& e, nb::object product) {
    e.code_ok = false;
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

struct FeedStream;

// The record loop's view of the host for one step of a stream.
struct StreamHost {
    using Context = HostContext;
    FeedStream& stream;
    Channel& ch;
    nb::handle channel;
    HostContext ctx{};
    unsigned skips = 0;

    bool begin_record();
    HostContext* product(std::uint32_t seq, std::string_view& code);
    void record_taken(bool whole) { ch.reader.last_whole = whole; }
    bool skipped() {
        if (++skips % kSkipsPerCheck != 0) return true;
        if (PyErr_CheckSignals() != 0) return false;
        // A long run of skipped records holds the GIL: let waiting threads have it.
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
        return true;
    }
    bool disconnected() {
        nb::module_::import_("builtins").attr("print")("disconnected");
        return true;
    }
    void count_empty() { HostContext{}.int_error(""); }
    void count_too_big(std::size_t count) {
        PyErr_Format(PyExc_ValueError, "record of %zu values exceeds the 62 a record can hold", count);
    }
};

struct FeedStream {
    enum class State : std::uint8_t { created, suspended, finished };

    FeedStream(nb::handle channel, Feed feed) : channel(nb::borrow(channel)), feed(feed) {}
    ~FeedStream() {
        if (state == State::suspended) finish();
    }
    FeedStream(FeedStream const&) = delete;
    FeedStream& operator=(FeedStream const&) = delete;

    nb::object channel;
    Feed feed;
    State state = State::created;
    bool executing = false;
    ProductCache cache;
    StateCache attrs;  // the channel's `s` and `products`
#if TICKWIRE_DICT_VERSION
    // For each cached sequence number (a slot of its own, by its low bits), the table and table
    // version its entry's Format was last found in. The table is only compared, never used.
    struct FoundIn {
        std::uint32_t seq = 0;
        PyObject const* table = nullptr;
        std::uint64_t version = 0;
    };
    std::array<FoundIn, 128> found_in{};
#endif
    core::LineBuilder line;

    void finish() {
        bool const was_reading = state == State::suspended;
        state = State::finished;
        cache.clear();
        attrs.clear();
        if (was_reading && channel.is_valid()) sync_reader(channel);
    }

    // Status gate: the stream runs only while `rtn_status == 1`.
    bool begin() {
        Names& n = names();
        nb::object status = steal_or_raise(PyObject_GetAttr(channel.ptr(), n.rtn_status));
        int const eq = PyObject_RichCompareBool(status.ptr(), n.one, Py_EQ);
        check(eq >= 0);
        return eq != 0;
    }

    PyObject* next_line(Channel& ch) {
        StreamHost host{*this, ch, channel};
        switch (core::read_line(feed, ch.reader, host, line)) {
            case core::LoopStep::line: {
                PyObject* out = to_str(line.view());
                check(out != nullptr);
                return out;
            }
            case core::LoopStep::end: return nullptr;
            case core::LoopStep::error:
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "feed stream failed without an error");
                return nullptr;
        }
        return nullptr;
    }

    // One step of the generator: the next line, or nullptr (end without exception, or error).
    PyObject* advance() {
        if (executing) {
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        }
        if (state == State::finished) return nullptr;
        Channel* ch = nullptr;
        try {
            ch = &channel_state(channel);
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
        feed::Reader& reader = ch->reader;
        if (reader.busy) {
            PyErr_SetString(PyExc_RuntimeError, "channel is already being read");
            return nullptr;
        }
        executing = true;
        reader.busy = true;
        PyObject* out = nullptr;
        try {
            bool go = true;
            if (state == State::created) {
                state = State::suspended;
                go = begin();
            }
            if (go) out = next_line(*ch);
        } catch (Raised&) {
            out = nullptr;
        } catch (nb::python_error& e) {
            e.restore();
            out = nullptr;
        } catch (std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            out = nullptr;
        }
        reader.busy = false;
        executing = false;
        if (out == nullptr) {
            stop_iteration_to_runtime_error();
            finish();
        }
        return out;
    }
};

bool StreamHost::begin_record() {
    ch.reader.attach(stream.attrs.get(channel, StateCache::s, names().s));
    return true;
}

HostContext* StreamHost::product(std::uint32_t seq, std::string_view& code) {
    nb::object table = stream.attrs.get(channel, StateCache::products, names().products);  // held: the lookup may run host code
    ProductEntry& e = stream.cache.slot(seq);
    if (!e.key.is_valid()) e.key = steal_or_raise(PyLong_FromUnsignedLong(seq));
    nb::object key = e.key;
    nb::object item;
    if (PyDict_CheckExact(table.ptr())) {
#if TICKWIRE_DICT_VERSION
        // The table has not changed since this entry's Format was found in it: it is still there.
        FeedStream::FoundIn& seen = stream.found_in[seq % stream.found_in.size()];
        std::uint64_t const before = dict_version(table.ptr());
        if (seen.seq == seq && seen.table == table.ptr() && seen.version == before && e.format.is_valid()) {
            item = e.format;
        } else
#endif
        {
            PyObject* const found = PyDict_GetItemWithError(table.ptr(), key.ptr());
            if (found == nullptr) {
                check(!PyErr_Occurred());
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw Raised{};
            }
            item = nb::borrow(found);
#if TICKWIRE_DICT_VERSION
            // Remembered only when the lookup ran no host code that changed the table.
            if (dict_version(table.ptr()) == before) seen = FeedStream::FoundIn{seq, table.ptr(), before};
            else seen = FeedStream::FoundIn{};
#endif
        }
    } else {
        item = steal_or_raise(PyObject_GetItem(table.ptr(), key.ptr()));
    }
    e.met(item);
    ctx = HostContext{&e, item, plain_format(item), false};
    if (core::rule_of(stream.feed).uses_code) {
        nb::object product = ctx.plain != nullptr ? format_attribute(ctx.plain->product)
                                                  : steal_or_raise(PyObject_GetAttr(item.ptr(), names().product));
        if (!e.code_ok || product.ptr() != e.product_obj.ptr()) take_code(e, product);
        code = e.code;
    }
    return &ctx;
}

PyObject* stream_iternext(PyObject* self) { return nb::inst_ptr<FeedStream>(self)->advance(); }

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    FeedStream* st = nb::inst_ptr<FeedStream>(self);
    Py_VISIT(st->channel.ptr());
    if (int const r = st->attrs.traverse(visit, arg)) return r;
    return st->cache.traverse(visit, arg);
}

int stream_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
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

void refuse_while_executing(FeedStream const& st) {
    if (st.executing) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        throw nb::python_error();
    }
}

nb::object send(FeedStream& st, nb::handle value) {
    return send_to(st, st.state != FeedStream::State::created, value);
}

// Raises the exception inside the generator; nothing in a stream catches it, so it ends the
// stream and propagates, as it would from a host generator.
nb::object throw_(FeedStream& st, nb::handle typ, nb::handle val, nb::handle tb) {
    refuse_while_executing(st);
    bool const in_body = st.state != FeedStream::State::finished;
    st.finish();
    raise_thrown(typ, val, tb, in_body);
}

}  // namespace
}  // namespace tickwire::feed

namespace tickwire {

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
                 feed::refuse_while_executing(st);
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

}  // namespace tickwire
