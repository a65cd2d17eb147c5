// The `account` module: the device key and the account web API client. Everything is glue over
// Python's own uuid, hashlib, time, threading and requests, so that the host sees their exact
// behaviour: requests' exceptions and certificate checks, hashlib and threading's waits releasing
// the GIL while they work or wait, and Ctrl-C interrupting a pause.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "web_api.hpp"

namespace tickwire::account {
namespace {

namespace nb = nanobind;
using namespace nb::literals;

nb::object import(const char* name) { return nb::module_::import_(name); }

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::object get_node() {
    nb::object node = import("uuid").attr("getnode")();
    return nb::str(node).attr("encode")("utf-8");
}

// get_node is looked up in the module at every call, as a module-level function of the host
// language would do.
nb::object do_hash(nb::handle module) {
    nb::object node = module.attr("get_node")();
    nb::bytes salt(settings::kDeviceSalt.data(), settings::kDeviceSalt.size());
    nb::object key =
        import("hashlib").attr("pbkdf2_hmac")(kKeyDigest, node, salt, kKeyIterations, kKeyBytes);
    return key.attr("hex")();
}

// A user's session with the account web API. All state (`account`, `password`, `ip`,
// `check_time`, `_Login__auth`) lives in the instance __dict__, so the password is held by the
// host's object and nowhere else, and `_Login__auth` reads as AttributeError until it is set.
struct Login {};

void login_init(Login* obj, nb::handle account, nb::handle password, nb::handle ip) {
    new (obj) Login{};
    nb::handle self = nb::find(obj);
    nb::setattr(self, "account", account);
    nb::setattr(self, "password", password);
    nb::setattr(self, "ip", ip);
    nb::setattr(self, "check_time", nb::str(""));
}

// "https://" + ip + path, concatenated by the host language so that a non-text `ip` fails the
// way the host's own `+` does.
nb::object api_url(nb::handle self, std::string_view path) {
    return text(kScheme) + nb::getattr(self, "ip") + text(path);
}

// The form as (name, value) pairs so that requests keeps the order; every value as its text.
template <std::size_t N>
nb::list form(const std::array<const char*, N>& names, const std::array<nb::handle, N>& values) {
    nb::list pairs;
    for (std::size_t i = 0; i < N; ++i) pairs.append(nb::make_tuple(names[i], nb::str(values[i])));
    return pairs;
}

nb::object post(nb::handle url, nb::handle pairs) {
    return import("requests").attr("post")(url, "data"_a = pairs);
}

nb::object reply_text(nb::handle url, nb::handle pairs) { return post(url, pairs).attr("text"); }

// Integer replies read as the host's int() reads text: surrounding white space ignored.
nb::object reply_int(nb::handle url, nb::handle pairs) { return nb::int_(reply_text(url, pairs)); }

nb::object authenticate(nb::handle self) {
    nb::object lookup = text(fixed_url(settings::kWebHost, kMyIpPath));
    nb::object public_ip = import("requests").attr("get")(lookup).attr("text");
    nb::object url = api_url(self, kLoginPath);
    nb::list pairs = form(kLoginFields, {nb::getattr(self, "account"),
                                         nb::getattr(self, "password"), public_ip});
    nb::object code = reply_int(url, pairs);
    nb::setattr(self, "_Login__auth", code);
    return code;
}

// Online checks, the heartbeat above all, run on threads that hosts make daemons. A daemon thread
// still in the loop when the interpreter finalizes is frozen there for good: its frames keep the
// Login (and its bound method) alive past the end, or it wakes into a finalizing interpreter. So
// the pause waits on an event that interpreter exit sets, and exit waits for those threads.
struct OnlineChecks {
    nb::object exiting = import("threading").attr("Event")();
    nb::list threads;  // the thread of each running check_login_status call
};

// Pause between cycles: time runs out, Ctrl-C raises KeyboardInterrupt (main thread), or the
// interpreter is exiting, which ends the call with SystemExit (a thread ends silently on it).
void pause(const OnlineChecks& checks) {
    nb::object woken = checks.exiting.attr("wait")(kOnlineCheckPauseSeconds);
    int exiting = PyObject_IsTrue(woken.ptr());
    if (exiting < 0) throw nb::python_error();
    if (exiting) {
        PyErr_SetNone(PyExc_SystemExit);
        throw nb::python_error();
    }
}

// Ordinary failures (Exception and its subclasses) of a cycle are dropped and the cycle is
// retried after the pause; KeyboardInterrupt, SystemExit and the like always escape.
void online_check_cycles(nb::handle self, nb::handle user, nb::handle check,
                         const OnlineChecks& checks) {
    for (;;) {
        nb::object url = api_url(self, kOnlineCheckPath);
        nb::list pairs = form(kOnlineCheckFields, {user});
        try {
            nb::object reply = reply_text(url, pairs);
            if (check.equal(nb::int_(0))) {
                nb::setattr(self, "check_time", reply);
                return;
            }
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        pause(checks);
    }
}

void check_login_status(nb::handle self, nb::handle user, nb::handle check,
                        const OnlineChecks& checks) {
    nb::object thread = import("threading").attr("current_thread")();
    checks.threads.attr("append")(thread);
    try {
        online_check_cycles(self, user, check, checks);
    } catch (...) {
        checks.threads.attr("remove")(thread);
        throw;
    }
    checks.threads.attr("remove")(thread);
}

// How long interpreter exit waits for the threads still in an online check: enough to finish a
// request already on its way, bounded since requests are made without a time-out.
constexpr double kExitWaitSeconds = 5.0;

// At interpreter exit (after the host's non-daemon threads have ended): wake every pause, then
// join the threads still in an online check. A thread the threading module did not start cannot
// be joined and is left as it is.
void end_online_checks(const OnlineChecks& checks) {
    checks.exiting.attr("set")();
    nb::object threading = import("threading");
    nb::object monotonic = import("time").attr("monotonic");
    nb::object current = threading.attr("current_thread")();
    nb::object deadline = monotonic() + nb::float_(kExitWaitSeconds);
    for (nb::handle thread : nb::list(checks.threads)) {
        if (thread.is(current)) continue;
        try {
            thread.attr("join")(deadline - monotonic());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

nb::object logout(nb::handle self) {
    nb::list pairs = form(kLogoutFields, {nb::getattr(self, "account")});
    return reply_int(text(fixed_url(settings::kGatewayHost, kLogoutPath)), pairs);
}

void check_version(nb::handle self, nb::handle user, nb::handle ver) {
    nb::object url = api_url(self, kVersionPath);
    post(url, form(kVersionFields, {user, ver}));
}

nb::object get_product_limit(nb::handle self, nb::handle user, nb::handle num) {
    nb::object url = api_url(self, kQuotaPath);
    return reply_text(url, form(kQuotaFields, {user, num}));
}

nb::object get_app_permission(nb::handle self, nb::handle app) {
    nb::object url = api_url(self, kPermissionPath);
    return reply_int(url, form(kPermissionFields, {nb::getattr(self, "account"), app}));
}

}  // namespace
}  // namespace tickwire::account

NB_MODULE(account, m) {
    using namespace tickwire::account;
    m.doc() = "Account web API client: the device key of this machine, login, online check, "
              "logout and the account queries, over HTTPS with requests.";
    // Every request goes through requests: without it the module is unusable, so say so now.
    import("requests");
    // A Login the host still holds when its interpreter exits (a heartbeat's daemon thread) is
    // the host's, not a leak of ours: nanobind's exit report would only alarm.
    nb::set_leak_warnings(false);
    m.attr("__version__") = nb::str(settings::kVersion.data(), settings::kVersion.size());

    m.def("get_node", &get_node, nb::sig("def get_node() -> bytes"),
          "The machine's network node identifier (uuid.getnode()) in decimal, as UTF-8 bytes.");
    // The function holds its module, as a host function holds its globals: it may outlive the
    // module's entry in sys.modules.
    nb::object module = nb::borrow(m);
    m.def("do_hash", [module]() { return do_hash(module); }, nb::sig("def do_hash() -> str"),
          "The device key: PBKDF2-HMAC-SHA256 of get_node() with the build's salt, 100000 "
          "iterations, 32 bytes as 64 lowercase hexadecimal characters.");

    auto online_checks = std::make_shared<OnlineChecks>();
    import("atexit").attr("register")(nb::cpp_function(
        [online_checks]() { end_online_checks(*online_checks); }));

    using Self = nb::handle_t<Login>;
    nb::class_<Login>(m, "Login", nb::dynamic_attr(),
                      "One user's session with the account web API on the host ``ip``.\n\n"
                      "Attributes: ``account``, ``password``, ``ip`` (host[:port] of the API), "
                      "``check_time`` (reply of the last single online check, \"\" until then) "
                      "and ``_Login__auth`` (login result code; absent until the first "
                      "successful Authenticate).")
        .def("__init__", &login_init, "account"_a.none(), "password"_a.none(), "ip"_a.none(),
             nb::sig("def __init__(self, account: str, password: str, ip: str) -> None"),
             "Keep the credentials and the API host. Makes no request.")
        .def("Authenticate", [](Self self) { return authenticate(self); },
             nb::sig("def Authenticate(self) -> int"),
             "Look up the public address, log in, keep the result code in _Login__auth and "
             "return it.")
        .def("check_login_status",
             [online_checks](Self self, nb::handle user, nb::handle check) {
                 check_login_status(self, user, check, *online_checks);
             },
             "user"_a.none(), "check"_a.none(),
             nb::sig("def check_login_status(self, user: str, check: int) -> None"),
             "Online check. With check == 0: post until a request gets a reply (pausing 3 s "
             "after a failure), store its text in check_time and return. Otherwise post every "
             "3 s for ever (a heartbeat: run it on a thread of its own; Ctrl-C stops it). "
             "At interpreter exit, a pause ends the call with SystemExit.")
        .def("Logout", [](Self self) { return logout(self); }, nb::sig("def Logout(self) -> int"),
             "Log out on the gateway host and return the result code.")
        .def("check_version",
             [](Self self, nb::handle user, nb::handle ver) { check_version(self, user, ver); },
             "user"_a.none(), "ver"_a.none(), nb::sig("def check_version(self, user: str, ver: str) -> None"),
             "Report the client version. The reply is not read.")
        .def("GetProductLimit",
             [](Self self, nb::handle user, nb::handle num) {
                 return get_product_limit(self, user, num);
             },
             "user"_a.none(), "num"_a.none(), nb::sig("def GetProductLimit(self, user: str, num: int) -> str"),
             "The user's quote quota, as the reply text.")
        .def("GetAppPermission", [](Self self, nb::handle app) { return get_app_permission(self, app); },
             "app"_a.none(), nb::sig("def GetAppPermission(self, app: str) -> int"),
             "Whether the account may use the application ``app``: the reply's integer code.");

    m.attr("time_") = import("time").attr("strftime")(kTimeFormat);
    m.attr("auth_id") = do_hash(m);
}
