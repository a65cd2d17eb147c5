// `channel._values_json(feed, values)`: a line's typed values (the row tuple a feed generator
// gives with values=True, Batch.to_rows()'s) as the compact JSON array of a Redis line entry's
// `v`: the line's fields in line order, a repeated group flattened (a list column's items, a
// struct's members in order), the fields the item map leaves out and a missing optional group
// left out; integers and prices as numbers, times, dates, texts and bytes as the line shows
// them, a null as null. Each feed's plan is made once from its field table. Only the exact
// built-in types are taken (a subclass is a TypeError), so no host code runs while it writes.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <datetime.h>

#include "batch_bindings.hpp"
#include "core/feed_registry.hpp"
#include "core/feeds.hpp"
#include "host_glue.hpp"

namespace tickwire {
namespace batch {
namespace {

using core::FieldSpec;
using feed::steal_or_raise;
using core::FieldType;

// How a time field's line text looks: hh:mm:ss.ffffff, or its twelve digits hhmmssffffff.
enum class TimeText : std::uint8_t { clock, digits };

struct Step {
    enum class Kind : std::uint8_t { value, flat, optional_flat, list } kind = Kind::value;
    std::size_t column = 0;
    std::size_t width = 1;  // flat groups: the columns they take
    int flag_bit = core::kNoFlag;
    std::vector<FieldType> types;  // a value: its type; a group: its members' types, in order
    std::vector<nb::object> names;  // a list of structs: its members' names (str)
    TimeText time = TimeText::clock;
};

struct Plan {
    std::vector<Step> steps;
    std::optional<std::size_t> item_map;  // the column of the item map the flagged fields follow
    std::size_t columns = 0;              // the columns the line's fields take
};

// The line shows f06's time as the record's twelve digits; every other time as a clock time.
TimeText time_text(core::Feed feed, FieldSpec const& field) {
    return feed == core::Feed::f06 && field.name == "time" ? TimeText::digits : TimeText::clock;
}

Plan make_plan(core::FeedRule const& rule) {
    Plan plan;
    std::size_t col = 0;
    for (FieldSpec const& f : rule.fields) {
        Step step;
        step.column = col;
        if (f.type != FieldType::group) {
            step.flag_bit = f.flag_bit;
            step.types = {f.type};
            step.time = time_text(rule.feed, f);
            if (f.name == core::kItemMapField) plan.item_map = col;
            ++col;
        } else {
            for (FieldSpec const& m : f.members) step.types.push_back(m.type);
            if (f.columns == core::GroupColumns::list) {
                step.kind = Step::Kind::list;
                if (f.members.size() > 1)
                    for (FieldSpec const& m : f.members) step.names.push_back(nb::str(m.name.data(), m.name.size()));
                ++col;
            } else {
                step.kind = f.optional ? Step::Kind::optional_flat : Step::Kind::flat;
                step.width = f.repeat * f.members.size();
                col += step.width;
            }
        }
        plan.steps.push_back(std::move(step));
    }
    plan.columns = col;
    return plan;
}

Plan const& plan_of(core::Feed feed) {
    // Made on first use, with the GIL held; kept for the life of the process (the member names
    // are never released after the interpreter's end).
    static std::array<Plan*, core::kFeedCount> plans{};
    Plan*& p = plans[static_cast<std::size_t>(feed)];
    if (p == nullptr) p = new Plan(make_plan(core::rule_of(feed)));
    return *p;
}

[[noreturn]] void misfit(core::Feed feed, char const* what) {
    PyErr_Format(PyExc_TypeError, "values do not fit the %s fields: %s", core::rule_of(feed).name.data(), what);
    throw nb::python_error();
}

void two_digits(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// A str as a JSON string, non-ASCII and control characters escaped (as Python's json writes it).
void json_text(std::string& out, PyObject* s) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&](Py_UCS4 c) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    };
    out += '"';
    int const kind = PyUnicode_KIND(s);
    void const* data = PyUnicode_DATA(s);
    Py_ssize_t const n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 const c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c >= 0x10000) {  // a surrogate pair
                    Py_UCS4 const v = c - 0x10000;
                    escape(0xD800 | (v >> 10));
                    escape(0xDC00 | (v & 0x3FF));
                } else {
                    escape(c);
                }
        }
    }
    out += '"';
}

