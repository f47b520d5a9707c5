"""Mistakes users make in models, each beside its valid twin.

Every row of ROWS is (id, make_bad, error_class, exact_message, make_good,
check_good): make_bad and make_good return a callable that compiles (the
model with the mistake, and the same model or data without it); the first
must raise (or warn) with exactly that class and text, the second must
compile to exactly `check_good` (the summary of mistake_rows: keys,
coefficients and index map), or satisfy it when it is a function. Both
substitution paths run the whole table, and each row's trees must take the
path of its run, save where DECLINES_NATIVE says why the native path leaves
some to the call by name.
"""

import pytest
import toramic as tq

from mistake_rows import compiling, expected, grid, ones, run_row, staged
from toramic_transpiler.exceptions import SubstituteError

N = tq.Placeholder("N")
M = tq.Placeholder("M")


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


def chain(step):
    """x[i + step] over i: the neighbour of the last (or first) item is the mistake."""
    i = tq.Element("i", (0, N))
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("chain")
    problem += tq.sum(i, x[i])
    problem += tq.Constraint("next", x[i] + x[i + step] <= 1, forall=i)
    return problem


def last_item(subscript):
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("last")
    problem += x[subscript]
    return problem


def colouring():
    """Edge lists of node ids: 1-based ids are the mistake."""
    E, C = tq.Placeholder("E", dim=2), tq.Placeholder("C")
    e, c = tq.Element("e", (0, E.len_at(0))), tq.Element("c", (0, C))
    x = tq.BinaryVar("x", shape=(N, C))
    problem = tq.Problem("colouring")
    problem += tq.Constraint("clash", x[E[e, 0], c] + x[E[e, 1], c] <= 1, forall=[e, c])
    return problem


def picked():
    a = tq.Placeholder("a", dim=1)
    k = tq.Element("k", (0, a.len_at(0)))
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("picked")
    problem += tq.sum(k, x[a[k]])
    return problem


def ring():
    """x[t] beside x[(t + 1) % N] around a ring of N places."""
    t = tq.Element("t", (0, N))
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("ring")
    problem += tq.sum(t, x[t] * x[(t + 1) % N])
    return problem


def must_pick():
    i = tq.Element("i", (0, N))
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("must")
    problem += tq.sum(i, x[i])
    problem += tq.Constraint("must", x[tq.Placeholder("must")] == 1)
    return problem


def items(kind="binary"):
    i = tq.Element("i", (0, N))
    if kind == "binary":
        x = tq.BinaryVar("x", shape=(N,))
    else:
        x = tq.IntegerVar("x", lower=0, upper=tq.Placeholder("U", dim=1), shape=(N,))
    problem = tq.Problem("items")
    problem += tq.sum(i, x[i])
    return problem


def stale_element(in_forall):
    """A sum binds i; the constraint after it reads i again."""
    i = tq.Element("i", (0, N))
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("stale")
    problem += tq.sum(i, x[i])
    problem += tq.Constraint("one", x[i] <= 0, forall=[i] if in_forall else None)
    return problem


def colour_count(list_colour):
    """Each node takes one colour; the forall must list the colour too."""
    u, c = tq.Element("u", (0, N)), tq.Element("c", (0, tq.Placeholder("C")))
    x = tq.BinaryVar("x", shape=(N, tq.Placeholder("C")))
    problem = tq.Problem("colours")
    problem += tq.sum(c, tq.sum(u, x[u, c]))
    problem += tq.Constraint("at_most_one", x[0, c] + x[1, c] <= 1,
                             forall=[c] if list_colour else None)
    return problem


def unbound(bind):
    i = tq.Element("i", (0, N))
    x = tq.BinaryVar("x", shape=(N,))
    problem = tq.Problem("unbound")
    problem += tq.sum(i, x[i]) if bind else x[i]
    return problem


