// CompiledInstance: what a compilation returns, the polynomials of objective,
// constraints and penalties together with the index map, the problem data and
// the converted problem. Built by keyword only.
#include <tt/tt.hpp>

TT_MODULE(compiled_form, m) {
    nb::object dataclass = tt::import("dataclasses").attr("dataclass");
    nb::object kw_only_dataclass = dataclass(nb::arg("kw_only") = true);

    tt::ClassBuilder cls(m, "CompiledInstance");
    cls.attr("__doc__",
             nb::str("A compiled problem: the polynomial of the objective, of "
                     "every constraint (left side minus right side) and "
                     "penalty per tuple of forall values, the index map of "
                     "its variables, its problem data, the converted problem "
                     "and the shape of every decision variable."));
    cls.field("sense", "ProblemSense")
        .field("objective", "SubstitutedExpression")
        .field("constraint", "dict[str, dict[tuple, SubstitutedExpression]]")
        .field("penalty", "dict[str, dict[tuple, SubstitutedExpression]]")
        .field("var_map", "IndexMap")
        .field("data", "ProblemData")
        .field("problem", "Problem")
        .field("deci_var_shape", "dict[str, tuple[int | None, ...]]");
    m.attr("CompiledInstance") = cls.make_dataclass(kw_only_dataclass);
}
