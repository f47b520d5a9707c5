"""What a user may hand the back ends by mistake, one row each: the warning or
error it gets, with its exact text, and beside it the correct call, whose
result stays exact on both roads (CBC through python-mip, and the QUBO or
HUBO solved exactly by dimod's reference samplers)."""

import gc
import itertools
import pathlib
import sys
import warnings

import dimod
import mip
import numpy as np
import pytest
import toramic as tq

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.decode.evaluate import evaluate
from toramic_transpiler.core.mip.as_milp import MIPBuilder, transpile_as_milp
from toramic_transpiler.core.pubo import build_binary_poly_builder, decode_from_sabrel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from main import assignment_model, knapsack_model, tour_model  # noqa: E402

from models import knapsack  # noqa: E402


pytestmark = pytest.mark.usefixtures("collect_models_between_tests")


# ------------------------------------------------------------------ models
# The instances of the examples (scripts/main.sh), and small ones for the
# exact samplers.

rng = np.random.default_rng(7)
KNAPSACK = {"v": rng.integers(5, 40, size=12).tolist(), "w": rng.integers(1, 15, size=12).tolist(),
            "W": 40, "must": 3}
COSTS = rng.integers(1, 30, size=(6, 6))
POINTS = rng.random((6, 2))
DISTANCES = np.sqrt(((POINTS[:, None, :] - POINTS[None, :, :]) ** 2).sum(axis=-1))

SMALL = {"v": [4, 3, 5], "w": [3, 2, 4], "W": 7}  # integer x in 0..2
SMALL_COSTS = [[4, 1, 3], [2, 0, 5], [3, 2, 2]]


def small_knapsack():
    return knapsack(upper=2, name="small")


def knapsack_with_bonus():
    """The knapsack with a custom penalty on the most valuable item."""
    problem = knapsack_model()
    x = tq.BinaryVar("x", shape=(tq.Placeholder("v", dim=1).len_at(0),))
    problem += tq.CustomPenaltyTerm("avoid_best", 1000 * x[tq.Placeholder("best")])
    return problem


def knapsack_with_bans(linear):
    """The knapsack where no two items of a banned pair go together."""
    problem = knapsack_model()
    v, ban = tq.Placeholder("v", dim=1), tq.Placeholder("ban", dim=2)
    i, j = tq.Element("i", (0, v.len_at(0))), tq.Element("j", (0, v.len_at(0)))
    x = tq.BinaryVar("x", shape=(v.len_at(0),))
    together = x[i] + x[j] <= 1 if linear else x[i] * x[j] <= 0
    problem += tq.Constraint("pair_ban", together, forall=[i, (j, (j > i) & (ban[i, j] == 1))])
    return problem


BANS = np.zeros((12, 12), dtype=int)
BANS[1, 2] = BANS[4, 11] = 1


def triple():
    """Minimise x0 + x1 - 3 x0 x1 x2: a cubic objective."""
    x = tq.BinaryVar("x", shape=(3,))
    problem = tq.Problem("triple")
    problem += x[0] + x[1] - 3 * x[0] * x[1] * x[2]
    return problem


def square_constraint():
    """A constraint whose left side is quadratic: its squared penalty is cubic."""
    x = tq.BinaryVar("x", shape=(3,))
    problem = tq.Problem("square")
    problem += x[0] + x[1] + x[2]
    problem += tq.Constraint("pair", x[0] * x[1] + x[2] == 1)
    return problem


class Models:
    def __init__(self):
        self.knapsack = compile_model(knapsack_model(), KNAPSACK)
        self.bonus = compile_model(knapsack_with_bonus(),
                                   {**KNAPSACK, "best": int(np.argmax(KNAPSACK["v"]))})
        self.assignment = compile_model(assignment_model(), {"c": COSTS})
        self.tour = compile_model(tour_model(), {"d": DISTANCES, "N": 6})
        self.small = compile_model(small_knapsack(), SMALL)
        self.small_assignment = compile_model(assignment_model(), {"c": np.array(SMALL_COSTS)})
        self.triple = compile_model(triple(), {})
        self.square = compile_model(square_constraint(), {})


@pytest.fixture(scope="module")
def m():
    return Models()


# ------------------------------------------------------- exact answers

