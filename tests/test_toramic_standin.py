"""The modelling-library stand-in: what its expressions, problems and records
are made of, since the converters rely on exactly these classes and fields."""

import itertools
import math
from types import SimpleNamespace

import numpy as np
import pytest

import toramic as tq

EXPRESSION_TABLE = [
    tq.NumberLit, tq.Element, tq.AddOp, tq.MulOp, tq.MaxOp, tq.MinOp,
    tq.LnOp, tq.Log2Op, tq.Log10Op, tq.CeilOp, tq.FloorOp, tq.AbsOp,
    tq.ModOp, tq.PowOp, tq.SumOp, tq.ProdOp, tq.Subscript, tq.Placeholder,
    tq.ArrayLength, tq.BinaryVar, tq.IntegerVar, tq.ContinuousVar,
]
CONDITION_TABLE = [
    type(None), tq.EqualOp, tq.LessThanEqualOp, tq.GreaterThanEqualOp,
    tq.NotEqualOp, tq.LessThanOp, tq.GreaterThanOp, tq.AndOp, tq.OrOp, tq.XorOp,
]


@pytest.fixture
def m():
    n = tq.Placeholder("n")
    d = tq.Placeholder("d", dim=1)
    A = tq.Placeholder("A", dim=2)
    return SimpleNamespace(
        n=n, d=d, A=A,
        i=tq.Element("i", (0, n)),
        j=tq.Element("j", n),
        x=tq.BinaryVar("x", shape=(n,)),
        y=tq.IntegerVar("y", lower=0, upper=5),
        z=tq.ContinuousVar("z", lower=-1.5, upper=2.5),
    )


# ---------------------------------------------------------------- operators

@pytest.mark.parametrize("build, cls, text", [
    (lambda m: m.x[m.i] + m.y, tq.AddOp, "(x[i] + y)"),
    (lambda m: m.y + m.z + 1, tq.AddOp, "(y + z + 1)"),
    (lambda m: 1 + (m.y + m.z), tq.AddOp, "(1 + y + z)"),
    (lambda m: m.y - m.z, tq.AddOp, "(y + (-1 * z))"),
    (lambda m: m.y - 3, tq.AddOp, "(y + -3)"),
    (lambda m: 3 - m.y, tq.AddOp, "(3 + (-1 * y))"),
    (lambda m: -m.y, tq.MulOp, "(-1 * y)"),
    (lambda m: 2 * m.y, tq.MulOp, "(2 * y)"),
    (lambda m: m.y * m.z * m.y, tq.MulOp, "(y * z * y)"),
    (lambda m: np.float64(2.5) * m.y, tq.MulOp, "(2.5 * y)"),
    (lambda m: m.y / m.z, tq.MulOp, "(y * (z ** -1))"),
    (lambda m: m.y / 4, tq.MulOp, "(y * 0.25)"),
    (lambda m: 2 / m.y, tq.MulOp, "(2 * (y ** -1))"),
    (lambda m: m.y ** 2, tq.PowOp, "(y ** 2)"),
    (lambda m: 2 ** m.y, tq.PowOp, "(2 ** y)"),
    (lambda m: m.y % 3, tq.ModOp, "(y % 3)"),
    (lambda m: 7 % m.y, tq.ModOp, "(7 % y)"),
    (lambda m: abs(m.y), tq.AbsOp, "abs(y)"),
    (lambda m: math.ceil(m.z), tq.CeilOp, "ceil(z)"),
    (lambda m: math.floor(m.z), tq.FloorOp, "floor(z)"),
    (lambda m: tq.ln(m.y), tq.LnOp, "ln(y)"),
    (lambda m: tq.log(m.y), tq.LnOp, "ln(y)"),
    (lambda m: tq.log2(m.y), tq.Log2Op, "log2(y)"),
    (lambda m: tq.log10(2), tq.Log10Op, "log10(2)"),
    (lambda m: tq.ceil(m.z), tq.CeilOp, "ceil(z)"),
    (lambda m: tq.floor(m.z), tq.FloorOp, "floor(z)"),
    (lambda m: tq.abs(m.z), tq.AbsOp, "abs(z)"),
    (lambda m: tq.max(m.y, m.z, 1), tq.MaxOp, "max(y, z, 1)"),
    (lambda m: tq.min([m.y, 2]), tq.MinOp, "min(y, 2)"),
    (lambda m: tq.sum(m.i, m.d[m.i] * m.x[m.i]), tq.SumOp, "sum(i, (d[i] * x[i]))"),
    (lambda m: tq.prod(m.i, m.x[m.i], condition=m.i != 0), tq.ProdOp,
     "prod(i, x[i], condition=(i != 0))"),
    (lambda m: m.d.len_at(0), tq.ArrayLength, "len_at(d, 0)"),
    (lambda m: tq.len_at(m.A, 1), tq.ArrayLength, "len_at(A, 1)"),
    (lambda m: m.A[m.i][m.j] + 0.5, tq.AddOp, "(A[i, j] + 0.5)"),
])
def test_operators_build_the_class_and_text(m, build, cls, text):
    expr = build(m)
    assert type(expr) is cls
    assert str(expr) == text
    assert repr(expr) == text


