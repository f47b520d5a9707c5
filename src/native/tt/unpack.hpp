// Unpacking a result into a fixed number of values, with the texts of a
// failed unpacking, and raising an error whose context (not cause) is a
// caught one.
#pragma once

#include "base.hpp"

#include <array>
#include <cstddef>

namespace tt {

// a, b, ... = obj: exactly N items from any iterable; a tuple or list of the
// right length is read directly.
template <size_t N>
inline std::array<nb::object, N> unpack(nb::handle obj) {
    std::array<nb::object, N> items;
    PyObject* raw = obj.ptr();
    if ((PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == (Py_ssize_t)N) ||
        (PyList_CheckExact(raw) && PyList_GET_SIZE(raw) == (Py_ssize_t)N)) {
        for (size_t i = 0; i < N; ++i)
            items[i] = nb::borrow(PySequence_Fast_GET_ITEM(raw, (Py_ssize_t)i));
        return items;
    }
    nb::object it = check(PyObject_GetIter(raw));
    for (size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            raise_format(PyExc_ValueError,
                         "need more than %zd value%.1s to unpack", (Py_ssize_t)i,
                         i == 1 ? "" : "s");
        }
        items[i] = nb::steal(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     (Py_ssize_t)N);
    }
    if (PyErr_Occurred()) throw_error();
    return items;
}

// Raises `type(message)` as a `raise` inside an `except` block would: the
// caught error becomes its context, and it has no cause. Consumes `caught`.
[[noreturn]] inline void raise_in_context(nb::handle type, nb::handle message,
                                          PyObject* caught) {
    nb::object exc = call(type, message);
    PyException_SetContext(exc.ptr(), caught);
    PyErr_SetRaisedException(exc.release().ptr());
    throw_error();
}

}  // namespace tt
