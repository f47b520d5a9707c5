// Declared-type tests with the texts users see.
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

}  // namespace tt
