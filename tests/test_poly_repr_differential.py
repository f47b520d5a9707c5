"""The polynomial operations against a plain-Python transcription of them, on
random polynomials large enough to take every native path (the key table and
its growth, the float and object product templates, the generic product for
keys that are not tuples of plain ints, long keys), compared exactly: keys in
order, value types and bits."""
import random
from collections.abc import MutableMapping

import numpy as np
import pytest

from plain_poly import PlainPoly as Plain
from toramic_transpiler.core.substitute import SubstitutedExpression as P


class Terms(MutableMapping):
    """A term mapping that is not a dict."""

    def __init__(self, items):
        self.data = dict(items)

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


VALUES = {
    "float": lambda rng: rng.choice([rng.uniform(-2, 2), 0.1, 1e16, -0.0]),
    "int": lambda rng: rng.randrange(-5, 6),
    "mixed": lambda rng: rng.choice([rng.uniform(-2, 2), rng.randrange(-3, 4), 2**70]),
    # ints of 64 bits whose products and sums do not fit 64 bits
    "wide int": lambda rng: rng.choice([rng.randrange(-3, 4), 2**40 + rng.randrange(9),
                                        -(2**62)]),
    "numpy": lambda rng: rng.choice([np.float64(rng.uniform(-2, 2)), np.int64(3),
                                     np.float32(0.5), 1.5]),
}

KEYS = {
    "int": lambda rng, n: tuple(sorted(rng.randrange(n) for _ in range(rng.choice((1, 1, 2))))),
    "long": lambda rng, n: tuple(sorted(rng.randrange(n) for _ in range(rng.randrange(15, 20)))),
    "big int": lambda rng, n: tuple(sorted(rng.choice((rng.randrange(n), 2**64 + 1))
                                           for _ in range(rng.choice((1, 2))))),
    "numpy int": lambda rng, n: (np.int64(rng.randrange(n)),),
    "str": lambda rng, n: tuple(sorted(f"v{rng.randrange(n)}" for _ in range(rng.choice((1, 2))))),
}


def random_poly(rng, values, keys, size, mapping=dict):
    coeff = {}
    while len(coeff) < size:
        coeff[KEYS[keys](rng, 3 * size)] = VALUES[values](rng)
    constant = rng.choice([0.0, 0, VALUES[values](rng), VALUES[values](rng)])
    order = max(len(k) for k in coeff) if coeff else 0
    return mapping(coeff), constant, order


def exact(obj):
    """Everything a result shows, values by type and repr."""
    def value(v):
        return type(v), repr(v)
    return ([(k, value(v)) for k, v in obj.coeff.items()], value(obj.constant),
            value(obj.order))


def both(args):
    coeff, constant, order = args
    copy = type(coeff)(dict(coeff.items()))
    return P(coeff, constant, order), Plain(copy, constant, order)


CASES = [
    # values, keys, sizes (the first two are the operands of products)
    ("float", "int", (20, 20)),      # float product template, key-table growth
    ("float", "int", (4, 5)),        # small products read in place
    ("int", "int", (20, 16)),        # object product template
    ("wide int", "int", (18, 18)),   # made again on objects after an overflow
    ("mixed", "int", (18, 18)),
    ("numpy", "int", (17, 17)),
    ("float", "long", (17, 17)),     # product keys past the short buffers
    ("float", "big int", (17, 17)),  # generic product
    ("numpy", "numpy int", (17, 17)),
    ("int", "str", (17, 17)),
    ("float", "str", (3, 3)),
]


@pytest.mark.parametrize("values, keys, sizes", CASES)
@pytest.mark.parametrize("mapping", [dict, Terms], ids=["dict", "mapping"])
def test_operations_match_plain_python(values, keys, sizes, mapping):
    rng = random.Random(f"{values}/{keys}/{sizes}/{mapping.__name__}")
    for _ in range(3):
        a = random_poly(rng, values, keys, sizes[0], mapping)
        b = random_poly(rng, values, keys, sizes[1], mapping)

        ours, plain = both(a)
        other, plain_other = both(b)
        ours.mul(other)
        plain.mul(plain_other)
        assert exact(ours) == exact(plain)

        ours, plain = both(a)
        other, plain_other = both(b)
        ours.add(other)
        plain.add(plain_other)
        assert exact(ours) == exact(plain)

        for exponent in (2, 3, 0.5, 1):
            ours, plain = both(random_poly(rng, values, keys, min(sizes[0], 12), mapping))
            ours.power(exponent)
            plain.power(exponent)
            assert exact(ours) == exact(plain), exponent
