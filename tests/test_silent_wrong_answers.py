"""Mistakes that used to compile into a confident wrong answer ("optimal",
no violation), each beside its valid twin.

Every row of ROWS is (id, make_bad, error_class, exact_message, make_good,
check_good), run by mistake_rows.run_row:
- make_bad() returns a callable that must raise `error_class` (or warn it,
  when it is a Warning) with exactly `exact_message`;
- make_good() returns a callable that gives the valid twin's result, and
  check_good(result) asserts it: here the exact compiled output (keys,
  coefficients, index map) and, for a whole model, the optimum that CBC
  finds for it through transpile_as_milp and decode_from_mip.
Both substitution paths run the whole table.
"""

import gc

import mip
import numpy as np
import pytest
import toramic as tq

from mistake_rows import compiling, expected, grid, ones, run_row, staged, summary
from toramic_transpiler.core.mip.as_milp import transpile_as_milp
from toramic_transpiler.exceptions import SubstituteError

pytestmark = pytest.mark.usefixtures("collect_models_between_tests")

n = tq.Placeholder("n")


# ------------------------------------------------------------------ helpers

def numpy_set(over, run):
    """`run` with numpy's overflow handling set to `over`."""
    def call():
        with np.errstate(over=over):
            return run()
    return call


def caused_by(cls, run):
    """`run`, whose error must have been raised from an error of `cls`."""
    def call():
        try:
            return run()
        except Exception as error:
            assert isinstance(error.__cause__, cls), repr(error.__cause__)
            raise
    return call


def solved(compiled):
    """CBC's objective of the compiled model, which must be optimal."""
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    objective = float(builder.decode_from_mip(status, model).evaluation.objective[0])
    del builder, model
    gc.collect()
    assert status == mip.OptimizationStatus.OPTIMAL
    return objective


def exactly(summary_wanted, optimum=None):
    """The compiled output is `summary_wanted`; a whole model solves to `optimum`."""
    def check(compiled):
        assert summary(compiled) == summary_wanted
        if optimum is not None:
            assert solved(compiled) == pytest.approx(optimum)
    return check


# ------------------------------------------------------------------ the models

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


# ------------------------------------------------------------------- the table

