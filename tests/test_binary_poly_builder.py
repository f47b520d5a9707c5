import collections
import dataclasses
import fractions
import math
import numbers
import types

import numpy as np
import pytest

from toramic_transpiler.core.compile.convert_to_nodes import Constraint
from toramic_transpiler.core.pubo import binary_poly_builder as bpb
from toramic_transpiler.core.pubo.binary_poly_builder import BinaryPolyBuilder
from toramic_transpiler.core.pubo.bit_encoding import BinaryModel
from toramic_transpiler.core.substitute import substitutable_expr as subs_expr

KIND = subs_expr.ConstraintKind


def record(kind):
    condition = subs_expr.ConstraintCondition(subs_expr.Number(0), subs_expr.Number(0), kind)
    return Constraint(name="K", condition=condition, forall=[])


def builder(kind=KIND.LESSTHANEQUAL, custom=None, linear=True, constraint_expr=True):
    """Objective x0 + 2; constraint K with squared model 2 x0 + 4 x0 x1 + 1
    and linear model x1 - 1."""
    return BinaryPolyBuilder(
        objective=BinaryModel({(0,): 1.0, (1,): 0.0}, 2.0),
        linear_penalty={"K": {(): BinaryModel({(1,): 1.0}, -1.0)}} if linear else {},
        penalty={"K": {(): BinaryModel({(0,): 2.0, (0, 1): 4.0}, 1.0)}},
        custom_penalty=custom or {},
        binary_encoder={},
        constraint_expr={"K": record(kind)} if constraint_expr else {},
        obj_norm=1.0, const_norm={}, pena_norm={},
    )


def test_record_shape():
    assert [f.name for f in dataclasses.fields(BinaryPolyBuilder)] == [
        "objective", "linear_penalty", "penalty", "custom_penalty", "binary_encoder",
        "constraint_expr", "obj_norm", "const_norm", "pena_norm"]
    assert BinaryPolyBuilder.__hash__ is None
    b = builder()
    same = BinaryPolyBuilder(**{f.name: getattr(b, f.name) for f in dataclasses.fields(b)})
    assert same == b and builder() != b  # field-wise equality
    assert (bpb.EQUAL_CONST_DETAILPARAM_DEFALUT, bpb.INEQ_CONST_DETAILPARAM_DEFALUT) == ((0, 1), (1, 1))


def test_objective_only():
    b = builder()
    b.penalty = {}
    detail = {}
    hubo, constant = b.get_hubo_dict(detail_parameters=detail)
    assert hubo == {(0,): 1.0} and constant == 2.0 and detail == {}


@pytest.mark.parametrize("kind, options, expected, expected_constant", [
    (KIND.LESSTHANEQUAL, {}, {(0,): 3.0, (0, 1): 4.0, (1,): 1.0}, 2.0),
    (KIND.EQUAL, {}, {(0,): 3.0, (0, 1): 4.0}, 3.0),
    # multiplier 3 and pair (mu, lambda) = (0.5, 2): squared model times 6, linear times 1.5
    (KIND.EQUAL, {"multipliers": {"K": 3}, "detail_parameters": {"K": {(): (0.5, 2.0)}}},
     {(0,): 13.0, (0, 1): 24.0, (1,): 1.5}, 2.0 + 6.0 - 1.5),
    (KIND.LESSTHANEQUAL, {"detail_parameters": {"K": {(): [1, 0]}}}, {(0,): 1.0, (1,): 1.0}, 1.0),
    (KIND.LESSTHANEQUAL, {"multipliers": {"K": 0}}, {(0,): 1.0}, 2.0),
])
def test_constraint_penalties(kind, options, expected, expected_constant):
    hubo, constant = builder(kind).get_hubo_dict(**options)
    assert list(hubo.items()) == list(expected.items())
    assert constant == expected_constant


def test_unused_models_are_not_consulted():
    # An equality never reads its linear model; multiplier 0 reads neither
    # the constraint record nor any model.
    assert builder(KIND.EQUAL, linear=False).get_hubo_dict() == ({(0,): 3.0, (0, 1): 4.0}, 3.0)
    detail = {}
    b = builder(linear=False, constraint_expr=False)
    assert b.get_hubo_dict(multipliers={"K": 0.0}, detail_parameters=detail) == ({(0,): 1.0}, 2.0)
    assert detail == {"K": {}}
    with pytest.raises(KeyError):
        b.get_hubo_dict()


