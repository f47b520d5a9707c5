from .expression import (
    ExprType,
    Number,
    SubstitutableCondition,
    SubstitutableExpr,
    TrueCondition,
)
from .variable import (
    ArrayLength,
    DecisionVariable,
    DecisionVarKind,
    Element,
    Placeholder,
    Subscript,
    Variable,
)
from .conditions import (
    CompareCondition,
    ConditionOperator,
    ConditionOperatorKind,
    ConstraintCondition,
    ConstraintKind,
    OtherConstraintCondition,
    OtherConstraintKind,
)
from .variadic_operator import MultipleOperator, MultipleOpeKind
from .fold_operator import FoldOperator, ReductionOpeKind
from .monadic_operator import MonadicOperator, UnaryOpeKind
from .dyadic_operator import BinaryOpeKind, DyadicOperator

__all__ = [
    "ExprType",
    "SubstitutableExpr",
    "Number",
    "SubstitutableCondition",
    "TrueCondition",
    "Variable",
    "Element",
    "DecisionVarKind",
    "DecisionVariable",
    "Placeholder",
    "Subscript",
    "ArrayLength",
    "CompareCondition",
    "ConstraintKind",
    "OtherConstraintKind",
    "ConstraintCondition",
    "OtherConstraintCondition",
    "ConditionOperatorKind",
    "ConditionOperator",
    "MultipleOpeKind",
    "MultipleOperator",
    "ReductionOpeKind",
    "FoldOperator",
    "UnaryOpeKind",
    "MonadicOperator",
    "BinaryOpeKind",
    "DyadicOperator",
]
