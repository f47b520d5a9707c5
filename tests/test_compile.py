import datetime
import fractions
import itertools
import warnings

import numpy as np
import pytest
import toramic as tq

import toramic_transpiler.core.compile.compile as compile_module
from toramic_transpiler.core import CompiledInstance, IndexMap, ProblemData
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.staged_compile import staged_compile
from toramic_transpiler.core.compile.compile import (
    _decision_variables,
    _get_ph_vars,
    constraint_substitute,
    eval_deci_var_shape,
    fixed_vars_from_plain_constraint,
    penalty_substitute,
)
from toramic_transpiler.core.compile.convert_to_nodes import (
    Constraint,
    CustomPenalty,
    Problem,
    ProblemSense,
    convert_problem_to_substutitable,
)
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute import substitutable_expr as subs_expr
from toramic_transpiler.exceptions import SubstituteError

from models import knapsack, terms, tsp


def index_of(compiled, label, *subscripts):
    return compiled.var_map.var_map[label][subscripts]


# ------------------------------------------------------------------ models

KNAPSACK_DATA = {"v": [3, 4, 5], "w": [2, 3, 4], "W": 5}


# ---------------------------------------------------------- whole models

def test_knapsack_compiles_objective_constraint_and_shapes():
    problem = knapsack()
    compiled = compile_model(problem, KNAPSACK_DATA)
    assert isinstance(compiled, CompiledInstance)
    assert compiled.sense == ProblemSense.MAXIMIZE
    x = [index_of(compiled, "x", k) for k in range(3)]
    assert x == [0, 1, 2] and compiled.var_map.var_num == 3
    assert terms(compiled.objective) == ({(x[0],): 3, (x[1],): 4, (x[2],): 5}, 0)
    assert list(compiled.constraint) == ["capacity"]
    assert terms(compiled.constraint["capacity"][()]) == (
        {(x[0],): 2, (x[1],): 3, (x[2],): 4}, -5)
    assert compiled.penalty == {}
    assert compiled.deci_var_shape == {"x": (3,)}
    assert compiled.data.fixed_variables == {}
    assert compiled.problem.constraints["capacity"].name == "capacity"


def test_tsp_one_hot_constraints_and_quadratic_objective():
    n = 4
    rng = np.random.default_rng(1)
    d = rng.integers(1, 9, size=(n, n)).tolist()
    compiled = compile_model(tsp(), {"d": d, "N": n})

    idx = {(t, c): index_of(compiled, "x", t, c) for t in range(n) for c in range(n)}
    assert sorted(idx.values()) == list(range(n * n))
    expected = {}
    for i, j, t in itertools.product(range(n), repeat=3):
        key = tuple(sorted((idx[t, i], idx[(t + 1) % n, j])))
        expected[key] = expected.get(key, 0) + d[i][j]
    assert terms(compiled.objective) == (expected, 0)
    assert compiled.objective.order == 2

    for label, var_of in [("one_city", lambda t, c: idx[t, c]),
                          ("one_step", lambda c, t: idx[t, c])]:
        per_index = compiled.constraint[label]
        assert list(per_index) == [(k,) for k in range(n)]
        for (k,), poly in per_index.items():
            assert terms(poly) == ({(var_of(k, c),): 1 for c in range(n)}, -1)
    assert compiled.deci_var_shape == {"x": (n, n)}
    # Elements are bound only while their sum or forall runs.
    assert compiled.data.indices == {}


