"""Builders for functions, sums and products.

Several of these names shadow builtins on purpose (`tq.sum`, `tq.abs`, ...);
this module never needs the builtins themselves.
"""

from __future__ import annotations

from typing import Any

from .expression import (
    AbsOp, ArrayLength, CeilOp, Condition, Expr, FloorOp, LnOp, Log10Op, Log2Op,
    MaxOp, MinOp, ProdOp, SumOp, _as_condition, _as_expr, _element_clauses,
)

__all__ = ["sum", "prod", "ln", "log", "log2", "log10", "ceil", "floor", "abs",
           "max", "min", "len_at"]


def _fold(cls: type, index: Any, operand: Any, condition: Any) -> Expr:
    name = cls.__name__
    clauses = _element_clauses(index, name)
    if not clauses:
        raise ValueError(f"{name} needs at least one element")
    operand = _as_expr(operand, "the operand")
    condition = _as_condition(condition, "condition")
    # The innermost fold sees every element, so `condition` goes there.
    element, own = clauses[-1]
    result = cls(element, operand, _both(own, condition))
    for element, own in reversed(clauses[:-1]):
        result = cls(element, result, own)
    return result


def _both(first: Condition | None, second: Condition | None) -> Condition | None:
    if first is None:
        return second
    if second is None:
        return first
    return first & second


def sum(index: Any, operand: Any, condition: Condition | None = None) -> Expr:
    """Sum of `operand` over `index` where `condition` holds.

    `index` is an element, an (element, condition) pair, or a list of those;
    several elements nest, the first outermost, and `condition` filters the
    innermost sum.
    """
    return _fold(SumOp, index, operand, condition)


def prod(index: Any, operand: Any, condition: Condition | None = None) -> Expr:
    """Product of `operand` over `index`; arguments as for `sum`."""
    return _fold(ProdOp, index, operand, condition)


def ln(operand: Any) -> LnOp:
    return LnOp(operand)


log = ln


def log2(operand: Any) -> Log2Op:
    return Log2Op(operand)


def log10(operand: Any) -> Log10Op:
    return Log10Op(operand)


def ceil(operand: Any) -> CeilOp:
    return CeilOp(operand)


def floor(operand: Any) -> FloorOp:
    return FloorOp(operand)


def abs(operand: Any) -> AbsOp:
    return AbsOp(operand)


def _terms(name: str, terms: tuple) -> tuple:
    if len(terms) == 1 and isinstance(terms[0], (list, tuple)):
        terms = tuple(terms[0])
    if not terms:
        raise ValueError(f"{name}() needs at least one term")
    return terms


def max(*terms: Any) -> MaxOp:
    """Maximum of the terms, given as arguments or as one list."""
    return MaxOp(_terms("max", terms))


def min(*terms: Any) -> MinOp:
    """Minimum of the terms, given as arguments or as one list."""
    return MinOp(_terms("min", terms))


def len_at(array: Any, axis: int = 0) -> ArrayLength:
    """Length of an array (placeholder, variable, subscript or element over
    an array) along `axis`."""
    method = getattr(array, "len_at", None)
    if not isinstance(array, Expr) or method is None:
        raise TypeError(f"len_at needs an array, not {type(array).__name__}")
    return method(axis)