def test_custom_penalties():
    custom = {"Q": {(): BinaryModel({(5,): 2.0}, 1.0)}}
    b = builder(custom=custom)
    b.penalty = {}
    # weight 0 still writes the key, with 0.0
    hubo, constant = b.get_hubo_dict(multipliers={"Q": 0})
    assert hubo == {(0,): 1.0, (5,): 0.0} and constant == 2.0
    hubo, constant = b.get_hubo_dict(detail_parameters={"Q": {(): (3, 0)}})
    assert hubo[(5,)] == 6.0 and constant == 5.0
    hubo, constant = b.get_hubo_dict(multipliers={"Q": 2.5})  # multiplier alone
    assert hubo[(5,)] == 5.0 and constant == 4.5


def test_detail_parameters_gain_missing_labels_in_order():
    b = builder(custom={"R": {}, "Q": {}})
    detail = {"Q": {(9,): (1, 1)}}
    with pytest.warns(UserWarning, match=r"detail_parameters\['Q'\]\[\(9,\)\]"):
        b.get_hubo_dict(detail_parameters=detail)
    assert detail == {"Q": {(9,): (1, 1)}, "K": {}, "R": {}}
    assert list(detail) == ["Q", "K", "R"]
    with pytest.warns(UserWarning):
        assert b.get_hubo_dict(detail_parameters=detail) == b.get_hubo_dict()


def test_keys_stay_as_the_models_give_them():
    b = builder(custom={"Q": {(): BinaryModel({(1, 0): 1.0}, 0.0)}})
    hubo, _ = b.get_hubo_dict()
    assert hubo[(0, 1)] == 4.0 and hubo[(1, 0)] == 1.0


def test_zero_weights():
    hubo, constant = builder().get_hubo_dict(detail_parameters={"K": {(): (-0.0, 0.0)}})
    assert hubo == {(0,): 1.0} and constant == 2.0


@pytest.mark.parametrize("weight", [
    3, 2.5, -1e300, np.float64(2.5), np.float32(2.5), np.int64(3), np.longdouble(2.5),
    fractions.Fraction(5, 2), 10**300])
def test_finite_weights_of_every_kind_keep_their_arithmetic(weight):
    # The builder's terms, written out: the pair is read as floats, the
    # multiplier keeps its kind, so the terms keep the kind its arithmetic gives.
    hubo, constant = builder().get_hubo_dict(multipliers={"K": weight},
                                             detail_parameters={"K": {(): (0.5, 2)}})
    lam, mu = weight * 2.0, weight * 0.5
    expected = {(0,): 2.0 * lam + 1.0, (0, 1): 4.0 * lam + 0, (1,): 1.0 * mu + 0}
    assert [(k, v, type(v)) for k, v in hubo.items()] == \
        [(k, v, type(v)) for k, v in expected.items()]
    assert constant == 2.0 + float(1.0 * lam) + -1.0 * mu


def test_numbers_of_other_kinds_use_the_interpreter():
    b = builder(custom={"Q": {(): BinaryModel({(0,): 1}, 1)}})
    b.objective = BinaryModel({(0,): 1}, 2)
    hubo, constant = b.get_hubo_dict(multipliers={"K": 0, "Q": 2})
    assert hubo == {(0,): 3.0} and type(hubo[(0,)]) is float and constant == 4.0


def test_qubo_dict():
    b = builder()
    b.objective = BinaryModel({(3,): 2.0, (1, 2): 1.5}, 0.5)
    b.penalty = {}
    assert b.get_qubo_dict() == ({(3, 3): 2.0, (1, 2): 1.5}, 0.5)


def test_qubo_adds_a_bit_and_its_square():
    # (i,) and (i, i) both mean the bit i: they add up where the first arrived.
    b = builder(custom={"Q": {(): BinaryModel({(2, 2): 0.5, (0,): 1.0}, 0.0)}})
    b.objective = BinaryModel({(2,): 1.0, (0, 0): 3.0}, 0.0)
    b.penalty = {}
    qubo, _ = b.get_qubo_dict()
    assert list(qubo.items()) == [((2, 2), 1.5), ((0, 0), 4.0)]


CUBIC = BinaryModel({(0, 1, 2): 4.0}, 0.0)


