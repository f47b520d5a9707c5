// Checks of what users hand the back ends, with the texts they see: a
// compiled instance where one is needed, finite real numbers where weights
// are read, and the warning that names entries the model does not have.
#pragma once

#include "../binding/base.hpp"

#include <cmath>

namespace tt {

// repr() of each item of `items` (a list), joined by ", ".
inline nb::object reprs_joined(nb::handle items) {
    nb::object texts = owned(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        check_int(PyList_Append(texts.ptr(), owned(PyObject_Repr(item.ptr())).ptr()));
    }
    nb::object separator = from_utf8(", ");
    return owned(PyUnicode_Join(separator.ptr(), texts.ptr()));
}

// "'a', 'b', 'c' and 4 more": repr() of the first few items of `items` (a
// list), and how many more of `total` there are (the list's own length when
// `total` is negative).
inline nb::object first_reprs(nb::handle items, Py_ssize_t total = -1) {
    constexpr Py_ssize_t shown = 3;
    Py_ssize_t size = PyList_GET_SIZE(items.ptr());
    if (total < 0) total = size;
    nb::object first =
        size > shown ? owned(PyList_GetSlice(items.ptr(), 0, shown)) : nb::borrow(items);
    nb::object text = reprs_joined(first);
    Py_ssize_t listed = PyList_GET_SIZE(first.ptr());
    if (total > listed)
        text = owned(PyUnicode_FromFormat("%U and %zd more", text.ptr(), total - listed));
    return text;
}

// A UserWarning with `text`, attributed to the caller's line. With warnings
// turned into errors it raises.
inline void warn_user(nb::handle text) {
    check_int(PyErr_WarnFormat(PyExc_UserWarning, 1, "%U", text.ptr()));
}

namespace detail {
inline nb::handle cached_attr(nb::handle& slot, const char* module, const char* name) {
    if (!slot.is_valid()) slot = nb::object(import(module).attr(name)).release();  // kept
    return slot;
}
}  // namespace detail

// The compiled instance of `function`'s argument `what`: anything else (a
// model not yet compiled, most often) is a TypeError naming its type.
inline void require_compiled_instance(nb::handle obj, const char* function, const char* what) {
    static nb::handle cls;
    detail::cached_attr(cls, "toramic_transpiler.core.compile.compiled_form", "CompiledInstance");
    if (Py_TYPE(obj.ptr()) == (PyTypeObject*)cls.ptr() || is_instance(obj, cls)) return;
    raise_format(PyExc_TypeError,
                 "%s() needs a compiled instance as %s, got %.200s: compile the model "
                 "first, with compile_model(problem, instance_data).",
                 function, what, Py_TYPE(obj.ptr())->tp_name);
}

// A real number: an int or float (subclasses too) or a registered
// numbers.Real, such as numpy's scalars. Text, None or complex is not.
inline bool is_real(nb::handle obj) {
    if (PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr())) return true;
    static nb::handle real;
    return is_instance(obj, detail::cached_attr(real, "numbers", "Real"));
}

// float() of a weight failed, the error set. A real number's failure other
// than an overflow goes to `refuse(caught)`, which raises naming where the
// number was given; anything else (an overflow, a number of another kind, an
// interrupt) leaves as it is.
template <typename Refuse>
[[noreturn]] void float_failed(nb::handle obj, Refuse&& refuse) {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
        nb::object caught = nb::steal(PyErr_GetRaisedException());
        if (is_real(obj)) refuse(caught);
        PyErr_SetRaisedException(caught.release().ptr());
    }
    throw_error();
}

// float(obj) of a weight, its failures as float_failed has them.
template <typename Refuse>
double weight_as_double(nb::handle obj, Refuse&& refuse) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) float_failed(obj, refuse);
    return value;
}

// A real number (see is_real) that stays finite as a float: neither NaN nor
// infinite, nor beyond a double's range once converted (a long double can
// be), since the weights it is asked of meet floats. An int counts as finite,
// as does any number whose conversion overflows: its arithmetic with a float
// raises OverflowError where it happens. Any other failure of float() as
// float_failed has it.
template <typename Refuse>
bool is_finite(nb::handle obj, Refuse&& refuse) {
    PyObject* o = obj.ptr();
    if (PyFloat_Check(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o)) return true;
    double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) float_failed(obj, refuse);
        PyErr_Clear();
        return true;
    }
    return std::isfinite(value);
}

// An integer, the interpreter's or numpy's (a registered numbers.Integral).
inline bool is_integer(nb::handle obj) {
    if (PyLong_Check(obj.ptr())) return true;
    static nb::handle integral;
    return is_instance(obj, detail::cached_attr(integral, "numbers", "Integral"));
}

}  // namespace tt
