// The native generator a feed method returns. Nothing is read when it is created; the login
// status is tested on the first request; each request runs the record loop (core/record_loop.hpp)
// over the channel's reader until a line is made. Once it has ended or raised it is finished and
// stays so, like a host generator; ending, raising, closing and being collected all give up to
// the socket what the channel's streams consumed.
#include "feed_stream.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "core/feeds.hpp"
#include "core/record_loop.hpp"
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

// channel.<name>: straight from the instance __dict__ for a plain Channel (where the state
// lives), otherwise by the host's own attribute lookup (a subclass may define it otherwise).
nb::object state_attr(nb::handle channel, PyObject* name) {
    PyTypeObject* const type = Py_TYPE(channel.ptr());
    if (type == channel_type() && type->tp_dictoffset > 0) {
        PyObject* const dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(channel.ptr()) + type->tp_dictoffset);
        if (dict != nullptr) {
            PyObject* const v = PyDict_GetItemWithError(dict, name);  // an interned str key: no host code
            if (v != nullptr) return nb::borrow(v);
            check(!PyErr_Occurred());
        }
    }
    return steal_or_raise(PyObject_GetAttr(channel.ptr(), name));
}

// Record texts are checked as strict UTF-8 by the decoders; only a product code can carry lone
// surrogates, and the host's own string building keeps them. (The decoder's ASCII path copies a
// word at a time: no separate check needed.)
PyObject* to_str(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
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

    bool begin_record() {
        ch.reader.attach(state_attr(channel, names().s));
        return true;
    }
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
    core::LineBuilder line;

    void finish() {
        bool const was_reading = state == State::suspended;
        state = State::finished;
        cache.clear();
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
            case core::LoopStep::paused:  // no deadline is set for a line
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

HostContext* StreamHost::product(std::uint32_t seq, std::string_view& code) {
    nb::object table = state_attr(channel, names().products);  // held: the lookup may run host code
    ctx = find_product(stream.cache, table, seq, core::rule_of(stream.feed).uses_code, code);
    return &ctx;
}

PyObject* stream_iternext(PyObject* self) { return nb::inst_ptr<FeedStream>(self)->advance(); }

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    FeedStream* st = nb::inst_ptr<FeedStream>(self);
    Py_VISIT(st->channel.ptr());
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
