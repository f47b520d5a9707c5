// DyadicOperator: the two-operand value node for power and modulo, and its
// kinds BinaryOpeKind.
#include "operator_support.hpp"

#include <cmath>
#include <complex>

namespace {

// Module-lifetime handles.
nb::handle g_pow, g_mod;

// ---------------------------------------------------------------- algorithms

// A whole number of 0 or more; a value that is no real number is left to
// `power`, which refuses it with the interpreter's own error.
bool is_whole_non_negative(nb::handle value, bool& convertible) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        convertible = false;
        return false;
    }
    convertible = true;
    return std::isfinite(d) && d >= 0.0 && d == std::floor(d);
}

// Raises the left polynomial in place to the right one's constant. A power
// of terms is a polynomial only for a whole exponent of 0 or more (`power`
// truncates any other), and a variable exponent never is: both are refused.
nb::object raise_power(nb::handle left, nb::handle right) {
    if (nodes::has_variables(right))
        nodes::raise_substitute_error(
            "The exponent of POW cannot take decision variables.");
    nb::object exponent = nodes::constant_of(right);
    if (nodes::has_terms(left)) {
        bool convertible;
        if (!is_whole_non_negative(exponent, convertible) && convertible)
            nodes::raise_substitute_error(tt::owned(PyUnicode_FromFormat(
                "POW of decision variables needs a whole exponent of 0 or "
                "more, not %S.",
                exponent.ptr())));
    }
    tt::call_method(left, TT_STR("power"), exponent);
    return nb::borrow(left);
}

// A new constant polynomial of the floor modulo of the two constants, in
// their own number types.
nb::object modulo(nb::handle left, nb::handle right) {
    if (nodes::has_variables(left) || nodes::has_variables(right))
        nodes::raise_substitute_error("MOD cannot take decision variables.");
    nb::object value = tt::owned(PyNumber_Remainder(
        nodes::constant_of(left).ptr(), nodes::constant_of(right).ptr()));
    return nodes::constant_poly(value);
}

nb::object combine(nb::handle self, nb::handle var_map,
                   nb::handle problem_data) {
    nb::object left = nodes::substitute(tt::getattr(self, TT_STR("left")),
                                        var_map, problem_data);
    nb::object right = nodes::substitute(tt::getattr(self, TT_STR("right")),
                                         var_map, problem_data);
    nb::object kind = tt::getattr(self, TT_STR("kind"));
    if (nodes::is_kind(kind, g_pow)) return raise_power(left, right);
    if (nodes::is_kind(kind, g_mod)) return modulo(left, right);
    nodes::raise_substitute_error("Unknown BinaryOpeKind");
}

// On plain doubles: the principal complex power (a float when its imaginary
// part is zero) and the truncated remainder fmod.
nb::object evaluate(nb::handle kind, double left, double right) {
    if (nodes::is_kind(kind, g_pow)) {
        std::complex<double> result = std::pow(std::complex<double>(left, 0.0),
                                               std::complex<double>(right, 0.0));
        if (result.imag() == 0.0)
            return tt::owned(PyFloat_FromDouble(result.real()));
        return tt::owned(PyComplex_FromDoubles(result.real(), result.imag()));
    }
    if (nodes::is_kind(kind, g_mod))
        return tt::owned(PyFloat_FromDouble(std::fmod(left, right)));
    PyErr_SetNone(PyExc_NotImplementedError);
    tt::throw_error();
}

nb::object text(nb::handle self) {
    nb::object left = tt::getattr(self, TT_STR("left"));
    nb::object right = tt::getattr(self, TT_STR("right"));
    nb::object kind = nodes::kind_name(tt::getattr(self, TT_STR("kind")));
    return tt::owned(PyUnicode_FromFormat("(%S %U %S)", left.ptr(), kind.ptr(),
                                          right.ptr()));
}

// ------------------------------------------------------------ entry points

void init(nb::handle self, nb::handle left, nb::handle right, nb::handle kind) {
    tt::setattr(self, TT_STR("left"), left);
    tt::setattr(self, TT_STR("right"), right);
    tt::setattr(self, TT_STR("kind"), kind);
}

nb::object operation(nb::handle self, nb::handle left, nb::handle right) {
    double l = tt::as_double(left);
    double r = tt::as_double(right);
    return evaluate(tt::getattr(self, TT_STR("kind")), l, r);
}

nb::object substitute_hook(nb::handle self, nb::handle var_map,
                           nb::handle problem_data) {
    return combine(self, var_map, problem_data);
}

nb::object extract(nb::handle self, nb::handle check) {
    nb::object found = nodes::extract_self(self, check);
    nodes::slice_extend_from(found, tt::getattr(self, TT_STR("left")),
                             TT_STR("extract"), check);
    nodes::slice_extend_from(found, tt::getattr(self, TT_STR("right")),
                             TT_STR("extract"), check);
    return found;
}

nb::object str_entry(nb::handle self) { return text(self); }

}  // namespace

TT_MODULE(dyadic_operator, m) {
    nb::object expr_class = tt::bind_from(m, "toramic_transpiler.core.substitute.substitutable_expr.expression", "SubstitutableExpr");
    tt::bind_from(m, "toramic_transpiler.core.substitute.poly_repr", "SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    tt::bind_from(m, "toramic_transpiler.core.index_map", "IndexMap");
    tt::bind_from(m, "toramic_transpiler.core.problem_data", "ProblemData");
    nodes::init(m.attr("SubstituteError"), m.attr("SubstitutedExpression"));
    nodes::bind_root(expr_class);

    nb::object kinds = tt::make_enum(tt::import("enum").attr("Enum"), m,
                                     "BinaryOpeKind", {"POW", "MOD"});
    m.attr("BinaryOpeKind") = kinds;
    g_pow = nodes::keep(kinds.attr("POW"));
    g_mod = nodes::keep(kinds.attr("MOD"));

    tt::ClassBuilder cls(m, "DyadicOperator");
    cls.def<init>("__init__",
                  {{"self"},
                   {"left", "SubstitutableExpr"},
                   {"right", "SubstitutableExpr"},
                   {"kind", "BinaryOpeKind"}},
                  {.returns = "None"});
    cls.def<operation>("operation",
                       {{"self"}, {"left", "float"}, {"right", "float"}},
                       {.returns = "float | complex",
                        .doc = "The operator on two plain numbers."});
    cls.def<substitute_hook>(
        "_substitute",
        {{"self"}, {"var_map", "IndexMap"}, {"problem_data", "ProblemData"}},
        {.returns = "SubstitutedExpression",
         .doc = "POW raises the left polynomial in place to the right one's "
                "constant; MOD gives the constant polynomial of the floor "
                "modulo of the constants."});
    cls.def<extract>("extract",
                     {{"self"}, {"check", "typ.Callable[[SubstitutableExpr], bool]"}},
                     {.returns = "list[SubstitutableExpr]"});
    cls.def<str_entry>("__str__", {{"self"}}, {.returns = "str"});
    m.attr("DyadicOperator") = cls.make(nb::make_tuple(expr_class));
}
