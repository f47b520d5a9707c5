// The substitutable mirror of a modelling-library problem (Problem,
// Constraint, CustomPenalty, ProblemSense) and its conversion, which threads
// one element map through the whole problem.
#include <tt/tt.hpp>
#include <tt/binding/unpack.hpp>

#include "declarations.hpp"
#include "node_classes.hpp"

namespace {

// The names below are read from the module's namespace at call time, as
// Python code reads its globals.
using tt::global;


// node, el_map = converter(expr, el_map)
nb::object convert(nb::handle converter, nb::handle expr, nb::object& el_map) {
    nb::object pair = tt::call(converter, expr, el_map);
    auto [node, map] = tt::unpack<2>(pair);
    el_map = map;
    return node;
}

nb::object item(nb::handle entry, Py_ssize_t index) {
    nb::object key = tt::owned(PyLong_FromSsize_t(index));
    return tt::owned(PyObject_GetItem(entry.ptr(), key.ptr()));
}

// [(element node, condition node), ...] of one constraint or penalty term.
nb::object convert_forall(nb::handle forall, nb::object& el_map) {
    nb::object to_nodes = global(TT_STR("convert_to_nodes"));
    nb::object to_condition = global(TT_STR("convert_to_subs_condition"));
    nb::object result = tt::owned(PyList_New(0));
    tt::for_each(forall, [&](nb::handle entry) {
        // The returned node is dropped: for an element over an array it is the
        // array indexed by the element. The map holds the element itself.
        convert(to_nodes, item(entry, 0), el_map);
        nb::object name = tt::getattr(item(entry, 0), TT_STR("name"));
        nb::object element = tt::owned(PyObject_GetItem(el_map.ptr(), name.ptr()));
        nb::object condition = convert(to_condition, item(entry, 1), el_map);
        nb::object pair = tt::owned(PyTuple_Pack(2, element.ptr(), condition.ptr()));
        tt::check_int(PyList_Append(result.ptr(), pair.ptr()));
    });
    return result;
}

nb::object convert_problem(nb::handle problem) {
    nb::object tq = global(TT_STR("tq"));
    if (!tt::is_instance(problem, tt::getattr(tq, TT_STR("Problem")))) {
        nb::object type_text = tt::str(nb::handle((PyObject*)Py_TYPE(problem.ptr())));
        tt::raise_format(PyExc_ValueError, "The input must be a Problem object, not %U",
                         type_text.ptr());
    }
    nb::object el_map = nb::dict();
    nb::object to_nodes = global(TT_STR("convert_to_nodes"));
    nb::object to_condition = global(TT_STR("convert_to_subs_condition"));

    nb::object objective =
        convert(to_nodes, tt::getattr(problem, TT_STR("objective")), el_map);

    nb::object constraint_class = global(TT_STR("Constraint"));
    nb::object condition_class = node_classes::from_global(TT_STR("ConstraintCondition"));
    nb::dict constraints;
    auto items = [&](PyObject* field) {
        return tt::call_method(tt::getattr(problem, field), TT_STR("items"));
    };
    tt::for_each(items(TT_STR("constraints")), [&](nb::handle entry) {
        auto [label, constraint] = tt::unpack<2>(entry);
        nb::object forall = convert_forall(tt::getattr(constraint, TT_STR("forall")), el_map);
        nb::object comparison = tt::getattr(constraint, TT_STR("expression"));
        nb::object condition = convert(to_condition, comparison, el_map);
        // `!=`, `<`, `>` and logical combinations serve only as conditions
        // of sums and forall clauses.
        if (!tt::is_instance(condition, condition_class))
            tt::raise_format(PyExc_ValueError,
                             "Constraint `%S` is %S, but a constraint is `==`, `<=` or `>=`.",
                             label.ptr(), comparison.ptr());
        nb::object record = tt::construct_kw(
            constraint_class, TT_NAMES("name", "condition", "forall"), label, condition, forall);
        tt::set_item(constraints, label, record);
    });

    nb::object penalty_class = global(TT_STR("CustomPenalty"));
    nb::dict penalties;
    tt::for_each(items(TT_STR("custom_penalty_terms")), [&](nb::handle entry) {
        auto [label, term] = tt::unpack<2>(entry);
        nb::object forall = convert_forall(tt::getattr(term, TT_STR("forall")), el_map);
        nb::object expression =
            convert(to_nodes, tt::getattr(term, TT_STR("expression")), el_map);
        nb::object record = tt::construct(penalty_class, label, expression, forall);
        tt::set_item(penalties, label, record);
    });

    nb::object name = tt::getattr(problem, TT_STR("name"));
    tt::check_result(name, &PyUnicode_Type, "unicode");

    nb::object sense = tt::getattr(problem, TT_STR("sense"));
    nb::object minimize =
        tt::getattr(tt::getattr(tq, TT_STR("ProblemSense")), TT_STR("MINIMIZE"));
    nb::object same = tt::owned(PyObject_RichCompare(sense.ptr(), minimize.ptr(), Py_EQ));
    int is_min = PyObject_IsTrue(same.ptr());
    tt::check_int(is_min);
    nb::object senses = global(TT_STR("ProblemSense"));
    nb::object chosen = tt::getattr(senses, is_min ? TT_STR("MINIMIZE") : TT_STR("MAXIMIZE"));

    declarations::check_one_meaning_per_name(problem, tq);

    return tt::construct_kw(global(TT_STR("Problem")),
                       TT_NAMES("name", "sense", "objective", "constraints", "penalties"),
                       name, chosen, objective, constraints, penalties);
}

// ------------------------------------------------------------------ entries

nb::object convert_problem_entry(nb::handle problem) { return convert_problem(problem); }

constexpr const char* kConvertDoc =
    "Converts a modelling-library problem into a `Problem` of substitutable "
    "nodes: the objective, then every constraint (its forall clauses, then its "
    "comparison), then every custom penalty term (its forall clauses, then its "
    "expression), with one element map threaded through all of them.\n\n"
    "Raises ValueError for anything but a `tq.Problem`, for a constraint "
    "whose comparison is not an equality or a less- or greater-or-equal "
    "comparison, for two different elements of one name or two different "
    "decision variables of one label, and for a sum, product or forall that "
    "binds an element name that an enclosing one binds already.";

constexpr const char* kForallType =
    "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]";

}  // namespace

