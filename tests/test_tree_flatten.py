import random

import numpy as np
import pytest

from toramic_transpiler.core.pubo import tree_flatten as tf
from toramic_transpiler.core.pubo.tree_flatten import higher_tree_to_binary_coeff, square_coeff
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute.deep_substitute import (
    SubsExprAdd, SubsExprMul, SubsExprNode, SubsExprPower, add_coeff, mul_coeff,
)


def typed(d):
    return [(k, v, type(v)) for k, v in d.items()]


def leaf(coeff, constant=0.0):
    return SubsExprNode(SubstitutedExpression(coeff, constant, 1))


# ---------------------------------------------------------------- square_coeff

a, b, d, e, K = 1.5, -2.0, 3.0, 0.25, 0.5


@pytest.mark.parametrize("coeff, constant, expected, expected_constant", [
    ({(3,): 2.0}, 1.0, {(3,): 8.0}, 1.0),
    ({(1,): a, (2,): b}, K,
     {(1, 2): 2 * a * b, (1,): a * a + 2 * K * a, (2,): b * b + 2 * K * b}, K * K),
    # Keys are joined in order, neither sorted nor reduced.
    ({(1,): a, (2,): b, (1, 2): d}, K,
     {(1, 2): 2 * a * b + d * d + 2 * K * d, (1, 1, 2): 2 * a * d, (1,): a * a + 2 * K * a,
      (2, 1, 2): 2 * b * d, (2,): b * b + 2 * K * b}, K * K),
    ({(2,): a, (1,): b}, 0.0, {(2, 1): 2 * a * b, (2,): a * a, (1,): b * b}, 0.0),
    # Two pairs that join into one key add up where the first arrived.
    ({(1,): a, (2, 3): b, (1, 2): d, (3,): e}, 0.0,
     {(1, 2, 3): 2 * a * b + 2 * d * e, (1, 1, 2): 2 * a * d, (1, 3): 2 * a * e, (1,): a * a,
      (2, 3, 1, 2): 2 * b * d, (2, 3, 3): 2 * b * e, (2, 3): b * b,
      (1, 2): d * d, (3,): e * e}, 0.0),
    ({}, 3, {}, 9.0),
], ids=["one", "two", "overlap", "unsorted", "merged", "empty"])
def test_square_coeff(coeff, constant, expected, expected_constant):
    before = dict(coeff)
    squared, squared_constant = square_coeff(coeff, constant)
    assert list(squared.items()) == list(expected.items())
    assert squared_constant == expected_constant and type(squared_constant) is float
    assert coeff == before and squared is not coeff


def test_square_coeff_keeps_number_types():
    # Cross terms of ints stay ints; own terms meet the float constant.
    squared, constant = square_coeff({(0,): 1, (1,): 3}, 2)
    assert typed(squared) == [((0, 1), 6, int), ((0,), 5.0, float), ((1,), 21.0, float)]
    assert constant == 4.0
    # Past 64 bits the interpreter's ints take over, exactly.
    big = 2 ** 62
    squared, _ = square_coeff({(0,): big, (1,): 3}, 0)
    assert squared[(0, 1)] == 6 * big and squared[(0,)] == float(big * big)


def test_square_coeff_native_and_generic_agree():
    # Keys holding numpy ints take the generic path; the results must match
    # those of plain ints in value and type.
    rng = random.Random(5)
    for _ in range(50):
        coeff = {}
        for _ in range(rng.randint(1, 8)):
            key = tuple(sorted(rng.sample(range(6), rng.randint(1, 3))))
            coeff[key] = rng.choice([rng.randint(-5, 5), rng.uniform(-3, 3), 0.1, 1e300])
        constant = rng.choice([0, -1.5, 2, 1e-3])
        native, native_constant = square_coeff(coeff, constant)
        generic_in = {tuple(np.int64(i) for i in k): v for k, v in coeff.items()}
        generic, generic_constant = square_coeff(generic_in, constant)
        assert [(tuple(map(int, k)), v, type(v)) for k, v in generic.items()] == typed(native)
        assert native_constant == generic_constant


def test_square_coeff_other_numbers():
    # Coefficients the native path does not know go through the interpreter.
    squared, _ = square_coeff({(0,): np.float32(2.0), (1,): 1j}, 1.0)
    assert squared[(0, 1)] == 4j and squared[(0,)] == 8.0 and squared[(1,)] == -1 + 2j


@pytest.mark.parametrize("args, message", [
    (({}, "x"), "must be real number, not str"),
    (("x", "x"), "must be real number, not str"),  # the constant is converted first
    ((None, 1.0), "Argument 'coeff' has incorrect type (expected dict, got NoneType)"),
])
def test_square_coeff_argument_errors(args, message):
    with pytest.raises(TypeError) as err:
        square_coeff(*args)
    assert str(err.value) == message


