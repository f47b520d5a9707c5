"""Value expressions and conditions.

Value expressions derive from `Expr`, conditions from `Condition`. The two
hierarchies are separate, and no concrete class derives from another
concrete class, so dispatching on the concrete class never picks a relative.

Constructors store what they are given, turning plain numbers into
`NumberLit` and checking only that each part is an expression (or a
condition). Operators and builders also check arity and dimensions.

Text forms (``str`` and ``repr`` are the same):

====================================  ==========================================
number literal                        the number: ``3``, ``2.5``, ``-1``
placeholder, element, variable        the name: ``d``, ``i``, ``x``
subscript                             ``x[i]``, ``A[i, j]``
array length                          ``len_at(d, 0)``
addition, product                     ``(a + b + c)``, ``(a * b)``
power, modulo                         ``(a ** b)``, ``(a % b)``
maximum, minimum                      ``max(a, b)``, ``min(a, b)``
one-operand functions                 ``ln(a)``, ``log2(a)``, ``log10(a)``,
                                      ``ceil(a)``, ``floor(a)``, ``abs(a)``
sum, product over an element          ``sum(i, x[i])``,
                                      ``prod(i, x[i], condition=(i != j))``
comparisons                           ``(a == b)``, ``(a != b)``, ``(a <= b)``,
                                      ``(a < b)``, ``(a >= b)``, ``(a > b)``
logical combinations                  ``(c1 & c2)``, ``(c1 | c2)``, ``(c1 ^ c2)``
range                                 ``Range(0, n)``
====================================  ==========================================

Every infix operation is parenthesised wherever it stands, so a text never
depends on its context. An addition or product without terms reads ``(+)``
or ``(*)``, a logical combination without terms ``(&)``, ``(|)``, ``(^)``.

Subtraction and division have no classes of their own: ``a - b`` is
``(a + (-1 * b))`` and ``a / b`` is ``(a * (b ** -1))``. A number literal
(or plain number) on the right folds instead: ``x - 3`` is ``(x + -3)`` and
``x / 4`` is ``(x * 0.25)``. Chained ``+``, ``*``, ``&``, ``|`` and ``^``
flatten into one node: ``a + b + c`` has three terms.
"""

from __future__ import annotations

import numbers
from typing import Any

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
]


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _coerce(value: Any) -> Expr | None:
    """The expression for an operand, or None when the operator should decline."""
    if isinstance(value, Expr):
        return value
    if _is_number(value):
        return NumberLit(value)
    return None


def _as_expr(value: Any, what: str) -> Expr:
    expr = _coerce(value)
    if expr is None:
        raise TypeError(f"{what} must be an expression or a real number, "
                        f"not {type(value).__name__}")
    return expr


def _as_condition(value: Any, what: str) -> Condition | None:
    if value is None or isinstance(value, Condition):
        return value
    raise TypeError(f"{what} must be a condition or None, not {type(value).__name__}")


def _check_name(name: Any, what: str) -> str:
    if not isinstance(name, str):
        raise TypeError(f"the name of a {what} must be a str, not {type(name).__name__}")
    if not name:
        raise ValueError(f"the name of a {what} must not be empty")
    return name


def _check_axis(axis: Any) -> int:
    if not isinstance(axis, int) or isinstance(axis, bool):
        raise TypeError(f"an axis must be an int, not {type(axis).__name__}")
    return axis


class _AbstractBase:
    """Refuses direct instantiation of the classes listed in `_abstract`."""

    def __new__(cls, *args: Any, **kwargs: Any):
        if cls.__dict__.get("_abstract", False):
            raise TypeError(f"{cls.__name__} is an abstract base class")
        return super().__new__(cls)


# ---------------------------------------------------------------- expressions

