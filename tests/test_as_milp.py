import itertools

import mip
import numpy as np
import pytest
import toramic as tq

from toramic_transpiler.core import CompiledInstance, IndexMap, ProblemData
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.convert_to_nodes import Constraint, Problem, ProblemSense
from toramic_transpiler.core.decode.decode import dict_to_record
from toramic_transpiler.core.decode.evaluate import evaluate
from toramic_transpiler.core.mip import as_milp
from toramic_transpiler.core.mip.as_milp import MIPBuilder, _expr_as_milp, transpile_as_milp
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute import substitutable_expr as subs_expr

from models import assignment, knapsack

EQ = subs_expr.ConstraintKind.EQUAL
LE = subs_expr.ConstraintKind.LESSTHANEQUAL


pytestmark = pytest.mark.usefixtures("collect_models_between_tests")


def solve(model):
    model.verbose = 0
    return model.optimize()


def columns(model):
    """(name, type, lb, ub) of every model variable, in model order."""
    return [(v.name, v.var_type, v.lb, v.ub) for v in model.vars]


def rows(model):
    """{name: ({variable name: coefficient}, sense, rhs)} of every constraint."""
    return {
        c.name: ({v.name: k for v, k in c.expr.expr.items()}, c.expr.sense, c.rhs)
        for c in model.constrs
    }


def objective_terms(model):
    objective = model.objective
    return {v.name: k for v, k in objective.expr.items()}, objective.const


def poly(coeff, constant=0.0):
    return SubstitutedExpression(coeff, constant, 1)


def instance(var_map, objective=None, constraints=(), sense=ProblemSense.MINIMIZE, name="p"):
    """A compiled instance made by hand: `constraints` is [(label, kind, {forall: poly})]."""
    records = {
        label: Constraint(label, subs_expr.ConstraintCondition(None, None, kind), [])
        for label, kind, _ in constraints
    }
    problem = Problem(name, sense, None, records, {})
    return CompiledInstance(
        sense=sense,
        objective=objective if objective is not None else poly({}),
        constraint={label: per_index for label, _, per_index in constraints},
        penalty={},
        var_map=var_map,
        data=ProblemData({}, {}, []),
        problem=problem,
        deci_var_shape={},
    )


def index_map(binary=(), integer=(), continuous=()):
    """An index map from [(label, subscripts, bounds or None)], numbered in order."""
    vm = IndexMap({}, 0, {}, {})
    for label, subscripts in binary:
        vm.add_variable(label, subscripts)
    for label, subscripts, (lower, upper) in integer:
        vm.add_int_variable(label, subscripts, lower, upper)
    for label, subscripts, (lower, upper) in continuous:
        vm.add_cont_variable(label, subscripts, lower, upper)
    return vm


# ------------------------------------------------------------------ models

KNAPSACK_DATA = {"v": [10, 13, 7, 8], "w": [5, 6, 3, 4], "W": 10}
COSTS = [[4, 1, 3], [2, 0, 5], [3, 2, 2]]


def bounded_integer():
    """An integer variable whose upper bound comes from the data."""
    hi = tq.Placeholder("hi")
    y = tq.IntegerVar("y", lower=0, upper=hi)
    problem = tq.Problem("integer")
    problem += y + 10
    problem += tq.Constraint("cover", 2 * y >= 7)
    return problem


# ---------------------------------------------------------- model building

def test_knapsack_builds_named_binaries_and_solves_with_its_constant():
    compiled = compile_model(knapsack(gain=100), KNAPSACK_DATA)
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    assert builder == MIPBuilder(compiled_form=compiled, model=model)
    assert builder.model is model
    assert model.name == "knapsack" and model.sense == mip.MAXIMIZE
    assert columns(model) == [(f"x_{k}", mip.BINARY, 0.0, 1.0) for k in range(4)]
    assert rows(model) == {
        "capacity_": ({"x_0": 5.0, "x_1": 6.0, "x_2": 3.0, "x_3": 4.0}, "<", 10.0)
    }
    assert objective_terms(model) == ({"x_0": 10, "x_1": 13, "x_2": 7, "x_3": 8}, 100)
    assert solve(model) == mip.OptimizationStatus.OPTIMAL
    # Best packing: items 1 and 3 (weight 10, value 21), plus the constant.
    assert [v.x for v in model.vars] == [0.0, 1.0, 0.0, 1.0]
    assert model.objective_value == pytest.approx(121.0)