void json_value(std::string& out, core::Feed feed, PyObject* v, FieldType type, TimeText time) {
    if (v == Py_None) {
        out += "null";
        return;
    }
    switch (type) {
        case FieldType::integer: {
            if (!PyLong_CheckExact(v)) misfit(feed, "an integer that is no int");
            int overflow = 0;
            long long const n = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0) {
                nb::object text = steal_or_raise(PyObject_Str(v));
                out += nb::borrow<nb::str>(text).c_str();
            } else {
                char digits[24];
                int const len = std::snprintf(digits, sizeof digits, "%lld", n);
                out.append(digits, static_cast<std::size_t>(len));
            }
            return;
        }
        case FieldType::price: {
            if (!PyFloat_CheckExact(v)) misfit(feed, "a price that is no float");
            double const d = PyFloat_AS_DOUBLE(v);
            if (!std::isfinite(d)) {  // as Python's json writes them
                out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
                return;
            }
            char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (text == nullptr) throw nb::python_error();
            out += text;
            PyMem_Free(text);
            return;
        }
        case FieldType::time: {
            if (!PyTime_CheckExact(v)) misfit(feed, "a time that is no datetime.time");
            int const us = PyDateTime_TIME_GET_MICROSECOND(v);
            out += '"';
            two_digits(out, PyDateTime_TIME_GET_HOUR(v));
            if (time == TimeText::clock) out += ':';
            two_digits(out, PyDateTime_TIME_GET_MINUTE(v));
            if (time == TimeText::clock) out += ':';
            two_digits(out, PyDateTime_TIME_GET_SECOND(v));
            if (time == TimeText::clock) out += '.';
            for (int scale = 100000; scale > 0; scale /= 10) out += static_cast<char>('0' + us / scale % 10);
            out += '"';
            return;
        }
        case FieldType::bytes: {
            if (!PyBytes_CheckExact(v)) misfit(feed, "bytes that are no bytes");
            nb::object literal = steal_or_raise(PyObject_Repr(v));  // the line's bytes literal
            json_text(out, literal.ptr());
            return;
        }
        case FieldType::date:
        case FieldType::text:
            if (!PyUnicode_CheckExact(v)) misfit(feed, "a text that is no str");
            json_text(out, v);
            return;
        case FieldType::group: break;
    }
    misfit(feed, "a group inside a group");
}

std::string values_json(std::string_view feed_name, nb::handle values) {
    core::Feed const feed = feed_named(feed_name);
    Plan const& plan = plan_of(feed);
    PyObject* const row = values.ptr();
    if (!PyTuple_CheckExact(row) || static_cast<std::size_t>(PyTuple_GET_SIZE(row)) < plan.columns)
        misfit(feed, "not a tuple of the feed's columns");
    std::uint32_t bits = 0;
    if (plan.item_map) {
        PyObject* const map = PyTuple_GET_ITEM(row, static_cast<Py_ssize_t>(*plan.item_map));
        constexpr auto kBits = static_cast<Py_ssize_t>(core::i060::kMapBits);
        if (PyUnicode_CheckExact(map) && PyUnicode_GET_LENGTH(map) == kBits) {
            int const kind = PyUnicode_KIND(map);
            void const* data = PyUnicode_DATA(map);
            for (Py_ssize_t i = 0; i < kBits; ++i) bits = bits << 1 | (PyUnicode_READ(kind, data, i) == '1' ? 1u : 0u);
        }
    }
    std::string out;
    out.reserve(256);
    out += '[';
    bool first = true;
    auto next = [&] {
        if (!first) out += ',';
        first = false;
    };
    for (Step const& step : plan.steps) {
        auto const at = static_cast<Py_ssize_t>(step.column);
        switch (step.kind) {
            case Step::Kind::value:
                if (step.flag_bit != core::kNoFlag && !(bits >> step.flag_bit & 1u)) break;
                next();
                json_value(out, feed, PyTuple_GET_ITEM(row, at), step.types[0], step.time);
                break;
            case Step::Kind::optional_flat:
            case Step::Kind::flat: {
                auto const end = at + static_cast<Py_ssize_t>(step.width);
                if (step.kind == Step::Kind::optional_flat) {
                    bool any = false;
                    for (Py_ssize_t i = at; i < end && !any; ++i) any = PyTuple_GET_ITEM(row, i) != Py_None;
                    if (!any) break;
                }
                for (Py_ssize_t i = at; i < end; ++i) {
                    next();
                    json_value(out, feed, PyTuple_GET_ITEM(row, i), step.types[static_cast<std::size_t>(i - at) % step.types.size()],
                               TimeText::clock);
                }
                break;
            }
            case Step::Kind::list: {
                PyObject* const items = PyTuple_GET_ITEM(row, at);
                if (items == Py_None) break;
                if (!PyList_CheckExact(items)) misfit(feed, "a group that is no list");
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
                    PyObject* const item = PyList_GET_ITEM(items, i);
                    if (step.names.empty()) {
                        next();
                        json_value(out, feed, item, step.types[0], TimeText::clock);
                        continue;
                    }
                    if (!PyDict_CheckExact(item)) misfit(feed, "a group item that is no dict");
                    for (std::size_t m = 0; m < step.names.size(); ++m) {
                        PyObject* const member = PyDict_GetItemWithError(item, step.names[m].ptr());
                        if (member == nullptr) {
                            if (PyErr_Occurred()) throw nb::python_error();
                            misfit(feed, "a group item without one of its members");
                        }
                        next();
                        json_value(out, feed, member, step.types[m], TimeText::clock);
                    }
                }
                break;
            }
        }
    }
    out += ']';
    return out;
}

}  // namespace
}  // namespace batch

void bind_values_json(nb::module_& m) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw nb::python_error();
    m.def(
        "_values_json",
        [](std::string_view feed, nb::handle values) {
            std::string const text = batch::values_json(feed, values);
            return feed::steal_or_raise(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        },
        nb::arg("feed"), nb::arg("values"), nb::sig("def _values_json(feed: str, values: tuple[typing.Any, ...]) -> str"),
        "A line's typed values (a feed generator's with values=True) as the JSON array of a Redis "
        "line entry's v: the line's fields in line order, groups flattened, the fields the line "
        "leaves out left out, times and bytes as the line shows them.");
}

}  // namespace tickwire
