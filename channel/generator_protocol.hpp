#pragma once
// The parts of the generator protocol the native generators share: send, throw and iter.
#include <nanobind/nanobind.h>

#include "host_glue.hpp"

namespace tickwire {

inline nb::object steal_or_throw(PyObject* o) {
    if (o == nullptr) throw nb::python_error();
    return nb::steal(o);
}

// A StopIteration leaving a generator's body becomes RuntimeError, as in a host generator: it
// would otherwise end the host's iteration silently.
inline void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* value = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
#endif
    PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s", "generator raised StopIteration");
    if (error != nullptr) {
        Py_INCREF(value);
        PyException_SetCause(error, value);  // steals
        Py_INCREF(value);
        PyException_SetContext(error, value);  // steals
        PyErr_SetObject(PyExc_RuntimeError, error);
        Py_DECREF(error);
    }
    Py_XDECREF(value);
}

inline PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// The type slots of a native generator: iteration through its advance(), GC traversal and
// clearing through its own traverse() and clear().
template <class Gen>
struct GeneratorSlots {
    static PyObject* iternext(PyObject* self) { return nb::inst_ptr<Gen>(self)->advance(); }
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        return nb::inst_ptr<Gen>(self)->traverse(visit, arg);
    }
    static int clear(PyObject* self) {
        if (nb::inst_ready(self)) nb::inst_ptr<Gen>(self)->clear();
        return 0;
    }
    static inline PyType_Slot slots[] = {
        {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
        {Py_tp_iter, reinterpret_cast<void*>(return_self)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {0, nullptr},
    };
};

// generator.send(value) for a native generator whose advance() gives the next item, or nullptr
// (with or without an exception set) at the end; the value itself is ignored.
template <class Gen>
inline nb::object send_to(Gen& gen, bool started, nb::handle value) {
    if (!started && !value.is_none()) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        throw nb::python_error();
    }
    PyObject* out = gen.advance();
    if (out == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    return nb::steal(out);
}

// Raises what generator.throw(typ, val, tb) raises at a generator's suspension point when nothing
// there catches it. `in_body`: the generator had not finished, so the exception leaves its body
// (where a StopIteration turns into RuntimeError).
[[noreturn]] inline void raise_thrown(nb::handle typ, nb::handle val, nb::handle tb, bool in_body) {
    if (PyExceptionClass_Check(typ.ptr())) {
        nb::object exc;
        if (PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) {
            exc = nb::borrow(val);
        } else if (val.is_none()) {
            exc = steal_or_throw(PyObject_CallObject(typ.ptr(), nullptr));
        } else if (PyTuple_Check(val.ptr())) {
            exc = steal_or_throw(PyObject_Call(typ.ptr(), val.ptr(), nullptr));
        } else {
            exc = steal_or_throw(PyObject_CallFunctionObjArgs(typ.ptr(), val.ptr(), nullptr));
        }
        if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        if (in_body) stop_iteration_to_runtime_error();
    } else if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw nb::python_error();
        }
        if (!tb.is_none()) PyException_SetTraceback(typ.ptr(), tb.ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ.ptr())), typ.ptr());
        if (in_body) stop_iteration_to_runtime_error();
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
    }
    throw nb::python_error();
}

}  // namespace tickwire
