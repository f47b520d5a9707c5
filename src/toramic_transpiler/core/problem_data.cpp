// ProblemData: the instance data of one compilation as substitution reads it
// (numpy arrays and ragged lists by placeholder name, fixed variable values,
// the current element values) with its value and length queries.
#include <tt/tt.hpp>

#include <cstring>
#include <vector>

namespace {

// `np`, `typ`, `raise_type_error` and `SubstituteError` are read from the
// module's namespace at call time.
using tt::global;

// numpy's own array constructor, and what makes a list of plain numbers
// without it; kept from the first load (numpy is not reloaded).
struct NumpyHandles {
    PyObject* array = nullptr;
    PyObject* empty = nullptr;
    PyObject* int64 = nullptr;
    PyObject* float64 = nullptr;
    PyObject* ndarray = nullptr;
};
NumpyHandles numpy_handles;

// ---------------------------------------------------------------- algorithms

// np.array(value) for a non-empty exact list of exact ints within 64 bits,
// or of exact floats: numpy makes an int64 (float64) array of them, which is
// filled here directly. An invalid object for anything else.
nb::object plain_list_array(PyObject* value) {
    const NumpyHandles& np = numpy_handles;
    if (!np.empty || !PyList_CheckExact(value)) return nb::object();
    Py_ssize_t n = PyList_GET_SIZE(value);
    if (n == 0) return nb::object();
    PyTypeObject* kind = Py_TYPE(PyList_GET_ITEM(value, 0));
    if (kind != &PyLong_Type && kind != &PyFloat_Type) return nb::object();
    // No Python code runs while the items are read: the list stays as it is.
    std::vector<int64_t> cells((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(value, i);
        if (Py_TYPE(item) != kind) return nb::object();
        if (kind == &PyFloat_Type) {
            double d = PyFloat_AS_DOUBLE(item);
            std::memcpy(&cells[(size_t)i], &d, sizeof d);
            continue;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow) return nb::object();
        cells[(size_t)i] = v;
    }
    nb::object length = tt::owned(PyLong_FromSsize_t(n));
    PyObject* argv[] = {length.ptr(), kind == &PyLong_Type ? np.int64 : np.float64};
    nb::object made = tt::owned(PyObject_Vectorcall(np.empty, argv, 2, nullptr));
    if ((PyObject*)Py_TYPE(made.ptr()) != np.ndarray) return nb::object();
    Py_buffer view;
    tt::check_int(PyObject_GetBuffer(made.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    bool fits = view.len == (Py_ssize_t)(n * 8);
    if (fits) std::memcpy(view.buf, cells.data(), (size_t)n * 8);
    PyBuffer_Release(&view);
    return fits ? made : nb::object();
}

// Stores np.array(value) under `key` in `tensor`, or the value itself in
// `jagged` when numpy refuses it with a value error (ragged nested lists).
void convert_value(nb::handle array, PyObject* tensor, PyObject* jagged,
                   PyObject* key, PyObject* value) {
    if (array.ptr() == numpy_handles.array) {
        nb::object made = plain_list_array(value);
        if (made.is_valid()) {
            tt::set_item(tensor, key, made);
            return;
        }
    }
    PyObject* converted = PyObject_CallOneArg(array.ptr(), value);
    if (converted) {
        nb::object held = nb::steal(converted);
        tt::set_item(tensor, key, converted);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) tt::throw_error();
    PyErr_Clear();
    tt::set_item(jagged, key, value);
}

// dict[str, dict[tuple[int, ...], typ.Union[float, int]]], built afresh.
nb::object fixed_vars_annotation() {
    nb::object typing = global(TT_STR("typ"));
    nb::object union_ = tt::getattr(typing, TT_STR("Union"));
    nb::object number = tt::owned(PyObject_GetItem(
        union_.ptr(), nb::make_tuple(nb::handle((PyObject*)&PyFloat_Type),
                                     nb::handle((PyObject*)&PyLong_Type))
                          .ptr()));
    nb::object subscripts = tt::owned(PyObject_GetItem(
        (PyObject*)&PyTuple_Type,
        nb::make_tuple(nb::handle((PyObject*)&PyLong_Type),
                       nb::handle(Py_Ellipsis))
            .ptr()));
    nb::object values = tt::owned(PyObject_GetItem(
        (PyObject*)&PyDict_Type, nb::make_tuple(subscripts, number).ptr()));
    return tt::owned(PyObject_GetItem(
        (PyObject*)&PyDict_Type,
        nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), values).ptr()));
}

void init(nb::handle self, nb::handle problem_data, nb::handle fixed_vars,
          nb::handle ph_names, nb::handle indices) {
    PyObject* data = problem_data.ptr();

    // The placeholders first, in list order; all must be there before
    // anything is converted.
    nb::dict kept;
    for (tt::SequenceWalk walk(ph_names); walk.next(0);) {
        nb::handle name = walk.item();
        nb::object value =
            nb::borrow(PyDict_GetItemWithError(data, name.ptr()));
        if (!value.is_valid()) {
            if (PyErr_Occurred()) tt::throw_error();
            nb::object text = tt::owned(PyObject_Format(name.ptr(), nullptr));
            tt::raise_format(PyExc_ValueError,
                             "Placeholder `%U` is needed in problem_data.",
                             text.ptr());
        }
        tt::set_item(kept, name, value);
    }
    // Then every other string key, in the instance's order.
    {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(data, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) continue;
            nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
            if (!PyDict_SetDefault(kept.ptr(), key, value)) tt::throw_error();
        }
    }

    // One conversion per kept key, in the kept order. A repeated placeholder
    // name would convert the same value again to the same effect.
    nb::object array = tt::getattr(global(TT_STR("np")), TT_STR("array"));
    nb::dict tensor, jagged;
    {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kept.ptr(), &pos, &key, &value))
            convert_value(array, tensor.ptr(), jagged.ptr(), key, value);
    }

    nb::object check = global(TT_STR("raise_type_error"));
    nb::object name = tt::from_utf8("fixed_vars");
    tt::call(check, name, fixed_vars, fixed_vars_annotation());

    tt::setattr(self, TT_STR("tensor_data"), tensor);
    tt::setattr(self, TT_STR("jagged_data"), jagged);
    tt::setattr(self, TT_STR("fixed_variables"), fixed_vars);
    tt::setattr(self, TT_STR("indices"),
                indices.is_none() ? nb::object(nb::dict()) : nb::borrow(indices));
}

