"""Times `evaluate` of 1,000 samples on the travelling-salesman model against
the plain-Python floor: the same tables from the same sums over the same
coefficient dictionaries, written directly.

Each sample assigns every variable 0 or 1, as a sampler's bits do: a random
tour with a few bits flipped.
Run: .venv/bin/python benchmarks/evaluate_samples.py
"""

import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "examples"))
from main import tsp_model  # noqa: E402

from toramic_transpiler.core.compile import compile_model  # noqa: E402
from toramic_transpiler.core.decode.evaluate import evaluate  # noqa: E402
from toramic_transpiler.core.substitute import substitutable_expr as subs_expr  # noqa: E402

import toramic as tq  # noqa: E402


def floor(samples, compiled):
    def value(sample, poly):
        result = poly.constant
        for key, coefficient in poly.coeff.items():
            term = 1.0
            for i in key:
                term = term * sample.get(i, 0)
            result = result + coefficient * term
        return result

    equal = subs_expr.ConstraintKind.EQUAL
    objectives = []
    violations = {label: [] for label in compiled.constraint}
    forall = {}
    values_per_sample = []
    penalties = {label: [] for label in compiled.penalty}
    for n, sample in enumerate(samples):
        sample = dict(sample)
        objectives.append(value(sample, compiled.objective))
        values_per_sample.append({})
        for label, per_index in compiled.constraint.items():
            if n == 0:
                forall[label] = np.array([list(k) for k in per_index])
            values = np.array([value(sample, p) for p in per_index.values()])
            if compiled.problem.constraints[label].condition.kind == equal:
                values = np.abs(values)
            else:
                values[values <= 0] = 0.0
            violations[label].append(np.sum(values))
            values_per_sample[n][label] = values
        for label, per_index in compiled.penalty.items():
            penalties[label].append(sum([value(sample, p) for p in per_index.values()]))
    return tq.Evaluation(objective=np.array(objectives, dtype=np.float64),
                         constraint_violations=violations, constraint_forall=forall,
                         constraint_values=values_per_sample, penalty=penalties)


def tsp_samples(compiled, n, count, rng):
    index = compiled.var_map.var_map["x"]
    samples = []
    for _ in range(count):
        bits = dict.fromkeys(range(compiled.var_map.var_num), 0)
        for t, city in enumerate(rng.permutation(n)):
            bits[index[(t, int(city))]] = 1
        for flip in rng.integers(0, compiled.var_map.var_num, size=3):
            bits[int(flip)] ^= 1
        samples.append(bits)
    return samples


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    rng = np.random.default_rng(0)
    count = 1000
    print(f"{'model':<6} {'n':>4} {'samples':>8} {'terms':>8} {'seconds':>9} "
          f"{'floor s':>9} {'ratio':>7}")
    for n in (20, 40):
        compiled = compile_model(tsp_model(), {"d": rng.random((n, n)), "N": n})
        terms = len(compiled.objective.coeff) + sum(
            len(p.coeff) for per in compiled.constraint.values() for p in per.values())
        samples = tsp_samples(compiled, n, count, rng)
        seconds, ours = best_of(3, lambda: evaluate(samples, compiled))
        floor_seconds, theirs = best_of(1, lambda: floor(samples, compiled))
        assert np.array_equal(ours.objective, theirs.objective)
        assert ours.constraint_violations == theirs.constraint_violations
        print(f"{'tsp':<6} {n:>4} {count:>8} {terms:>8} {seconds:>9.4f} "
              f"{floor_seconds:>9.4f} {seconds / floor_seconds:>7.3f}")


if __name__ == "__main__":
    main()
