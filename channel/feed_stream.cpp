// The native generator a feed method returns. Nothing is read when it is created; the login
// status is tested on the first request; each request runs the record loop (core/record_loop.hpp)
// over the channel's reader until a line is made. Once it has ended or raised it is finished and
// stays so, like a host generator; ending, raising, closing and being collected all give up to
// the socket what the channel's streams consumed.
#include "feed_stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string_view.h>

#include "batch_decode.hpp"
#include "core/arrow_export.hpp"
#include "core/feeds.hpp"
#include "core/record_loop.hpp"
#include "core/utf8.hpp"
#include "generator_protocol.hpp"
#include "host_glue.hpp"
#include "messages.hpp"
#include "product_cache.hpp"

namespace tickwire::feed {
namespace {

using core::Feed;

constexpr const char* kDisconnected = "disconnected";

// Skipped records between two signal checks (and chances for other threads to run).
constexpr unsigned kSkipsPerCheck = 1024;

// The size of every record of `feed`, or 0 when its records vary.
std::size_t fixed_record_size(Feed feed) {
    core::FeedRule const& rule = core::rule_of(feed);
    return rule.body == core::BodyLength::fixed ? rule.size : 0;
}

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

// The instance __dict__ of a plain Channel (where the state lives), or nullptr: a subclass may
// define the state otherwise, and is read by the host's own attribute lookup.
PyObject* plain_dict(nb::handle channel) {
    PyTypeObject* const type = Py_TYPE(channel.ptr());
    if (type != channel_type() || type->tp_dictoffset <= 0) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(channel.ptr()) + type->tp_dictoffset);
}

// The channel's `s` and `products` as last read from its __dict__, reused while the dict keeps
// the version they were read at (dict versions are unique across all dicts: nothing was set or
// deleted in it since). Interpreters without the versions look the names up every record.
// Held, and reported to the GC by the stream.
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
        StateCache gone = std::move(*this);  // dropped last: it may run host code
        *this = StateCache{};
    }

    // channel.<name>: from the instance __dict__ of a plain Channel, otherwise by the host's own
    // attribute lookup.
    nb::object get(nb::handle channel, Slot slot, PyObject* name) {
#if TICKWIRE_DICT_VERSION
        PyObject* const d = plain_dict(channel);
        if (d != nullptr && d == dict.ptr() && dict_version(d) == version && values[slot].is_valid()) return values[slot];
#endif
        return look_up(channel, slot, name);
    }

    TICKWIRE_COLD nb::object look_up(nb::handle channel, Slot slot, PyObject* name) {
        PyObject* const d = plain_dict(channel);
        if (d == nullptr) return steal_or_raise(PyObject_GetAttr(channel.ptr(), name));
#if TICKWIRE_DICT_VERSION
        std::uint64_t const now = dict_version(d);
#endif
        PyObject* const v = PyDict_GetItemWithError(d, name);  // an interned str key: no host code
        if (v == nullptr) {
            check(!PyErr_Occurred());
            return steal_or_raise(PyObject_GetAttr(channel.ptr(), name));
        }
        nb::object value = nb::borrow(v);
#if TICKWIRE_DICT_VERSION
        StateCache stale;  // dropped last, as it may run host code (a change it makes to the
                           // dict gives the dict a new version)
        if (d != dict.ptr() || now != version) {
            stale = std::move(*this);
            *this = StateCache{};
            dict = nb::borrow(d);
            version = now;
        }
        values[slot] = value;
#else
        (void)slot;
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

// The record loop's view of the host for one step of a stream.
struct StreamHost {
    using Context = HostContext;
    ProductCache& cache;
    StateCache& attrs;
    Feed feed;
    Channel& ch;
    nb::handle channel;
    bool announce = true;  // report the end marker (the line generators do; batches say nothing)
    HostContext ctx{};
    unsigned skips = 0;

    bool begin_record() {
        ch.reader.attach(attrs.get(channel, StateCache::s, names().s));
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
        if (!announce) return true;
        try {
            emit_message(channel, kDisconnected);
        } catch (nb::python_error& e) {
            e.restore();  // the hook's error ends the stream, as from a host generator
            return false;
        }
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
template <class Stream, class Step>
PyObject* reader_step(Stream& st, Step&& step) {
    if (st.executing) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (st.state == Stream::State::finished) return nullptr;
    Channel* ch = st.native;
    if (ch == nullptr) {
        try {
            ch = &channel_state(st.channel);
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
        st.native = ch;  // lives as long as the channel, which the stream holds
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
        if (go) out = step(*ch);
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
    reader.window_bytes = Reader::kLineWindow;
    reader.want = 0;
    reader.defer = false;
    reader.look_every = {};
    reader.busy = false;
    st.executing = false;
    if (out == nullptr) {
        stop_iteration_to_runtime_error();
        st.finish();
    }
    return out;
}

// The exception being raised, taken for a later step (a drain returns what it read first).
nb::object fetch_pending() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

// A drain reads only what is there: on a real TCP socket, whose queue can be looked at.
void require_peekable(nb::handle channel) {
    nb::object sock = steal_or_raise(PyObject_GetAttr(channel.ptr(), names().s));
    if (!Reader::peekable(sock))
        throw nb::type_error("drain() needs the channel's `s` to be a TCP socket.socket (a wait could not be avoided)");
}

// A stream that kept an error for its next step (after the rows it read first) raises it now
// and ends; false when there is none.
template <class Stream>
bool raise_pending(Stream& st) {
    if (st.state == Stream::State::finished || st.executing || !st.pending.is_valid()) return false;
    nb::object e = std::move(st.pending);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    st.finish();
    return true;
}

using Clock = std::chrono::steady_clock;

struct FeedStream {
    enum class State : std::uint8_t { created, suspended, finished };

    FeedStream(nb::handle channel, Feed feed, bool with_values = false) : channel(nb::borrow(channel)), feed(feed) {
        if (with_values) typed.emplace(feed);
        values_each = with_values;
    }
    ~FeedStream() {
        if (state == State::suspended) finish();
    }
    FeedStream(FeedStream const&) = delete;
    FeedStream& operator=(FeedStream const&) = delete;

    nb::object channel;
    Channel* native = nullptr;  // the channel's native part, once met
    Feed feed;
    State state = State::created;
    bool executing = false;
    ProductCache cache;
    StateCache attrs;  // the channel's `s` and `products`
    core::LineBuilder line;
    std::int64_t receive_ns = 0;  // the last line's receive time
    bool ended = false;           // a drain read the end after its lines: the next step ends
    nb::object pending;           // a drain's error after its lines: the next step raises it
    // Typed values beside the lines (asked for): each record that makes a line is also decoded
    // by the batches' typed decoder, from the same bytes, into one row.
    std::optional<batch::BatchDecoder> typed;
    bool values_each = false;  // every line's values (else only a drain's that asks)
    bool typed_row = false;    // the last line's record made a row (else its values are None)
    nb::object values;         // the last line's values when they were asked for, else None

    void finish() {
        bool const was_reading = state == State::suspended;
        state = State::finished;
        cache.clear();
        attrs.clear();
        nb::object gone = std::move(pending);  // dropping it may run host code
        gone = nb::object();
        if (was_reading && channel.is_valid()) sync_reader(channel);
    }

    // The next line (LoopStep::line: in `line`, and with `typed` its row in the decoder).
    core::LoopStep read(Channel& ch, StreamHost& host, bool with_values) {
        if (!with_values) return core::read_line(feed, ch.reader, host, line);
        if (!typed) typed.emplace(feed);
        typed->clear_rows();  // a row left by an error
        typed_row = false;
        return core::read_record(feed, ch.reader, host, [&](Bytes rec, std::string_view code, HostContext& ctx) {
            core::Decoded const made = core::decode(feed, rec, code, ctx, line);
            if (made != core::Decoded::line) return made;
            core::Decoded const row = typed->add(rec, code, ctx);
            if (row == core::Decoded::error) return row;
            typed_row = row == core::Decoded::line;  // the typed decoder skipping it: no values
            return made;
        });
    }

    // The last line's values as an object (a new reference), the decoder's row taken.
    nb::object take_values() {
        if (!typed_row) return nb::none();
        typed_row = false;
        return typed->take_row();
    }

    PyObject* next(Channel& ch) {
        if (ended) return nullptr;
        StreamHost host{cache, attrs, feed, ch, channel};
        ch.reader.record_size = fixed_record_size(feed);
        switch (read(ch, host, values_each)) {
            case core::LoopStep::line: {
                PyObject* out = to_str(line.view());
                check(out != nullptr);
                receive_ns = ch.reader.filled_ns;
                if (values_each) {
                    nb::object text = nb::steal(out);
                    set_values(take_values());
                    return text.release().ptr();
                }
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

    // The lines of the whole records already there, at most `most`, without waiting. The end
    // or an error after some lines is kept for the next step; with no line, it is this step's.
    PyObject* drain(Channel& ch, std::size_t most, bool with_time, bool with_values) {
        if (ended) return nullptr;
        nb::list out;
        nb::object last_values = nb::none();
        StreamHost host{cache, attrs, feed, ch, channel};
        ch.reader.record_size = fixed_record_size(feed);
        ch.reader.deadline = Clock::time_point{};  // passed already: no wait
        while (out.size() < most) {
            core::LoopStep r = core::LoopStep::error;
            try {
                r = read(ch, host, with_values);
            } catch (Raised&) {
            } catch (nb::python_error& e) {
                e.restore();
            }
            if (r == core::LoopStep::line) {
                nb::object text = steal_or_raise(to_str(line.view()));
                receive_ns = ch.reader.filled_ns;
                if (with_values) {
                    last_values = take_values();
                    if (with_time)
                        out.append(nb::make_tuple(text, receive_ns, last_values));
                    else
                        out.append(nb::make_tuple(text, last_values));
                } else if (with_time) {
                    out.append(nb::make_tuple(text, receive_ns));
                } else {
                    out.append(text);
                }
                continue;
            }
            if (r == core::LoopStep::paused) break;
            if (r == core::LoopStep::error && !PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "feed stream failed without an error");
            if (out.size() == 0) return nullptr;
            if (r == core::LoopStep::end)
                ended = true;
            else
                pending = fetch_pending();
            break;
        }
        if (out.size() > 0) set_values(std::move(last_values));
        return out.release().ptr();
    }

    void set_values(nb::object v) {
        nb::object gone = std::move(values);  // dropped last: it may run host code
        values = std::move(v);
    }

    PyObject* advance() {
        if (raise_pending(*this)) return nullptr;
        return reader_step(*this, [this](Channel& ch) { return next(ch); });
    }

    // Every object held, for the GC; clear() drops them, ending the stream.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(channel.ptr());
        Py_VISIT(pending.ptr());
        Py_VISIT(values.ptr());
        if (int const r = attrs.traverse(visit, arg)) return r;
        return cache.traverse(visit, arg);
    }
    void clear() {
        finish();
        set_values(nb::object());
        channel = nb::object();
        native = nullptr;
    }
};

HostContext* StreamHost::product(std::uint32_t seq, std::string_view& code) {
    nb::object table = attrs.get(channel, StateCache::products, names().products);  // held: the lookup may run host code
    ctx = find_product(cache, table, seq, core::rule_of(feed).uses_code, code);
    return &ctx;
}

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

// The longest max_wait or duration taken (seconds): a steady clock point past it may overflow.
constexpr double kLongestWait = 1e9;

// --- batches ------------------------------------------------------------------------------------

// The native generator `Channel.batches` returns: the record loop of the line generators over the
// same reader, each record decoded into the next row of a batch. A step yields a batch at
// max_rows rows, once max_wait has passed since its first row, or at the end of the stream. Rows
// taken from the socket are never lost: an error, a timeout or Ctrl-C while rows are pending
// yields them first; the error is raised at the next step, Ctrl-C is raised again at once
// (a pending call in the main thread) so that it surfaces right after the yield.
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
    Channel* native = nullptr;  // the channel's native part, once met
    Feed feed;
    std::int64_t max_rows;
    std::optional<Clock::duration> max_wait;
    State state = State::created;
    bool executing = false;
    bool ended = false;  // the end of the stream was read: the next step ends
    nb::object pending;  // the exception the next step raises
    Clock::time_point due{};  // when the batch being made must be yielded (with max_wait)
    bool flushed = false;     // the batch being made had its last look after its due time
    bool held = false;        // the last batch yielded at its due time was large (see kHeldBytes)
    Clock::time_point until = Clock::time_point::max();  // the stream ends here (batch_stream's duration)
    batch::BatchDecoder decoder;
    StateCache attrs;  // the channel's `s` and `products`

    void finish() {
        bool const was_reading = state == State::suspended;
        state = State::finished;
        decoder.cache().clear();
        attrs.clear();
        nb::object gone = std::move(pending);  // dropping it may run host code
        gone = nb::object();
        if (was_reading && channel.is_valid()) sync_reader(channel);
    }

    // A batch, or with `rows` (max_rows 1) its one row as a tuple.
    // A drain of such a stream takes the whole records there (up to kRowsPerDrain) and gives the
    // list of their rows.
    bool rows = false;
    static constexpr std::int64_t kRowsPerDrain = 65536;
    // A feed that brings this much in max_wait is also looked at every kHeldLook: a peer that
    // its window holds back between acknowledgements would otherwise keep much back until the
    // due time, and send it too late (paced) for the look after it.
    static constexpr std::size_t kHeldBytes = 8192;
    static constexpr auto kHeldLook = std::chrono::milliseconds(2);
    PyObject* take(bool all_rows = false) {
        flushed = false;
        nb::object b = decoder.take();
        if (!rows) return b.release().ptr();
        nb::list list = batch::to_rows(*nb::cast<batch::BatchObject const&>(b).batch);
        return all_rows ? list.release().ptr() : nb::object(list[0]).release().ptr();
    }

    // Keeps the exception being raised for the next step and yields the pending rows.
    PyObject* yield_before_error(bool all_rows = false) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            raise_in_main_thread(fetch_pending().release().ptr());
            return take(all_rows);
        }
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
        pending = nb::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        return take(all_rows);
    }

    PyObject* next(Channel& ch) {
        if (ended) return nullptr;
        StreamHost host{decoder.cache(), attrs, feed, ch, channel, false};
        auto sink = [&](Bytes rec, std::string_view code, HostContext& ctx) {
            decoder.stamp(ch.reader.filled_ns);
            return decoder.add(rec, code, ctx);
        };
        ch.reader.record_size = 0;  // a batch looks at all that is there, even for its first row
        ch.reader.defer = max_wait.has_value();
        // A peer that held back much until the last batch's due time is read this often, so that
        // it sends on (its rows otherwise start the next batch late).
        ch.reader.look_every = held ? kHeldLook : Clock::duration::zero();
        std::size_t const min_size = core::rule_of(feed).size;
        // The whole records already read, in one go; the record loop does the rest.
        auto const add_window = [&] {
            host.begin_record();
            decoder.add_window(ch.reader, [&] { return attrs.get(channel, StateCache::products, names().products); }, max_rows,
                               [&] { return host.skipped(); });
        };
        try {
            for (;;) {
                if (decoder.rows() >= max_rows) return take();
                ch.reader.deadline = until;
                ch.reader.window_bytes = Reader::kBatchWindow;
                // Once the batch has its first row (and with it, its due time), a wait sleeps
                // until the rest of the batch could be there: a paced feed wakes once per batch.
                ch.reader.want = decoder.rows() > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(max_rows - decoder.rows(), 1 << 20)) * min_size : 0;
                if (until != Clock::time_point::max() && Clock::now() >= until) {
                    ended = true;
                    return decoder.rows() > 0 ? take() : nullptr;
                }
                if (max_wait && decoder.rows() > 0) {
                    if (Clock::now() < due) {
                        ch.reader.deadline = std::min(due, until);
                    } else {
                        // The look at the due time took what had come. Giving it up to the
                        // kernel acknowledges it, and a peer that its window held back sends
                        // what it holds at once: one more look, without waiting, takes that
                        // into this batch rather than starting the next one late.
                        // (first the whole records already looked at, which the record
                        // loop's step left there)
                        add_window();
                        // A quick feed: its peer's window may hold it back between due times.
                        held = static_cast<std::size_t>(decoder.rows()) * min_size >= kHeldBytes;
                        if (flushed || decoder.rows() >= max_rows || !ch.reader.release()) return take();
                        flushed = true;
                        ch.reader.deadline = Clock::time_point{};
                    }
                }
                std::int64_t const before = decoder.rows();
                add_window();
                // max_wait counts from the receive time of the batch's first row
                if (decoder.rows() > before) {
                    if (before == 0 && max_wait) due = ch.reader.filled_at() + *max_wait;
                    continue;
                }
                switch (core::read_record(feed, ch.reader, host, sink)) {
                    case core::LoopStep::line:
                        if (before == 0 && max_wait) due = ch.reader.filled_at() + *max_wait;
                        break;
                    case core::LoopStep::paused:
                        if (decoder.rows() > 0) return take();
                        break;  // the stream's own end: seen at the top of the loop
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

    // Every object held, for the GC; clear() drops them, ending the stream.
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(channel.ptr());
        Py_VISIT(pending.ptr());
        if (int const r = attrs.traverse(visit, arg)) return r;
        return decoder.cache().traverse(visit, arg);
    }
    void clear() {
        finish();
        channel = nb::object();
        native = nullptr;
    }

    PyObject* advance() {
        if (raise_pending(*this)) return nullptr;
        return reader_step(*this, [this](Channel& ch) { return next(ch); });
    }

    // A batch of the whole records already there (up to max_rows), or None, without waiting.
    PyObject* drain(Channel& ch) {
        if (ended) return nullptr;
        std::int64_t const most = rows ? kRowsPerDrain : max_rows;
        StreamHost host{decoder.cache(), attrs, feed, ch, channel, false};
        auto sink = [&](Bytes rec, std::string_view code, HostContext& ctx) {
            decoder.stamp(ch.reader.filled_ns);
            return decoder.add(rec, code, ctx);
        };
        ch.reader.record_size = 0;
        ch.reader.window_bytes = Reader::kBatchWindow;
        try {
            while (decoder.rows() < most) {
                ch.reader.deadline = Clock::time_point{};  // passed already: no wait
                host.begin_record();
                std::int64_t const before = decoder.rows();
                decoder.add_window(ch.reader, [&] { return attrs.get(channel, StateCache::products, names().products); },
                                   most, [&] { return host.skipped(); });
                if (decoder.rows() > before) continue;
                core::LoopStep const r = core::read_record(feed, ch.reader, host, sink);
                if (r == core::LoopStep::line) continue;
                if (r == core::LoopStep::paused) break;
                if (r == core::LoopStep::end) {
                    ended = true;
                    return decoder.rows() > 0 ? take(true) : nullptr;
                }
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "batch stream failed without an error");
                throw Raised{};
            }
        } catch (Raised&) {
            return decoder.rows() > 0 ? yield_before_error(true) : nullptr;
        } catch (nb::python_error& e) {
            e.restore();
            return decoder.rows() > 0 ? yield_before_error(true) : nullptr;
        }
        if (decoder.rows() > 0) return take(true);
        return (rows ? nb::object(nb::list()) : nb::none()).release().ptr();
    }
};

// --- a pulled stream (Arrow's C stream interface) ------------------------------------------------

// What `Channel.batch_stream` returns: a batch generator, read by whoever pulls from the Arrow
// streams it exports, up to `limit` rows or for `duration` seconds from the first pull. Every
// export shares it, so a consumer that asks twice (DuckDB binds, then scans) reads on.
struct BatchSource {
    using Clock = BatchStream::Clock;

    nb::object gen;  // the BatchStream
    std::shared_ptr<core::Batch const> schema;  // no rows: the columns' names and types
    std::int64_t max_rows;
    std::int64_t limit;  // < 0: none
    std::optional<Clock::duration> duration;
    std::int64_t taken = 0;
    bool started = false, done = false;
    // Pulls take turns: every export shares the one generator, and a pull that found it busy
    // would otherwise fail and end the reading for all of them.
    std::mutex turn{};

    BatchStream& stream() { return *nb::inst_ptr<BatchStream>(gen); }

    void end() {
        done = true;
        if (gen.is_valid() && !stream().executing) stream().finish();
    }

    // The next batch; an invalid object at the end, with a host exception set on an error.
    nb::object next() {
        if (done || !gen.is_valid()) return {};
        BatchStream& st = stream();
        if (!started) {
            started = true;
            if (duration) st.until = Clock::now() + *duration;
        }
        if (limit >= 0) {
            if (taken >= limit) {
                end();
                return {};
            }
            st.max_rows = std::min(max_rows, limit - taken);
        }
        nb::object keep = gen;  // the step may run host code that drops the source's hold
        PyObject* b = PyIter_Next(gen.ptr());
        if (b == nullptr) {
            end();
            return {};
        }
        nb::object batch = nb::steal(b);
        taken += nb::cast<batch::BatchObject const&>(batch).batch->num_rows;
        return batch;
    }
};

namespace pull {

// An export's private data: the source, held strongly; its release needs the GIL, taken here.
struct Export {
    PyObject* source;
    std::shared_ptr<core::Batch const> schema;
    std::string error;
};

bool host_alive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* ex = static_cast<Export*>(s->private_data);
    try {
        core::export_schema(*ex->schema, out);
        return 0;
    } catch (std::bad_alloc&) {
        ex->error = "out of memory";
        return ENOMEM;
    }
}

// Called from any thread: takes the GIL for the step (which releases it while waiting).
int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* ex = static_cast<Export*>(s->private_data);
    if (!host_alive()) {
        ex->error = "the Python interpreter has ended";
        return EIO;
    }
    PyGILState_STATE const gil = PyGILState_Ensure();
    int rc = 0;
    BatchSource& source = *nb::inst_ptr<BatchSource>(ex->source);
    std::unique_lock<std::mutex> lock(source.turn, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The pull under way may wait for the GIL: wait for it without holding the GIL.
        Py_BEGIN_ALLOW_THREADS
        lock.lock();
        Py_END_ALLOW_THREADS
    }
    try {
        nb::object batch = source.next();
        if (batch.is_valid()) {
            core::export_array(nb::cast<batch::BatchObject const&>(batch).batch, out);
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        } else {
            out->release = nullptr;  // the end of the stream
        }
    } catch (nb::python_error& e) {
        ex->error = e.what();
        // Ctrl-C belongs to the host: raised again there once the consumer returns.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            e.restore();
            raise_in_main_thread(fetch_pending().release().ptr());
        }
        rc = EIO;
    } catch (std::bad_alloc&) {
        ex->error = "out of memory";
        rc = ENOMEM;
    }
    lock.unlock();
    PyGILState_Release(gil);
    return rc;
}

char const* last_error(ArrowArrayStream* s) {
    auto* ex = static_cast<Export*>(s->private_data);
    return ex->error.empty() ? nullptr : ex->error.c_str();
}

void release(ArrowArrayStream* s) {
    if (s == nullptr || s->release == nullptr) return;
    auto* ex = static_cast<Export*>(s->private_data);
    s->release = nullptr;
    if (Py_IsInitialized()) {
        if (PyGILState_Check()) {  // the host's own thread, the interpreter's end included
            Py_DECREF(ex->source);
        } else if (host_alive()) {
            PyGILState_STATE const gil = PyGILState_Ensure();
            Py_DECREF(ex->source);
            PyGILState_Release(gil);
        }  // else another thread after the interpreter's end: the source goes with it
    }
    delete ex;
}

nb::object export_source(nb::handle source) {
    return batch::make_capsule<ArrowArrayStream, batch::kStreamCapsule>([&](ArrowArrayStream* out) {
        auto ex = std::make_unique<Export>(Export{source.ptr(), nb::inst_ptr<BatchSource>(source)->schema, {}});
        Py_INCREF(source.ptr());
        *out = ArrowArrayStream{get_schema, get_next, last_error, release, ex.release()};
    });
}

}  // namespace pull

int source_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<BatchSource>(self)->gen.ptr());
    return 0;
}