// The stored array under `name`, or an invalid object when `tensor_data`
// does not hold the name: one lookup for an exact dict.
nb::object tensor_entry(nb::handle self, nb::handle name) {
    nb::object tensor = tt::getattr(self, TT_STR("tensor_data"));
    if (PyDict_CheckExact(tensor.ptr())) {
        PyObject* found = PyDict_GetItemWithError(tensor.ptr(), name.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) tt::throw_error();
        return nb::object();
    }
    int present = PySequence_Contains(tensor.ptr(), name.ptr());
    tt::check_int(present);
    if (!present) return nb::object();
    return tt::owned(PyObject_GetItem(tensor.ptr(), name.ptr()));
}

// jagged_data[name][s0][s1]..., one subscript at a time.
nb::object follow_jagged(nb::handle self, nb::handle name,
                         nb::handle subscripts) {
    nb::object jagged = tt::getattr(self, TT_STR("jagged_data"));
    nb::object value = tt::owned(PyObject_GetItem(jagged.ptr(), name.ptr()));
    PyObject* subs = subscripts.ptr();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(subs); ++i)
        value = tt::owned(PyObject_GetItem(value.ptr(), PyTuple_GET_ITEM(subs, i)));
    return value;
}

nb::object get_value(nb::handle self, nb::handle uuid, nb::handle subscripts) {
    nb::object array = tensor_entry(self, uuid);
    if (array.is_valid())
        return tt::owned(PyObject_GetItem(array.ptr(), subscripts.ptr()));
    return follow_jagged(self, uuid, subscripts);
}

// shape[axis], indexing an exact tuple directly when the axis is in range.
nb::object axis_length(nb::handle shape, nb::handle axis) {
    if (PyTuple_CheckExact(shape.ptr())) {
        int overflow = 0;
        long index = PyLong_AsLongAndOverflow(axis.ptr(), &overflow);
        Py_ssize_t n = PyTuple_GET_SIZE(shape.ptr());
        if (!overflow) {
            if (index < 0) index += n;
            if (index >= 0 && index < n)
                return nb::borrow(PyTuple_GET_ITEM(shape.ptr(), index));
        }
    }
    return tt::owned(PyObject_GetItem(shape.ptr(), axis.ptr()));
}

