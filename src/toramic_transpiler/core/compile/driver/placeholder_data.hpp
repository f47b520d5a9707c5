// Instance data that does not fit the placeholders a model uses (another
// number of axes than declared, values that are not numbers) is refused with
// a ValueError before anything is substituted: substituted, it would give
// polynomials whose coefficients are arrays or text.
#pragma once

#include <tt/tt.hpp>

#include "../node_classes.hpp"
#include "../records.hpp"

#include <vector>

namespace placeholder_data {

struct NumpyTypes {
    nb::object ndarray, generic;
};

inline Py_ssize_t as_size(nb::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) tt::throw_error();
    return n;
}

// The one-letter kind of a numpy dtype ("f", "O", "U", ...).
inline Py_UCS4 dtype_kind(nb::handle dtype) {
    nb::object kind = tt::getattr(dtype, TT_STR("kind"));
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return 0;
    return PyUnicode_READ_CHAR(kind.ptr(), 0);
}

// Booleans, integers, reals and complex numbers.
inline bool numeric_kind(Py_UCS4 kind) {
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

// An item of an object array that is a single number.
inline bool is_number(nb::handle value, const NumpyTypes& np) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v)) return true;
    if (tt::is_instance(value, np.ndarray)) return false;
    if (tt::is_instance(value, np.generic))
        return numeric_kind(dtype_kind(tt::getattr(value, TT_STR("dtype"))));
    // Other number types (Fraction, Decimal); text and sequences are not.
    return PyNumber_Check(v) && !PySequence_Check(v);
}

// The subscripts of the item at C-order position `pos` of an array of `shape`.
inline nb::object position(Py_ssize_t pos, nb::handle shape) {
    Py_ssize_t n = PyTuple_GET_SIZE(shape.ptr());
    std::vector<Py_ssize_t> index((size_t)n);
    for (Py_ssize_t k = n - 1; k >= 0; --k) {
        Py_ssize_t size = as_size(PyTuple_GET_ITEM(shape.ptr(), k));
        index[(size_t)k] = size ? pos % size : 0;
        pos = size ? pos / size : 0;
    }
    nb::object result = tt::owned(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyTuple_SET_ITEM(result.ptr(), k,
                         tt::owned(PyLong_FromSsize_t(index[(size_t)k])).release().ptr());
    return result;
}

[[noreturn]] inline void refuse_values(nb::handle name, nb::handle what) {
    tt::raise_format(PyExc_ValueError,
                     "Placeholder `%S` has %U in problem_data, but the model needs numbers.",
                     name.ptr(), what.ptr());
}

// What an array holds that is not a number (text, dates, or an object array
// holding None, text or nested sequences), or an invalid object when its
// items are all numbers.
inline nb::object not_numbers(nb::handle array, const NumpyTypes& np) {
    nb::object dtype = tt::getattr(array, TT_STR("dtype"));
    Py_UCS4 kind = dtype_kind(dtype);
    if (numeric_kind(kind)) return nb::object();
    if (!tt::truth(tt::getattr(array, TT_STR("size")))) return nb::object();
    if (kind != 'O') {
        if (kind == 'U' || kind == 'S') return tt::from_utf8("text");
        if (kind == 'M') return tt::from_utf8("dates");
        if (kind == 'm') return tt::from_utf8("time spans");
        return tt::owned(PyUnicode_FromFormat("values of type %S", dtype.ptr()));
    }
    // A tuple whatever an array subclass's `shape` gives: it is indexed directly.
    nb::object shape = tt::owned(PySequence_Tuple(tt::getattr(array, TT_STR("shape")).ptr()));
    nb::object items = tt::owned(PyObject_GetIter(tt::getattr(array, TT_STR("flat")).ptr()));
    Py_ssize_t pos = 0;
    // A raw loop: it ends at the first item that is no number.
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        nb::object item = nb::steal(raw);
        if (!is_number(item, np)) {
            if (PyTuple_GET_SIZE(shape.ptr()) == 0)
                return tt::owned(PyUnicode_FromFormat("the value %R", item.ptr()));
            return tt::owned(PyUnicode_FromFormat("the value %R at %R", item.ptr(),
                                                  position(pos, shape).ptr()));
        }
        ++pos;
    }
    if (PyErr_Occurred()) tt::throw_error();
    return nb::object();
}

// The array that `tensor_data` holds for `name`, or an invalid object (ragged
// data, kept unconverted, is not checked).
inline nb::object array_of(nb::handle tensor, nb::handle name, const NumpyTypes& np) {
    nb::object value;
    if (PyDict_Check(tensor.ptr())) {
        PyObject* found = PyDict_GetItemWithError(tensor.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) tt::throw_error();
        value = nb::borrow(found);
    } else {
        int present = PySequence_Contains(tensor.ptr(), name.ptr());
        tt::check_int(present);
        if (present) value = tt::owned(PyObject_GetItem(tensor.ptr(), name.ptr()));
    }
    if (!value.is_valid() || !tt::is_instance(value, np.ndarray)) return nb::object();
    return value;
}

using tt::list_extend;