int source_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    nb::object gone = std::move(nb::inst_ptr<BatchSource>(self)->gen);
    gone = nb::object();
    return 0;
}

PyType_Slot source_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(source_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(source_clear)},
    {0, nullptr},
};

// A number of seconds from 0 (None: no limit); `name` names the argument in the error.
std::optional<BatchStream::Clock::duration> wait_limit(nb::handle value, char const* name) {
    if (value.is_none()) return std::nullopt;
    double const secs = nb::cast<double>(value);
    if (!(secs >= 0.0) || secs > kLongestWait)
        throw nb::value_error((std::string(name) + " must be None or a number of seconds from 0").c_str());
    return std::chrono::duration_cast<BatchStream::Clock::duration>(std::chrono::duration<double>(secs));
}

}  // namespace
}  // namespace tickwire::feed

namespace tickwire {

void bind_feed_stream(nb::class_<Channel>& cls) {
    using feed::FeedStream;
    nb::class_<FeedStream> stream(cls, "_FeedStream", nb::type_slots(GeneratorSlots<FeedStream>::slots),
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
             "End the stream without reading.")
        .def(
            "drain",
            [](nb::handle_t<FeedStream> self, nb::handle max_lines, bool receive_time, bool values) -> nb::object {
                FeedStream& st = *nb::inst_ptr<FeedStream>(self);
                // (a handle, not std::optional: GCC takes the optional's payload as maybe unset)
                std::int64_t const limit = max_lines.is_none() ? -1 : nb::cast<std::int64_t>(max_lines);
                if (!max_lines.is_none() && limit < 0) throw nb::value_error("max_lines must be None or at least 0");
                if (st.state == FeedStream::State::finished) return nb::list();
                if (feed::raise_pending(st)) throw nb::python_error();  // the error after the last drain's lines
                feed::require_peekable(st.channel);
                auto const most = limit < 0 ? SIZE_MAX : static_cast<std::size_t>(limit);
                nb::object keep = nb::borrow(self);
                PyObject* out = feed::reader_step(st, [&](Channel& ch) { return st.drain(ch, most, receive_time, values); });
                if (out == nullptr) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    return nb::list();  // the end: `ended` is True now
                }
                return nb::steal(out);
            },
            nb::arg("max_lines").none() = nb::none(), nb::arg("receive_time") = false, nb::kw_only(),
            nb::arg("values") = false,
            nb::sig("def drain(self, max_lines: int | None = None, receive_time: bool = False, *, values: bool = False) "
                    "-> list[typing.Any]"),
            "The lines of the whole records the socket already holds (at most `max_lines`), without "
            "waiting: an empty list when none is whole yet. With `receive_time`, (line, ns) pairs; "
            "with `values`, each line's typed values follow: (line, values) or (line, ns, values). "
            "The end of the stream, or an error after some lines, comes at the next call; `ended` "
            "tells the end. Needs `s` to be a TCP socket.socket (TypeError otherwise).")
        .def_prop_ro("values", [](FeedStream const& st) { return st.values.is_valid() ? st.values : nb::none(); },
                     nb::sig("def values(self) -> tuple[typing.Any, ...] | None"),
                     "The last line's typed values, when they were asked for (the feed method's `values`, "
                     "or a drain's): the tuple `Batch.to_rows()` gives the same record, decoded from its "
                     "bytes by the batches' decoder. None before, when not asked, or for a record the "
                     "batches skip.")
        .def_prop_ro("receive_time", [](FeedStream const& st) { return st.receive_ns; },
                     "When the last line's record was read from the socket: ns since the epoch (0 before any).")
        .def_prop_ro("ended", [](FeedStream const& st) { return st.state == FeedStream::State::finished; },
                     "The stream has ended (read its end, raised, or was closed).");
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(stream);
    hide_from_scope(cls, "_FeedStream", stream);

