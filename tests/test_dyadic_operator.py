import enum
import math

import numpy as np
import pytest

from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute.substitutable_expr import (
    BinaryOpeKind,
    DecisionVariable,
    DyadicOperator,
    MultipleOperator,
    MultipleOpeKind,
    Number,
    Placeholder,
    SubstitutableExpr,
    Subscript,
)
from toramic_transpiler.exceptions import SubstituteError

from node_stubs import Poly

POW, MOD = BinaryOpeKind


def x_at(index):
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    return Subscript(x, [Number(index)])


def test_kinds_and_class():
    assert issubclass(BinaryOpeKind, enum.Enum)
    assert [(k.name, k.value) for k in BinaryOpeKind] == [("POW", 1), ("MOD", 2)]
    assert DyadicOperator.__bases__ == (SubstitutableExpr,)
    assert [n for n in vars(DyadicOperator) if not n.startswith("__") or n in ("__init__", "__str__")] \
        == ["__init__", "operation", "_substitute", "extract", "__str__"]
    assert DyadicOperator.operation.__annotations__["left"] == "float"
    a, b = Number(1), Number(2)
    node = DyadicOperator(kind=MOD, right=b, left=a)
    assert list(vars(node).items()) == [("left", a), ("right", b), ("kind", MOD)]


@pytest.mark.parametrize(
    "base, exponent, expected",
    [
        (P({}, 2.0, 0), 3.0, P({}, 8.0, 0)),
        (P({}, 4, 0), 0.5, P({}, 2.0, 0)),           # a constant base keeps any real exponent
        (P({}, 2, 0), -1, P({}, 0.5, 0)),
        (P({(0,): 1}, 1, 1), 2, P({(0,): 2, (0, 0): 1}, 1, 2)),
        (P({(0,): 1}, 1, 1), 2.0, P({(0,): 2, (0, 0): 1}, 1, 2)),
        (P({(0,): 2}, 0, 1), 1, P({(0,): 2}, 0, 1)),
        (P({(0,): 2}, 0, 1), 0, P({}, 1, 0)),
        (P({(0,): 2}, 0, 1), np.int64(2), P({(0,): 0, (0, 0): 4}, 0, 2)),
    ],
)
def test_power_raises_the_left_polynomial_in_place(d, vm, base, exponent, expected):
    left = Poly("a", base.coeff, base.constant, base.order)
    got = DyadicOperator(left, Poly("b", constant=exponent), POW).substitute(vm, d)
    assert got is left.last and got == expected


@pytest.mark.parametrize("exponent", [0.5, -1, 2.5, float("inf"), float("nan"), -0.5])
def test_power_of_terms_needs_a_whole_exponent_of_zero_or_more(d, vm, exponent):
    node = DyadicOperator(x_at(0), Poly("e", constant=exponent), POW)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == (f"(x[0.0] POW e) -> POW of decision variables needs a whole "
                               f"exponent of 0 or more, not {exponent}.")
    assert vm.var_map == {"x": {(0,): 0}}


def test_zero_terms_still_count_for_the_base_of_a_power(d, vm):
    # power() truncates the exponent of any polynomial with terms, so 4 ** 0.5
    # would become 1 here: refused instead
    node = DyadicOperator(Poly("z", {(0,): 0.0}, 4, 1), Number(0.5), POW)
    with pytest.raises(SubstituteError, match="needs a whole exponent"):
        node.substitute(vm, d)


def test_decision_variables_in_the_exponent_are_refused(d, vm):
    exponent = MultipleOperator([x_at(1), Number(2)], MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError) as info:
        DyadicOperator(Number(2), exponent, POW).substitute(vm, d)
    assert str(info.value) == "(2.0 POW (x[1.0]+2.0)) -> The exponent of POW cannot take decision variables."
    assert vm.var_map == {"x": {(1,): 0}}
    # zero terms drop nothing
    zero = Poly("z", {(0,): 0}, 3, 1)
    assert DyadicOperator(Number(2), zero, POW).substitute(vm, d) == P({}, 8.0, 0)


