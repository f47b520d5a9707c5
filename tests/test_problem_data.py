import typing as typ
from collections import OrderedDict

import numpy as np
import pytest

import toramic_transpiler.core
import toramic_transpiler.core.problem_data as problem_data
from toramic_transpiler.core import ProblemData
from toramic_transpiler.exceptions import SubstituteError

FIXED_VARS_TEXT = "dict[str, dict[tuple[int, ...], typing.Union[float, int]]]"


@pytest.fixture
def data():
    """A scalar, a 2-by-3 array and a ragged list."""
    return ProblemData(
        {"s": 1, "m": [[0, 1, 2], [3, 4, 5]], "r": [[1, 2], [3]]}, {}, ["s", "m", "r"]
    )


def test_core_re_exports_the_class():
    assert toramic_transpiler.core.ProblemData is problem_data.ProblemData


def test_class_shape():
    assert ProblemData.__bases__ == (object,)
    assert ProblemData.__module__ == "toramic_transpiler.core.problem_data"
    own = [n for n in vars(ProblemData) if n not in ("__module__", "__dict__", "__weakref__")]
    assert own == ["__doc__", "__init__", "get_value", "get_length"]
    for field in ("tensor_data", "jagged_data", "fixed_variables", "indices"):
        assert field in ProblemData.__doc__
    assert "validates the user's input" in ProblemData.__doc__
    assert "ValueError" in ProblemData.__init__.__doc__
    assert ProblemData.__init__.__annotations__ == {
        "problem_data": "dict", "fixed_vars": "dict", "ph_names": "list[str]",
        "indices": "typ.Optional[dict]", "return": "None",
    }
    assert ProblemData.get_value.__annotations__ == {
        "uuid": "str", "subscripts": "tuple[int, ...]", "return": "float",
    }
    assert ProblemData.get_length.__annotations__ == {
        "name": "str", "subscripts": "tuple[int, ...]", "axis": "int", "return": "int",
    }
    assert ProblemData.get_length.__qualname__ == "ProblemData.get_length"


def test_empty_input():
    fixed = {}
    a = ProblemData({}, fixed, [])
    b = ProblemData(problem_data={}, fixed_vars={}, ph_names=[])
    assert list(vars(a)) == ["tensor_data", "jagged_data", "fixed_variables", "indices"]
    assert (a.tensor_data, a.jagged_data, a.indices) == ({}, {}, {})
    assert a.fixed_variables is fixed
    assert a.indices is not b.indices
    assert a != b and a == a


def test_kept_keys_and_their_tables():
    ragged = [[1, 2], [3]]
    d = ProblemData({"a": 1, "b": ragged, 7: [1], "c": [1.5, 2]}, {}, ["b", "a", "b"])
    assert list(d.tensor_data) == ["a", "c"]
    assert list(d.jagged_data) == ["b"]
    assert d.jagged_data["b"] is ragged
    a = d.tensor_data["a"]
    assert isinstance(a, np.ndarray) and a.shape == () and a == 1
    assert d.tensor_data["c"].dtype == np.float64


def test_non_string_keys_are_kept_only_when_named():
    class Key(str):
        pass

    d = ProblemData({7: [1, 2], 8: 0, Key("k"): 3}, {}, [7])
    assert list(d.tensor_data) == [7, "k"]


def test_given_dictionaries_are_shared_and_arrays_copied():
    fixed = {"x": {(0,): 1}}
    indices = {"i": 0}
    array = np.zeros(3)
    d = ProblemData({"p": array}, fixed, ["p"], indices=indices)
    assert d.fixed_variables is fixed and d.indices is indices
    d.indices["j"] = 2
    fixed["y"] = {(): 0.5}
    assert indices == {"i": 0, "j": 2} and d.fixed_variables["y"] == {(): 0.5}
    array[0] = 9
    assert d.tensor_data["p"][0] == 0


@pytest.mark.parametrize(
    "instance, names, missing",
    [
        ({}, ["x", "y"], "x"),
        ({"x": 1}, ["x", "y"], "y"),
        ({"x": [[1], 2]}, ["x", 7], "7"),
    ],
)
def test_missing_placeholder(instance, names, missing):
    # reported before anything is converted or the fixed values are checked
    with pytest.raises(ValueError) as info:
        ProblemData(instance, {"x": {0: 1}}, names)
    assert str(info.value) == f"Placeholder `{missing}` is needed in problem_data."
    assert info.value.__cause__ is None and info.value.__context__ is None


class Refused:
    """A value numpy refuses with the error given."""

    def __init__(self, error):
        self.error = error

    def __array__(self, *args, **kwargs):
        raise self.error


class RaggedError(ValueError):
    pass


