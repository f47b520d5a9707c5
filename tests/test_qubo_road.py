"""The road from a model to a sampled, decoded and evaluated sample set, with
the real simulated-annealing sampler."""

import gc
import itertools

import numpy as np
import pytest
from dwave.samplers import SimulatedAnnealingSampler

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.decode.evaluate import evaluate
from toramic_transpiler.core.mip import transpile_as_milp
from toramic_transpiler.core.pubo import build_binary_poly_builder, decode_from_sabrel

import models

VALUES, WEIGHTS, CAPACITY = [4, 3, 5], [3, 2, 4], 7


@pytest.fixture(scope="module")
def knapsack():
    return compile_model(models.knapsack(upper=2), {"v": VALUES, "w": WEIGHTS, "W": CAPACITY})


@pytest.fixture(scope="module")
def tsp():
    problem = models.tsp(labels=("one_city_per_step", "one_step_per_city"))
    points = np.array([[0, 0], [0, 1], [1, 1], [1, 0], [0.5, 2.0]])
    distances = np.sqrt(((points[:, None] - points[None]) ** 2).sum(-1))
    return compile_model(problem, {"d": distances, "N": len(points)}), distances


def sample(compiled, multipliers, reads):
    builder = build_binary_poly_builder(compiled)
    qubo, constant = builder.get_qubo_dict(multipliers=multipliers)
    response = SimulatedAnnealingSampler().sample_qubo(qubo, num_reads=reads, seed=11)
    return builder, qubo, constant, response, decode_from_sabrel(response, builder, compiled)


def by_index(solution, compiled):
    """A record's solution (label, subscripts, value) keyed by variable index."""
    var_map = compiled.var_map.var_map
    return {var_map[label][subs]: value
            for label, values in solution.items() for subs, value in values.items()}


def assert_evaluated_as_solutions_are(sample_set, compiled):
    # The MIP back end evaluates its solutions with `evaluate`: the road
    # through the sampler must give the same evaluation, field by field.
    expected = evaluate([by_index(s, compiled) for s in sample_set.record.solution], compiled)
    for name in ("objective", "constraint_violations", "constraint_forall", "constraint_values",
                 "penalty"):
        assert_same(getattr(sample_set.evaluation, name), getattr(expected, name))


def assert_same(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            assert_same(got[key], expected[key])
    elif isinstance(expected, list):
        assert len(got) == len(expected)
        for a, b in zip(got, expected):
            assert_same(a, b)
    else:
        np.testing.assert_array_equal(got, expected, strict=True)


def test_knapsack_with_integer_variables(knapsack):
    builder, qubo, constant, response, sample_set = sample(knapsack, {"capacity": 40.0}, 60)
    np.testing.assert_array_equal(sample_set.evaluation.energy, response.record.energy)
    assert sum(sample_set.record.num_occurrences) == 60
    assert_evaluated_as_solutions_are(sample_set, knapsack)

    # Each solution comes with its own sample's energy: the QUBO at its bits.
    encoder = builder.binary_encoder["x"]
    rows = []
    for bits, energy, solution, objective, violation in zip(
            response.samples(sorted_by=None), sample_set.evaluation.energy,
            sample_set.record.solution, sample_set.evaluation.objective,
            sample_set.evaluation.constraint_violations["capacity"]):
        assert energy == pytest.approx(sum(v for k, v in qubo.items() if all(bits[i] for i in k)))
        x = [solution["x"][(k,)] for k in range(3)]
        assert x == [encoder.encoder_decoder[k].decode(dict(bits), *encoder.encoded_int[k])
                     for k in range(3)]
        assert all(value in (0, 1, 2) for value in x)
        assert objective == sum(v * xi for v, xi in zip(VALUES, x))
        assert violation == max(0, sum(w * xi for w, xi in zip(WEIGHTS, x)) - CAPACITY)
        rows.append((objective, violation))

    optimum = max(sum(v * xi for v, xi in zip(VALUES, x))
                  for x in itertools.product(range(3), repeat=3)
                  if sum(w * xi for w, xi in zip(WEIGHTS, x)) <= CAPACITY)
    lowest = int(np.argmin(sample_set.evaluation.energy))
    assert rows[lowest] == (optimum, 0)

    # The MIP road, solved by CBC, reaches the same packing and value.
    mip_builder = transpile_as_milp(knapsack)
    model = mip_builder.get_model()
    model.verbose = 0
    mip_set = mip_builder.decode_from_mip(model.optimize(), model)
    del mip_builder, model
    gc.collect()
    assert mip_set.record.solution[0] == sample_set.record.solution[lowest]
    assert mip_set.evaluation.objective[0] == sample_set.evaluation.objective[lowest]


def test_travelling_salesman(tsp):
    compiled, distances = tsp
    multipliers = {"one_city_per_step": 3.0, "one_step_per_city": 3.0}
    builder, qubo, constant, response, sample_set = sample(compiled, multipliers, 40)
    assert all(len(k) == 2 for k in qubo)
    assert_evaluated_as_solutions_are(sample_set, compiled)

    n = len(distances)
    best = min(sum(distances[a, b] for a, b in zip(tour, tour[1:] + tour[:1]))
               for tour in ([0, *p] for p in itertools.permutations(range(1, n))))
    lowest = int(np.argmin(sample_set.evaluation.energy))
    solution = sample_set.record.solution[lowest]["x"]
    tour = [c for t in range(n) for c in range(n) if solution[(t, c)] == 1]
    assert sorted(tour) == list(range(n))
    assert sample_set.evaluation.objective[lowest] == pytest.approx(best)
    for label in multipliers:
        assert sample_set.evaluation.constraint_violations[label][lowest] == 0
