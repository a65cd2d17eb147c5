#pragma once
// The two Python classes of the `channel` module, shared by the connection bindings
// (bindings.cpp) and the feed bindings (feed_bindings.cpp).
#include <nanobind/nanobind.h>

namespace tickwire {
namespace nb = nanobind;

// One product's record of the product table. Plain attributes, stored as the caller gave them.
struct Format {
    nb::object divisor;  // price exponent (int)
    nb::object product;  // product code (str)
};

// The connection object. Its state (`s`, `rtn_status`, `products`) lives in the instance
// __dict__ so that an attribute that was never set reads as AttributeError, as the host expects,
// and so that the host may inspect or replace it.
struct Channel {};

// Defines __bcdDigits, __bcdDigits2 and the eleven feed methods on the class, in interface order.
void bind_feeds(nb::class_<Channel>& cls);

// The feed registry as host data: {name: {"size", "max_size", "body", "zero_skips", "uses_code", "doc"}},
// in method order. Published as the module's `_feed_rules` for the Python tooling.
nb::dict feed_rules();

}  // namespace tickwire
