"""The road through a sampler: a compiled travelling-salesman model becomes a
QUBO, the simulated-annealing sampler of dwave-samplers samples it, and the
response is decoded into an evaluated sample set."""

import time

import numpy as np
from dwave.samplers import SimulatedAnnealingSampler

from toramic_transpiler.core.pubo import build_binary_poly_builder, decode_from_sabrel

MULTIPLIERS = {"one_city_per_step": 2.0, "one_step_per_city": 2.0}


def sample_tour(compiled, distances, reads=100, seed=7):
    """Samples the QUBO of the compiled tour model and prints the best tour."""
    print("== travelling salesman, QUBO sampled by simulated annealing")
    start = time.perf_counter()
    builder = build_binary_poly_builder(compiled)
    qubo, constant = builder.get_qubo_dict(multipliers=MULTIPLIERS)
    built = time.perf_counter() - start
    variables = len({i for key in qubo for i in key})
    print(f"  QUBO: {len(qubo)} terms over {variables} bits, built in {built * 1e3:.2f} ms "
          f"(multipliers {MULTIPLIERS})")

    start = time.perf_counter()
    response = SimulatedAnnealingSampler().sample_qubo(qubo, num_reads=reads, seed=seed)
    sampled = time.perf_counter() - start
    sample_set = decode_from_sabrel(response, builder, compiled)
    evaluation = sample_set.evaluation
    violations = sum(np.asarray(v) for v in evaluation.constraint_violations.values())
    feasible = np.flatnonzero(violations == 0)
    print(f"  {reads} reads in {sampled * 1e3:.1f} ms: {len(feasible)} feasible")
    if not len(feasible):
        return
    best = feasible[np.argmin(np.asarray(evaluation.objective)[feasible])]
    x = sample_set.record.solution[best]["x"]
    steps = len(distances)
    tour = [city for step in range(steps) for city in range(steps) if x[(step, city)] == 1]
    per_label = ", ".join(f"{label} {evaluation.constraint_violations[label][best]:g}"
                          for label in evaluation.constraint_violations)
    print(f"  tour {' -> '.join(map(str, tour + tour[:1]))}, "
          f"length {evaluation.objective[best]:.4f}")
    print(f"  energy {evaluation.energy[best]:.4f} (+ constant {constant:.4f}), "
          f"violations: {per_label}, seen {sample_set.record.num_occurrences[best]}x")