def best_knapsack(data, banned=()):
    """(value, packed items) of the best packing with the required item."""
    n = len(data["v"])
    best = None
    for x in itertools.product((0, 1), repeat=n):
        if not x[data["must"]] or sum(a * b for a, b in zip(data["w"], x)) > data["W"]:
            continue
        if any(x[a] and x[b] for a, b in banned):
            continue
        value = sum(a * b for a, b in zip(data["v"], x))
        if best is None or value > best[0]:
            best = (value, [k for k in range(n) if x[k]])
    return best


def best_assignment(costs):
    n = len(costs)
    return min(sum(costs[i][p[i]] for i in range(n)) for p in itertools.permutations(range(n)))


def best_tour(d):
    n = len(d)
    return min(sum(d[a, b] for a, b in zip((0,) + p, p + (0,)))
               for p in itertools.permutations(range(1, n)))


def best_small():
    return max(sum(a * b for a, b in zip(SMALL["v"], x))
               for x in itertools.product(range(3), repeat=3)
               if sum(a * b for a, b in zip(SMALL["w"], x)) <= SMALL["W"])


# --------------------------------------------------------------- the roads

def solve(compiled, **options):
    """CBC's status and its decoded first solution and objective."""
    builder = transpile_as_milp(compiled, **options)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    sample_set = builder.decode_from_mip(status, model)
    result = (status, sample_set.record.solution[0], float(sample_set.evaluation.objective[0]),
              sample_set.evaluation)
    del builder, model
    gc.collect()
    return result


def chosen(values):
    return sorted(k for k, value in values.items() if value > 0.5)


def packed(compiled, **options):
    """(status, value, packed items) of the knapsack solved by CBC."""
    status, solution, objective, _ = solve(compiled, **options)
    return status, objective, [i for (i,) in chosen(solution["x"])]


def lowest(compiled, response, builder):
    """The decoded sample of lowest energy: (objective, violations, solution)."""
    sample_set = decode_from_sabrel(response, builder, compiled)
    ev = sample_set.evaluation
    k = int(np.argmin(ev.energy))
    violations = {label: float(sums[k]) for label, sums in ev.constraint_violations.items()}
    return float(ev.objective[k]), violations, sample_set.record.solution[k]


def qubo_road(compiled, **options):
    builder = build_binary_poly_builder(compiled)
    qubo, _ = builder.get_qubo_dict(**options)
    return lowest(compiled, dimod.ExactSolver().sample_qubo(qubo), builder)


def no_warning(action):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return action()


# ------------------------------------------------------------------ rows
# Each row: the mistake, what it gets (a warning class, an error class, or
# None where the mended behaviour is a result), its exact text, and a check
# of the correct twin (or, for a warning, that the result is unchanged).

SMALL_QUBO = {"capacity": 40.0}
PAIRS = {"one_task_per_worker": 20.0, "one_worker_per_task": 20.0}


def twin_relax(m):
    # The typo leaves the variables binary: CBC packs exactly the best items.
    with pytest.warns(UserWarning):
        assert packed(m.knapsack, relax_list=["X"])[1:] == best_knapsack(KNAPSACK)
    assert no_warning(lambda: packed(m.knapsack, relax_list=None))[1:] == \
        best_knapsack(KNAPSACK)


def twin_multiplier_label(m):
    builder = build_binary_poly_builder(m.small)
    with pytest.warns(UserWarning):
        assert builder.get_qubo_dict(multipliers={"capacty": 20}) == builder.get_qubo_dict()
    objective, violations, _ = no_warning(lambda: qubo_road(m.small, multipliers=SMALL_QUBO))
    assert (objective, violations) == (best_small(), {"capacity": 0.0})


def twin_detail_label(m):
    builder = build_binary_poly_builder(m.small)
    with pytest.warns(UserWarning):
        got = builder.get_qubo_dict(detail_parameters={"capacty": {(): (0.0, 20.0)}})
    assert got == builder.get_qubo_dict()