def test_assignment_has_one_equality_per_forall_value():
    compiled = compile_model(assignment(), {"c": COSTS})
    model = transpile_as_milp(compiled).get_model()
    assert model.sense == mip.MINIMIZE
    table = rows(model)
    assert list(table) == ["worker_0", "worker_1", "worker_2", "task_0", "task_1", "task_2"]
    assert table["worker_1"] == ({"x_1_0": 1.0, "x_1_1": 1.0, "x_1_2": 1.0}, "=", 1.0)
    assert table["task_2"] == ({"x_0_2": 1.0, "x_1_2": 1.0, "x_2_2": 1.0}, "=", 1.0)
    assert solve(model) == mip.OptimizationStatus.OPTIMAL
    best = min(sum(COSTS[i][p[i]] for i in range(3)) for p in itertools.permutations(range(3)))
    assert model.objective_value == pytest.approx(best)
    chosen = sorted(v.name for v in model.vars if v.x > 0.5)
    assert sum(COSTS[int(n[2])][int(n[4])] for n in chosen) == best


def test_integer_and_continuous_variables_keep_their_bounds():
    compiled = compile_model(bounded_integer(), {"hi": np.int64(10)})
    model = transpile_as_milp(compiled).get_model()
    assert columns(model) == [("y_", mip.INTEGER, 0.0, 10.0)]
    # 2y >= 7 arrives as 7 - 2y <= 0.
    assert rows(model) == {"cover_": ({"y_": -2.0}, "<", -7.0)}
    assert solve(model) == mip.OptimizationStatus.OPTIMAL
    assert (model.vars[0].x, model.objective_value) == (4.0, 14.0)

    # Compilation makes no continuous variables yet; an index map can hold them.
    vm = index_map(integer=[("y", (), (0, 10))], continuous=[("s", (), (0, 2.5))])
    compiled = instance(vm, objective=poly({(0,): 1.0, (1,): -2.0}, 10.0),
                        constraints=[("cover", LE, {(): poly({(0,): -1.0, (1,): -1.0}, 3.7)})])
    model = transpile_as_milp(compiled).get_model()
    assert columns(model) == [("y_", mip.INTEGER, 0.0, 10.0), ("s_", mip.CONTINUOUS, 0.0, 2.5)]
    assert solve(model) == mip.OptimizationStatus.OPTIMAL
    assert [v.x for v in model.vars] == [2.0, 2.5]
    assert model.objective_value == pytest.approx(7.0)


@pytest.mark.parametrize(
    "relax, expected",
    [
        (["x"], [("x_0", mip.CONTINUOUS, 0.0, 1.0), ("n_", mip.INTEGER, -2.0, 5.0)]),
        (["n"], [("x_0", mip.BINARY, 0.0, 1.0), ("n_", mip.CONTINUOUS, -2.0, 5.0)]),
        (["absent"], [("x_0", mip.BINARY, 0.0, 1.0), ("n_", mip.INTEGER, -2.0, 5.0)]),
        ([], [("x_0", mip.BINARY, 0.0, 1.0), ("n_", mip.INTEGER, -2.0, 5.0)]),
    ],
)
@pytest.mark.filterwarnings("ignore:transpile_as_milp\\(\\). unknown labels")
def test_relaxing_changes_only_the_type(relax, expected):
    vm = index_map(binary=[("x", (0,))], integer=[("n", (), (-2, 5))])
    model = transpile_as_milp(instance(vm), relax).get_model()
    assert columns(model) == expected


