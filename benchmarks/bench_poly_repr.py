"""Times the polynomial type against plain-Python versions of the same code.

Prints the per-call cost of methods made with the library's function type next
to pure-Python methods on a class made the same way, and `mul` / `power` next
to a plain-Python transcription of the same algorithms (results must match).
"""

import pathlib
import random
import sys
import timeit

from toramic_transpiler.core.substitute.poly_repr import SubstitutedExpression

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from plain_poly import PlainPoly as PyPoly  # noqa: E402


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