def twin_detail_key(m):
    builder = build_binary_poly_builder(m.small_assignment)
    with pytest.warns(UserWarning):
        got = builder.get_qubo_dict(multipliers=PAIRS,
                                    detail_parameters={"one_task_per_worker": {0: (0.0, 3.0)}})
    assert got == builder.get_qubo_dict(multipliers=PAIRS)
    # The forall tuple (0,) weighs the penalty of worker 0; the optimum stays.
    weighted = builder.get_qubo_dict(multipliers=PAIRS,
                                     detail_parameters={"one_task_per_worker": {(0,): (0.0, 3.0)}})
    assert weighted != got
    objective, violations, _ = no_warning(lambda: qubo_road(
        m.small_assignment, multipliers=PAIRS,
        detail_parameters={"one_task_per_worker": {(0,): (0.0, 3.0)}}))
    assert objective == best_assignment(SMALL_COSTS)
    assert violations == {"one_task_per_worker": 0.0, "one_worker_per_task": 0.0}


def twin_multiplier_text(m):
    objective, violations, _ = qubo_road(m.small, multipliers={"capacity": 40})
    assert (objective, violations) == (best_small(), {"capacity": 0.0})


def twin_detail_pair(m):
    objective, violations, _ = qubo_road(
        m.small, multipliers=SMALL_QUBO, detail_parameters={"capacity": {(): (0.0, 5.0)}})
    assert (objective, violations) == (best_small(), {"capacity": 0.0})


def twin_numpy_weights(m):
    # Finite weights of numpy's kinds weigh as the interpreter's do.
    builder = build_binary_poly_builder(m.small)
    weights = {"multipliers": {"capacity": np.float64(40.0)},
               "detail_parameters": {"capacity": {(): (np.float32(1.0), 1)}}}
    assert builder.get_qubo_dict(**weights) == builder.get_qubo_dict(multipliers=SMALL_QUBO)
    objective, violations, _ = no_warning(lambda: qubo_road(m.small, **weights))
    assert (objective, violations) == (best_small(), {"capacity": 0.0})


def twin_cubic(m):
    builder = build_binary_poly_builder(m.triple)
    hubo, _ = builder.get_hubo_dict()
    objective, _, solution = lowest(m.triple, dimod.ExactPolySolver().sample_hubo(hubo), builder)
    assert objective == -1.0 and solution["x"] == {(0,): 1, (1,): 1, (2,): 1}


def twin_cubic_penalty(m):
    builder = build_binary_poly_builder(m.square)
    hubo, _ = builder.get_hubo_dict(multipliers={"pair": 10})
    objective, violations, _ = lowest(m.square, dimod.ExactPolySolver().sample_hubo(hubo), builder)
    assert (objective, violations) == (1.0, {"pair": 0.0})


def twin_sense(m):
    given = mip.Model(solver_name="CBC")
    status, objective, items = packed(m.knapsack, mip_model=given)
    assert given.sense == mip.MAXIMIZE and status == mip.OptimizationStatus.OPTIMAL
    assert (objective, items) == best_knapsack(KNAPSACK)
    del given


def twin_custom_penalty(m):
    # Nothing else changes: the solution and evaluation are those of the
    # knapsack without the penalty.
    with pytest.warns(UserWarning):
        status, solution, objective, ev = solve(m.bonus)
    assert (objective, [i for (i,) in chosen(solution["x"])]) == best_knapsack(KNAPSACK)
    assert ev.penalty == {}
    assert no_warning(lambda: packed(m.knapsack))[1:] == best_knapsack(KNAPSACK)


def all_packed(compiled):
    return {index: 1 for index in compiled.var_map.var_map["x"].values()}


def twin_decoded_sample(m):
    ev = evaluate([all_packed(m.knapsack)], m.knapsack)
    assert ev.objective.tolist() == [sum(KNAPSACK["v"])]
    assert ev.constraint_violations["capacity"] == [sum(KNAPSACK["w"]) - KNAPSACK["W"]]


def twin_one_sample(m):
    ev = evaluate([all_packed(m.knapsack)], m.knapsack)
    assert ev.objective.tolist() == [sum(KNAPSACK["v"])]


def twin_compiled(m):
    assert packed(m.knapsack)[1:] == best_knapsack(KNAPSACK)
    objective, violations, _ = qubo_road(m.small, multipliers=SMALL_QUBO)
    assert (objective, violations) == (best_small(), {"capacity": 0.0})