class Expr(_AbstractBase):
    """Base of every value expression."""

    _abstract = True
    ndim = 0
    # numpy scalars and arrays defer to our reflected operators.
    __array_ufunc__ = None
    # `==` builds a condition, so hashing stays by identity.
    __hash__ = object.__hash__

    def __str__(self) -> str:
        raise NotImplementedError

    def __repr__(self) -> str:
        return str(self)

    def __bool__(self) -> bool:
        raise TypeError(f"the truth value of the expression {self} is undefined")

    def __iter__(self):
        # Blocks the fallback iteration over __getitem__ of arrays.
        raise TypeError(f"'{type(self).__name__}' object is not iterable")

    # arithmetic
    def __add__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _add(self, other)

    def __radd__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _add(other, self)

    def __sub__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _add(self, _negate(other))

    def __rsub__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _add(other, _negate(self))

    def __mul__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _mul(self, other)

    def __rmul__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _mul(other, self)

    def __truediv__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _mul(self, _reciprocal(other))

    def __rtruediv__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else _mul(other, _reciprocal(self))

    def __pow__(self, other: Any, modulo: Any = None):
        other = _coerce(other)
        if other is None or modulo is not None:
            return NotImplemented
        return PowOp(self, other)

    def __rpow__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else PowOp(other, self)

    def __mod__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else ModOp(self, other)

    def __rmod__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else ModOp(other, self)

    def __neg__(self):
        return _negate(self)

    def __pos__(self):
        return self

    def __abs__(self):
        return AbsOp(self)

    def __ceil__(self):
        return CeilOp(self)

    def __floor__(self):
        return FloorOp(self)

    # comparisons
    def __eq__(self, other: Any):  # type: ignore[override]
        other = _coerce(other)
        return NotImplemented if other is None else EqualOp(self, other)

    def __ne__(self, other: Any):  # type: ignore[override]
        other = _coerce(other)
        return NotImplemented if other is None else NotEqualOp(self, other)

    def __le__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else LessThanEqualOp(self, other)

    def __lt__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else LessThanOp(self, other)

    def __ge__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else GreaterThanEqualOp(self, other)

    def __gt__(self, other: Any):
        other = _coerce(other)
        return NotImplemented if other is None else GreaterThanOp(self, other)


def _add(left: Expr, right: Expr) -> AddOp:
    return AddOp([*_flat(AddOp, left), *_flat(AddOp, right)])


def _mul(left: Expr, right: Expr) -> MulOp:
    return MulOp([*_flat(MulOp, left), *_flat(MulOp, right)])


def _flat(cls: type, expr: Any) -> tuple:
    return expr.terms if isinstance(expr, cls) else (expr,)


def _negate(expr: Expr) -> Expr:
    if isinstance(expr, NumberLit):
        return NumberLit(-expr.value)
    return MulOp([NumberLit(-1), expr])


def _reciprocal(expr: Expr) -> Expr:
    if isinstance(expr, NumberLit):
        if expr.value == 0:
            raise ZeroDivisionError("division by zero")
        return NumberLit(1 / expr.value)
    return PowOp(expr, NumberLit(-1))


class _Indexable:
    """Subscripting and axis lengths of arrays (anything with `ndim` > 0)."""

    def __getitem__(self, key: Any) -> Subscript:
        subscripts = key if isinstance(key, tuple) else (key,)
        ndim = self.ndim
        if ndim == 0:
            raise TypeError(f"{self} is a scalar and cannot be subscripted")
        if not subscripts:
            raise IndexError(f"{self}[] needs at least one subscript")
        if len(subscripts) > ndim:
            raise IndexError(f"{self} has {ndim} dimension(s), "
                             f"got {len(subscripts)} subscripts")
        return self._subscripted(tuple(_as_expr(s, "a subscript") for s in subscripts))

    def _subscripted(self, subscripts: tuple) -> Subscript:
        return Subscript(self, subscripts)

    def len_at(self, axis: int) -> ArrayLength:
        """The length of the array along `axis` (negative axes count from the end)."""
        ndim = self.ndim
        _check_axis(axis)
        if not -ndim <= axis < ndim:
            raise IndexError(f"axis {axis} is out of range for {self} "
                             f"with {ndim} dimension(s)")
        return ArrayLength(self, axis=axis % ndim)


