// The native generator a feed method returns. Nothing is read when it is created; the login
// status is tested on the first request; each request runs the record loop (core/record_loop.hpp)
// over the channel's reader until a line is made. Once it has ended or raised it is finished and
// stays so, like a host generator; ending, raising, closing and being collected all give up to
// the socket what the channel's streams consumed.
#include "feed_stream.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include "batch_decode.hpp"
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

// Status gate: a stream runs only while `rtn_status == 1`.
bool logged_in(nb::handle channel) {
    Names& n = names();
    nb::object status = steal_or_raise(PyObject_GetAttr(channel.ptr(), n.rtn_status));
    int const eq = PyObject_RichCompareBool(status.ptr(), n.one, Py_EQ);
    check(eq >= 0);
    return eq != 0;
}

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

// The record loop's view of the host for one step of a stream.
struct StreamHost {
    using Context = HostContext;
    ProductCache& cache;
    Feed feed;
    Channel& ch;
    nb::handle channel;
    bool announce = true;  // print the end marker (the line generators do; batches print nothing)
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
        if (announce) nb::module_::import_("builtins").attr("print")("disconnected");
        return true;
    }
    void count_empty() { HostContext{}.int_error(""); }
    void count_too_big(std::size_t count) {
        PyErr_Format(PyExc_ValueError, "record of %zu values exceeds the 62 a record can hold", count);
    }
};

// One step of a native generator over the channel's reader: `st.next(ch)` gives the next item,
// or nullptr (the end without an exception, or an error). Refuses re-entry and a reader another
// stream is running; the status gate runs on the first step; ending or raising finishes `st`.
template <class Stream>
PyObject* reader_step(Stream& st) {
    if (st.executing) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (st.state == Stream::State::finished) return nullptr;
    Channel* ch = nullptr;
    try {
        ch = &channel_state(st.channel);
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
    feed::Reader& reader = ch->reader;
    if (reader.busy) {
        PyErr_SetString(PyExc_RuntimeError, "channel is already being read");
        return nullptr;
    }
    st.executing = true;
    reader.busy = true;
    PyObject* out = nullptr;
    try {
        bool go = true;
        if (st.state == Stream::State::created) {
            st.state = Stream::State::suspended;
            go = logged_in(st.channel);
        }
        if (go) out = st.next(*ch);
    } catch (Raised&) {
        out = nullptr;
    } catch (nb::python_error& e) {
        e.restore();
        out = nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        out = nullptr;
    }
    reader.deadline = std::chrono::steady_clock::time_point::max();
    reader.busy = false;
    st.executing = false;
    if (out == nullptr) {
        stop_iteration_to_runtime_error();
        st.finish();
    }
    return out;
}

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

    PyObject* next(Channel& ch) {
        StreamHost host{cache, feed, ch, channel};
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

    PyObject* advance() { return reader_step(*this); }
};

HostContext* StreamHost::product(std::uint32_t seq, std::string_view& code) {
    nb::object table = state_attr(channel, names().products);  // held: the lookup may run host code
    ctx = find_product(cache, table, seq, core::rule_of(feed).uses_code, code);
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

// --- batches ------------------------------------------------------------------------------------

// The native generator `Channel.batches` returns: the record loop of the line generators over the
// same reader, each record decoded into the next row of a batch. A step yields a batch at
// max_rows rows, once max_wait has passed since its first row, or at the end of the stream. Rows
// taken from the socket are never lost: an error, a timeout or Ctrl-C while rows are pending
// yields them first; the error is raised at the next step, Ctrl-C is raised again at once
// (PyErr_SetInterrupt) so that it surfaces right after the yield.
struct BatchStream {
    enum class State : std::uint8_t { created, suspended, finished };
    using Clock = std::chrono::steady_clock;

    BatchStream(nb::handle channel, Feed feed, std::int64_t max_rows, std::optional<Clock::duration> max_wait,
                bool receive_time)
        : channel(nb::borrow(channel)), feed(feed), max_rows(max_rows), max_wait(max_wait), decoder(feed, receive_time) {}
    ~BatchStream() {
        if (state == State::suspended) finish();
    }
    BatchStream(BatchStream const&) = delete;
    BatchStream& operator=(BatchStream const&) = delete;

    nb::object channel;
    Feed feed;
    std::int64_t max_rows;
    std::optional<Clock::duration> max_wait;
    State state = State::created;
    bool executing = false;
    bool ended = false;  // the end of the stream was read: the next step ends
    nb::object pending;  // the exception the next step raises
    Clock::time_point due{};  // when the batch being made must be yielded (with max_wait)
    batch::BatchDecoder decoder;

    void finish() {
        bool const was_reading = state == State::suspended;
        state = State::finished;
        decoder.cache().clear();
        nb::object gone = std::move(pending);  // dropping it may run host code
        gone = nb::object();
        if (was_reading && channel.is_valid()) sync_reader(channel);
    }

    PyObject* take() { return decoder.take().release().ptr(); }

    // Keeps the exception being raised for the next step and yields the pending rows.
    PyObject* yield_before_error() {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            PyErr_Clear();
            PyErr_SetInterrupt();
            return take();
        }
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
        pending = nb::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        return take();
    }

    PyObject* next(Channel& ch) {
        if (ended) return nullptr;
        StreamHost host{decoder.cache(), feed, ch, channel, false};
        auto sink = [&](Bytes rec, std::string_view code, HostContext& ctx) {
            decoder.stamp(ch.reader.filled_ns);
            return decoder.add(rec, code, ctx);
        };
        try {
            for (;;) {
                if (decoder.rows() >= max_rows) return take();
                ch.reader.deadline = Clock::time_point::max();
                if (max_wait && decoder.rows() > 0) {
                    if (Clock::now() >= due) return take();
                    ch.reader.deadline = due;
                }
                std::int64_t const before = decoder.rows();
                switch (core::read_record(feed, ch.reader, host, sink)) {
                    case core::LoopStep::line:
                        if (before == 0 && max_wait) due = Clock::now() + *max_wait;
                        break;
                    case core::LoopStep::paused: return take();  // only with rows pending
                    case core::LoopStep::end:
                        ended = true;
                        return decoder.rows() > 0 ? take() : nullptr;
                    case core::LoopStep::error:
                        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "batch stream failed without an error");
                        throw Raised{};
                }
            }
        } catch (Raised&) {
        } catch (nb::python_error& e) {
            e.restore();
        }
        return decoder.rows() > 0 ? yield_before_error() : nullptr;
    }

    PyObject* advance() {
        if (state != State::finished && !executing && pending.is_valid()) {
            nb::object e = std::move(pending);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
            finish();
            return nullptr;
        }
        return reader_step(*this);
    }
};

