import dataclasses

import pytest

from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute.deep_substitute import (
    HigherSubstitutedExprTree, SubsExprAdd, SubsExprMul, SubsExprNode, SubsExprPower,
    add_coeff, mul_coeff,
)


def test_tree_records():
    leaf = SubsExprNode(SubstitutedExpression({(0,): 1.0}, 0.0, 1))
    power = SubsExprPower(operand=leaf, power=2)
    assert [f.name for f in dataclasses.fields(SubsExprPower)] == ["operand", "power"]
    assert [f.name for f in dataclasses.fields(SubsExprAdd)] == ["operands"]
    assert SubsExprMul([leaf, power]) == SubsExprMul([leaf, power])
    for cls in (SubsExprNode, SubsExprAdd, SubsExprMul, SubsExprPower):
        assert cls.__bases__ == (HigherSubstitutedExprTree,)
    assert isinstance(power, HigherSubstitutedExprTree)
    assert repr(power).startswith("SubsExprPower(operand=SubsExprNode(expr=")


def test_add_coeff():
    first = {(1,): 1, (2,): 2.0}
    result = add_coeff(first, 1, {(2,): 0.5, (0,): 3}, 0.5)
    assert result == ({(1,): 1, (2,): 2.5, (0,): 3}, 1.5) and type(result) is tuple
    assert first == {(1,): 1, (2,): 2.0}  # operands unchanged


@pytest.mark.parametrize("first, second, expected", [
    # constant shares first, then products; keys sorted, each bit once
    (({(2,): 2.0}, 1.0), ({(1,): 3.0}, 2.0), ({(1,): 3.0, (2,): 4.0, (1, 2): 6.0}, 2.0)),
    (({(1,): 2.0}, 0.0), ({(1,): 3.0, (1, 2): 1.0}, 0.0), ({(1,): 6.0, (1, 2): 2.0}, 0.0)),
    (({}, 2), ({(3, 1): 1}, 0), ({(3, 1): 2}, 0)),
])
def test_mul_coeff(first, second, expected):
    assert mul_coeff(*first, *second) == expected


def test_pair_operations_refuse_non_dicts():
    with pytest.raises(TypeError, match=r"Argument 'coeff2' has incorrect type \(expected dict, got list\)"):
        add_coeff({}, 0, [], 0)
    with pytest.raises(TypeError, match=r"Argument 'coeff1' has incorrect type \(expected dict, got NoneType\)"):
        mul_coeff(None, 0, {}, 0)