def test_relaxed_model_solves_as_a_linear_program():
    compiled = compile_model(knapsack(gain=100), KNAPSACK_DATA)
    model = transpile_as_milp(compiled, relax_list=["x"]).get_model()
    assert solve(model) == mip.OptimizationStatus.OPTIMAL
    # The fractional optimum packs by value per weight: 7/3, 13/6, 10/5, 8/4.
    assert model.objective_value == pytest.approx(100 + 7 + 13 + 1 / 5 * 10)


def test_bounded_labels_take_the_subscripts_of_their_bounds():
    vm = index_map(integer=[("n", (0,), (1, 3))], continuous=[("n", (0,), (0.0, 9.0))])
    vm.add_variable("n", (1,))  # a subscript without a recorded bound
    model = transpile_as_milp(instance(vm)).get_model()
    # Integer bounds win over continuous ones; (1,) gets no variable.
    assert columns(model) == [("n_0", mip.INTEGER, 1.0, 3.0)]

    missing = instance(vm, objective=poly({(1,): 2.0}))
    with pytest.raises(KeyError) as err:
        transpile_as_milp(missing)
    assert err.value.args == (1,)


@pytest.mark.parametrize(
    "kind, sense, rhs", [(EQ, "=", -3.0), (LE, "<", -3.0)]
)
def test_constraint_moves_its_constant_to_the_right(kind, sense, rhs):
    vm = index_map(binary=[("x", ())])
    compiled = instance(vm, constraints=[("g", kind, {(): poly({(0,): 2.0}, 3.0)})])
    model = transpile_as_milp(compiled).get_model()
    assert columns(model) == [("x_", mip.BINARY, 0.0, 1.0)]
    assert rows(model) == {"g_": ({"x_": 2.0}, sense, rhs)}


@pytest.mark.parametrize(
    "kind, coeff, constant, kept",
    [
        (LE, {}, -1.0, False),
        (LE, {}, 0, False),
        (EQ, {(): 2.0}, -2.0, False),  # an empty key adds to the constant
        (EQ, {}, 3.0, True),
        (LE, {}, 0.5, True),
        # Coefficients that are all zero leave the row as empty.
        (LE, {(0,): 0.0}, 0, False),
        (EQ, {(0,): 1.0, (0, 0): -1.0}, 0.0, False),  # x + (-x^2) is 0 for a binary x
        (LE, {(0,): 0}, 0.5, True),
    ],
)
def test_constraint_without_terms_is_a_row_only_when_it_fails(kind, coeff, constant, kept):
    # CBC crashes the process on a model whose rows are all empty.
    vm = index_map(binary=[("x", ())])
    compiled = instance(vm, objective=poly({(0,): 1.0}),
                        constraints=[("g", kind, {(): poly(coeff, constant)})])
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    assert list(rows(model)) == (["g_"] if kept else [])
    status = solve(model)
    assert status == (mip.OptimizationStatus.INFEASIBLE if kept else
                      mip.OptimizationStatus.OPTIMAL)
    assert builder.decode_from_mip(status, model).record.solution == (
        [] if kept else [{"x": {(): 0.0}}])


def test_empty_index_map_and_constant_objective():
    model = transpile_as_milp(instance(IndexMap({}, 0, {}, {}), poly({}, 4.5))).get_model()
    assert (model.num_cols, model.num_rows, model.objective_const) == (0, 0, 4.5)
    model = transpile_as_milp(instance(index_map(binary=[("x", ())]), poly({}, 4.5))).get_model()
    assert objective_terms(model) == ({}, 4.5)