ROWS = [
    # Nested elements of one name.
    ("a sum that lists two elements of one name",
     lambda: compiling(assignment("i", "j"), {"n": 2, "c": COST}),
     ValueError,
     "Element `i` is bound by a sum inside a sum that already runs over `i` (objective); "
     "give each element its own name.",
     lambda: compiling(assignment("j", "j"), {"n": 2, "c": COST}),
     exactly(ASSIGNED, 5)),
    ("a sum inside a forall over an element of its name",
     lambda: compiling(assignment("j", "i"), {"n": 2, "c": COST}),
     ValueError,
     "Element `i` is bound by a sum inside a forall that already runs over `i` "
     "(constraint `row`); give each element its own name.",
     lambda: compiling(assignment("j", "k"), {"n": 2, "c": COST}),
     exactly(ASSIGNED, 5)),
    ("a forall that lists two elements of one name",
     lambda: compiling(pairs("i"), {"n": 2}),
     ValueError,
     "Element `i` is bound twice by one forall (constraint `pair`); "
     "give each element its own name.",
     lambda: compiling(pairs("j"), {"n": 2}),
     exactly(expected((ones((0,), (1,), (2,), (3,)), 0), constraint={"pair": {
         (0, 0): ({(0,): 2}, -1.0), (0, 1): (ones((1,), (2,)), -1.0),
         (1, 0): (ones((2,), (1,)), -1.0), (1, 1): ({(3,): 2}, -1.0)}},
         var_map=grid(2, 2)), 1)),
    ("a product inside a forall over an element of its name, staged",
     lambda: staged(spread("i"), {"n": 2}),
     ValueError,
     "Element `i` is bound by a product inside a forall that already runs over `i` "
     "(penalty `spread`); give each element its own name.",
     lambda: staged(spread("j"), {"n": 2}),
     exactly(expected(penalty={"spread": {(0,): ({(0, 1): 1}, 0), (1,): ({(2, 3): 1}, 0)}},
                      var_map=grid(2, 2)))),

    # Integer overflow.
    ("integer data whose products overflow 64 bits",
     lambda: compiling(*overflowing(BIG)),
     ValueError,
     OVERFLOW,
     lambda: compiling(*overflowing(BIG_FLOATS)),
     exactly(expected(({(0,): 1.6e19, (1,): 9e18}, 0),
                      constraint={"one": {(): (ones((0,), (1,)), -1.0)}},
                      var_map={"x": {(0,): 0, (1,): 1}}), 1.6e19)),
    ("integer data whose square overflows 64 bits",
     lambda: staged(subset_sum(), {"n": 2, "a": [4_000_000_000, 1], "T": 2}),
     ValueError,
     OVERFLOW,
     lambda: staged(subset_sum(), {"n": 2, "a": [4e9, 1.0], "T": 2}),
     exactly(expected(({(0,): -1.6e10, (1,): -4.0, (0, 1): 8e9, (0, 0): 1.6e19,
                        (1, 1): 1.0}, 4.0), var_map={"x": {(0,): 0, (1,): 1}}))),
    # numpy's own error is the cause where numpy raises; where it ignores
    # the overflow, the wrapped values stay.
    ("integer overflow where numpy raises",
     lambda: caused_by(FloatingPointError, numpy_set("raise", compiling(*overflowing(BIG)))),
     ValueError,
     OVERFLOW,
     lambda: numpy_set("ignore", compiling(*overflowing(BIG))),
     exactly(expected(({(0,): WRAPPED[0], (1,): WRAPPED[1]}, 0),
                      constraint={"one": {(): (ones((0,), (1,)), -1.0)}},
                      var_map={"x": {(0,): 0, (1,): 1}}), max(WRAPPED))),

    # Arrays where a number belongs.
    ("a placeholder with an axis added whole to the objective",
     lambda: compiling(with_fixed_cost(tq.Placeholder("fixed", dim=1)),
                       {"n": 3, "cost": [3, 1, 2], "fixed": [10, 20, 30]}),
     ValueError,
     "In objective: the constant is an array, from placeholder `fixed` of shape (3,). "
     "Coefficients and constants must be numbers: a subscript of `fixed` is missing.",
     lambda: compiling(with_fixed_cost(tq.Placeholder("fixed")),
                       {"n": 3, "cost": [3, 1, 2], "fixed": 10}),
     exactly(expected(({(0,): 3, (1,): 1, (2,): 2}, 10),
                      constraint={"pick": {(): ({(0,): -1.0, (1,): -1.0, (2,): -1.0}, 1.0)}},
                      var_map={"x": {(k,): k for k in range(3)}}), 11)),
    ("a constraint side without its subscript, integer data",
     lambda: caused_by(TypeError, compiling(demand(False), {"n": 3, "d": [1, 2, 1]})),
     ValueError,
     "In constraint `demand` forall={'i': 0}: an array stands where a number belongs, from "
     "placeholder `d` of shape (3,). Coefficients and constants must be numbers: a subscript "
     "of `d` is missing.",
     lambda: compiling(demand(True), {"n": 3, "d": [1, 2, 1]}),
     exactly(DEMANDED, 4)),
    ("a constraint side without its subscript, float data",
     lambda: compiling(demand(False), {"n": 3, "d": [1.0, 2.0, 1.0]}),
     ValueError,
     "In constraint `demand` forall={'i': 0}: the constant is an array, from placeholder "
     "`d` of shape (3,). Coefficients and constants must be numbers: a subscript of `d` is "
     "missing.",
     lambda: compiling(demand(True), {"n": 3, "d": [1, 2, 1]}),
     exactly(DEMANDED, 4)),
    ("a row of a table times a variable, staged",
     lambda: caused_by(ValueError, staged(tq.Placeholder("w", dim=2)[1] * tq.BinaryVar("x"),
                                          {"w": [[1, 2], [3, 4]]})),
     ValueError,
     "In objective: an array stands where a number belongs, from placeholder `w` of shape "
     "(2, 2). Coefficients and constants must be numbers: a subscript of `w` is missing.",
     lambda: staged(tq.Placeholder("w", dim=2)[1, 0] * tq.BinaryVar("x"),
                    {"w": [[1, 2], [3, 4]]}),
     exactly(expected(({(0,): 3}, 0), var_map={"x": {(): 0}}))),

    # One link per node: the element's own.
    ("an unbound element as a decision variable's subscript",
     lambda: compiling(unbound(False), {"n": 3}),
     SubstituteError,
     "In objective: x[i] -> i -> " + UNBOUND,
     lambda: compiling(unbound(True), {"n": 3}),
     exactly(expected((ones((0,), (1,), (2,)), 0),
                      constraint={"two": {(): (ones((0,), (1,), (2,)), -2.0)}},
                      var_map={"x": {(k,): k for k in range(3)}}), 2)),
    ("an unbound element as a placeholder's subscript, staged",
     lambda: staged(tq.Constraint("c", tq.Placeholder("w", dim=1)[tq.Element("i", (0, n))]
                                  * tq.BinaryVar("x") <= 1), {"n": 2, "w": [1, 2]}),
     SubstituteError,
     "In constraint `c` : ((w[i]*x)+(-1.0*1.0)) -> (w[i]*x) -> w[i] -> i -> " + UNBOUND,
     lambda: staged(tq.Constraint("c", tq.Placeholder("w", dim=1)[1]
                                  * tq.BinaryVar("x") <= 1), {"n": 2, "w": [1, 2]}),
     exactly(expected(constraint={"c": {(): ({(0,): 2}, -1.0)}}, var_map={"x": {(): 0}}))),

    # A fixed value that contradicts a plain constraint: the caller's wins.
    ("a fixed value that contradicts a plain constraint",
     lambda: compiling(packing(), PACKING, {"x": {(0,): 0}}),
     UserWarning,
     "Constraint `required` fixes x[0] to 1.0, but fixed_variables fixes it to 0; the value "
     "of fixed_variables is used, and `required` is not checked.",
     lambda: compiling(packing(), PACKING, {"x": {(0,): 1}}),
     exactly(expected(({(0,): 5, (1,): 4}, 1),
                      constraint={"capacity": {(): (ones((0,), (1,)), -1.0)}},
                      var_map={"x": {(1,): 0, (2,): 1}}), 6)),
]


@pytest.mark.parametrize("mode", ["native", "generic"])
@pytest.mark.parametrize("row", ROWS, ids=[row[0] for row in ROWS])
def test_mistake_and_its_valid_twin(row, mode, monkeypatch):
    run_row(row, mode, monkeypatch)