def test_forall_conditions_dependent_ranges_and_penalties():
    n = tq.Placeholder("n")
    i = tq.Element("i", (0, n))
    j = tq.Element("j", (i + 1, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("p")
    problem += tq.Constraint("skip0", x[i] <= 1, forall=[(i, i != 0)])
    problem += tq.Constraint("pairs", x[i] + x[j] <= 1, forall=[i, j])
    problem += tq.CustomPenaltyTerm("pen", 2 * x[i] * x[j], forall=[i, (j, j != 2)])
    compiled = compile_model(problem, {"n": 3})

    assert list(compiled.constraint["skip0"]) == [(1,), (2,)]
    # Indices follow substitution order: the objective has none, then skip0.
    x1, x2, x0 = (index_of(compiled, "x", k) for k in (1, 2, 0))
    assert (x1, x2, x0) == (0, 1, 2)
    assert terms(compiled.constraint["skip0"][(2,)]) == ({(x2,): 1}, -1)
    pairs = compiled.constraint["pairs"]
    assert list(pairs) == [(0, 1), (0, 2), (1, 2)]
    assert terms(pairs[(0, 2)]) == ({(x0,): 1, (x2,): 1}, -1)
    assert list(compiled.penalty["pen"]) == [(0, 1)]
    assert terms(compiled.penalty["pen"][(0, 1)]) == ({tuple(sorted((x0, x1))): 2}, 0)


def forall_model(make_forall, body=None):
    n = tq.Placeholder("N")
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    y = tq.BinaryVar("y", shape=(n,))
    problem = tq.Problem("p")
    problem += tq.sum(j, x[0, j])  # leaves j bound in indices
    problem += tq.Constraint("c", x[i, 0] <= 1, forall=make_forall(i, j, x, y, n))
    return problem


@pytest.mark.parametrize(
    "make_forall, fixed, result",
    [
        # A condition on an element that a later clause binds is tested once it is bound.
        (lambda i, j, x, y, n: [(i, i != j), j], None,
         [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]),
        (lambda i, j, x, y, n: [(i, y[i] == 0)], {"y": {(0,): 1, (1,): 0, (2,): 1}}, [(1,)]),
        (lambda i, j, x, y, n: [(i, y[i] == 0)], None,
         "In constraint `c`: (y[i] == 0.0) -> A comparison cannot take decision variables."),
        (lambda i, j, x, y, n: tq.Element("k", (0, y[0] + 2)), None,
         "In constraint `c`: The range of k cannot take decision variables."),
        (lambda i, j, x, y, n: [tq.Element("k", (i, n)), i], None,
         "In constraint `c`: The range of forall element `k` depends on `i`, which the "
         "forall binds after it."),
    ],
)
def test_forall_clauses_see_only_their_own_bindings(make_forall, fixed, result):
    problem = forall_model(make_forall)
    if isinstance(result, str):
        with pytest.raises(SubstituteError) as info:
            compile_model(problem, {"N": 3}, fixed)
        assert str(info.value) == result
    else:
        assert list(compile_model(problem, {"N": 3}, fixed).constraint["c"]) == result


# ------------------------------------------------------- fixed variables

def test_given_fixed_values_replace_variables():
    problem = knapsack()
    fixed = {"x": {(1,): 1}}
    compiled = compile_model(problem, KNAPSACK_DATA, fixed)
    assert compiled.data.fixed_variables is fixed
    assert set(compiled.var_map.var_map["x"]) == {(0,), (2,)}
    coeff, constant = terms(compiled.objective)
    assert constant == 4 and len(coeff) == 2


def plain_model(*comparisons):
    x = tq.BinaryVar("x", shape=(3,))
    problem = tq.Problem("p")
    i = tq.Element("i", (0, 3))
    problem += tq.sum(i, x[i])
    for k, comparison in enumerate(comparisons):
        problem += tq.Constraint(f"c{k}", comparison(x))
    return problem


def test_plain_constraints_become_fixed_values():
    problem = plain_model(lambda x: x[0] == 1, lambda x: 1 == x[1], lambda x: x[2] <= 1)
    compiled = compile_model(problem, {})
    assert compiled.data.fixed_variables == {"x": {(0,): 1.0, (1,): 1.0}}
    assert list(compiled.constraint) == ["c2"]
    assert list(compiled.problem.constraints) == ["c0", "c1", "c2"]
    assert terms(compiled.objective) == ({(0,): 1}, 2)


def test_caller_value_wins_and_caller_dict_is_merged_in_place():
    problem = plain_model(lambda x: x[0] == 1, lambda x: x[1] == 1)
    inner = {(0,): 0}
    fixed = {"x": inner, "y": {(): 3}}
    unknown = "fixed_variables names y, which is no decision variable of the model"
    with pytest.warns(UserWarning) as caught:
        compile_model(problem, {}, fixed)
    texts = [str(w.message) for w in caught]
    assert any(unknown in text for text in texts) and (
        "Constraint `c0` fixes x[0] to 1.0, but fixed_variables fixes it to 0; the value of "
        "fixed_variables is used, and `c0` is not checked.") in texts
    assert fixed == {"x": {(0,): 0, (1,): 1.0}, "y": {(): 3}}
    assert fixed["x"] is not inner and inner == {(0,): 0}
    # A second compilation starts from what the first merged.
    with pytest.warns(UserWarning, match=unknown):
        compiled = compile_model(plain_model(lambda x: x[2] == 0), {}, fixed)
    assert compiled.data.fixed_variables["x"] == {(0,): 0, (1,): 1.0, (2,): 0.0}


def test_conflicting_plain_constraints_raise():
    problem = plain_model(lambda x: x[0] == 1, lambda x: x[1] == 0, lambda x: x[0] == 0)
    fixed = {}
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {}, fixed)
    assert str(info.value) == ("Constraints `c0` and `c2` fix variable `x` at (0,) to "
                               "different values (1.0 and 0.0); the model is infeasible.")
    # Agreeing plain constraints are fine; a caller's value wins, with a
    # warning for each constraint it overrules.
    compile_model(plain_model(lambda x: x[0] == 1, lambda x: x[0] == 1), {})
    with pytest.warns(UserWarning) as caught:
        compiled = compile_model(problem, {}, {"x": {(0,): 1}})
    assert [str(w.message) for w in caught] == [
        "Constraint `c2` fixes x[0] to 0.0, but fixed_variables fixes it to 1; the value "
        "of fixed_variables is used, and `c2` is not checked."]
    assert compiled.data.fixed_variables["x"][(0,)] == 1


@pytest.mark.parametrize(
    "make, fixed",
    [
        (lambda: tq.BinaryVar("b") == 1, {"b": {(): 1.0}}),
        (lambda: tq.BinaryVar("b") == 2, None),  # outside {0, 1}: stays a constraint
        (lambda: tq.IntegerVar("y", lower=0, upper=tq.Placeholder("u")) == tq.Placeholder("c"),
         {"y": {(): 3.0}}),
        (lambda: tq.IntegerVar("y", lower=0, upper=5) == 2.5, None),
        (lambda: tq.IntegerVar("y", lower=0, upper=tq.Placeholder("u")) == 6, None),
        (lambda: tq.ContinuousVar("z", lower=0, upper=1, shape=(2,))[1] == 0.5,
         {"z": {(1,): 0.5}}),
        (lambda: tq.BinaryVar("b", shape=(2, 2))[0] == 1, None),  # a row, not one variable
        (lambda: tq.BinaryVar("b") == tq.BinaryVar("a"), None),
        (lambda: tq.BinaryVar("b", shape=(2,))[tq.Placeholder("k")] == 1, {"b": {(1,): 1.0}}),
        (lambda: tq.BinaryVar("b") + 0 == 1, None),
        # Data that is no number is left to the substitution to report.
        (lambda: tq.BinaryVar("b") == tq.Placeholder("s"), None),
        (lambda: tq.BinaryVar("b", shape=(2,))[tq.Placeholder("s")] == 1, None),
        (lambda: tq.BinaryVar("b", shape=(2,))[tq.Placeholder("nan")] == 1, None),
    ],
)
def test_which_constraints_are_plain(make, fixed):
    problem = tq.Problem("p")
    problem += tq.Constraint("c", make())
    converted = convert_problem_to_substutitable(problem)
    data = ProblemData({"u": 5, "c": 3, "k": 1.0, "s": "text", "nan": float("nan")}, {}, [])
    found = compile_module.convert_to_fixed_vars(converted.constraints["c"], data)
    assert found == fixed


def test_plain_constraints_read_numbers_through_their_methods_as_they_stand(monkeypatch):
    # A number's value comes from its substitution, and whether it holds an
    # element from extract_type: replaced, they are what the step goes by.
    def converted():
        problem = tq.Problem("p")
        problem += tq.Constraint("c", tq.BinaryVar("b", shape=(3,))[1] == 1)
        return convert_problem_to_substutitable(problem).constraints["c"]

    data = ProblemData({}, {}, [])
    assert compile_module.convert_to_fixed_vars(converted(), data) == {"b": {(1,): 1.0}}
    plain = subs_expr.Number._substitute

    def shifted(self, var_map, problem_data):
        poly = plain(self, var_map, problem_data)
        return SubstitutedExpression(coeff={}, constant=poly.constant + 1, order=0)

    monkeypatch.setattr(subs_expr.Number, "_substitute", shifted)
    # subscript 2, value 2: outside a binary's domain, so left to substitution
    assert compile_module.convert_to_fixed_vars(converted(), data) is None
    monkeypatch.undo()
    monkeypatch.setattr(subs_expr.Number, "extract_type",
                        lambda self, expr_type, check=None: [self])
    assert compile_module.convert_to_fixed_vars(converted(), data) is None


def test_plain_constraint_with_forall_is_substituted():
    x = tq.BinaryVar("x", shape=(2,))
    i = tq.Element("i", (0, 2))
    problem = tq.Problem("p")
    problem += tq.Constraint("c", x[i] == 1, forall=i)
    compiled = compile_model(problem, {})
    assert list(compiled.constraint["c"]) == [(0,), (1,)]


def test_empty_plain_result_drops_the_constraint(monkeypatch):
    problem = knapsack()
    monkeypatch.setattr(compile_module, "convert_to_fixed_vars", lambda c, d: {})
    compiled = compile_model(problem, KNAPSACK_DATA)
    assert compiled.constraint == {} and compiled.data.fixed_variables == {}


@pytest.mark.parametrize("name", ["_get_ph_vars", "eval_deci_var_shape", "_decision_variables",
                                  "constraint_substitute", "penalty_substitute"])
def test_replaced_steps_are_called_by_name(monkeypatch, name):
    # compile_model runs its own steps directly; one replaced in the module
    # is what it calls, and the original then does the same work on its own.
    def model():
        problem = knapsack()
        y, k = tq.BinaryVar("y", shape=(3,)), tq.Element("k", (0, 3))
        problem += tq.CustomPenaltyTerm("pen", y[k] * tq.Placeholder("v", dim=1)[k], forall=k)
        return problem

    def outputs(compiled):
        polys = {label: {k: terms(p) for k, p in per.items()}
                 for label, per in (*compiled.constraint.items(), *compiled.penalty.items())}
        return (terms(compiled.objective), polys, compiled.var_map.var_map,
                compiled.deci_var_shape, compiled.data.fixed_variables)

    expected = outputs(compile_model(model(), KNAPSACK_DATA, {"x": {(0,): 1}}))
    original, calls = getattr(compile_module, name), []

    def replaced(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(compile_module, name, replaced)
    assert outputs(compile_model(model(), KNAPSACK_DATA, {"x": {(0,): 1}})) == expected
    assert calls


def test_fixed_vars_from_plain_constraint_returns_the_mapping_itself():
    converted = convert_problem_to_substutitable(plain_model(lambda x: x[0] == 1,
                                                             lambda x: x[1] <= 1))
    fixed = {}
    data = ProblemData({}, fixed, [])
    result = fixed_vars_from_plain_constraint(converted, data)
    assert type(result) is tuple and result[0] is fixed
    assert list(result[1]) == ["c1"] and fixed == {"x": {(0,): 1.0}}



def plain_fixes(seed):
    """A problem of plain fixing constraints, some fixing one subscript again,
    some (by chance) in conflict, and a caller's fixed values to merge into."""
    rng = np.random.default_rng(seed)
    x, y = tq.BinaryVar("x", shape=(6,)), tq.IntegerVar("y", lower=0, upper=3, shape=(4,))
    problem = tq.Problem("p")
    problem += x[0] + y[0]
    for k in range(int(rng.integers(2, 16))):
        var, size, low = [(x, 6, 0), (y, 4, 1)][rng.integers(2)]
        at = int(rng.integers(size))
        value = low + (at % 2 if rng.random() < 0.95 else 1 - at % 2)
        problem += tq.Constraint(f"f{k}", var[at] == [value, float(value)][k % 2])
    caller = [{}, {"x": {(5,): 1, (0,): 1}}, {"y": {(1,): 2.0}, "x": {}}][seed % 3]
    return convert_problem_to_substutitable(problem), caller


def plain_fixes_outcome(converted, caller):
    fixed = {var: dict(values) for var, values in caller.items()}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            _, remaining = fixed_vars_from_plain_constraint(converted,
                                                            ProblemData({}, fixed, []))
            outcome = list(remaining)
        except SubstituteError as error:
            outcome = str(error)
    # Order of variables and of subscripts, values and their types; the
    # warnings of a caller's value that overrules a constraint.
    return outcome, [(var, [(key, type(value), value) for key, value in values.items()])
                     for var, values in fixed.items()], [str(w.message) for w in caught]


@pytest.mark.parametrize("seed", range(24))
def test_plain_fixes_merge_as_one_update_per_constraint(monkeypatch, seed):
    # Our own convert_to_fixed_vars lets the merge wait; any other one merges
    # per constraint. The caller's dict ends the same, after an error too.
    converted, caller = plain_fixes(seed)
    own = compile_module.convert_to_fixed_vars
    deferred = plain_fixes_outcome(converted, caller)
    monkeypatch.setattr(compile_module, "convert_to_fixed_vars", lambda c, d: own(c, d))
    assert deferred == plain_fixes_outcome(converted, caller)


# ------------------------------------------------------------------ errors

class SubDict(dict):
    pass


@pytest.mark.parametrize(
    "instance, fixed, text",
    [
        (None, None, "Argument 'instance' has incorrect type (expected dict, got NoneType)"),
        (SubDict(), None, "Argument 'instance' has incorrect type (expected dict, got SubDict)"),
        ({}, [], "Argument 'fixed_variables' has incorrect type (expected dict, got list)"),
    ],
)
def test_argument_types(instance, fixed, text):
    with pytest.raises(TypeError) as info:
        compile_model("not converted first", instance, fixed)
    assert str(info.value) == text


def test_missing_placeholder_and_bad_fixed_values():
    problem = knapsack()
    with pytest.raises(ValueError, match="^Placeholder `W` is needed in problem_data.$"):
        compile_model(problem, {"v": [1], "w": [1]})
    with pytest.raises(TypeError, match="^Type of `fixed_vars` is "):
        compile_model(problem, KNAPSACK_DATA, {"x": {0: 1}})
    with pytest.raises(ValueError, match="^The input must be a Problem object"):
        compile_model(None, {})


def chained(info):
    """The error, and the inner error it was raised from (context)."""
    return info.value, info.value.__context__


def test_objective_failure_is_prefixed():
    w = tq.Placeholder("w", dim=1)
    problem = tq.Problem("p")
    problem += w[5]
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {"w": [1, 2]})
    err, inner = chained(info)
    assert str(err) == "In objective: " + str(inner)
    assert str(inner).startswith("w[5.0] -> ")
    assert err.__cause__ is None and isinstance(inner, SubstituteError)


def one_record_model(kind, forall):
    w = tq.Placeholder("w", dim=1)
    i = tq.Element("i", (0, 5))
    expr = w[i] if forall else w[3]
    problem = tq.Problem("p")
    if kind == "constraint":
        problem += tq.Constraint("c1", w[0] <= 1)
        problem += tq.Constraint("c2", expr <= 1, forall=i if forall else None)
        problem += tq.CustomPenaltyTerm("never", w[0])
    else:
        problem += tq.CustomPenaltyTerm("p2", expr, forall=i if forall else None)
    return problem


@pytest.mark.parametrize(
    "kind, forall, prefix",
    [
        # The label stands once.
        ("constraint", True, "In constraint `c2` forall={'i': 3}: "),
        ("constraint", False, "In constraint `c2` : "),
        ("penalty", True, "In penalty `p2` forall={'i': 3}: "),
        ("penalty", False, "In penalty `p2` : "),
    ],
)
def test_record_failures_name_the_record_and_combination(kind, forall, prefix):
    problem = one_record_model(kind, forall)
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {"w": [0, 1, 2]})
    err = info.value
    # The labelled error is raised from the node's error.
    innermost = err.__cause__
    assert err.__context__ is innermost and isinstance(innermost, SubstituteError)
    assert str(err) == prefix + str(innermost)


