import math
import random
import warnings

import numpy as np
import pytest

import toramic_transpiler.core.pubo as pubo
from toramic_transpiler.core import IndexMap, IntegerBound
from toramic_transpiler.core.pubo.bit_encoding import (
    BinaryModel,
    Int2BinaryEncoderDecoder,
    IntegerEncoder,
    LogEncoder,
)
from toramic_transpiler.core.substitute import SubstitutedExpression


def test_package_names_and_texts():
    assert pubo.__all__[:4] == ["BinaryModel", "Int2BinaryEncoderDecoder", "LogEncoder",
                                "IntegerEncoder"]
    assert pubo.IntegerEncoder is IntegerEncoder
    assert IntegerEncoder.encode.__doc__.startswith("Binary encoding")
    assert "origin coefficients" in IntegerEncoder.encode.__doc__
    assert IntegerEncoder.encode.__annotations__ == {
        "coeff": "dict[tuple[int, ...], float]", "constant": "float",
        "return": "tuple[dict[tuple[int, ...], float], float]"}


# ---------------------------------------------------------------- codecs

@pytest.mark.parametrize("lower, upper, coeffs", [
    (5, 2, [-3]),
    (3, 3, [0]),
    (0, 1, [1]),
    (0, 2, [1, 1]),
    (0, 3, [1, 2]),
    (0, 4, [1, 2, 1]),
    (0, 5, [1, 2, 2]),
    (-2, 5, [1, 2, 4]),
    (0, 8, [1, 2, 4, 1]),
    (0, 10, [1, 2, 4, 3]),
])
def test_log_encoder_table(lower, upper, coeffs):
    result = LogEncoder.encode(lower, upper)
    assert result == (coeffs, lower)
    assert type(result[0]) is list and all(type(c) is int for c in result[0])
    assert LogEncoder().encode(lower, upper) == result


@pytest.mark.parametrize("d", [2**53 - 1, 2**53, 2**53 + 1, 2**63 - 1, 2**63 + 5, 2**100])
def test_log_encoder_counts_bits_exactly_on_large_ranges(d):
    coeffs, offset = LogEncoder.encode(-7, d - 7)
    assert offset == -7
    bit = d.bit_length() - 1
    assert coeffs[:-1] == [2**k for k in range(bit)]
    assert coeffs[-1] == d - 2**bit + 1 >= 1
    assert sum(coeffs) == d


@pytest.mark.parametrize("lower, upper, name", [
    (0, True, "upper"), (0.0, 3, "lower"), (np.int64(0), 3, "lower"), (0, None, "upper")])
def test_codec_encode_refuses_non_integers(lower, upper, name):
    for encode in (LogEncoder.encode,
                   lambda lo, up: Int2BinaryEncoderDecoder.encode(LogEncoder, lo, up)):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            encode(lower, upper)


def test_codec_base_is_abstract():
    with pytest.raises(TypeError, match="abstract method 'encode'"):
        Int2BinaryEncoderDecoder()

    class Incomplete(Int2BinaryEncoderDecoder):
        pass

    with pytest.raises(TypeError, match="abstract method 'encode'"):
        Incomplete()

    class Unary(Int2BinaryEncoderDecoder):
        def encode(self, lower, upper):
            return [1] * (upper - lower), lower

    codec = Unary()
    assert codec.encode(2, 4) == ([1, 1], 2)
    assert codec.decode({0: 1}, {(0,): 1, (1,): 1}, 2) == 3.0
    assert Int2BinaryEncoderDecoder.encode.__isabstractmethod__
    assert not hasattr(LogEncoder, "__abstractmethods__") or not LogEncoder.__abstractmethods__
    with pytest.raises(NotImplementedError) as info:
        Int2BinaryEncoderDecoder.encode(codec, 0, 1)
    assert info.value.args == ()


