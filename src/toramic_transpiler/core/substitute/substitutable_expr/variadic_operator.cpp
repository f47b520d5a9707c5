// MultipleOperator: the value node over any number of operands (sum, product,
// maximum, minimum), and its kinds MultipleOpeKind.
#include "node_support.hpp"

#include <vector>

namespace {

// Module-lifetime handles.
nb::handle g_kinds;  // MultipleOpeKind
nb::handle g_add, g_mul, g_max, g_min;

nb::object kind_of(nb::handle self) { return tt::getattr(self, TT_STR("kind")); }

// The kind's name, or its text when it has none (a kind that is no member).
nb::object kind_name(nb::handle kind) {
    PyObject* name = nullptr;
    tt::check_int(_PyObject_LookupAttr(kind.ptr(), TT_STR("name"), &name));
    if (name) return nb::steal(name);
    return tt::str(kind);
}

// ---------------------------------------------------------------- algorithms

// max() or min() of the operands' constants, rejecting operands whose terms
// would be dropped.
using Polys = tt::ObjectBuffer<4>;

nb::object extreme_of_constants(nb::handle kind, const Polys& polys,
                                const char* builtin) {
    nb::object constants = tt::owned(PyList_New((Py_ssize_t)polys.size()));
    bool has_terms = false;
    for (size_t i = 0; i < polys.size(); ++i) {
        PyList_SET_ITEM(constants.ptr(), (Py_ssize_t)i,
                        nodes::constant_of(polys[i]).release().ptr());
        nb::object coeff = tt::getattr(polys[i], TT_STR("coeff"));
        nb::object values = tt::call_method(coeff, TT_STR("values"));
        nb::object it = tt::owned(PyObject_GetIter(values.ptr()));
        if (!has_terms)
            tt::for_each(it, [&](nb::handle value) { return !(has_terms = tt::truth(value)); });
    }
    if (has_terms) {
        nb::object message = tt::owned(PyUnicode_FromFormat(
            "%U cannot take decision variables.", kind_name(kind).ptr()));
        nodes::raise_substitute_error(message);
    }
    if (polys.empty()) return nodes::constant_poly(nodes::g.zero);
    nb::object builtins = tt::import("builtins");
    nb::object extreme = tt::call(builtins.attr(builtin), constants);
    return nodes::constant_poly(extreme);
}

nb::object substitute_operands(nb::handle self, nb::handle var_map,
                               nb::handle problem_data) {
    nb::object operands = tt::getattr(self, TT_STR("operands"));
    Polys polys;
    if (PyList_CheckExact(operands.ptr())) {
        polys.reserve((size_t)PyList_GET_SIZE(operands.ptr()));
        for (tt::SequenceWalk walk(operands); walk.next();)
            polys.push_back(nodes::substitute(walk.item(), var_map, problem_data));
    } else {
        tt::for_each(operands, [&](nb::handle operand) {
            polys.push_back(nodes::substitute(operand, var_map, problem_data));
        });
    }

    nb::object kind = kind_of(self);
    PyObject* combine = nullptr;
    nb::handle empty_constant;
    if (nodes::is_kind(kind, g_add)) {
        combine = TT_STR("add");
        empty_constant = nodes::g.zero;
    } else if (nodes::is_kind(kind, g_mul)) {
        combine = TT_STR("mul");
        empty_constant = nodes::g.one;
    } else if (nodes::is_kind(kind, g_max)) {
        return extreme_of_constants(kind, polys, "max");
    } else if (nodes::is_kind(kind, g_min)) {
        return extreme_of_constants(kind, polys, "min");
    } else {
        nodes::raise_substitute_error("Unknown MultipleOpeKind");
    }
    if (polys.empty()) return nodes::constant_poly(empty_constant);
    nb::object& first = polys[0];
    for (size_t i = 1; i < polys.size(); ++i)
        tt::call_method(first, combine, polys[i]);
    return first;
}

// Evaluation on plain numbers.
nb::object evaluate(nb::handle self, nb::handle values) {
    nb::object kind = kind_of(self);
    if (nodes::is_kind(kind, g_add))
        return tt::call(tt::import("builtins").attr("sum"), values);
    if (nodes::is_kind(kind, g_mul)) {
        nb::object product = nb::int_(1);
        tt::for_each(values, [&](nb::handle value) {
            product = tt::owned(PyNumber_Multiply(product.ptr(), value.ptr()));
        });
        return product;
    }
    PyErr_SetNone(PyExc_NotImplementedError);
    tt::throw_error();
}

nb::object text(nb::handle self) {
    nb::object kind = kind_of(self);
    nb::object operands = tt::getattr(self, TT_STR("operands"));
    const char* separator = nullptr;
    if (nodes::is_kind(kind, g_add)) separator = "+";
    else if (nodes::is_kind(kind, g_mul)) separator = "*";
    if (separator) {
        nb::object inner = nodes::join_texts(operands, separator);
        return tt::owned(PyUnicode_FromFormat("(%U)", inner.ptr()));
    }
    nb::object name = kind_name(kind);
    nb::object inner = nodes::join_texts(operands, ", ");
    return tt::owned(PyUnicode_FromFormat("%S(%U)", name.ptr(), inner.ptr()));
}

// ------------------------------------------------------------ entry points

void init(nb::handle self, nb::handle operands, nb::handle kind) {
    tt::check_list_arg(operands, "operands");
    tt::setattr(self, TT_STR("operands"), operands);
    tt::setattr(self, TT_STR("kind"), kind);
}

nb::object operation(nb::handle self, nb::handle values) {
    tt::check_list_arg(values, "values");
    return evaluate(self, values);
}

nb::object substitute_hook(nb::handle self, nb::handle var_map,
                           nb::handle problem_data) {
    return substitute_operands(self, var_map, problem_data);
}

nb::object extract(nb::handle self, nb::handle check) {
    nb::object found = nodes::extract_self(self, check);
    nb::object operands = tt::getattr(self, TT_STR("operands"));
    tt::for_each(operands, [&](nb::handle operand) {
        nodes::slice_extend_from(found, operand, TT_STR("extract"), check);
    });
    return found;
}

nb::object str_entry(nb::handle self) { return text(self); }

}  // namespace

