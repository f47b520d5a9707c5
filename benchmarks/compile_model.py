"""Times compile_model on growing models against the plain-Python floor.

The floor builds the same coefficient dictionaries directly: one index per
variable from a dict, one dict update per output term, no expression tree.
"output s" is the cost of building the output's dictionaries alone, from
precomputed index tuples and coefficients. Set
TORAMIC_TRANSPILER_SUBSTITUTION=generic to time the substitution by name.
Run: .venv/bin/python benchmarks/compile_model.py
"""

import sys
import time

import numpy as np
import toramic as tq

sys.path.insert(0, "examples")
from main import tsp_model  # noqa: E402

from toramic_transpiler.core.compile import compile_model  # noqa: E402


def knapsack_model():
    v = tq.Placeholder("v", dim=1)
    w = tq.Placeholder("w", dim=1)
    capacity = tq.Placeholder("W")
    i = tq.Element("i", (0, v.len_at(0)))
    x = tq.BinaryVar("x", shape=(v.len_at(0),))
    problem = tq.Problem("knapsack", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, v[i] * x[i])
    problem += tq.Constraint("capacity", tq.sum(i, w[i] * x[i]) <= capacity)
    return problem


def bounds_model():
    """Only a forall expansion: one small constraint per item."""
    i = tq.Element("i", (0, tq.Placeholder("n")))
    x = tq.BinaryVar("x", shape=(tq.Placeholder("n"),))
    problem = tq.Problem("bounds")
    problem += tq.Constraint("at_most_one", x[i] <= 1, forall=i)
    return problem


def assignment_model():
    cost = tq.Placeholder("cost", dim=2)
    n = tq.Placeholder("n")
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("assignment")
    problem += tq.sum([i, j], cost[i, j] * x[i, j])
    problem += tq.Constraint("one_task", tq.sum(j, x[i, j]) == 1, forall=i)
    problem += tq.Constraint("one_agent", tq.sum(i, x[i, j]) == 1, forall=j)
    return problem


def integer_penalty_model():
    """Integer variables, a linear objective and a quadratic penalty."""
    w = tq.Placeholder("w", dim=1)
    capacity = tq.Placeholder("C")
    i = tq.Element("i", (0, w.len_at(0)))
    y = tq.IntegerVar("y", shape=(w.len_at(0),), lower=0, upper=3)
    problem = tq.Problem("integer")
    problem += tq.sum(i, w[i] * y[i])
    problem += tq.CustomPenaltyTerm("load", (tq.sum(i, w[i] * y[i]) - capacity) ** 2)
    return problem


def output_terms(compiled):
    total = len(compiled.objective.coeff)
    for per_index in (*compiled.constraint.values(), *compiled.penalty.values()):
        total += sum(len(poly.coeff) for poly in per_index.values())
    return total


# ------------------------------------------------------------------ floors

def tsp_floor(d, n):
    index = {}

    def var(t, c):
        key = (t, c)
        found = index.get(key)
        if found is None:
            found = index[key] = len(index)
        return found

    objective = {}
    for i in range(n):
        row = d[i]
        for j in range(n):
            dij = row[j]
            for t in range(n):
                a, b = var(t, i), var((t + 1) % n, j)
                key = (a, b) if a <= b else (b, a)
                objective[key] = objective.get(key, 0.0) + dij
    one_city = {(t,): {(var(t, c),): 1 for c in range(n)} for t in range(n)}
    one_step = {(c,): {(var(t, c),): 1 for t in range(n)} for c in range(n)}
    return len(objective) + sum(len(p) for p in (*one_city.values(), *one_step.values()))


def knapsack_floor(v, w):
    index = {}
    objective, capacity = {}, {}
    for i in range(len(v)):
        k = index.setdefault(("x", i), len(index))
        objective[(k,)] = objective.get((k,), 0.0) + v[i]
        capacity[(k,)] = capacity.get((k,), 0.0) + w[i]
    return len(objective) + len(capacity)


def bounds_floor(n):
    index = {}
    constraint = {}
    for i in range(n):
        k = index.setdefault(("x", i), len(index))
        constraint[(i,)] = ({(k,): 1}, -1.0)
    return len(constraint)