class Textless:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("kind", ["constraint", "penalty"])
def test_a_failure_while_prefixing_keeps_the_caught_error_as_context(kind):
    import dataclasses

    converted = convert_problem_to_substutitable(one_record_model(kind, True))
    records = converted.constraints if kind == "constraint" else converted.penalties
    record = dataclasses.replace(list(records.values())[-1], name=Textless())
    substitute = constraint_substitute if kind == "constraint" else penalty_substitute
    data = ProblemData({"w": [0, 1, 2]}, {}, ["w"])
    with pytest.raises(ValueError, match="^no text$") as info:
        substitute(record, data, IndexMap({}, 0, {}, {}))
    assert info.value.__cause__ is None
    assert type(info.value.__context__) is SubstituteError
    assert "w[i] -> IndexError: " in str(info.value.__context__)


def test_failure_in_the_expansion():
    m = tq.Placeholder("m")  # only in a forall range: not required up front
    i = tq.Element("i", (0, m))
    problem = tq.Problem("p")
    problem += tq.Constraint("c2", tq.BinaryVar("y") <= 1, forall=i)
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {})
    err, inner = chained(info)
    assert str(err) == "In constraint `c2`: " + str(inner) and err.__cause__ is None
    assert str(inner).startswith("m -> ")

    problem = tq.Problem("p")
    problem += tq.CustomPenaltyTerm("p2", tq.BinaryVar("y"), forall=i)
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {})
    assert str(info.value).startswith("m -> ")


