#pragma once
// The channel's own messages (the login failure, "disconnected"): handed to the channel's
// `on_message` when that is set, printed on stdout otherwise. A host that reads several channels
// on several threads gives each a hook rather than swapping the process-wide sys.stdout.
#include <nanobind/nanobind.h>

namespace tickwire {
namespace nb = nanobind;

// Ordinary attribute lookup, so that an instance attribute, a subclass's method or the class's
// default None all count. Throws nb::python_error when the lookup, the hook or print raises.
inline void emit_message(nb::handle channel, const char* text) {
    nb::object hook = nb::getattr(channel, "on_message");
    if (hook.is_none())
        nb::module_::import_("builtins").attr("print")(text);
    else
        hook(nb::str(text));
}

}  // namespace tickwire