def knapsack_nan():
    w, capacity = tq.Placeholder("w", dim=1), tq.Placeholder("W")
    i = tq.Element("i", (0, w.len_at(0)))
    x = tq.BinaryVar("x", shape=(w.len_at(0),))
    problem = tq.Problem("knapsack", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, w[i] * x[i])
    problem += tq.Constraint("capacity", tq.sum(i, w[i] * x[i]) <= capacity)
    return problem


def start_times():
    """Integer start times, each bounded by a release date r[j]."""
    r = tq.Placeholder("r", dim=1)
    j = tq.Element("j", (0, N))
    s = tq.IntegerVar("s", lower=0, upper=r, shape=(N,))
    problem = tq.Problem("schedule")
    problem += tq.sum(j, s[j])
    return problem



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



    ("x[i + 1] at the last i",
     lambda: compiling(chain(1), {"N": 3}),
     SubstituteError,
     "In constraint `next` forall={'i': 2}: (x[i]+x[(i+1.0)]+(-1.0*1.0)) -> x[(i+1.0)] -> "
     "The subscript (3,) of x is outside its shape (3,).",
     lambda: compiling(chain(0), {"N": 3}),
     expected((ones((0,), (1,), (2,)), 0),
              constraint={"next": {(k,): ({(k,): 2}, -1.0) for k in range(3)}},
              var_map=line(3))),
    ("x[i - 1] at i = 0",
     lambda: compiling(chain(-1), {"N": 3}),
     SubstituteError,
     "In constraint `next` forall={'i': 0}: (x[i]+x[(i+-1.0)]+(-1.0*1.0)) -> x[(i+-1.0)] -> "
     "The subscript (-1,) of x is outside its shape (3,).",
     lambda: compiling(chain(0), {"N": 3}),
     expected((ones((0,), (1,), (2,)), 0),
              constraint={"next": {(k,): ({(k,): 2}, -1.0) for k in range(3)}},
              var_map=line(3))),
    ("x[N] for shape (N,)",
     lambda: compiling(last_item(N), {"N": 3}),
     SubstituteError,
     "In objective: x[N] -> The subscript (3,) of x is outside its shape (3,).",
     lambda: compiling(last_item(N - 1), {"N": 3}),
     expected(({(0,): 1}, 0), var_map={"x": {(2,): 0}})),
    ("1-based node ids in an edge list",
     lambda: compiling(colouring(), {"N": 3, "C": 1, "E": [[1, 2], [2, 3]]}),
     SubstituteError,
     "In constraint `clash` forall={'e': 1, 'c': 0}: (x[E[e, 0.0], c]+x[E[e, 1.0], c]"
     "+(-1.0*1.0)) -> x[E[e, 1.0], c] -> The subscript (3, 0) of x is outside its shape (3, 1).",
     lambda: compiling(colouring(), {"N": 3, "C": 1, "E": [[0, 1], [1, 2]]}),
     expected(constraint={"clash": {(0, 0): (ones((0,), (1,)), -1.0),
                                    (1, 0): (ones((1,), (2,)), -1.0)}},
              var_map={"x": {(0, 0): 0, (1, 0): 1, (2, 0): 2}})),
    ("a subscript from data that is not a whole number",
     lambda: compiling(picked(), {"N": 3, "a": [0, 1.5]}),
     SubstituteError,
     "In objective: sum_{k}(x[a[k]]) -> x[a[k]] -> "
     "The subscript (1.5,) of x is not made of whole numbers.",
     lambda: compiling(picked(), {"N": 3, "a": [0, 2.0]}),
     expected((ones((0,), (1,)), 0), var_map={"x": {(0,): 0, (2,): 1}})),
    ("a negative size",
     lambda: compiling(items(), {"N": -3}),
     ValueError,
     "The size of axis 0 of `x` is -3 (from `N`); a size must be a whole number, 0 or more.",
     lambda: compiling(items(), {"N": 0}),
     expected()),
    ("a size that is not whole",
     lambda: compiling(ring(), {"N": 3.5}),
     ValueError,
     "The size of axis 0 of `x` is 3.5 (from `N`); a size must be a whole number, 0 or more.",
     lambda: compiling(ring(), {"N": 3.0}),
     expected(({(0, 1): 1, (1, 2): 1, (0, 2): 1}, 0), var_map=line(3))),
    ("a plain constraint outside the shape",
     lambda: compiling(must_pick(), {"N": 3, "must": 3}),
     SubstituteError,
     "In constraint `must` : (x[must]+(-1.0*1.0)) -> x[must] -> "
     "The subscript (3,) of x is outside its shape (3,).",
     lambda: compiling(must_pick(), {"N": 3, "must": 2}),
     expected((ones((0,), (1,)), 1.0), var_map={"x": {(0,): 0, (1,): 1}})),
    ("fixed_variables names a label the model does not have",
     lambda: compiling(items(), {"N": 2}, {"y": {(0,): 1}}),
     UserWarning,
     "fixed_variables names y, which is no decision variable of the model; "
     "its decision variables are x.",
     lambda: compiling(items(), {"N": 2}, {"x": {(0,): 1}}),
     expected(({(0,): 1}, 1), var_map={"x": {(1,): 0}})),
    ("fixed_variables outside the shape",
     lambda: compiling(items(), {"N": 2}, {"x": {(2,): 1}}),
     ValueError,
     "In fixed_variables, x is fixed at (2,), outside its shape (2,).",
     lambda: compiling(items(), {"N": 2}, {"x": {(1,): 1}}),
     expected(({(0,): 1}, 1), var_map={"x": {(0,): 0}})),
    ("a binary variable fixed to 2",
     lambda: compiling(items(), {"N": 2}, {"x": {(0,): 2}}),
     ValueError,
     "In fixed_variables, x[0] is fixed to 2, but a binary variable is 0 or 1.",
     lambda: compiling(items(), {"N": 2}, {"x": {(0,): 1}}),
     expected(({(0,): 1}, 1), var_map={"x": {(1,): 0}})),
    ("an integer variable fixed outside its bounds",
     lambda: compiling(items("integer"), {"N": 2, "U": [3, 4]}, {"x": {(1,): 7}}),
     ValueError,
     "In fixed_variables, x[1] is fixed to 7, outside its bounds 0.0 and 4.",
     lambda: compiling(items("integer"), {"N": 2, "U": [3, 4]}, {"x": {(1,): 4}}),
     expected(({(0,): 1}, 4), var_map={"x": {(0,): 0}})),
    ("an integer variable fixed to 2.5",
     lambda: compiling(items("integer"), {"N": 2, "U": [3, 4]}, {"x": {(0,): 2.5}}),
     ValueError,
     "In fixed_variables, x[0] is fixed to 2.5, but an integer variable takes whole numbers.",
     lambda: compiling(items("integer"), {"N": 2, "U": [3, 4]}, {"x": {(0,): 2.0}}),
     expected(({(0,): 1}, 2.0), var_map={"x": {(1,): 0}})),
    ("an element used outside the sum that binds it",
     lambda: compiling(stale_element(False), {"N": 3}),
     SubstituteError,
     "In constraint `one` : (x[i]+(-1.0*0.0)) -> x[i] -> i -> "
     "Element `i` is used outside every sum and forall that runs over it.",
     lambda: compiling(stale_element(True), {"N": 3}),
     expected((ones((0,), (1,), (2,)), 0),
              constraint={"one": {(k,): ({(k,): 1}, -0.0) for k in range(3)}},
              var_map=line(3))),
    ("a constraint using an element its forall does not list",
     lambda: compiling(colour_count(False), {"N": 2, "C": 2}),
     SubstituteError,
     "In constraint `at_most_one` : (x[0.0, c]+x[1.0, c]+(-1.0*1.0)) -> x[0.0, c] -> c -> "
     "Element `c` is used outside every sum and forall that runs over it.",
     lambda: compiling(colour_count(True), {"N": 2, "C": 2}),
     expected((ones((0,), (1,), (2,), (3,)), 0),
              constraint={"at_most_one": {(0,): (ones((0,), (1,)), -1.0),
                                          (1,): (ones((2,), (3,)), -1.0)}},
              var_map={"x": {(0, 0): 0, (1, 0): 1, (0, 1): 2, (1, 1): 3}})),
    ("an element bound nowhere",
     lambda: compiling(unbound(False), {"N": 3}),
     SubstituteError,
     "In objective: x[i] -> i -> Element `i` is used outside every sum and forall that runs "
     "over it.",
     lambda: compiling(unbound(True), {"N": 3}),
     expected((ones((0,), (1,), (2,)), 0), var_map=line(3))),
    ("NaN in data that reaches a constant",
     lambda: compiling(knapsack_nan(), {"w": [1, 2, 3], "W": float("nan")}),
     ValueError,
     "In constraint `capacity` : the constant is nan, from placeholder `W`. "
     "Coefficients and constants must be finite numbers.",
     lambda: compiling(knapsack_nan(), {"w": [1, 2, 3], "W": 4}),
     expected((KNAPSACK_WEIGHTS, 0), constraint={"capacity": {(): (KNAPSACK_WEIGHTS, -4)}},
              var_map=line(3))),
    ("NaN in data that reaches a coefficient",
     lambda: compiling(knapsack_nan(), {"w": [1, float("nan"), 3], "W": 4}),
     ValueError,
     "In objective: the constant is nan, from placeholder `w`. "
     "Coefficients and constants must be finite numbers.",
     lambda: compiling(knapsack_nan(), {"w": [1, 2, 3], "W": 4}),
     expected((KNAPSACK_WEIGHTS, 0), constraint={"capacity": {(): (KNAPSACK_WEIGHTS, -4)}},
              var_map=line(3))),
    ("NaN in a bound",
     lambda: compiling(start_times(), {"N": 2, "r": [3, float("nan")]}),
     SubstituteError,
     "In objective: sum_{j}(s[j]) -> s[j] -> The upper bound of s[1] is nan, not a number.",
     lambda: compiling(start_times(), {"N": 2, "r": [3, float("inf")]}),
     lambda compiled: compiled.var_map.var_map == line(2, "s")),
    ("an integer bound array shorter than the shape",
     lambda: compiling(start_times(), {"N": 3, "r": [3, 4]}),
     SubstituteError,
     "In objective: sum_{j}(s[j]) -> s[j] -> The upper bound of s[2] cannot be read from `r`: "
     "index 2 is out of bounds for axis 0 with size 2",
     lambda: compiling(start_times(), {"N": 3, "r": [3, 4, 5]}),
     lambda compiled: compiled.var_map.var_map == line(3, "s")),

]


# Rows whose native run leaves trees to the call by name by design, and why.
TEXT_DATA = ("the native path reads only int64 and float64 arrays: a tree that reads a text "
             "array, even only its length, goes by name")
DECLINES_NATIVE = {
    "a text list read as numbers": TEXT_DATA,
    "a text table read only through len_at keeps its axes": TEXT_DATA,
    "a text list read as numbers, staged": TEXT_DATA,
    "a constraint's forall error names its label once":
        "the mistake's forall range reads a placeholder the instance lacks: nothing to plan "
        "from, and the call by name raises the error under test",
}
assert set(DECLINES_NATIVE) <= {row[0] for row in ROWS}


@pytest.mark.parametrize("mode", ["native", "generic"])
@pytest.mark.parametrize("row", ROWS, ids=[row[0] for row in ROWS])
def test_mistake_and_its_valid_twin(row, mode, monkeypatch):
    run_row(row, mode, monkeypatch, DECLINES_NATIVE.get(row[0]))
