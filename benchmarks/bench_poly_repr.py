"""Times the polynomial type against plain-Python versions of the same code.

Prints the per-call cost of methods made with the library's function type next
to pure-Python methods on a class made the same way, and `mul` / `power` next
to a plain-Python transcription of the same algorithms (results must match).
"""

import dataclasses
import random
import sys
import timeit

from toramic_transpiler.core.substitute.poly_repr import SubstitutedExpression


@dataclasses.dataclass
class PyPoly:
    coeff: "dict[tuple[int, ...], float]"
    constant: "float"
    order: "int"

    def is_constant(self) -> "bool":
        return self.order == 0 and len(self.coeff) == 0

    def mul(self, other):
        new = {}
        if self.constant != 0.0:
            for k, v in other.coeff.items():
                new[k] = v * self.constant
        if other.constant != 0.0:
            for k, v in self.coeff.items():
                new[k] = v * other.constant + new.get(k, 0.0)
        for k1, v1 in self.coeff.items():
            for k2, v2 in other.coeff.items():
                key = tuple(sorted(k1 + k2))
                if key in new:
                    new[key] += v1 * v2
                else:
                    new[key] = v1 * v2
        self.coeff = new
        self.constant *= other.constant
        self.order += other.order

    def power(self, exponent: "float"):
        exponent = float(exponent)
        if len(self.coeff) == 0:
            self.constant **= exponent
            return
        n = int(exponent)
        if n >= 2:
            c = self.constant
            items = list(self.coeff.items())
            sq = {}
            for i, (k, v) in enumerate(items):
                lin = 2 * v * c
                sq[k] = sq[k] + lin if k in sq else lin
                for kj, vj in items[i + 1:]:
                    key = tuple(sorted(k + kj))
                    val = 2 * v * vj
                    sq[key] = sq[key] + val if key in sq else val
                key = tuple(sorted(k + k))
                val = v**2
                sq[key] = sq[key] + val if key in sq else val
            p = PyPoly(coeff=sq, constant=c**2, order=self.order * 2)
            for _ in range(n - 2):
                p.mul(self)
            self.coeff, self.constant, self.order = p.coeff, p.constant, p.order
        elif n == 0:
            self.coeff, self.constant, self.order = {}, 1, 0


def random_terms(n, n_vars, rng):
    terms = {}
    while len(terms) < n:
        degree = rng.choice((1, 1, 2))
        key = tuple(sorted(rng.randrange(n_vars) for _ in range(degree)))
        terms[key] = rng.uniform(-2, 2)
    return terms


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def row(label, ours, plain):
    print(f"{label:<44} {ours * 1e9 if ours < 1e-3 else ours:>12.4g} {plain * 1e9 if plain < 1e-3 else plain:>12.4g} {plain / ours:>8.2f}x")


def main():
    rng = random.Random(1)
    print(f"{'operation':<44} {'ours':>12} {'plain':>12} {'speed-up':>9}")
    print("(times in ns below 1 ms, else in seconds)")

    ours, plain = SubstitutedExpression({}, 0, 0), PyPoly({}, 0, 0)
    row("method call: is_constant()", best(ours.is_constant, 200_000), best(plain.is_constant, 200_000))
    ours, plain = SubstitutedExpression({(1,): 1.0}, 0, 1), PyPoly({(1,): 1.0}, 0, 1)
    row("method call: power(1.5) (no change)", best(lambda: ours.power(1.5), 200_000),
        best(lambda: plain.power(1.5), 200_000))

    # Over 50 variables products share keys; over 400 nearly every product is
    # a new term, so building the result dictionary dominates both sides.
    for n_vars in (50, 400):
        a, b = random_terms(1000, n_vars, rng), random_terms(1000, n_vars, rng)

        def run_mul(cls):
            p = cls(dict(a), 1.5, 2)
            p.mul(cls(dict(b), -0.5, 2))
            return p

        ours_p, plain_p = run_mul(SubstitutedExpression), run_mul(PyPoly)
        assert ours_p.coeff == plain_p.coeff and list(ours_p.coeff) == list(plain_p.coeff)
        row(f"mul: 1,000 x 1,000 terms, {n_vars} vars ({len(ours_p.coeff):,} out)",
            best(lambda: run_mul(SubstitutedExpression), 1, 3), best(lambda: run_mul(PyPoly), 1, 3))

    def run_small(cls):
        p = cls({}, 2.5, 0)
        p.mul(cls({(7,): 1}, 0, 1))
        return p

    assert run_small(SubstitutedExpression) == SubstitutedExpression(**vars(run_small(PyPoly)))
    row("mul: constant x variable (with 2 constructions)", best(lambda: run_small(SubstitutedExpression), 100_000),
        best(lambda: run_small(PyPoly), 100_000))

    c = random_terms(200, 100, rng)

    def run_power(cls):
        p = cls(dict(c), 0.5, 2)
        p.power(3)
        return p

    ours_p, plain_p = run_power(SubstitutedExpression), run_power(PyPoly)
    assert ours_p.coeff == plain_p.coeff and list(ours_p.coeff) == list(plain_p.coeff)
    assert ours_p.constant == plain_p.constant
    row("power(3): 200 terms", best(lambda: run_power(SubstitutedExpression), 1, 3),
        best(lambda: run_power(PyPoly), 1, 3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