nb::object get_length(nb::handle self, nb::handle name, nb::handle subscripts,
                      nb::handle axis) {
    nb::object array = tensor_entry(self, name);
    if (array.is_valid()) {
        nb::object part =
            tt::owned(PyObject_GetItem(array.ptr(), subscripts.ptr()));
        return axis_length(tt::getattr(part, TT_STR("shape")), axis);
    }
    if (tt::truth(axis)) {
        nb::object message = tt::owned(PyUnicode_FromFormat(
            "JaggedArray can not get length of axis %S", axis.ptr()));
        tt::raise_with(global(TT_STR("SubstituteError")), message);
    }
    nb::object value = follow_jagged(self, name, subscripts);
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) tt::throw_error();
    return tt::owned(PyLong_FromSsize_t(n));
}

// A failed lookup, as SubstituteError("IndexError: ..." or "KeyError: ...")
// with the caught error as its cause; any other error is left as it is.
[[noreturn]] void convert_lookup_error() {
    nb::object caught = nb::steal(PyErr_GetRaisedException());
    const char* prefix = nullptr;
    if (PyErr_GivenExceptionMatches(caught.ptr(), PyExc_IndexError))
        prefix = "IndexError: ";
    else if (PyErr_GivenExceptionMatches(caught.ptr(), PyExc_KeyError))
        prefix = "KeyError: ";
    if (!prefix) {
        PyErr_SetRaisedException(caught.release().ptr());
        tt::throw_error();
    }
    tt::raise_while_handling(
        global(TT_STR("SubstituteError")), caught.release().ptr(),
        [&](nb::handle inner) {
            return tt::owned(PyUnicode_FromFormat("%s%S", prefix, inner.ptr()));
        },
        /*as_cause=*/true);
}

template <typename Query>
nb::object guarded(Query query) {
    try {
        return query();
    } catch (tt::error_already_set&) {
    } catch (nb::python_error& e) {
        e.restore();
    }
    convert_lookup_error();
}

// ------------------------------------------------------------ entry points

void init_entry(nb::handle self, nb::handle problem_data,
                nb::handle fixed_vars, nb::handle ph_names,
                nb::handle indices) {
    tt::check_dict_arg(problem_data, "problem_data");
    tt::check_dict_arg(fixed_vars, "fixed_vars");
    tt::check_list_arg(ph_names, "ph_names");
    tt::check_dict_arg(indices, "indices", true);
    init(self, problem_data, fixed_vars, ph_names, indices);
}

nb::object get_value_entry(nb::handle self, nb::handle uuid,
                           nb::handle subscripts) {
    tt::check_arg(uuid, &PyUnicode_Type, "uuid");
    tt::check_arg(subscripts, &PyTuple_Type, "subscripts");
    return guarded([&] { return get_value(self, uuid, subscripts); });
}

nb::object get_length_entry(nb::handle self, nb::handle name,
                            nb::handle subscripts, nb::handle axis) {
    tt::check_arg(name, &PyUnicode_Type, "name");
    tt::check_arg(subscripts, &PyTuple_Type, "subscripts");
    tt::check_arg(axis, &PyLong_Type, "axis");
    nb::object length =
        guarded([&] { return get_length(self, name, subscripts, axis); });
    tt::check_result(length, &PyLong_Type, "int");
    return length;
}

constexpr const char* kClassDoc =
    "Instance data of one compilation, in the form substitution reads it.\n"
    "\n"
    "The constructor validates the user's input and converts it into valid\n"
    "instance data.\n"
    "\n"
    "Attributes:\n"
    "    tensor_data (dict[str, np.ndarray]): values converted into numpy\n"
    "        arrays, by placeholder name\n"
    "    jagged_data (dict[str, typ.Any]): values numpy cannot make into an\n"
    "        array (ragged nested lists), unconverted, by placeholder name\n"
    "    fixed_variables (dict[str, dict[tuple[int, ...], float | int]]):\n"
    "        fixed values of decision variables, by name and subscripts\n"
    "    indices (dict[str, int]): current value of each element, by name";