class _DerivedShape(_Indexable):
    """`shape` as the lengths of every axis."""

    @property
    def shape(self) -> tuple:
        return tuple(ArrayLength(self, axis=k) for k in range(self.ndim))


class NumberLit(Expr):
    """A number in an expression; `value` keeps the given int or float."""

    def __init__(self, value: Any):
        if not _is_number(value):
            raise TypeError(f"a number literal needs a real number, not {type(value).__name__}")
        self.value = value

    def __str__(self) -> str:
        return str(self.value)


class Placeholder(_DerivedShape, Expr):
    """Instance data with `ndim` dimensions, given its value at compile time."""

    def __init__(self, name: str, *, dim: int = 0):
        self.name = _check_name(name, "placeholder")
        if not isinstance(dim, int) or isinstance(dim, bool):
            raise TypeError(f"dim must be an int, not {type(dim).__name__}")
        if dim < 0:
            raise ValueError(f"dim must not be negative, got {dim}")
        self.ndim = dim

    def __str__(self) -> str:
        return self.name


class Range:
    """The integers from `start` up to `end`, `end` excluded."""

    def __init__(self, start: Any, end: Any):
        self.start = _as_expr(start, "the start of a range")
        self.end = _as_expr(end, "the end of a range")

    def __str__(self) -> str:
        return f"Range({self.start}, {self.end})"

    __repr__ = __str__


class Element(_DerivedShape, Expr):
    """An index running over `belong_to`.

    `belong_to` is a `Range`, a scalar expression `n` (the range 0 to n, n
    excluded), or an array, whose entries along the first axis the element
    runs through. Given as a pair (start, end), it becomes a `Range`; as a
    number, a `NumberLit`.
    """

    def __init__(self, name: str, belong_to: Any):
        self.name = _check_name(name, "element")
        if isinstance(belong_to, tuple):
            if len(belong_to) != 2:
                raise TypeError("a range is given as a pair (start, end), "
                                f"got {len(belong_to)} items")
            belong_to = Range(*belong_to)
        elif not isinstance(belong_to, Range):
            belong_to = _as_expr(belong_to, "the domain of an element")
        self.belong_to = belong_to

    @property
    def ndim(self) -> int:
        domain = self.belong_to
        if isinstance(domain, Range):
            return 0
        return max(getattr(domain, "ndim", 0) - 1, 0)

    def __str__(self) -> str:
        return self.name


class Subscript(_DerivedShape, Expr):
    """`variable` indexed by `subscripts` (a tuple of expressions)."""

    def __init__(self, variable: Any, subscripts: Any):
        self.variable = _as_expr(variable, "a subscripted variable")
        if not isinstance(subscripts, (tuple, list)):
            subscripts = (subscripts,)
        self.subscripts = tuple(_as_expr(s, "a subscript") for s in subscripts)

    @property
    def ndim(self) -> int:
        return max(getattr(self.variable, "ndim", 0) - len(self.subscripts), 0)

    def _subscripted(self, subscripts: tuple) -> Subscript:
        # x[i][j] is the same as x[i, j].
        return Subscript(self.variable, self.subscripts + subscripts)

    def __str__(self) -> str:
        return f"{self.variable}[{', '.join(map(str, self.subscripts))}]"


class ArrayLength(Expr):
    """The length of `array` along `axis`."""

    def __init__(self, array: Any, axis: int = 0):
        self.array = _as_expr(array, "an array")
        self.axis = _check_axis(axis)

    def __str__(self) -> str:
        return f"len_at({self.array}, {self.axis})"


