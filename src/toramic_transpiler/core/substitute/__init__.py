from .poly_repr import SubstitutedExpression
from . import substitutable_expr

__all__ = ["SubstitutedExpression", "substitutable_expr"]
