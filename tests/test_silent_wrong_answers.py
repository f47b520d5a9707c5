"""Mistakes that used to end in a confident wrong answer ("optimal", no
violation), each beside its valid twin: at compilation and at the back ends.

Every row of ROWS is (id, make_bad, error_class, exact_message, make_good,
check_good), and every function of a row takes one argument, `m`: the models
of the back-end rows, compiled under the substitution path being tested.
- make_bad(m) makes the mistaken call. It must raise exactly `error_class`
  with `exact_message` as its text, or, when `error_class` is a Warning, warn
  that text; it warns nothing else. None for both: a valid call that warns
  nothing.
- make_good(m) makes the valid twin's call, which must not warn, and returns
  its result; check_good(m, result) checks that result exactly: the compiled
  output (keys, coefficients, index map) and, for a whole model, the optimum
  on both roads: CBC through transpile_as_milp and decode_from_mip, and the
  exact minimum of the QUBO, every bit assignment tried, decoded by
  decode_from_sabrel with no violation (a quadratic objective takes the QUBO
  road only); at the back ends, the decoded results on both roads (CBC
  through python-mip, and the simulated-annealing sampler of dwave-samplers,
  or a response built by hand where that is more exact).
Every row runs on both substitution paths, and the trees it compiles (the
fixture's models, for a back-end row) must take the path of its run.
"""

import gc
import warnings

import dimod
import mip
import numpy as np
import pytest
import toramic as tq
from dwave.samplers import SimulatedAnnealingSampler

from mistake_rows import SWITCH, expected, grid, ones, stage, summary
from native_paths import assert_path_taken, native_counts
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.mip import transpile_as_milp
from toramic_transpiler.core.pubo import build_binary_poly_builder, decode_from_sabrel
from toramic_transpiler.core.pubo.bit_encoding import Int2BinaryEncoderDecoder
from toramic_transpiler.exceptions import SubstituteError

# The examples' knapsack, whose `required_item` is a plain constraint (one
# that compilation turns into a fixed value), and its exact best packing.
from test_backend_mistakes import best_knapsack as best_packing, knapsack_model

pytestmark = pytest.mark.usefixtures("collect_models_between_tests")

n = tq.Placeholder("n")


# ------------------------------------------------------------------ helpers

def numpy_set(over, run):
    """`run` with numpy's overflow handling set to `over`."""
    def call(m):
        with np.errstate(over=over):
            return run(m)
    return call


def caused_by(cls, run):
    """`run`, whose error must have been raised from an error of `cls`."""
    def call(m):
        try:
            return run(m)
        except Exception as error:
            assert isinstance(error.__cause__, cls), repr(error.__cause__)
            raise
    return call


def solved_model(compiled):
    """The MIP builder of `compiled`, its model solved by CBC, and the status."""
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    model.verbose = 0
    return builder, model, model.optimize()


def solved(compiled):
    """CBC's objective of the compiled model, which must be optimal."""
    builder, model, status = solved_model(compiled)
    objective = float(builder.decode_from_mip(status, model).evaluation.objective[0])
    del builder, model
    gc.collect()
    assert status == mip.OptimizationStatus.OPTIMAL
    return objective


def qubo_solved(compiled):
    """The objectives of the exact minima of the compiled model's QUBO, found
    by trying every bit assignment and decoded by decode_from_sabrel; none of
    them may violate a constraint."""
    builder = build_binary_poly_builder(compiled)
    qubo, _ = builder.get_qubo_dict(multipliers={label: 10.0 for label in compiled.constraint})
    every = dimod.ExactSolver().sample_qubo(qubo)
    # The lowest energy exactly: SampleSet.lowest() would take near ties too.
    record = every.record[every.record.energy == every.record.energy.min()]
    ev = decode_from_sabrel(dimod.SampleSet(record, every.variables, {}, dimod.BINARY),
                            builder, compiled).evaluation
    assert all(not np.any(sums) for sums in ev.constraint_violations.values())
    return sorted(set(ev.objective.tolist()))