def twin_assignment_and_tour(m):
    _, solution, objective, _ = solve(m.assignment)
    assert objective == best_assignment(COSTS.tolist())
    assert len(chosen(solution["x"])) == 6
    _, solution, objective, _ = solve(m.tour)
    arcs = chosen(solution["x"])
    length = sum(DISTANCES[a, b] for a, b in arcs)
    assert objective == pytest.approx(best_tour(DISTANCES), rel=1e-12)
    assert length == pytest.approx(objective, rel=1e-12)


def twin_linear_bans(m):
    compiled = compile_model(knapsack_with_bans(True), {**KNAPSACK, "ban": BANS})
    assert packed(compiled)[1:] == best_knapsack(KNAPSACK, banned=[(1, 2), (4, 11)])


def mistake_decoded_sample(m):
    _, solution, _, _ = solve(m.knapsack)
    evaluate([solution], m.knapsack)


def mistake_spin(m):
    builder = build_binary_poly_builder(m.small)
    qubo, _ = builder.get_qubo_dict(multipliers=SMALL_QUBO)
    spin = dimod.BinaryQuadraticModel.from_qubo(qubo).spin
    decode_from_sabrel(dimod.ExactSolver().sample(spin), builder, m.small)


def mistake_mip_builder(m):
    builder = MIPBuilder(compiled_form=knapsack_model(), model=mip.Model(solver_name="CBC"))
    builder.decode_from_mip(mip.OptimizationStatus.OPTIMAL, builder.model)


def mistake_sabrel_problem(m):
    builder = build_binary_poly_builder(m.small)
    qubo, _ = builder.get_qubo_dict(multipliers=SMALL_QUBO)
    decode_from_sabrel(dimod.ExactSolver().sample_qubo(qubo), builder, small_knapsack())


NOT_COMPILED = ("{}() needs a compiled instance as {}, got Problem: compile the model first, "
                "with compile_model(problem, instance_data).")
QUBO_DEGREE = ("get_qubo_dict(): the term {} has degree {}; a QUBO holds terms of degree 2 at "
               "most. Use get_hubo_dict() for this model; for a QUBO, the builder's models must "
               "be at most quadratic.")