def test_operands_are_kept_in_place(m):
    y, z = m.y, m.z

    diff = y - z
    assert diff.terms[0] is y
    negated = diff.terms[1]
    assert type(negated) is tq.MulOp
    assert negated.terms[0].value == -1 and negated.terms[1] is z

    quotient = y / z
    assert quotient.terms[0] is y
    assert type(quotient.terms[1]) is tq.PowOp
    assert quotient.terms[1].base is z and quotient.terms[1].exponent.value == -1

    power = 2 ** y
    assert type(power.base) is tq.NumberLit and power.base.value == 2 and power.exponent is y
    mod = 7 % y
    assert mod.left.value == 7 and mod.right is y
    assert tq.ln(y).operand is y

    left, right = y + z, z + y
    both = left + right
    assert [t is s for t, s in zip(both.terms, (y, z, z, y))] == [True] * 4
    assert isinstance(both.terms, tuple)
    assert left.terms == (y, z)  # flattening copies, never changes an operand

    literal = y + 2
    assert type(literal.terms[1]) is tq.NumberLit and type(literal.terms[1].value) is int


def test_division_by_a_zero_literal(m):
    with pytest.raises(ZeroDivisionError):
        m.y / 0


@pytest.mark.parametrize("build", [
    lambda m: m.y + "a",
    lambda m: m.y * None,
    lambda m: m.y + True,
    lambda m: pow(m.y, 2, 5),
    lambda m: m.y + (m.y == 1),
    lambda m: tq.ln("a"),
    lambda m: tq.max(),
])
def test_operands_that_are_not_expressions_are_refused(m, build):
    with pytest.raises((TypeError, ValueError)):
        build(m)


# ---------------------------------------------------------------- conditions

@pytest.mark.parametrize("build, cls, text", [
    (lambda m: m.y == 1, tq.EqualOp, "(y == 1)"),
    (lambda m: 1 == m.y, tq.EqualOp, "(y == 1)"),
    (lambda m: m.y != m.z, tq.NotEqualOp, "(y != z)"),
    (lambda m: m.y <= m.z, tq.LessThanEqualOp, "(y <= z)"),
    (lambda m: m.y < 2, tq.LessThanOp, "(y < 2)"),
    (lambda m: m.y >= m.z, tq.GreaterThanEqualOp, "(y >= z)"),
    (lambda m: m.y > 2, tq.GreaterThanOp, "(y > 2)"),
    (lambda m: 1 <= m.y, tq.GreaterThanEqualOp, "(y >= 1)"),
    (lambda m: 2 > m.y, tq.LessThanOp, "(y < 2)"),
    (lambda m: np.int64(3) <= m.y, tq.GreaterThanEqualOp, "(y >= 3)"),
    (lambda m: (m.y == 1) & (m.z < 0) & (m.i != m.j), tq.AndOp,
     "((y == 1) & (z < 0) & (i != j))"),
    (lambda m: (m.y == 1) | ((m.z < 0) | (m.y > 2)), tq.OrOp, "((y == 1) | (z < 0) | (y > 2))"),
    (lambda m: (m.y == 1) ^ (m.z < 0), tq.XorOp, "((y == 1) ^ (z < 0))"),
    (lambda m: ((m.y == 1) & (m.z < 0)) | (m.y > 2), tq.OrOp, "(((y == 1) & (z < 0)) | (y > 2))"),
    (lambda m: tq.AndOp([m.y == 1, None]), tq.AndOp, "((y == 1) & None)"),
    (lambda m: tq.XorOp([]), tq.XorOp, "(^)"),
])
def test_comparisons_and_logic_build_the_class_and_text(m, build, cls, text):
    cond = build(m)
    assert type(cond) is cls
    assert str(cond) == text


