import os
import subprocess
import sys

import pytest

import toramic_transpiler.core as core
import toramic_transpiler.core.substitute as substitute
import toramic_transpiler.core.substitute.substitutable_expr as subs_expr

NODE_NAMES = [
    "ExprType", "SubstitutableExpr", "Number", "SubstitutableCondition", "TrueCondition",
    "Variable", "Element", "DecisionVarKind", "DecisionVariable", "Placeholder", "Subscript",
    "ArrayLength", "CompareCondition", "ConstraintKind", "OtherConstraintKind",
    "ConstraintCondition", "OtherConstraintCondition", "ConditionOperatorKind",
    "ConditionOperator", "MultipleOpeKind", "MultipleOperator", "ReductionOpeKind",
    "FoldOperator", "UnaryOpeKind", "MonadicOperator", "BinaryOpeKind", "DyadicOperator",
]


def test_re_exports():
    assert core.__all__ == ["IndexMap", "ProblemData", "IntegerBound", "CompiledInstance",
                            "substitutable_expr"]
    assert core.substitutable_expr is subs_expr
    assert substitute.substitutable_expr is subs_expr
    assert substitute.SubstitutedExpression.__module__.endswith(".poly_repr")
    assert sorted(subs_expr.__all__) == sorted(NODE_NAMES)
    for name in NODE_NAMES:
        assert getattr(subs_expr, name).__module__.startswith(subs_expr.__name__ + ".")


@pytest.mark.parametrize(
    "blocked, module",
    [
        ("numpy", "toramic_transpiler.core.problem_data"),
        ("numpy", "toramic_transpiler.core.substitute.substitutable_expr.variable"),
        ("toramic", "toramic_transpiler.core.problem_data"),
    ],
)
def test_a_failed_load_is_an_import_error_not_an_abort(blocked, module):
    code = f"""
import sys
sys.modules[{blocked!r}] = None
try:
    import {module}
except ImportError as e:
    print("ImportError")
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"
