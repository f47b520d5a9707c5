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
    "first",
    [
        "toramic_transpiler.core.substitute.substitutable_expr.variadic_operator",
        "toramic_transpiler.core.substitute.substitutable_expr.expression",
        "toramic_transpiler.core.substitute.substitutable_expr.conditions",
        "toramic_transpiler.core.substitute.substitutable_expr.fold_operator",
        "toramic_transpiler.core.substitute.substitutable_expr.monadic_operator",
        "toramic_transpiler.core.substitute.substitutable_expr.dyadic_operator",
        "toramic_transpiler.core.index_map",
        "toramic_transpiler.core.compile.compiled_form",
        "toramic_transpiler.core.decode.evaluate",
        "toramic_transpiler.core.decode.decode",
        "toramic_transpiler.core.mip.as_milp",
        "toramic_transpiler.core.substitute.deep_substitute",
        "toramic_transpiler.core.pubo.tree_flatten",
        "toramic_transpiler.core.pubo.sampler_decode",
    ],
)
def test_any_module_imported_first_loads_each_module_once(first):
    # Each extension module's execution is counted through the import system.
    code = f"""
import importlib.machinery, sys
loads = []
real = importlib.machinery.ExtensionFileLoader.exec_module
def counting(self, module):
    loads.append(module.__name__)
    return real(self, module)
importlib.machinery.ExtensionFileLoader.exec_module = counting
import {first}
from toramic_transpiler.core.substitute.substitutable_expr import (
    expression, variable, variadic_operator, conditions, fold_operator, monadic_operator,
    dyadic_operator)
assert len(loads) == len(set(loads)), loads
for module in (fold_operator, monadic_operator, dyadic_operator):
    assert module.SubstitutableExpr is expression.SubstitutableExpr
assert variable.SubstitutableExpr is expression.SubstitutableExpr
assert conditions.SubstitutableCondition is expression.SubstitutableCondition
x = variable.Placeholder("a", 0) - expression.Number(1)
assert isinstance(x, variadic_operator.MultipleOperator)
assert isinstance(x, expression.SubstitutableExpr)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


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
