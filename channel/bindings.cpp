// The `channel` module: the connection to the quote server, its login and status exchange, and the
// product subscription. Everything here is glue over Python's own socket, hashlib and requests
// objects, so that the host sees real socket.socket behaviour (timeouts, errors, Ctrl-C) and the
// exact exceptions Python's conversions raise. The feeds live in feed_bindings.cpp.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "channel_build_settings.hpp"
#include "batch_bindings.hpp"
#include "channel_object.hpp"
#include "core/kernel.hpp"
#include "host_glue.hpp"
#include "feed_stream.hpp"
#include "messages.hpp"

namespace tickwire {
namespace {

using namespace nb::literals;

constexpr std::size_t kReplyMax = 256;        // every reply is taken from one read of at most this
constexpr std::size_t kBatchRecords = 120;    // subscription records per send
constexpr std::size_t kCodeWidth = 10;        // product code field of a subscription record
constexpr long kMaxSequence = 0xFFFF;         // sequence numbers are two bytes on the wire
constexpr Py_ssize_t kQuotedRowMax = 80;      // characters of a bad table row shown in the error
constexpr std::string_view kFormatPath = "/api/orvane_1/orvane/format.php";
constexpr const char* kLoginFailed = "連線錯誤，請重新登入";

// Keep-alive timing the quote service expects.
constexpr int kKeepIdleSeconds = 1;
constexpr int kKeepIntervalSeconds = 3;
constexpr int kKeepCount = 5;
constexpr int kWinKeepIdleMs = 10000;
constexpr int kWinKeepIntervalMs = 3000;

nb::object import(const char* name) { return nb::module_::import_(name); }

nb::object utf8(nb::handle text) { return text.attr("encode")("utf-8"); }

// Python's int() on a text: sign and surrounding white space allowed, ValueError otherwise.
nb::object to_int(nb::handle text) { return import("builtins").attr("int")(text); }

void tune_socket(nb::handle sock) {
    nb::object so = import("socket");
    sock.attr("setsockopt")(so.attr("IPPROTO_TCP"), so.attr("TCP_NODELAY"), 1);
    sock.attr("setsockopt")(so.attr("SOL_SOCKET"), so.attr("SO_KEEPALIVE"), 1);
    nb::object platform = import("os").attr("name");
    if (platform.equal(nb::str("nt"))) {
        sock.attr("ioctl")(so.attr("SIO_KEEPALIVE_VALS"),
                           nb::make_tuple(1, kWinKeepIdleMs, kWinKeepIntervalMs));
    } else if (platform.equal(nb::str("posix"))) {
        sock.attr("setsockopt")(so.attr("IPPROTO_TCP"), so.attr("TCP_KEEPIDLE"), kKeepIdleSeconds);
        sock.attr("setsockopt")(so.attr("IPPROTO_TCP"), so.attr("TCP_KEEPINTVL"), kKeepIntervalSeconds);
        sock.attr("setsockopt")(so.attr("IPPROTO_TCP"), so.attr("TCP_KEEPCNT"), kKeepCount);
    }
}

// The login status is the decimal text of the reply's first two bytes, NULs around it allowed.
// Returns a null object when it does not read as an integer.
nb::object parse_login_status(nb::handle reply) {
    nb::object head = reply[nb::slice(0, 2)].attr("strip")(nb::bytes("\0", 1));
    try {
        return to_int(head.attr("decode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // UnicodeDecodeError is a ValueError too
        return nb::object();
    }
}

// The status gate of every operation after construction: AttributeError when the login reply
// did not parse, false when the server did not accept the login.
bool logged_in(nb::handle self) { return nb::getattr(self, "rtn_status").equal(nb::int_(1)); }

// `timeout` (seconds, or None) bounds the connect and the login reply only: the socket is blocking
// again afterwards, as without it, so the feeds behave the same and a host sets its own read
// timeout on `s` when it wants one. `on_message` is set before connecting, since the login
// failure is reported here; None leaves the class's own (a subclass may define one).
void channel_init(Channel* obj, nb::handle host, nb::handle port, nb::handle acc, nb::str pwd,
                  nb::handle timeout, nb::handle on_message) {
    new (obj) Channel{};
    nb::handle self = nb::find(obj);
    if (!on_message.is_none()) nb::setattr(self, "on_message", on_message);
    nb::object so = import("socket");
    nb::object sock = so.attr("socket")(so.attr("AF_INET"), so.attr("SOCK_STREAM"));
    nb::setattr(self, "s", sock);
    tune_socket(sock);
    if (!timeout.is_none()) sock.attr("settimeout")(timeout);
    sock.attr("connect")(nb::make_tuple(host, port));

    nb::object digest = import("hashlib").attr("sha512")(utf8(pwd)).attr("hexdigest")();
    nb::object login = nb::str("{} {}").attr("format")(nb::str(acc), digest);
    sock.attr("sendall")(utf8(login));

    nb::object status = parse_login_status(sock.attr("recv")(kReplyMax));
    if (!timeout.is_none()) sock.attr("settimeout")(nb::none());
    if (status.is_valid())
        nb::setattr(self, "rtn_status", status);
    else
        emit_message(self, kLoginFailed);
}

nb::object get_status(nb::handle self, nb::str command) {
    sync_reader(self);
    if (!logged_in(self)) return nb::none();
    nb::object sock = nb::getattr(self, "s");
    sock.attr("sendall")(utf8(command));
    return sock.attr("recv")(kReplyMax).attr("decode")("utf-8");
}

// One subscription record: the sequence number high byte first, then the code space-padded to
// ten characters (a longer code is sent whole).
void append_record(std::string& batch, nb::handle seq, const Format& fmt) {
    long value = -1;
    if (!nb::try_cast(seq, value) || value < 0 || value > kMaxSequence) {
        throw nb::value_error(
            ("sequence number " + nb::cast<std::string>(nb::repr(seq)) + " is out of range 0..65535")
                .c_str());
    }
    batch.push_back(static_cast<char>(value >> 8));
    batch.push_back(static_cast<char>(value & 0xFF));
    nb::bytes code = nb::cast<nb::bytes>(utf8(fmt.product.attr("ljust")(kCodeWidth)));
    batch.append(code.c_str(), code.size());
}

void send_bytes(nb::handle sock, const std::string& data) {
    sock.attr("sendall")(nb::bytes(data.data(), data.size()));
}

nb::object fetch_format_table(nb::str joined_products) {
    nb::dict form;
    form["product"] = joined_products;
    std::string url = "https://";
    url += settings::kApiHost;
    url += kFormatPath;
    return import("requests").attr("post")(url, "data"_a = form).attr("text");
}

// The products asked for (as the service splits the form field) that no row of the table names,
// quoted and joined by ", " after "product " or "products ": the service leaves out the rows of
// codes it does not know. Empty when every one has a row.
std::string products_without_rows(nb::list rows, nb::str joined_products) {
    nb::set named;
    for (nb::handle row : rows) {
        nb::list fields = nb::list(row.attr("split")(","));
        if (fields.size() >= 3) named.add(fields[0]);
    }
    std::string missing;
    std::size_t count = 0;
    for (nb::handle code : nb::list(joined_products.attr("split")("|"))) {
        if (nb::len(code) == 0 || named.contains(code)) continue;
        if (count++ > 0) missing += ", ";
        missing += nb::cast<std::string>(nb::repr(code));
    }
    if (count == 0) return {};
    return (count == 1 ? "product " : "products ") + missing;
}

// Fills `products` from the table text: rows split by "|", fields by ",": code, exponent, sequence.
void fill_products(nb::dict products, nb::handle table, nb::str joined_products) {
    nb::handle format_type = nb::type<Format>();
    std::size_t index = 0;
    nb::list const rows(table.attr("split")("|"));
    for (nb::handle row : rows) {
        ++index;
        nb::list fields = nb::list(row.attr("split")(","));
        if (fields.size() < 3) {
            // An empty row where products have no row of their own: the service knows no format
            // for them (it sends an empty table for unknown codes alone).
            if (nb::len(row) == 0) {
                std::string const missing = products_without_rows(rows, joined_products);
                if (!missing.empty())
                    throw nb::value_error(("the service has no format for " + missing +
                                           " (product format table row " + std::to_string(index) + " is empty)")
                                              .c_str());
            }
            // A reply that is no table at all may be megabytes long: quote only its start.
            nb::object shown = nb::repr(row[nb::slice(Py_ssize_t{0}, kQuotedRowMax)]);
            throw nb::value_error(("product format table row " + std::to_string(index) +
                                   " has fewer than three fields: " + nb::cast<std::string>(shown) +
                                   (static_cast<Py_ssize_t>(nb::len(row)) > kQuotedRowMax ? "..." : ""))
                                      .c_str());
        }
        nb::object seq = to_int(fields[2]);
        nb::object divisor = to_int(fields[1]);
        products[seq] = format_type(divisor, fields[0]);
    }
}

void set_product_info(nb::handle self, nb::str ptype, nb::handle used_products) {
    sync_reader(self);
    if (!logged_in(self)) return;
    nb::object sock = nb::getattr(self, "s");
    sock.attr("sendall")(utf8(ptype));
    nb::bytes accepted = nb::cast<nb::bytes>(sock.attr("recv")(kReplyMax));
    if (accepted.size() != 1 || accepted.c_str()[0] != '1') return;

    nb::dict products;
    nb::setattr(self, "products", products);
    auto const joined_products = nb::cast<nb::str>(nb::str("|").attr("join")(used_products));
    fill_products(products, fetch_format_table(joined_products), joined_products);

    std::string batch;
    std::size_t count = 0;
    for (auto [seq, fmt] : products) {
        append_record(batch, seq, nb::cast<const Format&>(fmt));
        if (++count % kBatchRecords == 0) {
            send_bytes(sock, batch);
            batch.clear();
        }
    }
    if (!batch.empty()) send_bytes(sock, batch);
    sock.attr("sendall")(nb::bytes("end", 3));

    // The acknowledgment carries nothing the channel uses; its first byte must still be text.
    sock.attr("recv")(kReplyMax)[nb::slice(0, 1)].attr("decode")("utf-8");
}

// The GC sees what the native parts hold: a Format's two attributes, a channel's reader (the
// socket it reads) besides the instance __dict__ that nanobind would otherwise report alone.
PyObject** instance_dict_slot(PyObject* self) {
    Py_ssize_t const offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset) : nullptr;
}

int format_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (PyObject** dict = instance_dict_slot(self)) Py_VISIT(*dict);
    if (!nb::inst_ready(self)) return 0;
    Format const* f = nb::inst_ptr<Format>(self);
    Py_VISIT(f->divisor.ptr());
    Py_VISIT(f->product.ptr());
    return 0;
}

int format_clear(PyObject* self) {
    if (PyObject** dict = instance_dict_slot(self)) Py_CLEAR(*dict);
    if (nb::inst_ready(self)) {
        Format* f = nb::inst_ptr<Format>(self);
        f->divisor = nb::object();
        f->product = nb::object();
    }
    return 0;
}

int channel_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (PyObject** dict = instance_dict_slot(self)) Py_VISIT(*dict);
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<Channel>(self)->reader.traverse(visit, arg);
}

int channel_clear(PyObject* self) {
    if (PyObject** dict = instance_dict_slot(self)) Py_CLEAR(*dict);
    if (nb::inst_ready(self)) nb::inst_ptr<Channel>(self)->reader.clear();
    return 0;
}

PyType_Slot format_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(format_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(format_clear)},
    {0, nullptr},
};

