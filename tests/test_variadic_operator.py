import enum

import pytest

from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable,
    MultipleOperator,
    MultipleOpeKind,
    Number,
    Placeholder,
    SubstitutableExpr,
    Subscript,
)
from toramic_transpiler.exceptions import SubstituteError

from node_stubs import Poly

ADD, MUL, MAX, MIN = MultipleOpeKind


def test_kinds_and_class():
    assert issubclass(MultipleOpeKind, enum.Enum) and not issubclass(MultipleOpeKind, int)
    assert [k.name for k in MultipleOpeKind] == ["ADD", "MUL", "MAX", "MIN"]
    assert ADD.value == 1 and MultipleOpeKind(4) is MIN
    assert MultipleOperator.__bases__ == (SubstitutableExpr,)
    assert MultipleOperator.__doc__ is None
    assert [n for n in vars(MultipleOperator) if n not in ("__module__", "__qualname__", "__doc__")] \
        == ["__init__", "operation", "_substitute", "extract", "__str__"]
    assert MultipleOperator.operation.__annotations__ == {"values": "list[float]", "return": "float"}
    operands = []
    node = MultipleOperator(kind=MAX, operands=operands)
    assert node.operands is operands and list(vars(node)) == ["operands", "kind"]
    operands.append(Number(1))
    assert len(node.operands) == 1


@pytest.mark.parametrize("operands", [(), None])
def test_operands_must_be_a_list(operands):
    class MyList(list):
        pass

    for given in (operands, MyList()):
        with pytest.raises(TypeError) as info:
            MultipleOperator(given, ADD)
        assert str(info.value).startswith("Argument 'operands' has incorrect type (expected list")


@pytest.mark.parametrize(
    "kind, values, expected",
    [(ADD, [], 0), (MUL, [], 1), (ADD, [1, 2.5], 3.5), (MUL, [2, 3, 0.5], 3.0), (MUL, [2, 3], 6)],
)
def test_operation(kind, values, expected):
    got = MultipleOperator([], kind).operation(values)
    assert got == expected and type(got) is type(expected)


def test_operation_errors():
    for kind in (MAX, MIN):
        with pytest.raises(NotImplementedError) as info:
            MultipleOperator([], kind).operation([1])
        assert info.value.args == ()
    with pytest.raises(TypeError, match="Argument 'values' has incorrect type"):
        MultipleOperator([], ADD).operation((1,))


@pytest.mark.parametrize(
    "kind, expected", [(ADD, P({}, 0, 0)), (MUL, P({}, 1, 0)), (MAX, P({}, 0, 0)), (MIN, P({}, 0, 0))]
)
def test_empty_operators(d, vm, kind, expected):
    got = MultipleOperator([], kind).substitute(vm, d)
    assert got == expected and type(got.constant) is int and type(got.order) is int


def test_sum_and_product_fold_into_the_first_polynomial(d, vm):
    x, y, z = (Poly("x", {(0,): 1.0}, 1, 1), Poly("y", {(1,): 2.0}, 2, 1), Poly("z", {}, 3, 0))
    total = MultipleOperator([x, y, z], ADD).substitute(vm, d)
    assert total is x.last
    assert total == P({(0,): 1.0, (1,): 2.0}, 6, 1)
    assert y.last == P({(1,): 2.0}, 2, 1) and z.last == P({}, 3, 0)
    product = MultipleOperator([x, y], MUL).substitute(vm, d)
    assert product is x.last and product == P({(0,): 2.0, (1,): 2.0, (0, 1): 2.0}, 2, 2)
    for kind in (ADD, MUL):
        single = MultipleOperator([x], kind).substitute(vm, d)
        assert single is x.last and single == P({(0,): 1.0}, 1, 1)


@pytest.mark.parametrize(
    "kind, constants, expected",
    [(MAX, [1, 1.0], 1), (MAX, [1.0, 1], 1.0), (MIN, [2.0, 2], 2.0), (MIN, [3, -1, 5], -1),
     (MAX, [3, -1, 5], 5)],
)
def test_max_and_min_take_the_first_extreme_constant(d, vm, kind, constants, expected):
    operands = [Poly(f"p{i}", constant=c) for i, c in enumerate(constants)]
    got = MultipleOperator(operands, kind).substitute(vm, d)
    assert got == P({}, expected, 0) and type(got.constant) is type(expected)


