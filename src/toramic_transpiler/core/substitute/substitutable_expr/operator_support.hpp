// Shared by the fold, one-operand and two-operand operator nodes: the text of
// a kind and the test for terms that `power` would truncate the exponent of.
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

}  // namespace nodes