def test_comparison_sides(m):
    cond = m.y <= m.z
    assert cond.left is m.y and cond.right is m.z
    reflected = 1 <= m.y
    assert reflected.left is m.y and reflected.right.value == 1


@pytest.mark.parametrize("build", [
    lambda m: (m.y == 1) & m.y,
    lambda m: (m.y == 1) | True,
    lambda m: tq.AndOp([m.y]),
])
def test_logic_accepts_only_conditions(m, build):
    with pytest.raises(TypeError):
        build(m)


def test_truth_value_is_refused_and_hashing_is_by_identity(m):
    with pytest.raises(TypeError):
        bool(m.y)
    with pytest.raises(TypeError):
        bool(m.y == 1)
    with pytest.raises(TypeError, match="combine conditions"):
        0 <= m.y <= 5
    table = {m.y: "y", m.z: "z"}
    assert table[m.y] == "y" and len({m.y, m.y, m.z}) == 2
    assert m.y in [m.y]  # identity comes before ==, ...
    with pytest.raises(TypeError):
        m.y in [m.z]  # ... which builds a condition without a truth value
    assert (m.y == "y") is False and (m.y != None) is True  # noqa: E711


# ---------------------------------------------------------------- arrays

@pytest.mark.parametrize("build, variable, subscripts, ndim", [
    (lambda m: m.x[m.i], "x", ["i"], 0),
    (lambda m: m.x[0], "x", ["0"], 0),
    (lambda m: m.A[m.i], "A", ["i"], 1),
    (lambda m: m.A[m.i, m.j + 1], "A", ["i", "(j + 1)"], 0),
    (lambda m: m.A[m.i][m.j], "A", ["i", "j"], 0),
    (lambda m: tq.Element("e", m.A)[m.j], "e", ["j"], 0),
])
def test_subscripts(m, build, variable, subscripts, ndim):
    sub = build(m)
    assert type(sub) is tq.Subscript
    assert str(sub.variable) == variable
    assert [str(s) for s in sub.subscripts] == subscripts
    assert all(isinstance(s, tq.Expr) for s in sub.subscripts)
    assert sub.ndim == ndim


@pytest.mark.parametrize("build, error", [
    (lambda m: m.n[0], TypeError),
    (lambda m: m.y[0], TypeError),
    (lambda m: m.i[0], TypeError),
    (lambda m: m.x[0, 1], IndexError),
    (lambda m: m.A[0][1][2], TypeError),
    (lambda m: m.d[0:1], TypeError),
    (lambda m: m.d["a"], TypeError),
    (lambda m: list(m.d), TypeError),
])
def test_bad_subscripts(m, build, error):
    with pytest.raises(error):
        build(m)


@pytest.mark.parametrize("build, domain, ndim", [
    (lambda m: tq.Element("k", (1, m.n)), "Range(1, n)", 0),
    (lambda m: tq.Element("k", tq.Range(0, m.n - 1)), "Range(0, (n + -1))", 0),
    (lambda m: tq.Element("k", 5), "5", 0),
    (lambda m: tq.Element("k", m.n), "n", 0),
    (lambda m: tq.Element("k", m.d.len_at(0)), "len_at(d, 0)", 0),
    (lambda m: tq.Element("k", m.d), "d", 0),
    (lambda m: tq.Element("k", m.A), "A", 1),
    (lambda m: tq.Element("k", tq.Element("e", m.A)), "e", 0),
    (lambda m: tq.Element("k", m.A[m.i]), "A[i]", 0),
])
def test_element_domains(m, build, domain, ndim):
    el = build(m)
    assert el.name == "k" and str(el) == "k"
    assert str(el.belong_to) == domain
    assert el.ndim == ndim


