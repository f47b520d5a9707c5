import typing as typ
from collections import OrderedDict
from collections.abc import Sequence

import pytest

import toramic_transpiler.utils.type_guard as type_guard
from toramic_transpiler.utils.type_guard import (
    _type_name,
    is_roughly_correct_type,
    raise_type_error,
)

FIXED_VARS = dict[str, dict[tuple[int, ...], typ.Union[float, int]]]
FIXED_VARS_TEXT = "dict[str, dict[tuple[int, ...], typing.Union[float, int]]]"


@pytest.mark.parametrize(
    "fn, annotations, summary",
    [
        (raise_type_error,
         {"var_name": "str", "obj": "typ.Any", "type_": "typ.Any", "return": "None"},
         "Raise TypeError."),
        (is_roughly_correct_type,
         {"obj": "typ.Any", "type_": "typ.Any", "return": "bool"},
         "Check if obj is roughly correct type."),
        (_type_name, {"obj": "typ.Any", "return": "str"}, "Get type name of obj."),
    ],
)
def test_function_attributes(fn, annotations, summary):
    assert fn.__annotations__ == annotations
    assert fn.__doc__.splitlines()[0] == summary
    assert fn.__module__ == "toramic_transpiler.utils.type_guard"
    assert fn.__qualname__ == fn.__name__


def test_rough_check_doc_explains_roughness():
    assert ("The roughly correct type means that the first element of the "
            "sequence and mapping only checked.") in is_roughly_correct_type.__doc__


@pytest.mark.parametrize(
    "obj, type_, expected",
    [
        # only the first entry of a mapping is looked at
        ({}, dict[str, int], True),
        ({"a": 1, "b": "not an int", 3: None}, dict[str, int], True),
        ({"a": "x"}, dict[str, int], False),
        ({1: 1}, dict[str, int], False),
        # and only the first item of a sequence
        ([1, "x"], list[int], True),
        (["x", 1], list[int], False),
        ([], list[int], True),
        ("abc", list[int], False),
        ("abc", Sequence[int], True),  # strings are never looked into
        ([[1, 2]], list[list[int]], True),
        ([["a"]], list[list[int]], False),
        ((0, 1), tuple[int, ...], True),
        (("a", 1), tuple[int, ...], False),
        ((), tuple[int, ...], True),
        # instance test: subclasses and registered classes count
        (True, int, True),
        (OrderedDict(a=1), dict[str, int], True),
        (3, typ.Union[float, int], True),
        (3.0, typ.Union[float, int], True),
        ("3", typ.Union[float, int], False),
        (None, typ.Optional[int], True),
        (3, int | str, False),  # a `|` union is not a typing union
        # a bare class has nothing to judge a first item against
        ([1], list, True),
        (b"ab", bytes, True),
        ("abc", str, True),
    ],
)
def test_is_roughly_correct_type(obj, type_, expected):
    assert is_roughly_correct_type(obj, type_) is expected


def test_mapping_uses_its_own_iteration_order():
    od = OrderedDict(a=1, b="x")
    od.move_to_end("a")
    assert is_roughly_correct_type(od, dict[str, int]) is False
    assert _type_name(od) == "OrderedDict[str, str]"


def test_union_stops_at_the_first_member_that_passes():
    assert is_roughly_correct_type(1, typ.Union[int, typ.Any]) is True
    with pytest.raises(TypeError, match="typing.Any cannot be used with isinstance"):
        is_roughly_correct_type("x", typ.Union[int, typ.Any])


def test_key_is_checked_even_when_the_value_failed():
    with pytest.raises(TypeError, match="typing.Any cannot be used with isinstance"):
        is_roughly_correct_type({1: 1}, dict[typ.Any, str])


