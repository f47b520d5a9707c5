"""Times the substitution of a sum of products d[i] * x[i] against the floor.

The tree is one MultipleOperator sum of n products, each of a placeholder
element d[i] and a binary decision-variable element x[i] with constant
subscripts. The floor is plain Python building the coefficient dictionary
that the substitution yields, {(i,): d[i]}, directly from the same array.

Run: .venv/bin/python benchmarks/substitute_sum.py [n ...]
"""

import sys
import timeit

import numpy as np

from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable,
    MultipleOperator,
    MultipleOpeKind,
    Number,
    Placeholder,
    Subscript,
)


def build_tree(n):
    d = Placeholder("d", 1)
    x = DecisionVariable.create_binaryvar("x", (Number(n),))
    products = [
        MultipleOperator([d[Number(i)], Subscript(x, [Number(i)])], MultipleOpeKind.MUL)
        for i in range(n)
    ]
    return MultipleOperator(products, MultipleOpeKind.ADD)


def floor(values, n):
    coeff = {}
    for i in range(n):
        coeff[(i,)] = values[i]
    return coeff


def best(fn, repeat):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main(sizes):
    print(f"{'products':>10} {'substitute':>12} {'floor':>10} {'ratio':>7} "
          f"{'per product':>12} {'floor, list':>12}")
    for n in sizes:
        values = np.random.default_rng(0).uniform(0.5, 2.0, n)
        data = ProblemData({"d": values}, {}, ["d"])
        tree = build_tree(n)
        array = data.tensor_data["d"]

        result = tree.substitute(IndexMap({}, 0, {}, {}), data)
        direct = floor(array, n)
        assert result.coeff == direct and list(result.coeff) == list(direct)
        assert result.order == 1 and result.constant == 0

        ours = best(lambda: tree.substitute(IndexMap({}, 0, {}, {}), data), 5)
        plain = best(lambda: floor(array, n), 5)
        as_list = array.tolist()
        plain_list = best(lambda: floor(as_list, n), 5)
        print(f"{n:>10,} {ours * 1e3:>10.1f}ms {plain * 1e3:>8.1f}ms {ours / plain:>6.1f}x "
              f"{ours / n * 1e9:>10.0f}ns {plain_list * 1e3:>10.1f}ms")
    print("floor: the coefficient dictionary built in a Python loop from the same "
          "numpy array (goal: ratio within 10x);\n'floor, list' is the same loop over "
          "a Python list of the values.")
    return 0


if __name__ == "__main__":
    sys.exit(main([int(a) for a in sys.argv[1:]] or [1_000, 10_000, 100_000]))