TT_MODULE(variadic_operator, m) {
    m.attr("typ") = tt::import("typing");
    nb::object enum_module = tt::import("enum");
    m.attr("enum") = enum_module;
    nb::object expr_class = tt::bind_from(m, "toramic_transpiler.core.substitute.substitutable_expr.expression", "SubstitutableExpr");
    tt::bind_from(m, "toramic_transpiler.core.substitute.poly_repr", "SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    tt::bind_from(m, "toramic_transpiler.core.index_map", "IndexMap");
    tt::bind_from(m, "toramic_transpiler.core.problem_data", "ProblemData");
    nodes::init(m.attr("SubstituteError"), m.attr("SubstitutedExpression"));
    nodes::bind_root(expr_class);

    nb::object kinds = tt::make_enum(enum_module.attr("Enum"), m,
                                     "MultipleOpeKind",
                                     {"ADD", "MUL", "MAX", "MIN"});
    m.attr("MultipleOpeKind") = kinds;
    g_add = nodes::keep(kinds.attr("ADD"));
    g_mul = nodes::keep(kinds.attr("MUL"));
    g_max = nodes::keep(kinds.attr("MAX"));
    g_min = nodes::keep(kinds.attr("MIN"));
    g_kinds = kinds.release();

    const char* check_type = "typ.Callable[[SubstitutableExpr], bool]";
    tt::ClassBuilder cls(m, "MultipleOperator");
    cls.def<init>("__init__",
                  {{"self"},
                   {"operands", "list[SubstitutableExpr]"},
                   {"kind", "MultipleOpeKind"}},
                  {.returns = "None"});
    cls.def<operation>("operation", {{"self"}, {"values", "list[float]"}},
                       {.returns = "float"});
    cls.def<substitute_hook>(
        "_substitute",
        {{"self"}, {"var_map", "IndexMap"}, {"problem_data", "ProblemData"}},
        {.returns = "SubstitutedExpression"});
    cls.def<extract>("extract", {{"self"}, {"check", check_type}},
                     {.returns = "list[SubstitutableExpr]"});
    cls.def<str_entry>("__str__", {{"self"}}, {.returns = "str"});
    m.attr("MultipleOperator") = cls.make(nb::make_tuple(expr_class));
}
