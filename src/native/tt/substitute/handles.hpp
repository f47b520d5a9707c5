// The classes, hooks and enumeration members the native substitution
// recognises, bound once per module at load, and its switch.
#pragma once

#include "../binding/base.hpp"
#include "../binding/calls.hpp"
#include "../binding/function.hpp"
#include "../binding/substituted_expression.hpp"
#include "../poly/number.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tt::native {

// Module-lifetime handles, set by bind() when the module that uses the
// native path loads. `ready` stays false when anything is not as expected.
struct Handles {
    bool ready = false;
    PyTypeObject *number, *element, *placeholder, *subscript, *decision,
        *array_length, *multiple, *fold, *dyadic, *true_condition, *poly,
        *problem_data, *index_map, *ndarray;
    PyObject *root_substitute, *condition_substitute;
    PyObject *hook_number, *hook_element, *hook_placeholder, *hook_subscript,
        *hook_decision, *hook_array_length, *hook_multiple, *hook_fold,
        *hook_dyadic, *hook_true;
    PyObject *get_index_values, *get_value, *get_length, *add_variable,
        *add_int_variable, *add_cont_variable, *poly_add, *poly_mul,
        *poly_power, *poly_init;
    // add_int_variable and add_cont_variable are the library's own functions.
    bool own_add_int = false, own_add_cont = false;
    PyObject* np_array;  // numpy.array, which makes a number bound an array
    PyTypeObject* monadic;
    PyObject *hook_monadic, *monadic_operation;
    PyObject *kind_max, *kind_min, *kind_pow, *kind_ceil, *kind_floor, *kind_round,
        *kind_abs, *kind_ln, *kind_log10, *kind_log2;
    PyObject *kind_add, *kind_mul, *kind_sum, *kind_prod, *kind_mod,
        *kind_binary, *kind_integer, *kind_continuous;
    // Conditions: the comparison classes and the logical operator, their
    // hooks, and the kind members with the comparison each stands for.
    PyTypeObject *constraint_condition, *other_condition, *condition_operator;
    PyObject *hook_constraint, *hook_other, *hook_operator;
    PyObject *kind_equal, *kind_less_equal, *kind_not_equal, *kind_less, *kind_and,
        *kind_or, *kind_xor;
    PyObject* np_geterr;
    // The context variable that holds numpy's error state (nullptr when this
    // numpy has none): while it holds one object, geterr() answers alike.
    PyObject* np_error_state;
    tt::PolyFactory factory;
};
inline Handles handles;

namespace detail {

inline PyObject* lookup(PyTypeObject* type, const char* name) {
    PyObject* interned = PyUnicode_InternFromString(name);
    if (!interned) throw_error();
    PyObject* found = _PyType_Lookup(type, interned);
    Py_DECREF(interned);  // interned strings stay alive in the intern table
    return found ? Py_NewRef(found) : Py_NewRef(Py_None);
}

inline PyTypeObject* type_of(nb::handle module, const char* name) {
    return reinterpret_cast<PyTypeObject*>(module.attr(name).inc_ref().ptr());
}

inline PyObject* member(nb::handle enum_class, const char* name) {
    return enum_class.attr(name).inc_ref().ptr();
}

}  // namespace detail

