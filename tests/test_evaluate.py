import dataclasses
import gc
import pathlib
import random
import sys
import types
import warnings

import numpy as np
import pytest
import toramic as tq

import decode_reference as ref
import toramic_transpiler.core.decode.evaluate as module
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.decode.evaluate import (
    CalculatedExpression,
    calc_expr,
    eval_constraint,
    evaluate,
)
from toramic_transpiler.core.substitute import SubstitutedExpression

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "examples"))
from main import tsp_model  # noqa: E402


def mixed_model():
    """Objective with a constant, an equality without forall, a less-or-equal
    over two elements (j > i) and a penalty over one element."""
    n = tq.Placeholder("n")
    c = tq.Placeholder("c", dim=1)
    i = tq.Element("i", (0, n))
    j = tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    y = tq.IntegerVar("y", lower=0, upper=5)
    problem = tq.Problem("mixed")
    problem += tq.sum(i, c[i] * x[i]) + 2 * y + 0.5
    problem += tq.Constraint("one", tq.sum(i, x[i]) == 1)
    problem += tq.Constraint("pair", x[i] + x[j] <= 1, forall=[i, (j, j > i)])
    problem += tq.Constraint("cap", y - 2 <= 0)
    problem += tq.CustomPenaltyTerm("spread", 1.5 * x[i] * y, forall=i)
    return problem


@pytest.fixture(scope="module")
def mixed():
    return compile_model(mixed_model(), {"n": 3, "c": [1.0, 2.0, 4.0]})


def sample(compiled, **values):
    """{index: value} from x0=..., y=... (label and subscript digits)."""
    vm = compiled.var_map.var_map
    out = {}
    for name, value in values.items():
        label, subscripts = name[0], tuple(int(ch) for ch in name[1:])
        out[vm[label][subscripts]] = value
    return out


def test_declared_types_and_record():
    assert evaluate.__annotations__ == {
        "samples": "typ.Iterable[dict[int, int | float]]",
        "compiled_form": "CompiledInstance", "return": "tq.Evaluation"}
    assert calc_expr.__annotations__["return"] == "CalculatedExpression"
    assert "return" not in eval_constraint.__annotations__
    fields = [(f.name, f.type) for f in dataclasses.fields(CalculatedExpression)]
    assert fields == [("objective", "float"),
                      ("constraint", "dict[str, dict[tuple[int, ...], float]]"),
                      ("penalty", "dict[str, dict[tuple[int, ...], float]]")]
    record = CalculatedExpression(objective=1.0, constraint={}, penalty={})
    assert repr(record) == "CalculatedExpression(objective=1.0, constraint={}, penalty={})"
    assert CalculatedExpression.__hash__ is None


def test_feasible_and_infeasible_samples(mixed):
    feasible = sample(mixed, x0=0, x1=1, x2=0, y=2)
    infeasible = sample(mixed, x0=1, x1=1, x2=1, y=4)
    e = evaluate([feasible, infeasible], mixed)
    assert isinstance(e, tq.Evaluation) and e.energy is None
    assert e.objective.dtype == np.float64 and e.objective.tolist() == [6.5, 15.5]
    assert list(e.constraint_violations) == ["one", "pair", "cap"]
    assert e.constraint_violations == {"one": [0.0, 2.0], "pair": [0.0, 3.0],
                                       "cap": [0.0, 2.0]}
    assert e.constraint_forall["pair"].tolist() == [[0, 1], [0, 2], [1, 2]]
    assert e.constraint_forall["one"].shape == (1, 0)
    assert e.constraint_forall["cap"].shape == (1, 0)
    assert [v["pair"].tolist() for v in e.constraint_values] == [[0.0, 0.0, 0.0],
                                                                  [1.0, 1.0, 1.0]]
    assert [v["one"].tolist() for v in e.constraint_values] == [[0.0], [2.0]]
    assert e.penalty == {"spread": [3.0, 18.0]}
    assert {type(v) for vs in e.constraint_violations.values() for v in vs} == {np.float64}
    assert {type(v) for v in e.penalty["spread"]} == {float}
    assert e.constraint_forall["pair"].dtype == np.int64
    assert e.constraint_forall["one"].dtype == np.float64  # np.array([[]])
    assert {v.dtype for s in e.constraint_values for v in s.values()} == {np.dtype(np.float64)}
    assert ref.same(e, ref.evaluate([feasible, infeasible], mixed))


def test_missing_indices_count_as_zero(mixed):
    e = evaluate([{}], mixed)
    assert e.objective.tolist() == [0.5]
    assert e.constraint_violations == {"one": [1.0], "pair": [0.0], "cap": [0.0]}
    assert e.penalty == {"spread": [0.0]}


