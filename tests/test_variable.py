import enum
import fractions

import numpy as np
import pytest

import toramic_transpiler.core.substitute.substitutable_expr.variable as variable
from toramic_transpiler.core import IndexMap, IntegerBound, ProblemData
from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute.substitutable_expr import (
    ArrayLength,
    DecisionVariable,
    DecisionVarKind,
    Element,
    MultipleOperator,
    MultipleOpeKind,
    Number,
    Placeholder,
    SubstitutableExpr,
    Subscript,
    Variable,
)
from toramic_transpiler.exceptions import SubstituteError

N = Number


class Counted(SubstitutableExpr):
    """A constant node that counts its substitutions."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def _substitute(self, var_map, problem_data):
        self.calls += 1
        return P({}, self.value, 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return f"c{self.value}"


def data(fixed=None, **values):
    return ProblemData(values, {} if fixed is None else fixed, list(values))


def var(index):
    return P({(index,): 1}, 0, 1)


def test_classes_and_kinds():
    for cls, base in [(Variable, SubstitutableExpr), (Element, Variable),
                      (DecisionVariable, Variable), (Placeholder, Variable),
                      (Subscript, SubstitutableExpr), (ArrayLength, SubstitutableExpr)]:
        assert cls.__bases__ == (base,)
        assert cls.__module__ == variable.__name__
    own = lambda cls: [n for n in vars(cls) if not n.startswith("__") or n in (
        "__init__", "__str__", "__getitem__")]
    assert own(DecisionVariable) == ["__init__", "create_binaryvar", "create_intvar",
                                     "create_contvar", "_substitute", "extract"]
    assert own(Subscript) == ["__init__", "__getitem__", "_substitute", "extract", "__str__"]
    assert own(Placeholder) == ["__init__", "_substitute", "__getitem__"]
    assert Placeholder.__getitem__.__annotations__ == {
        "subscript": "SubstitutableExpr", "return": "Subscript"}
    assert Element.get_index_values.__annotations__["return"] == "typ.Iterable[int]"
    assert issubclass(DecisionVarKind, enum.Enum) and not issubclass(DecisionVarKind, int)
    assert [(k.name, k.value) for k in DecisionVarKind] == [
        ("BINARY", 1), ("INTEGER", 2), ("CONTINUOUS", 3)]
    assert DecisionVarKind.BINARY != 1


def test_constructors_store_their_fields_in_order():
    s, e = N(0), Placeholder("N", 0)
    i = Element("i", s, end=e)
    assert list(vars(i)) == ["start", "end", "name", "ndim"]
    assert (i.start, i.end, i.name, i.ndim, str(i)) == (s, e, "i", 1, "i")
    a = Placeholder("a", 2)
    assert (a.name, a.ndim, str(a)) == ("a", 2, "a")
    shape = (N(2), a)
    x = DecisionVariable("x", shape, DecisionVarKind.INTEGER, s, e)
    assert list(vars(x)) == ["shape", "kind", "lower", "upper", "name", "ndim"]
    assert x.shape is shape and x.ndim == 2
    subs = [i]
    sub = Subscript(a, subscripts=subs)
    assert sub.subscripts is subs
    subs.append(i)
    assert len(sub.subscripts) == 2
    length = ArrayLength(a, axis=1)
    assert (length.array, length.axis) == (a, 1)
    assert str(length).startswith(f"<{variable.__name__}.ArrayLength object at 0x")


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: Variable(1, 1), "Argument 'name' has incorrect type (expected str, got int)"),
        (lambda: Placeholder("a", True), "Argument 'ndim' has incorrect type (expected int, got bool)"),
        (lambda: Element(None, N(0), N(1)), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: DecisionVariable("x", [], DecisionVarKind.BINARY, N(0), N(1)),
         "Argument 'shape' has incorrect type (expected tuple, got list)"),
        (lambda: DecisionVariable.create_binaryvar("x", []),
         "Argument 'shape' has incorrect type (expected tuple, got list)"),
        (lambda: DecisionVariable.create_intvar(b"x", (), N(0), N(1)),
         "Argument 'name' has incorrect type (expected str, got bytes)"),
        (lambda: Subscript(Placeholder("a", 1), (N(0),)),
         "Argument 'subscripts' has incorrect type (expected list, got tuple)"),
        (lambda: Subscript(Placeholder("a", 1), None),
         "Argument 'subscripts' has incorrect type (expected list, got NoneType)"),
        (lambda: ArrayLength(Placeholder("a", 1), axis=0.0),
         "Argument 'axis' has incorrect type (expected int, got float)"),
    ],
)
def test_constructor_argument_types(build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert str(info.value) == message


def test_factories():
    class MyVar(DecisionVariable):
        pass

    x = DecisionVariable.create_binaryvar("x", ())
    assert (x.ndim, x.kind, x.lower.value, x.upper.value) == (0, DecisionVarKind.BINARY, 0.0, 1.0)
    assert type(x.lower) is Number
    y = DecisionVariable.create_binaryvar("x", ())
    assert y.lower is not x.lower and y.upper is not x.upper
    l, u = N(0), N(9)
    z = DecisionVariable.create_intvar("z", (N(2), N(3)), l, u)
    assert (z.ndim, z.kind, z.lower, z.upper) == (2, DecisionVarKind.INTEGER, l, u)
    c = MyVar.create_contvar(name="c", shape=(), lower=l, upper=u)
    assert type(c) is MyVar and c.kind is DecisionVarKind.CONTINUOUS


def test_subscripting():
    a, i, j = Placeholder("a", 2), Element("i", N(0), N(2)), Element("j", N(0), N(2))
    ai = a[i]
    assert type(ai) is Subscript and ai.variable is a and ai.subscripts == [i]
    aij = ai[j]
    assert aij.variable is a and aij.subscripts == [i, j] and ai.subscripts == [i]
    assert str(aij) == "a[i, j]"
    assert a[i, j].subscripts == [(i, j)]
    assert a.__getitem__(i, j).subscripts == [i, j]
    assert str(Subscript(a, [])) == "a[]"
    with pytest.raises(TypeError):
        DecisionVariable.create_binaryvar("x", ())[i]


def test_extract_is_pre_order():
    x = DecisionVariable.create_binaryvar("x", (Placeholder("S", 0),))
    start, n = N(0), Placeholder("N", 0)
    i = Element("i", start, n)
    sub = Subscript(x, [i])
    assert sub.extract(lambda node: True) == [sub, x, x.lower, x.upper, i, start, n]
    assert sub.extract(lambda node: type(node) is Placeholder) == [n]
    assert sub.extract_type(Placeholder) == [n]  # S in the shape is not visited
    a = Placeholder("a", 1)
    length = ArrayLength(a[i], axis=0)
    assert length.extract(lambda node: True) == [length, length.array, a, i, start, n]


def test_placeholders_and_elements(vm):
    d = data(s=2.5, m=[[1, 2, 3], [4, 5, 6]], r=[[1, 2], [3]])
    d.indices.update(i=1, j=2)
    i, j = Element("i", N(0), N(2)), Element("j", N(0), N(3))
    m, r, s = Placeholder("m", 2), Placeholder("r", 2), Placeholder("s", 0)
    assert s.substitute(vm, d) == P({}, 2.5, 0)
    assert m[i][j].substitute(vm, d) == P({}, 6, 0)
    assert r[i][N(0)].substitute(vm, d) == P({}, 3, 0)
    assert i.substitute(vm, d) == P({}, 1, 0)
    whole = m.substitute(vm, d).constant
    assert (whole == d.tensor_data["m"]).all()
    assert m[N(1.9)].substitute(vm, d).constant.tolist() == [4, 5, 6]
    assert vm == IndexMap({}, 0, {}, {})
    # An element read outside every binding, alone or as a subscript.
    k = Element("k", N(0), N(1))
    unbound = "Element `k` is used outside every sum and forall that runs over it."
    for node, prefix in [(k, "k -> "), (m[k], "m[k] -> k -> ")]:
        with pytest.raises(SubstituteError) as info:
            node.substitute(vm, d)
        assert str(info.value) == prefix + unbound


def test_values_from_the_data_are_never_changed_in_place(vm):
    d = data(m=[[1.0, 2.0], [3.0, 4.0]], r=[[1, 2], [3]])
    d.indices["i"] = 0
    i = Element("i", N(0), N(2))
    m, r = Placeholder("m", 2), Placeholder("r", 2)
    for node in [m, m[i], r, r[i]]:
        MultipleOperator([node, node], MultipleOpeKind.ADD).substitute(vm, d)
        if node.extract_type(Placeholder)[0] is m:
            node.substitute(vm, d).power(2)
    assert d.tensor_data["m"].tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert d.jagged_data["r"] == [[1, 2], [3]]
    fixed = {"x": {(): np.array([1.0])}}
    d = data()
    d.fixed_variables = fixed
    x = DecisionVariable.create_binaryvar("x", ())
    MultipleOperator([x, x], MultipleOpeKind.ADD).substitute(vm, d)
    assert fixed["x"][()].tolist() == [1.0]


def test_element_index_values(vm):
    d = data()
    for start, end, values in [(2.7, 5.2, [2, 3, 4]), (3, 3, []), (-1.5, 1, [-1, 0]), (4, 2, [])]:
        got = Element("i", N(start), N(end)).get_index_values(vm, d)
        assert type(got) is range and list(got) == values
    with pytest.raises(TypeError):
        Element("i", N(0), Placeholder("r", 1)).get_index_values(vm, data(r=[[1], [2, 3]]))
    # an end that holds a decision variable would count it as 0
    y = DecisionVariable.create_binaryvar("y", ())
    end = MultipleOperator([y, N(2)], MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError) as info:
        Element("i", N(0), end).get_index_values(vm, d)
    assert str(info.value) == "The range of i cannot take decision variables."
    assert vm.var_map == {"y": {(): 0}}
    assert list(Element("i", y - y, N(2)).get_index_values(vm, d)) == [0, 1]


def test_binary_variables(vm):
    d = data()
    d.indices["i"] = 2
    x, y = DecisionVariable.create_binaryvar("x", (N(3),)), DecisionVariable.create_binaryvar("y", ())
    xi = Subscript(x, [Element("i", N(0), N(3))])
    assert xi.substitute(vm, d) == var(0)
    assert y.substitute(vm, d) == var(1)
    assert xi.substitute(vm, d) == var(0)
    assert y.substitute(vm, d) == var(1)
    assert Subscript(x, [N(1.0)]).substitute(vm, d) == var(2)
    assert vm == IndexMap({"x": {(2,): 0, (1,): 2}, "y": {(): 1}}, 3, {}, {})
    p = xi.substitute(vm, d)
    assert type(p.coeff[(0,)]) is int and type(p.constant) is int and type(p.order) is int


def test_integer_variables_record_their_bounds(vm):
    d = data(lo=[0, 1, 2], hi=[5, 6, 7])
    i = Element("i", N(0), N(3))
    lo, hi = Placeholder("lo", 1), Placeholder("hi", 1)
    z = DecisionVariable.create_intvar("z", (N(3),), lo, hi)
    for value in [1, 2, 1]:
        d.indices["i"] = value
        Subscript(z, [i]).substitute(vm, d)
    assert vm.var_map == {"z": {(1,): 0, (2,): 1}}
    b = vm.integer_bound["z"][(1,)]
    assert (b.lower, b.upper) == (1, 6) and isinstance(b.lower, np.integer)
    # a scalar bound reaches the map as a zero-dimensional array
    w = DecisionVariable.create_contvar("w", (N(3),), N(0), N(1.5))
    assert Subscript(w, [i]).substitute(vm, d) == var(2)
    b = vm.continuous_bound["w"][(1,)]
    assert b.upper.ndim == 0 and b.upper == 1.5


def test_an_element_already_bounded_keeps_its_bounds():
    lower, upper = Counted(0), Counted(3)
    z = DecisionVariable.create_intvar("z", (N(2),), lower, upper)
    vm = IndexMap({}, 0, {}, {})
    assert Subscript(z, [N(1)]).substitute(vm, data()) == var(0)
    assert Subscript(z, [N(1)]).substitute(vm, data()) == var(0)
    assert (lower.calls, upper.calls) == (1, 1)
    # a scalar integer variable is handed to the map, bounds substituted, at every use
    s = DecisionVariable.create_intvar("s", (), lower, upper)
    assert s.substitute(vm, data()) == s.substitute(vm, data()) == var(1)
    assert (lower.calls, upper.calls) == (3, 3)
    assert vm.integer_bound["s"][()] == IntegerBound(0, 3)


@pytest.mark.parametrize(
    "shape, subscripts, use, numpy_text",
    [
        ((N(2), N(2)), [N(0), N(1)], "z[0, 1]",
         "too many indices for array: array is 1-dimensional, but 2 were indexed"),
        ((N(3),), [N(2)], "z[2]", "index 2 is out of bounds for axis 0 with size 2"),
    ],
)
def test_a_bound_array_without_the_entry_names_the_element_and_the_bound(
        vm, shape, subscripts, use, numpy_text):
    z = DecisionVariable.create_intvar("z", shape, Placeholder("lo", 1), N(3))
    node = Subscript(z, subscripts)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, data(lo=[0, 1]))
    assert str(info.value) == (
        f"{node} -> The lower bound of {use} cannot be read from `lo`: {numpy_text}")
    assert isinstance(info.value.__context__.__cause__, IndexError)
    assert vm.var_map == {}


@pytest.mark.parametrize(
    "bounds, subscripts, message",
    [
        ({"lo": [0, None]}, [N(1)], "The lower bound of z[1] is None, not a single real number."),
        ({"hi": ["a", "b"]}, [N(1)], "The upper bound of z[1] is 'b', not a single real number."),
        ({"hi": [1, 2j]}, [N(1)], "The upper bound of z[1] is 2j, not a single real number."),
        ({"hi": [[1, 2], [3, 4]]}, [N(1)],
         "The upper bound of z[1] is array([3, 4]), not a single real number."),
        ({"hi": np.zeros((2, 2, 2))}, [N(1), N(0)],
         "The upper bound of z[1, 0] is array([0., 0.]), not a single real number."),
        ({"lo": None}, [], "The lower bound of z is None, not a single real number."),
        ({"hi": [4, 5]}, [], "The upper bound of z is array([4, 5]), not a single real number."),
    ],
)
@pytest.mark.parametrize("create", [DecisionVariable.create_intvar, DecisionVariable.create_contvar])
def test_a_bound_that_is_not_one_real_number_is_refused(vm, create, bounds, subscripts, message):
    values = {"lo": 0, "hi": 9, **bounds}
    lo, hi = (Placeholder(name, np.ndim(values[name])) for name in ["lo", "hi"])
    z = create("z", tuple(N(2) for _ in subscripts), lo, hi)
    node = Subscript(z, subscripts) if subscripts else z
    if create == DecisionVariable.create_contvar and not subscripts:
        message = "Continuous variables are not supported yet."
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, data(**values))
    assert str(info.value) == f"{node} -> {message}"


def test_real_numbers_of_every_kind_pass_as_bounds(vm):
    d = data(lo=np.array([fractions.Fraction(1, 2), True, 2**70], dtype=object),
             hi=np.array([True, True, True]))
    z = DecisionVariable.create_intvar("z", (N(3),), Placeholder("lo", 1), Placeholder("hi", 1))
    for k in range(3):
        Subscript(z, [N(k)]).substitute(vm, d)
    assert [vm.integer_bound["z"][(k,)] for k in range(3)] == [
        IntegerBound(fractions.Fraction(1, 2), True), IntegerBound(True, True),
        IntegerBound(2**70, True)]


def test_fixed_variables(vm):
    fixed = {"x": {(1,): 1.0}, "y": {(): 0}, "c": {(): 2.5}}
    d = data(fixed=fixed)
    x = DecisionVariable.create_binaryvar("x", (N(2),))
    y = DecisionVariable.create_binaryvar("y", ())
    c = DecisionVariable.create_contvar("c", (), N(0), N(1))
    assert Subscript(x, [N(1)]).substitute(vm, d) == P({}, 1.0, 0)
    assert Subscript(x, [N(0)]).substitute(vm, d) == var(0)
    assert y.substitute(vm, d) == P({}, 0, 0)
    assert c.substitute(vm, d) == P({}, 2.5, 0)
    assert vm.var_map == {"x": {(0,): 0}}
    with pytest.raises(KeyError):
        DecisionVariable.create_binaryvar("x", ()).substitute(vm, d)


@pytest.mark.parametrize(
    "node, message",
    [
        (DecisionVariable.create_contvar("c", (), N(0), N(1)),
         "c -> Continuous variables are not supported yet."),
        (DecisionVariable("k", (), 1, N(0), N(1)), "k -> Unknown decision variable kind (<class 'int'>)."),
        (Subscript(DecisionVariable("k", (N(2),), 1, N(0), N(1)), [N(0)]),
         "k[0.0] -> Unknown decision variable kind (1)."),
        (Subscript(Element("x", N(0), N(1)), [Element("i", N(0), N(1))]),
         "x[i] -> Unknown variable type."),
        (MultipleOperator([Subscript(Subscript(Placeholder("a", 1), []), [])], MultipleOpeKind.ADD),
         "(a[][]) -> a[][] -> Unknown variable type."),
        (Subscript(Placeholder("a", 1), [N(7)]),
         "a[7.0] -> IndexError: index 7 is out of bounds for axis 0 with size 2"),
        (Subscript(Placeholder("a", 1), [DecisionVariable.create_binaryvar("y", ())]),
         "a[y] -> A subscript cannot take decision variables."),
        (Subscript(DecisionVariable.create_binaryvar("x", (N(2),)),
                   [MultipleOperator([N(1), DecisionVariable.create_binaryvar("y", ())],
                                     MultipleOpeKind.ADD)]),
         "x[(1.0+y)] -> A subscript cannot take decision variables."),
        (DecisionVariable.create_intvar("z", (), N(0), DecisionVariable.create_binaryvar("y", ())),
         "z -> The bounds of z cannot take decision variables."),
        (Subscript(DecisionVariable.create_contvar(
            "z", (N(2),), DecisionVariable.create_binaryvar("y", ()), N(1)), [N(0)]),
         "z[0.0] -> The bounds of z cannot take decision variables."),
    ],
)
def test_substitution_errors(vm, node, message):
    d = data(a=[1, 2])
    d.indices["i"] = 0
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, d)
    assert str(info.value) == message


def test_array_lengths(vm):
    d = data(m=np.zeros((2, 3)), r=[[1, 2], [3]])
    m, r = Placeholder("m", 2), Placeholder("r", 2)
    assert ArrayLength(m, axis=1).substitute(vm, d) == P({}, 3, 0)
    assert ArrayLength(m[N(1)], axis=0).substitute(vm, d) == P({}, 3, 0)
    assert ArrayLength(r[N(0)], axis=0).substitute(vm, d) == P({}, 2, 0)
    y = DecisionVariable.create_binaryvar("y", ())
    for bad, message in [(ArrayLength(Element("i", N(0), N(1)), axis=0), "Unknown variable type."),
                         (ArrayLength(m[y], axis=0), "A subscript cannot take decision variables.")]:
        with pytest.raises(SubstituteError) as info:
            bad.substitute(vm, d)
        assert str(info.value) == f"{bad!r} -> {message}"
    # terms that cancel drop nothing
    assert ArrayLength(r[y - y], axis=0).substitute(vm, d) == P({}, 2, 0)


def test_array_length_asks_get_length_as_documented(vm):
    class Spy(ProblemData):
        def get_length(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return 4

    d = Spy({"p": [[1]]}, {}, ["p"], {"i": 2})
    d.calls = []
    p = Placeholder("p", 2)
    ArrayLength(p, axis=1).substitute(vm, d)
    ArrayLength(p[Element("i", N(0), N(3))], axis=0).substitute(vm, d)
    assert d.calls == [(("p", ()), {"axis": 1}), (("p", (2,), 0), {})]


def test_text_form_tests_the_name(vm):
    a = Placeholder("a", 0)
    a.name = 3
    with pytest.raises(TypeError, match="Expected unicode, got int"):
        str(a)


def test_subscript_nodes_substitute_through_their_own_hooks(vm, monkeypatch):
    # Numbers and elements as subscripts are read directly only while their
    # hooks are the library's own.
    class Two(Number):
        def _substitute(self, var_map, problem_data):
            return P({}, 2, 0)

    d = data(a=[10, 20, 30])
    d.indices["i"] = 0
    a, i = Placeholder("a", 1), Element("i", N(0), N(3))
    assert a[Two(0)].substitute(vm, d) == P({}, 30, 0)
    one = N(0)
    one._substitute = lambda var_map, problem_data: P({}, 1, 0)
    assert a[one].substitute(vm, d) == P({}, 20, 0)
    monkeypatch.setattr(Element, "_substitute", lambda self, var_map, problem_data: P({}, 2, 0))
    assert a[i].substitute(vm, d) == P({}, 30, 0)
    monkeypatch.undo()
    monkeypatch.setattr(Number, "substitute", lambda self, var_map, problem_data: P({}, 1.5, 0))
    assert a[N(0)].substitute(vm, d) == P({}, 20, 0)


class KeywordsOnly(IndexMap):
    """An index map whose methods take their arguments only by keyword."""

    def add_variable(self, *, label, subscripts):
        return ("binary", label, subscripts)

    def add_int_variable(self, *, label, subscripts, lower, upper):
        return ("integer", label, subscripts)

    def add_cont_variable(self, *, label, subscripts, lower, upper):
        return ("continuous", label, subscripts)


@pytest.mark.parametrize("make, expected", [
    (lambda: DecisionVariable.create_binaryvar("x", (N(3),)), ("binary", "x", (1,))),
    (lambda: DecisionVariable.create_intvar("x", (N(3),), N(0), N(2)), ("integer", "x", (1,))),
    (lambda: DecisionVariable.create_contvar("x", (N(3),), N(0), N(2)), ("continuous", "x", (1,))),
])
def test_index_maps_of_other_classes_are_called_by_keyword(make, expected):
    # The positional call is kept for the library's own methods.
    x = make()
    got = Subscript(x, [N(1)]).substitute(KeywordsOnly({}, 0, {}, {}), data())
    assert got.coeff == {(expected,): 1}
    vm = IndexMap({}, 0, {}, {})
    vm.add_variable = lambda *, label, subscripts: ("own", label, subscripts)
    vm.add_int_variable = vm.add_cont_variable = (
        lambda *, label, subscripts, lower, upper: ("own", label, subscripts))
    assert Subscript(x, [N(1)]).substitute(vm, data()).coeff == {(("own", "x", (1,)),): 1}
    assert vm.var_map == {}


def test_subscripted_variables_are_told_apart_by_their_class_attribute(vm):
    # The kind of variable follows isinstance, which also reads __class__.
    class Plain(Placeholder):
        kind = DecisionVarKind.BINARY
        shape = (Number(1),)

    class Disguised(Plain):
        __class__ = property(lambda self: DecisionVariable)

    for _ in range(2):
        with pytest.raises(SubstituteError, match="KeyError"):
            Subscript(Plain("x", 1), [N(0)]).substitute(vm, data())
        assert Subscript(Disguised("x", 1), [N(0)]).substitute(vm, data()) == var(0)


@pytest.mark.parametrize("base, args, expected", [
    (Element, ("i", Number(0), Number(3)), [(("i",), {"ndim": 1}), ((), {})]),
    (Placeholder, ("d", 2), [(("d", 2), {}), ((), {})]),
])
def test_base_initialisers_are_reached_through_the_instance_order(base, args, expected):
    # A cooperative class placed between a node class and Variable, and one
    # placed before object, see exactly what a super() call hands on.
    calls = []

    class Between(Variable):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

    class Last:
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

    type("Node", (base, Between, Last), {})(*args)
    assert calls == expected


def test_a_base_initialiser_given_later_is_reached():
    # Base initialisers found once are found again only while no class on
    # the instance's order has changed.
    calls = []

    class Mid(Variable):
        pass

    node = type("Node", (Placeholder, Mid), {})
    for _ in range(2):
        node("d", 2)

    def init(self, *args):
        calls.append(args)
        Variable.__init__(self, *args)

    Mid.__init__ = init
    assert node("d", 2).name == "d" and calls == [("d", 2)]
    del Mid.__init__
    node("e", 1)
    assert calls == [("d", 2)]