class Boom(subs_expr.SubstitutableExpr):
    def __init__(self, error):
        self.error = error

    def _substitute(self, var_map, problem_data):
        raise self.error

    def extract(self, check):
        return []

    def __str__(self):
        return "boom"


def test_other_errors_pass_unchanged_and_state_after_failure():
    n = subs_expr.Number
    i = subs_expr.Element("i", start=n(0), end=n(5))
    x = subs_expr.DecisionVariable.create_binaryvar("x", (n(5),))
    data = ProblemData({}, {}, [])
    var_map = IndexMap({}, 0, {}, {})
    error = TypeError("no label")
    body = subs_expr.MultipleOperator([subs_expr.Subscript(x, [i]), Boom(error)],
                                      subs_expr.MultipleOpeKind.ADD)
    record = CustomPenalty("p", body, [(i, subs_expr.TrueCondition())])
    with pytest.raises(TypeError) as info:
        penalty_substitute(record, data, var_map)
    assert info.value is error
    assert data.indices == {} and var_map.var_num == 1

    record = Constraint("c", subs_expr.ConstraintCondition(Boom(error), n(0),
                                                           kind=subs_expr.ConstraintKind.EQUAL), [])
    with pytest.raises(TypeError) as info:
        constraint_substitute(record, data, var_map)
    assert info.value is error


