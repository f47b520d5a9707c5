// `a, b, ... = obj` with either family of texts for a wrong count: the
// library's own ("need more than ...") or the interpreter's ("not enough
// values ...", "cannot unpack non-iterable ...").
#pragma once

#include "base.hpp"
#include "errors.hpp"

#include <array>
#include <cstddef>

namespace tt {

namespace detail {

enum class UnpackTexts { library, interpreter };

template <size_t N, UnpackTexts texts>
inline std::array<nb::object, N> unpack(nb::handle obj) {
    std::array<nb::object, N> items;
    PyObject* raw = obj.ptr();
    // A tuple or list of the right length is read directly.
    if ((PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == (Py_ssize_t)N) ||
        (PyList_CheckExact(raw) && PyList_GET_SIZE(raw) == (Py_ssize_t)N)) {
        for (size_t i = 0; i < N; ++i)
            items[i] = nb::borrow(PySequence_Fast_GET_ITEM(raw, (Py_ssize_t)i));
        return items;
    }
    PyObject* iter = PyObject_GetIter(raw);
    if (!iter) {
        if constexpr (texts == UnpackTexts::interpreter) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) &&
                Py_TYPE(raw)->tp_iter == nullptr && !PySequence_Check(raw)) {
                PyErr_Clear();
                raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                             Py_TYPE(raw)->tp_name);
            }
        }
        throw_error();
    }
    nb::object it = nb::steal(iter);
    for (size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            if constexpr (texts == UnpackTexts::interpreter)
                raise_format(PyExc_ValueError,
                             "not enough values to unpack (expected %zd, got %zd)",
                             (Py_ssize_t)N, (Py_ssize_t)i);
            else
                raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
                             (Py_ssize_t)i, i == 1 ? "" : "s");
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

}  // namespace detail

// Exactly N items from any iterable, with the library's texts.
template <size_t N>
inline std::array<nb::object, N> unpack(nb::handle obj) {
    return detail::unpack<N, detail::UnpackTexts::library>(obj);
}

// Exactly N items from any iterable, with the interpreter's texts, as
// Python code unpacking the value would raise them.
template <size_t N>
inline std::array<nb::object, N> unpack_as_python(nb::handle obj) {
    return detail::unpack<N, detail::UnpackTexts::interpreter>(obj);
}

}  // namespace tt
