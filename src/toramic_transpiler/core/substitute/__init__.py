from .poly_repr import SubstitutedExpression

__all__ = ["SubstitutedExpression"]
