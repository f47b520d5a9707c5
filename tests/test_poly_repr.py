import dataclasses
import math
from collections import OrderedDict

import numpy as np
import pytest

import toramic_transpiler.core.substitute.poly_repr as poly_repr
from toramic_transpiler.core.substitute import SubstitutedExpression as P


def var(index):
    return P({(index,): 1}, 0, 1)


def test_dataclass_shape():
    assert dataclasses.is_dataclass(P)
    assert [(f.name, f.type) for f in dataclasses.fields(P)] == [
        ("coeff", "dict[tuple[int, ...], float]"),
        ("constant", "float"),
        ("order", "int"),
    ]
    assert P.__match_args__ == ("coeff", "constant", "order")
    assert P.__module__ == "toramic_transpiler.core.substitute.poly_repr"
    coeff = {(0,): 2.0}
    p = P(coeff=coeff, constant=3, order=1)
    assert p.coeff is coeff
    assert repr(p) == "SubstitutedExpression(coeff={(0,): 2.0}, constant=3, order=1)"
    with pytest.raises(TypeError, match="unhashable type: 'SubstitutedExpression'"):
        {p: 1}
    match p:
        case P(c, k, o):
            assert (c, k, o) == (coeff, 3, 1)


def test_equality_needs_the_same_class():
    class Sub(P):
        pass

    assert P({(1,): 1.0}, 0, 1) == P({(1,): 1.0}, 0.0, 1)
    assert P({(1,): 1.0, (2,): 2.0}, 0, 1) == P({(2,): 2.0, (1,): 1.0}, 0, 1)
    assert P({}, 0, 0) != Sub({}, 0, 0)
    assert P({}, 0, 0) != (({}, 0, 0))


def test_method_attributes():
    assert P.power.__annotations__ == {"exponent": "float"}
    assert P.is_constant.__annotations__ == {"return": "bool"}
    assert P.to_serializable.__annotations__ == {"return": "dict"}
    assert P.from_serializable.__annotations__ == {
        "data": "dict",
        "return": "'SubstitutedExpression'",
    }
    assert P.add.__qualname__ == "SubstitutedExpression.add"
    assert P.add.__name__ == "add"
    assert P.add.__module__ == poly_repr.__name__
    assert P.add.__doc__
    assert not P.add.__isabstractmethod__
    assert isinstance(vars(P)["from_serializable"], classmethod)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.add(), "add() takes exactly 2 positional arguments (1 given)"),
        (lambda p: p.add(p, p), "add() takes exactly 2 positional arguments (3 given)"),
        (lambda p: p.is_constant(1), "is_constant() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.mul(p, other=p), "mul() got multiple values for keyword argument 'other'"),
        (lambda p: p.mul(p, factor=p), "mul() got an unexpected keyword argument 'factor'"),
        (lambda p: p.mul(factor=p), "mul() takes exactly 2 positional arguments (1 given)"),
        (lambda p: P.from_serializable(OrderedDict()),
         "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)"),
        (lambda p: P.from_serializable(None),
         "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (lambda p: p.power("2"), "must be real number, not str"),
    ],
)
def test_wrong_calls(call, message):
    with pytest.raises(TypeError) as info:
        call(P({}, 0, 0))
    assert str(info.value) == message


def test_keyword_calls():
    p = var(1)
    p.add(other=var(2))
    p.power(exponent=1)
    assert p == P({(1,): 1, (2,): 1}, 0, 1)
    assert P.from_serializable(data=p.to_serializable()) == p


@pytest.mark.parametrize(
    "p, expected",
    [
        (P({}, 0.0, 0), True),
        (P({}, 0.0, 1), False),
        (P({(1,): 1.0}, 0.0, 0), False),
    ],
)
def test_is_constant(p, expected):
    assert p.is_constant() is expected


def test_add():
    p = P({(1, 2): 1.0, (3,): 2.0}, 1, 1)
    p.add(P({(2, 1): 4.0, (3,): -2.0}, 2.5, 2))
    assert list(p.coeff.items()) == [((1, 2), 1.0), ((3,), 0.0), ((2, 1), 4.0)]
    assert (p.constant, p.order) == (3.5, 2)
    q = P({(1,): 1.0}, 1.0, 3)
    q.add(P({}, 0, 1))
    assert q.order == 3


def test_add_keeps_the_dictionary_object_and_adds_to_itself():
    coeff = {(1,): 1.5}
    p = P(coeff, 2, 1)
    assert p.add(p) is None
    assert p.coeff is coeff
    assert p == P({(1,): 3.0}, 4, 1)