@pytest.mark.parametrize("change, where", [
    # (2, 2) sends the QUBO through the HUBO first: the origin is still known.
    (lambda b: setattr(b, "objective", BinaryModel({(2, 2): 1.0, (0, 1, 2): 4.0}, 0.0)),
     " of the objective"),
    (lambda b: setattr(b, "linear_penalty", {"K": {(): CUBIC}}),
     " of the linear penalty of constraint 'K' at ()"),
    (lambda b: setattr(b, "custom_penalty", {"Q": {(5,): CUBIC}}), " of custom penalty 'Q' at (5,)"),
])
def test_qubo_names_where_a_term_of_degree_three_comes_from(change, where):
    b = builder()
    change(b)
    hubo, _ = b.get_hubo_dict()
    assert hubo[(0, 1, 2)] == 4.0
    with pytest.raises(ValueError) as err:
        b.get_qubo_dict()
    assert str(err.value) == (
        f"get_qubo_dict(): the term (0, 1, 2){where} has degree 3; a QUBO holds terms of "
        "degree 2 at most. Use get_hubo_dict() for this model; for a QUBO, the builder's "
        "models must be at most quadratic.")


def test_qubo_goes_through_an_overridden_hubo():
    class Fixed(BinaryPolyBuilder):
        def get_hubo_dict(self, **options):
            self.seen = options
            return [{(1,): 1.0}, 7]
    original = builder()
    b = Fixed(**{f.name: getattr(original, f.name) for f in dataclasses.fields(original)})
    assert b.get_qubo_dict(multipliers={"K": 2}) == ({(1, 1): 1.0}, 7)
    assert b.seen == {"multipliers": {"K": 2}, "detail_parameters": None}
    # Terms that the override makes come from nowhere the builder knows.
    Fixed.get_hubo_dict = lambda self, **options: ({(1, 2, 3, 4): 1.0}, 0)
    with pytest.raises(ValueError, match=r"^get_qubo_dict\(\): the term \(1, 2, 3, 4\) has "
                       r"degree 4; a QUBO holds"):
        b.get_qubo_dict()


@pytest.mark.parametrize("options, error, message", [
    ({"multipliers": []}, TypeError,
     "Argument 'multipliers' has incorrect type (expected dict, got list)"),
    ({"detail_parameters": ()}, TypeError,
     "Argument 'detail_parameters' has incorrect type (expected dict, got tuple)"),
    ({"detail_parameters": {"K": {(): 1.0}}}, TypeError,
     "detail_parameters['K'][()] is 1.0 (float); a detail entry must be a pair of real numbers "
     "(linear weight, quadratic weight)."),
    ({"detail_parameters": {"K": {(): (1, 2, 3)}}}, TypeError,
     "detail_parameters['K'][()] is (1, 2, 3) (tuple); a detail entry must be a pair of real "
     "numbers (linear weight, quadratic weight)."),
    ({"detail_parameters": {"K": {(): (1, "a")}}}, TypeError,
     "detail_parameters['K'][()] is (1, 'a') (tuple); a detail entry must be a pair of real "
     "numbers (linear weight, quadratic weight)."),
    ({"detail_parameters": {"K": []}}, AttributeError, "'list' object has no attribute 'get'"),
    # Weights that would make every term they touch NaN.
    ({"multipliers": {"K": math.nan}}, ValueError,
     "multipliers['K'] is nan (float); a multiplier must be a finite real number."),
    ({"multipliers": {"K": np.float64("nan")}}, ValueError,
     "multipliers['K'] is np.float64(nan) (numpy.float64); a multiplier must be a finite real "
     "number."),
    ({"multipliers": {"K": np.float32("-inf")}}, ValueError,
     "multipliers['K'] is np.float32(-inf) (numpy.float32); a multiplier must be a finite real "
     "number."),
    # Finite, but infinite once it meets the builder's floats.
    ({"multipliers": {"K": np.longdouble("1e400")}}, ValueError,
     "multipliers['K'] is np.longdouble('1e+400') (numpy.longdouble); a multiplier must be a "
     "finite real number."),
    ({"detail_parameters": {"K": {(): (0.0, np.inf)}}}, ValueError,
     "detail_parameters['K'][()] is (0.0, inf) (tuple); a detail entry must be a pair of finite "
     "real numbers (linear weight, quadratic weight)."),
    ({"detail_parameters": {"K": {(): [np.float32("nan"), 1]}}}, ValueError,
     "detail_parameters['K'][()] is [np.float32(nan), 1] (list); a detail entry must be a pair "
     "of finite real numbers (linear weight, quadratic weight)."),
    # The kind is named before the value.
    ({"detail_parameters": {"K": {(): (math.nan, "a")}}}, TypeError,
     "detail_parameters['K'][()] is (nan, 'a') (tuple); a detail entry must be a pair of real "
     "numbers (linear weight, quadratic weight)."),
    # An int is finite: one too large for a float fails where it meets one.
    ({"multipliers": {"K": 10**400}}, OverflowError, "int too large to convert to float"),
    ({"detail_parameters": {"K": {(): (0, 10**400)}}}, OverflowError,
     "int too large to convert to float"),
])
@pytest.mark.parametrize("method", ["get_hubo_dict", "get_qubo_dict"])
def test_errors(method, options, error, message):
    with pytest.raises(error) as err:
        getattr(builder(), method)(**options)
    assert str(err.value) == message


