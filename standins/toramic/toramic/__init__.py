"""A small algebraic modelling library.

    import toramic as tq

    n = tq.Placeholder("n")
    w = tq.Placeholder("w", dim=1)
    i = tq.Element("i", (0, n))                 # or tq.Element("i", n), tq.Range(0, n)
    x = tq.BinaryVar("x", shape=(n,))

    problem = tq.Problem("knapsack", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, w[i] * x[i])
    problem += tq.Constraint("pick", x[i] <= 1, forall=[(i, i != 0)])

Expressions and their text forms are described in `toramic.expression`;
result records live in `toramic.results`.
"""

from .expression import (
    AbsOp, AddOp, AndOp, ArrayLength, BinaryVar, CeilOp, Condition, ContinuousVar,
    DecisionVar, Element, EqualOp, Expr, FloorOp, GreaterThanEqualOp, GreaterThanOp,
    IntegerVar, LessThanEqualOp, LessThanOp, LnOp, Log10Op, Log2Op, MaxOp, MinOp, ModOp,
    MulOp, NotEqualOp, NumberLit, OrOp, Placeholder, PowOp, ProdOp, Range, Subscript,
    SumOp, XorOp,
)
from .functions import (
    abs, ceil, floor, len_at, ln, log, log2, log10, max, min, prod, sum,
)
from .problem import Constraint, CustomPenaltyTerm, Problem, ProblemSense
from .results import Evaluation, MeasuringTime, Record, SampleSet

__all__ = [
    "Expr", "Condition", "DecisionVar",
    "NumberLit", "Placeholder", "Element", "Range", "Subscript", "ArrayLength",
    "BinaryVar", "IntegerVar", "ContinuousVar",
    "AddOp", "MulOp", "MaxOp", "MinOp",
    "LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp",
    "ModOp", "PowOp", "SumOp", "ProdOp",
    "EqualOp", "NotEqualOp", "LessThanEqualOp", "LessThanOp",
    "GreaterThanEqualOp", "GreaterThanOp",
    "AndOp", "OrOp", "XorOp",
    "sum", "prod", "ln", "log", "log2", "log10", "ceil", "floor", "abs",
    "max", "min", "len_at",
    "Problem", "ProblemSense", "Constraint", "CustomPenaltyTerm",
    "Evaluation", "SampleSet", "Record", "MeasuringTime",
]