def test_an_exponent_that_is_no_real_number_passes_its_type_error(d, vm):
    left = Poly("a", {(0,): 1}, 0, 1)
    for base in (left, Number(2)):
        with pytest.raises(TypeError, match="must be real number, not complex"):
            DyadicOperator(base, Poly("c", constant=1j), POW).substitute(vm, d)
    assert left.last == P({(0,): 1}, 0, 1)


@pytest.mark.parametrize(
    "left, right, expected",
    [(7.0, 3.0, 1.0), (-7.0, 3.0, 2.0), (7.0, -3.0, -2.0), (7.5, 2.0, 1.5), (7, 3, 1), (-7, 3, 2)],
)
def test_modulo_is_floor_modulo_of_the_constants(d, vm, left, right, expected):
    a = Poly("a", constant=left)
    got = DyadicOperator(a, Poly("b", constant=right), MOD).substitute(vm, d)
    assert got == P({}, expected, 0) and type(got.constant) is type(expected)
    assert got is not a.last


def test_modulo_errors(d, vm):
    with pytest.raises(ZeroDivisionError):
        DyadicOperator(Number(1), Number(0), MOD).substitute(vm, d)
    for left, right, text in [(x_at(2), Number(3), "(x[2.0] MOD 3.0)"),
                              (Number(3), x_at(2), "(3.0 MOD x[2.0])")]:
        with pytest.raises(SubstituteError) as info:
            DyadicOperator(left, right, MOD).substitute(vm, d)
        assert str(info.value) == f"{text} -> MOD cannot take decision variables."
    assert vm.var_map == {"x": {(2,): 0}}
    zero = Poly("z", {(0,): 0.0}, 7, 1)
    assert DyadicOperator(zero, Number(4), MOD).substitute(vm, d) == P({}, 3.0, 0)


def test_unknown_kind_fails_after_both_operands(d, vm):
    log = []
    node = DyadicOperator(Poly("a", log=log), Poly("b", log=log), 9)
    assert str(node) == "(a 9 b)"
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "(a 9 b) -> Unknown BinaryOpeKind"
    assert log == ["a", "b"]


def test_a_failing_left_operand_stops_before_the_right(d, vm):
    log = []
    node = DyadicOperator(Placeholder("p", 0), Poly("b", log=log), POW)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "(p POW b) -> p -> KeyError: 'p'"
    assert log == []


@pytest.mark.parametrize(
    "kind, left, right, expected",
    [(MOD, -7.0, 3.0, -1.0), (MOD, 7, 3, 1.0), (POW, 2.0, 3.0, 8.0), (POW, 4, 0.5, 2.0),
     (POW, -8.0, 1 / 3, complex(1.0, math.sqrt(3)))],
)

def test_operation(kind, left, right, expected):
    got = DyadicOperator(Number(0), Number(0), kind).operation(left, right)
    assert type(got) is type(expected) and got == pytest.approx(expected)


def test_operation_edge_cases():
    assert math.isnan(DyadicOperator(Number(0), Number(0), MOD).operation(5.0, 0.0))
    with pytest.raises(TypeError, match="must be real number, not str"):
        DyadicOperator(Number(0), Number(0), 5).operation(1.0, "2")
    with pytest.raises(NotImplementedError) as info:
        DyadicOperator(Number(0), Number(0), 5).operation(1.0, 2.0)
    assert info.value.args == ()


def test_texts_and_extract():
    a, b = Poly("a"), Poly("b")
    assert str(DyadicOperator(Placeholder("x", 0), Number(2), POW)) == "(x POW 2.0)"
    inner = DyadicOperator(a, b, MOD)
    node = DyadicOperator(inner, a, POW)
    assert str(node) == "((a MOD b) POW a)"
    assert node.extract(lambda n: True) == [node, inner, a, b, a]
    assert node.extract(lambda n: isinstance(n, Poly)) == [a, b, a]
    assert node.extract(lambda n: False) == []