def fixed_k():
    # K's constraint became fixed values: its record stays, its penalty goes.
    b = builder()
    b.penalty, b.linear_penalty = {}, {}
    return b


@pytest.mark.parametrize("make, options, error, message", [
    (lambda: builder(custom={"Q": {(1,): BinaryModel({(5,): 2.0}, 1.0)}}),
     {"multipliers": {"Q": math.inf}}, ValueError,
     "multipliers['Q'] is inf (float); a multiplier must be a finite real number."),
    (lambda: builder(custom={"Q": {(1,): BinaryModel({(5,): 2.0}, 1.0)}}),
     {"detail_parameters": {"Q": {(1,): (1.0, math.nan)}}}, ValueError,
     "detail_parameters['Q'][(1,)] is (1.0, nan) (tuple); a detail entry must be a pair of "
     "finite real numbers (linear weight, quadratic weight)."),
    (fixed_k, {"multipliers": {"K": math.nan}}, ValueError,
     "multipliers['K'] is nan (float); a multiplier must be a finite real number."),
    (fixed_k, {"detail_parameters": {"K": {(3,): (math.inf, 1.0)}}}, ValueError,
     "detail_parameters['K'][(3,)] is (inf, 1.0) (tuple); a detail entry must be a pair of "
     "finite real numbers (linear weight, quadratic weight)."),
    # Entries of labels or forall tuples the builder lacks only warn: they
    # change nothing, whatever they hold.
    (builder, {"multipliers": {"L": math.nan}}, UserWarning,
     "get_hubo_dict(): unknown entries, which change nothing: multipliers['L']. The builder's "
     "labels are 'K'."),
    (builder, {"detail_parameters": {"K": {(7,): (math.nan, math.inf)}}}, UserWarning,
     "get_hubo_dict(): unknown entries, which change nothing: detail_parameters['K'][(7,)]. "
     "The builder's labels are 'K'; the forall tuples of 'K' are ()."),
])
def test_weights_are_checked_for_every_label_the_builder_has(make, options, error, message):
    if issubclass(error, Warning):
        with pytest.warns(error) as caught:
            assert make().get_hubo_dict(**options) == make().get_hubo_dict()
        assert [str(w.message) for w in caught] == [message]
        return
    with pytest.raises(error) as err:
        make().get_hubo_dict(**options)
    assert str(err.value) == message


def test_keyword_only():
    with pytest.raises(TypeError, match=r"get_hubo_dict\(\) takes exactly 1 positional argument \(2 given\)"):
        builder().get_hubo_dict({})
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'weights'"):
        builder().get_qubo_dict(weights={})


def test_qubo_matches_the_rewritten_hubo():
    # The QUBO is folded in one pass while no key (i, i) appears; it must be
    # what rewriting the HUBO gives, in values, types and order.
    import random
    rng = random.Random(3)

    def model():
        coeff = {}
        for _ in range(rng.randint(0, 6)):
            key = tuple(sorted(rng.sample(range(5), rng.randint(1, 2))))
            coeff[key] = rng.choice([rng.uniform(-2, 2), rng.randint(-3, 3), 0.0])
        return BinaryModel(coeff, rng.uniform(-1, 1))

    for _ in range(40):
        b = builder()
        b.objective = model()
        b.penalty = {"K": {(): model(), (1,): model()}}
        b.linear_penalty = {"K": {(): model(), (1,): model()}}
        b.custom_penalty = {"Q": {(): model()}}
        hubo, constant = b.get_hubo_dict(multipliers={"Q": 1.5})
        expected = {}
        for key, value in hubo.items():
            key = key * 2 if len(key) == 1 else key
            expected[key] = expected[key] + value if key in expected else value
        qubo, qubo_constant = b.get_qubo_dict(multipliers={"Q": 1.5})
        assert [(k, v, type(v)) for k, v in qubo.items()] == \
            [(k, v, type(v)) for k, v in expected.items()]
        assert qubo_constant == constant