def test_conversion_errors():
    refused = Refused(RaggedError("no"))
    d = ProblemData({"v": refused}, {}, ["v"])
    assert d.jagged_data == {"v": refused}
    # anything but a value error ends the construction, before the fixed values
    error = TypeError("not convertible")
    with pytest.raises(TypeError) as info:
        ProblemData({"ok": 1, "v": Refused(error)}, {"x": {0: 1}}, [])
    assert info.value is error


@pytest.mark.parametrize(
    "fixed_vars, found",
    [
        ({"x": {0: 1}}, "dict[str, dict[int, int]]"),
        ({"x": {(0,): "1"}}, "dict[str, dict[tuple[int], str]]"),
        ({"x": [1]}, "dict[str, list[int]]"),
        ({1: {(0,): 1}}, "dict[int, dict[tuple[int], int]]"),
    ],
)
def test_fixed_variables_of_the_wrong_shape(fixed_vars, found):
    with pytest.raises(TypeError) as info:
        ProblemData({"a": 1}, fixed_vars, ["a"])
    assert str(info.value) == (
        f"Type of `fixed_vars` is {found}, but {FIXED_VARS_TEXT} is expected."
    )


def test_fixed_variables_are_checked_by_their_first_entries_only():
    fixed = {"x": {(0, 1): 1.5, 0: "later"}, "y": [1]}
    assert ProblemData({}, fixed, []).fixed_variables is fixed
    assert ProblemData({}, {"x": {}}, []).fixed_variables == {"x": {}}


def test_fixed_variables_go_through_the_modules_raise_type_error(monkeypatch):
    calls = []
    monkeypatch.setattr(problem_data, "raise_type_error", lambda *a: calls.append(a))
    fixed = {}
    ProblemData({}, fixed, [])
    assert len(calls) == 1
    name, obj, annotation = calls[0]
    assert (name, obj) == ("fixed_vars", fixed)
    assert annotation == dict[str, dict[tuple[int, ...], typ.Union[float, int]]]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((OrderedDict(), {}, []), {}, "Argument 'problem_data' has incorrect type (expected dict, got collections.OrderedDict)"),
        (({}, None, []), {}, "Argument 'fixed_vars' has incorrect type (expected dict, got NoneType)"),
        (({}, {}, ("a",)), {}, "Argument 'ph_names' has incorrect type (expected list, got tuple)"),
        (({}, {}, []), {"indices": []}, "Argument 'indices' has incorrect type (expected dict, got list)"),
        # the first failing parameter is named
        ((None, None, None), {}, "Argument 'problem_data' has incorrect type (expected dict, got NoneType)"),
        (({}, {}), {}, "__init__() takes at least 4 positional arguments (3 given)"),
        (({}, {}, []), {"index": {}}, "__init__() got an unexpected keyword argument 'index'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ProblemData(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "name, subscripts, expected",
    [
        ("s", (), 1),
        ("m", (1, 2), 5),
        ("m", (-1, 0), 3),
        ("m", (1,), [3, 4, 5]),
        ("m", (), [[0, 1, 2], [3, 4, 5]]),
        ("r", (1, 0), 3),
        ("r", (0, -1), 2),
    ],
)
def test_get_value(data, name, subscripts, expected):
    value = data.get_value(name, subscripts)
    if isinstance(value, np.ndarray):
        assert value.tolist() == expected
    else:
        assert value == expected


def test_get_value_returns_what_it_finds(data):
    assert type(data.get_value("s", ())) is np.int64
    assert data.get_value("r", ()) is data.jagged_data["r"]
    assert data.get_value(uuid="r", subscripts=(1,)) is data.jagged_data["r"][1]


@pytest.mark.parametrize(
    "name, subscripts, axis, expected",
    [
        ("m", (), 0, 2),
        ("m", (), 1, 3),
        ("m", (), -1, 3),
        ("m", (0,), 0, 3),
        ("r", (), 0, 2),
        ("r", (0,), 0, 2),
        ("r", (1,), 0, 1),
    ],
)
def test_get_length(data, name, subscripts, axis, expected):
    length = data.get_length(name, subscripts, axis=axis)
    assert length == expected and type(length) is int


