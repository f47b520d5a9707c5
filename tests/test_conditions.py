import enum

import pytest

import toramic_transpiler.core.substitute.substitutable_expr.conditions as conditions
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute.substitutable_expr import (
    CompareCondition,
    ConditionOperator,
    ConditionOperatorKind,
    ConstraintCondition,
    ConstraintKind,
    DecisionVariable,
    Element,
    Number,
    OtherConstraintCondition,
    OtherConstraintKind,
    Placeholder,
    SubstitutableCondition,
    SubstitutableExpr,
)
from toramic_transpiler.exceptions import SubstituteError

EQ, LE = ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL
NE, LT = OtherConstraintKind.NOTEQUAL, OtherConstraintKind.LESSTHAN
AND, OR, XOR = ConditionOperatorKind.AND, ConditionOperatorKind.OR, ConditionOperatorKind.XOR


class Const(SubstitutableExpr):
    """A constant node that logs its substitution."""

    def __init__(self, value, log=None, text=None):
        self.value, self.log, self.text = value, log, text

    def _substitute(self, var_map, problem_data):
        if self.log is not None:
            self.log.append(self.text)
        return P({}, self.value, 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.text or str(self.value)


class Term(SubstitutableCondition):
    """A condition giving `result` (raising it when it is an exception)."""

    def __init__(self, text, result, log):
        self.text, self.result, self.log = text, result, log

    def _substitute(self, var_map, problem_data):
        self.log.append(self.text)
        if isinstance(self.result, Exception):
            raise self.result
        return self.result

    def extract_expr(self, check):
        return [Const(self.text)]

    def __str__(self):
        return self.text


def test_classes_and_kinds():
    assert CompareCondition.__bases__ == (SubstitutableCondition,)
    assert ConstraintCondition.__bases__ == (CompareCondition,)
    assert OtherConstraintCondition.__bases__ == (CompareCondition,)
    assert ConditionOperator.__bases__ == (SubstitutableCondition,)
    for kinds, members in [(ConstraintKind, ["EQUAL", "LESSTHANEQUAL"]),
                           (OtherConstraintKind, ["NOTEQUAL", "LESSTHAN"]),
                           (ConditionOperatorKind, ["AND", "OR", "XOR"])]:
        assert issubclass(kinds, enum.Enum) and not issubclass(kinds, int)
        assert [(k.name, k.value) for k in kinds] == [(n, v + 1) for v, n in enumerate(members)]
        assert kinds.__module__ == conditions.__name__
    assert EQ != NE and EQ != 1
    assert ConditionOperator.__init__.__annotations__ == {
        "terms": "list[SubstitutableCondition]", "kind": "ConditionOperatorKind",
        "return": "None"}
    left, right = Const(1), Const(2)
    c = ConstraintCondition(left, right, kind=EQ)
    assert list(vars(c)) == ["kind", "left", "right"]
    assert (c.left, c.right, c.kind) == (left, right, EQ)
    terms = []
    op = ConditionOperator(terms, kind=AND)
    assert op.terms is terms and list(vars(op)) == ["terms", "kind"]
    with pytest.raises(TypeError) as info:
        ConditionOperator((), AND)
    assert str(info.value) == "Argument 'terms' has incorrect type (expected list, got tuple)"


@pytest.mark.parametrize(
    "cls, kind, left, right, expected, text",
    [
        (ConstraintCondition, EQ, 3, 3.0, True, "(3 == 3.0)"),
        (ConstraintCondition, LE, 3, 3.0, True, "(3 <= 3.0)"),
        (OtherConstraintCondition, NE, 3, 3.0, False, "(3 != 3.0)"),
        (OtherConstraintCondition, LT, 3, 3.0, False, "(3 < 3.0)"),
        (ConstraintCondition, EQ, 1, 2, False, "(1 == 2)"),
        (ConstraintCondition, LE, 1, 2, True, "(1 <= 2)"),
        (OtherConstraintCondition, NE, 1, 2, True, "(1 != 2)"),
        (OtherConstraintCondition, LT, 2, 1, False, "(2 < 1)"),
    ],
)
def test_comparisons(d, vm, cls, kind, left, right, expected, text):
    node = cls(Const(left), Const(right), kind=kind)
    assert node.substitute(vm, d) is expected
    assert str(node) == text


def test_sides_with_decision_variables_are_refused_after_both_are_substituted(d, vm):
    # comparing the constants alone would read an unassigned variable as 0
    x, y = DecisionVariable.create_binaryvar("x", ()), DecisionVariable.create_binaryvar("y", ())
    for node in [ConstraintCondition(x, Number(0), EQ), OtherConstraintCondition(Number(0), y, LT)]:
        with pytest.raises(SubstituteError) as info:
            node.substitute(vm, d)
        assert str(info.value) == f"{node} -> A comparison cannot take decision variables."
    assert vm.var_map == {"x": {(): 0}, "y": {(): 1}}
    # a fixed variable is a constant, and terms that cancel drop nothing
    fixed = ProblemData({}, {"x": {(): 1}}, [])
    assert ConstraintCondition(x, Number(1), EQ).substitute(vm, fixed) is True
    assert ConstraintCondition(y - y, Number(0), EQ).substitute(vm, d) is True
    i = Element("i", Number(0), Number(3))
    assert str(ConstraintCondition(i, Number(3), LE)) == "(i <= 3.0)"


def test_extract_expr(d):
    n, p = Number(1), Placeholder("p", 0)
    assert ConstraintCondition(n, p, EQ).extract_expr(lambda node: True) == [n, p]
    assert OtherConstraintCondition(n, n, LT).extract_expr(lambda node: True) == [n, n]
    assert ConstraintCondition(n, p, EQ).extract_expr(lambda node: node is p) == [p]


def test_a_failing_left_side_stops_the_comparison(vm):
    log = []
    d = ProblemData({}, {}, [])
    node = ConstraintCondition(Placeholder("a", 0), Const(1, log, "r"), EQ)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "(a == r) -> a -> KeyError: 'a'"
    assert log == []


@pytest.mark.parametrize(
    "cls, kind, text, message",
    [(ConstraintCondition, NE, "(l NOTEQUAL r)" , "Unknown ConstraintKind"),
     (OtherConstraintCondition, 7, "(l 7 r)", "Unknown OtherConstraintKind")],
)
def test_a_kind_that_is_no_member(d, vm, cls, kind, text, message):
    log = []
    node = cls(Const(0, log, "l"), Const(0, log, "r"), kind=kind)
    assert str(node).replace("OtherConstraintKind.", "") == text
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == f"{node} -> {message}"
    assert log == ["l", "r"]


@pytest.mark.parametrize(
    "kind, results, expected, substituted",
    [
        (AND, [], True, []),
        (OR, [], False, []),
        (XOR, [], False, []),
        (AND, [True, 1, "y"], True, ["t0", "t1", "t2"]),
        (AND, [0, KeyError("x")], False, ["t0"]),
        (OR, [1, KeyError("x")], True, ["t0"]),
        (OR, [0, [], None], False, ["t0", "t1", "t2"]),
        (XOR, [True, True, True], True, ["t0", "t1", "t2"]),
        (XOR, [True, False, True], False, ["t0", "t1", "t2"]),
        (XOR, [5], 5, ["t0"]),
    ],
)
def test_logical_operator(d, vm, kind, results, expected, substituted):
    log = []
    terms = [Term(f"t{i}", r, log) for i, r in enumerate(results)]
    got = ConditionOperator(terms, kind).substitute(vm, d)
    assert got == expected and type(got) is type(expected)
    assert log == substituted


def test_logical_operator_texts_and_errors(d, vm):
    log = []
    x, y, z = (Term(t, True, log) for t in "xyz")
    assert str(ConditionOperator([x, y, z], OR)) == "(x OR y OR z)"
    assert str(ConditionOperator([x, y], XOR)) == "(x XOR y)"
    assert str(ConditionOperator([x], AND)) == "(x)"
    assert str(ConditionOperator([], AND)) == "()"
    odd = ConditionOperator([x], "NAND")
    assert str(odd) == "(x)" and str(ConditionOperator([x, y], "NAND")) == "(x NAND y)"
    with pytest.raises(SubstituteError) as info:
        odd.substitute(vm, d)
    assert str(info.value) == "(x) -> Unknown ConditionOperatorKind" and log == []
    failing = Term("f", ValueError("bad"), log)
    with pytest.raises(SubstituteError) as info:
        ConditionOperator([x, failing, y], XOR).substitute(vm, d)
    assert str(info.value) == "(x XOR f XOR y) -> f -> bad"
    assert log == ["x", "f"]
    assert info.value.__cause__ is None


def test_logical_operator_extract_expr(d):
    log = []
    op = ConditionOperator([Term("a", True, log), Term("b", True, log)], AND)
    assert [str(n) for n in op.extract_expr(lambda node: True)] == ["a", "b"]
    assert ConditionOperator([], OR).extract_expr(pytest.fail) == []
    n = Number(2)
    inner = ConstraintCondition(n, n, EQ)
    assert ConditionOperator([inner, inner], OR).extract_expr(lambda node: True) == [n] * 4