class SubDict(dict):
    pass


# Every kind of mapping the fold reads a label's detail pairs from.
DETAIL_MAPPINGS = {
    "dict": dict,
    "OrderedDict": collections.OrderedDict,
    "defaultdict": lambda pairs: collections.defaultdict(lambda: (1.0, 0.0), pairs),
    "dict subclass": SubDict,
    "MappingProxyType": types.MappingProxyType,
}

NOT_FINITE_PAIR = ("detail_parameters['{}'][{!r}] is {} ({}); a detail entry must be a pair of "
                   "finite real numbers (linear weight, quadratic weight).")


def custom_builder():
    return builder(custom={"Q": {(1,): BinaryModel({(5,): 2.0}, 1.0)}})


@pytest.mark.parametrize("label, index, pair, shown", [
    ("K", (), (math.nan, 1.0), "(nan, 1.0) (tuple)"),
    ("K", (), (0.0, math.inf), "(0.0, inf) (tuple)"),
    ("K", (), [0.0, np.float32("nan")], "[0.0, np.float32(nan)] (list)"),
    ("K", (), (np.float64("-inf"), 1), "(np.float64(-inf), 1) (tuple)"),
    # A custom penalty reads only its first weight, but both are checked.
    ("Q", (1,), (1.0, math.nan), "(1.0, nan) (tuple)"),
])
@pytest.mark.parametrize("mapping", list(DETAIL_MAPPINGS))
@pytest.mark.parametrize("method", ["get_hubo_dict", "get_qubo_dict"])
# A label weighed by 0 adds nothing, yet its pairs are still refused.
@pytest.mark.parametrize("multipliers", [None, {"K": 0, "Q": 0.0}])
def test_a_weight_that_is_not_finite_is_refused_whatever_mapping_holds_it(
        multipliers, method, mapping, label, index, pair, shown):
    b = custom_builder()
    with pytest.raises(ValueError) as err:
        getattr(b, method)(multipliers=multipliers,
                           detail_parameters={label: DETAIL_MAPPINGS[mapping]({index: pair})})
    text, kind = shown.rsplit(" ", 1)
    assert str(err.value) == NOT_FINITE_PAIR.format(label, index, text, kind[1:-1])


def builder_of_other_maps():
    """A builder whose own maps are read-only views, not dicts."""
    b = custom_builder()
    b.penalty = types.MappingProxyType(b.penalty)
    b.custom_penalty = types.MappingProxyType(b.custom_penalty)
    return b


@pytest.mark.parametrize("options, error, message", [
    ({"multipliers": {"K": math.nan}}, ValueError,
     "multipliers['K'] is nan (float); a multiplier must be a finite real number."),
    ({"multipliers": {"Q": np.float32("inf")}}, ValueError,
     "multipliers['Q'] is np.float32(inf) (numpy.float32); a multiplier must be a finite real "
     "number."),
    ({"multipliers": {"K": "2"}}, TypeError,
     "multipliers['K'] is '2' (str); a multiplier must be a real number."),
    ({"detail_parameters": {"K": {(): (0.0, math.nan)}}}, ValueError,
     NOT_FINITE_PAIR.format("K", (), "(0.0, nan)", "tuple")),
    ({"detail_parameters": {"Q": {(1,): [math.inf, 0.0]}}}, ValueError,
     NOT_FINITE_PAIR.format("Q", (1,), "[inf, 0.0]", "list")),
    ({"multipliers": {"K": 0}, "detail_parameters": {"K": {(): (math.nan, 1.0)}}}, ValueError,
     NOT_FINITE_PAIR.format("K", (), "(nan, 1.0)", "tuple")),
])
@pytest.mark.parametrize("method", ["get_hubo_dict", "get_qubo_dict"])
def test_a_builder_whose_maps_are_no_dicts_still_has_its_weights_checked(
        method, options, error, message):
    with pytest.raises(error) as err:
        getattr(builder_of_other_maps(), method)(**options)
    assert str(err.value) == message