// The nodes of class `name` in the forall clauses (ranges and conditions)
// of every constraint and penalty, which the walks of the converted problem
// leave out.
inline nb::object forall_nodes(nb::handle problem, PyObject* name) {
    nb::object cls = node_classes::from_package(name);
    nb::object is_instance = tt::getattr(cls, TT_STR("__instancecheck__"));
    nb::object found = tt::owned(PyList_New(0));
    for (PyObject* field : {TT_STR("constraints"), TT_STR("penalties")})
        records::for_each_clause_of_all(
            tt::getattr(problem, field), [&](nb::handle element, nb::handle condition) {
                list_extend(found, tt::call_method(element, TT_STR("extract_type"), cls));
                if (!condition.is_none())
                    list_extend(found,
                                tt::call_method(condition, TT_STR("extract_expr"), is_instance));
            });
    return found;
}

// The placeholder nodes of the forall clauses: the problem data is not
// built from their names, but the forall expansion reads them all the same.
inline nb::object forall_placeholders(nb::handle problem) {
    return forall_nodes(problem, TT_STR("Placeholder"));
}

// The array lengths (len_at) of the walked expressions and forall clauses.
inline nb::object array_lengths(nb::handle problem) {
    nb::object cls = node_classes::from_package(TT_STR("ArrayLength"));
    nb::object found = tt::owned(PyList_New(0));
    auto add = [&](nb::handle expr) {
        list_extend(found, tt::call_method(expr, TT_STR("extract_type"), cls));
    };
    auto values = [&](PyObject* field) {
        return tt::call_method(tt::getattr(problem, field), TT_STR("values"));
    };
    add(tt::getattr(problem, TT_STR("objective")));
    tt::for_each(values(TT_STR("constraints")), [&](nb::handle constraint) {
        nb::object condition = tt::getattr(constraint, TT_STR("condition"));
        add(tt::getattr(condition, TT_STR("left")));
        add(tt::getattr(condition, TT_STR("right")));
    });
    tt::for_each(values(TT_STR("penalties")), [&](nb::handle penalty) {
        add(tt::getattr(penalty, TT_STR("expression")));
    });
    list_extend(found, forall_nodes(problem, TT_STR("ArrayLength")));
    return found;
}

// Whether the model reads placeholder `name` only through its length: each
// of its `uses` (its placeholder nodes) is the array of a len_at, directly
// or subscripted (len_at(A[i], 0) reads no item of A either).
inline bool read_only_for_length(nb::handle problem, nb::handle uses, nb::handle name) {
    nb::object placeholder = node_classes::from_package(TT_STR("Placeholder"));
    nb::object subscript = node_classes::from_package(TT_STR("Subscript"));
    auto named = [&](nb::handle node) {
        return tt::is_instance(node, placeholder) &&
               tt::equals(tt::getattr(node, TT_STR("name")), name);
    };
    Py_ssize_t all = 0, for_length = 0;
    tt::for_each(uses, [&](nb::handle node) {
        if (named(node)) ++all;
    });
    tt::for_each(array_lengths(problem), [&](nb::handle length) {
        nb::object array = tt::getattr(length, TT_STR("array"));
        if (tt::is_instance(array, subscript)) array = tt::getattr(array, TT_STR("variable"));
        if (named(array)) ++for_length;
    });
    return for_length == all;
}

// Every placeholder node of `ph_vars` and of the problem's forall clauses
// against its array in `data`: the array's number of axes must be the
// node's `ndim` (an empty array, whose inner axes numpy cannot know, may
// have fewer), and its items numbers unless the model reads only its
// lengths. The items of an array are looked at once, whatever the number of
// its uses; the lengths are sought only for an array that fails.
inline void check_fit(nb::handle problem, nb::handle ph_vars, nb::handle data) {
    nb::object numpy = tt::import("numpy");
    NumpyTypes np{tt::getattr(numpy, TT_STR("ndarray")),
                  tt::getattr(numpy, TT_STR("generic"))};
    nb::object tensor = tt::getattr(data, TT_STR("tensor_data"));
    nb::object used = tt::owned(PySequence_List(ph_vars.ptr()));
    list_extend(used, forall_placeholders(problem));
    nb::dict values_checked;
    tt::for_each(used, [&](nb::handle node) {
        nb::object name = tt::getattr(node, TT_STR("name"));
        nb::object array = array_of(tensor, name, np);
        if (!array.is_valid()) return;

        Py_ssize_t declared = as_size(tt::getattr(node, TT_STR("ndim")));
        Py_ssize_t axes = as_size(tt::getattr(array, TT_STR("ndim")));
        bool empty = !tt::truth(tt::getattr(array, TT_STR("size")));
        if (axes != declared && !(empty && axes < declared))
            tt::raise_format(PyExc_ValueError,
                             "Placeholder `%S` has %zd %s in problem_data, but the model "
                             "uses %zd.",
                             name.ptr(), axes, axes == 1 ? "axis" : "axes", declared);

        int seen = PyDict_Contains(values_checked.ptr(), name.ptr());
        tt::check_int(seen);
        if (seen) return;
        // Items a model never reads need not be numbers (city names giving N).
        nb::object what = not_numbers(array, np);
        if (what.is_valid() && !read_only_for_length(problem, used, name))
            refuse_values(name, what);
        tt::set_item(values_checked, name, Py_None);
    });
}

}  // namespace placeholder_data