def test_max_and_min_refuse_decision_variables_after_substituting_all(d, vm):
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    log = []
    node = MultipleOperator(
        [Subscript(x, [Number(0)]), Poly("c", constant=4, log=log), Subscript(x, [Number(2)])], MAX)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "MAX(x[0.0], c, x[2.0]) -> MAX cannot take decision variables."
    assert log == ["c"] and vm.var_map == {"x": {(0,): 0, (2,): 1}}
    # terms whose coefficients are all zero drop nothing
    zero = Poly("z", {(0,): 0.0}, 2, 1)
    assert MultipleOperator([zero, Number(1)], MIN).substitute(vm, d) == P({}, 1.0, 0)


def test_unknown_kind_fails_after_all_operands(d, vm):
    log = []
    node = MultipleOperator([Poly("a", log=log), Poly("b", log=log)], 9)
    assert str(node) == "9(a, b)"
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "9(a, b) -> Unknown MultipleOpeKind"
    assert log == ["a", "b"]


def test_a_failing_operand_stops_the_walk(vm):
    d = ProblemData({}, {}, [])
    log = []
    node = MultipleOperator(
        [Poly("a", log=log), MultipleOperator([Placeholder("p", 0)], MUL), Poly("b", log=log)], ADD)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == "(a+(p)+b) -> (p) -> p -> KeyError: 'p'"
    assert log == ["a"]


@pytest.mark.parametrize(
    "kind, texts, expected",
    [(ADD, "xyz", "(x+y+z)"), (MUL, "xy", "(x*y)"), (MAX, "xy", "MAX(x, y)"),
     (MIN, "x", "MIN(x)"), (ADD, "", "()"), (MUL, "", "()"), (MIN, "", "MIN()")],
)

def test_texts(kind, texts, expected):
    assert str(MultipleOperator([Poly(t) for t in texts], kind)) == expected


def test_extract_is_pre_order():
    a, b = Poly("a"), Poly("b")
    inner = MultipleOperator([b], MUL)
    node = MultipleOperator([a, inner, a], ADD)
    assert node.extract(lambda n: True) == [node, a, inner, b, a]
    assert node.extract(lambda n: isinstance(n, Poly)) == [a, b, a]
    assert MultipleOperator([], ADD).extract(lambda n: False) == []


def test_a_very_deep_tree_ends_in_recursion_error(d, vm):
    node = Number(1)
    for _ in range(200_000):
        node = MultipleOperator([node], ADD)
    with pytest.raises(RecursionError):
        node.substitute(vm, d)
    with pytest.raises(RecursionError):
        node.extract(lambda n: False)


def _instance_substitute(node):
    node.substitute = lambda var_map, problem_data: P({}, 5, 0)


def _instance_hook(node):
    node._substitute = lambda var_map, problem_data: P({}, 5, 0)


def _class_hook(node):
    type(node)._substitute = lambda self, var_map, problem_data: P({}, 5, 0)


def _class_substitute(node):
    type(node).substitute = lambda self, var_map, problem_data: P({}, 5, 0)


def _class_hook_property(node):
    type(node)._substitute = property(lambda self: lambda var_map, problem_data: P({}, 5, 0))


@pytest.mark.parametrize("change, expected", [
    (_instance_substitute, 7.0),
    (_instance_hook, 7.0),
    (_class_hook, 10),
    (_class_substitute, 10),
    (_class_hook_property, 10),
])
def test_operands_substitute_through_hooks_changed_after_use(d, vm, change, expected):
    # Operands are called directly only while their hooks are the ones seen
    # before: a change on the instance or on its class is followed.
    Own = type("Own", (Number,), {})
    nodes = [Own(2), Own(3)]
    sum_node = MultipleOperator(list(nodes), ADD)
    for _ in range(3):
        assert sum_node.substitute(vm, d) == P({}, 5.0, 0)
    change(nodes[1])
    assert sum_node.substitute(vm, d) == P({}, expected, 0)


def test_an_operand_without_substitute_is_not_called_through_its_hook(d, vm):
    class Bare:
        def _substitute(self, var_map, problem_data):
            return P({}, 1, 0)

    with pytest.raises(AttributeError, match="'Bare' object has no attribute 'substitute'"):
        MultipleOperator([Bare()], ADD).substitute(vm, d)


def test_an_error_raised_while_the_caller_handles_one_has_that_as_context():
    from toramic_transpiler.core import IndexMap, ProblemData
    from toramic_transpiler.core.substitute.substitutable_expr import Number
    from toramic_transpiler.exceptions import SubstituteError

    node = MultipleOperator([Number(1)], "not a kind")
    data = ProblemData({}, {}, [])
    try:
        raise KeyError("outer")
    except KeyError as outer:
        with pytest.raises(SubstituteError) as info:
            node._substitute(IndexMap({}, 0, {}, {}), data)
        assert info.value.__context__ is outer
        assert info.value.__cause__ is None