def exactly(summary_wanted, optimum=None, roads=("mip", "qubo")):
    """The compiled output is `summary_wanted`; a whole model reaches `optimum`
    on each of `roads`: CBC through python-mip, and the QUBO's exact minimum."""
    def check(m, compiled):
        assert summary(compiled) == summary_wanted
        if optimum is not None and "mip" in roads:
            assert solved(compiled) == pytest.approx(optimum)
        if optimum is not None and "qubo" in roads:
            assert qubo_solved(compiled) == [optimum]
    return check


def packed(solution):
    return sorted(i for (i,), value in solution["x"].items() if value > 0.5)


def mip_road(compiled):
    """(status, objective, packed items, violations) decoded by the builder that
    made the model."""
    builder, model, status = solved_model(compiled)
    sample_set = builder.decode_from_mip(status, model)
    ev = sample_set.evaluation
    result = (status, float(ev.objective[0]), packed(sample_set.record.solution[0]),
              {label: values[0] for label, values in ev.constraint_violations.items()})
    del builder, model
    gc.collect()
    return result


def sampled(qubo):
    return SimulatedAnnealingSampler().sample_qubo(qubo, num_reads=200, seed=29)


def lowest(sample_set):
    """(objective, violations, solution) of the decoded sample of lowest energy."""
    ev = sample_set.evaluation
    k = int(np.argmin(ev.energy))
    violations = {label: float(sums[k]) for label, sums in ev.constraint_violations.items()}
    return float(ev.objective[k]), violations, sample_set.record.solution[k]


def text_labelled(qubo):
    """The QUBO as it comes back from JSON: every index a text."""
    return {(str(a), str(b)): value for (a, b), value in qubo.items()}


# ------------------------------------------------------- models of compile rows

COST = [[2, 3], [4, 3]]  # the cheapest of each row: 2 + 3