PyObject* batch_stream_iternext(PyObject* self) { return nb::inst_ptr<BatchStream>(self)->advance(); }

int batch_stream_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    BatchStream* st = nb::inst_ptr<BatchStream>(self);
    Py_VISIT(st->channel.ptr());
    Py_VISIT(st->pending.ptr());
    return st->decoder.cache().traverse(visit, arg);
}

int batch_stream_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    BatchStream* st = nb::inst_ptr<BatchStream>(self);
    st->finish();
    st->channel = nb::object();
    return 0;
}

PyType_Slot batch_stream_slots[] = {
    {Py_tp_iternext, reinterpret_cast<void*>(batch_stream_iternext)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {Py_tp_traverse, reinterpret_cast<void*>(batch_stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(batch_stream_clear)},
    {0, nullptr},
};

std::optional<BatchStream::Clock::duration> wait_limit(nb::handle max_wait) {
    if (max_wait.is_none()) return std::nullopt;
    double const secs = nb::cast<double>(max_wait);
    if (!(secs >= 0.0) || secs > 1e9) throw nb::value_error("max_wait must be None or a number of seconds from 0");
    return std::chrono::duration_cast<BatchStream::Clock::duration>(std::chrono::duration<double>(secs));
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

void bind_batch_streams(nb::class_<Channel>& cls) {
    using feed::BatchStream;
    nb::class_<BatchStream> stream(cls, "_BatchStream", nb::type_slots(feed::batch_stream_slots),
                                   "A feed's batch stream: a generator of record batches.");
    stream
        .def("send",
             [](BatchStream& st, nb::handle value) { return send_to(st, st.state != BatchStream::State::created, value); },
             nb::arg("value").none(), "Like next(); the value is ignored (TypeError when non-None before the first item).")
        .def(
            "throw",
            [](BatchStream& st, nb::handle typ, nb::handle val, nb::handle tb) {
                if (st.executing) throw nb::value_error("generator already executing");
                bool const in_body = st.state != BatchStream::State::finished;
                st.finish();
                raise_thrown(typ, val, tb, in_body);
            },
            nb::arg("typ"), nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none(),
            "Raise an exception at the stream's current point; it ends the stream.")
        .def(
            "close",
            [](BatchStream& st) {
                if (st.executing) throw nb::value_error("generator already executing");
                st.finish();
            },
            "End the stream without reading.");
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(stream);
    hide_from_scope(cls, "_BatchStream", stream);

    cls.def(
        "batches",
        [](nb::handle_t<Channel> self, std::string_view feed, std::int64_t max_rows, nb::handle max_wait, bool receive_time) {
            core::Feed const f = batch::feed_named(feed);
            if (max_rows < 1) throw nb::value_error("max_rows must be at least 1");
            return new BatchStream(self, f, max_rows, feed::wait_limit(max_wait), receive_time);
        },
        nb::rv_policy::take_ownership, nb::arg("feed"), nb::arg("max_rows") = 65536, nb::arg("max_wait").none() = nb::none(),
        nb::arg("receive_time") = false,
        nb::sig("def batches(self, feed: str, max_rows: int = 65536, max_wait: float | None = None, "
                "receive_time: bool = False) -> collections.abc.Generator[_Batch, None, None]"),
        "A generator of record batches of `feed` (a feed method's name), read like the feed's lines. "
        "A batch is yielded at `max_rows` rows, once `max_wait` seconds have passed since its first "
        "row, and at the end of the stream; rows read before an error, a timeout or Ctrl-C are "
        "yielded first. `receive_time` adds a last int64 column: ns since the epoch at which the "
        "record's last byte was read.");
}

}  // namespace tickwire
