#pragma once
// Small pieces of glue shared by the channel's native types: interned names, the error
// convention (a Python exception is set, unwind with Raised) and the fast call.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

namespace tickwire {
namespace nb = nanobind;

// Helper types are registered under `scope` for nanobind, then taken off it so that the module
// and the class show only their documented names; a strong reference keeps each type alive until
// the interpreter exits.
inline void hide_from_scope(nb::handle scope, const char* name, nb::handle type) {
    static std::vector<nb::object>* kept = nullptr;
    if (kept == nullptr) {
        kept = new std::vector<nb::object>();
        nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
            kept->clear();
        }));
    }
    kept->push_back(nb::borrow(type));
    nb::delattr(scope, name);
}

namespace feed {

inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (o == nullptr) throw nb::python_error();
    return o;  // immortal for our purposes: kept for the life of the process
}

struct Names {
    PyObject* rtn_status = interned("rtn_status");
    PyObject* s = interned("s");
    PyObject* products = interned("products");
    PyObject* product = interned("product");
    PyObject* divisor = interned("divisor");
    PyObject* recv_into = interned("recv_into");
    PyObject* recv = interned("recv");
    PyObject* fileno = interned("fileno");
    PyObject* gettimeout = interned("gettimeout");
    PyObject* one = PyLong_FromLong(1);
    PyObject* ten = PyLong_FromLong(10);
};

inline Names& names() {
    static Names n;
    return n;
}

// A Python exception is set; unwind to the protocol boundary.
struct Raised {};

inline void check(bool ok) {
    if (!ok) throw Raised{};
}

// The fast call; CPython 3.8 has it under its provisional name.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargs) {
#if PY_VERSION_HEX < 0x03090000
    return _PyObject_Vectorcall(callable, args, nargs, nullptr);
#else
    return PyObject_Vectorcall(callable, args, nargs, nullptr);
#endif
}

// Where the interpreter has them, a dict's version tags tell that nothing in the dict was set or
// deleted since a tag was read (tags are unique across all dicts, new ones included). Later
// interpreters deprecate them: there the callers look up every time.
#if PY_VERSION_HEX < 0x030C0000
#define TICKWIRE_DICT_VERSION 1
inline std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#else
#define TICKWIRE_DICT_VERSION 0
#endif

inline nb::object steal_or_raise(PyObject* o) {
    if (o == nullptr) throw Raised{};
    return nb::steal(o);
}

inline nb::object call_method0(nb::handle obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x03090000
    // the host's own lookup, without a bound method made (and freed) at every call
    return steal_or_raise(PyObject_CallMethodNoArgs(obj.ptr(), name));
#else
    nb::object method = steal_or_raise(PyObject_GetAttr(obj.ptr(), name));
    return steal_or_raise(vectorcall(method.ptr(), nullptr, 0));
#endif
}

// A no-argument method of a host object, called as the host's own `obj.name()` is, with the
// type's lookup done once. A type keeps its version tag until it or a base changes (it then gets
// a new one), so while the object's type and tag are the ones seen, the method found is still
// the one a lookup finds. Only for objects with no instance dict and the usual attribute lookup,
// where the type's method is all a lookup sees; any other object is looked up at every call.
class MethodCache {
public:
    nb::object call(nb::handle obj, PyObject* name) {
        PyTypeObject* const t = Py_TYPE(obj.ptr());
        if (version_ == 0 || reinterpret_cast<PyObject*>(t) != type_.ptr() || tag(t) != version_) find(t, name);
        if (version_ == 0) return call_method0(obj, name);
        PyObject* self = obj.ptr();
        nb::object method = method_;  // held: the call may replace the cached one
        return steal_or_raise(vectorcall(method.ptr(), &self, 1));
    }
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(type_.ptr());
        Py_VISIT(method_.ptr());
        return 0;
    }
    void clear() noexcept {
        version_ = 0;
        type_ = nb::object();
        method_ = nb::object();
    }

private:
    static unsigned tag(PyTypeObject* t) {
#if PY_VERSION_HEX < 0x030C0000
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
        return t->tp_version_tag;
    }
    static bool no_instance_dict(PyTypeObject* t) {
#ifdef Py_TPFLAGS_MANAGED_DICT
        if (PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT)) return false;
#endif
        return t->tp_dictoffset == 0;
    }
    void find(PyTypeObject* t, PyObject* name) {
        clear();
        if (t->tp_getattro != PyObject_GenericGetAttr || !no_instance_dict(t)) return;
        PyObject* const m = _PyType_Lookup(t, name);  // borrowed; gives the type a tag when it can
        // A method descriptor called with the object is what the object's bound method does.
        if (m == nullptr || !PyType_HasFeature(Py_TYPE(m), Py_TPFLAGS_METHOD_DESCRIPTOR)) return;
        unsigned const v = tag(t);
        if (v == 0) return;
        type_ = nb::borrow(reinterpret_cast<PyObject*>(t));
        method_ = nb::borrow(m);
        version_ = v;
    }

    nb::object type_, method_;
    unsigned version_ = 0;
};

// Keeps the exception being raised (if any) across cleanup that may call the host and fail.
class ErrorGuard {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorGuard() : exc_(PyErr_GetRaisedException()) {}
    ~ErrorGuard() {
        PyErr_Clear();
        PyErr_SetRaisedException(exc_);
    }
#else
    ErrorGuard() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorGuard() {
        PyErr_Clear();
        PyErr_Restore(type_, value_, tb_);
    }
#endif
    ErrorGuard(ErrorGuard const&) = delete;
    ErrorGuard& operator=(ErrorGuard const&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
#endif
};

// Raises `exc` in the main thread as soon as it runs Python again (a pending call): how an
// interrupt caught under rows that must be handed over first (Ctrl-C, or a host's own
// KeyboardInterrupt such as a SIGTERM handler's) surfaces right after them, with its own type,
// whatever the SIGINT handler is.
inline int raise_pending_call(void* exc) {
    PyObject* const e = static_cast<PyObject*>(exc);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    Py_DECREF(e);
    return -1;
}
inline void raise_in_main_thread(PyObject* exc) {  // takes the reference
    if (Py_AddPendingCall(raise_pending_call, exc) != 0) {
        Py_DECREF(exc);
        PyErr_SetInterrupt();  // the queue is full: Ctrl-C at least
    }
}

// The GIL given up for a stretch of pure C++ work and taken back before anything touches the
// host (at the latest when this goes out of scope). Not reentrant; one thread.
class GilRelease {
public:
    GilRelease() = default;
    ~GilRelease() { acquire(); }
    GilRelease(GilRelease const&) = delete;
    GilRelease& operator=(GilRelease const&) = delete;

    void release() {
        if (saved_ == nullptr) saved_ = PyEval_SaveThread();
    }
    void acquire() {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
            saved_ = nullptr;
        }
    }
    bool released() const { return saved_ != nullptr; }

private:
    PyThreadState* saved_ = nullptr;
};

}  // namespace feed
}  // namespace tickwire