ROWS = [
    ("relax_list typo",
     lambda m: transpile_as_milp(m.knapsack, relax_list=["X"]), UserWarning,
     "transpile_as_milp(): unknown labels in relax_list, which change nothing: 'X'. "
     "The decision-variable labels are 'x'.",
     twin_relax),
    ("multipliers typo",
     lambda m: build_binary_poly_builder(m.small).get_qubo_dict(multipliers={"capacty": 20}),
     UserWarning,
     "get_qubo_dict(): unknown entries, which change nothing: multipliers['capacty']. "
     "The builder's labels are 'capacity'.",
     twin_multiplier_label),
    ("detail_parameters typo",
     lambda m: build_binary_poly_builder(m.small).get_hubo_dict(
         detail_parameters={"capacty": {(): (0.0, 20.0)}}), UserWarning,
     "get_hubo_dict(): unknown entries, which change nothing: detail_parameters['capacty']. "
     "The builder's labels are 'capacity'.",
     twin_detail_label),
    ("detail key 0 for (0,)",
     lambda m: build_binary_poly_builder(m.small_assignment).get_qubo_dict(
         detail_parameters={"one_task_per_worker": {0: (0.0, 3.0), (1,): (0.0, 1.0)},
                            "one_worker_per_tsk": {}}),
     UserWarning,
     "get_qubo_dict(): unknown entries, which change nothing: "
     "detail_parameters['one_task_per_worker'][0], detail_parameters['one_worker_per_tsk']. "
     "The builder's labels are 'one_task_per_worker', 'one_worker_per_task'; the forall "
     "tuples of 'one_task_per_worker' are (0,), (1,), (2,).",
     twin_detail_key),
    ("multiplier as text",
     lambda m: build_binary_poly_builder(m.small).get_qubo_dict(multipliers={"capacity": "20"}),
     TypeError,
     "multipliers['capacity'] is '20' (str); a multiplier must be a real number.",
     twin_multiplier_text),
    ("detail entry not a pair",
     lambda m: build_binary_poly_builder(m.small).get_qubo_dict(
         detail_parameters={"capacity": {(): 5.0}}),
     TypeError,
     "detail_parameters['capacity'][()] is 5.0 (float); a detail entry must be a pair of real "
     "numbers (linear weight, quadratic weight).",
     twin_detail_pair),
    ("NaN multiplier",
     lambda m: build_binary_poly_builder(m.small).get_qubo_dict(
         multipliers={"capacity": np.float64("nan")}),
     ValueError,
     "multipliers['capacity'] is np.float64(nan) (numpy.float64); a multiplier must be a "
     "finite real number.",
     twin_numpy_weights),
    ("infinite detail weight",
     lambda m: build_binary_poly_builder(m.small).get_hubo_dict(
         detail_parameters={"capacity": {(): (0.0, np.inf)}}),
     ValueError,
     "detail_parameters['capacity'][()] is (0.0, inf) (tuple); a detail entry must be a pair "
     "of finite real numbers (linear weight, quadratic weight).",
     twin_numpy_weights),
    ("cubic objective as a QUBO",
     lambda m: build_binary_poly_builder(m.triple).get_qubo_dict(), ValueError,
     QUBO_DEGREE.format("(0, 1, 2) of the objective", 3),
     twin_cubic),
    ("quadratic constraint as a QUBO",
     lambda m: build_binary_poly_builder(m.square).get_qubo_dict(), ValueError,
     QUBO_DEGREE.format("(0, 1, 2) of the penalty of constraint 'pair' at ()", 3),
     twin_cubic_penalty),
    ("maximised problem, supplied model",
     lambda m: None, None, None, twin_sense),
    ("custom penalty on the MIP road",
     lambda m: transpile_as_milp(m.bonus), UserWarning,
     "transpile_as_milp(): the custom penalty terms 'avoid_best' take no part in the MIP "
     "model: its solutions are found without them. Add them to the objective, or write them "
     "as constraints, to have them count.",
     twin_custom_penalty),
    ("decoded solution to evaluate",
     mistake_decoded_sample, TypeError,
     "evaluate(): sample 0 has the key 'x', which is no variable index: samples map variable "
     "indices (integers) to values.",
     twin_decoded_sample),
    ("one sample to evaluate",
     lambda m: evaluate({0: 1, 1: 1}, m.knapsack), TypeError,
     "evaluate() takes a sequence of samples, got a dict: samples map variable indices to "
     "values, so give one sample as a list of one.",
     twin_one_sample),
    ("transpile_as_milp before compiling",
     lambda m: transpile_as_milp(knapsack_model()), TypeError,
     NOT_COMPILED.format("transpile_as_milp", "compiled_form"),
     twin_compiled),
    ("build_binary_poly_builder before compiling",
     lambda m: build_binary_poly_builder(small_knapsack()), TypeError,
     NOT_COMPILED.format("build_binary_poly_builder", "compiled_form"),
     twin_compiled),
    ("decode_from_mip of a builder made by hand",
     mistake_mip_builder, TypeError,
     NOT_COMPILED.format("decode_from_mip", "the builder's compiled_form"),
     twin_assignment_and_tour),
    ("decode_from_sabrel before compiling",
     mistake_sabrel_problem, TypeError,
     NOT_COMPILED.format("decode_from_sabrel", "compiled_form"),
     twin_compiled),
    ("SPIN response",
     mistake_spin, ValueError,
     "decode_from_sabrel() decodes samples of 0 and 1, but the response's variable type is "
     "SPIN: sample the QUBO as a binary model, or change the response's variable type to "
     "BINARY first.",
     twin_compiled),
    ("degree error on the MIP road",
     lambda m: transpile_as_milp(compile_model(knapsack_with_bans(False),
                                               {**KNAPSACK, "ban": BANS})),
     ValueError,
     "The term 1 * x_1 * x_2 (key (1, 2)) of constraint `pair_ban` forall={'i': 1, 'j': 2} "
     "has degree 2 in variables of label 'x'; a linear model takes terms of degree 1 only "
     "(a power of a binary variable is the variable itself).",
     twin_linear_bans),
]


@pytest.mark.parametrize("mistake, got, text, twin", [row[1:] for row in ROWS],
                         ids=[row[0] for row in ROWS])
def test_mistake_and_its_twin(m, mistake, got, text, twin):
    if got is not None and issubclass(got, Warning):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            mistake(m)
        assert [(w.category, str(w.message)) for w in caught] == [(got, text)]
    elif got is not None:
        with pytest.raises(got) as err:
            mistake(m)
        assert str(err.value) == text
    twin(m)
