"""Times compile_model + transpile_as_milp against the same model built by hand
in python-mip (add_var, xsum, +=), for the knapsack and the assignment problem.

Both sides build identical models (names, types, bounds, rows). The ratio is
our whole pipeline over the hand-built model; below 1.0 we are faster.
Run: .venv/bin/python benchmarks/transpile_as_milp.py [--quick]
"""

import gc
import sys
import time

import mip
import numpy as np

from compile_model import knapsack_model

sys.path.insert(0, "examples")
from main import assignment_model  # noqa: E402

from toramic_transpiler.core.compile import compile_model  # noqa: E402
from toramic_transpiler.core.mip.as_milp import transpile_as_milp  # noqa: E402


def knapsack_by_hand(data):
    v, w, n = data["v"], data["w"], len(data["v"])
    model = mip.Model("knapsack", sense=mip.MAXIMIZE, solver_name="CBC")
    x = [model.add_var(f"x_{i}", lb=0, ub=1, var_type=mip.BINARY) for i in range(n)]
    model.objective = mip.xsum(v[i] * x[i] for i in range(n))
    model += mip.xsum(w[i] * x[i] for i in range(n)) <= data["W"], "capacity_"
    return model


def knapsack_data(n, rng):
    w = rng.integers(1, 100, size=n).tolist()
    return {"v": rng.integers(1, 100, size=n).tolist(), "w": w, "W": sum(w) // 2}


def assignment_by_hand(data):
    c = data["c"]
    n = len(c)
    model = mip.Model("assignment", sense=mip.MINIMIZE, solver_name="CBC")
    x = [[model.add_var(f"x_{i}_{j}", lb=0, ub=1, var_type=mip.BINARY) for j in range(n)]
         for i in range(n)]
    model.objective = mip.xsum(c[i][j] * x[i][j] for i in range(n) for j in range(n))
    for i in range(n):
        model += mip.xsum(x[i][j] for j in range(n)) == 1, f"one_task_per_worker_{i}"
    for j in range(n):
        model += mip.xsum(x[i][j] for i in range(n)) == 1, f"one_worker_per_task_{j}"
    return model


def assignment_data(n, rng):
    return {"c": rng.integers(1, 100, size=(n, n)).tolist()}


def timed(fn, *args):
    # The collector stays off while a model is built (a model freed by it
    # inside a solver call can hang), and runs between measurements.
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn(*args)
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def ours(problem, data):
    start = time.perf_counter()
    compiled = compile_model(problem, data)
    middle = time.perf_counter()
    model = transpile_as_milp(compiled).get_model()
    return middle - start, time.perf_counter() - middle, model


def same_model(a, b):
    def shape(model):
        return (model.num_cols, model.num_rows, model.num_nz, model.sense,
                [v.name for v in model.vars[:3]], [c.name for c in model.constrs[:3]])
    return shape(a) == shape(b)


def main():
    quick = "--quick" in sys.argv
    rng = np.random.default_rng(11)
    cases = [("knapsack", n, knapsack_model, knapsack_data, knapsack_by_hand)
             for n in ((1000, 10000) if quick else (1000, 10000, 100000))]
    cases += [("assignment", n, assignment_model, assignment_data, assignment_by_hand)
              for n in ((50, 100) if quick else (50, 100, 200))]
    print(f"{'model':<11}{'size':>8}{'vars':>8}{'compile s':>11}{'transpile s':>13}"
          f"{'ours s':>9}{'by hand s':>11}{'ratio':>7}")
    for name, n, make, make_data, by_hand in cases:
        problem, data = make(), make_data(n, rng)
        repeats = 1 if n >= 100000 or (name == "assignment" and n >= 200) else 3
        best = None
        for _ in range(repeats):
            total, (compile_s, transpile_s, model) = timed(ours, problem, data)
            hand_s, hand = timed(by_hand, data)
            assert same_model(model, hand), name
            run = (compile_s, transpile_s, total, hand_s, model.num_cols)
            best = run if best is None or run[2] < best[2] else best
            del model, hand
        compile_s, transpile_s, total, hand_s, cols = best
        print(f"{name:<11}{n:>8}{cols:>8}{compile_s:>11.3f}{transpile_s:>13.3f}"
              f"{total:>9.3f}{hand_s:>11.3f}{total / hand_s:>7.2f}")
    gc.collect()


if __name__ == "__main__":
    main()
