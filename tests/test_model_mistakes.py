"""Mistakes users make in models, each beside its valid twin.

Every row of ROWS is (id, make_bad, error_class, exact_message, make_good,
check_good): make_bad and make_good return a callable that compiles (the
model with the mistake, and the same model or data without it); the first
must raise (or warn) with exactly that class and text, the second must
compile to exactly `check_good` (the summary below: keys, coefficients and
index map), or satisfy it when it is a function. Both substitution paths
run the whole table.
"""

import warnings

import pytest
import toramic as tq

from toramic_transpiler.core import IndexMap
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.staged_compile import staged_compile
from toramic_transpiler.exceptions import SubstituteError

SWITCH = "TORAMIC_TRANSPILER_SUBSTITUTION"

N = tq.Placeholder("N")
M = tq.Placeholder("M")


def compiling(problem, instance, fixed=None):
    return lambda: compile_model(problem, instance, fixed)


def staged(piece, instance, fixed=None):
    return lambda: staged_compile(piece, instance, {} if fixed is None else fixed,
                                  IndexMap({}, 0, {}, {}))


def terms(poly):
    return dict(poly.coeff), poly.constant


def summary(compiled):
    return {
        "objective": terms(compiled.objective),
        "constraint": {label: {key: terms(p) for key, p in by_key.items()}
                       for label, by_key in compiled.constraint.items()},
        "penalty": {label: {key: terms(p) for key, p in by_key.items()}
                    for label, by_key in compiled.penalty.items()},
        "var_map": compiled.var_map.var_map,
    }


def expected(objective=({}, 0), constraint=None, penalty=None, var_map=None):
    return {"objective": objective, "constraint": constraint or {},
            "penalty": penalty or {}, "var_map": var_map or {}}


def ones(*keys):
    return {key: 1 for key in keys}


def grid(rows, cols):
    """The index map of x[r, c] allocated row by row."""
    return {"x": {(r, c): r * cols + c for r in range(rows) for c in range(cols)}}


def line(n, name="x", start=0):
    return {name: {(k,): start + k for k in range(n)}}


# ------------------------------------------------------------------ the models

def two_elements(second_name):
    """x[i, j] over all pairs; `j` named `second_name`."""
    i, j = tq.Element("i", (0, N)), tq.Element(second_name, (0, M))
    x = tq.BinaryVar("x", shape=(N, M))
    problem = tq.Problem("grid")
    problem += tq.sum([i, j], x[i, j])
    return problem


def rows_and_columns(column_name, columns=(0, M)):
    """One element per constraint, the second named `column_name`."""
    i, j = tq.Element("i", (0, N)), tq.Element(column_name, columns)
    x = tq.BinaryVar("x", shape=(N, M))
    problem = tq.Problem("grid")
    problem += tq.Constraint("row", tq.sum(tq.Element("c", (0, M)), x[i, 0]) <= 1, forall=i)
    problem += tq.Constraint("column", x[0, j] <= 1, forall=j)
    return problem


def nodes_and_edges(node_name):
    """Every node in the objective, and an edge constraint over the rows of E."""
    E = tq.Placeholder("E", dim=2)
    k, e = tq.Element(node_name, (0, N)), tq.Element("e", E)
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("cover")
    problem += tq.sum(k, x[k])
    problem += tq.Constraint("edge", x[e[0]] + x[e[1]] <= 1, forall=e)
    return problem


def two_variables(second):
    """x in the objective, `second` (made from N) in a constraint."""
    i = tq.Element("i", (0, N))
    x = tq.BinaryVar("x", shape=(N,))
    other = second()
    problem = tq.Problem("p")
    problem += tq.sum(i, x[i])
    problem += tq.Constraint("c", other[(0,) * other.ndim] <= 1)
    return problem


class Flag(tq.BinaryVar):
    """A user's own kind of binary variable: a binary variable all the same."""


