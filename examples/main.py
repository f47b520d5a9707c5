"""Compiles example models written with `toramic`, summarises them, solves
them with CBC through python-mip and prints the decoded results.

- a knapsack: maximise the value of the packed items under a weight capacity
  (one item is required, which the compilation turns into a fixed value);
- an assignment: each worker takes one task and each task one worker
  (equality constraints over a forall element), at the least total cost;
- a small travelling salesman: x[t, c] = 1 when city c is visited at step t,
  one-hot constraints over every step and every city (forall elements), and a
  quadratic objective, the length of the round trip. A linear model cannot
  hold it, so CBC solves the tour in a linear form: x[i, j] = 1 when the tour
  goes from city i to city j, and integer positions u that rule out subtours.
"""

import gc
import time

import numpy as np
import toramic as tq

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.mip import transpile_as_milp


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


def assignment_model():
    c = tq.Placeholder("c", dim=2)
    n = c.len_at(0)
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("assignment")
    problem += tq.sum([i, j], c[i, j] * x[i, j])
    problem += tq.Constraint("one_task_per_worker", tq.sum(j, x[i, j]) == 1, forall=i)
    problem += tq.Constraint("one_worker_per_task", tq.sum(i, x[i, j]) == 1, forall=j)
    return problem


def tour_model():
    d = tq.Placeholder("d", dim=2)
    n = tq.Placeholder("N")
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    u = tq.IntegerVar("u", lower=1, upper=n - 1, shape=(n,))
    problem = tq.Problem("tour")
    problem += tq.sum([i, (j, j != i)], d[i, j] * x[i, j])
    problem += tq.Constraint("leave_once", tq.sum((j, j != i), x[i, j]) == 1, forall=i)
    problem += tq.Constraint("enter_once", tq.sum((i, i != j), x[i, j]) == 1, forall=j)
    # City 0 starts the tour; every other step moves one position on.
    problem += tq.Constraint("order", u[i] - u[j] + n * x[i, j] <= n - 1,
                             forall=[(i, i != 0), (j, (j != 0) & (j != i))])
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


def solve(compiled):
    """Solves the compiled model with CBC; returns the decoded sample set."""
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    model.verbose = 0
    start = time.perf_counter()
    status = model.optimize()
    seconds = time.perf_counter() - start
    sample_set = builder.decode_from_mip(status, model)
    evaluation = sample_set.evaluation
    if not sample_set.record.solution:
        print(f"  CBC: {status.name.lower()} in {seconds * 1e3:.1f} ms, no solution")
        return None
    violated = [label for label, sums in evaluation.constraint_violations.items() if sums[0]]
    feasible = f"violates {', '.join(violated)}" if violated else "feasible"
    print(f"  CBC: {status.name.lower()} in {seconds * 1e3:.1f} ms, "
          f"objective {float(evaluation.objective[0]):.4g}, {feasible}")
    # A model is freed by the collector; freeing it here, outside any solver
    # call, keeps that safe.
    del builder, model
    gc.collect()
    return sample_set.record.solution[0]


def chosen(values):
    return sorted(subscripts for subscripts, value in values.items() if value > 0.5)


def main():
    rng = np.random.default_rng(7)
    items = 12
    knapsack = {
        "v": rng.integers(5, 40, size=items).tolist(),
        "w": rng.integers(1, 15, size=items).tolist(),
        "W": 40,
        "must": 3,
    }
    solution = solve(summarise("knapsack", knapsack_model(), knapsack))
    packed = [i for (i,) in chosen(solution["x"])]
    print(f"  packed items {packed}: weight {sum(knapsack['w'][i] for i in packed)} "
          f"of {knapsack['W']}, value {sum(knapsack['v'][i] for i in packed)}")

    workers = 6
    costs = rng.integers(1, 30, size=(workers, workers))
    solution = solve(summarise("assignment", assignment_model(), {"c": costs}))
    pairs = chosen(solution["x"])
    print("  worker -> task: " + ", ".join(f"{i}->{j}" for i, j in pairs)
          + f"; cost {sum(costs[i, j] for i, j in pairs)}")

    cities = 6
    points = rng.random((cities, 2))
    distances = np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=-1))
    compiled = summarise("travelling salesman", tsp_model(), {"d": distances, "N": cities})
    try:
        transpile_as_milp(compiled)
    except ValueError as err:
        print(f"  not a linear model: {str(err).split(';')[0]}")
    gc.collect()

    solution = solve(summarise("travelling salesman, linear", tour_model(),
                               {"d": distances, "N": cities}))
    step = dict(chosen(solution["x"]))
    tour = [0]
    while len(tour) < cities:
        tour.append(step[tour[-1]])
    length = sum(distances[a, b] for a, b in zip(tour, tour[1:] + tour[:1]))
    print(f"  tour {' -> '.join(map(str, tour + tour[:1]))}, length {length:.4f}")

    from qubo_road import sample_tour
    sample_tour(compiled, distances)


if __name__ == "__main__":
    main()
