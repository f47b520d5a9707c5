// FoldOperator: the sum or product of an operand over the values of an
// element, filtered by a condition, and its kinds ReductionOpeKind.
#include "operator_support.hpp"

#include <tt/rules/model.hpp>

namespace {

// Module-lifetime handles.
nb::handle g_sum, g_prod;

// ---------------------------------------------------------------- bindings

// indices[name] = value
inline void bind(nb::handle indices, nb::handle name, nb::handle value) {
    if (PyDict_CheckExact(indices.ptr()))
        tt::set_item(indices, name, value);
    else
        tt::check_int(PyObject_SetItem(indices.ptr(), name.ptr(), value.ptr()));
}

// ---------------------------------------------------------------- algorithms

// The hot loop: per value one binding, one condition, one operand and one
// in-place add or mul, every call by interned name.
nb::object fold(nb::handle self, nb::handle var_map, nb::handle problem_data) {
    nb::object index = tt::getattr(self, TT_STR("index"));
    nb::object name = tt::getattr(index, TT_STR("name"));
    nb::object indices = tt::getattr(problem_data, TT_STR("indices"));
    nb::object values = tt::call_method(index, TT_STR("get_index_values"),
                                        var_map, problem_data);
    nb::object kind = tt::getattr(self, TT_STR("kind"));
    PyObject* combine;
    nb::handle start;
    if (nodes::is_kind(kind, g_sum)) {
        combine = TT_STR("add");
        start = nodes::g.zero;
    } else if (nodes::is_kind(kind, g_prod)) {
        combine = TT_STR("mul");
        start = nodes::g.one;
    } else {
        return nodes::constant_poly(nodes::g.zero);
    }
    nb::object accumulator = nodes::constant_poly(start);

    nb::object condition = tt::getattr(self, TT_STR("condition"));
    nb::object operand = tt::getattr(self, TT_STR("operand"));
    // An enclosing fold or forall over the same name gets its value back
    // when this fold is done, so the rest of its operand still sees it;
    // without one, the name is unbound again.
    tt::SavedBindings saved(indices);
    saved.remember(name);
    tt::for_each(values, [&](nb::handle value) {
        tt::signal_steps();
        bind(indices, name, value);
        if (!tt::truth(nodes::substitute(condition, var_map, problem_data))) return;
        nb::object poly = nodes::substitute(operand, var_map, problem_data);
        tt::call_method(accumulator, combine, poly);
    });
    saved.restore();
    return accumulator;
}

nb::object text(nb::handle self) {
    nb::object kind = nodes::lower(
        nodes::kind_name(tt::getattr(self, TT_STR("kind"))));
    nb::object index = tt::getattr(self, TT_STR("index"));
    nb::object operand = tt::getattr(self, TT_STR("operand"));
    return tt::owned(PyUnicode_FromFormat("%U_{%S}(%S)", kind.ptr(),
                                          index.ptr(), operand.ptr()));
}

nb::object collect(nb::handle self, nb::handle check) {
    nb::object found = nodes::extract_self(self, check);
    nodes::slice_extend_from(found, tt::getattr(self, TT_STR("index")),
                             TT_STR("extract"), check);
    nodes::slice_extend_from(found, tt::getattr(self, TT_STR("condition")),
                             TT_STR("extract_expr"), check);
    nodes::slice_extend_from(found, tt::getattr(self, TT_STR("operand")),
                             TT_STR("extract"), check);
    return found;
}

// ------------------------------------------------------------ entry points

void init(nb::handle self, nb::handle index, nb::handle condition,
          nb::handle operand, nb::handle kind) {
    tt::setattr(self, TT_STR("index"), index);
    tt::setattr(self, TT_STR("condition"), condition);
    tt::setattr(self, TT_STR("operand"), operand);
    tt::setattr(self, TT_STR("kind"), kind);
}

nb::object substitute_hook(nb::handle self, nb::handle var_map,
                           nb::handle problem_data) {
    return fold(self, var_map, problem_data);
}

nb::object extract(nb::handle self, nb::handle check) {
    return collect(self, check);
}

nb::object str_entry(nb::handle self) { return text(self); }

}  // namespace

TT_MODULE(fold_operator, m) {
    nb::object expression = tt::import(
        "toramic_transpiler.core.substitute.substitutable_expr.expression");
    nb::object expr_class = expression.attr("SubstitutableExpr");
    m.attr("SubstitutableExpr") = expr_class;
    m.attr("SubstitutableCondition") = expression.attr("SubstitutableCondition");
    tt::bind_from(m, "toramic_transpiler.core.substitute.substitutable_expr.variable", "Element");
    tt::bind_from(m, "toramic_transpiler.core.substitute.poly_repr", "SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.core.index_map", "IndexMap");
    tt::bind_from(m, "toramic_transpiler.core.problem_data", "ProblemData");
    nodes::init(
        tt::import("toramic_transpiler.exceptions").attr("SubstituteError"),
        m.attr("SubstitutedExpression"));
    nodes::bind_root(expr_class);
    nodes::bind_condition_root(m.attr("SubstitutableCondition"));

    nb::object kinds = tt::make_enum(tt::import("enum").attr("Enum"), m,
                                     "ReductionOpeKind", {"SUM", "PROD"});
    m.attr("ReductionOpeKind") = kinds;
    g_sum = nodes::keep(kinds.attr("SUM"));
    g_prod = nodes::keep(kinds.attr("PROD"));

    tt::ClassBuilder cls(m, "FoldOperator");
    cls.def<init>("__init__",
                  {{"self"},
                   {"index", "Element"},
                   {"condition", "SubstitutableCondition"},
                   {"operand", "SubstitutableExpr"},
                   {"kind", "ReductionOpeKind"}},
                  {.returns = "None"});
    cls.def<substitute_hook>(
        "_substitute",
        {{"self"}, {"var_map", "IndexMap"}, {"problem_data", "ProblemData"}},
        {.returns = "SubstitutedExpression",
         .doc = "Sums or multiplies the operand's polynomials over the values "
                "of the element that the condition admits."});
    cls.def<extract>("extract",
                     {{"self"}, {"check", "typ.Callable[[SubstitutableExpr], bool]"}},
                     {.returns = "list[SubstitutableExpr]"});
    cls.def<str_entry>("__str__", {{"self"}}, {.returns = "str"});
    m.attr("FoldOperator") = cls.make(nb::make_tuple(expr_class));
}
