"""Compiles two example models written with `toramic` and summarises them.

- a knapsack: maximise the value of the packed items under a weight capacity
  (one item is required, which the compilation turns into a fixed value);
- a small travelling salesman: x[t, c] = 1 when city c is visited at step t,
  one-hot constraints over every step and every city (forall elements), and a
  quadratic objective, the length of the round trip.
"""

import time

import numpy as np
import toramic as tq

from toramic_transpiler.core.compile import compile_model


def knapsack_model():
    v = tq.Placeholder("v", dim=1)
    w = tq.Placeholder("w", dim=1)
    capacity = tq.Placeholder("W")
    must = tq.Placeholder("must")
    n = v.len_at(0)
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("knapsack", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, v[i] * x[i])
    problem += tq.Constraint("capacity", tq.sum(i, w[i] * x[i]) <= capacity)
    problem += tq.Constraint("required_item", x[must] == 1)
    return problem


def tsp_model():
    d = tq.Placeholder("d", dim=2)
    n = tq.Placeholder("N")
    i, j, t = (tq.Element(name, (0, n)) for name in "ijt")
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("tsp")
    problem += tq.sum([i, j, t], d[i, j] * x[t, i] * x[(t + 1) % n, j])
    problem += tq.Constraint("one_city_per_step", tq.sum(i, x[t, i]) == 1, forall=t)
    problem += tq.Constraint("one_step_per_city", tq.sum(t, x[t, i]) == 1, forall=i)
    return problem


def summarise(name, problem, instance):
    start = time.perf_counter()
    compiled = compile_model(problem, instance)
    seconds = time.perf_counter() - start

    print(f"== {name} ({compiled.sense.name.lower()})")
    print(f"  variables: {compiled.var_map.var_num}, shapes {compiled.deci_var_shape}")
    if compiled.data.fixed_variables:
        print(f"  fixed by plain constraints: {compiled.data.fixed_variables}")
    objective = compiled.objective
    print(f"  objective: {len(objective.coeff)} terms, degree {objective.order}, "
          f"constant {objective.constant}")
    for label, per_index in compiled.constraint.items():
        kind = compiled.problem.constraints[label].condition.kind.name
        counts = [len(poly.coeff) for poly in per_index.values()]
        print(f"  constraint {label} ({kind}): {len(per_index)} instance(s), "
              f"terms per instance {min(counts, default=0)}..{max(counts, default=0)}")
    for label in compiled.problem.constraints:
        if label not in compiled.constraint:
            print(f"  constraint {label}: plain, taken out as a fixed value")
    print(f"  compiled in {seconds * 1e3:.2f} ms")
    return compiled


def main():
    rng = np.random.default_rng(7)
    items = 12
    summarise("knapsack", knapsack_model(), {
        "v": rng.integers(5, 40, size=items).tolist(),
        "w": rng.integers(1, 15, size=items).tolist(),
        "W": 40,
        "must": 3,
    })

    cities = 6
    points = rng.random((cities, 2))
    distances = np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=-1))
    summarise("travelling salesman", tsp_model(), {"d": distances, "N": cities})

    from qubo_road import sample_tour
    sample_tour(compile_model(tsp_model(), {"d": distances, "N": cities}), distances)


if __name__ == "__main__":
    main()