// The kernel every decoder path takes (core/kernel.hpp): the best this processor runs, narrowed
// by TICKWIRE_ISA when it is set. A value that names no kernel, or one this processor lacks, is
// warned about with the kernel used instead. Sets `_isa` (the kernel in use) and `_isa_available`
// (the kernels this processor runs, portable first).
void choose_kernel_from_environment(nb::module_& m) {
    auto str = [](std::string_view v) { return nb::str(v.data(), v.size()); };
    core::Kernel const best = core::best_kernel();
    char const* const text = std::getenv(core::kKernelVariable);
    std::string const wanted = text != nullptr ? text : "";
    std::optional<core::Kernel> const named = core::kernel_named(wanted);
    core::Kernel const used = core::choose_kernel(named.value_or(best));
    nb::list available;
    std::string names;
    for (core::Kernel const k : core::runnable_kernels()) available.append(str(core::kernel_name(k)));
    for (std::string_view name : core::kKernelNames) names += (names.empty() ? "" : ", ") + std::string(name);
    std::string problem;
    if (!wanted.empty() && !named) {
        problem = "names no kernel (" + names + ")";
    } else if (named && *named != used) {
        problem = "needs instructions this processor lacks";
    }
    if (!problem.empty()) {
        std::string const message = std::string(core::kKernelVariable) + "=" + wanted + " " + problem + ": using " +
                                    std::string(core::kernel_name(used));
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw nb::python_error();
    }
    m.attr("_isa") = str(core::kernel_name(used));
    m.attr("_isa_available") = nb::tuple(available);
}

