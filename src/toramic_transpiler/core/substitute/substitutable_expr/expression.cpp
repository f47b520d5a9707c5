// The roots of the substitutable tree, SubstitutableExpr (value nodes) and
// SubstitutableCondition (condition nodes), with the public substitution that
// chains error messages, the searches by predicate and class, subtraction,
// and the two simplest nodes, Number and TrueCondition.
#include "node_support.hpp"

namespace {

// Module-lifetime handles.
nb::handle g_number;      // Number
nb::handle g_predicate;   // the class test behind extract_type
nb::handle g_partial;     // functools.partial

const char* const kVariadicModule =
    "toramic_transpiler.core.substitute.substitutable_expr.variadic_operator";

// ---------------------------------------------------------------- algorithms

[[noreturn]] void raise_not_implemented(nb::handle self, const char* what) {
    nb::object name = tt::owned(PyType_GetName(Py_TYPE(self.ptr())));
    tt::raise_format(PyExc_NotImplementedError, "%s is not implemented for %U",
                     what, name.ptr());
}

// The predicate of extract_type: an instance of `expr_type` for which
// `check`, when given, holds.
nb::object matches(nb::handle expr_type, nb::handle check, nb::handle node) {
    if (!nodes::is_instance(node, expr_type)) return nb::bool_(false);
    if (check.is_none()) return nb::bool_(true);
    return tt::call(check, node);
}

nb::object extract_type(nb::handle self, nb::handle expr_type,
                        nb::handle check) {
    nb::object predicate = tt::call(g_partial, g_predicate, expr_type, check);
    nb::object found = tt::call_method(self, TT_STR("extract"), predicate);
    tt::check_result(found, &PyList_Type, "list");
    return found;
}

// self - other: a sum of self and (-1 * other), one flat sum when self is
// already a sum.
nb::object subtract(nb::handle self, nb::handle other) {
    // Imported by the time a node exists: read from sys.modules, which is
    // what the import would give, without the import machinery's cost.
    nb::object module = nb::steal(PyImport_GetModule(TT_STR(kVariadicModule)));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) tt::throw_error();
        module = tt::import(kVariadicModule);
    }
    nb::object operator_class = tt::getattr(module, TT_STR("MultipleOperator"));
    nb::object kinds = tt::getattr(module, TT_STR("MultipleOpeKind"));
    nb::object minus_one = tt::construct(g_number, nb::int_(-1));
    nb::object product_operands = tt::owned(PyList_New(2));
    PyList_SET_ITEM(product_operands.ptr(), 0, minus_one.release().ptr());
    PyList_SET_ITEM(product_operands.ptr(), 1, Py_NewRef(other.ptr()));
    nb::object other_term = tt::construct(operator_class, product_operands,
                                     tt::getattr(kinds, TT_STR("MUL")));
    nb::object add = tt::getattr(kinds, TT_STR("ADD"));
    if (nodes::is_instance(self, operator_class) &&
        nodes::is_kind(tt::getattr(self, TT_STR("kind")), add)) {
        nb::object tail = tt::owned(PyList_New(1));
        PyList_SET_ITEM(tail.ptr(), 0, other_term.release().ptr());
        nb::object operands = tt::owned(PyNumber_Add(
            tt::getattr(self, TT_STR("operands")).ptr(), tail.ptr()));
        return tt::construct(operator_class, operands, add);
    }
    nb::object operands = tt::owned(PyList_New(2));
    PyList_SET_ITEM(operands.ptr(), 0, Py_NewRef(self.ptr()));
    PyList_SET_ITEM(operands.ptr(), 1, other_term.release().ptr());
    return tt::construct(operator_class, operands, add);
}

// ------------------------------------------------------------ entry points

nb::object expr_substitute(nb::handle self, nb::handle var_map,
                           nb::handle problem_data) {
    return nodes::substitute_value(self, var_map, problem_data);
}

nb::object expr_substitute_hook(nb::handle self, nb::handle, nb::handle) {
    raise_not_implemented(self, "substitute");
}

nb::object expr_extract(nb::handle self, nb::handle) {
    raise_not_implemented(self, "extract");
}

nb::object expr_extract_type(nb::handle self, nb::handle expr_type,
                             nb::handle check) {
    return extract_type(self, expr_type, check);
}

nb::object expr_sub(nb::handle self, nb::handle other) {
    return subtract(self, other);
}

void number_init(nb::handle self, nb::handle value) {
    double converted = tt::as_double(value);
    tt::super_init(g_number, self);
    tt::setattr(self, TT_STR("value"), nb::float_(converted));
}

nb::object number_substitute_hook(nb::handle self, nb::handle, nb::handle) {
    return nodes::constant_poly(tt::getattr(self, TT_STR("value")));
}

nb::object number_extract(nb::handle self, nb::handle check) {
    return nodes::extract_self(self, check);
}

nb::object number_str(nb::handle self) {
    return tt::str(tt::getattr(self, TT_STR("value")));
}

nb::object condition_substitute_hook(nb::handle self, nb::handle, nb::handle) {
    raise_not_implemented(self, "substitute");
}

