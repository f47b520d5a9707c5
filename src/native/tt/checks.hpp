// Declared-type tests with the texts users see, and the chaining of one error
// onto another.
#pragma once

#include "base.hpp"

namespace tt {

// An argument declared with a built-in type: exactly that type (None only
// when optional).
inline void check_arg(nb::handle obj, PyTypeObject* type, const char* name,
                      bool none_ok = false) {
    if (Py_TYPE(obj.ptr()) == type) return;
    if (none_ok && obj.is_none()) return;
    raise_format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got "
                 "%.200s)",
                 name, type->tp_name, Py_TYPE(obj.ptr())->tp_name);
}

inline void check_dict_arg(nb::handle obj, const char* name,
                           bool none_ok = false) {
    check_arg(obj, &PyDict_Type, name, none_ok);
}

inline void check_list_arg(nb::handle obj, const char* name,
                           bool none_ok = false) {
    check_arg(obj, &PyList_Type, name, none_ok);
}

// A declared result or local: exactly the type or None. `type_name` is the
// text the message shows ("list", "dict", "tuple", "int", "unicode").
inline void check_result(nb::handle obj, PyTypeObject* type,
                         const char* type_name) {
    if (Py_TYPE(obj.ptr()) == type || obj.is_none()) return;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", type_name,
                 Py_TYPE(obj.ptr())->tp_name);
}

// A parameter declared as a float: converted like the interpreter's float
// conversion (ints accepted).
inline double as_double(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw_error();
    return value;
}

// Raises `type(text + " -> " + str(caught))` with `caught` as its context,
// and also as its cause when `as_cause`. Consumes the reference to `caught`.
[[noreturn]] inline void raise_chained(nb::handle type, nb::handle text,
                                       PyObject* caught, bool as_cause = false) {
    nb::object inner = nb::steal(caught);
    nb::object message = check(PyUnicode_FromFormat(
        "%S -> %S", text.ptr(), str(inner).ptr()));
    nb::object exc = call(type, message);
    if (as_cause) PyException_SetCause(exc.ptr(), Py_NewRef(inner.ptr()));
    PyException_SetContext(exc.ptr(), inner.release().ptr());
    PyErr_SetRaisedException(exc.release().ptr());
    throw_error();
}

// Raises `type(message)` with `caught` as both context and cause.
// Consumes the reference to `caught`.
[[noreturn]] inline void raise_from(nb::handle type, nb::handle message,
                                    PyObject* caught) {
    nb::object exc = call(type, message);
    PyException_SetCause(exc.ptr(), Py_NewRef(caught));
    PyException_SetContext(exc.ptr(), caught);
    PyErr_SetRaisedException(exc.release().ptr());
    throw_error();
}

// Takes the set error when it is an instance of `type` (subclasses
// included) and returns it as a new reference; otherwise leaves it set and
// returns nullptr.
inline PyObject* take_error_if(nb::handle type) {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc && PyErr_GivenExceptionMatches(exc, type.ptr())) return exc;
    PyErr_SetRaisedException(exc);
    return nullptr;
}

}  // namespace tt
