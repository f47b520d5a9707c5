"""Times model shapes that users write, each at two sizes 4x apart, against
its plain-Python floor in the same process (medians of 3).

For each shape it prints both sizes with our time, the floor's time and
their ratio (and `tree`, below), then the growth exponent of our time over
the 4x step (log(t2 / t1) / log(4); 1.0 is linear). The floor builds the same
dictionaries directly in Python; where a row names another reference (the
same values given as `fixed_variables`, the same samples as ints, a plain
decode) that is its floor. `staged` grows the index map the piece extends,
not the piece: its exponent should be near 0.

Rows whose model is written out node by node also time `tree`: the converted
problem that compile_model returns (`CompiledInstance.problem`, a node for
every occurrence), built directly with the library's node classes and
records, with the collector paused as compile_model pauses it. No conversion
and no substitution: its ratio to the floor is the least that a compilation
returning that tree can reach. Each tree is checked once, at a small size,
against the real conversion.
Run: .venv/bin/python benchmarks/model_shapes.py [shape ...]
"""

import gc
import math
import statistics
import sys
import time

import dimod
import numpy as np
import toramic as tq

from toramic_transpiler.core import IndexMap
from toramic_transpiler.core import substitutable_expr as se
from toramic_transpiler.core.compile import convert_to_nodes as records
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.staged_compile import staged_compile
from toramic_transpiler.core.compile.unroll_forall import unroll_forall
from toramic_transpiler.core.decode.evaluate import evaluate
from toramic_transpiler.core.pubo import build_binary_poly_builder, decode_from_sabrel
from toramic_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result


def median_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def timed(fn):
    # Each call is followed by a collection of the young generation, inside
    # the timing: a call that pauses the collector leaves it the objects it
    # made, and its cost must not fall on whatever runs next (the floor).
    # Short runs are repeated in a batch so that a median is not noise.
    gc.collect()
    start = time.perf_counter()
    fn()
    gc.collect(0)
    once = time.perf_counter() - start
    batch = max(1, min(200, int(0.05 / max(once, 1e-9))))

    def run():
        for _ in range(batch):
            fn()
            gc.collect(0)

    return median_of(3, run) / batch


# ------------------------------------------------------------- the trees
# The converted problem, built straight from the node classes and records.

def paused(fn):
    def run():
        gc.disable()
        try:
            return fn()
        finally:
            gc.enable()
    return run


def number(value):
    return se.Number(value)


def binary(name, shape):
    return se.DecisionVariable.create_binaryvar(name, tuple(number(s) for s in shape))


def subscript(variable, *subscripts):
    return se.Subscript(variable, [number(s) for s in subscripts])


def operator(kind, operands):
    return se.MultipleOperator(operands, getattr(se.MultipleOpeKind, kind))


def condition(left, kind, right):
    return se.ConstraintCondition(left, right, getattr(se.ConstraintKind, kind))


def problem_of(name, objective, constraints=None):
    return records.Problem(name, records.ProblemSense.MINIMIZE, objective,
                           constraints or {}, {})


def constraint_of(label, left, kind, right):
    return records.Constraint(label, condition(left, kind, right), [])


