// compile_model, the main entry: a modelling-library problem and its instance
// data become a CompiledInstance of polynomials. The steps it drives live in
// driver/: the walks over a converted problem (walks.hpp), the checks of
// sizes and fixed values (model_checks.hpp), the plain constraints taken out
// as fixed values (fixed_from_plain.hpp) and the forall expansion
// (forall_expansion.hpp); what one compilation keeps between them is its
// CompileScope.
#include <tt/rules/model.hpp>
#include <tt/substitute/session.hpp>
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include "driver/compile_scope.hpp"
#include "driver/finite_output.hpp"
#include "driver/fixed_from_plain.hpp"
#include "driver/forall_expansion.hpp"
#include "driver/model_checks.hpp"
#include "driver/placeholder_data.hpp"
#include "driver/roots.hpp"
#include "driver/walks.hpp"
#include "fixed_values.hpp"
#include "index_maps.hpp"

namespace {

// Imported names and the module's own functions are read from the module's
// namespace at call time, as Python code reads its globals; the driver
// calls its own functions directly, within its scope, while their names
// still hold them (call_within).
using tt::global;

// ------------------------------------------------------------ the driver

// {label: per-combination polynomials} of every record of `records`, each
// by `fn`, the module's function (`Entry` while it is ours, `substitute`
// then running within the scope).
template <auto Entry, typename Substitute>
nb::object substitute_each(CompileScope& scope, nb::handle fn, nb::handle records,
                           Substitute substitute, nb::handle data, nb::handle var_map) {
    nb::dict results;
    tt::for_each(tt::call_method(records, TT_STR("items")), [&](nb::handle entry) {
        auto [label, record] = tt::unpack<2>(entry);
        nb::object result = call_within<Entry>(
            &scope, fn, [&] { return substitute(&scope, record, data, var_map); }, record, data,
            var_map);
        tt::set_item(results, label, result);
    });
    return results;
}

nb::object compile_model(nb::handle problem, nb::handle instance, nb::handle fixed_variables) {
    nb::object fixed =
        fixed_variables.is_none() ? nb::object(nb::dict()) : nb::borrow(fixed_variables);
    nb::object converted = tt::call(global(TT_STR("convert_problem_to_substutitable")), problem);
    CompileScope scope;

    nb::object ph_vars = call_within<walks::get_ph_vars_entry>(
        &scope, global(TT_STR("_get_ph_vars")),
        [&] { return walks::get_ph_vars(&scope, converted); }, converted);
    nb::object names = tt::attr_list(ph_vars, TT_STR("name"));
    nb::object data = tt::construct_kw(global(TT_STR("ProblemData")), TT_NAMES("indices"),
                                  instance, fixed, names, nb::dict());
    placeholder_data::check_fit(converted, ph_vars, data);
    // Sizes are checked, and the caller's fixed values against them, before
    // anything is substituted.
    nb::object shapes = call_within<model_checks::eval_deci_var_shape_entry>(
        &scope, global(TT_STR("eval_deci_var_shape")),
        [&] { return model_checks::eval_deci_var_shape(&scope, converted, data); }, converted,
        data);
    if (tt::truth(fixed)) model_checks::check_fixed_values(&scope, converted, fixed, shapes, data);
    nb::object var_map = index_maps::empty(global(TT_STR("IndexMap")));

    nb::object pair =
        tt::call(global(TT_STR("fixed_vars_from_plain_constraint")), converted, data);
    auto [merged, remaining] = tt::unpack<2>(pair);
    tt::setattr(data, TT_STR("fixed_variables"), merged);

    nb::object error_class = global(TT_STR("SubstituteError"));
    // The sessions below hand what they learn of var_map's indices on.
    // They take the sizes checked above (one declaration per label).
    scope.indexes.var_map = var_map.ptr();
    scope.indexes.shapes = PyDict_CheckExact(shapes.ptr()) ? shapes.ptr() : nullptr;
    nb::object objective =
        roots::substitute_objective(converted, var_map, data, &scope.indexes, [&] {
            tt::reraise_as(error_class, forall_expansion::with_prefix("In objective: %S"));
        });

    nb::object constraints = substitute_each<forall_expansion::constraint_substitute_entry>(
        scope, global(TT_STR("constraint_substitute")), remaining,
        forall_expansion::constraint_substitute, data, var_map);
    nb::object penalty_fn = global(TT_STR("penalty_substitute"));
    nb::object penalties = substitute_each<forall_expansion::penalty_substitute_entry>(
        scope, penalty_fn, tt::getattr(converted, TT_STR("penalties")),
        forall_expansion::penalty_substitute, data, var_map);

    nb::object sense = tt::getattr(converted, TT_STR("sense"));
    return tt::construct_kw(global(TT_STR("CompiledInstance")),
                       TT_NAMES("sense", "objective", "constraint", "penalty", "var_map",
                                "data", "problem", "deci_var_shape"),
                       sense, objective, constraints, penalties, var_map, data, converted,
                       shapes);
}

// ------------------------------------------------------------------ entries

nb::object compile_model_entry(nb::handle problem, nb::handle instance,
                               nb::handle fixed_variables) {
    tt::check_dict_arg(instance, "instance");
    tt::check_dict_arg(fixed_variables, "fixed_variables", /*none_ok=*/true);
    tt::CollectorPause pause;
    return compile_model(problem, instance, fixed_variables);
}

constexpr const char* kCompileDoc =
    "Compiles a modelling-library problem with its instance data into a "
    "CompiledInstance: the objective as one polynomial, every constraint (left "
    "side minus right side) and penalty as one polynomial per forall "
    "combination, over the indices of one IndexMap.\n\n"
    "`instance` maps every placeholder name to its value. `fixed_variables` "
    "maps a decision-variable label to {subscripts: value}; the values that "
    "plain constraints (such as x[0] == 1) fix are merged into it in place, a "
    "value given here winning (a UserWarning names the plain constraint it "
    "contradicts), and those constraints are not substituted.\n\n"
    "Before anything is substituted, ValueError refuses the array of a "
    "placeholder the model uses when its number of axes is not the "
    "placeholder's dimension or, unless the model reads only its lengths, "
    "its items are not all numbers, two different elements of one name or "
    "decision variables of one label, an element name bound again inside a "
    "sum, product or forall that binds it, a constraint that is not ==, <= or >=, "
    "a decision variable's size that is negative or not a whole number, and a "
    "fixed value outside its variable's shape or domain (0 or 1, a whole "
    "number within the bounds, a number within the bounds); a label the model "
    "does not have is a UserWarning.\n\n"
    "A decision variable's subscripts must be whole numbers within its shape, "
    "and an element is read only inside the sum, product or forall that runs "
    "over it: SubstituteError otherwise. A coefficient or constant that comes "
    "out NaN or infinite, that is an array (a placeholder with axes read "
    "without its subscripts) or, unless numpy is set to ignore it, an integer "
    "that overflows 64 bits is a ValueError naming where.\n\n"
    "The cyclic garbage collector is paused while it runs and left as it was "
    "found.";

constexpr const char* kFixedDoc =
    "Takes the plain constraints of a converted problem out as fixed values. "
    "Returns (fixed values, constraints that are not plain); the fixed values "
    "are problem_data.fixed_variables itself, updated in place, a value "
    "already there winning; a UserWarning names a plain constraint whose "
    "value it overrules. Two plain constraints that fix one subscript to "
    "different values raise SubstituteError.";

constexpr const char* kConstraintDoc =
    "{forall values: polynomial of left side minus right side} of one "
    "constraint, one entry per forall combination (the key () without "
    "forall). A SubstituteError names the constraint and the combination.";

constexpr const char* kPenaltyDoc =
    "{forall values: polynomial of the expression} of one custom penalty, one "
    "entry per forall combination (the key () without forall). A "
    "SubstituteError of a combination names the penalty and the combination.";

constexpr const char* kShapeDoc =
    "{decision-variable name: tuple of axis sizes}, each an int or None, "
    "evaluated against `data` with an index map of its own. A size that is "
    "negative or not a whole number is a ValueError naming the variable.";

constexpr const char* kDecisionDoc =
    "{name: DecisionVariable node} of the objective, the constraints and the "
    "penalties, in order of first appearance; the last node of a name wins.";

constexpr const char* kPhDoc =
    "The Placeholder nodes of the objective, the constraints (left side, then "
    "right side) and the penalties, in walk order, repeats kept.";

}  // namespace