def test_no_samples(mixed):
    e = evaluate([], mixed)
    assert e.objective.dtype == np.float64 and e.objective.shape == (0,)
    assert e.constraint_violations == {"one": [], "pair": [], "cap": []}
    assert e.constraint_forall == {} and e.constraint_values == []
    assert e.penalty == {"spread": []}


def test_no_constraints_and_no_penalties():
    x = tq.BinaryVar("x")
    problem = tq.Problem("p")
    problem += 3 * x
    compiled = compile_model(problem, {})
    e = evaluate([{0: 1}, {0: 0}], compiled)
    assert e.objective.tolist() == [3.0, 0.0]
    assert e.constraint_violations == {} and e.constraint_forall == {}
    assert e.constraint_values == [{}, {}] and e.penalty == {}


def test_a_forall_without_combinations():
    n = tq.Placeholder("n")
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("p")
    problem += tq.sum(i, x[i])
    problem += tq.Constraint("none", x[i] <= 0, forall=[(i, i > n)])
    problem += tq.CustomPenaltyTerm("nothing", x[i], forall=[(i, i > n)])
    compiled = compile_model(problem, {"n": 2})
    assert compiled.constraint["none"] == {} and compiled.penalty["nothing"] == {}
    e = evaluate([{0: 1}, {1: 1}], compiled)
    assert e.constraint_forall["none"].shape == (0,)
    assert [v["none"].shape for v in e.constraint_values] == [(0,), (0,)]
    assert e.constraint_violations["none"] == [0.0, 0.0]
    assert e.penalty["nothing"] == [0, 0] and type(e.penalty["nothing"][0]) is int


def stub(constraints, kinds, penalty=None, objective=None):
    """A compiled instance read only through the fields evaluate reads."""
    make = SubstitutedExpression
    problem = types.SimpleNamespace(constraints={
        label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=kind))
        for label, kind in kinds.items()})
    return types.SimpleNamespace(
        objective=objective or make({}, 0.0, 0),
        constraint={label: {k: make({}, v, 0) for k, v in per.items()}
                    for label, per in constraints.items()},
        penalty={label: {k: make({}, v, 0) for k, v in per.items()}
                 for label, per in (penalty or {}).items()},
        problem=problem)


@pytest.mark.parametrize("kind, violations, total", [
    ("EQUAL", [2.5, 0.0, 1.5], 4.0),
    ("LESSTHANEQUAL", [0.0, 0.0, 1.5], 1.5),
])
def test_violations_from_values(kind, violations, total):
    kinds = module.subs_expr.ConstraintKind
    cf = stub({"c": {(0,): -2.5, (1,): 0, (2,): 1.5}}, {"c": kinds[kind]})
    e = evaluate([{}], cf)
    assert e.constraint_values[0]["c"].tolist() == violations
    assert e.constraint_violations["c"] == [total]


def test_penalty_sums_with_the_builtin_sum():
    # The interpreter's float sum is compensated; a running sum would give 0.0.
    cf = stub({}, {}, penalty={"p": {(0,): 1e16, (1,): 1.0, (2,): -1e16}})
    assert evaluate([{}], cf).penalty == {"p": [1.0]}


def test_forall_tables_come_from_the_first_sample(mixed):
    class Growing:
        """Adds a forall combination to `pair` once the first sample is read."""
        def __iter__(self):
            yield {}
            mixed.constraint["pair"][(7, 8)] = SubstitutedExpression({}, 1.0, 0)
            yield {}

    try:
        e = evaluate(Growing(), mixed)
    finally:
        del mixed.constraint["pair"][(7, 8)]
    assert e.constraint_forall["pair"].tolist() == [[0, 1], [0, 2], [1, 2]]
    assert [v["pair"].shape for v in e.constraint_values] == [(3,), (4,)]


def test_samples_in_any_form(mixed):
    s = sample(mixed, x0=1, y=1)
    expected = evaluate([s, s], mixed)
    assert ref.same(evaluate((s for s in [s, s]), mixed), expected)
    assert ref.same(evaluate([list(s.items()), tuple(s.items())], mixed), expected)
    given = dict(s)
    evaluate([given], mixed)
    assert given == s
    with pytest.raises(TypeError, match="cannot convert dictionary update sequence"):
        evaluate([[1]], mixed)


def test_unused_indices_change_nothing(mixed):
    s = sample(mixed, x1=1, y=3)
    with_extra = {**s, 99: 5.0, -1: 2}
    assert ref.same(evaluate([s], mixed), evaluate([with_extra], mixed))