def test_square_coeff_refuses_dict_subclass():
    class D(dict):
        pass
    with pytest.raises(TypeError, match=r"Argument 'coeff' has incorrect type \(expected dict, got D\)"):
        square_coeff(D(), 0.0)
    with pytest.raises(TypeError, match=r"square_coeff\(\) takes exactly 2 positional arguments \(1 given\)"):
        square_coeff({})


# ---------------------------------------------------- higher_tree_to_binary_coeff

class Log:
    """Encoder and pair operations that record their calls."""

    def __init__(self):
        self.calls = []

    def encoder(self, coeff, constant):
        self.calls.append(("encode", dict(coeff), constant))
        return dict(coeff), float(constant)

    def wrap(self, name, fn):
        def recorded(*args):
            self.calls.append((name,) + args)
            return fn(*args)
        return recorded


@pytest.fixture
def log(monkeypatch):
    log = Log()
    for name, fn in [("add_coeff", add_coeff), ("mul_coeff", mul_coeff), ("square_coeff", square_coeff)]:
        monkeypatch.setattr(tf, name, log.wrap(name, fn))
    return log


def names(log):
    return [c[0] for c in log.calls]


def test_leaf_calls_encoder_once():
    seen = []
    def encoder(coeff, constant):
        seen.append((coeff, constant))
        return [{(9,): 1.0}, 2.0]
    expr = SubstitutedExpression({(1,): 1}, 3, 1)
    result = higher_tree_to_binary_coeff(SubsExprNode(expr), encoder)
    assert result == ({(9,): 1.0}, 2.0) and type(result) is tuple
    assert len(seen) == 1 and seen[0][0] is expr.coeff and seen[0][1] == 3


def test_sum_and_product_order(log):
    tree = SubsExprAdd([leaf({(1,): 1.0}), leaf({(2,): 2.0}), leaf({}, 3.0)])
    coeff, constant = higher_tree_to_binary_coeff(tree, log.encoder)
    assert names(log) == ["encode", "encode", "add_coeff", "encode", "add_coeff"]
    assert log.calls[4][1:] == ({(1,): 1.0, (2,): 2.0}, 0.0, {}, 3.0)
    assert (coeff, constant) == ({(1,): 1.0, (2,): 2.0}, 3.0)

    log.calls.clear()
    tree = SubsExprMul([leaf({(1,): 2.0}, 1.0), leaf({(2,): 3.0})])
    assert higher_tree_to_binary_coeff(tree, log.encoder) == ({(2,): 3.0, (1, 2): 6.0}, 0.0)
    assert names(log) == ["encode", "encode", "mul_coeff"]


@pytest.mark.parametrize("cls", [SubsExprAdd, SubsExprMul])
def test_single_operand_is_passed_through(log, cls):
    assert higher_tree_to_binary_coeff(cls([leaf({(4,): 1.0}, 2)]), log.encoder) == ({(4,): 1.0}, 2.0)
    assert names(log) == ["encode"]


@pytest.mark.parametrize("exponent, calls, expected", [
    (0, ["encode"], ({}, 1)),
    (1, ["encode"], ({(1,): 2.0}, 1.0)),
    (np.int64(1), ["encode"], ({(1,): 2.0}, 1.0)),
    (2, ["encode", "square_coeff"], ({(1,): 8.0}, 1.0)),
    (4, ["encode", "square_coeff", "mul_coeff", "mul_coeff"], ({(1,): 80.0}, 1.0)),
])
def test_power(log, exponent, calls, expected):
    # (2 x + 1) ** n over a bit x is 1 + (3 ** n - 1) x.
    result = higher_tree_to_binary_coeff(SubsExprPower(leaf({(1,): 2.0}, 1), exponent), log.encoder)
    assert names(log) == calls
    assert result == expected and type(result) is tuple
    for call in log.calls:
        if call[0] == "mul_coeff":  # always by the operand's own pair
            assert call[3:] == ({(1,): 2.0}, 1.0)


def test_nested_leaves_reach_encoder_depth_first(log):
    tree = SubsExprAdd([
        SubsExprMul([leaf({(1,): 1.0}), SubsExprPower(leaf({(2,): 1.0}), 2)]),
        leaf({(3,): 1.0}),
    ])
    higher_tree_to_binary_coeff(tree, log.encoder)
    assert [c[1] for c in log.calls if c[0] == "encode"] == [{(1,): 1.0}, {(2,): 1.0}, {(3,): 1.0}]