def assignment(objective_second, row_second):
    """Each worker i takes one task; the second element of the objective and
    of the row constraint named as given."""
    c = tq.Placeholder("c", dim=2)
    i = tq.Element("i", (0, n))
    j, k = tq.Element(objective_second, (0, n)), tq.Element(row_second, (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("assign")
    problem += tq.sum([i, j], c[i, j] * x[i, j])
    problem += tq.Constraint("row", tq.sum(k, x[i, k]) == 1, forall=i)
    return problem


ASSIGNED = expected(({(0,): 2, (1,): 3, (2,): 4, (3,): 3}, 0),
                    constraint={"row": {(0,): (ones((0,), (1,)), -1.0),
                                        (1,): (ones((2,), (3,)), -1.0)}},
                    var_map=grid(2, 2))


def pairs(second):
    """At most one of each pair x[i, j], over a forall of two elements."""
    i, j = tq.Element("i", (0, n)), tq.Element(second, (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("pairs", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum([tq.Element("r", (0, n)), tq.Element("s", (0, n))],
                      x[tq.Element("r", (0, n)), tq.Element("s", (0, n))])
    problem += tq.Constraint("pair", x[i, j] + x[j, i] <= 1, forall=[i, j])
    return problem


def spread(second):
    """A penalty per row: the product of the row's entries."""
    i, j = tq.Element("i", (0, n)), tq.Element(second, (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    return tq.CustomPenaltyTerm("spread", tq.prod(j, x[i, j]), forall=i)


def overflowing(a_values):
    """The value of two scores per item, `a` in small units."""
    a, b = tq.Placeholder("a", dim=1), tq.Placeholder("b", dim=1)
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("scores", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, a[i] * b[i] * x[i])
    problem += tq.Constraint("one", tq.sum(i, x[i]) <= 1)
    return problem, {"n": 2, "a": a_values, "b": [4, 3]}


BIG = [4 * 10**18, 3 * 10**18]  # 4 * 4e18 leaves 64 bits, 3 * 3e18 does not
BIG_FLOATS = [4e18, 3e18]
WRAPPED = [4 * 4 * 10**18 - 2**64, 3 * 3 * 10**18]  # as int64 arithmetic wraps


def subset_sum():
    """(sum of a[i] x[i] - T) ** 2, the data in small units."""
    a, T = tq.Placeholder("a", dim=1), tq.Placeholder("T")
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    return (tq.sum(i, a[i] * x[i]) - T) ** 2


def with_fixed_cost(fixed):
    """The cheapest item plus a fixed cost, `fixed` as given."""
    cost = tq.Placeholder("cost", dim=1)
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("fixed")
    problem += tq.sum(i, cost[i] * x[i]) + fixed
    problem += tq.Constraint("pick", tq.sum(i, x[i]) >= 1)
    return problem


def demand(read_row):
    """Each row i of y covers at least d[i]; `read_row` false forgets [i]."""
    d = tq.Placeholder("d", dim=1)
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    y = tq.BinaryVar("y", shape=(n, n))
    problem = tq.Problem("demand")
    problem += tq.sum([i, j], y[i, j])
    problem += tq.Constraint("demand", tq.sum(j, y[i, j]) >= (d[i] if read_row else d),
                             forall=i)
    return problem


DEMANDED = expected((ones(*[(k,) for k in range(9)]), 0), constraint={"demand": {
    (r,): ({(3 * r + k,): -1.0 for k in range(3)}, value)
    for r, value in enumerate([1, 2, 1])}}, var_map={"y": grid(3, 3)["x"]})


def unbound(bind):
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("pick", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, x[i]) if bind else x[i]
    problem += tq.Constraint("two", tq.sum(tq.Element("k", (0, n)), x[tq.Element("k", (0, n))])
                             <= 2)
    return problem


def packing():
    """The most valuable pair, with item 0 required by a plain constraint."""
    v = tq.Placeholder("v", dim=1)
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("packing", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, v[i] * x[i])
    problem += tq.Constraint("capacity", tq.sum(i, x[i]) <= 2)
    problem += tq.Constraint("required", x[0] == 1)
    return problem


PACKING = {"n": 3, "v": [1, 5, 4]}

UNBOUND = "Element `i` is used outside every sum and forall that runs over it."
OVERFLOW = ("In objective: a coefficient or constant overflows 64-bit integers, from "
            "placeholder `a`. Data this large can be given as floats.")


# ------------------------------------------------------- models of back-end rows

SIX = {"v": [6, 5, 8, 9, 6, 7], "w": [2, 3, 6, 7, 5, 9], "W": 15, "must": 1}
FOUR = {"v": [6, 5, 8, 9], "w": [2, 3, 6, 7], "W": 10, "must": 1}


def shifted_integer():
    """Minimise (y - 3) ** 2 + x0 - x1 with y an integer in [0, 5]."""
    y = tq.IntegerVar("y", lower=0, upper=5)
    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("shifted")
    problem += (y - 3) ** 2 + x[0] - x[1]
    return problem


class Unary(Int2BinaryEncoderDecoder):
    """One bit of weight 1 per step of the range."""

    @classmethod
    def encode(cls, lower, upper):
        return [1] * (upper - lower), lower


class Models:
    """The models of the back-end rows, compiled under the path of the test."""

    def __init__(self):
        self.six = compile_model(knapsack_model(), SIX)
        self.four = compile_model(knapsack_model(), FOUR)
        self.shifted = compile_model(shifted_integer(), {})


KNAPSACK_WEIGHTS = {"capacity": 40.0}


# ------------------------------------------------------------ back-end rows

def mistake_other_builder(m):
    builder_six = transpile_as_milp(m.six)
    builder, model, status = solved_model(m.four)
    try:
        builder_six.decode_from_mip(status, model)
    finally:
        del builder, model, builder_six
        gc.collect()


def check_own_builder(m, result):
    status, objective, items, violations = result
    assert status == mip.OptimizationStatus.OPTIMAL
    assert (objective, items) == best_packing(FOUR) == (14, [1, 3])
    assert violations == {"capacity": 0.0}


def mistake_text_labels(m):
    builder = build_binary_poly_builder(m.four)
    qubo, _ = builder.get_qubo_dict(multipliers=KNAPSACK_WEIGHTS)
    decode_from_sabrel(sampled(text_labelled(qubo)), builder, m.four)


def good_int_labels(m):
    builder = build_binary_poly_builder(m.four)
    qubo, _ = builder.get_qubo_dict(multipliers=KNAPSACK_WEIGHTS)
    # The text labels turned back into the QUBO's indices.
    response = sampled(text_labelled(qubo))
    response.relabel_variables({label: int(label) for label in response.variables})
    decoded = decode_from_sabrel(response, builder, m.four)
    # A response that lacks some bits reads them as 0: only bit 0 (x_0) given.
    x0 = m.four.var_map.var_map["x"][(0,)]
    partial = dimod.SampleSet.from_samples(([[1]], [x0]), "BINARY", energy=[0.0])
    return decoded, decode_from_sabrel(partial, builder, m.four)


def check_int_labels(m, result):
    decoded, partial = result
    objective, violations, solution = lowest(decoded)
    value, items = best_packing(FOUR)
    assert (objective, violations, packed(solution)) == (value, {"capacity": 0.0}, items)
    assert partial.record.solution[0]["x"] == {(0,): 1, (1,): 1.0, (2,): 0, (3,): 0}
    assert partial.evaluation.objective.tolist() == [6.0 + 5.0]


def mistake_codec_label(m):
    build_binary_poly_builder(m.shifted, encoder_decoder={"Y": Unary})


def mistake_codec_text(m):
    build_binary_poly_builder(m.shifted, encoder_decoder={"y": "unary"})


def good_codec(m):
    builder = build_binary_poly_builder(m.shifted, encoder_decoder={"y": Unary})
    qubo, _ = builder.get_qubo_dict()
    return builder, decode_from_sabrel(sampled(qubo), builder, m.shifted)


def check_codec(m, result):
    builder, decoded = result
    y = m.shifted.var_map.var_map["y"][()]
    first = m.shifted.var_map.var_num
    encoder = builder.binary_encoder["y"]
    assert encoder.encoder_decoder == {y: Unary}
    assert encoder.encoded_int == {y: ({(first + k,): 1 for k in range(5)}, 0)}
    objective, violations, solution = lowest(decoded)
    assert (objective, violations) == (-1.0, {})
    assert solution == {"y": {(): 3.0}, "x": {(0,): 0, (1,): 1}}
    # The typo changes nothing: the default codec's three bits.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        typo = build_binary_poly_builder(m.shifted, encoder_decoder={"Y": Unary})
    assert typo.binary_encoder["y"].encoded_int == {
        y: ({(first,): 1, (first + 1,): 2, (first + 2,): 2}, 0)}
    assert typo.get_qubo_dict() == build_binary_poly_builder(m.shifted).get_qubo_dict()


def mistake_plain_multiplier(m):
    build_binary_poly_builder(m.four).get_qubo_dict(
        multipliers={**KNAPSACK_WEIGHTS, "required_item": 5.0})


def mistake_plain_detail_beside_typo(m):
    build_binary_poly_builder(m.four).get_qubo_dict(
        multipliers={"capacty": 40.0}, detail_parameters={"required_item": {(): (0.0, 2.0)}})


def good_plain_labels(m):
    builder = build_binary_poly_builder(m.four)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        given = builder.get_qubo_dict(multipliers={**KNAPSACK_WEIGHTS, "required_item": 5.0},
                                      detail_parameters={"required_item": {(): (0.0, 2.0)}})
    plain = builder.get_qubo_dict(multipliers=KNAPSACK_WEIGHTS)
    return given, plain, decode_from_sabrel(sampled(given[0]), builder, m.four), mip_road(m.four)


def check_plain_labels(m, result):
    given, plain, decoded, mip_result = result
    assert given == plain
    value, items = best_packing(FOUR)
    objective, violations, solution = lowest(decoded)
    assert (objective, violations, packed(solution)) == (value, {"capacity": 0.0}, items)
    assert mip_result[1:] == (value, items, {"capacity": 0.0})



# ------------------------------------------------------------------- the table

COMPILE_ROWS = [
    # Nested elements of one name.
    ("a sum that lists two elements of one name",
     lambda m: compile_model(assignment("i", "j"), {"n": 2, "c": COST}),
     ValueError,
     "Element `i` is bound by a sum inside a sum that already runs over `i` (objective); "
     "give each element its own name.",
     lambda m: compile_model(assignment("j", "j"), {"n": 2, "c": COST}),
     exactly(ASSIGNED, 5)),
    ("a sum inside a forall over an element of its name",
     lambda m: compile_model(assignment("j", "i"), {"n": 2, "c": COST}),
     ValueError,
     "Element `i` is bound by a sum inside a forall that already runs over `i` "
     "(constraint `row`); give each element its own name.",
     lambda m: compile_model(assignment("j", "k"), {"n": 2, "c": COST}),
     exactly(ASSIGNED, 5)),
    ("a forall that lists two elements of one name",
     lambda m: compile_model(pairs("i"), {"n": 2}),
     ValueError,
     "Element `i` is bound twice by one forall (constraint `pair`); "
     "give each element its own name.",
     lambda m: compile_model(pairs("j"), {"n": 2}),
     exactly(expected((ones((0,), (1,), (2,), (3,)), 0), constraint={"pair": {
         (0, 0): ({(0,): 2}, -1.0), (0, 1): (ones((1,), (2,)), -1.0),
         (1, 0): (ones((2,), (1,)), -1.0), (1, 1): ({(3,): 2}, -1.0)}},
         var_map=grid(2, 2)), 1)),
    ("a product inside a forall over an element of its name, staged",
     lambda m: stage(spread("i"), {"n": 2}),
     ValueError,
     "Element `i` is bound by a product inside a forall that already runs over `i` "
     "(penalty `spread`); give each element its own name.",
     lambda m: stage(spread("j"), {"n": 2}),
     exactly(expected(penalty={"spread": {(0,): ({(0, 1): 1}, 0), (1,): ({(2, 3): 1}, 0)}},
                      var_map=grid(2, 2)))),

    # Integer overflow.
    ("integer data whose products overflow 64 bits",
     lambda m: compile_model(*overflowing(BIG)),
     ValueError,
     OVERFLOW,
     lambda m: compile_model(*overflowing(BIG_FLOATS)),
     exactly(expected(({(0,): 1.6e19, (1,): 9e18}, 0),
                      constraint={"one": {(): (ones((0,), (1,)), -1.0)}},
                      var_map={"x": {(0,): 0, (1,): 1}}), 1.6e19)),
    ("integer data whose square overflows 64 bits",
     lambda m: stage(subset_sum(), {"n": 2, "a": [4_000_000_000, 1], "T": 2}),
     ValueError,
     OVERFLOW,
     lambda m: stage(subset_sum(), {"n": 2, "a": [4e9, 1.0], "T": 2}),
     exactly(expected(({(0,): -1.6e10, (1,): -4.0, (0, 1): 8e9, (0, 0): 1.6e19,
                        (1, 1): 1.0}, 4.0), var_map={"x": {(0,): 0, (1,): 1}}),
             1.0, roads=("qubo",))),
    # numpy's own error is the cause where numpy raises; where it ignores
    # the overflow, the wrapped values stay.
    ("integer overflow where numpy raises",
     caused_by(FloatingPointError,
               numpy_set("raise", lambda m: compile_model(*overflowing(BIG)))),
     ValueError,
     OVERFLOW,
     numpy_set("ignore", lambda m: compile_model(*overflowing(BIG))),
     exactly(expected(({(0,): WRAPPED[0], (1,): WRAPPED[1]}, 0),
                      constraint={"one": {(): (ones((0,), (1,)), -1.0)}},
                      var_map={"x": {(0,): 0, (1,): 1}}), max(WRAPPED))),

    # Arrays where a number belongs.
    ("a placeholder with an axis added whole to the objective",
     lambda m: compile_model(with_fixed_cost(tq.Placeholder("fixed", dim=1)),
                             {"n": 3, "cost": [3, 1, 2], "fixed": [10, 20, 30]}),
     ValueError,
     "In objective: the constant is an array, from placeholder `fixed` of shape (3,). "
     "Coefficients and constants must be numbers: a subscript of `fixed` is missing.",
     lambda m: compile_model(with_fixed_cost(tq.Placeholder("fixed")),
                             {"n": 3, "cost": [3, 1, 2], "fixed": 10}),
     exactly(expected(({(0,): 3, (1,): 1, (2,): 2}, 10),
                      constraint={"pick": {(): ({(0,): -1.0, (1,): -1.0, (2,): -1.0}, 1.0)}},
                      var_map={"x": {(k,): k for k in range(3)}}), 11)),
    ("a constraint side without its subscript, integer data",
     caused_by(TypeError, lambda m: compile_model(demand(False), {"n": 3, "d": [1, 2, 1]})),
     ValueError,
     "In constraint `demand` forall={'i': 0}: an array stands where a number belongs, from "
     "placeholder `d` of shape (3,). Coefficients and constants must be numbers: a subscript "
     "of `d` is missing.",
     lambda m: compile_model(demand(True), {"n": 3, "d": [1, 2, 1]}),
     exactly(DEMANDED, 4)),
    ("a constraint side without its subscript, float data",
     lambda m: compile_model(demand(False), {"n": 3, "d": [1.0, 2.0, 1.0]}),
     ValueError,
     "In constraint `demand` forall={'i': 0}: the constant is an array, from placeholder "
     "`d` of shape (3,). Coefficients and constants must be numbers: a subscript of `d` is "
     "missing.",
     lambda m: compile_model(demand(True), {"n": 3, "d": [1, 2, 1]}),
     exactly(DEMANDED, 4)),
    ("a row of a table times a variable, staged",
     caused_by(ValueError, lambda m: stage(tq.Placeholder("w", dim=2)[1] * tq.BinaryVar("x"),
                                           {"w": [[1, 2], [3, 4]]})),
     ValueError,
     "In objective: an array stands where a number belongs, from placeholder `w` of shape "
     "(2, 2). Coefficients and constants must be numbers: a subscript of `w` is missing.",
     lambda m: stage(tq.Placeholder("w", dim=2)[1, 0] * tq.BinaryVar("x"),
                     {"w": [[1, 2], [3, 4]]}),
     exactly(expected(({(0,): 3}, 0), var_map={"x": {(): 0}}))),

    # One link per node: the element's own.
    ("an unbound element as a decision variable's subscript",
     lambda m: compile_model(unbound(False), {"n": 3}),
     SubstituteError,
     "In objective: x[i] -> i -> " + UNBOUND,
     lambda m: compile_model(unbound(True), {"n": 3}),
     exactly(expected((ones((0,), (1,), (2,)), 0),
                      constraint={"two": {(): (ones((0,), (1,), (2,)), -2.0)}},
                      var_map={"x": {(k,): k for k in range(3)}}), 2)),
    ("an unbound element as a placeholder's subscript, staged",
     lambda m: stage(tq.Constraint("c", tq.Placeholder("w", dim=1)[tq.Element("i", (0, n))]
                                   * tq.BinaryVar("x") <= 1), {"n": 2, "w": [1, 2]}),
     SubstituteError,
     "In constraint `c` : ((w[i]*x)+(-1.0*1.0)) -> (w[i]*x) -> w[i] -> i -> " + UNBOUND,
     lambda m: stage(tq.Constraint("c", tq.Placeholder("w", dim=1)[1]
                                   * tq.BinaryVar("x") <= 1), {"n": 2, "w": [1, 2]}),
     exactly(expected(constraint={"c": {(): ({(0,): 2}, -1.0)}}, var_map={"x": {(): 0}}))),

    # A fixed value that contradicts a plain constraint: the caller's wins.
    ("a fixed value that contradicts a plain constraint",
     lambda m: compile_model(packing(), PACKING, {"x": {(0,): 0}}),
     UserWarning,
     "Constraint `required` fixes x[0] to 1.0, but fixed_variables fixes it to 0; the value "
     "of fixed_variables is used, and `required` is not checked.",
     lambda m: compile_model(packing(), PACKING, {"x": {(0,): 1}}),
     exactly(expected(({(0,): 5, (1,): 4}, 1),
                      constraint={"capacity": {(): (ones((0,), (1,)), -1.0)}},
                      var_map={"x": {(1,): 0, (2,): 1}}), 6)),
]

# These compile nothing themselves: their models are the fixture's.
BACK_END_ROWS = [
    # At the back ends: MIP decoding with a builder that did not make the model.
    ("decode_from_mip with the builder of another instance",
     mistake_other_builder, ValueError,
     "decode_from_mip(): the model lacks variables of the builder: 'x_4', 'x_5'. Decode a "
     "model with the builder that made it (transpile_as_milp() returns it with the model).",
     lambda m: mip_road(m.four), check_own_builder),

    # Sampler decoding of a response that shares no variable with the builder.
    ("decode_from_sabrel of a response labelled by texts",
     mistake_text_labels, ValueError,
     "decode_from_sabrel(): none of the response's variables ('0', '1', '2' and 3 more) is a "
     "bit of the builder: the samples must be labelled by the QUBO's integer indices, as "
     "get_qubo_dict() and get_hubo_dict() give them.",
     good_int_labels, check_int_labels),

    # Encoder choices.
    ("encoder_decoder label that is no integer variable",
     mistake_codec_label, UserWarning,
     "build_binary_poly_builder(): unknown labels in encoder_decoder, which change nothing: "
     "'Y'. The integer-variable labels are 'y'.",
     good_codec, check_codec),
    ("encoder_decoder value that is no encoder class",
     mistake_codec_text, TypeError,
     "encoder_decoder['y'] is 'unary' (str); a codec must be an encoder class, such as "
     "LogEncoder or another subclass of Int2BinaryEncoderDecoder.",
     good_codec, check_codec),

    # Labels of plain constraints are the model's own.
    ("multiplier of a plain constraint",
     mistake_plain_multiplier, None, None,
     good_plain_labels, check_plain_labels),
    ("detail parameters of a plain constraint beside a typo",
     mistake_plain_detail_beside_typo, UserWarning,
     "get_qubo_dict(): unknown entries, which change nothing: multipliers['capacty']. "
     "The builder's labels are 'capacity', 'required_item'.",
     good_plain_labels, check_plain_labels),
]

ROWS = COMPILE_ROWS + BACK_END_ROWS


# ------------------------------------------------------------------- the run

@pytest.fixture(params=["native", "generic"])
def mode(request, monkeypatch):
    monkeypatch.setenv(SWITCH, request.param)
    return request.param


@pytest.fixture(scope="module")
def models_by_mode():
    return {}


@pytest.fixture
def m(mode, models_by_mode):
    """The back-end rows' models, compiled once per substitution path."""
    if mode not in models_by_mode:
        native_counts()
        models_by_mode[mode] = Models()
        assert_path_taken(mode, native_counts())
    return models_by_mode[mode]


@pytest.mark.parametrize("row", ROWS, ids=[row[0] for row in ROWS])
def test_mistake_and_its_valid_twin(row, mode, m):
    _, make_bad, error_class, message, make_good, check_good = row
    native_counts()
    warns = error_class is not None and issubclass(error_class, Warning)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if error_class is None or warns:
            make_bad(m)
        else:
            with pytest.raises(error_class) as info:
                make_bad(m)
            assert type(info.value) is error_class
            assert str(info.value) == message
    assert [(w.category, str(w.message)) for w in caught] == (
        [(error_class, message)] if warns else [])

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = make_good(m)
    if row in BACK_END_ROWS:
        assert not native_counts()
    else:
        assert_path_taken(mode, native_counts())
    check_good(m, result)