def test_record_functions_with_hand_made_combinations(monkeypatch):
    n = subs_expr.Number
    i = subs_expr.Element("i", start=n(0), end=n(1))
    j = subs_expr.Element("j", start=n(0), end=n(1))
    forall = [(i, subs_expr.TrueCondition()), (j, subs_expr.TrueCondition())]
    record = CustomPenalty("p", subs_expr.MultipleOperator([i, j], subs_expr.MultipleOpeKind.MUL),
                           forall)
    value = np.int64(2)
    monkeypatch.setattr(compile_module, "unroll_forall",
                        lambda f, d: iter([[value, 5], (1, 1), [2, 5]]))
    data = ProblemData({}, {}, [])
    result = penalty_substitute(record, data, IndexMap({}, 0, {}, {}))
    # Lists become tuple keys; values are not converted; a repeat keeps its place.
    assert list(result) == [(2, 5), (1, 1)]
    assert type(list(result)[0][0]) is np.int64
    assert terms(result[(2, 5)]) == ({}, 10)
    assert data.indices == {}

    monkeypatch.setattr(compile_module, "unroll_forall", lambda f, d: [])
    assert penalty_substitute(record, data, IndexMap({}, 0, {}, {})) == {}

    def failing(f, d):
        raise SubstituteError("no values")
    monkeypatch.setattr(compile_module, "unroll_forall", failing)
    with pytest.raises(SubstituteError, match="^no values$"):
        penalty_substitute(record, data, IndexMap({}, 0, {}, {}))
    constraint = Constraint("c", subs_expr.ConstraintCondition(
        i, j, kind=subs_expr.ConstraintKind.EQUAL), forall)
    with pytest.raises(SubstituteError, match="^In constraint `c`: no values$"):
        constraint_substitute(constraint, data, IndexMap({}, 0, {}, {}))