PyType_Slot channel_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(channel_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(channel_clear)},
    {0, nullptr},
};

}  // namespace
}  // namespace tickwire

NB_MODULE(channel, m) {
    using namespace tickwire;
    m.doc() = "Quote channel: one TCP connection to a quote server, its login, product subscription "
              "and the decoded feed streams.";
    // The format table is fetched with requests; importing it here makes a missing dependency
    // show at import time rather than in the middle of a subscription.
    nb::module_::import_("requests");
    // Objects the host still holds when its interpreter exits (a pyarrow reader of a batch stream
    // kept in a module variable holds its channel) are the host's, not leaks of ours: nanobind's
    // exit report would only alarm.
    nb::set_leak_warnings(false);
    // A host error that unwinds to a binding unhandled (Raised: its Python exception is set
    // already) reaches the caller as that exception, never as nanobind's SystemError.
    nb::register_exception_translator([](std::exception_ptr const& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (feed::Raised const&) {
            if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, "a host error was lost");
        }
    });
    choose_kernel_from_environment(m);
    m.attr("__version__") = nb::str(settings::kVersion.data(), settings::kVersion.size());

    // Attributes are stored as given, None included; a record that needs one checks it then.
    nb::class_<Format>(m, "Format", nb::dynamic_attr(), nb::type_slots(format_slots),
                       "One product of the product table: its price exponent and product code.")
        .def(nb::init<nb::object, nb::object>(), "divisor"_a.none(), "product"_a.none(),
             nb::sig("def __init__(self, divisor: int, product: str) -> None"))
        .def_prop_rw(
            "divisor", [](Format const& f) { return format_attribute(f.divisor); },
            [](Format& f, nb::handle value) { f.divisor = nb::borrow(value); },
            nb::for_getter(nb::sig("def divisor(self) -> int")),
            nb::for_setter(nb::sig("def divisor(self, value: int, /) -> None")), nb::for_setter(nb::arg("value").none()),
            "Price exponent: prices are divided by ten to this power.")
        .def_prop_rw(
            "product", [](Format const& f) { return format_attribute(f.product); },
            [](Format& f, nb::handle value) { f.product = nb::borrow(value); },
            nb::for_getter(nb::sig("def product(self) -> str")),
            nb::for_setter(nb::sig("def product(self, value: str, /) -> None")), nb::for_setter(nb::arg("value").none()),
            "Product code, as the product format table gives it.");

    nb::class_<Channel> cls(m, "Channel", nb::dynamic_attr(), nb::type_slots(channel_slots),
                            "One connection to the quote server, logged in on construction.\n\n"
                            "Attributes: ``s`` (the socket.socket), ``rtn_status`` (login status, 1 = "
                            "logged in; absent when the login reply did not parse), ``products`` "
                            "(sequence number -> Format; absent until the first accepted "
                            "subscription), ``on_message`` (None: the channel's own messages, the "
                            "login failure and \"disconnected\", are printed on stdout; a callable: "
                            "each is passed to it as one str instead).");
    cls.def("__init__", &channel_init, "host"_a, "port"_a, "acc"_a, "pwd"_a, nb::kw_only(),
            "timeout"_a = nb::none(), "on_message"_a = nb::none(),
            nb::sig("def __init__(self, host: str, port: int, acc: object, pwd: str, *, "
                    "timeout: float | None = None, "
                    "on_message: collections.abc.Callable[[str], object] | None = None) -> None"),
            "Connect to the quote server and log in with the account and the SHA-512 of the "
            "password. ``timeout`` (seconds) bounds the connect and the login reply; the socket "
            "is blocking again afterwards. ``on_message``, when given, is set as the attribute "
            "before connecting, so that it receives the login failure too.")
        .def("close",
             [](nb::handle_t<Channel> self) {
                 sync_reader(self);
                 nb::getattr(self, "s").attr("close")();
             },
             "Close the connection. Nothing is sent first.")

        .def("get_status",
             [](nb::handle_t<Channel> self, nb::str command) { return get_status(self, command); },
             "command"_a, nb::sig("def get_status(self, command: str) -> str | None"),
             "Send a status command and return the server's reply text (None when not logged in).")
        .def("set_product_info",
             [](nb::handle_t<Channel> self, nb::str ptype, nb::handle used_products) {
                 set_product_info(self, ptype, used_products);
             },
             "ptype"_a, "used_products"_a,
             nb::sig("def set_product_info(self, ptype: str, used_products: "
                     "collections.abc.Sequence[str]) -> None"),
             "Select the product type, fetch the product format table for the products and "
             "subscribe them.");
    bind_feeds(cls);
    // Additive: after the interface's methods, so their order on the class is unchanged.
    cls.def_prop_ro(
        "last_record_whole",
        [](nb::handle_t<Channel> self) { return !nb::inst_ready(self) || nb::inst_ptr<Channel>(self)->reader.last_whole; },
        nb::sig("def last_record_whole(self) -> bool"),
        "False when the last record a feed stream of this channel took was cut short by the peer's "
        "close (its line was made from the bytes that came); True otherwise, and before any record.");
    cls.def_prop_ro(
        "bytes_read",
        [](nb::handle_t<Channel> self) -> std::uint64_t {
            return nb::inst_ready(self) ? nb::inst_ptr<Channel>(self)->reader.consumed.load(std::memory_order_relaxed) : 0;
        },
        nb::sig("def bytes_read(self) -> int"),
        "Bytes of the feed records this channel's streams have taken so far (cut records included).");
    bind_batch_streams(m, cls);
    // The default of every instance: an instance attribute or a subclass's own takes its place.
    cls.attr("on_message") = nb::none();
    m.attr("_feed_rules") = feed_rules();
    bind_batches(m);
    bind_values_json(m);
}