def test_supplied_model_is_filled_and_takes_the_sense():
    given = mip.Model(name="mine", sense=mip.MINIMIZE, solver_name="CBC")
    own = given.add_var("own", lb=0, ub=1)
    compiled = compile_model(knapsack(gain=100), KNAPSACK_DATA)
    builder = transpile_as_milp(compiled, None, 5, given)
    assert builder.model is given and builder.get_model() is given
    # A maximised problem: the model's sense follows it; name and solver stay.
    assert given.name == "mine" and given.sense == mip.MAXIMIZE
    assert [v.name for v in given.vars] == ["own", "x_0", "x_1", "x_2", "x_3"]
    assert list(rows(given)) == ["capacity_"]
    assert objective_terms(given)[0] == {"x_0": 10, "x_1": 13, "x_2": 7, "x_3": 8}
    del own


def test_refused_arguments_leave_the_model_untouched():
    given = mip.Model(solver_name="CBC")
    compiled = compile_model(knapsack(gain=100), KNAPSACK_DATA)
    with pytest.raises(TypeError, match=r"^Argument 'relax_list' has incorrect type "
                       r"\(expected list, got tuple\)$"):
        transpile_as_milp(compiled, ("x",), mip_model=given)
    assert given.num_cols == 0
    cases = [
        ((), {}, "transpile_as_milp() takes at least 1 positional argument (0 given)"),
        ((compiled, None, "CBC", given, 5), {},
         "transpile_as_milp() takes at most 4 positional arguments (5 given)"),
        ((compiled,), {"solver": "CBC"},
         "transpile_as_milp() got an unexpected keyword argument 'solver'"),
        ((compiled,), {"compiled_form": compiled},
         "transpile_as_milp() got multiple values for keyword argument 'compiled_form'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as err:
            transpile_as_milp(*args, **kwargs)
        assert str(err.value) == message


def test_solver_errors_and_missing_constraint_records_pass_unchanged():
    compiled = compile_model(knapsack(gain=100), KNAPSACK_DATA)
    with pytest.raises(AttributeError, match="'int' object has no attribute 'upper'"):
        transpile_as_milp(compiled, solver_name=5)
    orphan = instance(index_map(binary=[("x", ())]))
    orphan.constraint["ghost"] = {(): poly({(0,): 1.0})}
    with pytest.raises(KeyError) as err:
        transpile_as_milp(orphan)
    assert err.value.args == ("ghost",)


# ------------------------------------------------------------------- names

def test_names_that_would_meet_are_refused():
    vm = index_map(binary=[("x", (1, 2)), ("x_1", (2,))])
    with pytest.raises(ValueError) as err:
        transpile_as_milp(instance(vm))
    assert str(err.value) == (
        "The variables ('x', (1, 2)) and ('x_1', (2,)) would both be named 'x_1_2' in the "
        'model; labels that contain "_" can make such names meet.'
    )
    vm = index_map(binary=[("x", ())])
    clash = instance(vm, constraints=[("g", EQ, {(1, 2): poly({})}),
                                      ("g_1", LE, {(2,): poly({})})])
    with pytest.raises(ValueError, match=r"^The constraints \('g', \(1, 2\)\) and "
                       r"\('g_1', \(2,\)\) would both be named 'g_1_2'"):
        transpile_as_milp(clash)


def long_named(variable, constraint):
    """Best x[0] + 2 x[1] + 3 x[2] with x[i] + x[i + 1] <= 1 for i in 0..1,
    x and the constraint under the given labels."""
    x = tq.BinaryVar(variable, shape=(3,))
    i = tq.Element("i", (0, 2))
    problem = tq.Problem("long", sense=tq.ProblemSense.MAXIMIZE)
    problem += x[0] + 2 * x[1] + 3 * x[2]
    problem += tq.Constraint(constraint, x[i] + x[i + 1] <= 1, forall=i)
    return compile_model(problem, {})


NUL = ("The {} {!r} would be named {!r} in the model; the solver cuts a name at a NUL "
       "character, so the label and {} must not contain one.")
LONG = ("The {} {!r} would get a name of {} bytes (UTF-8) in the model; the solver cuts a "
        "name after 511 bytes, so the label and {} must be shorter.")


@pytest.mark.parametrize("labels, message", [
    (("x\0", "c"), NUL.format("variable", ("x\0", (0,)), "x\0_0", "subscripts")),
    (("x", "c\0d"), NUL.format("constraint", ("c\0d", (0,)), "c\0d_0", "forall values")),
    # 512 bytes of 257 characters: the solver counts bytes.
    (("é" * 255, "c"), LONG.format("variable", ("é" * 255, (0,)), 512, "subscripts")),
    (("x", "c" * 600), LONG.format("constraint", ("c" * 600, (0,)), 602, "forall values")),
    # One byte over, of 172 and 206 characters.
    (("€" * 170, "c"), LONG.format("variable", ("€" * 170, (0,)), 512, "subscripts")),
    (("x", "é€" * 102), LONG.format("constraint", ("é€" * 102, (0,)), 512, "forall values")),
    # 511 characters, the cut inside the last of them.
    (("a" * 508 + "😀", "c"), LONG.format("variable", ("a" * 508 + "😀", (0,)), 514,
                                          "subscripts")),
])
def test_names_the_solver_would_cut_are_refused_before_the_model_is_built(labels, message):
    # Cut, two such names could meet, and decoding would not find them.
    given = mip.Model(solver_name="CBC")
    with pytest.raises(ValueError) as err:
        transpile_as_milp(long_named(*labels), mip_model=given)
    assert str(err.value) == message
    assert (given.num_cols, given.num_rows) == (0, 0)


@pytest.mark.parametrize("variable, constraint", [
    ("é" * 254 + "a", "c" * 509),
    ("€" * 169 + "é", "c" + "😀" * 127),
])
def test_names_at_the_solvers_limit_solve_and_decode(variable, constraint):
    # 511 bytes each, with the subscript: "é" takes two, "€" three, "😀" four.
    compiled = long_named(variable, constraint)
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    status = solve(model)
    assert status == mip.OptimizationStatus.OPTIMAL
    assert [v.name for v in model.vars] == [f"{variable}_{k}" for k in range(3)]
    assert [c.name for c in model.constrs] == [f"{constraint}_{k}" for k in range(2)]
    sample_set = builder.decode_from_mip(status, model)
    assert sample_set.record.solution[0] == {variable: {(0,): 1.0, (1,): 0.0, (2,): 1.0}}
    assert sample_set.evaluation.objective == [4.0]
    assert sample_set.evaluation.constraint_violations == {constraint: [0.0]}


def test_labels_with_underscores_and_negative_subscripts_are_named_exactly():
    vm = index_map(binary=[("x_a", (0,)), ("x", (-1, 0)), ("y", (2, 0))])
    model = transpile_as_milp(instance(vm)).get_model()
    assert [v.name for v in model.vars] == ["x_a_0", "x_-1_0", "y_2_0"]


# ------------------------------------------------------------ term degrees

def test_terms_of_higher_degree():
    vm = index_map(binary=[("x", (0,)), ("x", (1,))], integer=[("n", (), (0, 4))])
    # x0 * x0 * x0 is x0 and joins the linear x0 term; an empty key is a constant.
    ok = instance(vm, objective=poly({(0,): 1.0, (0, 0, 0): 2.0, (): 0.5}, 3.0),
                  constraints=[("g", LE, {(): poly({(1, 1): 4.0, (): 1.0}, -2.0)})])
    model = transpile_as_milp(ok).get_model()
    assert objective_terms(model) == ({"x_0": 3.0}, 3.5)
    assert rows(model) == {"g_": ({"x_1": 4.0}, "<", 1.0)}

    cases = [
        ({(0, 1): 2.0}, "the objective",
         "The term 2.0 * x_0 * x_1 (key (0, 1)) of the objective has degree 2 in variables "
         "of label 'x'; a linear model takes terms of degree 1 only (a power of a binary "
         "variable is the variable itself)."),
        ({(2, 2): 1.5}, "the objective",
         "The term 1.5 * n_ * n_ (key (2, 2)) of the objective has degree 2 in variables "
         "of label 'n'; "),
        ({(0, 2, 0): 1}, "the objective",
         "The term 1 * x_0 * n_ * x_0 (key (0, 2, 0)) of the objective has degree 3 in "
         "variables of labels 'x', 'n'; "),
    ]
    for coeff, _, message in cases:
        with pytest.raises(ValueError) as err:
            transpile_as_milp(instance(vm, objective=poly(coeff)))
        assert str(err.value).startswith(message)
    bad_row = instance(vm, constraints=[("g", EQ, {(3,): poly({(1, 0): 1.0})})])
    with pytest.raises(ValueError, match=r"^The term 1.0 \* x_1 \* x_0 \(key \(1, 0\)\) of "
                       r"constraint `g` forall=\(3,\) has degree 2"):
        transpile_as_milp(bad_row)
    scalar_row = instance(vm, constraints=[("g", LE, {(): poly({(1, 0): 1.0})})])
    with pytest.raises(ValueError, match=r"^The term 1.0 \* x_1 \* x_0 \(key \(1, 0\)\) of "
                       r"constraint `g` has degree 2"):
        transpile_as_milp(scalar_row)


# ------------------------------------------------------------ _expr_as_milp

def test_expr_as_milp_over_a_variable_table():
    model = mip.Model(solver_name="CBC")
    a = model.add_var("a", var_type=mip.BINARY)
    b = model.add_var("b", var_type=mip.INTEGER, ub=3)
    expr = _expr_as_milp(poly({(0,): 2, (1,): np.float64(1.5), (0, 0): 1, (): 4}, 99), {0: a, 1: b})
    assert isinstance(expr, mip.LinExpr)
    # The polynomial's constant is not read; an empty key is.
    assert {v.name: k for v, k in expr.expr.items()} == {"a": 3, "b": 1.5} and expr.const == 4
    assert _expr_as_milp(expr=poly({}), variable={}).expr == {}

    with pytest.raises(ValueError, match=r"^The term 1 \* b \* b \(key \(1, 1\)\) of the "
                       r"expression has degree 2; a linear model "):
        _expr_as_milp(poly({(1, 1): 1}), {0: a, 1: b})
    with pytest.raises(KeyError) as err:
        _expr_as_milp(poly({(7,): 1}), {0: a})
    assert err.value.args == (7,)
    with pytest.raises(TypeError, match=r"^Argument 'variable' has incorrect type "
                       r"\(expected dict, got list\)$"):
        _expr_as_milp(poly({}), [])
    with pytest.raises(TypeError, match=r"^_expr_as_milp\(\) takes exactly 2 positional "
                       r"arguments \(1 given\)$"):
        _expr_as_milp(poly({}))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        _expr_as_milp(SubstitutedExpression(None, 0, 1), {})


def test_builder_record():
    assert [f.name for f in __import__("dataclasses").fields(MIPBuilder)] == [
        "compiled_form", "model"]
    assert list(vars(MIPBuilder)).index("get_model") < list(vars(MIPBuilder)).index(
        "decode_from_mip")
    assert MIPBuilder.__hash__ is None
    assert transpile_as_milp.__module__ == "toramic_transpiler.core.mip.as_milp"


def test_package_re_exports():
    import toramic_transpiler.core.mip as package

    assert package.__all__ == ["MIPBuilder", "transpile_as_milp"]
    assert package.transpile_as_milp is transpile_as_milp and package.MIPBuilder is MIPBuilder


# ---------------------------------------------------------------- decoding

def same(a, b):
    """Equality of evaluation tables that may hold numpy arrays."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return a == b


@pytest.fixture
def seen(monkeypatch):
    """The solutions the decoder hands to dict_to_record, call by call."""
    calls = []
    real = as_milp.dict_to_record

    def spy(results, compiled_form):
        calls.append([dict(r) for r in results])
        return real(results, compiled_form)

    monkeypatch.setattr(as_milp, "dict_to_record", spy)
    return calls


def knapsack_with_penalty():
    problem = knapsack(gain=100)
    x = tq.BinaryVar("x", shape=(tq.Placeholder("v", dim=1).len_at(0),))
    problem += tq.CustomPenaltyTerm("first", x[0] * 3)
    return problem


@pytest.mark.filterwarnings("ignore:transpile_as_milp\\(\\). the custom penalty")
def test_optimal_decode_reports_the_solver_and_no_violations(seen):
    compiled = compile_model(knapsack_with_penalty(), KNAPSACK_DATA)
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    status = solve(model)
    sample_set = builder.decode_from_mip(status, model)
    index = compiled.var_map.var_map["x"]
    solution = {index[(k,)]: value for k, value in enumerate([0.0, 1.0, 0.0, 1.0])}
    assert seen == [[solution]]
    assert sample_set.record == dict_to_record([solution], compiled)
    assert isinstance(sample_set.measuring_time, tq.MeasuringTime)
    ev = sample_set.evaluation
    assert ev.objective == [model.objective_value]
    # The constant is in the model's objective, so both paths agree.
    assert ev.objective == pytest.approx(list(evaluate([solution], compiled).objective))
    assert ev.constraint_violations == {"capacity": [0.0]}
    assert same(ev.constraint_forall, {"capacity": np.array([[]])})
    assert same(ev.constraint_values, [{"capacity": np.array([0.0])}])
    assert ev.penalty == {}  # not reported on this path


@pytest.mark.filterwarnings("ignore:transpile_as_milp\\(\\). the custom penalty")
@pytest.mark.parametrize("status", [mip.OptimizationStatus.FEASIBLE, None, "OPTIMAL"])
def test_other_statuses_evaluate_the_solution(status):
    compiled = compile_model(knapsack_with_penalty(), KNAPSACK_DATA)
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    solve(model)
    ev = builder.decode_from_mip(status=status, model=model).evaluation
    solution = {i: v.x for i, v in zip(compiled.var_map.var_map["x"].values(), model.vars)}
    expected = evaluate([solution], compiled)
    for field in ("objective", "constraint_violations", "constraint_forall",
                  "constraint_values", "penalty"):
        assert same(getattr(ev, field), getattr(expected, field)), field
    assert list(ev.objective) == [121.0] and ev.penalty == {"first": [0.0]}


def test_assignment_decodes_per_forall_tables(seen):
    compiled = compile_model(assignment(), {"c": COSTS})
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    ev = builder.decode_from_mip(solve(model), model).evaluation
    rows_of = np.array([[0], [1], [2]])
    assert same(ev.constraint_forall, {"worker": rows_of, "task": rows_of})
    assert same(ev.constraint_values, [{"worker": np.zeros(3), "task": np.zeros(3)}])
    chosen = {k for k, v in seen[0][0].items() if v > 0.5}
    by_index = {i: s for s, i in compiled.var_map.var_map["x"].items()}
    pairs = sorted(by_index[k] for k in chosen)
    assert [i for i, _ in pairs] == [0, 1, 2] and sorted(j for _, j in pairs) == [0, 1, 2]


def test_infeasible_model_decodes_to_no_solutions(seen):
    vm = index_map(binary=[("x", ())], integer=[("n", (), (0, 2))])
    compiled = instance(vm, constraints=[("low", LE, {(): poly({(1,): -1.0}, 3)}),
                                         ("empty", EQ, {})])
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    status = solve(model)
    assert status == mip.OptimizationStatus.INFEASIBLE
    sample_set = builder.decode_from_mip(status, model)
    assert seen == [[]]
    ev = sample_set.evaluation
    assert same(ev.objective, np.array([], dtype=np.float64))
    assert ev.constraint_violations == {"low": [], "empty": []}
    assert ev.constraint_values == []

    # Claimed optimal without solutions: the tables still list every constraint.
    ev = builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, model).evaluation
    assert ev.objective == [] and ev.constraint_values == []
    assert ev.constraint_violations == {"low": [], "empty": []}
    assert same(ev.constraint_forall, {"low": np.array([[]]), "empty": np.array([])})


def test_empty_forall_table_on_the_optimal_path():
    vm = index_map(binary=[("x", ())])
    compiled = instance(vm, objective=poly({(0,): -1.0}), constraints=[("none", EQ, {})])
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    ev = builder.decode_from_mip(solve(model), model).evaluation
    assert ev.objective == [-1.0]
    assert ev.constraint_violations == {"none": [0.0]}
    assert same(ev.constraint_forall, {"none": np.array([])})
    assert same(ev.constraint_values, [{"none": np.array([])}])


def test_names_decode_exactly_and_a_pure_lp_is_read_safely(seen):
    # Labels with "_" and negative subscripts, which splitting names would
    # misread; relaxed, the model is a pure LP, whose solution pool must not
    # be read.
    vm = index_map(binary=[("x_a", (0,)), ("x", (-1, 0)), ("x", ())],
                   integer=[("x_1", (), (0, 5))])
    objective = poly({(0,): -1.0, (1,): 2.0, (2,): -3.0, (3,): -1.0})
    compiled = instance(vm, objective=objective)
    for relax in (None, ["x_a", "x", "x_1"]):
        builder = transpile_as_milp(compiled, relax)
        model = builder.get_model()
        assert [v.name for v in model.vars] == ["x_a_0", "x_-1_0", "x_", "x_1_"]
        builder.decode_from_mip(solve(model), model)
        assert seen.pop() == [{0: 1.0, 1: 0.0, 2: 1.0, 3: 5.0}]


def test_variables_the_builder_did_not_make_are_refused():
    given = mip.Model(solver_name="CBC")
    given.add_var("own", lb=0, ub=1)
    builder = transpile_as_milp(instance(index_map(binary=[("x", ())])), mip_model=given)
    with pytest.raises(KeyError) as err:
        builder.decode_from_mip(solve(given), given)
    assert err.value.args == ("own",)


class Pool:
    """A solved model that holds several solutions, as a solver with a
    solution pool reports them (the CBC build here keeps one)."""

    class Var:
        def __init__(self, name, values):
            self.name, self.values = name, values

        @property
        def x(self):
            return self.values[0]

        def xi(self, k):
            return self.values[k]

    def __init__(self, columns, coefficients, const):
        self.vars = [Pool.Var(n, v) for n, v in columns]
        self.num_solutions = len(columns[0][1])
        self.objective = mip.LinExpr(expr=dict(zip(self.vars, coefficients)), const=const)
        self.objective_value = None

    @property
    def objective_values(self):
        raise AssertionError("the solver's list of objective values is not read")


def test_several_solutions_each_carry_their_own_values(seen):
    vm = index_map(binary=[("x", (0,)), ("x", (1,))])
    compiled = instance(vm, objective=poly({(0,): 2.0, (1,): 1.0}, 5.0), sense=ProblemSense.MAXIMIZE,
                        constraints=[("one", LE, {(): poly({(0,): 1.0, (1,): 1.0}, -1)})])
    builder = transpile_as_milp(compiled)
    pool = Pool([("x_0", [1.0, 0.0]), ("x_1", [0.0, 1.0])], [2.0, 1.0], 5.0)
    ev = builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, pool).evaluation
    assert seen == [[{0: 1.0, 1: 0.0}, {0: 0.0, 1: 1.0}]]
    assert ev.objective == [7.0, 6.0]
    assert ev.constraint_violations == {"one": [0.0, 0.0]}
    assert len(ev.constraint_values) == 2
    ev = builder.decode_from_mip(mip.OptimizationStatus.FEASIBLE, pool).evaluation
    assert list(ev.objective) == [7.0, 6.0]


def test_objective_values_must_be_a_list():
    builder = transpile_as_milp(instance(IndexMap({}, 0, {}, {})))

    class Empty:
        vars = []
        num_solutions = 0
        objective_values = ()

    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        builder.decode_from_mip(None, Empty())