TT_MODULE(compile, m) {
    m.attr("typ") = tt::import("typing");
    m.attr("np") = tt::import("numpy");
    m.attr("tq") = tt::import("toramic");
    nb::object core = tt::import("toramic_transpiler.core");
    m.attr("IndexMap") = core.attr("IndexMap");
    m.attr("ProblemData") = core.attr("ProblemData");
    tt::bind_from(m, "toramic_transpiler.exceptions", "SubstituteError");
    nb::object substitute = tt::import("toramic_transpiler.core.substitute");
    m.attr("subs_expr") = substitute.attr("substitutable_expr");
    m.attr("SubstitutedExpression") = substitute.attr("SubstitutedExpression");
    tt::bind_from(m, "toramic_transpiler.core.compile.compiled_form", "CompiledInstance");
    nb::object records = tt::import("toramic_transpiler.core.compile.convert_to_nodes");
    m.attr("convert_problem_to_substutitable") =
        records.attr("convert_problem_to_substutitable");
    m.attr("Problem") = records.attr("Problem");
    m.attr("Constraint") = records.attr("Constraint");
    m.attr("CustomPenalty") = records.attr("CustomPenalty");
    fixed_from_plain::g_own_convert =
        tt::bind_from(m, "toramic_transpiler.core.compile.plain_constraint",
                      "convert_to_fixed_vars")
            .release();
    tt::bind_from(m, "toramic_transpiler.core.compile.unroll_forall", "unroll_forall");
    tt::native::bind();
    fixed_values::bind();
    walks::bind(m.attr("subs_expr"));

    tt::def<compile_model_entry>(
        m, "compile_model",
        {{"problem", "tq.Problem"},
         {"instance", "dict"},
         {"fixed_variables", "typ.Optional[dict]", Py_None}},
        {.returns = "CompiledInstance", .doc = kCompileDoc});
    tt::def<fixed_from_plain::fixed_vars_entry>(
        m, "fixed_vars_from_plain_constraint",
        {{"problem", "Problem"}, {"problem_data", "ProblemData"}},
        {.returns = "tuple[dict[str, dict[tuple[int, ...], float]], dict[str, Constraint]]",
         .doc = kFixedDoc});
    tt::def<forall_expansion::constraint_substitute_entry>(
        m, "constraint_substitute",
        {{"constraint", "Constraint"}, {"data", "ProblemData"}, {"var_map", "IndexMap"}},
        {.returns = "dict[tuple[int, ...], SubstitutedExpression]", .doc = kConstraintDoc});
    tt::def<forall_expansion::penalty_substitute_entry>(
        m, "penalty_substitute",
        {{"penalty", "CustomPenalty"}, {"data", "ProblemData"}, {"var_map", "IndexMap"}},
        {.returns = "dict[tuple[int, ...], SubstitutedExpression]", .doc = kPenaltyDoc});
    tt::def<model_checks::eval_deci_var_shape_entry>(
        m, "eval_deci_var_shape", {{"problem", "Problem"}, {"data", "ProblemData"}},
        {.returns = "dict[str, tuple[typ.Optional[int], ...]]", .doc = kShapeDoc});
    tt::def<walks::decision_variables_entry>(
        m, "_decision_variables", {{"problem", "Problem"}},
        {.returns = "dict[str, subs_expr.DecisionVariable]", .doc = kDecisionDoc});
    tt::def<walks::get_ph_vars_entry>(m, "_get_ph_vars", {{"problem", "Problem"}},
                               {.returns = "list[subs_expr.Placeholder]", .doc = kPhDoc});
    tt::native::def_native_counts(m);
}