@pytest.mark.parametrize(
    "obj, type_, error, message",
    [
        (1, typ.Any, TypeError, "typing.Any cannot be used with isinstance()"),
        ({"a": 1}, dict[str], ValueError, "need more than 1 value to unpack"),
        ({"a": 1}, dict, ValueError, "need more than 0 values to unpack"),
        ({"a": 1}, dict[str, int, int], ValueError,
         "too many values to unpack (expected 2)"),
    ],
)
def test_errors_while_checking_pass_unchanged(obj, type_, error, message):
    with pytest.raises(error) as info:
        is_roughly_correct_type(obj, type_)
    assert str(info.value) == message
    with pytest.raises(error):
        raise_type_error("v", obj, type_)


@pytest.mark.parametrize(
    "obj, text",
    [
        ({"x": {(0, 1): 1.5}}, "dict[str, dict[tuple[int], float]]"),
        ([], "list[Any]"),
        ({}, "dict[Any, Any]"),
        ([[1, 2], [3, 4]], "list[list[int]]"),
        ((1, "a"), "tuple[int]"),
        ({"a": []}, "dict[str, list[Any]]"),
        ("abc", "str"),
        (5, "int"),
        (True, "bool"),
        (None, "NoneType"),
        (b"a", "bytes[int]"),
    ],
)
def test_type_name(obj, text):
    assert _type_name(obj) == text


@pytest.mark.parametrize(
    "fixed_vars",
    [{}, {"x": {}}, {"x": {(0, 1): 1.5}}, {"x": {(): True}}, {"x": {(0,): 1}, 3: "later"}],
)
def test_raise_type_error_passes_fixed_variables(fixed_vars):
    assert raise_type_error("fixed_vars", fixed_vars, FIXED_VARS) is None


@pytest.mark.parametrize(
    "fixed_vars, found",
    [
        ({"x": {0: 1}}, "dict[str, dict[int, int]]"),
        ({"x": {(0,): "1"}}, "dict[str, dict[tuple[int], str]]"),
        ({"x": [1]}, "dict[str, list[int]]"),
        ({1: {(0,): 1}}, "dict[int, dict[tuple[int], int]]"),
        ({"x": {("a",): 1}}, "dict[str, dict[tuple[str], int]]"),
        ([("x", 1)], "list[tuple[str]]"),
    ],
)
def test_raise_type_error_message(fixed_vars, found):
    with pytest.raises(TypeError) as info:
        raise_type_error("fixed_vars", fixed_vars, FIXED_VARS)
    assert str(info.value) == (
        f"Type of `fixed_vars` is {found}, but {FIXED_VARS_TEXT} is expected."
    )
    assert info.value.__cause__ is None


class Name(str):
    pass


@pytest.mark.parametrize(
    "var_name, got", [(None, "NoneType"), (Name("x"), "Name"), (b"x", "bytes")]
)
def test_var_name_must_be_exactly_a_string(var_name, got):
    with pytest.raises(TypeError) as info:
        raise_type_error(var_name, 1, int)  # the check would have passed
    assert str(info.value) == (
        f"Argument 'var_name' has incorrect type (expected str, got {got})"
    )


def test_wrong_calls():
    with pytest.raises(TypeError) as info:
        is_roughly_correct_type(1)
    assert str(info.value) == (
        "is_roughly_correct_type() takes exactly 2 positional arguments (1 given)"
    )
    assert is_roughly_correct_type(obj=1, type_=int) is True
    assert _type_name(obj=[]) == "list[Any]"


def test_functions_reach_each_other_through_the_module(monkeypatch):
    seen = []

    def spy(obj, type_):
        seen.append((obj, type_))
        return False

    monkeypatch.setattr(type_guard, "is_roughly_correct_type", spy)
    monkeypatch.setattr(type_guard, "_type_name", lambda obj: "shape")
    with pytest.raises(TypeError) as info:
        raise_type_error("v", 1, "an int")
    # an annotation that is a string is shown unchanged
    assert str(info.value) == "Type of `v` is shape, but an int is expected."
    # the recursive steps call the rebound name too
    assert is_roughly_correct_type([1], list[int]) is False
    assert seen == [(1, "an int"), (1, int)]


def test_self_containing_values_end_in_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        _type_name(loop)
    nested = {}
    nested["x"] = nested
    with pytest.raises(RecursionError):
        raise_type_error("fixed_vars", nested, FIXED_VARS)