// Gathers the classes, their current hooks and the kind members; the
// library's own methods are what is found at load time.
inline void bind() {
    Handles& h = handles;
    const char* base = "toramic_transpiler.core.substitute.substitutable_expr.";
    auto sub = [&](const char* name) { return import((std::string(base) + name).c_str()); };
    nb::object expression = sub("expression"), variable = sub("variable"),
               variadic = sub("variadic_operator"), fold = sub("fold_operator"),
               dyadic = sub("dyadic_operator");
    h.number = detail::type_of(expression, "Number");
    h.true_condition = detail::type_of(expression, "TrueCondition");
    h.element = detail::type_of(variable, "Element");
    h.placeholder = detail::type_of(variable, "Placeholder");
    h.subscript = detail::type_of(variable, "Subscript");
    h.decision = detail::type_of(variable, "DecisionVariable");
    h.array_length = detail::type_of(variable, "ArrayLength");
    h.multiple = detail::type_of(variadic, "MultipleOperator");
    h.fold = detail::type_of(fold, "FoldOperator");
    h.dyadic = detail::type_of(dyadic, "DyadicOperator");
    h.poly = detail::type_of(import("toramic_transpiler.core.substitute.poly_repr"),
                             "SubstitutedExpression");
    h.problem_data = detail::type_of(import("toramic_transpiler.core.problem_data"),
                                     "ProblemData");
    h.index_map = detail::type_of(import("toramic_transpiler.core.index_map"), "IndexMap");
    nb::object np = import("numpy");
    h.ndarray = detail::type_of(np, "ndarray");
    h.np_array = np.attr("array").inc_ref().ptr();
    h.np_geterr = np.attr("geterr").inc_ref().ptr();
    h.np_error_state = nullptr;
    {
        nb::object umath = nb::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
        nb::object var;
        if (umath.is_valid())
            var = nb::steal(PyObject_GetAttrString(umath.ptr(), "_extobj_contextvar"));
        if (var.is_valid() && PyContextVar_CheckExact(var.ptr()))
            h.np_error_state = var.release().ptr();
        PyErr_Clear();
    }
    bind_scalar_types(np);

    using detail::lookup;
    h.root_substitute = lookup(detail::type_of(expression, "SubstitutableExpr"), "substitute");
    h.condition_substitute =
        lookup(detail::type_of(expression, "SubstitutableCondition"), "substitute");
    h.hook_number = lookup(h.number, "_substitute");
    h.hook_element = lookup(h.element, "_substitute");
    h.hook_placeholder = lookup(h.placeholder, "_substitute");
    h.hook_subscript = lookup(h.subscript, "_substitute");
    h.hook_decision = lookup(h.decision, "_substitute");
    h.hook_array_length = lookup(h.array_length, "_substitute");
    h.hook_multiple = lookup(h.multiple, "_substitute");
    h.hook_fold = lookup(h.fold, "_substitute");
    h.hook_dyadic = lookup(h.dyadic, "_substitute");
    h.hook_true = lookup(h.true_condition, "_substitute");
    h.get_index_values = lookup(h.element, "get_index_values");
    h.get_value = lookup(h.problem_data, "get_value");
    h.get_length = lookup(h.problem_data, "get_length");
    h.add_variable = lookup(h.index_map, "add_variable");
    h.add_int_variable = lookup(h.index_map, "add_int_variable");
    h.add_cont_variable = lookup(h.index_map, "add_cont_variable");
    h.own_add_int = nb::steal(own_method((PyObject*)h.index_map, TT_STR("add_int_variable")))
                        .ptr() == h.add_int_variable;
    h.own_add_cont = nb::steal(own_method((PyObject*)h.index_map, TT_STR("add_cont_variable")))
                         .ptr() == h.add_cont_variable;
    h.poly_add = lookup(h.poly, "add");
    h.poly_mul = lookup(h.poly, "mul");
    h.poly_power = lookup(h.poly, "power");
    h.poly_init = lookup(h.poly, "__init__");
    h.kind_add = detail::member(variadic.attr("MultipleOpeKind"), "ADD");
    h.kind_mul = detail::member(variadic.attr("MultipleOpeKind"), "MUL");
    h.kind_sum = detail::member(fold.attr("ReductionOpeKind"), "SUM");
    h.kind_prod = detail::member(fold.attr("ReductionOpeKind"), "PROD");
    h.kind_mod = detail::member(dyadic.attr("BinaryOpeKind"), "MOD");
    h.kind_pow = detail::member(dyadic.attr("BinaryOpeKind"), "POW");
    h.kind_max = detail::member(variadic.attr("MultipleOpeKind"), "MAX");
    h.kind_min = detail::member(variadic.attr("MultipleOpeKind"), "MIN");
    nb::object monadic = sub("monadic_operator");
    h.monadic = detail::type_of(monadic, "MonadicOperator");
    h.hook_monadic = lookup(h.monadic, "_substitute");
    h.monadic_operation = lookup(h.monadic, "operation");
    nb::object unary = monadic.attr("UnaryOpeKind");
    h.kind_ceil = detail::member(unary, "CEIL");
    h.kind_floor = detail::member(unary, "FLOOR");
    h.kind_round = detail::member(unary, "ROUND");
    h.kind_abs = detail::member(unary, "ABS");
    h.kind_ln = detail::member(unary, "LN");
    h.kind_log10 = detail::member(unary, "LOG10");
    h.kind_log2 = detail::member(unary, "LOG2");
    nb::object kinds = variable.attr("DecisionVarKind");
    h.kind_binary = detail::member(kinds, "BINARY");
    h.kind_integer = detail::member(kinds, "INTEGER");
    h.kind_continuous = detail::member(kinds, "CONTINUOUS");
    nb::object conditions = sub("conditions");
    h.constraint_condition = detail::type_of(conditions, "ConstraintCondition");
    h.other_condition = detail::type_of(conditions, "OtherConstraintCondition");
    h.condition_operator = detail::type_of(conditions, "ConditionOperator");
    h.hook_constraint = lookup(h.constraint_condition, "_substitute");
    h.hook_other = lookup(h.other_condition, "_substitute");
    h.hook_operator = lookup(h.condition_operator, "_substitute");
    h.kind_equal = detail::member(conditions.attr("ConstraintKind"), "EQUAL");
    h.kind_less_equal = detail::member(conditions.attr("ConstraintKind"), "LESSTHANEQUAL");
    h.kind_not_equal = detail::member(conditions.attr("OtherConstraintKind"), "NOTEQUAL");
    h.kind_less = detail::member(conditions.attr("OtherConstraintKind"), "LESSTHAN");
    nb::object logical = conditions.attr("ConditionOperatorKind");
    h.kind_and = detail::member(logical, "AND");
    h.kind_or = detail::member(logical, "OR");
    h.kind_xor = detail::member(logical, "XOR");
    h.factory.bind(nb::handle((PyObject*)h.poly));
    h.ready = scalar_types.np_float64 != nullptr;
}

// Off when TORAMIC_TRANSPILER_SUBSTITUTION is "generic".
inline bool enabled() {
    if (!handles.ready) return false;
    const char* mode = std::getenv("TORAMIC_TRANSPILER_SUBSTITUTION");
    return !(mode && std::strcmp(mode, "generic") == 0);
}

}  // namespace tt::native
