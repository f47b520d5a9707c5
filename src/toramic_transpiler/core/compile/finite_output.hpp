// A compiled polynomial whose coefficient or constant is NaN or infinite
// (NaN in the data, an overflow) would reach a solver as a model it cannot
// solve, or solve wrongly: ValueError naming where, and the placeholder whose
// data is not finite when there is one.
#pragma once

#include <tt/model_rules.hpp>
#include <tt/tt.hpp>

namespace finite_output {

// The name of the first placeholder under `expr` whose data holds a value
// that is not finite, or an invalid object.
inline nb::object non_finite_placeholder(nb::handle expr, nb::handle data) {
    nb::object placeholder = tt::getattr(
        tt::import("toramic_transpiler.core.substitute.substitutable_expr"),
        TT_STR("Placeholder"));
    nb::object found = tt::call_method(expr, TT_STR("extract_type"), placeholder);
    nb::object tensors = tt::getattr(data, TT_STR("tensor_data"));
    nb::object isfinite = tt::getattr(tt::import("numpy"), TT_STR("isfinite"));
    nb::object it = tt::check(PyObject_GetIter(found.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object node = nb::steal(raw);
        nb::object name = tt::getattr(node, TT_STR("name"));
        PyObject* value = PyObject_GetItem(tensors.ptr(), name.ptr());
        if (!value) {
            PyErr_Clear();
            continue;
        }
        nb::object held = nb::steal(value);
        PyObject* finite = PyObject_CallOneArg(isfinite.ptr(), value);
        nb::object all = finite ? nb::steal(PyObject_CallMethod(finite, "all", nullptr))
                                : nb::object();
        Py_XDECREF(finite);
        int ok = all.is_valid() ? PyObject_IsTrue(all.ptr()) : 1;
        if (ok < 0 || !all.is_valid()) {
            PyErr_Clear();
            continue;
        }
        if (!ok) return name;
    }
    if (PyErr_Occurred()) tt::throw_error();
    return nb::object();
}

// ValueError("<where>: the constant is nan, from placeholder `W`. ...") when
// `poly`, the polynomial of `expr`, holds a number that is not finite.
// `where()` gives "In objective" or "In constraint `c` forall={'i': 0}",
// asked for only then.
template <typename Where>
inline void check(nb::handle poly, Where&& where, nb::handle expr, nb::handle data) {
    nb::object what = tt::non_finite_text(poly);
    if (!what.is_valid()) return;
    nb::object place = where();
    nb::object name = non_finite_placeholder(expr, data);
    if (name.is_valid())
        tt::raise_format(PyExc_ValueError,
                         "%U: %U, from placeholder `%U`. Coefficients and constants must be "
                         "finite numbers.",
                         place.ptr(), what.ptr(), name.ptr());
    tt::raise_format(PyExc_ValueError,
                     "%U: %U. Coefficients and constants must be finite numbers.", place.ptr(),
                     what.ptr());
}

}  // namespace finite_output
