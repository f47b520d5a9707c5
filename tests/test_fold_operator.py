import enum

import pytest

import toramic_transpiler.core.substitute.substitutable_expr.fold_operator as fold_operator
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable,
    Element,
    FoldOperator,
    MultipleOperator,
    MultipleOpeKind,
    Number,
    Placeholder,
    ReductionOpeKind,
    SubstitutableCondition,
    SubstitutableExpr,
    Subscript,
    TrueCondition,
)
from toramic_transpiler.exceptions import SubstituteError

SUM, PROD = ReductionOpeKind
ADD, MUL = MultipleOpeKind.ADD, MultipleOpeKind.MUL


class Probe(SubstitutableExpr):
    """A constant node that records the value of `name` at each substitution."""

    def __init__(self, value=1, name="i"):
        self.value, self.name, self.seen = value, name, []

    def _substitute(self, var_map, problem_data):
        self.seen.append(problem_data.indices[self.name])
        return P({}, self.value, 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return "probe"


class Admit(SubstitutableCondition):
    """True for the values of `name` in `admitted`; records each value tested."""

    def __init__(self, admitted, name="i"):
        self.admitted, self.name, self.seen = admitted, name, []

    def _substitute(self, var_map, problem_data):
        value = problem_data.indices[self.name]
        self.seen.append(value)
        if isinstance(self.admitted, Exception):
            raise self.admitted
        return value in self.admitted

    def extract_expr(self, check):
        return []

    def __str__(self):
        return "admit"


def elem(name, start, end):
    return Element(name, start=Number(start), end=Number(end))


def test_kinds_and_class():
    assert issubclass(ReductionOpeKind, enum.Enum)
    assert [(k.name, k.value) for k in ReductionOpeKind] == [("SUM", 1), ("PROD", 2)]
    assert FoldOperator.__bases__ == (SubstitutableExpr,)
    assert FoldOperator.__module__ == fold_operator.__name__
    assert [n for n in vars(FoldOperator) if not n.startswith("__") or n in ("__init__", "__str__")] \
        == ["__init__", "_substitute", "extract", "__str__"]
    assert FoldOperator.__init__.__annotations__ == {
        "index": "Element", "condition": "SubstitutableCondition", "operand": "SubstitutableExpr",
        "kind": "ReductionOpeKind", "return": "None"}
    i, c, o = elem("i", 0, 1), TrueCondition(), Number(1)
    node = FoldOperator(kind=SUM, operand=o, condition=c, index=i)
    assert list(vars(node).items()) == [("index", i), ("condition", c), ("operand", o), ("kind", SUM)]
    # nothing is tested at construction
    assert vars(FoldOperator(1, 2, 3, 4)) == {"index": 1, "condition": 2, "operand": 3, "kind": 4}


@pytest.mark.parametrize(
    "kind, start, end, admitted, expected, values",
    [
        (SUM, 0, 3, None, 6.0, [0, 1, 2]),      # the end is excluded
        (PROD, 0, 3, None, 8.0, [0, 1, 2]),
        (SUM, 0, 2.9, None, 4.0, [0, 1]),       # ends truncate toward zero
        (SUM, -1.5, 1, None, 4.0, [-1, 0]),
        (SUM, 0, 4, {1, 2}, 4.0, [1, 2]),       # the binding is written before the test
        (SUM, 0, 3, set(), 0, []),
        (PROD, 0, 3, set(), 1, []),
        (SUM, 3, 3, None, 0, []),
        (PROD, 3, 1, None, 1, []),
    ],
)
def test_fold_over_constants(d, vm, kind, start, end, admitted, expected, values):
    operand = Probe(2.0)
    condition = TrueCondition() if admitted is None else Admit(admitted)
    got = FoldOperator(elem("i", start, end), condition, operand, kind).substitute(vm, d)
    assert got == P({}, expected, 0) and type(got.constant) is type(expected)
    assert type(got.order) is int
    assert operand.seen == values
    assert d.indices == {}  # the element is bound only while the fold runs
    if admitted is not None:
        assert condition.seen == list(range(start, end))


def test_fold_over_variables_registers_them_in_order(d, vm):
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    i = elem("i", 0, 3)
    total = FoldOperator(i, TrueCondition(), Subscript(x, [i]), SUM).substitute(vm, d)
    assert total == P({(0,): 1, (1,): 1, (2,): 1}, 0, 1)
    assert list(vm.var_map["x"].items()) == [((0,), 0), ((1,), 1), ((2,), 2)]
    product = FoldOperator(i, TrueCondition(), Subscript(x, [i]), PROD).substitute(vm, d)
    assert product == P({(0, 1, 2): 1}, 0, 3)


def test_weighted_and_triangular_sums(vm):
    # sum_i c[i] * x[i] and sum_i sum_{j < i} x[i, j]: inner ranges read outer elements
    d = ProblemData({"c": [2.0, 3.0, 5.0]}, {}, ["c"])
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    y = DecisionVariable.create_binaryvar("y", (Number(3), Number(3)))
    i = elem("i", 0, 3)
    j = Element("j", start=Number(0), end=i)
    weighted = FoldOperator(
        i, TrueCondition(), MultipleOperator([Subscript(Placeholder("c", 1), [i]), Subscript(x, [i])], MUL),
        SUM)
    assert weighted.substitute(vm, d) == P({(0,): 2.0, (1,): 3.0, (2,): 5.0}, 0.0, 1)
    inner = FoldOperator(j, TrueCondition(), Subscript(y, [i, j]), SUM)
    triangle = FoldOperator(i, TrueCondition(), inner, SUM).substitute(vm, d)
    assert list(vm.var_map["y"]) == [(1, 0), (2, 0), (2, 1)]
    assert triangle == P({(3,): 1, (4,): 1, (5,): 1}, 0, 1)
    # nothing stays bound once the folds are done
    assert d.indices == {}


def test_unknown_kind_visits_no_value(d, vm):
    start, operand, condition = Probe(0, name="k"), Probe(), Admit({0})
    d.indices["k"] = 0
    node = FoldOperator(Element("i", start=start, end=Number(3)), condition, operand, 7)
    assert str(node) == "7_{i}(probe)"
    got = node.substitute(vm, d)
    assert got == P({}, 0, 0) and type(got.constant) is int
    assert start.seen == [0]  # the range is still taken first
    assert operand.seen == condition.seen == [] and d.indices == {"k": 0}


def test_a_fold_gives_back_an_outer_binding_of_its_name(d, vm):
    # sum_i (sum_i 1 + i): the inner fold over the same name must not leak its
    # last value into the rest of the outer operand
    i_outer, i_inner = elem("i", 0, 3), elem("i", 0, 5)
    after = Probe()
    inner = FoldOperator(i_inner, TrueCondition(), Number(1), SUM)
    outer = FoldOperator(i_outer, TrueCondition(), MultipleOperator([inner, i_outer, after], ADD), SUM)
    assert outer.substitute(vm, d) == P({}, 3 * 5.0 + 0 + 1 + 2 + 3, 0)
    assert after.seen == [0, 1, 2]
    assert d.indices == {}  # unbound before: unbound after
    # a binding made by a forall is restored too, in place
    d.indices.clear()
    d.indices.update({"i": 7, "k": 1})
    assert inner.substitute(vm, d) == P({}, 5.0, 0)
    assert list(d.indices.items()) == [("i", 7), ("k", 1)]


def test_folds_over_other_names_do_not_disturb_each_other(d, vm):
    seen = Probe(name="i")
    inner = FoldOperator(elem("j", 0, 2), TrueCondition(), Probe(name="i"), SUM)
    outer = FoldOperator(elem("i", 0, 2), TrueCondition(), MultipleOperator([inner, seen], ADD), SUM)
    outer.substitute(vm, d)
    assert inner.operand.seen == [0, 0, 1, 1] and seen.seen == [0, 1]


def test_texts_and_extract():
    i = elem("i", 0, 3)
    x = Placeholder("x", 1)
    assert str(FoldOperator(i, TrueCondition(), x[i], SUM)) == "sum_{i}(x[i])"
    assert str(FoldOperator(i, TrueCondition(), x[i], PROD)) == "prod_{i}(x[i])"
    start, end, operand = Probe(0), Probe(3), Probe()
    j = Element("j", start=start, end=end)

    class Cond(SubstitutableCondition):
        def extract_expr(self, check):
            return [n for n in (start, operand) if check(n)]

    node = FoldOperator(j, Cond(), operand, SUM)
    assert node.extract(lambda n: True) == [node, j, start, end, start, operand, operand]
    assert node.extract(lambda n: isinstance(n, Probe)) == [start, end, start, operand, operand]
    assert node.extract(lambda n: False) == []


def test_a_failing_condition_is_chained_and_its_binding_is_given_back(d, vm):
    d.indices["i"] = 9
    node = FoldOperator(elem("i", 0, 3), Admit(ValueError("bad")), Probe(), SUM)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "sum_{i}(probe) -> admit -> bad"
    assert info.value.__cause__ is None
    assert str(info.value.__context__) == "admit -> bad"
    assert d.indices == {"i": 9}


def test_operand_and_range_failures(d, vm):
    # a SubstituteError gets each node's text; other errors pass unchanged
    x = Placeholder("x", 1)
    i = elem("i", 0, 2)
    with pytest.raises(SubstituteError) as info:
        FoldOperator(i, TrueCondition(), x[i], SUM).substitute(vm, d)
    assert str(info.value) == "sum_{i}(x[i]) -> x[i] -> KeyError: 'x'"
    with pytest.raises(SubstituteError) as info:
        FoldOperator(i, TrueCondition(), elem("j", 0, 1), SUM).substitute(vm, d)
    assert str(info.value) == (
        "sum_{i}(j) -> j -> Element `j` is used outside every sum and forall that runs over it.")
    assert d.indices == {}
    # the range fails before anything is bound
    d.indices.clear()
    for end, error, message in [
        (Placeholder("n", 0), SubstituteError, "sum_{i}(probe) -> n -> KeyError: 'n'"),
        (Number(float("inf")), OverflowError, "cannot convert float infinity to integer"),
    ]:
        node = FoldOperator(Element("i", start=Number(0), end=end), TrueCondition(), Probe(), SUM)
        with pytest.raises(error) as info:
            node.substitute(vm, d)
        assert str(info.value) == message and d.indices == {}