    for (std::size_t i = 0; i < core::kFeedCount; ++i) {
        auto const f = static_cast<core::Feed>(i);
        // nanobind keeps pointers to these texts: give them static storage.
        static std::string names[core::kFeedCount], sigs[core::kFeedCount];
        std::string const& name = names[i] = std::string(core::rule_of(f).name);
        std::string const& sig = sigs[i] = "def " + name + "(self, *, values: bool = False) -> _LineStream";
        cls.def(
            name.c_str(), [f](nb::handle_t<Channel> self, bool values) { return new FeedStream(self, f, values); },
            nb::rv_policy::take_ownership, nb::kw_only(), nb::arg("values") = false, nb::sig(sig.c_str()),
            core::rule_of(f).doc.data());
    }
}

void bind_batch_streams(nb::module_& m, nb::class_<Channel>& cls) {
    using feed::BatchStream;
    nb::class_<BatchStream> stream(cls, "_BatchStream", nb::type_slots(GeneratorSlots<BatchStream>::slots),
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
            "End the stream without reading.")
        .def(
            "drain",
            [](nb::handle_t<BatchStream> self) -> nb::object {
                BatchStream& st = *nb::inst_ptr<BatchStream>(self);
                nb::object const nothing = st.rows ? nb::object(nb::list()) : nb::none();
                if (st.state == BatchStream::State::finished) return nothing;
                if (feed::raise_pending(st)) throw nb::python_error();  // the error after the last drain's rows
                feed::require_peekable(st.channel);
                nb::object keep = nb::borrow(self);
                PyObject* out = feed::reader_step(st, [&](Channel& ch) { return st.drain(ch); });
                if (out == nullptr) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    return nothing;  // the end: `ended` is True now
                }
                return nb::steal(out);
            },
            nb::sig("def drain(self) -> Batch | list[tuple[typing.Any, ...]] | None"),
            "A batch of the whole records the socket already holds (at most max_rows), without "
            "waiting; None when none is whole yet (from `rows()`: the list of their rows). The end, or an error after some rows, comes at "
            "the next call; `ended` tells the end. Needs `s` to be a TCP socket.socket.")
        .def_prop_ro("ended", [](BatchStream const& st) { return st.state == BatchStream::State::finished; },
                     "The stream has ended (read its end, raised, or was closed).");
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(stream);
    hide_from_scope(cls, "_BatchStream", stream);

    nb::class_<feed::BatchSource>(m, "BatchSource", nb::type_slots(feed::source_slots),
                                  "A feed's batches for consumers that pull (the Arrow C stream interface).")
        .def("__arrow_c_stream__", [](nb::handle self, nb::handle) { return feed::pull::export_source(self); },
             nb::arg("requested_schema").none() = nb::none(),
             nb::sig("def __arrow_c_stream__(self, requested_schema: object | None = None) -> object"),
             "The batches as an 'arrow_array_stream' capsule; every one shares the same reading.");

    cls.def(
        "batches",
        [](nb::handle_t<Channel> self, std::string_view feed, std::int64_t max_rows, nb::handle max_wait, bool receive_time) {
            core::Feed const f = batch::feed_named(feed);
            if (max_rows < 1) throw nb::value_error("max_rows must be at least 1");
            return new BatchStream(self, f, max_rows, feed::wait_limit(max_wait, "max_wait"), receive_time);
        },
        nb::rv_policy::take_ownership, nb::arg("feed"), nb::arg("max_rows") = 65536, nb::arg("max_wait").none() = nb::none(),
        nb::arg("receive_time") = false,
        nb::sig("def batches(self, feed: str, max_rows: int = 65536, max_wait: float | None = None, "
                "receive_time: bool = False) -> _BatchStream"),
        "A generator of record batches of `feed` (a feed method's name), read like the feed's lines. "
        "A batch is yielded at `max_rows` rows, once `max_wait` seconds have passed since its first "
        "row, and at the end of the stream; rows read before an error, a timeout or Ctrl-C are "
        "yielded first. `receive_time` adds a last int64 column: ns since the epoch at which the "
        "record's last byte was read.");

    cls.def(
        "rows",
        [](nb::handle_t<Channel> self, std::string_view feed, bool receive_time) {
            core::Feed const f = batch::feed_named(feed);
            auto* st = new BatchStream(self, f, 1, std::nullopt, receive_time);
            st->rows = true;
            return st;
        },
        nb::rv_policy::take_ownership, nb::arg("feed"), nb::arg("receive_time") = false,
        nb::sig("def rows(self, feed: str, receive_time: bool = False) -> _RowStream"),
        "A generator of `feed`'s records as typed rows: one tuple per record, with the values "
        "`batches` gives the same record (`Batch.to_rows()`), read like the feed's lines. It ends "
        "at the end of the stream silently, as `batches` does. `receive_time` adds the receive "
        "time (ns since the epoch) as a last value.");

    cls.def(
        "batch_stream",
        [](nb::handle_t<Channel> self, std::string_view feed, std::int64_t max_rows, nb::handle max_wait,
           std::optional<std::int64_t> limit, nb::handle duration) {
            core::Feed const f = batch::feed_named(feed);
            if (max_rows < 1) throw nb::value_error("max_rows must be at least 1");
            if (limit && *limit < 0) throw nb::value_error("limit must be None or at least 0");
            auto const wait = feed::wait_limit(max_wait, "max_wait");
            auto const span = feed::wait_limit(duration, "duration");
            nb::object gen = nb::cast(new BatchStream(self, f, max_rows, wait, false), nb::rv_policy::take_ownership);
            core::BatchBuilder empty(core::feed_schema(f));
            return new feed::BatchSource{gen, empty.take(), max_rows, limit.value_or(-1), span};
        },
        nb::rv_policy::take_ownership, nb::arg("feed"), nb::arg("max_rows") = 65536, nb::arg("max_wait").none() = nb::none(),
        nb::arg("limit").none() = nb::none(), nb::arg("duration").none() = nb::none(),
        nb::sig("def batch_stream(self, feed: str, max_rows: int = 65536, max_wait: float | None = None, "
                "limit: int | None = None, duration: float | None = None) -> BatchSource"),
        "The batches of `feed` for consumers that pull through the Arrow C stream interface "
        "(pa.table(), pa.RecordBatchReader.from_stream(), DuckDB). Ends at the end of the stream, "
        "after `limit` rows, or `duration` seconds after the first pull; errors reach the consumer "
        "as its own. The consumer may pull from any thread.");
}

}  // namespace tickwire