constexpr const char* kInitDoc =
    "Validate and convert the instance data.\n"
    "\n"
    "Args:\n"
    "    problem_data (dict): instance data, placeholder name to value\n"
    "    fixed_vars (dict): fixed values, decision-variable name to a dict\n"
    "        from subscript tuple to value\n"
    "    ph_names (list[str]): names of the placeholders the problem uses\n"
    "    indices (typ.Optional[dict]): current element values; a new empty\n"
    "        dict when None\n"
    "\n"
    "Raises:\n"
    "    ValueError: if a placeholder of ph_names has no value in\n"
    "        problem_data\n"
    "    TypeError: if fixed_vars does not have the expected shape";

constexpr const char* kGetValueDoc =
    "Get the part of a placeholder's value that the subscripts select.\n"
    "\n"
    "Args:\n"
    "    uuid (str): placeholder name\n"
    "    subscripts (tuple[int, ...]): subscripts, () for the whole value\n"
    "\n"
    "Raises:\n"
    "    SubstituteError: if the name or a subscript is not found\n"
    "\n"
    "Returns:\n"
    "    float: the selected value (a numpy scalar or array, or an item of\n"
    "        a ragged list)";

constexpr const char* kGetLengthDoc =
    "Get the length along an axis of the part the subscripts select.\n"
    "\n"
    "Args:\n"
    "    name (str): placeholder name\n"
    "    subscripts (tuple[int, ...]): subscripts, () for the whole value\n"
    "    axis (int): axis of the selected part (only 0 for a ragged list)\n"
    "\n"
    "Raises:\n"
    "    SubstituteError: if the name, a subscript or the axis is not found\n"
    "\n"
    "Returns:\n"
    "    int: the length";

}  // namespace

TT_MODULE(problem_data, m) {
    m.attr("typ") = tt::import("typing");
    m.attr("tq") = tt::import("toramic");
    m.attr("np") = tt::import("numpy");
    if (!numpy_handles.array) {
        // numpy's constructor as numpy defines it (np.array may be replaced
        // before this loads), and the dtypes it gives lists of Python ints
        // and floats: when they are not int64 and float64, or numpy is laid
        // out otherwise, every list goes to np.array.
        PyObject* raw = PyImport_ImportModule("numpy._core.multiarray");
        if (!raw) PyErr_Clear();
        nb::object multiarray = nb::steal(raw);
        nb::object np = m.attr("np");
        if (multiarray.is_valid() && nb::hasattr(multiarray, "array") &&
            multiarray.attr("array").is(np.attr("array"))) {
            nb::object array = multiarray.attr("array");
            nb::object ints = array(nb::make_tuple(1, 2)).attr("dtype");
            nb::object floats = array(nb::make_tuple(1.5)).attr("dtype");
            nb::object int64 = np.attr("dtype")(np.attr("int64"));
            nb::object float64 = np.attr("dtype")(np.attr("float64"));
            numpy_handles.array = array.inc_ref().ptr();
            if (ints.is(int64) && floats.is(float64)) {
                numpy_handles.int64 = int64.inc_ref().ptr();
                numpy_handles.float64 = float64.inc_ref().ptr();
                numpy_handles.empty = multiarray.attr("empty").inc_ref().ptr();
                numpy_handles.ndarray = multiarray.attr("ndarray").inc_ref().ptr();
            }
        }
    }
    tt::bind_from(m, "toramic_transpiler.utils.type_guard", "raise_type_error");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");

    tt::ClassBuilder cls(m, "ProblemData");
    cls.attr("__doc__", nb::str(kClassDoc));
    cls.def<init_entry>("__init__",
                        {{"self"},
                         {"problem_data", "dict"},
                         {"fixed_vars", "dict"},
                         {"ph_names", "list[str]"},
                         {"indices", "typ.Optional[dict]", Py_None}},
                        {.returns = "None", .doc = kInitDoc});
    cls.def<get_value_entry>(
        "get_value",
        {{"self"}, {"uuid", "str"}, {"subscripts", "tuple[int, ...]"}},
        {.returns = "float", .doc = kGetValueDoc});
    cls.def<get_length_entry>("get_length",
                              {{"self"},
                               {"name", "str"},
                               {"subscripts", "tuple[int, ...]"},
                               {"axis", "int"}},
                              {.returns = "int", .doc = kGetLengthDoc});
    m.attr("ProblemData") = cls.make();
}