nb::object condition_extract_expr(nb::handle self, nb::handle) {
    raise_not_implemented(self, "extract_expr");
}

nb::object condition_substitute(nb::handle self, nb::handle var_map,
                                nb::handle problem_data) {
    return nodes::substitute_wrapping(self, var_map, problem_data,
                                      PyExc_Exception);
}

nb::handle g_true_condition;

void true_init(nb::handle self) { tt::super_init(g_true_condition, self); }

nb::object true_substitute_hook(nb::handle, nb::handle, nb::handle) {
    return nb::bool_(true);
}

nb::object true_extract_expr(nb::handle, nb::handle) {
    return tt::owned(PyList_New(0));
}

}  // namespace

TT_MODULE(expression, m) {
    nb::object typing = tt::import("typing");
    m.attr("typ") = typing;
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    tt::bind_from(m, "toramic_transpiler.core.substitute.poly_repr", "SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.core.index_map", "IndexMap");
    tt::bind_from(m, "toramic_transpiler.core.problem_data", "ProblemData");
    nodes::init(m.attr("SubstituteError"), m.attr("SubstitutedExpression"));
    g_partial = nodes::keep(tt::import("functools").attr("partial"));

    nb::object expr_type = typing.attr("TypeVar")(
        "ExprType", nb::arg("bound") = "SubstitutableExpr");
    expr_type.attr("__module__") = m.attr("__name__");
    m.attr("ExprType") = expr_type;

    const char* check_type = "typ.Callable[[SubstitutableExpr], bool]";
    std::vector<tt::Param> subst_params = {
        {"self"}, {"var_map", "IndexMap"}, {"problem_data", "ProblemData"}};

    tt::ClassBuilder expr(m, "SubstitutableExpr");
    expr.def<expr_substitute>(
        "substitute", subst_params,
        {.returns = "SubstitutedExpression",
         .doc = "Substitutes the instance data into this node; a "
                "SubstituteError from below gets this node's text in front."});
    expr.def<expr_substitute_hook>("_substitute", subst_params,
                                   {.returns = "SubstitutedExpression"});
    expr.def<expr_extract>(
        "extract", {{"self"}, {"check", check_type}},
        {.returns = "list['SubstitutableExpr']",
         .doc = "The nodes of this subtree for which `check` holds, in "
                "pre-order."});
    expr.def<expr_extract_type>(
        "extract_type",
        {{"self"},
         {"expr_type", "typ.Type[ExprType]"},
         {"check", "typ.Optional[typ.Callable[[ExprType], bool]]", Py_None}},
        {.returns = "list[ExprType]",
         .doc = "The nodes of this subtree that are instances of `expr_type` "
                "and, when given, pass `check`, in pre-order."});
    expr.def<expr_sub>("__sub__", {{"self"}, {"other", "'SubstitutableExpr'"}},
                       {.returns = "'SubstitutableExpr'"});
    nb::object expr_class = expr.make();
    m.attr("SubstitutableExpr") = expr_class;
    nodes::bind_root(expr_class);

    g_predicate = tt::function<matches>(
                      m.attr("__name__"),
                      "SubstitutableExpr.extract_type.<locals>.matches",
                      {{"expr_type"}, {"check"}, {"node"}})
                      .release();

    tt::ClassBuilder number(m, "Number");
    number.def<number_init>("__init__", {{"self"}, {"value", "float"}},
                            {.returns = "None"});
    number.def<number_substitute_hook>("_substitute", subst_params,
                                       {.returns = "SubstitutedExpression"});
    number.def<number_extract>("extract", {{"self"}, {"check", check_type}},
                               {.returns = "list['SubstitutableExpr']"});
    number.def<number_str>("__str__", {{"self"}}, {.returns = "str"});
    nb::object number_class = number.make(nb::make_tuple(expr_class));
    m.attr("Number") = number_class;
    g_number = number_class.release();

    tt::ClassBuilder condition(m, "SubstitutableCondition");
    condition.def<condition_substitute_hook>("_substitute", subst_params,
                                             {.returns = "bool"});
    condition.def<condition_extract_expr>(
        "extract_expr", {{"self"}, {"check", check_type}},
        {.returns = "list[SubstitutableExpr]",
         .doc = "The value nodes inside this condition for which `check` "
                "holds."});
    condition.def<condition_substitute>(
        "substitute", subst_params,
        {.returns = "bool",
         .doc = "Evaluates this condition on the instance data; any error "
                "from below becomes a SubstituteError with this condition's "
                "text in front."});
    nb::object condition_class = condition.make();
    m.attr("SubstitutableCondition") = condition_class;

    tt::ClassBuilder true_condition(m, "TrueCondition");
    true_condition.def<true_init>("__init__", {{"self"}}, {.returns = "None"});
    true_condition.def<true_substitute_hook>("_substitute", subst_params,
                                             {.returns = "bool"});
    true_condition.def<true_extract_expr>("extract_expr",
                                          {{"self"}, {"check", check_type}},
                                          {.returns = "list[SubstitutableExpr]"});
    nb::object true_class = true_condition.make(nb::make_tuple(condition_class));
    m.attr("TrueCondition") = true_class;
    g_true_condition = true_class.release();
}
