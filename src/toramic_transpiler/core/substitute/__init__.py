from .poly_repr import SubstitutedExpression
from .node_conversion import convert_to_nodes, convert_to_subs_condition
from . import substitutable_expr

__all__ = [
    "SubstitutedExpression",
    "convert_to_nodes",
    "convert_to_subs_condition",
    "substitutable_expr",
]
