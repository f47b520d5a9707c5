import itertools

import numpy as np
import pytest
import toramic as tq

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.pubo.bit_encoding import IntegerEncoder, LogEncoder
from toramic_transpiler.core.pubo import from_compiled
from toramic_transpiler.core.pubo.from_compiled import build_binary_poly_builder

import models


def energy(qubo, constant, bits):
    return constant + sum(v for k, v in qubo.items() if all(bits[i] for i in k))


def all_bits(n):
    return (dict(enumerate(b)) for b in itertools.product((0, 1), repeat=n))


def knapsack(sense=tq.ProblemSense.MAXIMIZE):
    y = tq.BinaryVar("y")
    problem = models.knapsack(upper=2, sense=sense, gain=y, load=y)
    return compile_model(problem, {"v": [3, 2], "w": [2, 3], "W": 5})


def test_integer_variables_share_one_encoder():
    compiled = knapsack()
    builder = build_binary_poly_builder(compiled)
    encoder = builder.binary_encoder["x"]
    assert list(builder.binary_encoder) == ["x"] and isinstance(encoder, IntegerEncoder)
    # x[0], x[1], y hold 0..2; x's bits follow them, the slack's follow x's.
    assert encoder.encoded_int == {0: ({(3,): 1, (4,): 1}, 0), 1: ({(5,): 1, (6,): 1}, 0)}
    slack = {k for k in builder.penalty["capacity"][()].coeff for i in k if i >= 7}
    assert slack and encoder.var_num == 7 + 3  # slack 0..5 takes three bits
    for model in (builder.objective, builder.penalty["capacity"][()],
                  builder.linear_penalty["capacity"][()]):
        assert all(list(k) == sorted(set(k)) for k in model.coeff)
        assert all(type(v) is float for v in model.coeff.values())


def test_maximised_objective_is_negated_and_normalised():
    builder = build_binary_poly_builder(knapsack(), normalize=False)
    assert builder.objective.coeff == {(3,): -3.0, (4,): -3.0, (5,): -2.0, (6,): -2.0, (2,): -1.0}
    assert builder.obj_norm == 1.0 and builder.const_norm == {"capacity": {(): 1.0}}
    minimised = build_binary_poly_builder(knapsack(tq.ProblemSense.MINIMIZE))
    assert minimised.obj_norm == 3.0 and minimised.objective.coeff[(3,)] == 1.0
    scaled = build_binary_poly_builder(knapsack())
    factor = scaled.const_norm["capacity"][()]
    raw = build_binary_poly_builder(knapsack(), normalize=False)
    for field in ("penalty", "linear_penalty"):
        model, plain = getattr(scaled, field)["capacity"][()], getattr(raw, field)["capacity"][()]
        assert model.coeff == pytest.approx({k: v / factor for k, v in plain.coeff.items()})
        assert model.constant == pytest.approx(plain.constant / factor)


@pytest.mark.parametrize("normalize", [True, False])
def test_inequality_penalty_is_zero_exactly_on_feasible_points(normalize):
    compiled = knapsack()
    builder = build_binary_poly_builder(compiled, normalize=normalize)
    encoder = builder.binary_encoder["x"]
    builder.objective.coeff.clear()
    builder.objective.constant = 0.0
    qubo, constant = builder.get_qubo_dict()
    best = {}
    for bits in all_bits(encoder.var_num):
        x = [LogEncoder.decode(bits, encoder.encoded_int[i][0], 0) for i in (0, 1)]
        key = (*x, bits[2])
        best[key] = min(best.get(key, float("inf")), energy(qubo, constant, bits))
    for (x0, x1, y), value in best.items():
        feasible = 2 * x0 + 3 * x1 + y <= 5
        assert (value == pytest.approx(0, abs=1e-12)) if feasible else value > 1e-9, (x0, x1, y)


def test_equality_and_custom_penalty():
    x = tq.BinaryVar("x", shape=(3,))
    i = tq.Element("i", (0, 3))
    problem = tq.Problem("p")
    problem += x[0] + x[1]
    problem += tq.Constraint("one", tq.sum(i, x[i]) == 1)
    problem += tq.CustomPenaltyTerm("pair", x[0] * x[2])
    # An integer variable elsewhere: the polynomials without one keep their terms.
    problem += tq.Constraint("cap", tq.IntegerVar("n", lower=0, upper=1) + x[0] <= 1)
    builder = build_binary_poly_builder(compile_model(problem, {}), normalize=False)
    assert builder.objective.coeff == {(0,): 1.0, (1,): 1.0}
    assert builder.penalty["one"][()].coeff == {
        (0, 1): 2.0, (0, 2): 2.0, (0,): -1.0, (1, 2): 2.0, (1,): -1.0, (2,): -1.0}
    assert builder.linear_penalty["one"][()].coeff == {(0,): 1.0, (1,): 1.0, (2,): 1.0}
    assert builder.custom_penalty == {"pair": {(): builder.custom_penalty["pair"][()]}}
    assert builder.custom_penalty["pair"][()].coeff == {(0, 2): 1.0}
    assert builder.binary_encoder["n"].encoded_int == {3: ({(4,): 1}, 0)}
    assert builder.pena_norm == {"pair": {(): 1.0}}
    assert list(builder.constraint_expr) == ["one", "cap"]
    qubo, constant = builder.get_qubo_dict(multipliers={"one": 2.0, "cap": 0})
    assert energy(qubo, constant, {0: 0, 1: 0, 2: 1}) == 0.0
    assert energy(qubo, constant, {0: 1, 1: 1, 2: 0}) == 2.0 + 2.0


