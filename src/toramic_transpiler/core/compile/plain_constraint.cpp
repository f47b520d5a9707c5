// convert_to_fixed_vars: recognises a constraint that only fixes one decision
// variable (x[0] == 1, y == c) and returns the value it fixes; anything else,
// or a value outside the variable's domain, is left to substitution.
#include <tt/tt.hpp>

#include "fixed_values.hpp"
#include "node_classes.hpp"

#include <optional>

namespace {

// Module-lifetime references, set once at load.
nb::handle g_array;            // numpy.array

// True when the subtree holds no decision variable and no element: its value
// is then fixed by the instance data alone (an element outside a forall
// would read whatever value was bound last).
bool is_data_only(nb::handle node) {
    if (fixed_values::holds_nothing_else(node)) return true;
    for (PyObject* cls : {TT_STR("DecisionVariable"), TT_STR("Element")}) {
        nb::object found =
            tt::call_method(node, TT_STR("extract_type"), node_classes::from_package(cls));
        Py_ssize_t n = PyObject_Length(found.ptr());
        if (n < 0) tt::throw_error();
        if (n) return false;
    }
    return true;
}

// Clears the error of a number conversion that the data refused (a text, an
// array, not-a-number); any other error propagates.
void clear_conversion_error() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        tt::throw_error();
    PyErr_Clear();
}

// A fixed value is a real scalar: an int or float as it is, a numpy scalar
// or zero-dimensional array as a float.
std::optional<nb::object> as_scalar(nb::handle value) {
    PyObject* raw = value.ptr();
    if (PyLong_CheckExact(raw) || PyFloat_CheckExact(raw)) return nb::borrow(value);
    if (PyBool_Check(raw)) return std::nullopt;
    nb::object array = tt::call(g_array, value);
    nb::object ndim = tt::getattr(array, TT_STR("ndim"));
    if (!tt::equals(ndim, nb::int_(0))) return std::nullopt;
    PyObject* converted = PyNumber_Float(array.ptr());
    if (!converted) {
        clear_conversion_error();
        return std::nullopt;
    }
    return nb::steal(converted);
}

// {label: {subscripts: value}} when `target == source` only fixes `target`.
nb::object try_fix(nb::handle target, nb::handle source, nb::handle problem_data) {
    nb::object decision = node_classes::from_package(TT_STR("DecisionVariable"));
    nb::object variable, subscript_nodes;
    if (tt::is_instance(target, decision)) {
        variable = nb::borrow(target);
        subscript_nodes = nb::list();
    } else if (tt::is_instance(target, node_classes::from_package(TT_STR("Subscript")))) {
        variable = tt::getattr(target, TT_STR("variable"));
        if (!tt::is_instance(variable, decision)) return nb::none();
        subscript_nodes = tt::getattr(target, TT_STR("subscripts"));
    } else {
        return nb::none();
    }
    // Every axis subscripted: a partly subscripted variable is an array. The
    // subscripts are counted as iterating them gives them, whatever their
    // len() says.
    Py_ssize_t axes = PyObject_Length(tt::getattr(variable, TT_STR("shape")).ptr());
    if (axes < 0) tt::throw_error();
    nb::object nodes = tt::owned(PySequence_List(subscript_nodes.ptr()));
    Py_ssize_t given = PyList_GET_SIZE(nodes.ptr());
    if (axes != given) return nb::none();

    for (Py_ssize_t i = 0; i < given; ++i)
        if (!is_data_only(PyList_GET_ITEM(nodes.ptr(), i))) return nb::none();
    if (!is_data_only(source)) return nb::none();

    // Ranges, subscripts and bounds are evaluated with a map of their own, so
    // nothing is allocated in the compilation's map.
    fixed_values::ScratchMap var_map;
    nb::object subscripts = tt::owned(PyTuple_New(given));
    for (Py_ssize_t i = 0; i < given; ++i) {
        auto constant = fixed_values::constant_of(PyList_GET_ITEM(nodes.ptr(), i), var_map, problem_data);
        if (!constant) return nb::none();
        // Subscripts that are no whole numbers are the substitution's to report.
        PyObject* raw = constant->ptr();
        if (!PyLong_Check(raw) && !PyFloat_Check(raw) && !PyNumber_Check(raw))
            return nb::none();
        nb::object index = tt::whole_number(*constant);
        if (!index.is_valid()) return nb::none();
        PyTuple_SET_ITEM(subscripts.ptr(), i, index.release().ptr());
    }
    // So are subscripts outside the variable's shape.
    bool readable = true;
    nb::object sizes = tt::shape_sizes(
        variable,
        [&](nb::handle entry) {
            auto size = fixed_values::constant_of(entry, var_map, problem_data);
            readable = readable && size.has_value();
            return size ? *size : nb::object(nb::int_(0));
        },
        [&](nb::handle entry) {
            return tt::is_instance(entry, node_classes::from_package(TT_STR("Number")));
        });
    if (!readable || !tt::within_shape(subscripts, sizes)) return nb::none();
    auto constant = fixed_values::constant_of(source, var_map, problem_data);
    if (!constant) return nb::none();
    auto value = as_scalar(*constant);
    if (!value) return nb::none();
    if (fixed_values::domain_problem(variable, subscripts, *value, var_map, problem_data,
                                     /*unreadable_bounds=*/true)
            .is_valid())
        return nb::none();

    nb::dict values;
    values[subscripts] = *value;
    nb::dict fixed;
    fixed[tt::getattr(variable, TT_STR("name"))] = values;
    return fixed;
}