def city_tour(read_names):
    """N from a list of city names; reading the names as numbers is the mistake."""
    cities = tq.Placeholder("cities", dim=1)
    n = cities.len_at(0)
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("tour")
    problem += tq.sum(i, cities[i] * x[i]) if read_names else tq.sum(i, x[i])
    problem += tq.Constraint("pick", tq.sum(i, x[i]) == 1)
    return problem


def city_sum(read_names):
    cities = tq.Placeholder("cities", dim=1)
    i = tq.Element("i", (0, cities.len_at(0)))
    x = tq.BinaryVar("x", shape=(cities.len_at(0),))
    return tq.sum(i, cities[i] * x[i] if read_names else x[i])


def name_table():
    """Only the second axis of a table of names is read, through len_at."""
    names = tq.Placeholder("names", dim=2)
    i = tq.Element("i", (0, names.len_at(1)))
    x = tq.BinaryVar("x", shape=(names.len_at(1),))
    problem = tq.Problem("table")
    problem += tq.sum(i, x[i])
    return problem


def related(relation):
    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("pair")
    problem += x[0] + x[1]
    problem += tq.Constraint("pair", relation(x[0] + x[1], 1))
    return problem


def knapsack(per_item):
    """A capacity over three items, as one constraint or one per item."""
    w, capacity = tq.Placeholder("w", dim=1), tq.Placeholder("C")
    i = tq.Element("i", (0, 3))
    x = tq.BinaryVar("x", shape=(3,))
    problem = tq.Problem("knapsack")
    problem += tq.sum(i, x[i])
    if per_item:
        problem += tq.Constraint("capacity", w[i] * x[i] <= capacity, forall=i)
    else:
        problem += tq.Constraint("capacity", tq.sum(i, w[i] * x[i]) <= capacity)
    return problem


def ranged_by(bound):
    i = tq.Element("i", (0, bound))
    problem = tq.Problem("p")
    problem += tq.Constraint("c", tq.BinaryVar("y") <= 1, forall=i)
    return problem


KNAPSACK_WEIGHTS = {(0,): 1, (1,): 2, (2,): 3}

# ------------------------------------------------------------------- the table

