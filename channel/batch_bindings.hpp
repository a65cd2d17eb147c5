#pragma once
// The record batch type of the `channel` module (`channel.Batch`): a finished core::Batch shared
// with every Arrow struct exported from it, so a consumer may keep the data after the Python
// object is gone. Anything that makes batches (the buffer decoder here, a feed's batch
// generator) returns them as `BatchObject{builder.take()}`.
#include <memory>
#include <utility>

#include <nanobind/nanobind.h>

#include <string_view>

#include "core/arrow_c.hpp"
#include "core/columns.hpp"
#include "core/feed_registry.hpp"

namespace tickwire {
namespace nb = nanobind;

namespace batch {
struct BatchObject {
    std::shared_ptr<core::Batch const> batch;
};
inline constexpr char kSchemaCapsule[] = "arrow_schema";
inline constexpr char kArrayCapsule[] = "arrow_array";
inline constexpr char kStreamCapsule[] = "arrow_array_stream";

// A capsule owns the struct it points to; whatever a consumer left unreleased is released here.
template <class T, char const* Name>
inline void free_capsule(PyObject* capsule) {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, Name));
    if (p == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (p->release != nullptr) p->release(p);
    delete p;
}

template <class T, char const* Name, class Fill>
inline nb::object make_capsule(Fill&& fill) {
    auto owned = std::make_unique<T>();
    owned->release = nullptr;
    fill(owned.get());
    PyObject* cap = PyCapsule_New(owned.get(), Name, free_capsule<T, Name>);
    if (cap == nullptr) {
        if (owned->release != nullptr) owned->release(owned.get());
        throw nb::python_error();
    }
    owned.release();
    return nb::steal(cap);
}

// The feed of a feed method's name; ValueError for any other name.
core::Feed feed_named(std::string_view name);
// The rows of a batch as tuples of host values, one per column in column order.
nb::list to_rows(core::Batch const& b);
// Row `row` of the columns a builder holds as the same tuple (`Batch.to_rows()` would give it).
nb::object row_tuple(core::BatchBuilder const& b, std::int64_t row);
}  // namespace batch

// Defines `Batch`, `_decode_records` and `_decode_chunks` on the module.
void bind_batches(nb::module_& m);
// Defines `_values_json` (values_json.cpp).
void bind_values_json(nb::module_& m);

}  // namespace tickwire