def same_tree(a, b):
    """Same classes, fields and values, all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same_tree, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_tree(a[k], b[k]) for k in a)
    if hasattr(a, "__dict__") and not isinstance(a, type) and not hasattr(a, "_value_"):
        return same_tree(vars(a), vars(b))
    return a == b


def check_tree(make):
    _, _, tree, model = make(5)
    converted = records.convert_problem_to_substutitable(model)
    assert same_tree(tree(), converted), "the tree is not what conversion makes"


# ------------------------------------------------------------------ shapes
# Each returns (ours, floor) for one size, functions without arguments, or
# (ours, floor, tree, model) with the tree of the model it compiles.

def int_bounds(n):
    """IntegerVar with data arrays as bounds."""
    lo_ph, hi_ph = tq.Placeholder("lo", dim=1), tq.Placeholder("hi", dim=1)
    i = tq.Element("i", (0, lo_ph.len_at(0)))
    y = tq.IntegerVar("y", lower=lo_ph, upper=hi_ph, shape=(lo_ph.len_at(0),))
    problem = tq.Problem("int_bounds")
    problem += tq.sum(i, y[i])
    rng = np.random.default_rng(1)
    lo = rng.integers(0, 5, size=n)
    hi = lo + rng.integers(1, 5, size=n)
    instance = {"lo": lo, "hi": hi}
    lo_list, hi_list = lo.tolist(), hi.tolist()

    def floor():
        index, bounds, objective = {}, {}, {}
        for k in range(n):
            key = (k,)
            found = index[key] = len(index)
            bounds[key] = (lo_list[k], hi_list[k])
            objective[(found,)] = objective.get((found,), 0) + 1
        return objective

    return (lambda: compile_model(problem, instance)), floor


def scalars(n):
    """Many scalar decision variables in one sum."""
    problem = tq.Problem("scalars")
    problem += tq.AddOp([tq.BinaryVar(f"x{k}") for k in range(n)])
    names = [f"x{k}" for k in range(n)]

    def floor():
        index, objective = {}, {}
        for name in names:
            found = index.setdefault(name, {}).setdefault((), len(index))
            objective[(found,)] = objective.get((found,), 0) + 1
        return objective

    def tree():
        return problem_of("scalars", operator("ADD", [binary(name, ()) for name in names]))

    return (lambda: compile_model(problem, {})), floor, tree, problem


def scalar_labels(n):
    """Many scalar decision variables, each read again by constraints:
    c{k}: b{k} + b{k+1} <= 1."""
    b = [tq.BinaryVar(f"b{k}") for k in range(n + 1)]
    problem = tq.Problem("scalar_labels")
    problem += tq.AddOp(b)
    for k in range(n):
        problem += tq.Constraint(f"c{k}", b[k] + b[k + 1] <= 1)
    names = [f"b{k}" for k in range(n + 1)]

    def floor():
        index, objective, constraints = {}, {}, {}
        for name in names:
            found = index.setdefault(name, {}).setdefault((), len(index))
            objective[(found,)] = objective.get((found,), 0) + 1
        for k in range(n):
            a, c = index[names[k]][()], index[names[k + 1]][()]
            constraints[f"c{k}"] = {(): ({(a,): 1, (c,): 1}, -1)}
        return objective, constraints

    def tree():
        objective = operator("ADD", [binary(name, ()) for name in names])
        constraints = {}
        for k in range(n):
            left = operator("ADD", [binary(names[k], ()), binary(names[k + 1], ())])
            constraints[f"c{k}"] = constraint_of(f"c{k}", left, "LESSTHANEQUAL", number(1))
        return problem_of("scalar_labels", objective, constraints)

    return (lambda: compile_model(problem, {})), floor, tree, problem


def plain_fix(n):
    """Plain fixing constraints x[2k] == 1, one label each, against the same
    values given as fixed_variables."""
    x = tq.BinaryVar("x", shape=(2 * n,))
    i = tq.Element("i", (0, 2 * n))
    problem = tq.Problem("plain_fix")
    problem += tq.sum(i, x[i])
    bare = tq.Problem("bare")
    bare += tq.sum(i, x[i])
    for k in range(n):
        problem += tq.Constraint(f"f{k}", x[2 * k] == 1)

    def given():
        return compile_model(bare, {}, {"x": {(2 * k,): 1 for k in range(n)}})

    def tree():
        element = se.Element("i", number(0), number(2 * n))
        x_i = se.Subscript(binary("x", (2 * n,)), [se.Element("i", number(0), number(2 * n))])
        objective = se.FoldOperator(element, se.TrueCondition(), x_i, se.ReductionOpeKind.SUM)
        constraints = {}
        for k in range(n):
            constraints[f"f{k}"] = constraint_of(
                f"f{k}", subscript(binary("x", (2 * n,)), 2 * k), "EQUAL", number(1))
        return problem_of("plain_fix", objective, constraints)

    return (lambda: compile_model(problem, {})), given, tree, problem


def prod(n):
    """tq.prod over n variables."""
    x = tq.BinaryVar("x", shape=(n,))
    i = tq.Element("i", (0, n))
    problem = tq.Problem("prod")
    problem += tq.prod(i, x[i])

    def floor():
        index = {}
        for k in range(n):
            index[(k,)] = len(index)
        return {tuple(index.values()): 1}

    return (lambda: compile_model(problem, {})), floor


def labels(n):
    """Many constraint labels: c{k}: x[k] + x[k+1] <= 1."""
    x = tq.BinaryVar("x", shape=(n + 1,))
    problem = tq.Problem("labels")
    for k in range(n):
        problem += tq.Constraint(f"c{k}", x[k] + x[k + 1] <= 1)

    def floor():
        index, constraints = {}, {}
        for k in range(n):
            a = index.setdefault((k,), len(index))
            b = index.setdefault((k + 1,), len(index))
            constraints[f"c{k}"] = {(): ({(a,): 1, (b,): 1}, -1)}
        return constraints

    def tree():
        constraints = {}
        for k in range(n):
            left = operator("ADD", [subscript(binary("x", (n + 1,)), k),
                                    subscript(binary("x", (n + 1,)), k + 1)])
            constraints[f"c{k}"] = constraint_of(f"c{k}", left, "LESSTHANEQUAL", number(1))
        return problem_of("labels", number(0), constraints)

    return (lambda: compile_model(problem, {})), floor, tree, problem


def terms(n):
    """An objective written out term by term, as a loop builds it."""
    c = tq.Placeholder("c", dim=1)
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("terms")
    problem += tq.AddOp([c[k] * x[k] for k in range(n)])
    values = np.random.default_rng(2).integers(1, 100, size=n)
    instance = {"c": values}
    value_list = values.tolist()

    def floor():
        index, objective = {}, {}
        for k in range(n):
            found = index.setdefault((k,), len(index))
            objective[(found,)] = objective.get((found,), 0) + value_list[k]
        return objective

    def tree():
        products = [operator("MUL", [subscript(se.Placeholder("c", 1), k),
                                     subscript(binary("x", (n,)), k)]) for k in range(n)]
        return problem_of("terms", operator("ADD", products))

    return (lambda: compile_model(problem, instance)), floor, tree, problem


def placeholders(n):
    """Many scalar placeholders, each read by name once: w{k} * x[k]."""
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("placeholders")
    problem += tq.AddOp([tq.Placeholder(f"w{k}") * x[k] for k in range(n)])
    instance = {f"w{k}": k % 7 + 1 for k in range(n)}
    weights = [instance[f"w{k}"] for k in range(n)]

    def floor():
        index, objective = {}, {}
        for k in range(n):
            found = index.setdefault((k,), len(index))
            objective[(found,)] = objective.get((found,), 0) + weights[k]
        return objective

    def tree():
        products = [operator("MUL", [se.Placeholder(f"w{k}", 0),
                                     subscript(binary("x", (n,)), k)]) for k in range(n)]
        return problem_of("placeholders", operator("ADD", products))

    return (lambda: compile_model(problem, instance)), floor, tree, problem


def colouring(n):
    """Graph colouring over a sparse graph: a forall whose condition rejects
    most combinations."""
    colours = 4
    rng = np.random.default_rng(3)
    adjacency = np.zeros((n, n), dtype=np.int64)
    for u in range(n):
        for v in rng.choice(n, size=3, replace=False):
            if u != v:
                adjacency[min(u, v), max(u, v)] = 1
    a_ph = tq.Placeholder("A", dim=2)
    size = a_ph.len_at(0)
    k = tq.Element("k", (0, colours))
    u, v = tq.Element("u", (0, size)), tq.Element("v", (0, size))
    x = tq.BinaryVar("x", shape=(size, colours))
    problem = tq.Problem("colouring")
    problem += tq.Constraint("edge", x[u, k] + x[v, k] <= 1,
                             forall=[k, u, (v, (u < v) & (a_ph[u, v] == 1))])
    instance = {"A": adjacency}
    rows = adjacency.tolist()

    def floor():
        index, constraint = {}, {}
        for kk in range(colours):
            for uu in range(n):
                row = rows[uu]
                for vv in range(n):
                    if uu < vv and row[vv] == 1:
                        a = index.setdefault((uu, kk), len(index))
                        b = index.setdefault((vv, kk), len(index))
                        constraint[(kk, uu, vv)] = ({(a,): 1, (b,): 1}, -1)
        return constraint

    return (lambda: compile_model(problem, instance)), floor


def forall_scan(n):
    """The colouring's forall alone, against a Python loop testing the same
    condition on every combination."""
    ours, _ = colouring(n)
    compiled = ours()
    data, forall = compiled.data, compiled.problem.constraints["edge"].forall
    rows = compiled.data.tensor_data["A"].tolist()

    def loop():
        kept = []
        for kk in range(4):
            for uu in range(n):
                row = rows[uu]
                for vv in range(n):
                    if uu < vv and row[vv] == 1:
                        kept.append((kk, uu, vv))
        return kept

    return (lambda: unroll_forall(forall, data)), loop


def knapsack_compiled(n):
    v, w = tq.Placeholder("v", dim=1), tq.Placeholder("w", dim=1)
    i = tq.Element("i", (0, v.len_at(0)))
    x = tq.BinaryVar("x", shape=(v.len_at(0),))
    problem = tq.Problem("knapsack", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, v[i] * x[i])
    problem += tq.Constraint("capacity", tq.sum(i, w[i] * x[i]) <= 10 * n)
    rng = np.random.default_rng(4)
    return compile_model(problem, {"v": rng.integers(1, 100, size=n),
                                   "w": rng.integers(1, 100, size=n)})


def decode(reads):
    """decode_from_sabrel on a dimod response, against the plain decode of
    the same samples as dicts of ints."""
    compiled = knapsack_compiled(100)
    builder = build_binary_poly_builder(compiled)
    count = compiled.var_map.var_num
    bits = np.random.default_rng(5).integers(0, 2, size=(reads, count), dtype=np.int8)
    response = dimod.SampleSet.from_samples((bits, list(range(count))), "BINARY",
                                            energy=np.zeros(reads))
    plain = [dict(enumerate(row)) for row in bits.tolist()]
    encoders = builder.binary_encoder
    return (lambda: decode_from_sabrel(response, builder, compiled),
            lambda: decode_from_dict_binary_result(plain, encoders, compiled))


def staged(m):
    """staged_compile of a 4-term piece of new variables into an index map
    of m variables."""
    x = tq.BinaryVar("x", shape=(m,))
    y = tq.BinaryVar("y", shape=(10**8,))
    var_map = IndexMap({}, 0, {}, {})
    i = tq.Element("i", (0, m))
    staged_compile(tq.sum(i, x[i]), {}, {}, var_map)
    pieces = iter(range(0, 10**8, 4))

    def piece():
        r = next(pieces)
        return staged_compile(y[r] + y[r + 1] + y[r + 2] + y[r + 3], {}, {}, var_map)

    return piece, None


def staged_far(m):
    """staged_compile of a constraint that joins a variable numbered first
    with a new one, into an index map that numbers from m: the piece's
    indices lie m apart. Its exponent should be near 0."""
    x = tq.BinaryVar("x", shape=(10**8,))
    y = tq.BinaryVar("y", shape=(1,))
    var_map = IndexMap({"y": {(0,): 0}}, m, {}, {})
    pieces = iter(range(10**8))

    def piece():
        r = next(pieces)
        return staged_compile(tq.Constraint(f"c{r}", y[0] + x[r] <= 1), {}, {}, var_map)

    return piece, None


def int_qubo(n):
    """The QUBO of n scalar integer variables, c{k}: y{k} + y{k+1} <= 6:
    each variable's bits come late in a large index map. No floor: the
    exponent is the measure."""
    ys = [tq.IntegerVar(f"y{k}", lower=0, upper=5) for k in range(n + 1)]
    problem = tq.Problem("int_qubo")
    problem += tq.AddOp(ys)
    for k in range(n):
        problem += tq.Constraint(f"c{k}", ys[k] + ys[k + 1] <= 6)
    compiled = compile_model(problem, {})
    multipliers = {label: 2.0 for label in compiled.constraint}

    def ours():
        return build_binary_poly_builder(compiled).get_qubo_dict(multipliers=multipliers)

    return ours, None


def evaluate_int8(reads):
    """evaluate on np.int8 samples against the same samples as ints."""
    compiled = knapsack_compiled(100)
    count = compiled.var_map.var_num
    bits = np.random.default_rng(6).integers(0, 2, size=(reads, count), dtype=np.int8)
    as_int8 = [dict(zip(range(count), row)) for row in bits]
    as_int = [dict(enumerate(row)) for row in bits.tolist()]
    return (lambda: evaluate(as_int8, compiled)), (lambda: evaluate(as_int, compiled))


SHAPES = [
    ("int_bounds", int_bounds, 4000),
    ("scalars", scalars, 2000),
    ("scalar_labels", scalar_labels, 1000),
    ("plain_fix", plain_fix, 1000),
    ("prod", prod, 2000),
    ("labels", labels, 2500),
    ("terms", terms, 4000),
    ("placeholders", placeholders, 2000),
    ("colouring", colouring, 100),   # vertices: combinations grow 4x at 2x
    ("forall_scan", forall_scan, 100),
    ("decode", decode, 250),
    ("staged", staged, 10000),
    ("staged_far", staged_far, 2_000_000),
    ("int_qubo", int_qubo, 250),
    ("evaluate_int8", evaluate_int8, 250),
]


def main():
    wanted = set(sys.argv[1:])
    print(f"{'shape':<14} {'size':>7} {'ours s':>10} {'floor s':>10} {'ratio':>7}"
          f" {'tree':>7}   {'exponent':>8}")
    for name, make, size in SHAPES:
        if wanted and name not in wanted:
            continue
        # the colouring grows with the square of its vertices
        sizes = (size, 2 * size) if name in ("colouring", "forall_scan") else (size, 4 * size)
        ours_times = []
        for s in sizes:
            ours, floor, *tree = make(s)
            if tree and s == sizes[0]:
                check_tree(make)
            t = timed(ours)
            ours_times.append(t)
            if floor is None:
                print(f"{name:<14} {s:>7} {t:>10.6f} {'-':>10} {'-':>7}")
                continue
            f = timed(floor)
            least = f"{timed(paused(tree[0])) / f:>7.2f}" if tree else f"{'-':>7}"
            print(f"{name:<14} {s:>7} {t:>10.6f} {f:>10.6f} {t / f:>7.2f} {least}")
        exponent = math.log(ours_times[1] / ours_times[0]) / math.log(4)
        print(f"{'':<14} {'':>7} {'':>10} {'':>10} {'':>7} {'':>7}   {exponent:>8.2f}")


if __name__ == "__main__":
    main()
