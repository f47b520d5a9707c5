// The condition nodes of the substitutable tree: comparisons of the constants
// of two value nodes (ConstraintCondition, OtherConstraintCondition and their
// kinds) and the logical operator ConditionOperator over other conditions.
#include "node_support.hpp"

#include <vector>

namespace {

// Module-lifetime handles.
nb::handle g_compare;             // CompareCondition
nb::handle g_constraint;          // ConstraintCondition
nb::handle g_other_constraint;    // OtherConstraintCondition
nb::handle g_condition_operator;  // ConditionOperator
nb::handle g_equal, g_less_equal;           // ConstraintKind members
nb::handle g_not_equal, g_less_than;        // OtherConstraintKind members
nb::handle g_and, g_or, g_xor;              // ConditionOperatorKind members

nb::object kind_of(nb::handle self) { return tt::getattr(self, TT_STR("kind")); }

// One kind of a comparison class: the member, its operator text and the
// interpreter's comparison it stands for.
struct Comparison {
    nb::handle* member;
    const char* text;
    int op;
};

const Comparison kConstraintKinds[] = {{&g_equal, "==", Py_EQ},
                                       {&g_less_equal, "<=", Py_LE}};
const Comparison kOtherKinds[] = {{&g_not_equal, "!=", Py_NE},
                                  {&g_less_than, "<", Py_LT}};

// ---------------------------------------------------------------- algorithms

// Substitutes both sides (left first) and compares their constants by the
// first kind that matches; sides with decision variables are refused.
nb::object compare(nb::handle self, nb::handle var_map,
                   nb::handle problem_data, const Comparison (&kinds)[2],
                   const char* unknown) {
    nb::object left = nodes::substitute(tt::getattr(self, TT_STR("left")),
                                        var_map, problem_data);
    nb::object right = nodes::substitute(tt::getattr(self, TT_STR("right")),
                                         var_map, problem_data);
    nb::object left_constant = nodes::constant_of(left);
    nb::object right_constant = nodes::constant_of(right);
    nb::object kind = kind_of(self);
    for (const Comparison& c : kinds) {
        if (!nodes::is_kind(kind, *c.member)) continue;
        // The constants alone would read an unassigned variable as 0.
        if (nodes::has_variables(left) || nodes::has_variables(right))
            nodes::raise_variables_refused(nb::str("A comparison"));
        return tt::owned(PyObject_RichCompare(left_constant.ptr(),
                                              right_constant.ptr(), c.op));
    }
    nodes::raise_substitute_error(unknown);
}

// "(left op right)"; a kind that is no member reads as its own text.
nb::object compare_text(nb::handle self, const Comparison (&kinds)[2]) {
    nb::object left = tt::getattr(self, TT_STR("left"));
    nb::object right = tt::getattr(self, TT_STR("right"));
    nb::object kind = kind_of(self);
    nb::object op;
    for (const Comparison& c : kinds) {
        if (nodes::is_kind(kind, *c.member)) {
            op = tt::from_utf8(c.text);
            break;
        }
    }
    if (!op.is_valid()) op = tt::str(kind);
    return tt::owned(PyUnicode_FromFormat("(%S %U %S)", left.ptr(), op.ptr(),
                                          right.ptr()));
}

nb::object compare_extract_expr(nb::handle self, nb::handle check) {
    nb::object found = tt::call_method(tt::getattr(self, TT_STR("left")),
                                       TT_STR("extract"), check);
    nb::object right_found = tt::call_method(tt::getattr(self, TT_STR("right")),
                                             TT_STR("extract"), check);
    nb::object result = tt::owned(PyList_New(0));
    nodes::slice_extend(result, found);
    nodes::slice_extend(result, right_found);
    return result;
}

// AND and OR stop at the first term that decides; XOR substitutes every term
// and folds the results with ^. XOR over no terms is False.
nb::object evaluate_terms(nb::handle self, nb::handle var_map,
                          nb::handle problem_data) {
    bool is_and = nodes::is_kind(kind_of(self), g_and);
    if (is_and || nodes::is_kind(kind_of(self), g_or)) {
        bool stop_on = !is_and;  // AND stops on false, OR on true
        nb::object terms = tt::getattr(self, TT_STR("terms"));
        // A raw loop: it returns at the first term that decides.
        nb::object it = tt::owned(PyObject_GetIter(terms.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object term = nb::steal(raw);
            if (tt::truth(nodes::substitute(term, var_map, problem_data)) ==
                stop_on)
                return nb::bool_(stop_on);
        }
        if (PyErr_Occurred()) tt::throw_error();
        return nb::bool_(!stop_on);
    }
    if (nodes::is_kind(kind_of(self), g_xor)) {
        nb::object terms = tt::getattr(self, TT_STR("terms"));
        std::vector<nb::object> results;
        tt::for_each(terms, [&](nb::handle term) {
            results.push_back(nodes::substitute(term, var_map, problem_data));
        });
        if (results.empty()) return nb::bool_(false);
        nb::object value = results[0];
        for (size_t i = 1; i < results.size(); ++i)
            value = tt::owned(PyNumber_Xor(value.ptr(), results[i].ptr()));
        return value;
    }
    nodes::raise_substitute_error("Unknown ConditionOperatorKind");
}

nb::object operator_text(nb::handle self) {
    nb::object kind = kind_of(self);
    nb::object op;
    if (nodes::is_kind(kind, g_and)) op = tt::from_utf8("AND");
    else if (nodes::is_kind(kind, g_or)) op = tt::from_utf8("OR");
    else if (nodes::is_kind(kind, g_xor)) op = tt::from_utf8("XOR");
    else op = tt::str(kind);
    nb::object separator =
        tt::owned(PyUnicode_FromFormat(" %U ", op.ptr()));
    nb::object texts = tt::owned(PyList_New(0));
    nb::object terms = tt::getattr(self, TT_STR("terms"));
    tt::for_each(terms, [&](nb::handle term) {
        tt::check_int(PyList_Append(texts.ptr(), tt::str(term).ptr()));
    });
    nb::object inner =
        tt::owned(PyUnicode_Join(separator.ptr(), texts.ptr()));
    return tt::owned(PyUnicode_FromFormat("(%U)", inner.ptr()));
}

// ------------------------------------------------------------ entry points

void compare_init(nb::handle self, nb::handle left, nb::handle right) {
    tt::setattr(self, TT_STR("left"), left);
    tt::setattr(self, TT_STR("right"), right);
    tt::super_init(g_compare, self);
}

void constraint_init(nb::handle self, nb::handle left, nb::handle right,
                     nb::handle kind) {
    tt::setattr(self, TT_STR("kind"), kind);
    tt::super_init(g_constraint, self, left, right);
}

nb::object constraint_substitute_hook(nb::handle self, nb::handle var_map,
                                      nb::handle problem_data) {
    return compare(self, var_map, problem_data, kConstraintKinds,
                   "Unknown ConstraintKind");
}

nb::object constraint_str(nb::handle self) {
    return compare_text(self, kConstraintKinds);
}

void other_init(nb::handle self, nb::handle left, nb::handle right,
                nb::handle kind) {
    tt::setattr(self, TT_STR("kind"), kind);
    tt::super_init(g_other_constraint, self, left, right);
}

nb::object other_substitute_hook(nb::handle self, nb::handle var_map,
                                 nb::handle problem_data) {
    return compare(self, var_map, problem_data, kOtherKinds,
                   "Unknown OtherConstraintKind");
}

nb::object other_str(nb::handle self) { return compare_text(self, kOtherKinds); }

nb::object extract_expr(nb::handle self, nb::handle check) {
    return compare_extract_expr(self, check);
}

void operator_init(nb::handle self, nb::handle terms, nb::handle kind) {
    tt::check_list_arg(terms, "terms");
    tt::setattr(self, TT_STR("terms"), terms);
    tt::setattr(self, TT_STR("kind"), kind);
    tt::super_init(g_condition_operator, self);
}

nb::object operator_substitute_hook(nb::handle self, nb::handle var_map,
                                    nb::handle problem_data) {
    return evaluate_terms(self, var_map, problem_data);
}

nb::object operator_extract_expr(nb::handle self, nb::handle check) {
    nb::object found = tt::owned(PyList_New(0));
    nb::object terms = tt::getattr(self, TT_STR("terms"));
    tt::for_each(terms, [&](nb::handle term) {
        nodes::slice_extend_from(found, term, TT_STR("extract_expr"), check);
    });
    return found;
}

nb::object operator_str(nb::handle self) { return operator_text(self); }

}  // namespace

TT_MODULE(conditions, m) {
    nb::object enum_module = tt::import("enum");
    m.attr("enum") = enum_module;
    m.attr("typ") = tt::import("typing");
    nb::object expression = tt::import(
        "toramic_transpiler.core.substitute.substitutable_expr.expression");
    m.attr("SubstitutableExpr") = expression.attr("SubstitutableExpr");
    nb::object condition_class = expression.attr("SubstitutableCondition");
    m.attr("SubstitutableCondition") = condition_class;
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    tt::bind_from(m, "toramic_transpiler.core.index_map", "IndexMap");
    tt::bind_from(m, "toramic_transpiler.core.problem_data", "ProblemData");
    nodes::init(m.attr("SubstituteError"),
                tt::import("toramic_transpiler.core.substitute.poly_repr")
                    .attr("SubstitutedExpression"));
    nodes::bind_root(m.attr("SubstitutableExpr"));
    nodes::bind_condition_root(condition_class);
    nb::object enum_base = enum_module.attr("Enum");

    const char* check_type = "typ.Callable[[SubstitutableExpr], bool]";
    std::vector<tt::Param> subst_params = {
        {"self"}, {"var_map", "IndexMap"}, {"problem_data", "ProblemData"}};

    tt::ClassBuilder compare_cls(m, "CompareCondition");
    compare_cls.def<compare_init>("__init__",
                                  {{"self"},
                                   {"left", "SubstitutableExpr"},
                                   {"right", "SubstitutableExpr"}},
                                  {.returns = "None"});
    nb::object compare_class = compare_cls.make(nb::make_tuple(condition_class));
    m.attr("CompareCondition") = compare_class;
    g_compare = compare_class.release();

    nb::object constraint_kinds = tt::make_enum(
        enum_base, m, "ConstraintKind", {"EQUAL", "LESSTHANEQUAL"});
    m.attr("ConstraintKind") = constraint_kinds;
    g_equal = nodes::keep(constraint_kinds.attr("EQUAL"));
    g_less_equal = nodes::keep(constraint_kinds.attr("LESSTHANEQUAL"));

    nb::object other_kinds = tt::make_enum(enum_base, m, "OtherConstraintKind",
                                           {"NOTEQUAL", "LESSTHAN"});
    m.attr("OtherConstraintKind") = other_kinds;
    g_not_equal = nodes::keep(other_kinds.attr("NOTEQUAL"));
    g_less_than = nodes::keep(other_kinds.attr("LESSTHAN"));

    tt::ClassBuilder constraint(m, "ConstraintCondition");
    constraint.def<constraint_init>("__init__",
                                    {{"self"},
                                     {"left", "SubstitutableExpr"},
                                     {"right", "SubstitutableExpr"},
                                     {"kind", "ConstraintKind"}},
                                    {.returns = "None"});
    constraint.def<constraint_substitute_hook>("_substitute", subst_params,
                                               {.returns = "bool"});
    constraint.def<extract_expr>("extract_expr",
                                 {{"self"}, {"check", check_type}},
                                 {.returns = "list[SubstitutableExpr]"});
    constraint.def<constraint_str>("__str__", {{"self"}}, {.returns = "str"});
    nb::object constraint_class = constraint.make(nb::make_tuple(g_compare));
    m.attr("ConstraintCondition") = constraint_class;
    g_constraint = constraint_class.release();

    tt::ClassBuilder other(m, "OtherConstraintCondition");
    other.def<other_init>("__init__",
                          {{"self"},
                           {"left", "SubstitutableExpr"},
                           {"right", "SubstitutableExpr"},
                           {"kind", "OtherConstraintKind"}},
                          {.returns = "None"});
    other.def<other_substitute_hook>("_substitute", subst_params,
                                     {.returns = "bool"});
    other.def<extract_expr>("extract_expr", {{"self"}, {"check", check_type}},
                            {.returns = "list[SubstitutableExpr]"});
    other.def<other_str>("__str__", {{"self"}}, {.returns = "str"});
    nb::object other_class = other.make(nb::make_tuple(g_compare));
    m.attr("OtherConstraintCondition") = other_class;
    g_other_constraint = other_class.release();

    nb::object operator_kinds = tt::make_enum(
        enum_base, m, "ConditionOperatorKind", {"AND", "OR", "XOR"});
    m.attr("ConditionOperatorKind") = operator_kinds;
    g_and = nodes::keep(operator_kinds.attr("AND"));
    g_or = nodes::keep(operator_kinds.attr("OR"));
    g_xor = nodes::keep(operator_kinds.attr("XOR"));

    tt::ClassBuilder op(m, "ConditionOperator");
    op.def<operator_init>("__init__",
                          {{"self"},
                           {"terms", "list[SubstitutableCondition]"},
                           {"kind", "ConditionOperatorKind"}},
                          {.returns = "None"});
    op.def<operator_substitute_hook>("_substitute", subst_params,
                                     {.returns = "bool"});
    op.def<operator_extract_expr>("extract_expr",
                                  {{"self"}, {"check", check_type}},
                                  {.returns = "list[SubstitutableExpr]"});
    op.def<operator_str>("__str__", {{"self"}}, {.returns = "str"});
    nb::object operator_class = op.make(nb::make_tuple(condition_class));
    m.attr("ConditionOperator") = operator_class;
    g_condition_operator = operator_class.release();
}