def test_calc_expr_and_eval_constraint(mixed):
    s = sample(mixed, x0=1, x2=1, y=1)
    result = calc_expr(s, mixed)
    assert result == CalculatedExpression(
        objective=7.5,
        constraint={"one": {(): 1.0}, "pair": {(0, 1): 0.0, (0, 2): 1.0, (1, 2): 0.0},
                    "cap": {(): -1.0}},
        penalty={"spread": {(0,): 1.5, (1,): 0.0, (2,): 1.5}})
    assert eval_constraint(s, mixed) == result.constraint
    for fn in (calc_expr, eval_constraint):
        for bad, name in [(list(s.items()), "list"), (None, "NoneType")]:
            with pytest.raises(TypeError) as err:
                fn(bad, mixed)
            assert str(err.value) == (
                f"Argument 'sample' has incorrect type (expected dict, got {name})")


def test_argument_and_lookup_errors(mixed):
    with pytest.raises(TypeError, match=r"evaluate\(\) takes exactly 2 positional "
                                        r"arguments \(1 given\)"):
        evaluate([])
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        calc_expr({}, mixed, x=1)
    assert evaluate(compiled_form=mixed, samples=[]).penalty == {"spread": []}
    broken = types.SimpleNamespace(**{**vars(stub({}, {})), "constraint": None})
    with pytest.raises(AttributeError, match="keys"):
        evaluate([], broken)
    with pytest.raises(AttributeError, match="items"):
        eval_constraint({}, broken)
    unknown = stub({"c": {(): 1.0}}, {})
    with pytest.raises(KeyError, match="'c'"):
        evaluate([{}], unknown)
    with pytest.raises(ValueError, match="could not convert string to float"):
        evaluate([{}], stub({}, {}, objective=SubstitutedExpression({}, "x", 0)))


def test_module_names_are_read_at_call_time(mixed, monkeypatch):
    calls = []
    real = module.poly_value

    def spy(sample, poly):
        calls.append(poly)
        return real(sample, poly)

    monkeypatch.setattr(module, "poly_value", spy)
    evaluate([{}], mixed)
    assert len(calls) == 1 + 1 + 3 + 1 + 3  # objective, constraints, penalties
    monkeypatch.undo()

    import toramic_transpiler.core.decode.poly_value as poly_value_module
    monkeypatch.setattr(poly_value_module, "_poly_value", lambda sample, poly: 7.0)
    e = evaluate([{}], mixed)
    assert e.objective.tolist() == [7.0] and e.penalty == {"spread": [21.0]}
    monkeypatch.undo()

    def constant_values(sample, compiled_form):
        return {label: {k: -1.0 for k in per} for label, per in compiled_form.constraint.items()}

    monkeypatch.setattr(module, "eval_constraint", constant_values)
    e = evaluate([{}], mixed)
    assert e.constraint_violations == {"one": [1.0], "pair": [0.0], "cap": [0.0]}
    monkeypatch.setattr(module, "calc_expr", lambda s, cf: CalculatedExpression(
        objective=len(s), constraint={}, penalty={"spread": {(): 2}}))
    e = evaluate([{0: 1, 1: 1}], mixed)
    assert e.objective.tolist() == [2.0] and e.penalty["spread"] == [2]


# ------------------------------------------------------------ exactness

VALUES = [
    lambda r: r.choice([0, 1]),
    lambda r: r.choice([0.0, 1.0, 0.5, -3.25]),
    lambda r: r.choice([True, False]),
    lambda r: np.float64(r.uniform(-2, 2)),
    lambda r: np.int64(r.randint(-2, 2)),
    lambda r: np.float32(r.uniform(-2, 2)),
    lambda r: 2**70,
    # numpy's other integer scalars, as samplers give them (int8)
    lambda r: r.choice([np.int8, np.uint8, np.int16, np.int32, np.uint64])(r.randint(0, 2)),
]


def random_samples(r, compiled, kinds, count):
    indices = list(range(compiled.var_map.var_num))
    return [{i: r.choice(kinds)(r) for i in indices if r.random() < 0.9}
            for _ in range(count)]


@pytest.mark.parametrize("kinds", [VALUES[:2], VALUES[:5], VALUES])
def test_tsp_matches_the_plain_python_evaluation(kinds):
    rng = np.random.default_rng(3)
    n = 5
    compiled = compile_model(tsp_model(), {"d": rng.random((n, n)), "N": n})
    samples = random_samples(random.Random(len(kinds)), compiled, kinds, 20)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ref.same(evaluate(samples, compiled), ref.evaluate(samples, compiled))


def random_compiled(r):
    """A stub whose polynomials mix every kind of number."""
    numbers = [lambda: r.uniform(-3, 3), lambda: r.randint(-3, 3), lambda: True,
               lambda: np.float64(r.uniform(-3, 3)), lambda: np.int64(r.randint(-3, 3)),
               lambda: np.float32(1.5), lambda: 2**60 + 1, lambda: np.float64(1e300)]

    def poly():
        coeff = {tuple(r.randrange(8) for _ in range(r.randint(0, 3))): r.choice(numbers)()
                 for _ in range(r.randint(0, 6))}
        return SubstitutedExpression(coeff, r.choice(numbers)(), 3)

    kinds = module.subs_expr.ConstraintKind
    cf = stub({}, {"a": kinds.EQUAL, "b": kinds.LESSTHANEQUAL}, objective=poly())
    cf.constraint = {label: {(k,): poly() for k in range(3)} for label in "ab"}
    cf.penalty = {"p": {(k,): poly() for k in range(2)}}
    return cf