def test_range_bounds_are_expressions(m):
    r = tq.Element("k", (1, m.n)).belong_to
    assert type(r) is tq.Range
    assert type(r.start) is tq.NumberLit and r.start.value == 1 and r.end is m.n
    assert type(tq.Element("k", 5).belong_to) is tq.NumberLit


@pytest.mark.parametrize("name, domain, error", [
    ("k", (0, 1, 2), TypeError),
    ("k", [0, 1], TypeError),
    ("k", "n", TypeError),
    (None, 3, TypeError),
    ("", 3, ValueError),
])
def test_bad_elements(name, domain, error):
    with pytest.raises(error):
        tq.Element(name, domain)


def test_array_lengths(m):
    rows, cols = m.A.shape
    assert (rows.array, rows.axis, cols.array, cols.axis) == (m.A, 0, m.A, 1)
    assert m.A.len_at(-1).axis == 1
    assert m.n.shape == ()
    assert m.A[m.i].len_at(0).array.variable is m.A
    assert m.x.len_at(0).array is m.x
    with pytest.raises(IndexError):
        m.A.len_at(2)
    with pytest.raises(TypeError):
        m.A.len_at(1.0)
    with pytest.raises(TypeError):
        tq.len_at(3)


# ---------------------------------------------------------------- variables

@pytest.mark.parametrize("shape, texts", [
    ((), []),
    (4, ["4"]),
    ([3, "n"], ["3", "n"]),
    (("d0", None), ["len_at(d, 0)", None]),
])
def test_variable_shapes(m, shape, texts):
    names = {"n": m.n, "d0": m.d.len_at(0)}
    if isinstance(shape, (tuple, list)):
        shape = [names.get(s, s) if isinstance(s, str) else s for s in shape]
    for var in (tq.BinaryVar("v", shape=shape),
                tq.IntegerVar("v", lower=0, upper=1, shape=shape),
                tq.ContinuousVar("v", lower=0, upper=1, shape=shape)):
        assert isinstance(var.shape, tuple)
        assert [None if s is None else str(s) for s in var.shape] == texts
        assert var.ndim == len(texts)


def test_variable_bounds(m):
    assert (m.y.lower_bound.value, m.y.upper_bound.value) == (0, 5)
    assert (m.z.lower_bound.value, m.z.upper_bound.value) == (-1.5, 2.5)
    bounded = tq.IntegerVar("w", lower=m.n, upper=m.d[m.i], shape=(m.n,))
    assert bounded.lower_bound is m.n and type(bounded.upper_bound) is tq.Subscript
    # A binary variable has no bounds to read.
    assert not hasattr(m.x, "lower_bound") and not hasattr(m.x, "upper_bound")


@pytest.mark.parametrize("build, error", [
    (lambda: tq.IntegerVar("w", lower=3, upper=2), ValueError),
    (lambda: tq.IntegerVar("w", upper=2), TypeError),
    (lambda: tq.ContinuousVar("w", lower="0", upper=2), TypeError),
    (lambda: tq.BinaryVar("w", shape=(-1,)), ValueError),
    (lambda: tq.BinaryVar("w", shape=(2.5,)), ValueError),
    (lambda: tq.BinaryVar("w", shape=None), TypeError),
    (lambda: tq.BinaryVar(3), TypeError),
    (lambda: tq.Placeholder("p", dim=-1), ValueError),
    (lambda: tq.Placeholder("p", dim=1.0), TypeError),
    (lambda: tq.Expr(), TypeError),
    (lambda: tq.DecisionVar("w"), TypeError),
    (lambda: tq.Condition(), TypeError),
])
def test_bad_declarations(build, error):
    with pytest.raises(error):
        build()


# ---------------------------------------------------------------- sums

