import dataclasses

import numpy as np
import pytest

import toramic_transpiler.core
import toramic_transpiler.core.compile.compiled_form as compiled_form
import toramic_transpiler.core.index_map as index_map
from toramic_transpiler.core import CompiledInstance, IndexMap, IntegerBound


def test_core_re_exports_the_records():
    core = toramic_transpiler.core
    assert (core.IndexMap, core.IntegerBound) == (index_map.IndexMap, index_map.IntegerBound)
    assert core.CompiledInstance is compiled_form.CompiledInstance


def test_index_map_record():
    assert [f.name for f in dataclasses.fields(IndexMap)] == [
        "var_map", "var_num", "integer_bound", "continuous_bound"]
    assert IndexMap.__module__ == "toramic_transpiler.core.index_map"
    labels = {}
    m = IndexMap(labels, 0, integer_bound={}, continuous_bound={})
    assert m.var_map is labels
    assert m == IndexMap({}, 0, {}, {})
    assert "first" in IndexMap.__doc__  # the policy for a repeated bounded call
    assert IndexMap.add_int_variable.__annotations__ == {
        "label": "str", "subscripts": "tuple[int, ...]", "lower": "object",
        "upper": "object", "return": "int"}


def test_same_pair_same_index_and_var_num_above_every_index(vm):
    calls = [("x", ()), ("x", (0,)), ("y", (0,)), ("x", (0,)), ("x", ()), ("x", (0, 1))]
    got = [vm.add_variable(label=label, subscripts=subs) for label, subs in calls]
    assert got == [0, 1, 2, 1, 0, 3]
    assert vm.var_map == {"x": {(): 0, (0,): 1, (0, 1): 3}, "y": {(0,): 2}}
    assert vm.var_num == 4
    assert vm.integer_bound == {} and vm.continuous_bound == {}


def test_counting_continues_from_the_given_var_num():
    vm = IndexMap({"x": {(0,): 7}}, 8, {}, {})
    assert vm.add_variable(label="x", subscripts=(0,)) == 7
    assert vm.add_variable(label="x", subscripts=(1,)) == 8
    assert vm.var_num == 9


def test_bounded_variables_record_their_bounds(vm):
    lower, upper = np.array(-2), np.int64(5)
    assert vm.add_int_variable(label="n", subscripts=(1,), lower=lower, upper=upper) == 0
    assert vm.add_cont_variable(label="c", subscripts=(), lower=0.5, upper=1.5) == 1
    assert vm.add_variable(label="b", subscripts=()) == 2
    bound = vm.integer_bound["n"][(1,)]
    assert type(bound) is IntegerBound
    assert bound.lower is lower and bound.upper is upper
    assert vm.continuous_bound == {"c": {(): IntegerBound(lower=0.5, upper=1.5)}}
    assert vm.var_map == {"n": {(1,): 0}, "c": {(): 1}, "b": {(): 2}}


def test_a_repeated_bounded_call_keeps_the_first_bounds(vm):
    assert vm.add_int_variable(label="n", subscripts=(), lower=0, upper=3) == 0
    assert vm.add_int_variable(label="n", subscripts=(), lower=1, upper=9) == 0
    assert vm.integer_bound["n"][()] == IntegerBound(0, 3)
    assert vm.var_num == 1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"label": 1, "subscripts": ()},
         "Argument 'label' has incorrect type (expected str, got int)"),
        ({"label": "x", "subscripts": [0]},
         "Argument 'subscripts' has incorrect type (expected tuple, got list)"),
    ],
)
def test_argument_types(vm, kwargs, message):
    with pytest.raises(TypeError) as info:
        vm.add_variable(**kwargs)
    assert str(info.value) == message
    assert vm.var_map == {} and vm.var_num == 0


def test_compiled_instance_is_built_by_keyword_only():
    names = ["sense", "objective", "constraint", "penalty", "var_map", "data",
             "problem", "deci_var_shape"]
    assert [f.name for f in dataclasses.fields(CompiledInstance)] == names
    values = {name: object() for name in names}
    c = CompiledInstance(**values)
    assert all(getattr(c, name) is values[name] for name in names)
    assert c == CompiledInstance(**values)
    with pytest.raises(TypeError):
        CompiledInstance(*values.values())
