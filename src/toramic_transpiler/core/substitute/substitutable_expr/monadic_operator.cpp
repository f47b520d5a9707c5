// MonadicOperator: a function of one argument (ceiling, floor, rounding,
// absolute value, logarithms) applied to the constant of its operand, and
// its kinds UnaryOpeKind.
#include "operator_support.hpp"

#include <cmath>

namespace {

// Module-lifetime handles.
nb::handle g_ceil, g_floor, g_round, g_abs, g_ln, g_log10, g_log2;
nb::handle g_math_log, g_math_log10, g_math_log2;

// ---------------------------------------------------------------- algorithms

// round() of a float: halfway cases go to the even integer.
nb::object round_half_even(double value) {
    double rounded = std::round(value);
    if (std::fabs(value - rounded) == 0.5) rounded = 2.0 * std::round(value / 2.0);
    return tt::owned(PyLong_FromDouble(rounded));
}

// The function of `kind` at `value`. The integers come from PyLong_FromDouble
// (exact for every finite double; the interpreter's overflow and value
// errors for an infinity or a NaN); the logarithms are the math module's.
nb::object evaluate(nb::handle kind, double value) {
    if (nodes::is_kind(kind, g_ceil))
        return tt::owned(PyLong_FromDouble(std::ceil(value)));
    if (nodes::is_kind(kind, g_floor))
        return tt::owned(PyLong_FromDouble(std::floor(value)));
    if (nodes::is_kind(kind, g_round)) return round_half_even(value);
    if (nodes::is_kind(kind, g_abs))
        return tt::owned(PyFloat_FromDouble(std::fabs(value)));
    nb::handle function;
    if (nodes::is_kind(kind, g_ln)) function = g_math_log;
    else if (nodes::is_kind(kind, g_log10)) function = g_math_log10;
    else if (nodes::is_kind(kind, g_log2)) function = g_math_log2;
    if (!function.is_valid()) {
        PyErr_SetNone(PyExc_NotImplementedError);
        tt::throw_error();
    }
    return tt::call(function, tt::owned(PyFloat_FromDouble(value)));
}

// A new constant polynomial of the function at the operand's constant. The
// functions are not polynomials: an operand with decision variables is
// refused rather than reduced to its constant.
nb::object apply(nb::handle self, nb::handle var_map, nb::handle problem_data) {
    nb::object operand = tt::getattr(self, TT_STR("operand"));
    nb::object poly = nodes::substitute(operand, var_map, problem_data);
    if (nodes::has_variables(poly)) {
        nb::object name = nodes::kind_name(tt::getattr(self, TT_STR("kind")));
        nodes::raise_substitute_error(tt::owned(PyUnicode_FromFormat(
            "%U cannot take decision variables.", name.ptr())));
    }
    nb::object value = tt::call_method(self, TT_STR("operation"),
                                       nodes::constant_of(poly));
    return nodes::constant_poly(value);
}

nb::object text(nb::handle self) {
    nb::object kind = nodes::lower(
        nodes::kind_name(tt::getattr(self, TT_STR("kind"))));
    nb::object operand = tt::getattr(self, TT_STR("operand"));
    return tt::owned(
        PyUnicode_FromFormat("%U(%S)", kind.ptr(), operand.ptr()));
}

// ------------------------------------------------------------ entry points

void init(nb::handle self, nb::handle operand, nb::handle kind) {
    tt::setattr(self, TT_STR("operand"), operand);
    tt::setattr(self, TT_STR("kind"), kind);
}

nb::object operation(nb::handle self, nb::handle value) {
    double converted = tt::as_double(value);
    return evaluate(tt::getattr(self, TT_STR("kind")), converted);
}

nb::object extract(nb::handle self, nb::handle check) {
    nb::object found = nodes::extract_self(self, check);
    nodes::slice_extend_from(found, tt::getattr(self, TT_STR("operand")),
                             TT_STR("extract"), check);
    return found;
}

nb::object substitute_hook(nb::handle self, nb::handle var_map,
                           nb::handle problem_data) {
    return apply(self, var_map, problem_data);
}

nb::object str_entry(nb::handle self) { return text(self); }

}  // namespace

TT_MODULE(monadic_operator, m) {
    nb::object math = tt::import("math");
    m.attr("math") = math;
    nb::object enum_module = tt::import("enum");
    m.attr("enum") = enum_module;
    m.attr("typ") = tt::import("typing");
    nb::object expr_class = tt::bind_from(m, "toramic_transpiler.core.substitute.substitutable_expr.expression", "SubstitutableExpr");
    tt::bind_from(m, "toramic_transpiler.core.substitute.poly_repr", "SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.core.index_map", "IndexMap");
    tt::bind_from(m, "toramic_transpiler.core.problem_data", "ProblemData");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    nodes::init(m.attr("SubstituteError"), m.attr("SubstitutedExpression"));
    nodes::bind_root(expr_class);
    g_math_log = nodes::keep(math.attr("log"));
    g_math_log10 = nodes::keep(math.attr("log10"));
    g_math_log2 = nodes::keep(math.attr("log2"));

    nb::object kinds = tt::make_enum(
        enum_module.attr("Enum"), m, "UnaryOpeKind",
        {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"});
    m.attr("UnaryOpeKind") = kinds;
    g_ceil = nodes::keep(kinds.attr("CEIL"));
    g_floor = nodes::keep(kinds.attr("FLOOR"));
    g_round = nodes::keep(kinds.attr("ROUND"));
    g_abs = nodes::keep(kinds.attr("ABS"));
    g_ln = nodes::keep(kinds.attr("LN"));
    g_log10 = nodes::keep(kinds.attr("LOG10"));
    g_log2 = nodes::keep(kinds.attr("LOG2"));

    tt::ClassBuilder cls(m, "MonadicOperator");
    cls.def<init>("__init__",
                  {{"self"}, {"operand", "SubstitutableExpr"}, {"kind", "UnaryOpeKind"}},
                  {.returns = "None"});
    cls.def<operation>("operation", {{"self"}, {"value", "float"}},
                       {.returns = "typ.Union[int, float]",
                        .doc = "The node's function at a plain number."});
    cls.def<extract>("extract",
                     {{"self"}, {"check", "typ.Callable[[SubstitutableExpr], bool]"}},
                     {.returns = "list[SubstitutableExpr]"});
    cls.def<substitute_hook>(
        "_substitute",
        {{"self"}, {"var_map", "IndexMap"}, {"problem_data", "ProblemData"}},
        {.returns = "SubstitutedExpression",
         .doc = "The constant polynomial of the function at the operand's "
                "constant; an operand with decision variables is refused."});
    cls.def<str_entry>("__str__", {{"self"}}, {.returns = "str"});
    m.attr("MonadicOperator") = cls.make(nb::make_tuple(expr_class));
}
