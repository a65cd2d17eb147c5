#pragma once
// The object a feed method returns: a native generator over the channel's reader (see
// feed_stream.cpp).
#include <nanobind/nanobind.h>

#include "channel_object.hpp"

namespace tickwire {

// Registers the generator type (hidden from the class) and the eleven feed methods.
void bind_feed_stream(nb::class_<Channel>& cls);
// Registers the batch generator and pull source types, `Channel.batches` and `Channel.batch_stream`.
void bind_batch_streams(nb::module_& m, nb::class_<Channel>& cls);

}  // namespace tickwire
