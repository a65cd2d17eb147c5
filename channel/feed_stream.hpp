#pragma once
// The object a feed method returns: a native generator over the channel's reader (see
// feed_stream.cpp).
#include <nanobind/nanobind.h>

#include "channel_object.hpp"

namespace tickwire {

// Registers the generator type (hidden from the class) and the eleven feed methods.
void bind_feed_stream(nb::class_<Channel>& cls);
// Registers the batch generator type and `Channel.batches`.
void bind_batch_streams(nb::class_<Channel>& cls);

}  // namespace tickwire