TT_MODULE(convert_to_nodes, m) {
    nb::object dataclasses = tt::import("dataclasses");
    m.attr("dataclasses") = dataclasses;
    nb::object enum_module = tt::import("enum");
    m.attr("enum") = enum_module;
    m.attr("tq") = tt::import("toramic");
    nb::object substitute = tt::import("toramic_transpiler.core.substitute");
    m.attr("subs_expr") =
        tt::import("toramic_transpiler.core.substitute.substitutable_expr");
    m.attr("convert_to_subs_condition") = substitute.attr("convert_to_subs_condition");
    m.attr("convert_to_nodes") = substitute.attr("convert_to_nodes");

    nb::object dataclass = dataclasses.attr("dataclass");

    tt::ClassBuilder constraint(m, "Constraint");
    constraint.attr("__doc__", nb::str("One constraint of a converted problem: its "
                                       "label, its comparison and its forall clauses."));
    constraint.field("name", "str")
        .field("condition", "subs_expr.ConstraintCondition")
        .field("forall", kForallType);
    m.attr("Constraint") = constraint.make_dataclass(dataclass);

    tt::ClassBuilder penalty(m, "CustomPenalty");
    penalty.attr("__doc__", nb::str("One custom penalty term of a converted problem: "
                                    "its label, its expression and its forall clauses."));
    penalty.field("name", "str")
        .field("expression", "subs_expr.SubstitutableExpr")
        .field("forall", kForallType);
    m.attr("CustomPenalty") = penalty.make_dataclass(dataclass);

    m.attr("ProblemSense") = tt::make_enum(enum_module.attr("Enum"), m, "ProblemSense",
                                           {"MINIMIZE", "MAXIMIZE"});

    tt::ClassBuilder problem(m, "Problem");
    problem.attr("__doc__", nb::str("A converted problem: name, sense, objective node, "
                                    "and the constraints and penalties by label."));
    problem.field("name", "str")
        .field("sense", "ProblemSense")
        .field("objective", "subs_expr.SubstitutableExpr")
        .field("constraints", "dict[str, Constraint]")
        .field("penalties", "dict[str, CustomPenalty]");
    m.attr("Problem") = problem.make_dataclass(dataclass);

    tt::def<convert_problem_entry>(m, "convert_problem_to_substutitable",
                                   {{"problem", "tq.Problem"}},
                                   {.returns = "Problem", .doc = kConvertDoc});
}
