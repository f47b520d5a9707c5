import itertools

import numpy as np
import pytest
import toramic as tq

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.decode.evaluate import evaluate
from toramic_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result
from toramic_transpiler.core.pubo.bit_encoding import (
    Int2BinaryEncoderDecoder, IntegerEncoder, LogEncoder)

from models import knapsack


@pytest.fixture
def model():
    """max sum v_i x_i + 2 y - z, s.t. sum w_i x_i + y <= 6 over binaries x and
    integers y in [1, 5] and z in [0.5, 3.7] (encoded 1..3); z is never met."""
    y = tq.IntegerVar("y", lower=1, upper=5)
    problem = knapsack(gain=2 * y, load=y, capacity=6)
    compiled = compile_model(problem, {"v": [3, 4, 5], "w": [2, 3, 4]})
    # z gets an index without entering any polynomial
    compiled.var_map.add_int_variable("z", (), 0.5, 3.7)
    encoder = IntegerEncoder(compiled.var_map, {"y": LogEncoder, "z": LogEncoder})
    encoder.encode(compiled.objective.coeff, compiled.objective.constant)
    for poly in compiled.constraint["capacity"].values():
        encoder.encode(poly.coeff, poly.constant)
    return compiled, {"y": encoder, "z": encoder}


def test_bits_decode_to_values_within_bounds(model):
    compiled, encoders = model
    vm = compiled.var_map.var_map
    x, y, z = [vm["x"][(k,)] for k in range(3)], vm["y"][()], vm["z"][()]
    bits, offset = encoders["y"].encoded_int[y]
    bit_indices = [key[0] for key in bits]
    assert min(bit_indices) >= compiled.var_map.var_num
    samples, expected = [], []
    for xs in itertools.product([0, 1], repeat=3):
        for ys in itertools.product([0, 1], repeat=len(bit_indices)):
            sample = dict(zip(x, xs)) | dict(zip(bit_indices, ys))
            samples.append(sample)
            y_value = offset + sum(c * b for c, b in zip(bits.values(), ys))
            expected.append((xs, y_value))
    sample_set = decode_from_dict_binary_result(samples, encoders, compiled)
    assert isinstance(sample_set, tq.SampleSet)
    assert isinstance(sample_set.measuring_time, tq.MeasuringTime)
    solutions = sample_set.record.solution
    assert sorted({s["y"][()] for s in solutions}) == [1.0, 2.0, 3.0, 4.0, 5.0]
    for solution, (xs, y_value) in zip(solutions, expected):
        assert solution == {"x": {(0,): xs[0], (1,): xs[1], (2,): xs[2]},
                            "y": {(): float(y_value)}, "z": {(): 1.0}}
    # the evaluation is that of the decoded integer values
    decoded = [dict(zip(x, xs)) | {y: float(y_value), z: 1.0} for xs, y_value in expected]
    direct = evaluate(decoded, compiled)
    np.testing.assert_array_equal(sample_set.evaluation.objective, direct.objective)
    assert sample_set.evaluation.constraint_violations == direct.constraint_violations


def test_samples_in_any_dict_form_and_missing_bits(model):
    compiled, encoders = model
    vm = compiled.var_map.var_map
    y_bits = list(encoders["y"].encoded_int[vm["y"][()]][0])
    pairs = [(y_bits[0][0], 1), (vm["x"][(2,)], 1)]
    sample_set = decode_from_dict_binary_result(
        iter([pairs, {}]), encoders, compiled)
    first, second = sample_set.record.solution
    assert first == {"x": {(0,): 0, (1,): 0, (2,): 1}, "y": {(): 2.0}, "z": {(): 1.0}}
    assert second == {"x": {(0,): 0, (1,): 0, (2,): 0}, "y": {(): 1.0}, "z": {(): 1.0}}
    assert list(sample_set.evaluation.objective) == [9.0, 2.0]


def test_decoding_goes_through_each_codec(model):
    compiled, encoders = model
    calls = []

    class Counting(LogEncoder):
        @classmethod
        def decode(cls, bit_string, bit_coeff, constant):
            calls.append(constant)
            return super().decode(bit_string, bit_coeff, constant)

    y = compiled.var_map.var_map["y"][()]
    encoders["y"].encoder_decoder[y] = Counting
    decode_from_dict_binary_result([{}, {}], encoders, compiled)
    assert calls == [1, 1]


def test_no_samples_and_errors(model):
    compiled, encoders = model
    empty = decode_from_dict_binary_result([], encoders, compiled)
    assert empty.record.solution == [] and len(empty.evaluation.objective) == 0
    with pytest.raises(TypeError, match="Argument 'binary_encoder' has incorrect type"):
        decode_from_dict_binary_result([], list(encoders.items()), compiled)
    with pytest.raises(KeyError, match="'z'"):
        decode_from_dict_binary_result([{}], {"y": encoders["y"]}, compiled)
    with pytest.raises(TypeError):
        decode_from_dict_binary_result([3], encoders, compiled)


def test_int8_bits_of_a_wide_range_decode_exactly():
    # Samplers hand back int8 bits; the codec's coefficients reach 128 and
    # their sums pass 127, which must not be computed in eight bits.
    y = tq.IntegerVar("y", lower=0, upper=300)
    problem = tq.Problem("wide")
    problem += y
    compiled = compile_model(problem, {})
    encoder = IntegerEncoder(compiled.var_map, {"y": LogEncoder})
    encoder.encode(compiled.objective.coeff, compiled.objective.constant)
    bits, offset = encoder.encoded_int[compiled.var_map.var_map["y"][()]]
    samples, expected = [], []
    for chosen in ([], [0], list(range(len(bits))), [len(bits) - 1], [1, len(bits) - 1]):
        sample = {key[0]: np.int8(k in chosen) for k, key in enumerate(bits)}
        samples.append(sample)
        expected.append(offset + sum(c for k, c in enumerate(bits.values()) if k in chosen))
    sample_set = decode_from_dict_binary_result(samples, {"y": encoder}, compiled)
    assert [s["y"][()] for s in sample_set.record.solution] == expected
    assert max(expected) == 300.0


def test_numpy_bits_are_recorded_as_python_integers(model):
    compiled, encoders = model
    x = compiled.var_map.var_map["x"]
    sample = {x[(k,)]: np.int8(k % 2) for k in range(3)}
    sample_set = decode_from_dict_binary_result([sample], encoders, compiled)
    bits = sample_set.record.solution[0]["x"]
    assert bits == {(0,): 0, (1,): 1, (2,): 0}
    assert {type(bit) for bit in bits.values()} == {int}


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int64, np.float64])
def test_dimod_sample_views_decode_as_their_dicts(model, dtype):
    """A dimod response's sample views (read straight from their rows when
    they hold integers) decode exactly as the dicts that dict() makes of them,
    with the variables in any order and bits missing."""
    import dimod
    import decode_reference as ref

    compiled, encoders = model
    count = max(i for key in encoders["y"].encoded_int[compiled.var_map.var_map["y"][()]][0]
                for i in key) + 1
    variables = list(range(count))[::-1][1:]
    rows = np.random.default_rng(1).integers(0, 2, size=(6, len(variables))).astype(dtype)
    response = dimod.SampleSet.from_samples((rows, variables), "BINARY", energy=np.zeros(6))
    views = list(response.samples(sorted_by=None))
    ours = decode_from_dict_binary_result(views, encoders, compiled)
    theirs = decode_from_dict_binary_result([dict(view) for view in views], encoders, compiled)
    assert ref.same(ours.record.solution, theirs.record.solution)
    assert ref.same(ours.evaluation, theirs.evaluation)
