import pytest
import toramic as tq

import toramic_transpiler.core.compile.staged_compile as staged_module
from toramic_transpiler.core import CompiledInstance, IndexMap
from toramic_transpiler.core.compile.staged_compile import staged_compile
from toramic_transpiler.core.compile.convert_to_nodes import ProblemSense
from toramic_transpiler.exceptions import SubstituteError

from models import terms

x = tq.BinaryVar("x", shape=(4,))
w = tq.Placeholder("w", dim=1)
i = tq.Element("i", (0, 3))


def test_module_bindings_and_signature():
    names = [n for n in vars(staged_module) if not n.startswith("__")]
    assert names == ["tq", "ProblemData", "convert_problem_to_substutitable",
                     "CompiledInstance", "constraint_substitute", "penalty_substitute",
                     "_get_ph_vars", "staged_compile", "_native_counts"]
    assert staged_compile.__annotations__ == {
        "expr": "tq.Constraint | tq.CustomPenaltyTerm | typ.Any", "problem_data": "dict",
        "fixed_variables": "dict", "var_map": "IndexMap", "return": "CompiledInstance"}


def test_pieces_share_one_index_map():
    var_map = IndexMap({}, 0, {}, {})
    first = staged_compile(tq.sum(i, w[i] * x[i]), {"w": [1, 2, 3]}, {}, var_map)
    assert isinstance(first, CompiledInstance) and first.var_map is var_map
    assert first.sense == ProblemSense.MINIMIZE
    assert terms(first.objective) == ({(0,): 1, (1,): 2, (2,): 3}, 0)
    assert first.constraint == {} and first.penalty == {} and first.deci_var_shape == {}

    # A constraint that only fixes a variable is compiled like any other.
    fixed = {}
    second = staged_compile(tq.Constraint("fix", x[3] + x[0] == 1), {}, fixed, var_map)
    assert list(second.constraint) == ["fix"]
    assert terms(second.constraint["fix"][()]) == ({(3,): 1, (0,): 1}, -1)
    assert var_map.var_map["x"] == {(0,): 0, (1,): 1, (2,): 2, (3,): 3}
    assert fixed == {} and second.data.fixed_variables is fixed
    assert terms(second.objective) == ({}, 0)

    third = staged_compile(tq.CustomPenaltyTerm("pen", x[i], forall=i), {}, {"x": {(1,): 1}},
                           var_map)
    assert third.constraint == {}
    assert [terms(p) for p in third.penalty["pen"].values()] == [
        ({(0,): 1}, 0), ({}, 1), ({(2,): 1}, 0)]
    assert var_map.var_num == 4


@pytest.mark.parametrize(
    "problem_data, fixed, text",
    [
        ([], {}, "Argument 'problem_data' has incorrect type (expected dict, got list)"),
        ({}, None, "Argument 'fixed_variables' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_argument_types(problem_data, fixed, text):
    with pytest.raises(TypeError) as info:
        staged_compile(x[0], problem_data, fixed, None)
    assert str(info.value) == text


def test_failures_reach_the_caller_without_prefix():
    var_map = IndexMap({}, 0, {}, {})
    with pytest.raises(ValueError, match="^Placeholder `w` is needed in problem_data.$"):
        staged_compile(w[0] * x[0], {}, {}, var_map)
    assert var_map.var_num == 0

    with pytest.raises(SubstituteError) as info:
        staged_compile(x[0] + w[7], {"w": [1]}, {}, var_map)
    assert not str(info.value).startswith("In objective")
    assert str(info.value).endswith(" -> w[7.0] -> IndexError: index 7 is out of bounds "
                                    "for axis 0 with size 1")

    with pytest.raises(SubstituteError, match=r"^In constraint `c` forall=\{'i': 1\}: \(w\[i\]"):
        staged_compile(tq.Constraint("c", w[i] <= 1, forall=i), {"w": [1]}, {}, var_map)
    with pytest.raises(TypeError):
        staged_compile(x[0] < 1, {}, {}, var_map)  # the library refuses a bare comparison