nb::object convert(nb::handle constraint, nb::handle problem_data) {
    nb::object forall = tt::getattr(constraint, TT_STR("forall"));
    int has_forall = PyObject_IsTrue(forall.ptr());
    tt::check_int(has_forall);
    if (has_forall) return nb::none();
    nb::object condition = tt::getattr(constraint, TT_STR("condition"));
    nb::object kinds = node_classes::from_package(TT_STR("ConstraintKind"));
    nb::object equal = tt::getattr(kinds, TT_STR("EQUAL"));
    if (!tt::equals(tt::getattr(condition, TT_STR("kind")), equal)) return nb::none();
    nb::object left = tt::getattr(condition, TT_STR("left"));
    nb::object right = tt::getattr(condition, TT_STR("right"));
    nb::object fixed = try_fix(left, right, problem_data);
    if (!fixed.is_none()) return fixed;
    return try_fix(right, left, problem_data);
}

// ------------------------------------------------------------------ entries

nb::object convert_to_fixed_vars_entry(nb::handle constraint, nb::handle problem_data) {
    return convert(constraint, problem_data);
}

constexpr const char* kConvertDoc =
    "The values that `constraint` fixes, {label: {subscripts: value}}, when it "
    "only fixes one decision variable; None otherwise.\n\n"
    "Such a constraint has no forall clause and is an equality of a decision "
    "variable, subscripted on every axis, with an expression of the instance "
    "data alone (either side); its subscripts hold no decision variable or "
    "element either, and are whole numbers within the variable's shape. The "
    "value must be a real scalar in the variable's domain "
    "(0 or 1 for a binary variable, between the bounds and integral for an "
    "integer one, between the bounds for a continuous one); otherwise the "
    "constraint is left to substitution, so that an infeasible model stays "
    "infeasible. A failed substitution of either side also leaves it there, "
    "to be reported with the constraint's label.";

}  // namespace

TT_MODULE(plain_constraint, m) {
    g_array =
        tt::getattr(tt::import("numpy"), TT_STR("array")).release();
    fixed_values::bind();
    tt::def<convert_to_fixed_vars_entry>(
        m, "convert_to_fixed_vars",
        {{"constraint", "Constraint"}, {"problem_data", "ProblemData"}},
        {.returns = "typ.Optional[dict[str, dict[tuple[int, ...], float]]]",
         .doc = kConvertDoc});
}
