// Shared by the fold, one-operand and two-operand operator nodes: the text of
// a kind and the tests for terms that a non-polynomial function would drop
// or get wrong.
#pragma once

#include "node_support.hpp"

namespace nodes {

// kind.name; str(kind) for a kind that is no member, so that the text of a
// node with a bad kind still reads and cannot hide the error it heads.
inline nb::object kind_name(nb::handle kind) {
    PyObject* name = nullptr;
    tt::check_int(_PyObject_LookupAttr(kind.ptr(), TT_STR("name"), &name));
    if (name) return tt::str(nb::steal(name));
    return tt::str(kind);
}

inline nb::object lower(nb::handle text) {
    return tt::call_method(text, TT_STR("lower"));
}

// A polynomial with at least one term, whatever its coefficient: the test
// `power` makes before it truncates the exponent.
inline bool has_terms(nb::handle poly) {
    nb::object coeff = tt::getattr(poly, TT_STR("coeff"));
    Py_ssize_t n = PyObject_Length(coeff.ptr());
    if (n < 0) tt::throw_error();
    return n > 0;
}

// A polynomial with a term whose coefficient is not zero: a decision
// variable that taking only the constant would drop. Zero terms drop nothing.
inline bool has_variables(nb::handle poly) {
    nb::object coeff = tt::getattr(poly, TT_STR("coeff"));
    if (PyDict_CheckExact(coeff.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(coeff.ptr(), &pos, &key, &value)) {
            // The truth test may run code that changes the dict.
            nb::object held = nb::borrow(value);
            if (tt::truth(held)) return true;
        }
        return false;
    }
    nb::object values = tt::call_method(coeff, TT_STR("values"));
    nb::object it = tt::check(PyObject_GetIter(values.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        if (tt::truth(nb::steal(raw))) return true;
    }
    if (PyErr_Occurred()) tt::throw_error();
    return false;
}

}  // namespace nodes