@pytest.mark.parametrize("bits, coeff, constant, expected", [
    ({10: 1, 12: 1}, {(10,): 1, (11,): 2, (12,): 4}, 2.0, 7.0),
    ({}, {}, 2.5, 2.5),
    ({1: 1, 2: 1}, {(1, 2): 3.0}, 0, 3.0),
    ({1: 1, 2: 0}, {(1, 2): 3.0}, 0, 0.0),
    ({0: 1}, {(0,): 1}, 3, 4.0),
])
def test_decode(bits, coeff, constant, expected):
    before = (dict(bits), dict(coeff))
    value = LogEncoder.decode(bits, coeff, constant)
    assert value == expected and type(value) is float
    assert (bits, coeff) == before


def test_decode_argument_errors():
    with pytest.raises(TypeError, match="Argument 'bit_string' has incorrect type"):
        Int2BinaryEncoderDecoder.decode([], {}, 0.0)
    with pytest.raises(TypeError, match="Argument 'bit_coeff' has incorrect type"):
        Int2BinaryEncoderDecoder.decode({}, [], 0.0)
    with pytest.raises(TypeError):
        Int2BinaryEncoderDecoder.decode({}, {}, "1")


def test_log_codec_round_trip():
    for lower, upper in [(0, 0), (-3, 4), (2, 9), (0, 10), (5, 1000)]:
        coeffs, offset = LogEncoder.encode(lower, upper)
        bit_coeff = {(i,): c for i, c in enumerate(coeffs)}
        seen = set()
        for mask in range(2 ** len(coeffs)):
            bits = {i: (mask >> i) & 1 for i in range(len(coeffs))}
            seen.add(LogEncoder.decode(bits, bit_coeff, offset))
        assert seen == {float(x) for x in range(lower, upper + 1)}


# ---------------------------------------------------------------- BinaryModel

@pytest.mark.parametrize("coeff, constant, factor, norm, after", [
    ({(0,): 2.0, (1,): -4.0}, 1.0, None, 4.0, ({(0,): 0.5, (1,): -1.0}, 0.25)),
    ({(0,): 2.0}, 10.0, None, 10.0, ({(0,): 0.2}, 1.0)),
    ({(0,): 2.0}, -10.0, None, 2.0, ({(0,): 1.0}, -5.0)),
    ({(0,): 3.0, (1,): 1.0}, 0.0, 2, 2.0, ({(0,): 1.5, (1,): 0.5}, 0.0)),
    ({(0,): 3.0}, 1.0, -2.0, -2.0, ({(0,): -1.5}, -0.5)),
    ({(0,): 3.0}, 1.0, "2", 2.0, ({(0,): 1.5}, 0.5)),
    ({(0,): 3.0}, 1.0, np.float64(4.0), 4.0, ({(0,): 0.75}, 0.25)),
    # integer, boolean and numpy coefficients normalise into floats
    ({(0,): 2, (1,): -4}, 1, None, 4.0, ({(0,): 0.5, (1,): -1.0}, 0.25)),
    ({(0,): True, (1,): False}, 0, None, 1.0, ({(0,): 1.0, (1,): 0.0}, 0.0)),
    ({(0,): np.float64(2.0), (1,): 1}, np.float64(8.0), None, 8.0,
     ({(0,): 0.25, (1,): 0.125}, 1.0)),
    ({(0,): 2, (1,): 2.5}, 5, None, 5.0, ({(0,): 0.4, (1,): 0.5}, 1.0)),
])
def test_normalize(coeff, constant, factor, norm, after):
    model = BinaryModel(coeff, constant)
    kept = model.coeff
    snapshot = dict(coeff)
    result = model.normalize() if factor is None else model.normalize(factor)
    assert result == norm and type(result) is float
    assert (model.coeff, model.constant) == after
    assert list(model.coeff) == list(snapshot)
    assert all(type(v) is float for v in model.coeff.values())
    assert kept == snapshot and model.coeff is not kept


