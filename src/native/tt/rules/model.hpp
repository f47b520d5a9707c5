// What the compile side demands of a model, shared by the substitution (both
// paths), the shape walk and the fixed-value checks: sizes are whole numbers
// of 0 or more, subscripts whole numbers within the shape, an element is
// bound only inside its sum, product or forall, outputs are finite.
#pragma once

#include "../binding/base.hpp"
#include "mistakes.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace tt {

// A value as a message shows it: numpy scalars as the Python number they hold.
inline nb::object shown(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v)) return nb::borrow(value);
    if (PyFloat_Check(v)) return owned(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
    PyObject* item = nullptr;
    if (!PyType_IsSubtype(Py_TYPE(v), &PyType_Type) &&
        _PyObject_LookupAttr(v, TT_STR("item"), &item) > 0 && item) {
        nb::object method = nb::steal(item);
        PyObject* got = PyObject_CallNoArgs(method.ptr());
        if (got) return nb::steal(got);
    }
    PyErr_Clear();
    return nb::borrow(value);
}

// "x[1, 2]" for an element of decision variable x, or "x" for a scalar one.
inline nb::object element_text(nb::handle name, nb::handle subscripts) {
    Py_ssize_t n = PyTuple_GET_SIZE(subscripts.ptr());
    if (n == 0) return str(name);
    nb::object texts = owned(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyList_SET_ITEM(texts.ptr(), k, str(PyTuple_GET_ITEM(subscripts.ptr(), k)).release().ptr());
    nb::object joined = owned(PyUnicode_Join(nb::str(", ").ptr(), texts.ptr()));
    return owned(PyUnicode_FromFormat("%S[%U]", name.ptr(), joined.ptr()));
}

// A tuple of shown values.
inline nb::object shown_tuple(nb::handle values) {
    Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    nb::object out = owned(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyTuple_SET_ITEM(out.ptr(), k, shown(PyTuple_GET_ITEM(values.ptr(), k)).release().ptr());
    return out;
}

// int(value) when `value` is a whole number (1.0 is one), else an invalid
// object. Values int() refuses by type fail with the interpreter's error; a
// NaN or an infinity is no whole number.
inline nb::object whole_number(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return nb::borrow(value);
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d) || d != std::trunc(d)) return nb::object();
        return owned(PyLong_FromDouble(d));
    }
    PyObject* converted = PyNumber_Long(v);
    if (!converted) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object result = nb::steal(converted);
    if (PyLong_Check(v)) return result;
    int same = PyObject_RichCompareBool(result.ptr(), v, Py_EQ);
    check_int(same);
    return same ? result : nb::object();
}

// The size of one axis of decision variable `label`, from the constant of
// its shape entry `entry`: a whole number of 0 or more, else ValueError
// naming the variable and the entry (a placeholder, say) or the value.
inline nb::object checked_size(nb::handle label, Py_ssize_t axis, nb::handle entry,
                               bool entry_is_number, nb::handle constant) {
    nb::object size = whole_number(constant);
    if (size.is_valid()) {
        int negative = PyObject_RichCompareBool(size.ptr(), nb::int_(0).ptr(), Py_LT);
        check_int(negative);
        if (!negative) return size;
    }
    nb::object value = shown(constant);
    if (entry_is_number)
        raise_format(PyExc_ValueError,
                     "The size of axis %zd of `%S` is %R; a size must be a whole number, "
                     "0 or more.",
                     axis, label.ptr(), value.ptr());
    raise_format(PyExc_ValueError,
                 "The size of axis %zd of `%S` is %R (from `%S`); a size must be a whole "
                 "number, 0 or more.",
                 axis, label.ptr(), value.ptr(), entry.ptr());
}

// Whether a tuple of int subscripts lies within `sizes` (a tuple of ints, or
// None for an axis of any size): as many subscripts as axes, 0 <= s < size.
inline bool within_shape(nb::handle subscripts, nb::handle sizes) {
    Py_ssize_t n = PyTuple_GET_SIZE(subscripts.ptr());
    if (n != PyTuple_GET_SIZE(sizes.ptr())) return false;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* size = PyTuple_GET_ITEM(sizes.ptr(), k);
        if (size == Py_None) continue;
        PyObject* s = PyTuple_GET_ITEM(subscripts.ptr(), k);
        int below = PyObject_RichCompareBool(s, nb::int_(0).ptr(), Py_LT);
        check_int(below);
        int beyond = PyObject_RichCompareBool(s, size, Py_GE);
        check_int(beyond);
        if (below || beyond) return false;
    }
    return true;
}

