import enum
import math

import pytest

from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable,
    MonadicOperator,
    MultipleOperator,
    MultipleOpeKind,
    Number,
    SubstitutableExpr,
    Subscript,
    UnaryOpeKind,
)
from toramic_transpiler.exceptions import SubstituteError

from node_stubs import Poly

CEIL, FLOOR, ROUND, ABS, LN, LOG10, LOG2 = UnaryOpeKind


def test_kinds_and_class():
    assert issubclass(UnaryOpeKind, enum.Enum)
    assert [(k.name, k.value) for k in UnaryOpeKind] == [
        ("CEIL", 1), ("FLOOR", 2), ("ROUND", 3), ("ABS", 4), ("LN", 5), ("LOG10", 6), ("LOG2", 7)]
    assert MonadicOperator.__bases__ == (SubstitutableExpr,)
    assert [n for n in vars(MonadicOperator) if not n.startswith("__") or n in ("__init__", "__str__")] \
        == ["__init__", "operation", "extract", "_substitute", "__str__"]
    operand = Number(1)
    node = MonadicOperator(kind=LN, operand=operand)
    assert list(vars(node).items()) == [("operand", operand), ("kind", LN)]


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        (CEIL, 2.5, 3), (CEIL, -2.5, -2), (FLOOR, -2.5, -3), (FLOOR, 2, 2),
        (ROUND, 2.5, 2), (ROUND, 3.5, 4), (ROUND, -0.5, 0), (ROUND, 2.6, 3), (ROUND, -1.5, -2),
        (CEIL, 1e300, int(1e300)),  # exact, however large
        (ABS, -3, 3.0), (LN, 1, 0.0), (LN, math.e, 1.0), (LOG2, 8, 3.0), (LOG10, 1000, 3.0),
        (LN, float("inf"), float("inf")),
    ],
)
def test_operation(kind, value, expected):
    got = MonadicOperator(Number(0), kind).operation(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "kind, value, error, message",
    [
        (LN, 0, ValueError, "math domain error"),
        (LOG2, -1.0, ValueError, "math domain error"),
        (CEIL, float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (ROUND, float("-inf"), OverflowError, "cannot convert float infinity to integer"),
        (FLOOR, float("nan"), ValueError, "cannot convert float NaN to integer"),
        (ABS, "1", TypeError, "must be real number, not str"),
        (ABS, 1j, TypeError, "must be real number, not complex"),
        (5, 1.0, NotImplementedError, ""),
    ],
)
def test_operation_errors(kind, value, error, message):
    with pytest.raises(error) as info:
        MonadicOperator(Number(0), kind).operation(value)
    assert str(info.value) == message and type(info.value) is error


def test_substitute_gives_a_new_constant_polynomial(d, vm):
    operand = Poly("p", constant=-3)
    got = MonadicOperator(operand, ABS).substitute(vm, d)
    assert got == P({}, 3.0, 0) and type(got.constant) is float and type(got.order) is int
    assert got is not operand.last and operand.last == P({}, -3, 0)
    # terms whose coefficients are zero drop nothing and are allowed
    zero = Poly("z", {(0,): 0.0}, 2.5, 1)
    assert MonadicOperator(zero, CEIL).substitute(vm, d) == P({}, 3, 0)
    assert zero.last == P({(0,): 0.0}, 2.5, 1)


def test_decision_variables_are_refused_after_substitution(d, vm):
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    operand = MultipleOperator([Subscript(x, [Number(1)]), Number(0.5)], MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError) as info:
        MonadicOperator(operand, CEIL).substitute(vm, d)
    assert str(info.value) == "ceil((x[1.0]+0.5)) -> CEIL cannot take decision variables."
    assert info.value.__cause__ is None
    assert vm.var_map == {"x": {(1,): 0}}


def test_errors_pass_up_as_they_arrive(d, vm):
    # a math error passes every value node without their texts
    inner = MonadicOperator(Number(0), LN)
    node = MultipleOperator([Number(1), inner], MultipleOpeKind.ADD)
    with pytest.raises(ValueError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "math domain error"
    # a SubstituteError from the operand gets both texts
    with pytest.raises(SubstituteError) as info:
        MonadicOperator(MultipleOperator([Number(1)], 9), FLOOR).substitute(vm, d)
    assert str(info.value) == "floor(9(1.0)) -> 9(1.0) -> Unknown MultipleOpeKind"


@pytest.mark.parametrize(
    "kind, text",
    [(CEIL, "ceil(x)"), (FLOOR, "floor(x)"), (ROUND, "round(x)"), (ABS, "abs(x)"), (LN, "ln(x)"),
     (LOG10, "log10(x)"), (LOG2, "log2(x)"), (8, "8(x)")],
)

def test_texts(kind, text):
    assert str(MonadicOperator(Poly("x"), kind)) == text


def test_extract_is_pre_order():
    a = Poly("a")
    inner = MonadicOperator(a, ABS)
    node = MonadicOperator(inner, LN)
    assert node.extract(lambda n: True) == [node, inner, a]
    assert node.extract(lambda n: isinstance(n, Poly)) == [a]
    assert node.extract(lambda n: False) == []
