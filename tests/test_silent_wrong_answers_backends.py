"""Mistakes at the back ends that used to end in a confident wrong answer, each
beside its valid twin.

One table, one row per case: (id, make_bad, error_or_warning_class,
exact_message, make_good, check_good).
- make_bad(m) makes the mistaken call; m holds the compiled models.
- error_or_warning_class is the class it raises or warns with; None means the
  call is valid and must give neither error nor warning.
- exact_message is the full text of that error or warning (None with None).
- make_good(m) makes the valid twin and returns its result; check_good(m,
  result) checks that result exactly (on both roads where the row is a whole
  road: CBC through python-mip, and the simulated-annealing sampler of
  dwave-samplers, or a response built by hand where that is more exact).
"""

import gc
import warnings

import dimod
import mip
import numpy as np
import pytest
import toramic as tq
from dwave.samplers import SimulatedAnnealingSampler

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.mip import transpile_as_milp
from toramic_transpiler.core.pubo import build_binary_poly_builder, decode_from_sabrel
from toramic_transpiler.core.pubo.bit_encoding import Int2BinaryEncoderDecoder

# The examples' knapsack, whose `required_item` is a plain constraint (one
# that compilation turns into a fixed value), and its exact best packing.
from test_backend_mistakes import best_knapsack as best_packing, knapsack_model


pytestmark = pytest.mark.usefixtures("collect_models_between_tests")


# ------------------------------------------------------------------ models

SIX = {"v": [6, 5, 8, 9, 6, 7], "w": [2, 3, 6, 7, 5, 9], "W": 15, "must": 1}
FOUR = {"v": [6, 5, 8, 9], "w": [2, 3, 6, 7], "W": 10, "must": 1}


def shifted_integer():
    """Minimise (y - 3) ** 2 + x0 - x1 with y an integer in [0, 5]."""
    y = tq.IntegerVar("y", lower=0, upper=5)
    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("shifted")
    problem += (y - 3) ** 2 + x[0] - x[1]
    return problem


class Unary(Int2BinaryEncoderDecoder):
    """One bit of weight 1 per step of the range."""

    @classmethod
    def encode(cls, lower, upper):
        return [1] * (upper - lower), lower


class Models:
    def __init__(self):
        self.six = compile_model(knapsack_model(), SIX)
        self.four = compile_model(knapsack_model(), FOUR)
        self.shifted = compile_model(shifted_integer(), {})


@pytest.fixture(scope="module")
def m():
    return Models()


def packed(solution):
    return sorted(i for (i,), value in solution["x"].items() if value > 0.5)


# --------------------------------------------------------------- the roads

def solved_model(compiled):
    """The MIP builder of `compiled`, its model solved by CBC, and the status."""
    builder = transpile_as_milp(compiled)
    model = builder.get_model()
    model.verbose = 0
    return builder, model, model.optimize()


def mip_road(compiled):
    """(status, objective, packed items, violations) decoded by the builder that
    made the model."""
    builder, model, status = solved_model(compiled)
    sample_set = builder.decode_from_mip(status, model)
    ev = sample_set.evaluation
    result = (status, float(ev.objective[0]), packed(sample_set.record.solution[0]),
              {label: values[0] for label, values in ev.constraint_violations.items()})
    del builder, model
    gc.collect()
    return result


def sampled(qubo):
    return SimulatedAnnealingSampler().sample_qubo(qubo, num_reads=200, seed=29)


def lowest(sample_set):
    """(objective, violations, solution) of the decoded sample of lowest energy."""
    ev = sample_set.evaluation
    k = int(np.argmin(ev.energy))
    violations = {label: float(sums[k]) for label, sums in ev.constraint_violations.items()}
    return float(ev.objective[k]), violations, sample_set.record.solution[k]


def text_labelled(qubo):
    """The QUBO as it comes back from JSON: every index a text."""
    return {(str(a), str(b)): value for (a, b), value in qubo.items()}


KNAPSACK_WEIGHTS = {"capacity": 40.0}


# ------------------------------------------------------------------ rows

def mistake_other_builder(m):
    builder_six = transpile_as_milp(m.six)
    builder, model, status = solved_model(m.four)
    try:
        builder_six.decode_from_mip(status, model)
    finally:
        del builder, model, builder_six
        gc.collect()


def check_own_builder(m, result):
    status, objective, items, violations = result
    assert status == mip.OptimizationStatus.OPTIMAL
    assert (objective, items) == best_packing(FOUR) == (14, [1, 3])
    assert violations == {"capacity": 0.0}


def mistake_text_labels(m):
    builder = build_binary_poly_builder(m.four)
    qubo, _ = builder.get_qubo_dict(multipliers=KNAPSACK_WEIGHTS)
    decode_from_sabrel(sampled(text_labelled(qubo)), builder, m.four)


def good_int_labels(m):
    builder = build_binary_poly_builder(m.four)
    qubo, _ = builder.get_qubo_dict(multipliers=KNAPSACK_WEIGHTS)
    # The text labels turned back into the QUBO's indices.
    response = sampled(text_labelled(qubo))
    response.relabel_variables({label: int(label) for label in response.variables})
    decoded = decode_from_sabrel(response, builder, m.four)
    # A response that lacks some bits reads them as 0: only bit 0 (x_0) given.
    x0 = m.four.var_map.var_map["x"][(0,)]
    partial = dimod.SampleSet.from_samples(([[1]], [x0]), "BINARY", energy=[0.0])
    return decoded, decode_from_sabrel(partial, builder, m.four)