def test_codec_per_label():
    calls = []

    class Unary(LogEncoder):
        @classmethod
        def encode(cls, lower, upper):
            calls.append((lower, upper))
            return [1] * (upper - lower), lower

    # "z" is no integer label of the model: named in a warning, nothing else.
    with pytest.warns(UserWarning, match="unknown labels in encoder_decoder"):
        builder = build_binary_poly_builder(knapsack(), encoder_decoder={"x": Unary, "z": None})
    assert calls == [(0, 2), (0, 2)]
    assert builder.binary_encoder["x"].encoder_decoder[0] is Unary


def test_refused_models():
    problem = tq.Problem("p")
    problem += tq.Constraint("le", tq.BinaryVar("b") * 0.5 <= 1)
    compiled = compile_model(problem, {})
    with pytest.raises(ValueError) as err:
        build_binary_poly_builder(compiled)
    assert str(err.value) == ("Inequality `le` at () has the non-integer coefficient or constant "
                              "0.5: its slack variable needs an integral left side.")
    compiled.var_map.add_cont_variable("c", (), 0.0, 1.0)
    compiled.var_map.add_cont_variable("d", (1,), 0.0, 1.0)
    with pytest.raises(ValueError, match="^Continuous variables cannot be written as bits: c, d.$"):
        build_binary_poly_builder(compiled)


def test_integer_variable_without_integer_values_is_named():
    ub = tq.Placeholder("ub", dim=1)
    i = tq.Element("i", (0, 3))
    y = tq.IntegerVar("y", lower=0.5, upper=ub, shape=(3,))
    problem = tq.Problem("p")
    problem += tq.sum(i, y[i])
    compiled = compile_model(problem, {"ub": [2, 0.7, 3]})
    with pytest.raises(ValueError) as err:
        build_binary_poly_builder(compiled)
    assert str(err.value) == ("Integer variable `y` at (1,) has no integer value between its "
                              "bounds 0.5 and 0.7.")


def test_argument_types():
    compiled = knapsack()
    with pytest.raises(TypeError, match=r"Argument 'encoder_decoder' has incorrect type \(expected dict, got list\)"):
        build_binary_poly_builder(compiled, [])


def test_inequality_that_always_holds_takes_no_slack():
    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("p")
    problem += x[0] - x[1]
    problem += tq.Constraint("loose", x[0] + x[1] <= 2)
    builder = build_binary_poly_builder(compile_model(problem, {}))
    assert builder.penalty["loose"][()].coeff == {} and builder.penalty["loose"][()].constant == 0.0
    assert builder.linear_penalty["loose"][()].coeff == {}
    assert builder.get_qubo_dict() == ({(0, 0): 1.0, (1, 1): -1.0}, 0.0)


@pytest.mark.parametrize("coeff, expected", [
    # keys out of order or with a repeated bit meet the key in model form
    ({(2, 1): 1.0, (1, 2): 2, (3, 3): 1.0, (3,): 1.5, (): 0.25},
     {(1, 2): 3.0, (3,): 2.5, (): 0.25}),
    # a key of other ints is compared as a dict compares it
    ({(2, 1): 1.0, (np.int64(1), 2): 0.5, (4,): 1}, {(1, 2): 1.5, (4,): 1.0}),
])
def test_encoded_keys_are_read_in_model_form(monkeypatch, coeff, expected):
    class Encoder(IntegerEncoder):
        def encode(self, given, constant):
            return dict(coeff), constant

    monkeypatch.setattr(from_compiled, "IntegerEncoder", Encoder)
    problem = tq.Problem("p")
    problem += tq.IntegerVar("n", lower=0, upper=3)
    builder = build_binary_poly_builder(compile_model(problem, {}), normalize=False)
    got = builder.objective.coeff
    assert got == expected and list(got) == list(expected)
    assert all(type(v) is float for v in got.values())