def test_sum_over_several_elements_nests(m):
    i, j = m.i, m.j
    operand = m.A[i, j]
    outer = tq.sum([i, (j, j != i)], operand, condition=j > 0)
    assert type(outer) is tq.SumOp and outer.index is i and outer.condition is None
    inner = outer.operand
    assert type(inner) is tq.SumOp and inner.index is j and inner.operand is operand
    assert str(inner.condition) == "((j != i) & (j > 0))"

    pair = tq.prod((i, i < 3), 2)
    assert pair.index is i and str(pair.condition) == "(i < 3)"
    assert type(pair.operand) is tq.NumberLit
    assert str(tq.sum((i, j), m.x[i])) == "sum(i, sum(j, x[i]))"


@pytest.mark.parametrize("index, condition, error", [
    ([], None, ValueError),
    ("n", None, TypeError),
    ([(0, None)], None, TypeError),
    ("i", "y == 1", TypeError),
])
def test_bad_sums(m, index, condition, error):
    index = m.n if index == "n" else m.i if index == "i" else index
    with pytest.raises(error):
        tq.sum(index, m.x[m.i], condition=condition)


# ---------------------------------------------------------------- problems

def test_problem_defaults_and_objective(m):
    p = tq.Problem("")
    assert (p.name, p.sense) == ("", tq.ProblemSense.MINIMIZE)
    assert type(p.objective) is tq.NumberLit and p.objective.value == 0
    assert p.constraints == {} and p.custom_penalty_terms == {}

    objective = m.x[m.i]
    p += objective
    assert p.objective is objective  # the first objective replaces the initial 0
    p += 3
    assert str(p.objective) == "(x[i] + 3)"

    q = tq.Problem("q", sense=tq.ProblemSense.MAXIMIZE)
    q += 2
    assert type(q.objective) is tq.NumberLit and q.sense is tq.ProblemSense.MAXIMIZE


def test_problem_files_constraints_and_penalties_by_label(m):
    p = tq.Problem("p")
    c2 = tq.Constraint("c2", m.x[m.i] <= 1, forall=m.i)
    c1 = tq.Constraint("c1", tq.sum(m.i, m.x[m.i]) == 1)
    pen = tq.CustomPenaltyTerm("p1", m.y ** 2)
    for item in (c2, c1, pen):
        result = p.__iadd__(item)
        assert result is p
    assert list(p.constraints.items()) == [("c2", c2), ("c1", c1)]
    assert p.custom_penalty_terms == {"p1": pen}
    assert p.objective.value == 0
    assert c2.expression.left.variable is m.x
    assert repr(c2) == "Constraint('c2', (x[i] <= 1), forall=[i])"
    assert repr(pen) == "CustomPenaltyTerm('p1', (y ** 2), forall=[])"

    with pytest.raises(ValueError, match="c1"):
        p += tq.Constraint("c1", m.y >= 0)
    with pytest.raises(TypeError, match="Constraint"):
        p += m.y <= 1
    with pytest.raises(TypeError):
        p += "objective"


@pytest.mark.parametrize("forall, expected", [
    (None, []),
    ([], []),
    ("i", [("i", None)]),
    (("i", "cond"), [("i", "(i != 0)")]),
    (("i", None), [("i", None)]),
    (["i", ("j", "cond")], [("i", None), ("j", "(i != 0)")]),
    (("i", "j"), [("i", None), ("j", None)]),
])
def test_forall_forms(m, forall, expected):
    names = {"i": m.i, "j": m.j, "cond": m.i != 0}

    def resolve(given):
        if isinstance(given, str):
            return names[given]
        if isinstance(given, (list, tuple)):
            return type(given)(resolve(s) for s in given)
        return given

    forall = resolve(forall)
    for record in (tq.Constraint("c", m.y <= 1, forall=forall),
                   tq.CustomPenaltyTerm("p", m.y, forall=forall)):
        assert isinstance(record.forall, list)
        assert all(isinstance(entry, tuple) and len(entry) == 2 for entry in record.forall)
        assert [(entry[0].name, None if entry[1] is None else str(entry[1]))
                for entry in record.forall] == expected