def _shape(shape: Any) -> tuple:
    if shape is None:
        raise TypeError("shape must be a tuple of axis lengths, () for a scalar")
    entries = shape if isinstance(shape, (tuple, list)) else (shape,)
    result = []
    for entry in entries:
        if entry is None:
            result.append(None)  # an axis of unknown length
            continue
        if _is_number(entry) and (not isinstance(entry, numbers.Integral) or entry < 0):
            raise ValueError(f"a shape entry must be a non-negative integer, got {entry!r}")
        result.append(_as_expr(entry, "a shape entry"))
    return tuple(result)


class DecisionVar(_Indexable, Expr):
    """Base of decision variables: `name` and `shape`, a tuple with one
    expression per axis (None for an axis of unknown length)."""

    _abstract = True

    def __init__(self, name: str, *, shape: Any = ()):
        self.name = _check_name(name, "decision variable")
        self.shape = _shape(shape)

    @property
    def ndim(self) -> int:
        return len(self.shape)

    def __str__(self) -> str:
        return self.name


class BinaryVar(DecisionVar):
    """A variable taking 0 or 1."""


class _BoundedVar(DecisionVar):
    """A variable between `lower_bound` and `upper_bound` (both included)."""

    _abstract = True

    def __init__(self, name: str, *, lower: Any, upper: Any, shape: Any = ()):
        super().__init__(name, shape=shape)
        self.lower_bound = _as_expr(lower, "a lower bound")
        self.upper_bound = _as_expr(upper, "an upper bound")
        if (isinstance(self.lower_bound, NumberLit) and isinstance(self.upper_bound, NumberLit)
                and self.lower_bound.value > self.upper_bound.value):
            raise ValueError(f"the lower bound {self.lower_bound} of {name} exceeds "
                             f"its upper bound {self.upper_bound}")


class IntegerVar(_BoundedVar):
    """An integer variable."""


class ContinuousVar(_BoundedVar):
    """A real variable."""


class _VariadicOp(Expr):
    """An operation over `terms`, a tuple of expressions."""

    _abstract = True
    _symbol = ""

    def __init__(self, terms: Any):
        self.terms = tuple(_as_expr(t, "a term") for t in terms)

    def __str__(self) -> str:
        if not self.terms:
            return f"({self._symbol})"
        return "(" + f" {self._symbol} ".join(map(str, self.terms)) + ")"


class AddOp(_VariadicOp):
    _symbol = "+"


class MulOp(_VariadicOp):
    _symbol = "*"


class _ExtremumOp(_VariadicOp):
    _abstract = True

    def __str__(self) -> str:
        return f"{self._symbol}({', '.join(map(str, self.terms))})"


class MaxOp(_ExtremumOp):
    _symbol = "max"


class MinOp(_ExtremumOp):
    _symbol = "min"


class _UnaryOp(Expr):
    """A function of one `operand`."""

    _abstract = True
    _function = ""

    def __init__(self, operand: Any):
        self.operand = _as_expr(operand, "an operand")

    def __str__(self) -> str:
        return f"{self._function}({self.operand})"


class LnOp(_UnaryOp):
    _function = "ln"


class Log2Op(_UnaryOp):
    _function = "log2"


class Log10Op(_UnaryOp):
    _function = "log10"


class CeilOp(_UnaryOp):
    _function = "ceil"


class FloorOp(_UnaryOp):
    _function = "floor"


class AbsOp(_UnaryOp):
    _function = "abs"


class ModOp(Expr):
    """`left` modulo `right`."""

    def __init__(self, left: Any, right: Any):
        self.left = _as_expr(left, "the left operand")
        self.right = _as_expr(right, "the right operand")

    def __str__(self) -> str:
        return f"({self.left} % {self.right})"


class PowOp(Expr):
    """`base` raised to `exponent`."""

    def __init__(self, base: Any, exponent: Any):
        self.base = _as_expr(base, "the base")
        self.exponent = _as_expr(exponent, "the exponent")

    def __str__(self) -> str:
        return f"({self.base} ** {self.exponent})"