@pytest.mark.parametrize("coeff, constant, factor", [
    ({}, 3.0, None),
    ({}, 3.0, 5.0),
    ({}, 3.0, "not a number"),
    ({(0,): 0.0, (1,): -0.0}, 0.0, None),
    ({(0,): 0.0}, -1.0, None),
    ({(0,): 0, (1,): 0}, -1, None),
    ({(0,): 2.0}, 1.0, 0),
])
def test_normalize_by_zero_changes_nothing(coeff, constant, factor):
    model = BinaryModel(coeff, constant)
    kept = model.coeff
    result = model.normalize() if factor is None else model.normalize(factor=factor)
    assert result == 0.0 and type(result) is float
    assert model.coeff is kept and model.constant == constant


def test_normalize_errors_leave_the_model():
    model = BinaryModel({(0,): 2.0}, 1.0)
    with pytest.raises(ValueError):
        model.normalize("two")
    with pytest.raises(TypeError, match="at most 2 positional arguments"):
        model.normalize(1.0, 2.0)
    assert model == BinaryModel({(0,): 2.0}, 1.0)


def test_binary_model_record():
    model = BinaryModel(coeff={(0, 1): 1.0}, constant=2.0)
    assert repr(model) == "BinaryModel(coeff={(0, 1): 1.0}, constant=2.0)"
    assert model == BinaryModel({(0, 1): 1.0}, 2.0)
    with pytest.raises(TypeError):
        hash(model)


# ---------------------------------------------------------------- IntegerEncoder

def index_map(bounds, binaries=(), var_num=None):
    """Integer variables x[k] with the given bounds by index, binaries b[k]."""
    var_map = {"x": {}, "b": {}}
    integer_bound = {"x": {}}
    for k, (index, (lower, upper)) in enumerate(bounds.items()):
        var_map["x"][(k,)] = index
        integer_bound["x"][(k,)] = IntegerBound(lower, upper)
    for k, index in enumerate(binaries):
        var_map["b"][(k,)] = index
    indices = list(bounds) + list(binaries)
    top = max(indices, default=-1) + 1
    return IndexMap(var_map, top if var_num is None else var_num, integer_bound, {})


@pytest.fixture
def worked():
    """Integer 3 in [2, 9] with the logarithmic codec, 5 binary, var_num 10."""
    return IntegerEncoder(index_map({3: (2, 9)}, binaries=[5], var_num=10), {"x": LogEncoder})


def test_constructor_reads_the_index_map(worked):
    assert list(vars(worked)) == ["bound", "encoder_decoder", "encoded_int", "var_num"]
    assert worked.bound == {3: IntegerBound(2, 9)}
    assert worked.encoder_decoder == {3: LogEncoder}
    assert worked.encoded_int == {} and worked.var_num == 10


def test_constructor_errors():
    vm = index_map({3: (2, 9)})
    with pytest.raises(TypeError, match="Argument 'encoder_decoder' has incorrect type"):
        IntegerEncoder(vm, [("x", LogEncoder)])
    with pytest.raises(KeyError, match="'x'"):
        IntegerEncoder(vm, {"y": LogEncoder})
    vm.var_map["x"].clear()
    with pytest.raises(KeyError):
        IntegerEncoder(vm, {"x": LogEncoder})


def test_worked_example_in_either_order(worked):
    poly = worked.encode_method(3)
    assert isinstance(poly, SubstitutedExpression)
    assert (poly.coeff, poly.constant, poly.order) == ({(10,): 1, (11,): 2, (12,): 4}, 2, 1)
    assert worked.var_num == 13
    expected = {(5,): 5.0, (5, 10): 2.0, (5, 11): 4.0, (5, 12): 8.0}
    for coeff in ({(3, 5): 2.0, (5,): 1.0}, {(5,): 1.0, (3, 5): 2.0}):
        result = worked.encode(coeff, 0.5)
        assert type(result) is tuple
        assert list(result[0].items()) == list(expected.items()) and result[1] == 0.5
    assert worked.var_num == 13