@pytest.mark.parametrize("build, error", [
    (lambda m: tq.Constraint("c", m.y), TypeError),
    (lambda m: tq.Constraint("c", True), TypeError),
    (lambda m: tq.Constraint(1, m.y <= 1), TypeError),
    (lambda m: tq.Constraint("", m.y <= 1), ValueError),
    (lambda m: tq.Constraint("c", m.y <= 1, forall=m.n), TypeError),
    (lambda m: tq.Constraint("c", m.y <= 1, forall=[(m.i, m.y)]), TypeError),
    (lambda m: tq.CustomPenaltyTerm("p", m.y == 1), TypeError),
    (lambda m: tq.Problem(None), TypeError),
    (lambda m: tq.Problem("p", sense="min"), TypeError),
])
def test_bad_problem_parts(m, build, error):
    with pytest.raises(error):
        build(m)


def test_strict_comparisons_are_accepted_as_constraints(m):
    # Refusing them is the converter's job, with its own message.
    c = tq.Constraint("c", (m.y < 1) | (m.y > 3))
    assert type(c.expression) is tq.OrOp


# ---------------------------------------------------------------- dispatch safety

@pytest.mark.parametrize("table", [EXPRESSION_TABLE, CONDITION_TABLE], ids=["expr", "cond"])
def test_no_registered_class_derives_from_another_in_its_table(table):
    assert len(set(table)) == len(table)
    related = [(a.__name__, b.__name__) for a, b in itertools.permutations(table, 2)
               if issubclass(a, b)]
    assert related == []


def test_no_class_belongs_to_both_tables():
    crossing = [(a.__name__, b.__name__)
                for a, b in itertools.product(EXPRESSION_TABLE, CONDITION_TABLE)
                if issubclass(a, b) or issubclass(b, a)]
    assert crossing == []
    assert not issubclass(tq.Condition, tq.Expr) and not issubclass(tq.Expr, tq.Condition)
    assert all(issubclass(c, tq.Expr) for c in EXPRESSION_TABLE)
    assert all(issubclass(c, tq.Condition) for c in CONDITION_TABLE[1:])
    assert not issubclass(tq.Range, (tq.Expr, tq.Condition))


@pytest.mark.parametrize("cls", EXPRESSION_TABLE[:] + CONDITION_TABLE[1:] + [
    tq.Range, tq.Problem, tq.Constraint, tq.CustomPenaltyTerm])
def test_class_text_is_the_ordinary_form(cls):
    assert str(cls) == f"<class '{cls.__module__}.{cls.__name__}'>"
    assert format(cls, "") == str(cls)
    assert cls.__module__.startswith("toramic.")
    assert cls.__qualname__ == cls.__name__


# ---------------------------------------------------------------- records

def test_evaluation_keyword_forms():
    tables = dict(objective=np.array([1.0]), constraint_violations={"c": [0.0]},
                  constraint_forall={"c": np.array([[0]])}, constraint_values=[{"c": np.array([0.0])}])
    penalty = {"p": [2.0]}
    energy = np.array([-3.0])

    plain = tq.Evaluation(**tables, penalty=penalty)
    with_energy = tq.Evaluation(energy=energy, **tables, penalty=penalty)
    optimal = tq.Evaluation(**tables)

    assert plain.energy is None and plain.penalty is penalty
    assert with_energy.energy is energy and with_energy.objective is tables["objective"]
    assert optimal.penalty == {}
    with pytest.raises(TypeError):
        tq.Evaluation(objective=[1.0])
    with pytest.raises(TypeError):
        tq.Evaluation(None, [1.0], {}, {}, [])


def test_sample_set_fields_are_assignable():
    record = tq.Record(solution=[{"x": {(0,): 1}}], num_occurrences=[1])
    evaluation = tq.Evaluation(objective=[0.0], constraint_violations={},
                               constraint_forall={}, constraint_values=[{}])
    timing = tq.MeasuringTime()
    sample_set = tq.SampleSet(record=record, evaluation=evaluation, measuring_time=timing)
    assert (sample_set.record, sample_set.evaluation, sample_set.measuring_time) == \
        (record, evaluation, timing)

    new_record = tq.Record(solution=record.solution, num_occurrences=[3])
    sample_set.record = new_record
    sample_set.evaluation = tq.Evaluation(energy=[1.0], objective=[0.0], constraint_violations={},
                                          constraint_forall={}, constraint_values=[{}], penalty={})
    assert sample_set.record is new_record and sample_set.evaluation.energy == [1.0]
    with pytest.raises(TypeError):
        tq.Record([], [])
