"""Times IntegerEncoder.encode on the squared capacity constraint of an
integer knapsack against a plain-Python transcription of the same algorithm.

Items are integer counts with bounds 0..7 (three bits each with the
logarithmic codec); the polynomial is (sum_i w_i x_i - C)^2 as the library's
polynomial type squares it. Both sides must give the same keys, in the same
order, with the same values; each side is timed as the best of three runs
(one from n = 1,000 on). Usage: bench_integer_encoder.py [n ...]
"""

import gc
import random
import sys
import time

from toramic_transpiler.core import IndexMap, IntegerBound
from toramic_transpiler.core.pubo.bit_encoding import IntegerEncoder, LogEncoder
from toramic_transpiler.core.substitute import SubstitutedExpression


def knapsack_square(n, seed=1):
    rng = random.Random(seed)
    weights = [float(rng.randint(1, 50)) for _ in range(n)]
    capacity = 0.4 * 7 * sum(weights)
    g = SubstitutedExpression({(i,): w for i, w in enumerate(weights)}, -capacity, 1)
    g.power(2)
    var_map = IndexMap({"x": {(i,): i for i in range(n)}}, n,
                       {"x": {(i,): IntegerBound(0, 7) for i in range(n)}}, {})
    return var_map, g.coeff, g.constant


# ---------------------------------------------------------------- plain Python

def log_encode(lower, upper):
    d = upper - lower
    bit = max(d, 1).bit_length() - 1
    return [2**k for k in range(bit)] + [d - 2**bit + 1 if d > 1 else d], lower


def mul(own, own_constant, other, other_constant):
    new = {}
    if own_constant != 0.0:
        for k, v in other.items():
            new[k] = v * own_constant
    if other_constant != 0.0:
        for k, v in own.items():
            new[k] = v * other_constant + new.get(k, 0.0)
    for k1, v1 in own.items():
        for k2, v2 in other.items():
            key = tuple(sorted(k1 + k2))
            if key in new:
                new[key] += v1 * v2
            else:
                new[key] = v1 * v2
    return new, own_constant * other_constant


class PyEncoder:
    def __init__(self, var_map):
        self.bound = {}
        for label, by_subs in var_map.integer_bound.items():
            for subs, b in by_subs.items():
                self.bound[var_map.var_map[label][subs]] = b
        self.encoded_int = {}
        self.var_num = var_map.var_num

    def encode_method(self, index):
        if index not in self.encoded_int:
            b = self.bound[index]
            coeffs, offset = log_encode(int(b.lower), int(b.upper))
            bits = {(k + self.var_num,): c for k, c in enumerate(coeffs)}
            self.var_num += len(bits)
            self.encoded_int[index] = (bits, offset)
        return self.encoded_int[index]

    def encode(self, coeff, constant):
        # Each expanded term's keys move to the front; the order is built
        # once at the end from the term that last produced each key.
        acc, touched, layers, plain = {}, {}, [], []
        new_constant = float(constant)
        for term, value in coeff.items():
            integers = [i for i in term if i in self.bound]
            binaries = [i for i in term if i not in self.bound]
            encoded = [self.encode_method(i) for i in integers]
            if not integers:
                if term in acc:
                    acc[term] += value
                else:
                    acc[term] = value
                    plain.append(term)
                continue
            if binaries:
                product, c = {tuple(binaries): value}, 0.0
            else:
                product, c = {}, value
            for bits, offset in encoded:
                product, c = mul(product, c, bits, offset)
            layer = len(layers)
            layers.append(list(product))
            for k, v in product.items():
                acc[k] = v + acc[k] if k in acc else v
                touched[k] = layer
            new_constant = c + new_constant
        out = {}
        for layer in range(len(layers) - 1, -1, -1):
            for k in layers[layer]:
                if touched[k] == layer:
                    out[k] = acc[k]
        for k in plain:
            if k not in touched:
                out[k] = acc[k]
        return out, new_constant


def timed(fn, repeat):
    """Best of `repeat` runs, and the last result."""
    best = float("inf")
    for _ in range(repeat):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main(sizes):
    print(f"{'n':>6} {'terms in':>9} {'terms out':>10} {'library s':>10} {'python s':>9} "
          f"{'ratio':>6}")
    for n in sizes:
        var_map, coeff, constant = knapsack_square(n)
        repeat = 3 if n <= 500 else 1
        lib_s, lib = timed(
            lambda: IntegerEncoder(var_map, {"x": LogEncoder}).encode(coeff, constant), repeat)
        py_s, py = timed(lambda: PyEncoder(var_map).encode(coeff, constant), repeat)
        same = (lib[1] == py[1] and list(lib[0]) == list(py[0])
                and list(lib[0].values()) == list(py[0].values()))
        if not same:
            sys.exit(f"n={n}: the outputs differ")
        print(f"{n:>6} {len(coeff):>9} {len(lib[0]):>10} {lib_s:>10.3f} {py_s:>9.3f} "
              f"{py_s / lib_s:>6.1f}")
        del lib, py


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100, 200, 500, 1000])