@pytest.mark.parametrize("coeff, constant, items, result_constant", [
    ({(3,): 1.5}, 0, [((10,), 1.5), ((11,), 3.0), ((12,), 6.0)], 3.0),
    ({(3, 3): 1.0}, 0.0,
     [((10,), 4.0), ((11,), 8.0), ((12,), 16.0), ((10, 10), 1.0), ((10, 11), 4.0),
      ((10, 12), 8.0), ((11, 11), 4.0), ((11, 12), 16.0), ((12, 12), 16.0)], 4.0),
    # no integer variable: same keys and values, a new dict, a float constant
    ({(5,): 1, (): 2.0, (6, 5): 0.5}, 1, [((5,), 1), ((), 2.0), ((6, 5), 0.5)], 1.0),
    # zero coefficients stay
    ({(3, 5): 0.0}, 0.0,
     [((5,), 0.0), ((5, 10), 0.0), ((5, 11), 0.0), ((5, 12), 0.0)], 0.0),
])
def test_encode_cases(worked, coeff, constant, items, result_constant):
    snapshot = dict(coeff)
    new_coeff, new_constant = worked.encode(coeff, constant)
    assert list(new_coeff.items()) == items
    assert [type(v) for v in new_coeff.values()] == [type(v) for _, v in items]
    assert new_constant == result_constant and type(new_constant) is float
    assert coeff == snapshot and new_coeff is not coeff


def test_offset_zero_leaves_no_key_for_the_binary():
    enc = IntegerEncoder(index_map({0: (0, 3)}, binaries=[1]), {"x": LogEncoder})
    assert enc.encode({(1, 0): 2.0}, 0.0) == ({(1, 2): 2.0, (1, 3): 4.0}, 0.0)


def test_keys_met_again_sum_up_and_move_to_the_front():
    enc = IntegerEncoder(index_map({0: (0, 3)}, binaries=[1]), {"x": LogEncoder})
    # int coefficients: the sums are small ints, equal objects at every step
    result = enc.encode({(0, 1): 1, (4,): 1, (1, 0): 1, (4, 4): 1, (1, 2): 1}, 0.0)
    assert list(result[0].items()) == [((1, 2), 3), ((1, 3), 4), ((4,), 1), ((4, 4), 1)]


def test_bits_follow_first_met_order_across_calls():
    enc = IntegerEncoder(index_map({3: (0, 1), 7: (0, 3)}), {"x": LogEncoder})
    assert enc.var_num == 8
    enc.encode({(7, 3): 1.0}, 0.0)
    assert enc.encoded_int == {7: ({(8,): 1, (9,): 2}, 0), 3: ({(10,): 1}, 0)}
    first = enc.encode_method(7)
    again = enc.encode_method(7)
    assert (first.coeff, first.constant) == (again.coeff, again.constant)
    assert first.coeff is enc.encoded_int[7][0]
    assert enc.var_num == 11


@pytest.mark.parametrize("lower, upper, coeffs, offset", [
    (4, 4, [0], 4),
    (2.7, 9.9, [1, 2, 3], 3),          # only integers within the bounds
    (np.float64(-1.5), np.int64(2), [1, 2], -1),
    (-0.5, 0.5, [0], 0),
])
def test_integer_range_of_the_bounds(lower, upper, coeffs, offset):
    enc = IntegerEncoder(index_map({0: (lower, upper)}), {"x": LogEncoder})
    poly = enc.encode_method(0)
    assert poly.coeff == {(k + 1,): c for k, c in enumerate(coeffs)}
    assert poly.constant == offset and type(poly.constant) is int
    assert enc.var_num == 1 + len(coeffs)


