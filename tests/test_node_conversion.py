"""Conversion of modelling-library expressions and conditions into nodes."""

import os
import subprocess
import sys
import typing
from types import SimpleNamespace

import pytest

import toramic as tq
import toramic_transpiler.core.substitute as substitute
import toramic_transpiler.core.substitute.node_conversion as nc
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute import substitutable_expr as subs_expr
from toramic_transpiler.core.substitute.node_conversion import (
    convert_to_nodes,
    convert_to_subs_condition,
)
from toramic_transpiler.exceptions import SubstituteError

TEAM = "Please ask to Kestrow team."


# ------------------------------------------------------------------ helpers

def dump(node):
    """A node tree as nested tuples; elements by name (their ranges are read
    from the element map), numbers as their float."""
    kind = getattr(node, "kind", None)
    match type(node).__name__:
        case "Number":
            assert type(node.value) is float
            return node.value
        case "Placeholder":
            return ("Placeholder", node.name, node.ndim)
        case "Element":
            return ("Element", node.name)
        case "DecisionVariable":
            return ("DecisionVariable", node.name, node.kind.name)
        case "Subscript":
            return ("Subscript", dump(node.variable), [dump(s) for s in node.subscripts])
        case "ArrayLength":
            return ("ArrayLength", dump(node.array), node.axis)
        case "MultipleOperator":
            return (kind.name, [dump(o) for o in node.operands])
        case "MonadicOperator":
            return (kind.name, dump(node.operand))
        case "DyadicOperator":
            return (kind.name, dump(node.left), dump(node.right))
        case "FoldOperator":
            return (kind.name, dump(node.index), dump(node.operand), dump(node.condition))
        case "TrueCondition":
            return True
        case "ConstraintCondition" | "OtherConstraintCondition":
            return (kind.name, dump(node.left), dump(node.right))
        case "ConditionOperator":
            return (kind.name, [dump(t) for t in node.terms])
    raise AssertionError(f"unexpected node {node!r}")


def span(element):
    return dump(element.start), dump(element.end)


def Ph(name, ndim=0):
    return ("Placeholder", name, ndim)


def El(name):
    return ("Element", name)


def Sub(variable, *subscripts):
    return ("Subscript", variable, list(subscripts))


def Len(array, axis=0):
    return ("ArrayLength", array, axis)


def Var(name, kind="BINARY"):
    return ("DecisionVariable", name, kind)


def convert(expr, el_map=None):
    el_map = {} if el_map is None else el_map
    node, returned = convert_to_nodes(expr, el_map)
    assert returned is el_map
    return node


def message(excinfo):
    return str(excinfo.value)


class Weird(tq.Expr):
    """An expression class that no handler serves."""

    def __str__(self):
        return "weird"


@pytest.fixture
def m():
    n = tq.Placeholder("n")
    d = tq.Placeholder("d", dim=1)
    A = tq.Placeholder("A", dim=2)
    return SimpleNamespace(
        n=n, d=d, A=A,
        i=tq.Element("i", (0, n)),
        j=tq.Element("j", n),
        k=tq.Element("k", d),
        x=tq.BinaryVar("x", shape=(n,)),
        y=tq.IntegerVar("y", lower=0, upper=n),
        z=tq.ContinuousVar("z", lower=-1.5, upper=2.5),
    )


# ------------------------------------------------------------------ module

EXPRESSION_CLASSES = [
    tq.NumberLit, tq.Element, tq.AddOp, tq.MulOp, tq.MaxOp, tq.MinOp,
    tq.LnOp, tq.Log2Op, tq.Log10Op, tq.CeilOp, tq.FloorOp, tq.AbsOp,
    tq.ModOp, tq.PowOp, tq.SumOp, tq.ProdOp, tq.Subscript, tq.Placeholder,
    tq.ArrayLength, tq.BinaryVar, tq.IntegerVar, tq.ContinuousVar,
]
CONDITION_CLASSES = [
    type(None), tq.EqualOp, tq.LessThanEqualOp, tq.GreaterThanEqualOp,
    tq.NotEqualOp, tq.LessThanOp, tq.GreaterThanOp, tq.AndOp, tq.OrOp, tq.XorOp,
]


