"""Times IntegerEncoder.encode on the squared capacity constraint of an
integer knapsack against a plain-Python transcription of the same algorithm.

Items are integer counts with bounds 0..7 (three bits each with the
logarithmic codec). The knapsack is compiled from the modelling library, so
its coefficients are numpy float64 scalars taken from the instance data; the
polynomial is the capacity constraint squared by the library's polynomial
type. The same polynomial with its coefficients as Python floats is timed
too. Both sides must give the same keys, in the same order, with the same
values (and value types); each side is timed as the best of three runs (one
from n = 1,000 on). Usage: bench_integer_encoder.py [n ...]
"""

import gc
import random
import sys
import time

import toramic as tq

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.pubo.bit_encoding import IntegerEncoder, LogEncoder


def knapsack():
    w, capacity = tq.Placeholder("w", dim=1), tq.Placeholder("C")
    i = tq.Element("i", (0, w.len_at(0)))
    x = tq.IntegerVar("x", shape=(w.len_at(0),), lower=0, upper=7)
    problem = tq.Problem("knapsack", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, w[i] * x[i])
    problem += tq.Constraint("capacity", tq.sum(i, w[i] * x[i]) <= capacity)
    return problem


def knapsack_square(n, seed=1):
    rng = random.Random(seed)
    weights = [float(rng.randint(1, 50)) for _ in range(n)]
    compiled = compile_model(knapsack(), {"w": weights, "C": 0.4 * 7 * sum(weights)})
    g = compiled.constraint["capacity"][()]
    g.power(2)
    return compiled.var_map, g.coeff, g.constant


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
    print(f"{'n':>6} {'coefficients':>13} {'terms in':>9} {'terms out':>10} {'library s':>10} "
          f"{'python s':>9} {'ratio':>6}")
    for n in sizes:
        var_map, coeff, constant = knapsack_square(n)
        plain = {k: float(v) for k, v in coeff.items()}
        for kind, poly, c in [("numpy", coeff, constant), ("float", plain, float(constant))]:
            repeat = 3 if n <= 500 else 1
            lib_s, lib = timed(
                lambda: IntegerEncoder(var_map, {"x": LogEncoder}).encode(poly, c), repeat)
            py_s, py = timed(lambda: PyEncoder(var_map).encode(poly, c), repeat)
            same = (repr(lib) == repr(py)
                    and [type(v) for v in lib[0].values()] == [type(v) for v in py[0].values()])
            if not same:
                sys.exit(f"n={n}: the outputs differ")
            print(f"{n:>6} {kind:>13} {len(poly):>9} {len(lib[0]):>10} {lib_s:>10.3f} "
                  f"{py_s:>9.3f} {py_s / lib_s:>6.1f}")
            del lib, py


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100, 200, 500, 1000])