@pytest.mark.parametrize("lower, upper, error, text", [
    (2.5, 2.7, ValueError, "Integer variable 0 has no integer value between its bounds "
                           "2.5 and 2.7."),
    (3, 2, ValueError, "Integer variable 0 has no integer value between its bounds 3 and 2."),
    (float("nan"), 3, ValueError, "cannot convert float NaN to integer"),
    (0, float("inf"), OverflowError, "cannot convert float infinity to integer"),
])
def test_unencodable_bounds(lower, upper, error, text):
    enc = IntegerEncoder(index_map({0: (lower, upper)}), {"x": LogEncoder})
    with pytest.raises(error) as info:
        enc.encode({(0,): 1.0}, 0.0)
    assert str(info.value) == text
    assert enc.encoded_int == {} and enc.var_num == 1


@pytest.mark.parametrize("result, text", [
    (([1], 0, 0), "too many values to unpack (expected 2)"),
    (([1],), "need more than 1 value to unpack"),
])
def test_codec_result_must_be_a_pair(result, text):
    class Odd(Int2BinaryEncoderDecoder):
        def encode(self, lower, upper):
            return result

    enc = IntegerEncoder(index_map({0: (0, 1)}), {"x": Odd()})
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        enc.encode_method(0)
    assert enc.encoded_int == {} and enc.var_num == 1


def test_encode_argument_errors(worked):
    with pytest.raises(TypeError, match="Argument 'coeff' has incorrect type"):
        worked.encode([((3,), 1.0)], 0.0)
    with pytest.raises(TypeError):
        worked.encode({(3,): 1.0}, "0")
    with pytest.raises(TypeError, match="must be real number, not str"):
        worked.encode([], "0")  # the constant is converted first
    with pytest.raises(KeyError):
        worked.encode_method(5)
    assert worked.encoded_int == {}


def test_encoder_never_changes_the_index_map():
    vm = index_map({0: (0, 5), 1: (1, 2)}, binaries=[2])
    before = (repr(vm.var_map), vm.var_num, repr(vm.integer_bound))
    enc = IntegerEncoder(vm, {"x": LogEncoder, "unused": LogEncoder})
    enc.encode({(0, 1): 1.0, (2,): 1.0}, 0.0)
    assert (repr(vm.var_map), vm.var_num, repr(vm.integer_bound)) == before
    assert enc.var_num == 3 + 3 + 1


# ------------------------------------------- encode against the literal steps

def literal_encode(enc, coeff, constant):
    """The encoder's steps written out in Python over SubstitutedExpression."""
    new_coeff, new_constant = {}, float(constant)
    for term, value in coeff.items():
        integers = [i for i in term if i in enc.bound]
        binaries = [i for i in term if i not in enc.bound]
        encoded = [enc.encode_method(i) for i in integers]
        if not integers:
            if term in new_coeff:
                new_coeff[term] += value
            else:
                new_coeff[term] = value
            continue
        if binaries:
            expr = SubstitutedExpression({tuple(binaries): value}, 0.0, order=1)
        else:
            expr = SubstitutedExpression({}, value, order=1)
        for e in encoded:
            expr.mul(e)
        expr.add(SubstitutedExpression(new_coeff, new_constant, order=1))
        new_coeff, new_constant = expr.coeff, expr.constant
    return new_coeff, new_constant


class Shifted(Int2BinaryEncoderDecoder):
    """Float coefficients and an offset below the lower bound."""

    @classmethod
    def encode(cls, lower, upper):
        return [0.5 * (k + 1) for k in range(upper - lower)], lower - 1


