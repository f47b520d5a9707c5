// Instance data that does not fit the placeholders a model uses (another
// number of axes than declared, values that are not numbers) is refused with
// a ValueError before anything is substituted: substituted, it would give
// polynomials whose coefficients are arrays or text.
#pragma once

#include <tt/tt.hpp>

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
    nb::object result = tt::check(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyTuple_SET_ITEM(result.ptr(), k,
                         tt::check(PyLong_FromSsize_t(index[(size_t)k])).release().ptr());
    return result;
}

[[noreturn]] inline void refuse_values(nb::handle name, nb::handle what) {
    tt::raise_format(PyExc_ValueError,
                     "Placeholder `%S` has %U in problem_data, but the model needs numbers.",
                     name.ptr(), what.ptr());
}

// Refuses an array whose items are not all numbers: text, dates, or an
// object array holding None, text or nested sequences.
inline void check_values(nb::handle name, nb::handle array, const NumpyTypes& np) {
    nb::object dtype = tt::getattr(array, TT_STR("dtype"));
    Py_UCS4 kind = dtype_kind(dtype);
    if (numeric_kind(kind)) return;
    if (!tt::truth(tt::getattr(array, TT_STR("size")))) return;
    if (kind != 'O') {
        nb::object what;
        if (kind == 'U' || kind == 'S')
            what = tt::from_utf8("text");
        else if (kind == 'M')
            what = tt::from_utf8("dates");
        else if (kind == 'm')
            what = tt::from_utf8("time spans");
        else
            what = tt::check(PyUnicode_FromFormat("values of type %S", dtype.ptr()));
        refuse_values(name, what);
    }
    // A tuple whatever an array subclass's `shape` gives: it is indexed directly.
    nb::object shape = tt::check(PySequence_Tuple(tt::getattr(array, TT_STR("shape")).ptr()));
    nb::object items = tt::check(PyObject_GetIter(tt::getattr(array, TT_STR("flat")).ptr()));
    Py_ssize_t pos = 0;
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        nb::object item = nb::steal(raw);
        if (!is_number(item, np)) {
            nb::object what;
            if (PyTuple_GET_SIZE(shape.ptr()) == 0)
                what = tt::check(PyUnicode_FromFormat("the value %R", item.ptr()));
            else
                what = tt::check(PyUnicode_FromFormat("the value %R at %R", item.ptr(),
                                                      position(pos, shape).ptr()));
            refuse_values(name, what);
        }
        ++pos;
    }
    if (PyErr_Occurred()) tt::throw_error();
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
        if (present) value = tt::check(PyObject_GetItem(tensor.ptr(), name.ptr()));
    }
    if (!value.is_valid() || !tt::is_instance(value, np.ndarray)) return nb::object();
    return value;
}

inline void extend(nb::handle list, nb::handle items) {
    nb::object it = tt::check(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        tt::check_int(PyList_Append(list.ptr(), item.ptr()));
    }
    if (PyErr_Occurred()) tt::throw_error();
}

// The nodes of class `name` in the forall clauses (ranges and conditions)
// of every constraint and penalty, which the walks of the converted problem
// leave out.
inline nb::object forall_nodes(nb::handle problem, PyObject* name) {
    nb::object placeholder = tt::getattr(
        tt::import("toramic_transpiler.core.substitute.substitutable_expr"), name);
    nb::object is_placeholder = tt::getattr(placeholder, TT_STR("__instancecheck__"));
    nb::object found = tt::check(PyList_New(0));
    for (PyObject* field : {TT_STR("constraints"), TT_STR("penalties")}) {
        nb::object records = tt::call_method(tt::getattr(problem, field), TT_STR("values"));
        nb::object it = tt::check(PyObject_GetIter(records.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object record = nb::steal(raw);
            nb::object clauses =
                tt::check(PyObject_GetIter(tt::getattr(record, TT_STR("forall")).ptr()));
            while (PyObject* raw_clause = PyIter_Next(clauses.ptr())) {
                nb::object clause = nb::steal(raw_clause);
                nb::object element = tt::check(PySequence_GetItem(clause.ptr(), 0));
                nb::object condition = tt::check(PySequence_GetItem(clause.ptr(), 1));
                extend(found, tt::call_method(element, TT_STR("extract_type"), placeholder));
                if (!condition.is_none())
                    extend(found, tt::call_method(condition, TT_STR("extract_expr"),
                                                  is_placeholder));
            }
            if (PyErr_Occurred()) tt::throw_error();
        }
        if (PyErr_Occurred()) tt::throw_error();
    }
    return found;
}

// The placeholder nodes of the forall clauses: the problem data is not
// built from their names, but the forall expansion reads them all the same.
inline nb::object forall_placeholders(nb::handle problem) {
    return forall_nodes(problem, TT_STR("Placeholder"));
}

// Every placeholder node of `ph_vars` and of the problem's forall clauses
// against its array in `data`: the array's number of axes must be the
// node's `ndim` (an empty array, whose inner axes numpy cannot know, may
// have fewer), and its items numbers. The items of an array are looked at
// once, whatever the number of its uses.
inline void check_fit(nb::handle problem, nb::handle ph_vars, nb::handle data) {
    nb::object numpy = tt::import("numpy");
    NumpyTypes np{tt::getattr(numpy, TT_STR("ndarray")),
                  tt::getattr(numpy, TT_STR("generic"))};
    nb::object tensor = tt::getattr(data, TT_STR("tensor_data"));
    nb::object used = tt::check(PySequence_List(ph_vars.ptr()));
    extend(used, forall_placeholders(problem));
    nb::dict values_checked;
    nb::object nodes = tt::check(PyObject_GetIter(used.ptr()));
    while (PyObject* raw = PyIter_Next(nodes.ptr())) {
        nb::object node = nb::steal(raw);
        nb::object name = tt::getattr(node, TT_STR("name"));
        nb::object array = array_of(tensor, name, np);
        if (!array.is_valid()) continue;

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
        if (seen) continue;
        check_values(name, array, np);
        tt::check_int(PyDict_SetItem(values_checked.ptr(), name.ptr(), Py_None));
    }
    if (PyErr_Occurred()) tt::throw_error();
}

}  // namespace placeholder_data
