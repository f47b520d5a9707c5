import random
from fractions import Fraction

import numpy as np
import pytest

import decode_reference as ref
import toramic_transpiler.core.decode.poly_value as module
from toramic_transpiler.core.decode.poly_value import _poly_value, poly_value
from toramic_transpiler.core.substitute import SubstitutedExpression

FUNCTIONS = [poly_value, _poly_value]


def poly(coeff, constant):
    return SubstitutedExpression(coeff, constant, 2)


def test_functions_and_declared_types():
    for fn in FUNCTIONS:
        assert fn.__module__ == module.__name__
        assert fn.__annotations__ == {"deci_var": "dict[int, int | float]",
                                      "subs_expr": "SubstitutedExpression",
                                      "return": "float"}


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize(
    "deci_var, coeff, constant, expected",
    [
        ({0: 1}, {}, 2.5, 2.5),
        ({0: 3, 1: 2}, {(0,): 2.0, (0, 1): -1.0}, 1.5, 1.5),
        ({}, {(4,): 5.0}, 1.0, 1.0),  # a missing index counts as 0
        ({3: 2}, {(3, 3): 2.0}, 0, 8.0),  # a repeated index is a power
        ({3: 2}, {(3,): 2.0}, 0, 4.0),
        ({}, {(): 2.0}, 1, 3.0),  # the empty key is 1.0
        ({0: True, 1: False}, {(0,): 2.0, (1,): 5.0}, 0, 2.0),
        ({0: 1, 7: 100, "a": None}, {(0,): 2.0}, 0, 2.0),  # unused entries
    ],
)
def test_values(fn, deci_var, coeff, constant, expected):
    result = fn(deci_var, poly(coeff, constant))
    assert type(result) is float and result == expected


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_without_terms_the_constant_itself(fn):
    constant = 10**30
    assert fn({}, poly({}, constant)) is constant
    assert type(fn({1: 2.0}, poly({}, 0))) is int


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_reads_any_object_with_the_two_fields_and_any_mapping(fn):
    class Terms:  # a mapping walked through its items()
        def items(self):
            return iter([((0,), 2.0), ((1,), 3)])

    class Poly:
        constant = 1
        coeff = Terms()

    assert fn({0: 1.0, 1: 1.0}, Poly()) == 6.0


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize(
    "deci_var, name",
    [([(0, 1.0)], "list"), (None, "NoneType"), (type("D", (dict,), {})(), "D")],
)
def test_deci_var_must_be_a_dict(fn, deci_var, name):
    with pytest.raises(TypeError) as err:
        fn(deci_var, poly({}, 0))
    assert str(err.value) == (
        f"Argument 'deci_var' has incorrect type (expected dict, got {name})")


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_errors_pass_unchanged(fn):
    with pytest.raises(AttributeError, match="items"):
        fn({}, poly(None, 0))
    with pytest.raises(AttributeError, match="constant"):
        fn({}, object())
    bad_pairs = type("M", (), {"items": lambda self: [((0,), 1.0, 2)]})()
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        fn({}, poly(bad_pairs, 0))
    with pytest.raises(TypeError, match="unhashable"):
        fn({}, poly({([0],): 1.0}, 0))
    with pytest.raises(TypeError, match="can.t multiply sequence"):
        fn({0: "x"}, poly({(0,): 1.0}, 0))


def test_call_errors():
    with pytest.raises(TypeError, match=r"poly_value\(\) takes exactly 2 positional "
                                        r"arguments \(1 given\)"):
        poly_value({})
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        poly_value({}, poly({}, 0), x=1)
    assert poly_value(subs_expr=poly({(0,): 2.0}, 0), deci_var={0: 2}) == 4.0


def test_poly_value_calls_the_module_s_current_impl(monkeypatch):
    seen = []
    monkeypatch.setattr(module, "_poly_value", lambda *args: seen.append(args) or "patched")
    d, p = {}, poly({}, 0)
    assert poly_value(d, p) == "patched"
    assert seen == [(d, p)]
    with pytest.raises(TypeError, match="deci_var"):  # tested before the call
        poly_value([], p)


NUMBERS = [
    lambda r: r.uniform(-5, 5),
    lambda r: r.randint(-4, 4),
    lambda r: r.choice([True, False]),
    lambda r: np.float64(r.uniform(-5, 5)),
    lambda r: np.int64(r.randint(-4, 4)),
    lambda r: np.float32(r.uniform(-5, 5)),
    lambda r: Fraction(r.randint(-9, 9), 7),
    lambda r: r.choice([2**60 + 1, -(2**53) - 1, 1e300, -0.0, float("inf"), float("nan")]),
]


def random_poly(r, n_vars, kinds):
    coeff = {}
    for _ in range(r.randint(0, 12)):
        key = tuple(r.randrange(n_vars) for _ in range(r.randint(0, 3)))
        coeff[key] = r.choice(kinds)(r)
    return poly(coeff, r.choice(kinds)(r))


def random_assignment(r, n_vars, kinds):
    return {i: r.choice(kinds)(r) for i in range(n_vars) if r.random() < 0.8}


@pytest.mark.parametrize("kinds", [NUMBERS[:2], NUMBERS[:3], NUMBERS[:5], NUMBERS])
def test_matches_the_interpreter_s_arithmetic(kinds):
    r = random.Random(len(kinds))
    with np.errstate(all="ignore"):
        for _ in range(300):
            p = random_poly(r, 6, kinds)
            d = random_assignment(r, 6, kinds)
            expected = ref.poly_value(d, p)
            assert ref.same(poly_value(d, p), expected), (p, d)