@pytest.mark.parametrize("mapping", list(DETAIL_MAPPINGS))
@pytest.mark.parametrize("method", ["get_hubo_dict", "get_qubo_dict"])
def test_finite_pairs_read_the_same_from_every_mapping(method, mapping):
    pairs = {"K": {(): (np.float32(0.5), 2)}, "Q": {(1,): [fractions.Fraction(3, 2), 0]}}
    options = {"multipliers": {"K": np.float64(3.0), "Q": 2}}
    expected = getattr(custom_builder(), method)(detail_parameters=pairs, **options)
    for b in (custom_builder(), builder_of_other_maps()):
        got = getattr(b, method)(
            detail_parameters={label: DETAIL_MAPPINGS[mapping](by_index)
                               for label, by_index in pairs.items()}, **options)
        assert [(k, v, type(v)) for k, v in got[0].items()] == \
            [(k, v, type(v)) for k, v in expected[0].items()]
        assert (got[1], type(got[1])) == (expected[1], type(expected[1]))


@pytest.mark.parametrize("pair, shown", [
    ([0.0, math.nan], "[0.0, nan] (list)"),
    ([math.nan, 0.0], "[nan, 0.0] (list)"),
    ((np.float64(1.0), np.float64("inf")), "(np.float64(1.0), np.float64(inf)) (tuple)"),
    ((1, np.float32("nan")), "(1, np.float32(nan)) (tuple)"),
])
def test_pairs_are_checked_before_any_work(pair, shown):
    # Label A comes before K: had the check left K's pair to the fold, A
    # would have gained its empty entry by the time the pair was read.
    b = builder()
    b.penalty = {"A": {(): BinaryModel({(2,): 1.0}, 0.0)}, **b.penalty}
    b.linear_penalty = {"A": {(): BinaryModel({}, 0.0)}, **b.linear_penalty}
    b.constraint_expr = {"A": record(KIND.EQUAL), **b.constraint_expr}
    detail = {"K": {(): pair}}
    with pytest.raises(ValueError) as err:
        b.get_hubo_dict(detail_parameters=detail)
    text, kind = shown.rsplit(" ", 1)
    assert str(err.value) == NOT_FINITE_PAIR.format("K", (), text, kind[1:-1])
    assert detail == {"K": {(): pair}}
    # K weighs nothing with the multiplier 0, yet its pair is still refused.
    with pytest.raises(ValueError):
        b.get_hubo_dict(multipliers={"K": 0}, detail_parameters=detail)


class NoFloat:
    """Registers as a real number, but float() of it fails."""

    def __float__(self):
        raise ValueError("no float() for NoFloat")

    def __repr__(self):
        return "NoFloat()"


numbers.Real.register(NoFloat)

NO_FLOAT = "but float(NoFloat()) raised ValueError: no float() for NoFloat."


@pytest.mark.parametrize("make, options, message", [
    (custom_builder, {"multipliers": {"K": NoFloat()}},
     "multipliers['K'] is NoFloat() (NoFloat); a multiplier must be a real number, " + NO_FLOAT),
    (builder_of_other_maps, {"multipliers": {"Q": NoFloat()}},
     "multipliers['Q'] is NoFloat() (NoFloat); a multiplier must be a real number, " + NO_FLOAT),
    (custom_builder, {"detail_parameters": {"K": {(): (1.0, NoFloat())}}},
     "detail_parameters['K'][()] is (1.0, NoFloat()) (tuple); a detail entry must be a pair of "
     "real numbers (linear weight, quadratic weight), " + NO_FLOAT),
    (custom_builder,
     {"detail_parameters": {"Q": collections.OrderedDict({(1,): [NoFloat(), 1.0]})}},
     "detail_parameters['Q'][(1,)] is [NoFloat(), 1.0] (list); a detail entry must be a pair of "
     "real numbers (linear weight, quadratic weight), " + NO_FLOAT),
])
@pytest.mark.parametrize("method", ["get_hubo_dict", "get_qubo_dict"])
def test_a_weight_whose_float_fails_is_named(method, make, options, message):
    with pytest.raises(TypeError) as err:
        getattr(make(), method)(**options)
    assert str(err.value) == message
    cause = err.value.__cause__
    assert type(cause) is ValueError and err.value.__context__ is cause
    assert str(cause) == "no float() for NoFloat"