def test_mixed_number_kinds_match_the_plain_python_evaluation():
    r = random.Random(5)
    for _ in range(40):
        cf = random_compiled(r)
        samples = [{i: r.choice([0, 1, 2.5, -1.0, True, np.float64(1e300), np.int64(3),
                                 np.float32(0.5), 2**70, np.int8(-2), np.uint8(200),
                                 np.int32(7), np.uint64(2**60 + 1)])
                    for i in range(8) if r.random() < 0.8}
                   for _ in range(4)]
        with warnings.catch_warnings(record=True) as ours:
            warnings.simplefilter("always")
            result = evaluate(samples, cf)
        with warnings.catch_warnings(record=True) as theirs:
            warnings.simplefilter("always")
            expected = ref.evaluate(samples, cf)
        assert ref.same(result, expected)
        assert [str(w.message) for w in ours] == [str(w.message) for w in theirs]


def test_samples_keyed_by_anything_but_indices_are_refused(mixed):
    s = sample(mixed, x0=1, x1=1, y=2)
    # numpy's integers are indices too; an index that no polynomial uses is ignored.
    by_numpy = {np.int64(k): v for k, v in s.items()} | {10**6: 5}
    assert ref.same(evaluate([by_numpy], mixed), ref.evaluate([s], mixed))
    for odd, shown in [({float(k): v for k, v in s.items()}, "0.0"), ({**s, "label": 1}, "'label'")]:
        with pytest.raises(TypeError) as err:
            evaluate([s, odd], mixed)
        assert str(err.value) == (f"evaluate(): sample 1 has the key {shown}, which is no "
                                  "variable index: samples map variable indices (integers) "
                                  "to values.")


def test_polynomials_changed_between_samples():
    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("p")
    problem += 2.0 * x[0] + x[1]
    compiled = compile_model(problem, {})
    objective = compiled.objective

    def samples():
        yield {0: 1.0, 1: 1.0}
        objective.coeff[(0,)] = 10.0
        yield {0: 1.0, 1: 1.0}
        objective.coeff = {(1,): 4.0}
        yield {0: 1.0, 1: 1.0}
        objective.constant = 0.5
        yield {0: 1.0, 1: 1.0}

    assert evaluate(samples(), compiled).objective.tolist() == [3.0, 11.0, 4.0, 4.5]


def test_a_sample_changed_while_it_is_evaluated():
    class Coefficient(float):
        """Sets index 1 of the sample being evaluated (the dict marked ["m"])."""
        def __mul__(self, other):
            for obj in gc.get_objects():
                if type(obj) is dict and obj.get(99) == ["m"]:
                    obj[1] = 100.0
            return float(self) * other

    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("p")
    problem += x[0] + x[1]
    problem += tq.Constraint("a", x[1] <= 0)
    problem += tq.Constraint("b", x[0] <= 0)
    problem += tq.Constraint("c", x[1] <= 0)
    compiled = compile_model(problem, {})
    compiled.constraint["b"][()].coeff[(0,)] = Coefficient(1.0)
    def samples():
        return [{0: 1.0, 1: 1.0, 99: ["m"]}]  # a list keeps the dict tracked

    expected = ref.evaluate(samples(), compiled)
    e = evaluate(samples(), compiled)
    assert e.constraint_violations == {"a": [1.0], "b": [1.0], "c": [100.0]}
    assert ref.same(e, expected)


@pytest.mark.parametrize("coefficient, value, sample_value, message", [
    (np.float64(1e308), 10.0, 10.0, "overflow"),
    (np.float64(1e308), 10.0, np.float64(10.0), "overflow"),
    (np.float64(1e-300), 1e-300, 1e-300, "underflow"),
    (np.float64(1e-300), 1e-300, np.float64(1e-300), "underflow"),
    (np.float64(np.inf), 0.0, 0.0, "invalid"),
])
def test_numpy_warnings_are_kept(coefficient, value, sample_value, message):
    cf = stub({}, {}, objective=SubstitutedExpression({(0,): coefficient}, 0.0, 1))
    with np.errstate(all="warn"), pytest.warns(RuntimeWarning, match=message):
        e = evaluate([{0: sample_value}], cf)
    with np.errstate(all="ignore"):
        assert ref.same(e.objective, np.array([coefficient * value], dtype=np.float64))