# ------------------------------------------- instance data that does not fit

def scalar_terms(poly):
    """({key: coefficient}, constant), after checking that none of them is an
    array: a one-element array would pass a comparison with a number."""
    for value in [*poly.coeff.values(), poly.constant]:
        assert not isinstance(value, (np.ndarray, list)), value
    return dict(poly.coeff), poly.constant


def scalar_bounds(bounds):
    """{subscripts: (lower, upper)} of one variable, each bound a single number."""
    for b in bounds.values():
        assert np.ndim(b.lower) == np.ndim(b.upper) == 0, b
    return {k: (float(b.lower), float(b.upper)) for k, b in bounds.items()}


def quadratic_form():
    d, n = tq.Placeholder("d", dim=2), tq.Placeholder("N")
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("q")
    problem += tq.sum([i, j], d[i, j] * x[i] * x[j])
    return problem


def with_constant():
    problem = tq.Problem("c")
    problem += tq.BinaryVar("x") + tq.Placeholder("W")
    return problem


def bounded_integers(upper_dim=1):
    lo, cap = tq.Placeholder("lo", dim=1), tq.Placeholder("cap", dim=upper_dim)
    n = tq.Placeholder("n")
    i = tq.Element("i", (0, n))
    y = tq.IntegerVar("y", lower=lo, upper=cap, shape=(n,))
    problem = tq.Problem("b")
    problem += tq.sum(i, y[i])
    return problem


def scalar_integer(upper_dim=0):
    z = tq.IntegerVar("z", lower=0, upper=tq.Placeholder("U", dim=upper_dim))
    problem = tq.Problem("s")
    problem += tq.Constraint("top", z <= 4)
    return problem


def above_threshold():
    v, k = tq.Placeholder("v", dim=1), tq.Placeholder("K")
    i = tq.Element("i", (0, v.len_at(0)))
    x = tq.BinaryVar("x", shape=(v.len_at(0),))
    problem = tq.Problem("t")
    problem += tq.sum(i, v[i] * x[i], condition=v[i] > k)
    return problem


def below_threshold_forall():
    k, n = tq.Placeholder("K"), tq.Placeholder("n")
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("f")
    problem += tq.Constraint("c", x[i] <= 1, forall=[(i, i < k)])
    return problem


def weighted():
    w = tq.Placeholder("w", dim=1)
    i = tq.Element("i", (0, w.len_at(0)))
    x = tq.BinaryVar("x", shape=(w.len_at(0),))
    problem = tq.Problem("w")
    problem += tq.sum(i, w[i] * x[i])
    return problem


def objective_is(expected):
    return lambda compiled: scalar_terms(compiled.objective) == expected


def y_bounds_are(expected):
    return lambda compiled: scalar_bounds(compiled.var_map.integer_bound["y"]) == expected


# Each row: a model, data that does not fit it with the error it gets, and
# the valid twin of that data with its exact result.
UNFIT_DATA = [
    (quadratic_form, {"d": np.ones((2, 2, 1)), "N": 2}, ValueError,
     "Placeholder `d` has 3 axes in problem_data, but the model uses 2.",
     {"d": [[1, 2], [3, 4]], "N": 2},
     objective_is(({(0, 0): 1, (0, 1): 5, (1, 1): 4}, 0))),
    (with_constant, {"W": [3, 4]}, ValueError,
     "Placeholder `W` has 1 axis in problem_data, but the model uses 0.",
     {"W": 3}, objective_is(({(0,): 1}, 3))),
    (bounded_integers, {"lo": [0, 0], "cap": [[3], [4]], "n": 2}, ValueError,
     "Placeholder `cap` has 2 axes in problem_data, but the model uses 1.",
     {"lo": [0, 0], "cap": [3, 4], "n": 2}, y_bounds_are({(0,): (0, 3), (1,): (0, 4)})),
    (bounded_integers, {"lo": [0, None], "cap": [3, 4], "n": 2}, ValueError,
     "Placeholder `lo` has the value None at (1,) in problem_data, but the model needs numbers.",
     {"lo": [0, 1], "cap": [3, 4], "n": 2}, y_bounds_are({(0,): (0, 3), (1,): (1, 4)})),
    (above_threshold, {"v": [1, 2], "K": [1, 2]}, ValueError,
     "Placeholder `K` has 1 axis in problem_data, but the model uses 0.",
     {"v": [1, 2], "K": 1}, objective_is(({(0,): 2}, 0))),
    # a placeholder read only by a forall condition
    (below_threshold_forall, {"n": 3, "K": [1, 2]}, ValueError,
     "Placeholder `K` has 1 axis in problem_data, but the model uses 0.",
     {"n": 3, "K": 2}, lambda compiled: list(compiled.constraint["c"]) == [(0,), (1,)]),
    (weighted, {"w": [2, "a", 4]}, ValueError,
     "Placeholder `w` has text in problem_data, but the model needs numbers.",
     {"w": [2, 3, 4]}, objective_is(({(0,): 2, (1,): 3, (2,): 4}, 0))),
    (quadratic_form, {"d": [[1, None], [3, 4]], "N": 2}, ValueError,
     "Placeholder `d` has the value None at (0, 1) in problem_data, but the model needs numbers.",
     {"d": [[1, 0], [3, 4]], "N": 2}, objective_is(({(0, 0): 1, (0, 1): 3, (1, 1): 4}, 0))),
    (scalar_integer, {"U": [4, 5]}, ValueError,
     "Placeholder `U` has 1 axis in problem_data, but the model uses 0.",
     {"U": 7}, lambda compiled: scalar_bounds(compiled.var_map.integer_bound["z"]) == {(): (0, 7)}),
]