def test_recursion_goes_through_module_name(monkeypatch):
    seen = []
    original = tf.higher_tree_to_binary_coeff
    def spy(node, encoder):
        seen.append(type(node).__name__)
        return original(node, encoder)
    monkeypatch.setattr(tf, "higher_tree_to_binary_coeff", spy)
    original(SubsExprAdd([leaf({}), SubsExprPower(leaf({}), 1)]), lambda c, k: (c, k))
    assert seen == ["SubsExprNode", "SubsExprPower", "SubsExprNode"]


@pytest.mark.parametrize("node, error, message", [
    (SubstitutedExpression({}, 0, 0), TypeError,
     "<class 'toramic_transpiler.core.substitute.poly_repr.SubstitutedExpression'> is not supported."),
    (SubsExprAdd([]), ValueError,
     "<class 'toramic_transpiler.core.substitute.deep_substitute.SubsExprAdd'> has no operands."),
    (SubsExprMul(()), ValueError,
     "<class 'toramic_transpiler.core.substitute.deep_substitute.SubsExprMul'> has no operands."),
    (SubsExprPower(leaf({}), -1), ValueError,
     "<class 'toramic_transpiler.core.substitute.deep_substitute.SubsExprPower'> has a negative exponent."),
    (SubsExprPower(leaf({}), 2.0), ValueError,
     "<class 'toramic_transpiler.core.substitute.deep_substitute.SubsExprPower'> has an exponent "
     "that is not an integer."),
])
def test_malformed_trees(node, error, message):
    encoded = []
    with pytest.raises(error) as err:
        higher_tree_to_binary_coeff(node, lambda c, k: encoded.append(c) or (c, k))
    assert str(err.value) == message
    assert not encoded  # refused before any leaf is encoded


@pytest.mark.parametrize("result, message", [
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    ((1,), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
])
def test_encoder_result_must_unpack_into_two(result, message):
    with pytest.raises(ValueError) as err:
        higher_tree_to_binary_coeff(leaf({}), lambda c, k: result)
    assert str(err.value) == message


def test_power_result_must_be_a_tuple(monkeypatch):
    monkeypatch.setattr(tf, "mul_coeff", lambda *args: list(mul_coeff(*args)))
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        higher_tree_to_binary_coeff(SubsExprPower(leaf({(1,): 1.0}), 3), lambda c, k: (c, k))


def test_unsupported_operand_after_encoded_ones(log):
    with pytest.raises(TypeError, match="int'> is not supported"):
        higher_tree_to_binary_coeff(SubsExprAdd([leaf({(1,): 1.0}), 5]), log.encoder)
    assert names(log) == ["encode"]


def test_argument_count():
    with pytest.raises(TypeError, match=r"^higher_tree_to_binary_coeff\(\) takes exactly 2 positional "
                                        r"arguments \(1 given\)$"):
        higher_tree_to_binary_coeff(leaf({}))


def test_flattened_tree_over_integer_bits():
    # (x + 2 y - 3) ** 2 * y with integers x in [0, 3] and y in [1, 2], through
    # the integer encoder: the flattened polynomial over bits takes the tree's
    # value at every assignment, and x's bits come first (met first).
    from itertools import product
    from toramic_transpiler.core import IndexMap
    from toramic_transpiler.core.pubo import IntegerEncoder, LogEncoder

    var_map = IndexMap({}, 0, {}, {})
    x, y = var_map.add_int_variable("x", (), 0, 3), var_map.add_int_variable("y", (), 1, 2)
    encoder = IntegerEncoder(var_map, {"x": LogEncoder, "y": LogEncoder})
    inner = SubsExprAdd([leaf({(x,): 1.0}), leaf({(y,): 2.0}, -3.0)])
    tree = SubsExprMul([SubsExprPower(inner, 2), leaf({(y,): 1.0})])
    coeff, constant = higher_tree_to_binary_coeff(tree, encoder.encode)
    assert [b for (b,) in encoder.encoded_int[x][0]] == [2, 3]
    for bits in product((0, 1), repeat=encoder.var_num - 2):
        sample = dict(enumerate(bits, start=2))
        xv, yv = (LogEncoder.decode(sample, *encoder.encoded_int[i]) for i in (x, y))
        value = constant + sum(c for k, c in coeff.items() if all(sample[i] for i in k))
        assert value == pytest.approx((xv + 2 * yv - 3) ** 2 * yv)


def test_annotations():
    assert square_coeff.__annotations__ == {"coeff": "dict[tuple[int, ...], float]",
                                            "constant": "float"}
    assert higher_tree_to_binary_coeff.__annotations__["return"] == \
        "tuple[dict[tuple[int, ...], float], float]"