def random_case(rng, offset=0):
    """Indices from `offset` on: a large one puts them, and the bits made for
    them, late in a large map."""
    n_int, n_bin = rng.randint(1, 4), rng.randint(0, 3)
    bounds = {offset + i: (rng.randint(-2, 1), rng.randint(1, 6)) for i in range(n_int)}
    binaries = list(range(offset + n_int, offset + n_int + n_bin))
    usual = [lambda: rng.choice([0.5, -1.25, 2.0, 0.0]), lambda: rng.randint(-3, 3),
             lambda: np.float64(rng.choice([1.5, -2.0, 0.0])), lambda: np.int64(rng.choice([3, -2]))]
    # numbers that overflow, warn or fail somewhere on the way
    rare = [lambda: 1e308, lambda: 2**70, lambda: np.float64(1e300), lambda: np.int64(2**62),
            lambda: np.int64(2**40)]
    coeff = {}
    for _ in range(rng.randint(0, 12)):
        key = tuple(rng.choice(list(bounds) + binaries) for _ in range(rng.randint(0, 3)))
        coeff[key] = rng.choice(rare if rng.random() < 0.15 else usual)()
    return bounds, binaries, coeff


def outcome(encode):
    """The result or the error of an encoding, and the warnings on the way."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = encode()
        except (OverflowError, TypeError, ValueError) as e:
            result = (type(e), str(e))
    return result, sorted(str(w.message) for w in caught)


@pytest.mark.parametrize("seed", range(80))
def test_encode_matches_the_literal_steps(seed):
    rng = random.Random(seed)
    codecs = {"x": rng.choice([LogEncoder, Shifted])}
    offset = 5000 if seed % 2 else 0
    bounds, binaries, coeff = random_case(rng, offset)
    polys = [coeff, random_case(rng, offset)[2]]
    fast = IntegerEncoder(index_map(bounds, binaries), codecs)
    slow = IntegerEncoder(index_map(bounds, binaries), codecs)
    for poly in polys:
        constant = rng.choice([0, 1.5, -2])
        (got, got_warnings) = outcome(lambda: fast.encode(poly, constant))
        (want, want_warnings) = outcome(lambda: literal_encode(slow, poly, constant))
        assert repr(got) == repr(want)  # keys, order and values, nan included
        if isinstance(want[0], dict):
            assert [type(v) for v in got[0].values()] == [type(v) for v in want[0].values()]
            assert type(got[1]) is type(want[1])
        assert got_warnings == want_warnings
        assert fast.encoded_int == slow.encoded_int and fast.var_num == slow.var_num


def test_encode_goes_through_replaced_methods(monkeypatch):
    # A replaced product or expansion is called by name, as the steps say.
    calls = []
    real_mul = SubstitutedExpression.mul

    def counting_mul(self, other):
        calls.append("mul")
        real_mul(self, other)

    rng = random.Random(7)
    bounds, binaries, coeff = random_case(rng)
    coeff[(0, 0)] = 1.5
    want = literal_encode(IntegerEncoder(index_map(bounds, binaries), {"x": LogEncoder}),
                          coeff, 1.0)
    monkeypatch.setattr(SubstitutedExpression, "mul", counting_mul)
    got = IntegerEncoder(index_map(bounds, binaries), {"x": LogEncoder}).encode(coeff, 1.0)
    assert calls and list(got[0].items()) == list(want[0].items()) and got[1] == want[1]
    monkeypatch.undo()

    class Traced(IntegerEncoder):
        def encode_method(self, int_index):
            calls.append(int_index)
            return super().encode_method(int_index)

    calls.clear()
    got = Traced(index_map(bounds, binaries), {"x": LogEncoder}).encode({(0, 0): 1.0}, 0.0)
    assert calls == [0, 0]


def test_codec_that_changes_the_polynomial_under_encode():
    coeff = {(0,): 1.0, (1,): 2.0}

    class Meddling(Int2BinaryEncoderDecoder):
        @classmethod
        def encode(cls, lower, upper):
            coeff[(9,)] = 1.0
            return [1], lower

    enc = IntegerEncoder(index_map({0: (0, 1), 1: (0, 1)}), {"x": Meddling})
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        enc.encode(coeff, 0.0)
    assert list(enc.encoded_int) == [0]
