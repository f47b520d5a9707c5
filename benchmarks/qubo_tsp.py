"""Times the QUBO of the travelling-salesman model, from compile_model through
get_qubo_dict, against building the same QUBO with PyQUBO in the same run.

Both sides get the tour length plus multiplier * (sum - 1) ** 2 for every
one-hot constraint; the two QUBOs are checked to hold the same terms with the
same coefficients (matched by variable name) before anything is timed.

PyQUBO is not a dependency of this library; install it for the benchmark:
    .venv/bin/python -m pip install pyqubo
Run: .venv/bin/python benchmarks/qubo_tsp.py [n ...]
"""

import math
import sys
import time

import numpy as np

sys.path.insert(0, "examples")
from main import tsp_model  # noqa: E402

from toramic_transpiler.core.compile import compile_model  # noqa: E402
from toramic_transpiler.core.pubo import build_binary_poly_builder  # noqa: E402

try:
    import pyqubo
except ImportError:
    sys.exit("PyQUBO is needed for this benchmark: .venv/bin/python -m pip install pyqubo")

MULTIPLIER = 2.0
LABELS = ("one_city_per_step", "one_step_per_city")


def ours(d, n, normalize=True):
    compiled = compile_model(tsp_model(), {"d": d, "N": n})
    builder = build_binary_poly_builder(compiled, normalize=normalize)
    qubo, constant = builder.get_qubo_dict(multipliers={label: MULTIPLIER for label in LABELS})
    return compiled, qubo, constant


def theirs(d, n):
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    length = sum(float(d[i, j]) * x[t, i] * x[(t + 1) % n, j]
                 for t in range(n) for i in range(n) for j in range(n))
    steps = sum(pyqubo.Constraint((sum(x[t, i] for i in range(n)) - 1) ** 2, label=f"step{t}")
                for t in range(n))
    cities = sum(pyqubo.Constraint((sum(x[t, i] for t in range(n)) - 1) ** 2, label=f"city{i}")
                 for i in range(n))
    model = (length + pyqubo.Placeholder("A") * (steps + cities)).compile()
    return model.to_qubo(feed_dict={"A": MULTIPLIER})


def check_same(d, n):
    """Our QUBO, unnormalised, term by term against PyQUBO's."""
    compiled, qubo, constant = ours(d, n, normalize=False)
    their_qubo, their_constant = theirs(d, n)
    name = {index: f"x[{t}][{c}]" for (t, c), index in compiled.var_map.var_map["x"].items()}
    mine = {}
    for (a, b), value in qubo.items():
        key = tuple(sorted((name[a], name[b])))
        mine[key] = mine.get(key, 0.0) + value
    other = {tuple(sorted(key)): value for key, value in their_qubo.items()}
    assert mine.keys() == other.keys(), "the two QUBOs hold different terms"
    assert all(math.isclose(mine[k], other[k], rel_tol=1e-9, abs_tol=1e-12) for k in mine)
    assert math.isclose(constant, their_constant, rel_tol=1e-9)


def best_of(repeats, fn):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main(sizes):
    print("ours: compile_model through get_qubo_dict; of which the QUBO from the compiled instance")
    print(f"{'n':>4} {'terms':>9} {'ours [s]':>10} {'QUBO [s]':>10} {'PyQUBO [s]':>11} "
          f"{'PyQUBO/ours':>12}")
    for n in sizes:
        d = np.random.default_rng(n).random((n, n))
        check_same(d, n)
        repeats = 5 if n <= 30 else 3
        our_time, (compiled, qubo, _) = best_of(repeats, lambda: ours(d, n))
        multipliers = {label: MULTIPLIER for label in LABELS}
        qubo_time, _ = best_of(repeats, lambda: build_binary_poly_builder(compiled).get_qubo_dict(
            multipliers=multipliers))
        their_time, (their_qubo, _) = best_of(repeats, lambda: theirs(d, n))
        assert len(qubo) == len(their_qubo), (len(qubo), len(their_qubo))
        print(f"{n:>4} {len(qubo):>9} {our_time:>10.4f} {qubo_time:>10.4f} {their_time:>11.4f} "
              f"{their_time / our_time:>11.1f}x")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10, 20, 30, 40, 50])