def check_int_labels(m, result):
    decoded, partial = result
    objective, violations, solution = lowest(decoded)
    value, items = best_packing(FOUR)
    assert (objective, violations, packed(solution)) == (value, {"capacity": 0.0}, items)
    assert partial.record.solution[0]["x"] == {(0,): 1, (1,): 1.0, (2,): 0, (3,): 0}
    assert partial.evaluation.objective.tolist() == [6.0 + 5.0]


def mistake_codec_label(m):
    build_binary_poly_builder(m.shifted, encoder_decoder={"Y": Unary})


def mistake_codec_text(m):
    build_binary_poly_builder(m.shifted, encoder_decoder={"y": "unary"})


def good_codec(m):
    builder = build_binary_poly_builder(m.shifted, encoder_decoder={"y": Unary})
    qubo, _ = builder.get_qubo_dict()
    return builder, decode_from_sabrel(sampled(qubo), builder, m.shifted)


def check_codec(m, result):
    builder, decoded = result
    y = m.shifted.var_map.var_map["y"][()]
    first = m.shifted.var_map.var_num
    encoder = builder.binary_encoder["y"]
    assert encoder.encoder_decoder == {y: Unary}
    assert encoder.encoded_int == {y: ({(first + k,): 1 for k in range(5)}, 0)}
    objective, violations, solution = lowest(decoded)
    assert (objective, violations) == (-1.0, {})
    assert solution == {"y": {(): 3.0}, "x": {(0,): 0, (1,): 1}}
    # The typo changes nothing: the default codec's three bits.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        typo = build_binary_poly_builder(m.shifted, encoder_decoder={"Y": Unary})
    assert typo.binary_encoder["y"].encoded_int == {
        y: ({(first,): 1, (first + 1,): 2, (first + 2,): 2}, 0)}
    assert typo.get_qubo_dict() == build_binary_poly_builder(m.shifted).get_qubo_dict()


def mistake_plain_multiplier(m):
    build_binary_poly_builder(m.four).get_qubo_dict(
        multipliers={**KNAPSACK_WEIGHTS, "required_item": 5.0})


def mistake_plain_detail_beside_typo(m):
    build_binary_poly_builder(m.four).get_qubo_dict(
        multipliers={"capacty": 40.0}, detail_parameters={"required_item": {(): (0.0, 2.0)}})


def good_plain_labels(m):
    builder = build_binary_poly_builder(m.four)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        given = builder.get_qubo_dict(multipliers={**KNAPSACK_WEIGHTS, "required_item": 5.0},
                                      detail_parameters={"required_item": {(): (0.0, 2.0)}})
    plain = builder.get_qubo_dict(multipliers=KNAPSACK_WEIGHTS)
    return given, plain, decode_from_sabrel(sampled(given[0]), builder, m.four), mip_road(m.four)


def check_plain_labels(m, result):
    given, plain, decoded, mip_result = result
    assert given == plain
    value, items = best_packing(FOUR)
    objective, violations, solution = lowest(decoded)
    assert (objective, violations, packed(solution)) == (value, {"capacity": 0.0}, items)
    assert mip_result[1:] == (value, items, {"capacity": 0.0})


ROWS = [
    ("decode_from_mip with the builder of another instance",
     mistake_other_builder, ValueError,
     "decode_from_mip(): the model lacks variables of the builder: 'x_4', 'x_5'. Decode a "
     "model with the builder that made it (transpile_as_milp() returns it with the model).",
     lambda m: mip_road(m.four), check_own_builder),
    ("decode_from_sabrel of a response labelled by texts",
     mistake_text_labels, ValueError,
     "decode_from_sabrel(): none of the response's variables ('0', '1', '2' and 3 more) is a "
     "bit of the builder: the samples must be labelled by the QUBO's integer indices, as "
     "get_qubo_dict() and get_hubo_dict() give them.",
     good_int_labels, check_int_labels),
    ("encoder_decoder label that is no integer variable",
     mistake_codec_label, UserWarning,
     "build_binary_poly_builder(): unknown labels in encoder_decoder, which change nothing: "
     "'Y'. The integer-variable labels are 'y'.",
     good_codec, check_codec),
    ("encoder_decoder value that is no encoder class",
     mistake_codec_text, TypeError,
     "encoder_decoder['y'] is 'unary' (str); a codec must be an encoder class, such as "
     "LogEncoder or another subclass of Int2BinaryEncoderDecoder.",
     good_codec, check_codec),
    ("multiplier of a plain constraint",
     mistake_plain_multiplier, None, None,
     good_plain_labels, check_plain_labels),
    ("detail parameters of a plain constraint beside a typo",
     mistake_plain_detail_beside_typo, UserWarning,
     "get_qubo_dict(): unknown entries, which change nothing: multipliers['capacty']. "
     "The builder's labels are 'capacity', 'required_item'.",
     good_plain_labels, check_plain_labels),
]


@pytest.mark.parametrize("make_bad, got, text, make_good, check_good",
                         [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_mistake_and_its_twin(m, make_bad, got, text, make_good, check_good):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if got is None or issubclass(got, Warning):
            make_bad(m)
        else:
            with pytest.raises(got) as err:
                make_bad(m)
            assert str(err.value) == text
    expected = [(got, text)] if got is not None and issubclass(got, Warning) else []
    assert [(w.category, str(w.message)) for w in caught] == expected
    check_good(m, make_good(m))
