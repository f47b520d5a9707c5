import pytest
import toramic as tq

from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.decode.decode import dict_to_record


@pytest.fixture(scope="module")
def knapsack():
    """x[1] is fixed by the plain constraint; y is a scalar integer."""
    v = tq.Placeholder("v", dim=1)
    n = v.len_at(0)
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    y = tq.IntegerVar("y", lower=0, upper=3)
    problem = tq.Problem("knapsack", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, v[i] * x[i]) + y
    problem += tq.Constraint("required", x[1] == 1)
    return compile_model(problem, {"v": [3, 4, 5]})


def test_declared_types():
    assert dict_to_record.__annotations__ == {
        "results": "list[dict[int, int | float]]", "compiled_form": "CompiledInstance",
        "return": "tq.Record"}


def test_solutions_by_label_and_subscripts(knapsack):
    vm = knapsack.var_map.var_map
    assert list(vm) == ["x", "y"] and (1,) not in vm["x"]
    first = {vm["x"][(0,)]: 1.0, vm["x"][(2,)]: 0.0, vm["y"][()]: 2.0}
    second = {vm["y"][()]: 3}  # indices it lacks read 0
    record = dict_to_record([first, second], knapsack)
    assert isinstance(record, tq.Record)
    assert record.solution == [
        {"x": {(0,): 1.0, (2,): 0.0, (1,): 1}, "y": {(): 2.0}},
        {"x": {(0,): 0, (2,): 0, (1,): 1}, "y": {(): 3}},
    ]
    assert record.num_occurrences == [1, 1]
    assert first == {vm["x"][(0,)]: 1.0, vm["x"][(2,)]: 0.0, vm["y"][()]: 2.0}


def test_no_solutions(knapsack):
    record = dict_to_record([], knapsack)
    assert record.solution == [] and record.num_occurrences == []


@pytest.mark.parametrize("results, message", [
    ((), "Argument 'results' has incorrect type (expected list, got tuple)"),
    (None, "Argument 'results' has incorrect type (expected list, got NoneType)"),
    ([{}, [(0, 1.0)]], "Expected dict, got list"),
    ([None], "Expected dict, got NoneType"),
])
def test_argument_errors(knapsack, results, message):
    with pytest.raises(TypeError) as err:
        dict_to_record(results, knapsack)
    assert str(err.value) == message