@pytest.mark.parametrize("model, bad, error, message, good, fits", UNFIT_DATA)
def test_data_that_does_not_fit_the_model_is_refused(model, bad, error, message, good, fits):
    with pytest.raises(error) as info:
        compile_model(model(), bad)
    assert str(info.value) == message
    assert fits(compile_model(model(), good))


@pytest.mark.parametrize(
    "data, what",
    [
        ({"w": ["2", "3"]}, "text"),
        ({"w": np.array(["2020-01-01"], dtype="datetime64[D]")}, "dates"),
        ({"w": np.array([1], dtype="timedelta64[s]")}, "time spans"),
        ({"w": [1, datetime.date(2020, 1, 1)]},
         "the value datetime.date(2020, 1, 1) at (1,)"),
        ({"w": np.array([1, [2, 3]], dtype=object)}, "the value [2, 3] at (1,)"),
        ({"w": np.array([(1, 2)], dtype=[("a", "i4"), ("b", "i4")])},
         "values of type [('a', '<i4'), ('b', '<i4')]"),
    ],
)
def test_what_non_numeric_data_is_reported_as(data, what):
    with pytest.raises(ValueError) as info:
        compile_model(weighted(), data)
    assert str(info.value) == f"Placeholder `w` has {what} in problem_data, but the model needs numbers."


def test_scalar_non_numeric_data_and_staged_compilation():
    with pytest.raises(ValueError, match=r"^Placeholder `W` has the value None in problem_data"):
        compile_model(with_constant(), {"W": None})
    w = tq.Placeholder("w", dim=1)
    x = tq.BinaryVar("x", shape=(2,))
    with pytest.raises(ValueError, match=r"^Placeholder `w` has 2 axes in problem_data, but "):
        staged_compile(w[0] * x[0], {"w": [[1, 2]]}, {}, IndexMap({}, 0, {}, {}))


@pytest.mark.parametrize(
    "model, data, expected",
    [
        # numpy cannot know the inner axes of an empty list
        (quadratic_form, {"d": [], "N": 0}, ({}, 0)),
        # ragged data is read as it is
        (quadratic_form, {"d": [[1, 2, 9], [3, 4]], "N": 2},
         ({(0, 0): 1, (0, 1): 5, (1, 1): 4}, 0)),
        (weighted, {"w": [True, False]}, ({(0,): 1}, 0)),
        (weighted, {"w": [2**70, 1]}, ({(0,): 2**70, (1,): 1}, 0)),
        (weighted, {"w": np.array([1.5, fractions.Fraction(1, 2)], dtype=object)},
         ({(0,): 1.5, (1,): fractions.Fraction(1, 2)}, 0)),
        (weighted, {"w": [1 + 2j]}, ({(0,): 1 + 2j}, 0)),
    ],
)
def test_numeric_data_of_every_kind_still_compiles(model, data, expected):
    assert scalar_terms(compile_model(model(), data).objective) == expected


@pytest.mark.parametrize(
    "model, data, message",
    [
        # The model gives a bound more axes than the variable has subscripts.
        (bounded_integers(upper_dim=2), {"lo": [0, 0], "cap": [[3, 4], [5, 6]], "n": 2},
         "In objective: sum_{i}(y[i]) -> y[i] -> "
         "The upper bound of y[0] is array([3, 4]), not a single real number."),
        (scalar_integer(upper_dim=1), {"U": [4, 5]},
         "In constraint `top` : (z+(-1.0*4.0)) -> z -> "
         "The upper bound of z is array([4, 5]), not a single real number."),
    ],
)
def test_a_bound_that_is_not_one_number_is_refused(model, data, message):
    with pytest.raises(SubstituteError) as info:
        compile_model(model, data)
    assert str(info.value) == message