ROWS = [
    # Two elements with one name.
    ("two elements with one name",
     lambda: compiling(two_elements("i"), {"N": 2, "M": 3}),
     ValueError,
     "Two different elements are named `i`: one over Range(0, N), one over Range(0, M). "
     "Give each its own name.",
     lambda: compiling(two_elements("j"), {"N": 2, "M": 3}),
     expected(({k: 1 for k in [(n,) for n in range(6)]}, 0), var_map=grid(2, 3))),
    ("two elements with one name in two constraints",
     lambda: compiling(rows_and_columns("i"), {"N": 2, "M": 3}),
     ValueError,
     "Two different elements are named `i`: one over Range(0, N), one over Range(0, M). "
     "Give each its own name.",
     lambda: compiling(rows_and_columns("j"), {"N": 2, "M": 3}),
     expected(constraint={
         "row": {(0,): ({(0,): 3}, -1.0), (1,): ({(1,): 3}, -1.0)},
         "column": {(0,): ({(0,): 1}, -1.0), (1,): ({(2,): 1}, -1.0),
                    (2,): ({(3,): 1}, -1.0)}},
         var_map={"x": {(0, 0): 0, (1, 0): 1, (0, 1): 2, (0, 2): 3}})),
    # A bound n is the range from 0 to n.
    ("an element over a bound and one over a range with one name",
     lambda: compiling(rows_and_columns("i", M), {"N": 2, "M": 3}),
     ValueError,
     "Two different elements are named `i`: one over Range(0, N), one over M. "
     "Give each its own name.",
     lambda: compiling(rows_and_columns("i", N), {"N": 2, "M": 3}),
     expected(constraint={
         "row": {(0,): ({(0,): 3}, -1.0), (1,): ({(1,): 3}, -1.0)},
         "column": {(0,): ({(0,): 1}, -1.0), (1,): ({(2,): 1}, -1.0)}},
         var_map={"x": {(0, 0): 0, (1, 0): 1, (0, 1): 2}})),
    ("an element over a range and one over an array with one name",
     lambda: compiling(nodes_and_edges("e"), {"N": 3, "E": [[0, 1], [1, 2]]}),
     ValueError,
     "Two different elements are named `e`: one over Range(0, N), one over E. "
     "Give each its own name.",
     lambda: compiling(nodes_and_edges("k"), {"N": 3, "E": [[0, 1], [1, 2]]}),
     expected((ones((0,), (1,), (2,)), 0), constraint={
         "edge": {(0,): (ones((0,), (1,)), -1.0), (1,): (ones((1,), (2,)), -1.0)}},
         var_map=line(3))),
    ("two elements with one name, staged",
     lambda: staged(tq.Constraint("c", tq.sum(tq.Element("i", (0, M)),
                                              tq.BinaryVar("x", shape=(N, M))[tq.Element(
                                                  "i", (0, N)), 0]) <= 1,
                                  forall=tq.Element("i", (0, N))), {"N": 2, "M": 3}),
     ValueError,
     "Two different elements are named `i`: one over Range(0, N), one over Range(0, M). "
     "Give each its own name.",
     lambda: staged(tq.Constraint("c", tq.sum(tq.Element("j", (0, M)),
                                              tq.BinaryVar("x", shape=(N, M))[tq.Element(
                                                  "i", (0, N)), 0]) <= 1,
                                  forall=tq.Element("i", (0, N))), {"N": 2, "M": 3}),
     expected(constraint={"c": {(0,): ({(0,): 3}, -1.0), (1,): ({(1,): 3}, -1.0)}},
              var_map={"x": {(0, 0): 0, (1, 0): 1}})),

    # One label for two different decision variables.
    ("a binary and an integer variable with one label",
     lambda: compiling(two_variables(
         lambda: tq.IntegerVar("x", lower=0, upper=5, shape=(N,))), {"N": 2}),
     ValueError,
     "Two different decision variables are labelled `x`: BinaryVar(shape=(N,)) and "
     "IntegerVar(shape=(N,), lower=0, upper=5). Give each its own label.",
     lambda: compiling(two_variables(
         lambda: tq.IntegerVar("y", lower=0, upper=5, shape=(N,))), {"N": 2}),
     expected((ones((0,), (1,)), 0), constraint={"c": {(): ({(2,): 1}, -1.0)}},
              var_map={"x": {(0,): 0, (1,): 1}, "y": {(0,): 2}})),
    ("one label for shapes (N,) and (N, N)",
     lambda: compiling(two_variables(lambda: tq.BinaryVar("x", shape=(N, N))), {"N": 2}),
     ValueError,
     "Two different decision variables are labelled `x`: BinaryVar(shape=(N,)) and "
     "BinaryVar(shape=(N, N)). Give each its own label.",
     # Two equal declarations are one variable.
     lambda: compiling(two_variables(lambda: tq.BinaryVar("x", shape=(N,))), {"N": 2}),
     expected((ones((0,), (1,)), 0), constraint={"c": {(): ({(0,): 1}, -1.0)}},
              var_map=line(2))),
    ("one label for two bounds",
     lambda: compiling(two_variables(
         lambda: tq.IntegerVar("x", lower=0, upper=N, shape=(N,))), {"N": 2}),
     ValueError,
     "Two different decision variables are labelled `x`: BinaryVar(shape=(N,)) and "
     "IntegerVar(shape=(N,), lower=0, upper=N). Give each its own label.",
     lambda: compiling(two_variables(
         lambda: tq.IntegerVar("z", lower=0, upper=N, shape=(N,))), {"N": 2}),
     expected((ones((0,), (1,)), 0), constraint={"c": {(): ({(2,): 1}, -1.0)}},
              var_map={"x": {(0,): 0, (1,): 1}, "z": {(0,): 2}})),
    ("a subclass of a variable class counts as that class",
     lambda: compiling(two_variables(lambda: Flag("x", shape=(N, N))), {"N": 2}),
     ValueError,
     "Two different decision variables are labelled `x`: BinaryVar(shape=(N,)) and "
     "BinaryVar(shape=(N, N)). Give each its own label.",
     lambda: compiling(two_variables(lambda: Flag("x", shape=(N,))), {"N": 2}),
     expected((ones((0,), (1,)), 0), constraint={"c": {(): ({(0,): 1}, -1.0)}},
              var_map=line(2))),
    ("one label for two shapes, staged",
     lambda: staged(tq.Constraint("c", tq.BinaryVar("x", shape=(N,))[0]
                                  + tq.BinaryVar("x", shape=(N, N))[0, 1] <= 1), {"N": 2}),
     ValueError,
     "Two different decision variables are labelled `x`: BinaryVar(shape=(N,)) and "
     "BinaryVar(shape=(N, N)). Give each its own label.",
     lambda: staged(tq.Constraint("c", tq.BinaryVar("x", shape=(N,))[0]
                                  + tq.BinaryVar("y", shape=(N, N))[0, 1] <= 1), {"N": 2}),
     expected(constraint={"c": {(): (ones((0,), (1,)), -1.0)}},
              var_map={"x": {(0,): 0}, "y": {(0, 1): 1}})),

    # A text list read only through len_at.
    ("a text list read as numbers",
     lambda: compiling(city_tour(True), {"cities": ["Paris", "Rome", "Oslo"]}),
     ValueError,
     "Placeholder `cities` has text in problem_data, but the model needs numbers.",
     lambda: compiling(city_tour(False), {"cities": ["Paris", "Rome", "Oslo"]}),
     expected((ones((0,), (1,), (2,)), 0),
              constraint={"pick": {(): (ones((0,), (1,), (2,)), -1.0)}},
              var_map=line(3))),
    ("a text table read only through len_at keeps its axes",
     lambda: compiling(name_table(), {"names": ["ab", "cd"]}),
     ValueError,
     "Placeholder `names` has 1 axis in problem_data, but the model uses 2.",
     lambda: compiling(name_table(), {"names": [["ab", "cd"], ["ef", "gh"]]}),
     expected((ones((0,), (1,)), 0), var_map=line(2))),
    ("a text list read as numbers, staged",
     lambda: staged(city_sum(True), {"cities": ["Paris", "Rome"]}),
     ValueError,
     "Placeholder `cities` has text in problem_data, but the model needs numbers.",
     lambda: staged(city_sum(False), {"cities": ["Paris", "Rome"]}),
     expected((ones((0,), (1,)), 0), var_map=line(2))),

    # A relation that no constraint can have.
    ("!= as a constraint",
     lambda: compiling(related(lambda a, b: a != b), {}),
     ValueError,
     "Constraint `pair` is ((x[0] + x[1]) != 1), but a constraint is `==`, `<=` or `>=`.",
     lambda: compiling(related(lambda a, b: a <= b), {}),
     expected((ones((0,), (1,)), 0), constraint={"pair": {(): (ones((0,), (1,)), -1.0)}},
              var_map=line(2))),
    ("< as a constraint",
     lambda: compiling(related(lambda a, b: a < b), {}),
     ValueError,
     "Constraint `pair` is ((x[0] + x[1]) < 1), but a constraint is `==`, `<=` or `>=`.",
     lambda: compiling(related(lambda a, b: a == b), {}),
     expected((ones((0,), (1,)), 0), constraint={"pair": {(): (ones((0,), (1,)), -1.0)}},
              var_map=line(2))),
    ("> as a constraint",
     lambda: compiling(related(lambda a, b: a > b), {}),
     ValueError,
     "Constraint `pair` is ((x[0] + x[1]) > 1), but a constraint is `==`, `<=` or `>=`.",
     lambda: compiling(related(lambda a, b: a >= b), {}),
     expected((ones((0,), (1,)), 0),
              constraint={"pair": {(): ({(0,): -1.0, (1,): -1.0}, 1.0)}},
              var_map=line(2))),
    ("!= as a constraint, staged",
     lambda: staged(tq.Constraint("pair", tq.BinaryVar("x") != 1), {}),
     ValueError,
     "Constraint `pair` is (x != 1), but a constraint is `==`, `<=` or `>=`.",
     lambda: staged(tq.Constraint("pair", tq.BinaryVar("x") <= 1), {}),
     expected(constraint={"pair": {(): ({(0,): 1}, -1.0)}}, var_map={"x": {(): 0}})),

    # The constraint label once in each message.
    ("a constraint error names its label once",
     lambda: compiling(knapsack(False), {"w": [1, 2], "C": 4}),
     SubstituteError,
     "In constraint `capacity` : (sum_{i}((w[i]*x[i]))+(-1.0*C)) -> sum_{i}((w[i]*x[i])) -> "
     "(w[i]*x[i]) -> w[i] -> IndexError: index 2 is out of bounds for axis 0 with size 2",
     lambda: compiling(knapsack(False), {"w": [1, 2, 3], "C": 4}),
     expected((ones((0,), (1,), (2,)), 0),
              constraint={"capacity": {(): (KNAPSACK_WEIGHTS, -4)}}, var_map=line(3))),
    ("a constraint error names its label once, with the forall values",
     lambda: compiling(knapsack(True), {"w": [1, 2], "C": 4}),
     SubstituteError,
     "In constraint `capacity` forall={'i': 2}: ((w[i]*x[i])+(-1.0*C)) -> (w[i]*x[i]) -> "
     "w[i] -> IndexError: index 2 is out of bounds for axis 0 with size 2",
     lambda: compiling(knapsack(True), {"w": [1, 2, 3], "C": 4}),
     expected((ones((0,), (1,), (2,)), 0),
              constraint={"capacity": {(k,): ({(k,): k + 1}, -4) for k in range(3)}},
              var_map=line(3))),
    ("a constraint's forall error names its label once",
     lambda: compiling(ranged_by(tq.Placeholder("m")), {}),
     SubstituteError,
     "In constraint `c`: m -> KeyError: 'm'",
     lambda: compiling(ranged_by(tq.Placeholder("m")), {"m": 2}),
     expected(constraint={"c": {(0,): ({(0,): 1}, -1.0), (1,): ({(0,): 1}, -1.0)}},
              var_map={"y": {(): 0}})),
    ("a constraint error names its label once, staged",
     lambda: staged(tq.Constraint("capacity", tq.Placeholder("w", dim=1)[2]
                                  * tq.BinaryVar("x") <= 1), {"w": [1, 2]}),
     SubstituteError,
     "In constraint `capacity` : ((w[2.0]*x)+(-1.0*1.0)) -> (w[2.0]*x) -> w[2.0] -> "
     "IndexError: index 2 is out of bounds for axis 0 with size 2",
     lambda: staged(tq.Constraint("capacity", tq.Placeholder("w", dim=1)[1]
                                  * tq.BinaryVar("x") <= 1), {"w": [1, 2]}),
     expected(constraint={"capacity": {(): ({(0,): 2}, -1.0)}}, var_map={"x": {(): 0}})),
]


@pytest.mark.parametrize("mode", ["native", "generic"])
@pytest.mark.parametrize("row", ROWS, ids=[row[0] for row in ROWS])
def test_mistake_and_its_valid_twin(row, mode, monkeypatch):
    _, make_bad, error_class, message, make_good, check_good = row
    monkeypatch.setenv(SWITCH, mode)
    if issubclass(error_class, Warning):
        with pytest.warns(error_class) as record:
            make_bad()()
        assert [str(w.message) for w in record if w.category is error_class] == [message]
    else:
        with pytest.raises(error_class) as info:
            make_bad()()
        assert type(info.value) is error_class
        assert str(info.value) == message

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        compiled = make_good()()
    if callable(check_good):
        check_good(compiled)
    else:
        assert summary(compiled) == check_good