@pytest.mark.parametrize(
    "query, message, cause",
    [
        (lambda d: d.get_value("m", (2, 0)), "IndexError: index 2 is out of bounds for axis 0 with size 2", IndexError),
        (lambda d: d.get_value("m", (0, 0, 0)), "IndexError: too many indices for array: array is 2-dimensional, but 3 were indexed", IndexError),
        (lambda d: d.get_value("r", (1, 1)), "IndexError: list index out of range", IndexError),
        (lambda d: d.get_value("zz", ()), "KeyError: 'zz'", KeyError),
        (lambda d: d.get_length("s", (), 0), "IndexError: tuple index out of range", IndexError),
        (lambda d: d.get_length("m", (), 2), "IndexError: tuple index out of range", IndexError),
        (lambda d: d.get_length("m", (0, 0), 0), "IndexError: tuple index out of range", IndexError),
        (lambda d: d.get_length("m", (), 2**70), "IndexError: cannot fit 'int' into an index-sized integer", IndexError),
        (lambda d: d.get_length("r", (5,), 0), "IndexError: list index out of range", IndexError),
        (lambda d: d.get_length("zz", (), 0), "KeyError: 'zz'", KeyError),
        (lambda d: d.get_length("r", (), 1), "JaggedArray can not get length of axis 1", None),
        (lambda d: d.get_length("r", (), -1), "JaggedArray can not get length of axis -1", None),
        (lambda d: d.get_length("zz", (), 2), "JaggedArray can not get length of axis 2", None),
    ],
)
def test_query_failures(data, query, message, cause):
    with pytest.raises(SubstituteError) as info:
        query(data)
    error = info.value
    assert str(error) == message
    if cause is None:
        assert error.__cause__ is None and error.__context__ is None
    else:
        assert type(error.__cause__) is cause
        assert error.__context__ is error.__cause__ and error.__suppress_context__
        assert message == f"{cause.__name__}: {error.__cause__}"


def test_key_error_met_inside_a_ragged_value():
    d = ProblemData({"g": [{"a": 1}, [1, 2]]}, {}, ["g"])
    assert d.get_value("g", (0, "a")) == 1
    with pytest.raises(SubstituteError, match="^KeyError: 'b'$") as info:
        d.get_value("g", (0, "b"))
    assert isinstance(info.value.__cause__, KeyError)


class Shaped:
    shape = (np.int64(2),)


def test_other_query_failures_pass_unchanged():
    d = ProblemData({"r": [[1, 2], [3]], "o": [None, 1], "w": Shaped()}, {}, [])
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        d.get_value("r", (1, 0, 0))
    with pytest.raises(TypeError, match="object of type 'int' has no len()"):
        d.get_length("r", (1, 0), 0)
    with pytest.raises(AttributeError):
        d.get_length("o", (0,), 0)  # an item of an object array has no shape
    # a length must be an int
    with pytest.raises(TypeError, match="^Expected int, got numpy.int64$"):
        d.get_length("w", (), 0)


@pytest.mark.parametrize(
    "query, message",
    [
        (lambda d: d.get_value(b"m", ()), "Argument 'uuid' has incorrect type (expected str, got bytes)"),
        (lambda d: d.get_value("m", [0]), "Argument 'subscripts' has incorrect type (expected tuple, got list)"),
        (lambda d: d.get_length("m", (), 0.0), "Argument 'axis' has incorrect type (expected int, got float)"),
        (lambda d: d.get_length("m", (), True), "Argument 'axis' has incorrect type (expected int, got bool)"),
        (lambda d: d.get_length(None, None, None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.get_value("m"), "get_value() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_query_argument_errors(data, query, message):
    with pytest.raises(TypeError) as info:
        query(data)
    assert str(info.value) == message


def test_replaced_tables_are_read():
    d = ProblemData({}, {}, [])
    d.tensor_data = OrderedDict(p=np.arange(4))
    d.jagged_data = {"q": [[1], [2, 3]]}
    assert d.get_value("p", (3,)) == 3
    assert d.get_length("q", (1,), 0) == 2
    with pytest.raises(SubstituteError, match="^KeyError: 'x'$"):
        d.get_value("x", ())


@pytest.mark.parametrize("value", [
    [3, -2, 0, 2**63 - 1, -(2**63)],
    [7],
    [0.5, -0.0, float("inf"), float("nan"), 1e-310],
    [1, 2.5],               # mixed: numpy's own promotion
    [True, 2],
    [2**63, 1],             # beyond 64 bits
    [np.int64(1), 2],
    [],
    [[1, 2], [3, 4]],
    (1, 2),
])
def test_lists_convert_as_numpy_converts_them(value):
    """Plain lists are filled without numpy's discovery: the same arrays."""
    want = np.array(value)
    got = ProblemData({"a": value}, {}, ["a"]).tensor_data["a"]
    assert type(got) is np.ndarray and got.dtype is want.dtype
    assert (got.shape, got.strides, repr(got.flags), got.base, got.tobytes()) == \
        (want.shape, want.strides, repr(want.flags), want.base, want.tobytes())


def test_a_replaced_numpy_array_is_called(monkeypatch):
    calls = []

    def array(value):
        calls.append(value)
        return np.zeros(1)

    monkeypatch.setattr(problem_data.np, "array", array)
    data = ProblemData({"a": [1, 2]}, {}, ["a"])
    assert calls == [[1, 2]] and data.tensor_data["a"].tolist() == [0.0]