def test_mul_sorts_product_keys_only():
    p = P({(2,): 1.0}, 3.0, 1)
    p.mul(P({(1,): 2.0}, 0.5, 1))
    assert list(p.coeff.items()) == [((1,), 6.0), ((2,), 0.5), ((1, 2), 2.0)]
    assert (p.constant, p.order) == (1.5, 2)


def test_mul_replaces_the_dictionary():
    coeff = {(1,): 1.0}
    p = P(coeff, 0, 1)
    p.mul(P({}, 2, 0))
    assert coeff == {(1,): 1.0}
    assert p.coeff == {(1,): 2}


@pytest.mark.parametrize(
    "receiver, other, expected",
    [
        # by the constant 0: no term, constant 0, receiver's order
        (P({(1,): 2.0}, 0, 1), P({}, 0, 0), P({}, 0, 1)),
        # a zero integer constant enters none of the other's terms
        (P({(1,): 2.0}, 0, 1), P({(2,): 3.0}, 1, 1), P({(1,): 2.0 + 0.0, (1, 2): 6.0}, 0, 2)),
        (var(7), var(7), P({(7, 7): 1}, 0, 2)),
    ],
)
def test_mul_cases(receiver, other, expected):
    receiver.mul(other)
    assert receiver == expected
    assert list(receiver.coeff) == list(expected.coeff)


def test_mul_nan_constant_enters_every_term():
    p = P({}, math.nan, 0)
    p.mul(P({(1,): 2.0, (2,): 1.0}, 1.0, 1))
    assert list(p.coeff) == [(1,), (2,)]
    assert all(math.isnan(v) for v in p.coeff.values())


def test_numbers_stay_the_interpreters_objects():
    p = P({(1,): 2}, 3, 1)
    p.mul(P({(2,): 5}, 7, 1))
    assert p.coeff[(1, 2)] == 10 and type(p.coeff[(1, 2)]) is int
    # an integer product plus the float 0.0 becomes a float
    assert type(p.coeff[(1,)]) is float and type(p.coeff[(2,)]) is int
    q = P({(1,): np.float32(1.5)}, np.float32(2), 1)
    q.mul(P({}, np.float32(3), 0))
    assert type(q.coeff[(1,)]) is np.float32 and type(q.constant) is np.float32


@pytest.mark.parametrize(
    "exponent, expected",
    [
        (2.0, P({(7,): 0, (7, 7): 1}, 0, 2)),
        (3.0, P({(7, 7): 0, (7, 7, 7): 1}, 0, 3)),
        (2.9, P({(7,): 0, (7, 7): 1}, 0, 2)),
        (1.7, P({(7,): 1}, 0, 1)),
        (1, P({(7,): 1}, 0, 1)),
        (0.5, P({}, 1, 0)),
        (-0.5, P({}, 1, 0)),
        (0, P({}, 1, 0)),
    ],
)
def test_power_of_a_variable(exponent, expected):
    p = var(7)
    assert p.power(exponent) is None
    assert p == expected
    assert list(p.coeff) == list(expected.coeff)
    assert type(p.constant) is type(expected.constant)


def test_square_term_order_and_values():
    a, b, d, k = 2.0, 3.0, 5.0, 7.0
    p = P({(0,): a, (1,): b, (0, 1): d}, k, 2)
    p.power(2)
    assert list(p.coeff) == [(0,), (0, 1), (0, 0, 1), (0, 0), (1,), (0, 1, 1), (1, 1), (0, 0, 1, 1)]
    assert p.coeff[(0, 1)] == 2 * a * b + 2 * d * k
    assert p.coeff[(0, 0, 1)] == 2 * a * d
    assert p.coeff[(0, 1, 1)] == 2 * b * d
    assert p.coeff[(0, 0, 1, 1)] == d**2
    assert (p.constant, p.order) == (k**2, 4)


def test_square_terms_are_the_interpreters_powers():
    # v ** 2 and v * v differ in the last bit for this v
    v = -1.7542245025628993
    for constant in (1.5, 1, 0):
        p = P({(3, 1): v}, constant, 1)
        p.power(2)
        assert p.coeff[(1, 1, 3, 3)] == v**2


def test_higher_power_matches_repeated_products():
    base = P({(0,): 1.5, (1,): -0.5}, 2.0, 1)
    p = P(dict(base.coeff), base.constant, base.order)
    p.power(4)
    q = P(dict(base.coeff), base.constant, base.order)
    q.power(2)
    q.mul(base)
    q.mul(base)
    assert p == q and list(p.coeff) == list(q.coeff)
    assert p.order == 4