// "The subscript (4,) of x is outside its shape (4,)."
inline nb::object outside_shape_text(nb::handle label, nb::handle subscripts, nb::handle sizes) {
    return owned(PyUnicode_FromFormat("The subscript %R of %S is outside its shape %R.",
                                      subscripts.ptr(), label.ptr(), sizes.ptr()));
}

// "The subscript (1.5,) of x is not made of whole numbers."
inline nb::object not_whole_text(nb::handle label, nb::handle values) {
    nb::object values_shown = shown_tuple(values);
    return owned(PyUnicode_FromFormat("The subscript %R of %S is not made of whole numbers.",
                                      values_shown.ptr(), label.ptr()));
}

// The message of an element read outside every binding.
inline nb::object unbound_element_text(nb::handle name) {
    return owned(PyUnicode_FromFormat(
        "Element `%S` is used outside every sum and forall that runs over it.", name.ptr()));
}

}  // namespace tt

namespace tt {

// The sizes of a decision-variable node's shape, a tuple with an int (or
// None, for an entry that is None) per entry. `constant(entry)` gives an
// entry's substituted constant; `is_number(entry)` tells a literal entry,
// which a message shows by its value alone.
template <typename Constant, typename IsNumber>
inline nb::object shape_sizes(nb::handle variable, Constant&& constant, IsNumber&& is_number) {
    nb::object label = getattr(variable, TT_STR("name"));
    nb::object shape = owned(PySequence_Tuple(getattr(variable, TT_STR("shape")).ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(shape.ptr());
    nb::object sizes = owned(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::handle entry = PyTuple_GET_ITEM(shape.ptr(), k);
        nb::object size = entry.is_none()
                              ? nb::none()
                              : checked_size(label, k, entry, is_number(entry), constant(entry));
        PyTuple_SET_ITEM(sizes.ptr(), k, size.release().ptr());
    }
    return sizes;
}

}  // namespace tt

namespace tt {

// An element's value exists only inside the sum, product or forall that
// binds it. This keeps what `indices` (problem_data.indices) held under each
// name before its first binding and puts it back when the binding ends, or
// removes the name, on success and on failure alike. The error that is
// leaving stays the one that leaves.
class SavedBindings {
public:
    explicit SavedBindings(nb::handle indices) : indices_(nb::borrow(indices)) {}
    SavedBindings(const SavedBindings&) = delete;
    SavedBindings& operator=(const SavedBindings&) = delete;
    ~SavedBindings() { restore(); }

    // Before the first binding of `name`.
    void remember(nb::handle name) {
        for (auto& entry : saved_)
            if (entry.first.ptr() == name.ptr()) return;
        nb::object old;
        if (PyDict_CheckExact(indices_.ptr())) {
            PyObject* found = PyDict_GetItemWithError(indices_.ptr(), name.ptr());
            if (!found && PyErr_Occurred()) throw_error();
            old = nb::borrow(found);
        } else {
            PyObject* found = PyObject_GetItem(indices_.ptr(), name.ptr());
            if (!found) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
                PyErr_Clear();
            }
            old = nb::steal(found);
        }
        saved_.emplace_back(nb::borrow(name), std::move(old));
    }

    // Puts everything back, latest binding first; never raises.
    void restore() {
        if (saved_.empty()) return;
        PyObject* pending = PyErr_GetRaisedException();
        for (size_t k = saved_.size(); k-- > 0;) {
            auto& [name, old] = saved_[k];
            int rc = old.is_valid() ? PyObject_SetItem(indices_.ptr(), name.ptr(), old.ptr())
                                    : PyObject_DelItem(indices_.ptr(), name.ptr());
            if (rc < 0) PyErr_Clear();
        }
        saved_.clear();
        PyErr_SetRaisedException(pending);
    }

private:
    nb::object indices_;
    std::vector<std::pair<nb::object, nb::object>> saved_;
};

}  // namespace tt

namespace tt {

// Whether a number of a polynomial is finite. Ints, floats and complex
// numbers are read directly; another number (a numpy float32, a Decimal)
// by comparing it with itself and with the infinities; what cannot be told
// so (an array) counts as finite.
// Types whose every instance is a whole number (numpy's integers, found
// once per type through numbers.Integral), remembered.
inline bool always_finite_type(PyTypeObject* type) {
    static std::vector<std::pair<PyTypeObject*, bool>> known;
    for (auto& [t, finite] : known)
        if (t == type) return finite;
    static nb::handle integral;
    int r = PyObject_IsSubclass((PyObject*)type,
                                detail::cached_attr(integral, "numbers", "Integral").ptr());
    if (r < 0) PyErr_Clear();
    bool finite = r == 1;
    // Held for good: the verdict is kept by the type's address.
    Py_INCREF(type);
    known.emplace_back(type, finite);
    return finite;
}

inline bool is_finite_number(PyObject* v) {
    if (PyLong_Check(v)) return true;
    if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
    if (PyComplex_Check(v)) {
        Py_complex c = PyComplex_AsCComplex(v);
        return std::isfinite(c.real) && std::isfinite(c.imag);
    }
    if (always_finite_type(Py_TYPE(v))) return true;
    auto holds = [&](PyObject* other) {
        PyObject* r = PyObject_RichCompare(v, other, Py_EQ);
        int t = r ? PyObject_IsTrue(r) : -1;
        Py_XDECREF(r);
        if (t < 0) PyErr_Clear();
        return t;
    };
    if (holds(v) == 0) return false;
    nb::object inf = owned(PyFloat_FromDouble(HUGE_VAL));
    nb::object minus_inf = owned(PyFloat_FromDouble(-HUGE_VAL));
    return holds(inf.ptr()) != 1 && holds(minus_inf.ptr()) != 1;
}

// "an array" (of one axis or more), "a list" or "a tuple" for what stands
// where a number of a polynomial belongs, or nullptr for anything else.
inline const char* not_a_number(PyObject* v) {
    if (PyList_Check(v)) return "a list";
    if (PyTuple_Check(v)) return "a tuple";
    static nb::handle ndarray;
    if (!is_instance(v, detail::cached_attr(ndarray, "numpy", "ndarray"))) return nullptr;
    PyObject* ndim = PyObject_GetAttrString(v, "ndim");
    long n = ndim ? PyLong_AsLong(ndim) : -1;
    Py_XDECREF(ndim);
    if (n == -1) PyErr_Clear();
    return n != 0 ? "an array" : nullptr;
}

// "the constant is nan" or "the coefficient of (0, 3) is inf" for the first
// number of `poly` that is not finite (its constant first), or "the
// constant is an array" for one that is no number (`*array` then set), or
// an invalid object when all are finite numbers.
inline nb::object non_finite_text(nb::handle poly, bool* array = nullptr) {
    auto odd = [&](PyObject* v) -> const char* {
        if (PyLong_Check(v) || (PyFloat_Check(v) && std::isfinite(PyFloat_AS_DOUBLE(v))))
            return nullptr;
        if (!PyFloat_Check(v) && !always_finite_type(Py_TYPE(v)))
            if (const char* what = not_a_number(v)) return what;
        return is_finite_number(v) ? nullptr : "";
    };
    auto text = [&](const char* what, nb::object head, PyObject* v) {
        if (*what) {
            if (array) *array = true;
            return owned(PyUnicode_FromFormat("%U %s", head.ptr(), what));
        }
        return owned(PyUnicode_FromFormat("%U %R", head.ptr(), shown(v).ptr()));
    };
    nb::object constant = getattr(poly, TT_STR("constant"));
    if (const char* what = odd(constant.ptr()))
        return text(what, from_utf8("the constant is"), constant.ptr());
    nb::object coeff = getattr(poly, TT_STR("coeff"));
    if (!PyDict_Check(coeff.ptr())) return nb::object();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(coeff.ptr(), &pos, &key, &value)) {
        if (PyFloat_CheckExact(value) && std::isfinite(PyFloat_AS_DOUBLE(value))) continue;
        if (const char* what = odd(value))
            return text(what, owned(PyUnicode_FromFormat("the coefficient of %R is", key)),
                        value);
    }
    return nb::object();
}

}  // namespace tt
