import typing

import pytest

import toramic_transpiler.core.substitute.substitutable_expr as subs_expr
import toramic_transpiler.core.substitute.substitutable_expr.expression as expression
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute.substitutable_expr import (
    MultipleOperator,
    MultipleOpeKind,
    Number,
    SubstitutableCondition,
    SubstitutableExpr,
    TrueCondition,
)
from toramic_transpiler.exceptions import SubstituteError

ADD, MUL = MultipleOpeKind.ADD, MultipleOpeKind.MUL


class Leaf(SubstitutableExpr):
    """A value node with a given text whose substitution raises `error`."""

    def __init__(self, text, error=None):
        self.text, self.error = text, error

    def _substitute(self, var_map, problem_data):
        if self.error is not None:
            raise self.error
        return SubstitutedExpression({}, 0, 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.text


class Wrapper(SubstitutableExpr):
    """A value node over one child (value node or condition)."""

    def __init__(self, text, child):
        self.text, self.child = text, child

    def _substitute(self, var_map, problem_data):
        self.child.substitute(var_map, problem_data)
        return SubstitutedExpression({}, 0, 0)

    def __str__(self):
        return self.text


class Cond(SubstitutableCondition):
    def __init__(self, text, child):
        self.text, self.child = text, child

    def _substitute(self, var_map, problem_data):
        self.child.substitute(var_map, problem_data)
        return True

    def __str__(self):
        return self.text


def test_classes():
    module = "toramic_transpiler.core.substitute.substitutable_expr.expression"
    for cls, bases in [(SubstitutableExpr, (object,)), (Number, (SubstitutableExpr,)),
                       (SubstitutableCondition, (object,)),
                       (TrueCondition, (SubstitutableCondition,))]:
        assert cls.__bases__ == bases
        assert cls.__module__ == module
    own = lambda cls: [n for n in vars(cls) if n not in (
        "__module__", "__qualname__", "__dict__", "__weakref__", "__doc__")]
    assert own(SubstitutableExpr) == ["substitute", "_substitute", "extract",
                                      "extract_type", "__sub__"]
    assert own(Number) == ["__init__", "_substitute", "extract", "__str__"]
    assert own(SubstitutableCondition) == ["_substitute", "extract_expr", "substitute"]
    assert own(TrueCondition) == ["__init__", "_substitute", "extract_expr"]
    assert not issubclass(SubstitutableCondition, SubstitutableExpr)
    assert SubstitutableExpr.extract_type.__qualname__ == "SubstitutableExpr.extract_type"
    assert SubstitutableExpr.extract_type.__annotations__ == {
        "expr_type": "typ.Type[ExprType]",
        "check": "typ.Optional[typ.Callable[[ExprType], bool]]",
        "return": "list[ExprType]"}
    assert SubstitutableExpr.substitute.__annotations__ == {
        "var_map": "IndexMap", "problem_data": "ProblemData",
        "return": "SubstitutedExpression"}
    assert SubstitutableCondition.substitute.__annotations__["return"] == "bool"
    assert Number.__init__.__annotations__ == {"value": "float", "return": "None"}
    assert SubstitutableExpr.__sub__.__annotations__ == {
        "other": "'SubstitutableExpr'", "return": "'SubstitutableExpr'"}
    # nodes keep identity semantics and the default text
    n = Number(1)
    assert n != Number(1) and hash(n) == object.__hash__(n)
    node = SubstitutableExpr()
    assert str(node).startswith(
        "<toramic_transpiler.core.substitute.substitutable_expr.expression."
        "SubstitutableExpr object at 0x")


def test_expr_type():
    t = expression.ExprType
    assert isinstance(t, typing.TypeVar)
    assert t.__name__ == "ExprType"
    assert t.__bound__ == typing.ForwardRef("SubstitutableExpr")


@pytest.mark.parametrize(
    "given, value, text",
    [(-1, -1.0, "-1.0"), (3, 3.0, "3.0"), (True, 1.0, "1.0"), (0.1, 0.1, "0.1"),
     (10**16, 1e16, "1e+16"), (1e-05, 1e-05, "1e-05"), (float("-inf"), float("-inf"), "-inf")],
)
def test_number(given, value, text):
    n = Number(given)
    assert type(n.value) is float and n.value == value
    assert str(n) == text


def test_number_refuses_what_is_no_number():
    with pytest.raises(TypeError, match="must be real number, not str"):
        Number("1")


def test_number_substitutes_to_a_new_constant_polynomial_each_time():
    n = Number(2.5)
    first, second = n.substitute(None, None), n._substitute(var_map=None, problem_data=None)
    assert first == second == SubstitutedExpression({}, 2.5, 0)
    assert first is not second and first.coeff is not second.coeff
    assert type(first.order) is int
    first.add(SubstitutedExpression({(0,): 1.0}, 1.0, 1))
    assert second == SubstitutedExpression({}, 2.5, 0) and n.value == 2.5


def test_number_and_true_condition_searches():
    n = Number(1)
    assert n.extract(lambda node: False) == []
    assert n.extract_type(Number) == [n]
    assert n.extract_type(Number, lambda node: False) == []
    assert n.extract_type(TrueCondition) == []
    t = TrueCondition()
    assert t.substitute(None, None) is True
    assert t.extract_expr(pytest.fail) == []


def test_extract_type_calls_check_only_for_instances():
    a, b = Leaf("a"), Number(1)
    tree = MultipleOperator([a, b, MultipleOperator([b], MUL)], ADD)
    seen = []
    found = tree.extract_type(Number, lambda node: seen.append(node) or True)
    assert found == [b, b] and seen == [b, b]
    assert tree.extract_type(MultipleOperator) == [tree, tree.operands[2]]
    assert tree.extract_type(SubstitutableExpr, lambda node: node is a) == [a]


@pytest.mark.parametrize("result, error", [((), "Expected list, got tuple"), (None, None)])
def test_extract_type_tests_the_result_as_a_list(result, error):
    class Odd(Leaf):
        def extract(self, check):
            return result

    if error is None:
        assert Odd("o").extract_type(Leaf) is None
    else:
        with pytest.raises(TypeError, match=error):
            Odd("o").extract_type(Leaf)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: SubstitutableExpr().substitute(None, None), NotImplementedError,
         "substitute is not implemented for SubstitutableExpr"),
        (lambda: SubstitutableExpr().extract(bool), NotImplementedError,
         "extract is not implemented for SubstitutableExpr"),
        (lambda: Wrapper("w", None).extract(bool), NotImplementedError,
         "extract is not implemented for Wrapper"),
        (lambda: SubstitutableCondition().extract_expr(bool), NotImplementedError,
         "extract_expr is not implemented for SubstitutableCondition"),
    ],
)
def test_missing_hooks(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


def test_a_condition_without_hook_wraps_the_not_implemented_error():
    node = SubstitutableCondition()
    with pytest.raises(SubstituteError) as info:
        node.substitute(None, None)
    assert str(info.value) == f"{node} -> substitute is not implemented for SubstitutableCondition"
    assert type(info.value.__context__) is NotImplementedError


def test_value_nodes_chain_substitute_errors_without_cause():
    class SubError(SubstituteError):
        pass

    inner = SubError("M")
    tree = Wrapper("T1", Wrapper("T2", Leaf("leaf", inner)))
    with pytest.raises(SubstituteError) as info:
        tree.substitute(None, None)
    err = info.value
    assert type(err) is SubstituteError
    assert str(err) == "T1 -> T2 -> leaf -> M"
    assert err.__cause__ is None and not err.__suppress_context__
    middle = err.__context__
    assert str(middle) == "T2 -> leaf -> M" and middle.__cause__ is None
    assert str(middle.__context__) == "leaf -> M"
    assert middle.__context__.__context__ is inner


@pytest.mark.parametrize("error", [KeyError("k"), TypeError("t"), NotImplementedError()])
def test_other_errors_pass_value_nodes_unchanged(error):
    with pytest.raises(type(error)) as info:
        Wrapper("T1", Leaf("leaf", error)).substitute(None, None)
    assert info.value is error


def test_a_condition_wraps_every_exception_and_value_nodes_above_add_their_text():
    tree = Wrapper("outer", Cond("cond", Wrapper("inner", Leaf("leaf", KeyError("k")))))
    with pytest.raises(SubstituteError) as info:
        tree.substitute(None, None)
    assert str(info.value) == "outer -> cond -> 'k'"
    assert type(info.value.__context__.__context__) is KeyError
    assert info.value.__context__.__cause__ is None


def test_a_condition_lets_errors_outside_exception_pass():
    class Stop(BaseException):
        pass

    stop = Stop()
    with pytest.raises(Stop) as info:
        Cond("cond", Leaf("leaf", stop)).substitute(None, None)
    assert info.value is stop


def test_subtraction_builds_one_flat_sum():
    x, y, z = Leaf("x"), Leaf("y"), Leaf("z")
    d = x - y
    assert type(d) is MultipleOperator and d.kind is ADD
    assert d.operands[0] is x
    term = d.operands[1]
    assert term.kind is MUL and type(term.operands[0]) is Number
    assert term.operands[0].value == -1.0 and term.operands[1] is y
    assert str(d) == "(x+(-1.0*y))"
    e = d - z
    assert str(e) == "(x+(-1.0*y)+(-1.0*z))" and str(d) == "(x+(-1.0*y))"
    assert e.operands[:2] == d.operands and e.operands is not d.operands
    # the right side is never flattened, a product on the left is not a sum
    assert str(x - (y - z)) == "(x+(-1.0*(y+(-1.0*z))))"
    prod = MultipleOperator([x, y], MUL)
    assert (prod - z).operands[0] is prod
    twice = x - x
    assert twice.operands[0] is x and twice.operands[1].operands[1] is x
    assert (x - 3).operands[1].operands[1] == 3
    with pytest.raises(TypeError, match="unsupported operand"):
        3 - x
    with pytest.raises(TypeError, match="unsupported operand"):
        x + y


def test_difference_substitutes_to_left_minus_right():
    d = Number(5) - Number(2)
    assert d.substitute(None, None) == SubstitutedExpression({}, 3.0, 0)
    conditions = SubstitutableCondition()
    with pytest.raises(TypeError):
        conditions - Number(1)


def test_polynomials_are_built_through_a_replaced_initialiser(monkeypatch):
    # The direct construction holds only while the class is unchanged, also
    # after it has been taken many times.
    vm, data = IndexMap({}, 0, {}, {}), ProblemData({}, {}, [])
    expected = SubstitutedExpression({}, 2.0, 0)
    for _ in range(3):
        assert Number(2).substitute(vm, data) == expected
    calls = []
    original = SubstitutedExpression.__init__

    def spy(self, **kwargs):
        calls.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(SubstitutedExpression, "__init__", spy)
    assert Number(2).substitute(vm, data) == expected
    assert calls == [{"coeff": {}, "constant": 2.0, "order": 0}]
    monkeypatch.undo()
    assert Number(2).substitute(vm, data) == expected
    assert len(calls) == 1
