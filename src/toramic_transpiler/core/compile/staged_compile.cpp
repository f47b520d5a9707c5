// staged_compile: compiles one expression, constraint or custom penalty term
// into an index map that the caller keeps, so that pieces compiled one after
// another share one numbering of decision variables.
#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include "driver/placeholder_data.hpp"
#include "driver/roots.hpp"
#include "fixed_values.hpp"
#include "index_maps.hpp"

namespace {

// The imported names are read from the module's namespace at call time.
using tt::global;

// {label: per-index map} of every record of `records`, by `substitute`.
nb::object substitute_all(nb::handle records, PyObject* substitute_name, nb::handle data,
                          nb::handle var_map) {
    nb::object substitute = global(substitute_name);
    nb::dict results;
    nb::object items = tt::call_method(records, TT_STR("items"));
    tt::for_each(items, [&](nb::handle entry) {
        auto [label, record] = tt::unpack<2>(entry);
        nb::object result = tt::call(substitute, record, data, var_map);
        tt::set_item(results, label, result);
    });
    return results;
}

nb::object staged_compile(nb::handle expr, nb::handle problem_data,
                          nb::handle fixed_variables, nb::handle var_map) {
    nb::object tq = global(TT_STR("tq"));
    nb::object problem = tt::call(tt::getattr(tq, TT_STR("Problem")), tt::from_utf8(""));
    problem = tt::owned(PyNumber_InPlaceAdd(problem.ptr(), expr.ptr()));
    nb::object subs_problem =
        tt::call(global(TT_STR("convert_problem_to_substutitable")), problem);

    nb::object ph_vars = tt::call(global(TT_STR("_get_ph_vars")), subs_problem);
    nb::object names = tt::attr_list(ph_vars, TT_STR("name"));
    nb::object data = tt::call(global(TT_STR("ProblemData")), problem_data, fixed_variables, names);
    placeholder_data::check_fit(subs_problem, ph_vars, data);
    // Sizes and fixed values are checked as compile_model checks them; a
    // fixed value of a variable the piece does not use is no mistake here.
    nb::object compile = tt::import("toramic_transpiler.core.compile.compile");
    nb::object shapes =
        tt::call(tt::getattr(compile, TT_STR("eval_deci_var_shape")), subs_problem, data);
    if (tt::truth(fixed_variables))
        fixed_values::check_within_shape_and_domain(
            fixed_variables,
            tt::call(tt::getattr(compile, TT_STR("_decision_variables")), subs_problem), shapes,
            data,
            index_maps::empty(tt::getattr(tt::import("toramic_transpiler.core.index_map"),
                                          TT_STR("IndexMap"))),
            /*warn_unknown=*/false);

    // Its errors pass as they are, without compile_model's "In objective: ".
    nb::object objective = roots::substitute_objective(subs_problem, var_map, data, nullptr,
                                                       [] { tt::throw_error(); });
    nb::object constraints =
        substitute_all(tt::getattr(subs_problem, TT_STR("constraints")),
                       TT_STR("constraint_substitute"), data, var_map);
    nb::object penalties = substitute_all(tt::getattr(subs_problem, TT_STR("penalties")),
                                          TT_STR("penalty_substitute"), data, var_map);

    return tt::call_kw(global(TT_STR("CompiledInstance")),
                       TT_NAMES("sense", "objective", "constraint", "penalty", "var_map",
                                "data", "problem", "deci_var_shape"),
                       tt::getattr(subs_problem, TT_STR("sense")), objective, constraints,
                       penalties, var_map, data, subs_problem, nb::dict());
}

// ------------------------------------------------------------------ entries

nb::object staged_compile_entry(nb::handle expr, nb::handle problem_data,
                                nb::handle fixed_variables, nb::handle var_map) {
    tt::check_dict_arg(problem_data, "problem_data");
    tt::check_dict_arg(fixed_variables, "fixed_variables");
    tt::CollectorPause pause;
    return staged_compile(expr, problem_data, fixed_variables, var_map);
}

constexpr const char* kStagedDoc =
    "Compiles one expression, constraint or custom penalty term into the "
    "caller's `var_map`, which grows in place, and returns a CompiledInstance "
    "holding the piece (an expression as the objective). Every constraint is "
    "substituted, plain ones too; the fixed values come from `fixed_variables` "
    "alone; `deci_var_shape` is empty. Placeholder data that does not fit "
    "the piece, and a coefficient or constant that is not a finite number or "
    "overflows 64-bit integers, are refused as by compile_model. The cyclic "
    "garbage collector "
    "is paused while it runs and left as it was found.";

}  // namespace

TT_MODULE(staged_compile, m) {
    m.attr("tq") = tt::import("toramic");
    tt::bind_from(m, "toramic_transpiler.core", "ProblemData");
    tt::bind_from(m, "toramic_transpiler.core.compile.convert_to_nodes", "convert_problem_to_substutitable");
    tt::bind_from(m, "toramic_transpiler.core.compile.compiled_form", "CompiledInstance");
    nb::object compile = tt::import("toramic_transpiler.core.compile.compile");
    m.attr("constraint_substitute") = compile.attr("constraint_substitute");
    m.attr("penalty_substitute") = compile.attr("penalty_substitute");
    m.attr("_get_ph_vars") = compile.attr("_get_ph_vars");
    tt::native::bind();
    fixed_values::bind();

    tt::def<staged_compile_entry>(
        m, "staged_compile",
        {{"expr", "tq.Constraint | tq.CustomPenaltyTerm | typ.Any"},
         {"problem_data", "dict"},
         {"fixed_variables", "dict"},
         {"var_map", "IndexMap"}},
        {.returns = "CompiledInstance", .doc = kStagedDoc});
    tt::native::def_native_counts(m);
}
