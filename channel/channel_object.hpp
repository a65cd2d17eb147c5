#pragma once
// The two Python classes of the `channel` module, shared by the connection bindings
// (bindings.cpp), the feed bindings (feed_bindings.cpp) and the feed stream (feed_stream.cpp).
#include <nanobind/nanobind.h>

#include "channel_reader.hpp"

namespace tickwire {
namespace nb = nanobind;

// One product's record of the product table. Plain attributes, stored as the caller gave them.
struct Format {
    nb::object divisor;  // price exponent (int)
    nb::object product;  // product code (str)
};

// A Format attribute as the host reads it: one cleared by the GC reads as None.
inline nb::object format_attribute(nb::object const& value) { return value.is_valid() ? value : nb::none(); }

// The connection object. Its state (`s`, `rtn_status`, `products`) lives in the instance
// __dict__ so that an attribute that was never set reads as AttributeError, as the host expects,
// and so that the host may inspect or replace it. The native part is the reader its feed
// streams share.
struct Channel {
    feed::Reader reader;
};

// The native part of a channel; an instance of a subclass whose __init__ never called ours gets
// it on first use.
inline Channel& channel_state(nb::handle self) {
    if (!nb::inst_ready(self)) {
        new (nb::inst_ptr<Channel>(self)) Channel{};
        nb::inst_mark_ready(self);
    }
    return *nb::inst_ptr<Channel>(self);
}

// Gives up to the socket what the channel's streams consumed, so that a method using `s` sees it
// as one-record-at-a-time reads would have left it.
inline void sync_reader(nb::handle self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Channel>(self)->reader.sync();
}

// Defines __bcdDigits, __bcdDigits2 and the eleven feed methods on the class, in interface order.
void bind_feeds(nb::class_<Channel>& cls);

// The feed registry as host data, in method order: {name: {"size", "max_size", "body",
// "zero_skips", "uses_code", "doc", "fields", "event_time", "code_form", "constants",
// "record_type"}}. Published as the module's `_feed_rules` for the Python tooling.
nb::dict feed_rules();

}  // namespace tickwire