def test_module_binds_its_names_and_fills_both_tables_at_load():
    assert nc.__file__.endswith(".so")
    assert [n for n in vars(nc) if not n.startswith("__")] == [
        "typ", "singledispatch", "tq", "SubstituteError", "subs_expr", "is_scalar",
        "convert_to_nodes", "_convert_to_nodes", "convert_to_subs_condition",
        "_convert_to_subs_condition", "_",
    ]
    assert nc.typ is typing and nc.tq is tq and nc.subs_expr is subs_expr
    assert nc.SubstituteError is SubstituteError
    nodes, conditions = nc._convert_to_nodes.registry, nc._convert_to_subs_condition.registry
    assert list(nodes)[:23] == [object, *EXPRESSION_CLASSES]
    assert list(conditions)[:11] == [object, *CONDITION_CLASSES]
    handlers = [nodes[c] for c in EXPRESSION_CLASSES] + [conditions[c] for c in CONDITION_CLASSES]
    assert len({id(f) for f in handlers}) == 14
    for handler in handlers:
        assert (handler.__qualname__, handler.__module__) == ("_", nc.__name__)
    assert nc._ is conditions[tq.XorOp]
    assert nc._convert_to_nodes.__wrapped__.__qualname__ == "_convert_to_nodes"
    assert typing.get_type_hints(nodes[tq.NumberLit])["expr"] is tq.NumberLit
    assert nc.convert_to_nodes.__annotations__["el_map"] == "dict[str, subs_expr.Element]"


def test_substitute_initialiser_re_exports_the_entry_points():
    assert substitute.__all__ == ["SubstitutedExpression", "convert_to_nodes",
                                  "convert_to_subs_condition", "substitutable_expr"]
    assert substitute.convert_to_nodes is nc.convert_to_nodes
    assert substitute.convert_to_subs_condition is nc.convert_to_subs_condition
    assert substitute.substitutable_expr is subs_expr


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True)


def test_registered_conversions_see_the_node_classes():
    assert nc._convert_to_nodes.registry[nc.tq.Element].__globals__["subs_expr"].Element \
        is subs_expr.variable.Element


