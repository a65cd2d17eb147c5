// The feed methods of `Channel` (their generator type is in feed_stream.cpp), the published feed
// registry and the two packed-decimal helpers.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "channel_object.hpp"
#include "core/feeds.hpp"
#include "core/framing.hpp"
#include "feed_stream.hpp"
#include "generator_protocol.hpp"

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
    bool done = false;

    PyObject* advance() {  // nullptr without an exception at the end
        started = true;
        if (next < digits.size()) return PyLong_FromLong(digits[next++]);
        done = true;
        return nullptr;
    }
    void finish() {
        next = digits.size();
        done = true;
    }
};

PyObject* digits_iternext(PyObject* self) { return nb::inst_ptr<DigitIterator>(self)->advance(); }

PyType_Slot digit_slots[] = {
    {Py_tp_iternext, reinterpret_cast<void*>(digits_iternext)},
    {Py_tp_iter, reinterpret_cast<void*>(return_self)},
    {0, nullptr},
};

}  // namespace

namespace {

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }
nb::object text_or_none(std::string_view s) { return s.empty() ? nb::none() : nb::object(text(s)); }

// The texts a field takes in the line when that number is the same in every line.
std::optional<std::size_t> fixed_width(core::FieldSpec const& f) {
    if (f.flag_bit != core::kNoFlag || f.optional) return std::nullopt;
    if (f.type != core::FieldType::group) return 1;
    if (f.repeat == core::kAsOftenAsTheLineHolds) return std::nullopt;
    return f.repeat * f.members.size();
}

// One field as a dict: name, type, doc, flag_bit (None: always there), at (its first text's
// index in the line, None when the fields before it vary in width), and for a group item,
// repeat (None: as often as the line holds), optional, columns ("flat" or "list"), members.
nb::dict field_dict(core::FieldSpec const& f, std::optional<std::size_t> at) {
    nb::dict d;
    d["name"] = text(f.name);
    d["type"] = text(core::field_type_name(f.type));
    d["doc"] = text(f.doc);
    d["flag_bit"] = f.flag_bit == core::kNoFlag ? nb::none() : nb::object(nb::int_(f.flag_bit));
    d["at"] = at ? nb::object(nb::int_(*at)) : nb::none();
    if (f.type == core::FieldType::group) {
        d["item"] = text(f.item);
        d["repeat"] = f.repeat == core::kAsOftenAsTheLineHolds ? nb::none() : nb::object(nb::int_(f.repeat));
        d["optional"] = f.optional;
        d["columns"] = text(f.columns == core::GroupColumns::flat ? "flat" : "list");
        nb::list members;
        for (core::FieldSpec const& m : f.members) members.append(field_dict(m, std::nullopt));
        d["members"] = nb::tuple(members);
    }
    return d;
}

nb::tuple field_dicts(std::span<core::FieldSpec const> fields) {
    nb::list out;
    std::optional<std::size_t> at = 0;
    for (core::FieldSpec const& f : fields) {
        out.append(field_dict(f, at));
        std::optional<std::size_t> const width = fixed_width(f);
        at = at && width ? std::optional<std::size_t>(*at + *width) : std::nullopt;
    }
    return nb::tuple(out);
}

}  // namespace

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
        d["fields"] = field_dicts(r.fields);
        d["event_time"] = text_or_none(r.event_time);
        d["code_form"] = text(core::code_form_name(r.code_form));
        nb::dict constants;
        for (core::ConstantField const& c : r.constants) constants[text(c.name)] = c.value;
        d["constants"] = constants;
        d["record_type"] = text_or_none(r.record_type);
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
                 bool const in_body = !it.done;
                 it.finish();
                 raise_thrown(typ, val, tb, in_body);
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
