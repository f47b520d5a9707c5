"""Problems, constraints and custom penalty terms."""

from __future__ import annotations

import enum
from typing import Any

from .expression import Condition, Element, Expr, NumberLit, _as_expr, _element_clauses

__all__ = ["ProblemSense", "Constraint", "CustomPenaltyTerm", "Problem"]


class ProblemSense(enum.Enum):
    MINIMIZE = "minimize"
    MAXIMIZE = "maximize"


def _check_label(label: Any, what: str) -> str:
    if not isinstance(label, str):
        raise TypeError(f"the label of a {what} must be a str, not {type(label).__name__}")
    if not label:
        raise ValueError(f"the label of a {what} must not be empty")
    return label


def _forall(given: Any) -> list[tuple[Element, Condition | None]]:
    if given is None:
        return []
    return _element_clauses(given, "forall")


def _forall_text(forall: list) -> str:
    items = [str(el) if cond is None else f"({el}, {cond})" for el, cond in forall]
    return "[" + ", ".join(items) + "]"


class Constraint:
    """A labelled comparison, one instance per combination of `forall`.

    `forall` is stored as a list of (element, condition or None) pairs; it is
    given as an element, such a pair, or a list of either.
    """

    def __init__(self, label: str, comparison: Condition, *, forall: Any = None):
        self.label = _check_label(label, "constraint")
        if not isinstance(comparison, Condition):
            raise TypeError("a constraint needs a comparison such as (lhs <= rhs), "
                            f"not {type(comparison).__name__}")
        self.expression = comparison
        self.forall = _forall(forall)

    def __repr__(self) -> str:
        return (f"Constraint({self.label!r}, {self.expression}, "
                f"forall={_forall_text(self.forall)})")


class CustomPenaltyTerm:
    """A labelled expression added as a penalty, one per combination of `forall`."""

    def __init__(self, label: str, expression: Any, *, forall: Any = None):
        self.label = _check_label(label, "custom penalty term")
        self.expression = _as_expr(expression, "a penalty expression")
        self.forall = _forall(forall)

    def __repr__(self) -> str:
        return (f"CustomPenaltyTerm({self.label!r}, {self.expression}, "
                f"forall={_forall_text(self.forall)})")


class Problem:
    """An optimisation problem.

    `problem += expr` adds to the objective (the first one replaces the
    initial 0), `problem += Constraint(...)` and `problem += CustomPenaltyTerm(...)`
    file the item under its label in `constraints` or `custom_penalty_terms`.
    """

    def __init__(self, name: str, *, sense: ProblemSense = ProblemSense.MINIMIZE):
        if not isinstance(name, str):
            raise TypeError(f"a problem name must be a str, not {type(name).__name__}")
        if not isinstance(sense, ProblemSense):
            raise TypeError(f"sense must be a ProblemSense, not {type(sense).__name__}")
        self.name = name
        self.sense = sense
        self._objective: Expr = NumberLit(0)
        self._objective_set = False
        self.constraints: dict[str, Constraint] = {}
        self.custom_penalty_terms: dict[str, CustomPenaltyTerm] = {}

    @property
    def objective(self) -> Expr:
        return self._objective

    @objective.setter
    def objective(self, value: Any) -> None:
        self._objective = _as_expr(value, "an objective")
        self._objective_set = True

    def __iadd__(self, other: Any) -> Problem:
        if isinstance(other, Constraint):
            _file(self.constraints, other, "constraint")
        elif isinstance(other, CustomPenaltyTerm):
            _file(self.custom_penalty_terms, other, "custom penalty term")
        elif isinstance(other, Condition):
            raise TypeError(f"wrap the comparison {other} in Constraint(label, ...) "
                            "to add it to a problem")
        elif self._objective_set:
            self.objective = self._objective + _as_expr(other, "an objective")
        else:
            self.objective = other
        return self

    def __repr__(self) -> str:
        return (f"Problem({self.name!r}, sense={self.sense.name}, objective={self.objective}, "
                f"constraints={list(self.constraints)}, "
                f"custom_penalty_terms={list(self.custom_penalty_terms)})")


def _file(table: dict, item: Constraint | CustomPenaltyTerm, what: str) -> None:
    if item.label in table:
        raise ValueError(f"the problem already has a {what} labelled {item.label!r}")
    table[item.label] = item
