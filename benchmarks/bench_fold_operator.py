"""Times sums over elements against plain Python building the same dictionary.

    linear:     sum over i in 0..n of d[i] * x[i]
    quadratic:  sum over i, j in 0..n of q[i, j] * x[i] * x[j]

For growing n, prints the seconds of one substitution (a fresh IndexMap each
time, so index allocation is included), the output terms per second, the
seconds of the plain-Python floor (loops over Python lists of the same data
that build the same coefficient dictionary directly) and the ratio of the two.
Then splits one value of the linear fold into its parts: the operand's
substitution, the condition and the accumulator's `add` are the children's
cost; the rest is the fold's own loop.
"""

import sys
import timeit

import numpy as np

from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable,
    Element,
    FoldOperator,
    MultipleOperator,
    MultipleOpeKind,
    Number,
    Placeholder,
    ReductionOpeKind,
    Subscript,
    TrueCondition,
)


def over(name, n):
    return Element(name, start=Number(0), end=Number(n))


def product(*operands):
    return MultipleOperator(list(operands), MultipleOpeKind.MUL)


def fold(element, operand):
    return FoldOperator(element, TrueCondition(), operand, ReductionOpeKind.SUM)


def linear(n):
    i = over("i", n)
    x = DecisionVariable.create_binaryvar("x", (Number(n),))
    return fold(i, product(Subscript(Placeholder("d", 1), [i]), Subscript(x, [i])))


def quadratic(n):
    i, j = over("i", n), over("j", n)
    x = DecisionVariable.create_binaryvar("x", (Number(n),))
    term = product(Subscript(Placeholder("q", 2), [i, j]), Subscript(x, [i]), Subscript(x, [j]))
    return fold(i, fold(j, term))


def linear_floor(d):
    coeff = {}
    for i in range(len(d)):
        coeff[(i,)] = d[i]
    return coeff


def quadratic_floor(q):
    coeff = {}
    n = len(q)
    for i in range(n):
        row = q[i]
        for j in range(n):
            key = (i, j) if i <= j else (j, i)
            if key in coeff:
                coeff[key] += row[j]
            else:
                coeff[key] = row[j]
    return coeff


def best(fn, repeat):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def measure(label, n, node, data, floor, floor_data):
    def run():
        return node.substitute(IndexMap({}, 0, {}, {}), data)

    got = run()
    expected = floor(floor_data)
    assert list(got.coeff) == list(expected) and got.coeff == expected
    repeat = 5 if n * n < 1e6 else 3
    ours, plain = best(run, repeat), best(lambda: floor(floor_data), repeat)
    terms = len(got.coeff)
    print(f"{label:<10} {n:>8,} {terms:>10,} {ours:>10.4f} {terms / ours:>12,.0f} "
          f"{plain:>10.4f} {ours / plain:>7.1f}x")


def main():
    rng = np.random.default_rng(1)
    print(f"{'model':<10} {'n':>8} {'terms':>10} {'seconds':>10} {'terms/s':>12} "
          f"{'floor s':>10} {'ratio':>8}")
    for n in (1_000, 10_000, 100_000):
        d = rng.uniform(-1, 1, n)
        data = ProblemData({"d": d}, {}, ["d"])
        measure("linear", n, linear(n), data, linear_floor, d.tolist())
    for n in (30, 100, 300):
        q = rng.uniform(-1, 1, (n, n))
        data = ProblemData({"q": q}, {}, ["q"])
        measure("quadratic", n, quadratic(n), data, quadratic_floor, q.tolist())
    parts(10_000, rng)
    return 0


def parts(n, rng):
    data = ProblemData({"d": rng.uniform(-1, 1, n)}, {}, ["d"])
    node = linear(n)
    var_map = IndexMap({}, 0, {}, {})
    node.substitute(var_map, data)
    data.indices["i"] = n // 2
    operand, condition = node.operand, node.condition
    term = operand.substitute(var_map, data)
    accumulator = node.substitute(var_map, data)

    def per_value(fn, number):
        return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6

    whole = per_value(lambda: node.substitute(var_map, data), 1) / n
    pieces = [
        ("operand.substitute", per_value(lambda: operand.substitute(var_map, data), n)),
        ("condition.substitute", per_value(lambda: condition.substitute(var_map, data), n)),
        ("accumulator.add", per_value(lambda: accumulator.add(term), n)),
    ]
    print(f"\nlinear fold, n = {n:,}: {whole:.3f} us per value, of which")
    for label, cost in pieces:
        print(f"  {label:<22} {cost:.3f} us")
    print(f"  {'the fold loop itself':<22} {whole - sum(c for _, c in pieces):.3f} us")


if __name__ == "__main__":
    sys.exit(main())
