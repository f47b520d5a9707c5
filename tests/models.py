"""Models that many tests compile, with parameters where their variants
differ, and the plain reading of a compiled polynomial."""

import toramic as tq


def terms(poly):
    """The polynomial as plain floats: ({key: coefficient}, constant)."""
    return {k: float(v) for k, v in poly.coeff.items()}, float(poly.constant)


def exact_terms(poly):
    """The polynomial as it holds its numbers: ({key: coefficient}, constant)."""
    return dict(poly.coeff), poly.constant


def knapsack(upper=None, name="knapsack", sense=tq.ProblemSense.MAXIMIZE, gain=None,
             load=None, capacity=None):
    """Best sum_i v[i] x[i] (+ gain) with sum_i w[i] x[i] (+ load) <= W (or
    `capacity`), over binary x, or integer x in 0..upper."""
    v = tq.Placeholder("v", dim=1)
    w = tq.Placeholder("w", dim=1)
    n = v.len_at(0)
    i = tq.Element("i", (0, n))
    if upper is None:
        x = tq.BinaryVar("x", shape=(n,))
    else:
        x = tq.IntegerVar("x", lower=0, upper=upper, shape=(n,))
    value = tq.sum(i, v[i] * x[i])
    weight = tq.sum(i, w[i] * x[i])
    problem = tq.Problem(name, sense=sense)
    problem += value if gain is None else value + gain
    problem += tq.Constraint("capacity", (weight if load is None else weight + load)
                             <= (tq.Placeholder("W") if capacity is None else capacity))
    return problem


def assignment(labels=("worker", "task")):
    """Least sum_ij c[i, j] x[i, j], each worker i taking one task j and each
    task one worker (the constraints `labels`)."""
    c = tq.Placeholder("c", dim=2)
    n = c.len_at(0)
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("assignment")
    problem += tq.sum([i, j], c[i, j] * x[i, j])
    problem += tq.Constraint(labels[0], tq.sum(j, x[i, j]) == 1, forall=i)
    problem += tq.Constraint(labels[1], tq.sum(i, x[i, j]) == 1, forall=j)
    return problem


def tsp(labels=("one_city", "one_step")):
    """The round trip over N cities with distances d: x[t, i] = 1 when city i
    is visited at step t; one city per step and one step per city (the
    constraints `labels`)."""
    d = tq.Placeholder("d", dim=2)
    n = tq.Placeholder("N")
    i, j, t = (tq.Element(name, (0, n)) for name in "ijt")
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("tsp")
    problem += tq.sum([i, j, t], d[i, j] * x[t, i] * x[(t + 1) % n, j])
    problem += tq.Constraint(labels[0], tq.sum(i, x[t, i]) == 1, forall=t)
    problem += tq.Constraint(labels[1], tq.sum(t, x[t, i]) == 1, forall=i)
    return problem