# ------------------------------------------------------------------- walks

def test_placeholders_are_collected_in_walk_order_with_repeats():
    a = tq.Placeholder("a")
    b = tq.Placeholder("b")
    m = tq.Placeholder("m")
    i = tq.Element("i", (0, m))
    problem = tq.Problem("p")
    problem += 2 * a
    problem += tq.Constraint("c", a + b <= a, forall=i)
    problem += tq.CustomPenaltyTerm("q", b)
    converted = convert_problem_to_substutitable(problem)
    assert [p.name for p in _get_ph_vars(converted)] == ["a", "a", "b", "a", "b"]
    empty = convert_problem_to_substutitable(tq.Problem("e"))
    assert _get_ph_vars(empty) == []
    assert _decision_variables(empty) == {}
    assert eval_deci_var_shape(empty, ProblemData({}, {}, [])) == {}


def test_shapes_are_evaluated_for_the_last_node_of_each_name():
    s = tq.Placeholder("s")
    problem = tq.Problem("p")
    x = tq.BinaryVar("x", shape=(s, tq.Placeholder("t")))
    problem += x[0, 1] + tq.BinaryVar("y")
    problem += tq.Constraint("c", tq.BinaryVar("z", shape=(s, s))[0, 0] == 1)
    problem += tq.CustomPenaltyTerm("q", x[0, 0])
    compiled = compile_model(problem, {"s": 3.0, "t": 2})
    assert compiled.deci_var_shape == {"x": (3, 2), "y": (), "z": (3, 3)}
    # z only occurs in a plain constraint.
    assert "z" not in compiled.var_map.var_map
    found = _decision_variables(compiled.problem)
    assert list(found) == ["x", "y", "z"]
    assert found["x"] is compiled.problem.penalties["q"].expression.variable

    # An unknown axis (the conversion never makes one) stays None; a shape
    # entry's decision variable goes to a throwaway map.
    n = subs_expr.Number
    inner = subs_expr.DecisionVariable.create_binaryvar("b", ())
    w = subs_expr.DecisionVariable.create_binaryvar("w", (None, n(2.0), inner))
    record = Problem("p", ProblemSense.MINIMIZE, w, {}, {})
    assert eval_deci_var_shape(record, ProblemData({}, {}, [])) == {"w": (None, 2, 0)}


def test_shape_failures_have_no_prefix():
    problem = tq.Problem("p")
    problem += tq.BinaryVar("x", shape=(tq.Placeholder("s"),))[0]
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {})
    assert str(info.value).startswith("s -> ")
    with pytest.raises(ValueError):
        compile_model(problem, {"s": float("nan")})


def test_unroll_forall_nests_clauses_and_binds_values():
    from toramic_transpiler.core.compile.unroll_forall import unroll_forall

    n = subs_expr.Number
    i = subs_expr.Element("i", start=n(0), end=n(3))
    j = subs_expr.Element("j", start=i, end=n(3))
    ne = subs_expr.OtherConstraintCondition(i, j, kind=subs_expr.OtherConstraintKind.NOTEQUAL)
    data = ProblemData({}, {}, [])
    assert unroll_forall([], data) == [()] and data.indices == {}
    assert unroll_forall([(i, subs_expr.TrueCondition()), (j, ne)], data) == [
        (0, 1), (0, 2), (1, 2)]
    assert data.indices == {}  # bound only while the expansion runs
    # A condition on an element bound further in waits for it.
    assert unroll_forall([(i, ne), (j, subs_expr.TrueCondition())], data) == [
        (0, 1), (0, 2), (1, 2)]


def test_compile_fails_to_import_cleanly_without_a_sibling():
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = """
import sys
import toramic_transpiler.core
sys.modules["toramic_transpiler.core.compile.plain_constraint"] = None
try:
    import toramic_transpiler.core.compile.compile
except ImportError:
    print("ImportError")
"""
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


@pytest.mark.parametrize("enabled", [True, False])
def test_compilation_leaves_the_collector_as_it_found_it(enabled):
    import gc

    problem = knapsack()
    longer = dict(KNAPSACK_DATA, v=[3, 4, 5, 6])  # w runs out: capacity fails
    y = tq.BinaryVar("y", shape=(3,))
    calls = [
        (lambda: compile_model(problem, KNAPSACK_DATA), None),
        (lambda: compile_model(problem, longer), SubstituteError),
        (lambda: staged_compile(y[0] + y[1], {}, {}, IndexMap({}, 0, {}, {})), None),
        (lambda: staged_compile(y[7], {}, {}, IndexMap({}, 0, {}, {})), SubstituteError),
    ]
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        for call, error in calls:
            if error is None:
                call()
            else:
                with pytest.raises(error):
                    call()
            assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
