// IndexMap: the numbering of the concrete decision variables of a compilation,
// one index per label and subscript tuple, with the bounds of integer and
// continuous variables. IntegerBound: one variable's bounds.
#include <tt/tt.hpp>

#include <climits>

namespace {

nb::handle g_bound_class;  // IntegerBound, module lifetime

// mapping.setdefault(key, {}) for the per-label maps.
nb::object inner_map(nb::handle mapping, nb::handle key) {
    nb::object inner = tt::lookup(mapping, key);
    if (inner.is_valid()) return inner;
    inner = nb::dict();
    tt::check_int(PyObject_SetItem(mapping.ptr(), key.ptr(), inner.ptr()));
    return inner;
}

// ---------------------------------------------------------------- algorithms

bool ints_only(PyObject* tuple) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(tuple, i))) return false;
    return true;
}

// index + 1, read directly for an exact int that fits a long.
nb::object next_index(nb::handle index) {
    if (PyLong_CheckExact(index.ptr())) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
        if (!overflow && value < LONG_MAX) return tt::owned(PyLong_FromLong(value + 1));
    }
    nb::object one = nb::int_(1);
    return tt::owned(PyNumber_Add(index.ptr(), one.ptr()));
}

// The index of (label, subscripts): the one it already has, else `var_num`,
// which then moves on by one.
nb::object allocate(nb::handle self, nb::handle label, nb::handle subscripts) {
    nb::object labels = tt::getattr(self, TT_STR("var_map"));
    nb::object inner = inner_map(labels, label);
    PyObject* map = inner.ptr();
    if (PyDict_CheckExact(map) && ints_only(subscripts.ptr())) {
        // The key is hashed once for the lookup and the store (an int
        // tuple's hash is the same every time).
        Py_hash_t hash = PyObject_Hash(subscripts.ptr());
        if (hash == -1) tt::throw_error();
        PyObject* found = _PyDict_GetItem_KnownHash(map, subscripts.ptr(), hash);
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) tt::throw_error();
        nb::object index = tt::getattr(self, TT_STR("var_num"));
        nb::object next = next_index(index);
        tt::check_int(_PyDict_SetItem_KnownHash(map, subscripts.ptr(), index.ptr(), hash));
        tt::setattr(self, TT_STR("var_num"), next);
        return index;
    }
    nb::object index = tt::lookup(inner, subscripts);
    if (index.is_valid()) return index;
    index = tt::getattr(self, TT_STR("var_num"));
    nb::object next = next_index(index);
    tt::check_int(PyObject_SetItem(map, subscripts.ptr(), index.ptr()));
    tt::setattr(self, TT_STR("var_num"), next);
    return index;
}

// Records the bounds of a pair the first time; a later call for the same
// pair keeps the bounds recorded first.
void record_bound(nb::handle self, PyObject* field, nb::handle label,
                  nb::handle subscripts, nb::handle lower, nb::handle upper) {
    nb::object bounds = tt::getattr(self, field);
    nb::object inner = inner_map(bounds, label);
    int present = PySequence_Contains(inner.ptr(), subscripts.ptr());
    tt::check_int(present);
    if (present) return;
    nb::object bound =
        tt::construct_kw(g_bound_class, TT_NAMES("lower", "upper"), lower, upper);
    tt::check_int(PyObject_SetItem(inner.ptr(), subscripts.ptr(), bound.ptr()));
}

// ------------------------------------------------------------ entry points

void check_pair(nb::handle label, nb::handle subscripts) {
    tt::check_arg(label, &PyUnicode_Type, "label");
    tt::check_arg(subscripts, &PyTuple_Type, "subscripts");
}

nb::object add_variable(nb::handle self, nb::handle label,
                        nb::handle subscripts) {
    check_pair(label, subscripts);
    return allocate(self, label, subscripts);
}

nb::object add_int_variable(nb::handle self, nb::handle label,
                            nb::handle subscripts, nb::handle lower,
                            nb::handle upper) {
    check_pair(label, subscripts);
    nb::object index = allocate(self, label, subscripts);
    record_bound(self, TT_STR("integer_bound"), label, subscripts, lower, upper);
    return index;
}

nb::object add_cont_variable(nb::handle self, nb::handle label,
                             nb::handle subscripts, nb::handle lower,
                             nb::handle upper) {
    check_pair(label, subscripts);
    nb::object index = allocate(self, label, subscripts);
    record_bound(self, TT_STR("continuous_bound"), label, subscripts, lower,
                 upper);
    return index;
}

}  // namespace

TT_MODULE(index_map, m) {
    nb::object dataclass = tt::import("dataclasses").attr("dataclass");

    tt::ClassBuilder index_map(m, "IndexMap");
    index_map.attr(
        "__doc__",
        nb::str("Registry of decision-variable indices: `var_map` maps a label "
                "and a subscript tuple to the variable's index, `var_num` is "
                "the next free index, and `integer_bound` / `continuous_bound` "
                "hold the bounds of integer and continuous variables by label "
                "and subscript tuple.\n\n"
                "Every call for the same label and subscript tuple returns the "
                "same index. A bounded call for a pair that already has bounds "
                "of that kind keeps the bounds recorded first."));
    index_map.field("var_map", "dict[str, dict[tuple[int, ...], int]]")
        .field("var_num", "int")
        .field("integer_bound", "dict[str, dict[tuple[int, ...], IntegerBound]]")
        .field("continuous_bound",
               "dict[str, dict[tuple[int, ...], IntegerBound]]");
    std::vector<tt::Param> pair = {{"self"},
                                   {"label", "str"},
                                   {"subscripts", "tuple[int, ...]"}};
    std::vector<tt::Param> bounded = pair;
    bounded.push_back({"lower", "object"});
    bounded.push_back({"upper", "object"});
    index_map.def<add_variable>(
        "add_variable", pair,
        {.returns = "int",
         .doc = "The index of a binary variable, allocated on first use."});
    index_map.def<add_int_variable>(
        "add_int_variable", bounded,
        {.returns = "int",
         .doc = "The index of an integer variable; records its bounds under "
                "`integer_bound` on first use."});
    index_map.def<add_cont_variable>(
        "add_cont_variable", bounded,
        {.returns = "int",
         .doc = "The index of a continuous variable; records its bounds under "
                "`continuous_bound` on first use."});
    m.attr("IndexMap") = index_map.make_dataclass(dataclass);

    // The continuous bound map holds the same record.
    tt::ClassBuilder bound(m, "IntegerBound");
    bound.attr("__doc__", nb::str("The bounds of one decision variable."));
    bound.field("lower", "object").field("upper", "object");
    nb::object bound_class = bound.make_dataclass(dataclass);
    m.attr("IntegerBound") = bound_class;
    g_bound_class = bound_class.release();
}
