#pragma once
// The record batch type of the `channel` module (`channel._Batch`): a finished core::Batch shared
// with every Arrow struct exported from it, so a consumer may keep the data after the Python
// object is gone. Anything that makes batches (the buffer decoder here, a feed's batch
// generator) returns them as `BatchObject{builder.take()}`.
#include <memory>

#include <nanobind/nanobind.h>

#include <string_view>

#include "core/columns.hpp"
#include "core/feed_registry.hpp"

namespace tickwire {
namespace nb = nanobind;

namespace batch {
struct BatchObject {
    std::shared_ptr<core::Batch const> batch;
};
// The feed of a feed method's name; ValueError for any other name.
core::Feed feed_named(std::string_view name);
}  // namespace batch

// Defines `_Batch` and `_decode_records` on the module.
void bind_batches(nb::module_& m);

}  // namespace tickwire