def test_a_failed_load_fails_the_import_with_the_error():
    # A modelling library without NumberLit cannot be registered by declared type.
    code = """
import sys, types
import toramic
fake = types.ModuleType("toramic")
fake.__dict__.update({k: v for k, v in vars(toramic).items() if k != "NumberLit"})
sys.modules["toramic"] = fake
try:
    import toramic_transpiler.core.substitute.node_conversion
except ImportError as e:
    print(type(e.__cause__).__name__, e.__cause__)
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("AttributeError")
    assert "NumberLit" in result.stdout


# ------------------------------------------------------ entry points, dispatch

def test_absent_condition_is_always_true_and_keeps_the_map():
    el_map = {}
    node, returned = convert_to_subs_condition(None, el_map)
    assert type(node) is subs_expr.TrueCondition and returned is el_map
    assert convert_to_subs_condition(expr=None, el_map=el_map)[1] is el_map


@pytest.mark.parametrize("entry, expr, text", [
    (convert_to_nodes, None,
     "None -> Cannot convert <class 'NoneType'> to substitutable expression."),
    (convert_to_nodes, tq.NumberLit(1) == 2,
     "(1 == 2) -> Cannot convert <class 'toramic.expression.EqualOp'> "
     "to substitutable expression."),
    (convert_to_subs_condition, tq.NumberLit(1) + 2,
     "(1 + 2) -> Cannot convert <class 'toramic.expression.AddOp'> "
     "to substitutable condition."),
    (convert_to_subs_condition, 3,
     "3 -> Cannot convert <class 'int'> to substitutable condition."),
    (convert_to_nodes, Weird(),
     f"weird -> Cannot convert {Weird!r} to substitutable expression."),
])
def test_unserved_classes_fail_with_the_base_behaviour(entry, expr, text):
    with pytest.raises(SubstituteError) as excinfo:
        entry(expr, {})
    assert message(excinfo) == text


class MyPlaceholder(tq.Placeholder):
    pass


class MyEqual(tq.EqualOp):
    pass


def test_a_subclass_is_converted_by_its_registered_base(m):
    assert dump(convert(MyPlaceholder("p", dim=2))) == Ph("p", 2)
    node, _ = convert_to_subs_condition(MyEqual(m.n, 1), {})
    assert type(node) is subs_expr.ConstraintCondition
    assert dump(node) == ("EQUAL", Ph("n"), 1.0)


class MyDict(dict):
    pass


@pytest.mark.parametrize("el_map, got", [(MyDict(), "MyDict"), (None, "NoneType"),
                                         ([], "list")])
@pytest.mark.parametrize("call", [
    convert_to_nodes, convert_to_subs_condition,
    nc._convert_to_nodes, nc._convert_to_subs_condition,
    lambda expr, el_map: nc._convert_to_nodes.registry[tq.Element](expr, el_map),
])
def test_el_map_must_be_exactly_a_dict(call, el_map, got):
    with pytest.raises(TypeError) as excinfo:
        call(Weird(), el_map)
    assert message(excinfo) == (
        f"Argument 'el_map' has incorrect type (expected dict, got {got})")


def test_failures_gain_one_prefix_per_level_without_a_cause(m):
    expr = abs(m.x[m.i] + Weird())
    el_map = {}
    with pytest.raises(SubstituteError) as excinfo:
        convert_to_nodes(expr, el_map)
    base = f"Cannot convert {Weird!r} to substitutable expression."
    assert message(excinfo) == f"abs((x[i] + weird)) -> (x[i] + weird) -> weird -> {base}"
    chain, error = [], excinfo.value
    while error is not None:
        assert type(error) is SubstituteError and error.__cause__ is None
        chain.append(str(error))
        error = error.__context__
    assert chain[1:] == ["(x[i] + weird) -> weird -> " + base, "weird -> " + base, base]
    # Nothing is undone: the element met before the failure stays registered.
    assert list(el_map) == ["i"]


class PartlessSubscript(tq.Subscript):
    def __init__(self):
        pass


def test_other_errors_pass_through_unchanged(m):
    with pytest.raises(AttributeError) as excinfo:
        convert_to_nodes(m.n + PartlessSubscript(), {})
    assert message(excinfo) == "'PartlessSubscript' object has no attribute 'subscripts'"
    assert excinfo.value.__context__ is None


class Textless(tq.Expr):
    """No handler serves it, and its text cannot be taken for the prefix."""

    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("handling", [False, True])
def test_a_failure_while_prefixing_has_the_caught_error_as_context(handling):
    def call():
        with pytest.raises(ValueError, match="^no text$") as excinfo:
            convert_to_nodes(Textless(), {})
        return excinfo.value

    if handling:
        try:
            raise KeyError("the caller's own")
        except KeyError:
            error = call()
    else:
        error = call()
    assert error.__cause__ is None and type(error.__context__) is SubstituteError
    assert str(error.__context__) == (
        f"Cannot convert {Textless!r} to substitutable expression.")


class Odd(tq.Expr):
    def __str__(self):
        return "odd"


class OddMap(tq.Expr):
    def __str__(self):
        return "odd map"


def test_declared_results_and_locals_are_checked(m):
    # Handlers that break the contract, for classes of this test only.
    nc._convert_to_nodes.register(Odd, lambda expr, el_map: [expr, el_map])
    nc._convert_to_nodes.register(OddMap, lambda expr, el_map: (subs_expr.Number(1), "map"))
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        convert_to_nodes(Odd(), {})
    # A child's map that is not a dict fails where the handler rebinds it.
    with pytest.raises(TypeError, match="^Expected dict, got str$"):
        convert_to_nodes(m.n + OddMap(), {})


class Tagged(tq.Expr):
    pass


class Disguised(tq.Expr):
    # Dispatch goes by `__class__`, not by the type.
    @property
    def __class__(self):
        return Tagged


def test_dispatch_follows_the_registry_and_the_bound_name(monkeypatch):
    table = nc._convert_to_nodes
    table.register(Tagged, lambda expr, el_map: (subs_expr.Number(1), el_map))
    table.register(Disguised, lambda expr, el_map: (subs_expr.Number(2), el_map))
    assert convert_to_nodes(Disguised(), {})[0].value == 1

    # A handler registered again over one of ours is the one called.
    original = table.registry[tq.NumberLit]
    seen = []
    table.register(tq.NumberLit, lambda expr, el_map: seen.append(expr) or original(expr, el_map))
    try:
        convert_to_nodes(tq.NumberLit(3) + tq.NumberLit(4), {})
    finally:
        table.register(tq.NumberLit, original)
    assert [literal.value for literal in seen] == [3, 4]

    # So is a dispatcher rebound on the module, for every level.
    calls = []

    def rebound(expr, el_map):
        calls.append(type(expr).__name__)
        return table(expr, el_map)

    monkeypatch.setattr(nc, "_convert_to_nodes", rebound)
    convert_to_nodes(tq.NumberLit(3) + tq.NumberLit(4), {})
    assert calls == ["AddOp", "NumberLit", "NumberLit"]


def test_nodes_are_made_by_the_class_as_it_stands(monkeypatch):
    made = []
    original = subs_expr.ArrayLength.__init__

    def init(self, *args, **kwargs):
        made.append(sorted(kwargs))
        original(self, *args, **kwargs)

    length = tq.Placeholder("d", dim=1).len_at(0)
    monkeypatch.setattr(subs_expr.ArrayLength, "__init__", init)
    node, _ = convert_to_nodes(length, {})
    assert made == [["axis"]] and node.axis == 0

    monkeypatch.setattr(subs_expr.ArrayLength, "__init__", lambda self, array, axis: 5)
    with pytest.raises(TypeError, match=r"^__init__\(\) should return None, not 'int'$"):
        convert_to_nodes(length, {})

    # A __new__ that makes something else skips __init__, as a call does.
    class Elsewhere(subs_expr.ArrayLength):
        def __new__(cls, *args, **kwargs):
            return "made"

    monkeypatch.setattr(subs_expr, "ArrayLength", Elsewhere)
    assert convert_to_nodes(length, {})[0] == "made"


# ------------------------------------------------------------------ is_scalar

@pytest.mark.parametrize("build, expected", [
    (lambda m: tq.NumberLit(5), True),
    (lambda m: m.n, True),
    (lambda m: m.d, False),
    (lambda m: m.i, True),
    (lambda m: m.k, True),                       # over a 1-D array: its entries
    (lambda m: tq.Element("r", m.A), False),     # over a 2-D array: rows
    (lambda m: m.x, False),
    (lambda m: tq.BinaryVar("s"), True),
    (lambda m: tq.IntegerVar("v", lower=0, upper=1, shape=(2,)), False),
    (lambda m: tq.ContinuousVar("c", lower=0, upper=1, shape=(2,)), False),
    (lambda m: m.z, True),
    (lambda m: m.x[m.i], True),
    (lambda m: m.A[m.i], False),
    (lambda m: m.d.len_at(0), True),
    (lambda m: m.d + 1, True),
    (lambda m: tq.Range(0, 3), True),
])
def test_is_scalar(m, build, expected):
    assert nc.is_scalar(build(m)) is expected


# ------------------------------------------------------------------ elements

@pytest.mark.parametrize("belong_to, start, end", [
    (lambda m: (1, m.n), 1.0, Ph("n")),
    (lambda m: 5, 0.0, 5.0),
    (lambda m: m.n, 0.0, Ph("n")),
    (lambda m: m.n + 1, 0.0, ("ADD", [Ph("n"), 1.0])),
    (lambda m: m.z, 0.0, Var("z", "CONTINUOUS")),
])
def test_element_over_a_range_or_a_scalar_is_mapped_under_its_name(m, belong_to, start, end):
    el_map = {"e": "earlier"}
    node = convert(tq.Element("e", belong_to(m)), el_map)
    assert type(node) is subs_expr.Element and node.name == "e"
    assert el_map["e"] is node
    assert span(node) == (start, end)


def test_range_start_is_converted_before_its_end():
    el_map = {}
    convert(tq.Element("e", (tq.Element("a", 3), tq.Element("b", 4))), el_map)
    assert list(el_map) == ["a", "b", "e"]
    assert span(el_map["e"]) == (El("a"), El("b"))


def test_element_over_an_array_stands_for_its_entry_at_a_position_element(m):
    el_map = {}
    node = convert(m.k, el_map)
    assert dump(node) == Sub(Ph("d", 1), El("k"))
    position = el_map["k"]
    assert node.subscripts[0] is position
    assert span(position) == (0.0, Len(Ph("d", 1)))
    # Converted again, the position element and its length are reused.
    end = position.end
    again = convert(m.k, el_map)
    assert again is not node and again.subscripts[0] is position and position.end is end
    # An entry of another kind under the name is taken as it is.
    number = subs_expr.Number(7)
    assert dump(convert(m.k, {"k": number})) == Sub(Ph("d", 1), 7.0)


def test_elements_over_rows_index_the_array_outer_first(m):
    el_map = {}
    rows = tq.Element("r", m.A)
    node = convert(tq.Element("c", rows), el_map)
    assert dump(node) == Sub(Ph("A", 2), El("r"), El("c"))
    assert list(el_map) == ["r", "c"]
    assert span(el_map["c"]) == (0.0, Len(Sub(Ph("A", 2), El("r"))))
    # A row picked by a subscript is an array as well.
    assert dump(convert(tq.Element("q", m.A[m.i]), el_map)) == Sub(
        Ph("A", 2), El("i"), El("q"))


@pytest.mark.parametrize("belong_to", [
    lambda m: m.x,
    lambda m: tq.IntegerVar("v", lower=0, upper=3, shape=(m.n,)),
    # A continuous-variable array is refused like the binary and integer ones.
    lambda m: tq.ContinuousVar("c", lower=0, upper=3, shape=(m.n,)),
])
def test_element_over_a_decision_variable_array_is_refused(m, belong_to):
    el_map = {}
    with pytest.raises(SubstituteError) as excinfo:
        convert_to_nodes(tq.Element("e", belong_to(m)), el_map)
    assert message(excinfo) == ("e -> Error in Algebric expression conversion. "
                                "Please check expression or ask to Kestrow team.")
    assert "e" not in el_map


# ------------------------------------------------------- subscripts, lengths

def test_subscripts_convert_in_order_then_the_variable(m):
    el_map = {}
    node = convert(m.A[m.j, m.i], el_map)
    assert dump(node) == Sub(Ph("A", 2), El("j"), El("i"))
    assert list(el_map) == ["j", "i"]
    v = tq.IntegerVar("v", lower=0, upper=3, shape=(4,))
    assert dump(convert(v[2])) == Sub(Var("v", "INTEGER"), 2.0)


def test_a_subscript_of_an_element_over_an_array_flattens(m):
    B = tq.Placeholder("B", dim=3)
    p = tq.Element("p", B)
    el_map = {}
    node = convert(p[m.i, m.j], el_map)
    assert dump(node) == Sub(Ph("B", 3), El("p"), El("i"), El("j"))
    assert node.subscripts[0] is el_map["p"] and node.subscripts[1] is el_map["i"]


@pytest.mark.parametrize("variable, name", [
    (lambda m: m.i, "Element"),
    (lambda m: tq.NumberLit(3), "Number"),
    (lambda m: m.n + 1, "MultipleOperator"),
])
def test_subscript_of_a_non_array_is_refused(m, variable, name):
    expr = tq.Subscript(variable(m), (m.j,))
    el_map = {}
    with pytest.raises(SubstituteError) as excinfo:
        convert_to_nodes(expr, el_map)
    assert message(excinfo) == (
        f"{expr} -> Error: `{name}` is not supported as variable of `Subscript`. {TEAM}")
    assert "j" in el_map


def test_array_lengths(m):
    assert dump(convert(tq.len_at(m.A, 1))) == Len(Ph("A", 2), 1)
    assert dump(convert(tq.len_at(m.x, 0))) == Len(Var("x"))
    el_map = {}
    assert dump(convert(tq.len_at(tq.Element("r", m.A), 0), el_map)) == Len(
        Sub(Ph("A", 2), El("r")))


@pytest.mark.parametrize("array, cls", [
    (lambda m: m.i, subs_expr.Element),
    (lambda m: tq.NumberLit(3), subs_expr.Number),
])
def test_array_length_of_a_non_array_is_refused(m, array, cls):
    expr = tq.ArrayLength(array(m), 0)
    expr.axis = "not read"
    with pytest.raises(SubstituteError) as excinfo:
        convert_to_nodes(expr, {})
    assert message(excinfo) == f"{expr} -> Error: {cls} is not supported as array. {TEAM}"


# ------------------------------------------------------------ typed locals

def _set(obj, **attrs):
    for name, value in attrs.items():
        object.__setattr__(obj, name, value)
    return obj


@pytest.mark.parametrize("build, error", [
    (lambda m: _set(tq.Placeholder("p"), name=1), "Expected unicode, got int"),
    (lambda m: _set(tq.Placeholder("p"), ndim=True), "Expected int, got bool"),
    (lambda m: _set(tq.Placeholder("p"), ndim=1.0), "Expected int, got float"),
    (lambda m: _set(tq.len_at(m.d), axis=0.0), "Expected int, got float"),
    (lambda m: _set(tq.BinaryVar("b"), name=b"b"), "Expected unicode, got bytes"),
    (lambda m: _set(tq.Placeholder("p"), name=None),
     "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda m: _set(tq.Placeholder("p"), ndim=None),
     "Argument 'ndim' has incorrect type (expected int, got NoneType)"),
    (lambda m: _set(tq.IntegerVar("v", lower=0, upper=1), name=None),
     "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda m: _set(tq.Element("e", 3), name=None),
     "Argument 'name' has incorrect type (expected str, got NoneType)"),
])
def test_declared_locals_and_constructors_refuse_wrong_types(m, build, error):
    with pytest.raises(TypeError) as excinfo:
        convert_to_nodes(build(m), {})
    assert message(excinfo) == error


# ------------------------------------------------------- decision variables

def test_decision_variables(m):
    x = convert(m.x)
    assert (dump(x), [dump(s) for s in x.shape], dump(x.lower), dump(x.upper)) == (
        Var("x"), [Ph("n")], 0.0, 1.0)
    assert type(x.shape) is tuple
    y = convert(m.y)
    assert (dump(y), y.shape, dump(y.lower), dump(y.upper)) == (
        Var("y", "INTEGER"), (), 0.0, Ph("n"))
    z = convert(m.z)
    assert (dump(z), dump(z.lower), dump(z.upper)) == (Var("z", "CONTINUOUS"), -1.5, 2.5)


def test_variable_parts_convert_shape_first_then_bounds():
    el_map = {}
    var = tq.IntegerVar("v", lower=tq.Element("a", 3), upper=tq.Element("b", 4),
                        shape=(tq.Element("c", 2), 5))
    node = convert(var, el_map)
    assert list(el_map) == ["c", "a", "b"]
    assert [dump(s) for s in node.shape] == [El("c"), 5.0]


def test_a_shape_entry_of_unknown_length_cannot_be_converted():
    with pytest.raises(SubstituteError) as excinfo:
        convert_to_nodes(tq.BinaryVar("u", shape=(None,)), {})
    assert message(excinfo) == (
        "u -> None -> Cannot convert <class 'NoneType'> to substitutable expression.")


# ------------------------------------------------------------------ operators

@pytest.mark.parametrize("build, expected", [
    (lambda m: m.n + m.x[m.i] + 2, ("ADD", [Ph("n"), Sub(Var("x"), El("i")), 2.0])),
    (lambda m: m.n - 2, ("ADD", [Ph("n"), -2.0])),
    (lambda m: m.n * m.y, ("MUL", [Ph("n"), Var("y", "INTEGER")])),
    (lambda m: tq.max(m.n, 1), ("MAX", [Ph("n"), 1.0])),
    (lambda m: tq.min([m.n, 1]), ("MIN", [Ph("n"), 1.0])),
    (lambda m: tq.AddOp([]), ("ADD", [])),
    (lambda m: tq.MinOp([]), ("MIN", [])),
    (lambda m: tq.ln(m.n), ("LN", Ph("n"))),
    (lambda m: tq.log2(m.n), ("LOG2", Ph("n"))),
    (lambda m: tq.log10(m.n), ("LOG10", Ph("n"))),
    (lambda m: tq.ceil(m.n), ("CEIL", Ph("n"))),
    (lambda m: tq.floor(m.n), ("FLOOR", Ph("n"))),
    (lambda m: abs(m.n), ("ABS", Ph("n"))),
    (lambda m: m.n % 3, ("MOD", Ph("n"), 3.0)),
    (lambda m: 2 ** m.n, ("POW", 2.0, Ph("n"))),
    (lambda m: m.n / m.y, ("MUL", [Ph("n"), ("POW", Var("y", "INTEGER"), -1.0)])),
])
def test_operators(m, build, expected):
    assert dump(convert(build(m))) == expected


def test_operator_children_convert_in_order_into_a_new_list(m):
    a, b = tq.Element("a", 3), tq.Element("b", 4)
    for expr in [a + b, tq.max(a, b), a % b, a ** b]:
        el_map = {}
        convert(expr, el_map)
        assert list(el_map) == ["a", "b"]
    expr = m.n + 1
    node = convert(expr)
    assert type(node.operands) is list and type(expr.terms) is tuple


# ------------------------------------------------------------------ folds

def test_sum_and_product_over_an_element(m):
    el_map = {}
    node = convert(tq.sum(m.i, m.x[m.i]), el_map)
    assert dump(node) == ("SUM", El("i"), Sub(Var("x"), El("i")), True)
    # Every mention of an element over a range maps its name to a new node.
    assert span(node.index) == (0.0, Ph("n"))
    assert node.operand.subscripts[0] is el_map["i"] is not node.index
    node = convert(tq.prod(m.i, m.x[m.i], condition=m.i != 0))
    assert dump(node) == ("PROD", El("i"), Sub(Var("x"), El("i")), ("NOTEQUAL", El("i"), 0.0))


def test_sum_over_an_element_over_an_array_runs_over_the_position_element(m):
    el_map = {}
    node = convert(tq.sum(m.k, m.k * m.x[m.k]), el_map)
    assert node.index is el_map["k"]
    assert span(node.index) == (0.0, Len(Ph("d", 1)))
    assert dump(node.operand) == ("MUL", [Sub(Ph("d", 1), El("k")),
                                          Sub(Var("x"), Sub(Ph("d", 1), El("k")))])


def test_nested_sum_over_the_same_name_replaces_the_map_entry(m):
    inner_i = tq.Element("i", (0, 2))
    el_map = {}
    node = convert(tq.sum(m.i, tq.sum(inner_i, m.x[inner_i])), el_map)
    assert node.index is not node.operand.index
    assert span(node.index) == (0.0, Ph("n")) and span(node.operand.index) == (0.0, 2.0)
    assert el_map["i"] is node.operand.operand.subscripts[0]
    assert span(el_map["i"]) == (0.0, 2.0)


def test_fold_index_must_be_an_element(m):
    with pytest.raises(KeyError) as excinfo:
        convert_to_nodes(tq.SumOp(m.n, m.x[0]), {})
    assert excinfo.value.args == ("n",)
    expr = tq.sum(m.k, m.k)
    with pytest.raises(SubstituteError) as excinfo:
        convert_to_nodes(expr, {"k": subs_expr.Number(1)})
    assert message(excinfo) == f"{expr} -> Error: Number is not supported as index. {TEAM}"


# ------------------------------------------------------------------ conditions

@pytest.mark.parametrize("build, cls, expected", [
    (lambda m: m.n == 1, "ConstraintCondition", ("EQUAL", Ph("n"), 1.0)),
    (lambda m: m.n <= 1, "ConstraintCondition", ("LESSTHANEQUAL", Ph("n"), 1.0)),
    (lambda m: m.n >= 1, "ConstraintCondition", ("LESSTHANEQUAL", 1.0, Ph("n"))),
    (lambda m: m.n != 1, "OtherConstraintCondition", ("NOTEQUAL", Ph("n"), 1.0)),
    (lambda m: m.n < 1, "OtherConstraintCondition", ("LESSTHAN", Ph("n"), 1.0)),
    (lambda m: m.n > 1, "OtherConstraintCondition", ("LESSTHAN", 1.0, Ph("n"))),
    (lambda m: (m.n == 1) & (m.n > 1), "ConditionOperator",
     ("AND", [("EQUAL", Ph("n"), 1.0), ("LESSTHAN", 1.0, Ph("n"))])),
    (lambda m: (m.n == 1) | (m.n == 2), "ConditionOperator",
     ("OR", [("EQUAL", Ph("n"), 1.0), ("EQUAL", Ph("n"), 2.0)])),
    (lambda m: (m.n == 1) ^ (m.n == 2), "ConditionOperator",
     ("XOR", [("EQUAL", Ph("n"), 1.0), ("EQUAL", Ph("n"), 2.0)])),
    (lambda m: tq.AndOp([m.n == 1, None, m.n < 3]), "ConditionOperator",
     ("AND", [("EQUAL", Ph("n"), 1.0), True, ("LESSTHAN", Ph("n"), 3.0)])),
    (lambda m: tq.OrOp([]), "ConditionOperator", ("OR", [])),
    (lambda m: ((m.n == 1) | (m.n == 2)) & (m.n < 3), "ConditionOperator",
     ("AND", [("OR", [("EQUAL", Ph("n"), 1.0), ("EQUAL", Ph("n"), 2.0)]),
              ("LESSTHAN", Ph("n"), 3.0)])),
])
def test_conditions(m, build, cls, expected):
    el_map = {}
    node, returned = convert_to_subs_condition(build(m), el_map)
    assert returned is el_map
    assert type(node).__name__ == cls and dump(node) == expected
    if cls == "ConditionOperator":
        assert type(node.terms) is list


def test_exchanged_sides_still_convert_left_first():
    el_map = {}
    a, b = tq.Element("a", 3), tq.Element("b", 4)
    node, _ = convert_to_subs_condition(a >= b, el_map)
    assert list(el_map) == ["a", "b"]
    assert node.left is el_map["b"] and node.right is el_map["a"]


def test_condition_failures_are_prefixed(m):
    expr = (m.n == 1) & (m.n < Weird())
    with pytest.raises(SubstituteError) as excinfo:
        convert_to_subs_condition(expr, {})
    assert message(excinfo) == (
        "((n == 1) & (n < weird)) -> (n < weird) -> weird -> "
        f"Cannot convert {Weird!r} to substitutable expression.")


# ------------------------------------------------------------ fall-through

@pytest.mark.parametrize("table, cls, obj, text", [
    ("_convert_to_nodes", tq.AddOp, SimpleNamespace(terms=[]), " is not supported. "),
    ("_convert_to_nodes", tq.LnOp, SimpleNamespace(operand=tq.NumberLit(1)),
     " is not supported. "),
    ("_convert_to_nodes", tq.PowOp, SimpleNamespace(), " is not supported. "),
    ("_convert_to_nodes", tq.SumOp,
     SimpleNamespace(index=tq.Element("i", 2), operand=tq.NumberLit(1), condition=None),
     " is not supported. "),
    ("_convert_to_nodes", tq.BinaryVar, SimpleNamespace(name="v", shape=()),
     " is not supported yet. "),
    ("_convert_to_subs_condition", tq.EqualOp,
     SimpleNamespace(left=tq.NumberLit(1), right=tq.NumberLit(2)), " is not supported. "),
    ("_convert_to_subs_condition", tq.NotEqualOp,
     SimpleNamespace(left=tq.NumberLit(1), right=tq.NumberLit(2)), " is not supported. "),
    ("_convert_to_subs_condition", tq.AndOp, SimpleNamespace(terms=[]),
     " is not supported. "),
])
def test_a_handler_given_another_class_falls_through(table, cls, obj, text):
    handler = getattr(nc, table).registry[cls]
    with pytest.raises(SubstituteError) as excinfo:
        handler(obj, {})
    assert message(excinfo) == f"<class 'types.SimpleNamespace'>{text}{TEAM}"


# ------------------------------------------------------------------ round trip

def test_converted_model_substitutes_to_the_expected_polynomial(m):
    objective = tq.sum(m.i, m.d[m.i] * m.x[m.i], condition=m.i != 1) + 2 * m.y + tq.sum(m.k, m.k)
    node, el_map = convert_to_nodes(objective, {})
    data = ProblemData({"n": 3, "d": [5, 6, 7]}, {}, ["n", "d"])
    var_map = IndexMap({}, 0, {}, {})
    poly = node.substitute(var_map, data)
    assert poly == SubstitutedExpression({(0,): 5.0, (1,): 7.0, (2,): 2.0}, 18.0, 1)
    assert var_map.var_map == {"x": {(0,): 0, (2,): 1}, "y": {(): 2}}

    condition, _ = convert_to_subs_condition((m.i != 1) & (m.i < m.n), el_map)
    results = []
    for value in range(4):
        data.indices["i"] = value
        results.append(condition.substitute(var_map, data))
    assert results == [True, False, True, False]


@pytest.mark.parametrize("entry", [convert_to_nodes, convert_to_subs_condition])
def test_an_expression_that_holds_itself_ends_in_recursion_error(entry):
    x = tq.BinaryVar("x", shape=(3,))
    loop = x[0] + x[1]
    loop.terms = [loop]
    expr = loop if entry is convert_to_nodes else (loop <= 1)
    with pytest.raises(RecursionError):
        entry(expr, {})
    # the interpreter's count is whole again afterwards
    assert convert_to_nodes(x[0] + x[1], {})[0].kind is subs_expr.MultipleOpeKind.ADD


def test_the_node_module_is_read_as_it_stands(monkeypatch):
    length = tq.Placeholder("d", dim=1).len_at(0)
    for _ in range(2):
        assert type(convert_to_nodes(length, {})[0]) is subs_expr.ArrayLength

    class Other(subs_expr.ArrayLength):
        pass

    stand_in = SimpleNamespace(**{name: getattr(subs_expr, name) for name in dir(subs_expr)})
    stand_in.ArrayLength = Other
    monkeypatch.setattr(nc, "subs_expr", stand_in)
    for _ in range(2):
        assert type(convert_to_nodes(length, {})[0]) is Other
    monkeypatch.undo()
    assert type(convert_to_nodes(length, {})[0]) is subs_expr.ArrayLength
