// Record batches for the host: `channel.Batch` (the Arrow PyCapsule interface over a finished
// core::Batch), `channel._decode_records`, which decodes a buffer of whole records into
// batches with the framing, product lookups and errors of the feed generators, without a socket,
// and `channel._decode_chunks`, the same for a captured connection's timed reads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <datetime.h>

#include "batch_bindings.hpp"
#include "batch_decode.hpp"
#include "channel_object.hpp"
#include "core/arrow_export.hpp"
#include "core/framing.hpp"
#include "core/typed_decode.hpp"

namespace tickwire {
namespace batch {

using core::Bytes;
using feed::Raised;
using feed::steal_or_raise;

inline constexpr std::int64_t kSignalCheckRecords = 4096;  // records between checks for Ctrl-C

// --- capsules ---------------------------------------------------------------------------------

nb::object schema_capsule(core::Batch const& b) {
    return make_capsule<ArrowSchema, kSchemaCapsule>([&](ArrowSchema* s) { core::export_schema(b, s); });
}

nb::object array_capsule(std::shared_ptr<core::Batch const> const& b) {
    return make_capsule<ArrowArray, kArrayCapsule>([&](ArrowArray* a) { core::export_array(b, a); });
}

nb::object stream_capsule(std::shared_ptr<core::Batch const> schema, std::vector<std::shared_ptr<core::Batch const>> batches,
                          std::string end_error = {}) {
    return make_capsule<ArrowArrayStream, kStreamCapsule>([&](ArrowArrayStream* s) {
        core::export_stream(std::move(schema), std::move(batches), s, std::move(end_error));
    });
}

// A stream of `feed`'s batches (its schema even with none), ending with `error` when given;
// `receive_time`: the batches have the last receive_time column.
nb::object stream_of(std::string_view feed_name, nb::list batches, std::optional<std::string> error,
                     bool receive_time) {
    core::Feed const feed = feed_named(feed_name);
    std::vector<std::shared_ptr<core::Batch const>> all;
    for (nb::handle b : batches) all.push_back(nb::cast<BatchObject const&>(b).batch);
    core::BatchBuilder empty(core::feed_schema(feed));
    if (receive_time) empty.add_stamp_column(std::string(core::typed::kReceiveTimeColumn));
    for (auto const& b : all)
        if (b->columns.size() != empty.size()) throw nb::value_error("a batch of another feed");
    return stream_capsule(empty.take(), std::move(all), error.value_or(std::string{}));
}

// --- the batch object -------------------------------------------------------------------------

nb::list column_names(core::Batch const& b) {
    nb::list names;
    for (auto const& c : b.columns) names.append(nb::str(c.name().data(), c.name().size()));
    return names;
}

core::Feed feed_named(std::string_view name) {
    for (auto const& r : core::kFeedRules)
        if (r.name == name) return r.feed;
    throw nb::value_error(("no feed named " + std::string(name)).c_str());
}

// --- values for the host, without an Arrow library ---------------------------------------------

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000, kSecondsPerMinute = 60, kMinutesPerHour = 60;

bool is_valid(core::Column const& c, std::int64_t row) {
    std::uint8_t const* bits = c.validity();
    return bits == nullptr || (bits[row / core::kBitsPerByte] >> (row % core::kBitsPerByte)) & 1u;
}

nb::object text_object(core::Column const& c, std::int64_t row) {
    std::int32_t const* off = c.offsets();
    return steal_or_raise(PyUnicode_DecodeUTF8(c.chars() + off[row], off[row + 1] - off[row], "surrogatepass"));
}

nb::object cell(core::Column const& c, std::int64_t row);

// Rows [from, to) of a column as host values: int, float, datetime.time, str, bytes, list, dict; None
// for a null.
nb::list column_values(core::Column const& c, std::int64_t from, std::int64_t to) {
    nb::list out;
    std::vector<nb::object> dictionary;
    if (c.kind() == core::ColumnKind::dict_utf8)
        for (std::int64_t i = 0; i < c.dictionary().length(); ++i) dictionary.push_back(text_object(c.dictionary(), i));
    std::vector<nb::list> members;
    if (c.kind() == core::ColumnKind::structure)
        for (auto const& m : c.children()) members.push_back(column_values(m, from, to));
    for (std::int64_t row = from; row < to; ++row) {
        if (!is_valid(c, row)) {
            out.append(nb::none());
            continue;
        }
        switch (c.kind()) {
            case core::ColumnKind::dict_utf8:
                out.append(dictionary.at(static_cast<std::size_t>(static_cast<std::int32_t const*>(c.values())[row])));
                break;
            case core::ColumnKind::list:
                out.append(column_values(c.children()[0], c.offsets()[row], c.offsets()[row + 1]));
                break;
            case core::ColumnKind::structure: {
                nb::dict item;
                for (std::size_t m = 0; m < members.size(); ++m)
                    item[nb::str(c.children()[m].name().c_str())] = members[m][static_cast<std::size_t>(row - from)];
                out.append(item);
                break;
            }
            default: out.append(cell(c, row));
        }
    }
    return out;
}

// One value of a column, as column_values gives it (a row's values one at a time: no
// dictionary of texts made for it).
nb::object cell(core::Column const& c, std::int64_t row) {
    if (!is_valid(c, row)) return nb::none();
    switch (c.kind()) {
        case core::ColumnKind::int64: return steal_or_raise(PyLong_FromLongLong(static_cast<std::int64_t const*>(c.values())[row]));
        case core::ColumnKind::float64: return steal_or_raise(PyFloat_FromDouble(static_cast<double const*>(c.values())[row]));
        case core::ColumnKind::time_us: {
            std::int64_t const us = static_cast<std::int64_t const*>(c.values())[row];
            std::int64_t const secs = us / kMicrosPerSecond;
            // datetime's C API (imported by bind_batches): no call through the host per value
            return steal_or_raise(PyTime_FromTime(static_cast<int>(secs / (kSecondsPerMinute * kMinutesPerHour)),
                                                  static_cast<int>(secs / kSecondsPerMinute % kMinutesPerHour),
                                                  static_cast<int>(secs % kSecondsPerMinute),
                                                  static_cast<int>(us % kMicrosPerSecond)));
        }
        case core::ColumnKind::utf8: return text_object(c, row);
        case core::ColumnKind::binary: {
            std::int32_t const* off = c.offsets();
            return steal_or_raise(PyBytes_FromStringAndSize(c.chars() + off[row], off[row + 1] - off[row]));
        }
        case core::ColumnKind::dict_utf8:
            return text_object(c.dictionary(), static_cast<std::int32_t const*>(c.values())[row]);
        case core::ColumnKind::structure: {
            nb::dict item;
            for (auto const& m : c.children()) item[nb::str(m.name().c_str())] = cell(m, row);
            return item;
        }
        case core::ColumnKind::list: {
            nb::list items;
            for (std::int32_t i = c.offsets()[row]; i < c.offsets()[row + 1]; ++i) items.append(cell(c.children()[0], i));
            return items;
        }
    }
    return nb::none();
}

nb::object row_tuple(core::BatchBuilder const& b, std::int64_t row) {
    auto const width = static_cast<Py_ssize_t>(b.size());
    nb::object tuple = steal_or_raise(PyTuple_New(width));
    for (Py_ssize_t i = 0; i < width; ++i)
        PyTuple_SET_ITEM(tuple.ptr(), i, cell(b.column(static_cast<std::size_t>(i)), row).release().ptr());
    return tuple;
}

nb::dict to_pydict(core::Batch const& b) {
    nb::dict out;
    for (auto const& c : b.columns) out[nb::str(c.name().c_str())] = column_values(c, 0, b.num_rows);
    return out;
}

// The rows as tuples of the same values, in column order.
nb::list to_rows(core::Batch const& b) {
    std::vector<nb::list> columns;
    columns.reserve(b.columns.size());
    for (auto const& c : b.columns) columns.push_back(column_values(c, 0, b.num_rows));
    auto const width = static_cast<Py_ssize_t>(columns.size());
    nb::list out;
    for (std::int64_t row = 0; row < b.num_rows; ++row) {
        if ((row + 1) % kSignalCheckRecords == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
        nb::object tuple = steal_or_raise(PyTuple_New(width));
        for (Py_ssize_t i = 0; i < width; ++i) {
            PyObject* const v = PyList_GET_ITEM(columns[static_cast<std::size_t>(i)].ptr(), static_cast<Py_ssize_t>(row));
            Py_INCREF(v);  // the tuple steals this reference
            PyTuple_SET_ITEM(tuple.ptr(), i, v);
        }
        out.append(tuple);
    }
    return out;
}

// --- decoding a buffer ------------------------------------------------------------------------

// A buffer as BatchDecoder::add_window reads it: the bytes from `pos` up to `end`.
struct BufferSource {
    static constexpr bool kWholeInput = true;
    Bytes all;
    std::size_t pos;
    std::size_t end;
    bool last_whole = true;
    std::int64_t filled_ns = 0;

    Bytes window() const { return all.subspan(pos, end - pos); }
    void consume(std::size_t n) { pos += n; }
};

// How a buffer arrived: chunk i holds the bytes before ends[i] and was read at times[i].
struct ChunkTimes {
    std::vector<std::size_t> ends;
    std::vector<std::int64_t> times;
    std::size_t at = 0;  // the chunk of the last lookup: lookups only go forward

    // The chunk holding byte `b` (the last chunk for the end of the buffer).
    std::size_t chunk_of(std::size_t b) {
        while (at + 1 < ends.size() && ends[at] <= b) ++at;
        return at;
    }
};

struct BufferBatches {
    nb::list batches;
    nb::object error = nb::none();
    std::int64_t dropped = 0;  // a record cut short by the end of the buffer, left out
};

// The batches of a buffer of `feed` records, framed as the feed's generator frames a connection
// that delivered the buffer and closed. With `chunks` (how the buffer arrived), each row gets a
// last column, the time of the chunk that completed its record, and a record cut short by the
// end of the buffer makes no row (it is counted in `dropped`); without, it is decoded from the
// bytes that came, as the generator decodes it.
BufferBatches decode_buffer(core::Feed feed, Bytes all, nb::handle products, std::int64_t max_rows, ChunkTimes* chunks) {
    if (max_rows < 1) throw nb::value_error("max_rows must be at least 1");
    core::FeedRule const& rule = core::rule_of(feed);

    BatchDecoder decoder(feed, chunks != nullptr);
    BufferBatches out;
    std::size_t pos = 0;
    std::int64_t records = 0;
    bool interrupted = false;

    // Room for the rows the buffer can hold (each record takes at least the feed's head size).
    std::size_t const max_records = all.size() / rule.size + 1;
    auto reserve = [&] {
        std::size_t const left = max_records - std::min(max_records, static_cast<std::size_t>(pos / rule.size));
        decoder.reserve(std::min(static_cast<std::size_t>(max_rows), left));
    };
    auto flush = [&] {
        if (decoder.rows() > 0) out.batches.append(decoder.take());
        reserve();
    };
    reserve();

    try {
        for (;;) {
            if (++records % kSignalCheckRecords == 0 && PyErr_CheckSignals() != 0) {
                interrupted = true;
                throw Raised{};
            }
            // The whole input is there: the buffer is a connection that delivered it and closed.
            core::Cut const cut = core::cut_record(rule, all.subspan(pos), true);
            if (cut.kind == core::CutKind::cut_short && chunks != nullptr) {
                out.dropped = 1;
                break;
            }
            Bytes const rec = all.subspan(pos, cut.size);
            pos += cut.size;
            if (cut.kind == core::CutKind::disconnected) break;
            if (cut.kind == core::CutKind::count_empty) {
                feed::HostContext{}.int_error("");
                throw Raised{};
            }
            if (cut.kind == core::CutKind::count_too_big) {
                PyErr_Format(PyExc_ValueError, "record of %zu values exceeds the 62 a record can hold", cut.count);
                throw Raised{};
            }
            std::uint32_t const seq = core::sequence_number(rec);
            if (seq == 0) {
                if (rule.zero_skips) continue;
                break;
            }
            if (chunks != nullptr) decoder.stamp(chunks->times[chunks->chunk_of(pos - 1)]);
            if (decoder.add(rec, products) == core::Decoded::error) throw Raised{};
            if (decoder.rows() >= max_rows) flush();
            // The whole records that follow, in one go, as the channel's reader hands them over
            // (with chunks: those of the current chunk, which all got its time).
            BufferSource source{all, pos, all.size()};
            if (chunks != nullptr) {
                std::size_t const c = chunks->chunk_of(pos);
                source.end = std::max(pos, std::min(all.size(), chunks->ends[c]));
                source.filled_ns = chunks->times[c];
            }
            auto check_signals = [&] {
                interrupted = PyErr_CheckSignals() != 0;
                return !interrupted;
            };
            decoder.add_window(source, [&] { return nb::borrow(products); }, max_rows,
                               [&] { return ++records % kSignalCheckRecords != 0 || check_signals(); });
            if (source.pos != pos) {
                pos = source.pos;
                if (decoder.rows() >= max_rows) flush();
                if (!check_signals()) throw Raised{};  // a window is at most a batch: checked once each
            }
        }
    } catch (Raised&) {
        flush();
        if (interrupted) throw nb::python_error();
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr) PyException_SetTraceback(value, tb);
        out.error = nb::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
    }
    if (out.error.is_none()) flush();
    return out;
}

nb::tuple decode_records(std::string_view feed_name, nb::bytes data, nb::handle products, std::int64_t max_rows) {
    core::Feed const feed = feed_named(feed_name);
    Bytes const all(reinterpret_cast<std::uint8_t const*>(data.c_str()), data.size());
    BufferBatches got = decode_buffer(feed, all, products, max_rows, nullptr);
    return nb::make_tuple(got.batches, got.error);
}

// A captured connection's feed: `chunks` are (receive time, bytes) pairs, as they were read.
nb::tuple decode_chunks(std::string_view feed_name, nb::handle chunks, nb::handle products, std::int64_t max_rows) {
    core::Feed const feed = feed_named(feed_name);
    ChunkTimes times;
    std::string data;
    for (nb::handle item : chunks) {
        nb::sequence pair = nb::borrow<nb::sequence>(item);
        if (nb::len(pair) != 2) throw nb::value_error("a chunk is a (receive time, bytes) pair");
        std::int64_t const ns = nb::cast<std::int64_t>(pair[0]);
        nb::bytes const bytes = nb::cast<nb::bytes>(pair[1]);
        data.append(bytes.c_str(), bytes.size());
        times.ends.push_back(data.size());
        times.times.push_back(ns);
    }
    if (times.ends.empty()) {  // nothing came: no rows, and the chunk lookups need one
        times.ends.push_back(0);
        times.times.push_back(0);
    }
    Bytes const all(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
    BufferBatches got = decode_buffer(feed, all, products, max_rows, &times);
    return nb::make_tuple(got.batches, got.error, got.dropped);
}

}  // namespace batch

void bind_batches(nb::module_& m) {
    PyDateTime_IMPORT;  // for the times of rows (cell)
    if (PyDateTimeAPI == nullptr) throw nb::python_error();
    using batch::BatchObject;
    // The module's public names: Channel, Format, Batch and BatchSource.
    nb::class_<BatchObject> cls(m, "Batch",
                            "A record batch of one feed: typed columns in the order of the feed's line fields. "
                            "Read it through the Arrow PyCapsule interface (pyarrow, polars, DuckDB, pandas).");
    cls.def_prop_ro("num_rows", [](BatchObject const& b) { return b.batch->num_rows; }, "Number of rows.")
        .def("__len__", [](BatchObject const& b) { return b.batch->num_rows; })
        .def_prop_ro("column_names", [](BatchObject const& b) { return batch::column_names(*b.batch); },
                     nb::sig("def column_names(self) -> list[str]"), "Column names, in order.")
        .def("__arrow_c_schema__", [](BatchObject const& b) { return batch::schema_capsule(*b.batch); },
             nb::sig("def __arrow_c_schema__(self) -> object"),
             "The schema (a struct of the columns) as an 'arrow_schema' capsule.")
        .def(
            "__arrow_c_array__",
            [](BatchObject const& b, nb::handle) {
                return nb::make_tuple(batch::schema_capsule(*b.batch), batch::array_capsule(b.batch));
            },
            nb::arg("requested_schema").none() = nb::none(),
            nb::sig("def __arrow_c_array__(self, requested_schema: object | None = None) -> "
                    "tuple[object, object]"),
            "The batch as a struct array: ('arrow_schema', 'arrow_array') capsules. The batch keeps its "
            "own schema whatever is requested.")
        .def(
            "__arrow_c_stream__",
            [](BatchObject const& b, nb::handle) { return batch::stream_capsule(b.batch, {b.batch}); },
            nb::arg("requested_schema").none() = nb::none(),
            nb::sig("def __arrow_c_stream__(self, requested_schema: object | None = None) -> "
                    "object"),
            "A stream of this one batch, as an 'arrow_array_stream' capsule.")
        .def("to_pydict", [](BatchObject const& b) { return batch::to_pydict(*b.batch); },
             nb::sig("def to_pydict(self) -> dict[str, list[typing.Any]]"),
             "The columns as {name: [value per row]}: int, float, datetime.time, str, list and dict "
             "(a struct), None for a null. Needs no Arrow library.")
        .def("to_rows", [](BatchObject const& b) { return batch::to_rows(*b.batch); },
             nb::sig("def to_rows(self) -> list[tuple[typing.Any, ...]]"),
             "The rows as tuples, one value per column in column order, as to_pydict gives them "
             "(the values pyarrow's to_pylist gives). Needs no Arrow library.")
        .def(
            "_head",
            [](BatchObject const& b, std::int64_t n) {
                if (n < 0 || n > b.batch->num_rows) throw nb::value_error("n must be from 0 to the number of rows");
                auto head = std::make_shared<core::Batch>(*b.batch);  // a copy: batches never change
                for (auto& c : head->columns) c.truncate(n);
                head->num_rows = n;
                return BatchObject{std::move(head)};
            },
            nb::arg("n"), nb::sig("def _head(self, n: int) -> Batch"), "A batch of the first n rows (a copy).")
        .def(
            "_distinct",
            [](BatchObject const& b, std::string_view name) {
                nb::list out;
                for (auto const& c : b.batch->columns) {
                    if (c.name() != name) continue;
                    if (c.kind() != core::ColumnKind::dict_utf8) throw nb::type_error("not a dictionary column");
                    // the dictionary of a batch holds the texts of its rows, each once
                    for (std::int64_t i = 0; i < c.dictionary().length(); ++i) out.append(batch::text_object(c.dictionary(), i));
                    return out;
                }
                throw nb::key_error(std::string(name).c_str());
            },
            nb::arg("name"), nb::sig("def _distinct(self, name: str) -> list[str]"),
            "The distinct texts of a dictionary column (the product codes of the batch).")
        .def(
            "_values",
            [](BatchObject const& b, std::string_view name, std::int64_t from, std::int64_t to) -> nb::list {
                if (from < 0 || to < from || to > b.batch->num_rows) throw nb::value_error("rows out of range");
                for (auto const& c : b.batch->columns)
                    if (c.name() == name) return batch::column_values(c, from, to);
                throw nb::key_error(std::string(name).c_str());
            },
            nb::arg("name"), nb::arg("start"), nb::arg("stop"),
            nb::sig("def _values(self, name: str, start: int, stop: int) -> list[typing.Any]"),
            "Rows [start, stop) of one column as to_pydict gives them.")
        .def("__repr__", [](BatchObject const& b) {
            return "<channel.Batch " + std::to_string(b.batch->num_rows) + " rows, " +
                   std::to_string(b.batch->columns.size()) + " columns>";
        });

    m.def("_stream_of", &batch::stream_of, nb::arg("feed"), nb::arg("batches"), nb::arg("error").none() = nb::none(),
          nb::arg("receive_time") = false,
          nb::sig("def _stream_of(feed: str, batches: list[Batch], error: str | None = None, "
                  "receive_time: bool = False) -> object"),
          "An 'arrow_array_stream' capsule over `batches` of `feed` (its schema even with none); the "
          "stream ends with `error` when given. `receive_time`: the batches end with that column.");
    m.def("_decode_records", &batch::decode_records, nb::arg("feed"), nb::arg("data"), nb::arg("products"),
          nb::arg("max_rows") = 65536,
          nb::sig("def _decode_records(feed: str, data: bytes, products: collections.abc.Mapping[int, Format], "
                  "max_rows: int = 65536) -> tuple[list[Batch], BaseException | None]"),
          "Decode a buffer of whole records of `feed` into batches of at most `max_rows` rows, as the "
          "feed's generator would over a connection that delivered `data` and closed. Returns the "
          "batches and the exception the generator would raise after their rows (None at a clean end).");
    m.def("_decode_chunks", &batch::decode_chunks, nb::arg("feed"), nb::arg("chunks"), nb::arg("products"),
          nb::arg("max_rows") = 65536,
          nb::sig("def _decode_chunks(feed: str, chunks: collections.abc.Iterable[tuple[int, bytes]], "
                  "products: collections.abc.Mapping[int, Format], max_rows: int = 65536) -> "
                  "tuple[list[Batch], BaseException | None, int]"),
          "Decode the feed of one connection, read in `chunks` of (receive time ns, bytes), as "
          "_decode_records decodes their bytes, with a last int64 column receive_time: the time of "
          "the chunk that completed each record. A record cut short by the end of the chunks makes "
          "no row. Returns the batches, the exception after their rows (None at a clean end) and "
          "the number of records left out as cut short (0 or 1).");
}

}  // namespace tickwire