def assignment_floor(cost, n):
    index = {}
    objective = {}
    for i in range(n):
        row = cost[i]
        for j in range(n):
            k = index.setdefault((i, j), len(index))
            objective[(k,)] = objective.get((k,), 0.0) + row[j]
    one_task = {(i,): {(index[(i, j)],): 1 for j in range(n)} for i in range(n)}
    one_agent = {(j,): {(index[(i, j)],): 1 for i in range(n)} for j in range(n)}
    return len(objective) + sum(len(p) for p in (*one_task.values(), *one_agent.values()))


def integer_penalty_floor(w, capacity):
    index = {}
    linear = {}
    for i, wi in enumerate(w):
        k = index.setdefault(("y", i), len(index))
        linear[(k,)] = linear.get((k,), 0) + wi
    # (sum_i w_i y_i - C)^2, term by term
    items = list(linear.items())
    square = {}
    for a, (ka, va) in enumerate(items):
        square[ka] = square.get(ka, 0) + 2 * va * -capacity
        for kb, vb in items[a + 1:]:
            key = tuple(sorted(ka + kb))
            square[key] = square.get(key, 0) + 2 * va * vb
        key = ka + ka
        square[key] = square.get(key, 0) + va * va
    return len(linear) + len(square)


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def materialise_fn(compiled):
    """Builds the output's coefficient dictionaries again from precomputed
    index tuples and coefficient objects: the cost of the output alone."""
    polys = [compiled.objective] + [p for per in (*compiled.constraint.values(),
                                                  *compiled.penalty.values())
                                    for p in per.values()]
    parts = [([tuple(k) for k in p.coeff], list(p.coeff.values())) for p in polys]

    def run():
        return [dict(zip(keys, values)) for keys, values in parts]

    return run


def row(name, size, compile_fn, floor_fn, repeats):
    # Short runs are repeated for about 0.2 s: the best of a few is noise.
    start = time.perf_counter()
    compile_fn()
    repeats = max(repeats, min(50, int(0.2 / (time.perf_counter() - start))))
    seconds, compiled = best_of(repeats, compile_fn)
    floor_seconds, _ = best_of(repeats, floor_fn)
    materialise_seconds, _ = best_of(repeats, materialise_fn(compiled))
    terms = output_terms(compiled)
    print(f"{name:<10} {size:>7} {seconds:>10.6f} {terms:>9} {terms / seconds:>12,.0f} "
          f"{floor_seconds:>10.6f} {seconds / floor_seconds:>7.2f} "
          f"{materialise_seconds:>10.6f} {seconds / materialise_seconds:>7.2f}")


def main():
    rng = np.random.default_rng(0)
    print(f"{'model':<10} {'size':>7} {'seconds':>10} {'terms':>9} {'terms/s':>12} "
          f"{'floor s':>10} {'ratio':>7} {'output s':>10} {'x out':>7}")
    problem = tsp_model()
    for n in (10, 20, 40, 60):
        d = rng.random((n, n))
        d_list = d.tolist()
        row("tsp", n, lambda: compile_model(problem, {"d": d, "N": n}),
            lambda: tsp_floor(d_list, n), 3 if n < 60 else 1)
    problem = knapsack_model()
    for items in (10**3, 10**4, 10**5):
        v = rng.integers(1, 100, size=items).tolist()
        w = rng.integers(1, 100, size=items).tolist()
        instance = {"v": v, "w": w, "W": items * 10}
        row("knapsack", items, lambda: compile_model(problem, instance),
            lambda: knapsack_floor(v, w), 3)
    problem = assignment_model()
    for n in (50, 100, 200):
        cost = rng.random((n, n))
        cost_list = cost.tolist()
        row("assign", n, lambda: compile_model(problem, {"cost": cost, "n": n}),
            lambda: assignment_floor(cost_list, n), 3)
    problem = integer_penalty_model()
    for items in (100, 300, 1000):
        w = rng.integers(1, 10, size=items).tolist()
        instance = {"w": w, "C": 3 * items}
        row("int-pen", items, lambda: compile_model(problem, instance),
            lambda: integer_penalty_floor(w, 3 * items), 3)
    problem = bounds_model()
    for items in (10**3, 10**4, 10**5):
        row("forall", items, lambda: compile_model(problem, {"n": items}),
            lambda: bounds_floor(items), 3)


if __name__ == "__main__":
    main()