class _FoldOp(Expr):
    """`operand` folded over the values of the element `index` for which
    `condition` holds (all of them when it is None)."""

    _abstract = True
    _function = ""

    def __init__(self, index: Any, operand: Any, condition: Any = None):
        self.index = _as_expr(index, "the index")
        self.operand = _as_expr(operand, "an operand")
        self.condition = _as_condition(condition, "the condition")

    def __str__(self) -> str:
        text = f"{self._function}({self.index}, {self.operand}"
        if self.condition is not None:
            text += f", condition={self.condition}"
        return text + ")"


class SumOp(_FoldOp):
    _function = "sum"


class ProdOp(_FoldOp):
    _function = "prod"


# ----------------------------------------------------------------- conditions

class Condition(_AbstractBase):
    """Base of every condition; `&`, `|` and `^` combine conditions."""

    _abstract = True

    def __str__(self) -> str:
        raise NotImplementedError

    def __repr__(self) -> str:
        return str(self)

    def __bool__(self) -> bool:
        raise TypeError(f"the truth value of the condition {self} is undefined; "
                        "combine conditions with &, | and ^")

    def __and__(self, other: Any):
        return _combine(AndOp, self, other)

    def __or__(self, other: Any):
        return _combine(OrOp, self, other)

    def __xor__(self, other: Any):
        return _combine(XorOp, self, other)


def _combine(cls: type, left: Condition, right: Any):
    if not isinstance(right, Condition):
        return NotImplemented
    return cls([*_flat(cls, left), *_flat(cls, right)])


class _Comparison(Condition):
    """`left` compared with `right`."""

    _abstract = True
    _symbol = ""

    def __init__(self, left: Any, right: Any):
        self.left = _as_expr(left, "the left side")
        self.right = _as_expr(right, "the right side")

    def __str__(self) -> str:
        return f"({self.left} {self._symbol} {self.right})"


class EqualOp(_Comparison):
    _symbol = "=="


class NotEqualOp(_Comparison):
    _symbol = "!="


class LessThanEqualOp(_Comparison):
    _symbol = "<="


class LessThanOp(_Comparison):
    _symbol = "<"


class GreaterThanEqualOp(_Comparison):
    _symbol = ">="


class GreaterThanOp(_Comparison):
    _symbol = ">"


class _LogicalOp(Condition):
    """A logical combination of `terms`, a tuple of conditions (None counts
    as a condition that always holds)."""

    _abstract = True
    _symbol = ""

    def __init__(self, terms: Any):
        self.terms = tuple(_as_condition(t, "a term") for t in terms)

    def __str__(self) -> str:
        if not self.terms:
            return f"({self._symbol})"
        return "(" + f" {self._symbol} ".join(map(str, self.terms)) + ")"


class AndOp(_LogicalOp):
    _symbol = "&"


class OrOp(_LogicalOp):
    _symbol = "|"


class XorOp(_LogicalOp):
    _symbol = "^"


# ------------------------------------------------------------ element clauses

def _is_clause(item: Any) -> bool:
    return (isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], Element)
            and (item[1] is None or isinstance(item[1], Condition)))


def _element_clauses(given: Any, what: str) -> list[tuple[Element, Condition | None]]:
    """Reads an element, an (element, condition) pair, or a list or tuple of
    those, into a list of (element, condition or None) pairs."""
    if isinstance(given, Element):
        return [(given, None)]
    if _is_clause(given):
        return [(given[0], given[1])]
    if isinstance(given, (list, tuple)):
        clauses = []
        for item in given:
            if isinstance(item, Element):
                clauses.append((item, None))
            elif _is_clause(item):
                clauses.append((item[0], item[1]))
            else:
                raise TypeError(f"{what} takes elements or (element, condition) pairs, "
                                f"not {type(item).__name__}")
        return clauses
    raise TypeError(f"{what} takes an element, an (element, condition) pair or a list "
                    f"of them, not {type(given).__name__}")