@pytest.mark.parametrize(
    "constant, exponent, expected",
    [(4, 0.5, 2.0), (2, 3, 8.0), (-8, 1 / 3, (-8) ** (1 / 3))],
)
def test_power_of_a_constant(constant, exponent, expected):
    p = P({}, constant, 5)
    p.power(exponent)
    assert p.constant == expected and type(p.constant) is type(expected)
    assert p.order == 5


@pytest.mark.parametrize(
    "p, exponent, error",
    [
        (P({}, 0, 0), -1, ZeroDivisionError),
        (P({}, 10.0, 0), 400, OverflowError),
        (P({(1,): 1.0}, 0, 1), math.inf, ValueError),
        (P({(1,): 1.0}, 0, 1), 2**62, ValueError),
        (P({(1,): 1.0}, 0, 1), 65, ValueError),
        (P({(1, 2): 1.0, (3,): 1.0}, 0, 2), 33, ValueError),
        (P({(): 1.0}, 0, 0), 65, ValueError),
        (P({(1,): 1.0}, 0, 1), -1, ValueError),
        (P({(1,): 1.0}, 0, 1), -2.5, ValueError),
        (P({(1,): 1.0}, 0, 1), math.nan, ValueError),
        (P({(1,): 1.0}, 0, 1), -math.inf, ValueError),
    ],
)
def test_power_failures_change_nothing(p, exponent, error):
    before = P(dict(p.coeff), p.constant, p.order)
    with pytest.raises(error) as info:
        p.power(exponent)
    assert p == before
    if error is ValueError:
        assert repr(float(exponent)) in str(info.value)
        if exponent > 0:
            assert "64 factors" in str(info.value)


def test_power_up_to_64_factors():
    p = P({(1,): 1.0}, 0, 1)
    p.power(64.9)
    assert p.coeff == {(1,) * 63: 0.0, (1,) * 64: 1.0} and p.order == 64
    p = P({(1, 2): 1.0}, 0, 2)
    p.power(32)
    assert list(p.coeff) == [(1,) * 31 + (2,) * 31, (1,) * 32 + (2,) * 32]


def test_serializable_round_trip():
    p = P({(0,): 2.0, (0, 1): -1.5}, 3.0, 2)
    data = p.to_serializable()
    assert data == {
        "class": "SubstitutedExpression",
        "coeff_key": [[0], [0, 1]],
        "coeff_value": [2.0, -1.5],
        "constant": 3.0,
        "order": 2,
    }
    assert list(data) == ["class", "coeff_key", "coeff_value", "constant", "order"]
    assert P.from_serializable(data) == p
    empty = P({}, 0, 0).to_serializable()
    assert empty["coeff_key"] == [] and empty["coeff_value"] == []


def test_from_serializable_reading_rules():
    class Sub(P):
        pass

    data = {"coeff_key": [[1], (2, 3), [1], [4]], "coeff_value": [1.0, 2.0, 3.0], "constant": 0, "order": 2}
    p = Sub.from_serializable(data)
    assert type(p) is Sub
    assert list(p.coeff.items()) == [((1,), 3.0), ((2, 3), 2.0)]
    for missing in ["coeff_key", "coeff_value", "constant", "order"]:
        with pytest.raises(KeyError) as info:
            P.from_serializable({k: v for k, v in data.items() if k != missing})
        assert info.value.args == (missing,)
    with pytest.raises(TypeError):
        P.from_serializable({**data, "coeff_key": [1]})


class Items:
    """A term mapping that is not a dict, with the entries its items() gives."""

    def __init__(self, entries):
        self.entries = entries

    def items(self):
        return iter(self.entries)


@pytest.mark.parametrize("entry", [((1,),), ((1,), 2.0, 3), 5, None, "a", "abc"])
@pytest.mark.parametrize("op", [
    lambda p: p.to_serializable(),
    lambda p: P({}, 0, 0).add(p),
    lambda p: P({(0,): 1.0}, 1, 1).mul(p),
])
def test_a_bad_item_of_a_mapping_fails_as_unpacking_in_python_does(entry, op):
    with pytest.raises((TypeError, ValueError)) as expected:
        for key, value in [entry]:
            pass
    with pytest.raises(type(expected.value)) as got:
        op(P(Items([((2,), 1.0), entry]), 0, 1))
    assert str(got.value) == str(expected.value)
