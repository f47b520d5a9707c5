// Walking and reading mappings through their protocols, with a direct path
// for exact dicts.
#pragma once

#include "base.hpp"

namespace tt {

// iter(mapping.items()); a dict is walked the same way.
inline nb::object items_of(nb::handle mapping) {
    nb::object items = call_method(mapping, TT_STR("items"));
    return check(PyObject_GetIter(items.ptr()));
}

// mapping[key], or an invalid object when the key is absent (a KeyError of
// the lookup); any other error propagates.
inline nb::object lookup(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw_error();
        return nb::object();
    }
    PyObject* found = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (found) return nb::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
    PyErr_Clear();
    return nb::object();
}

}  // namespace tt
