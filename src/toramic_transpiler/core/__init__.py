from .index_map import IndexMap
from .problem_data import ProblemData
from .index_map import IntegerBound
from .compile.compiled_form import CompiledInstance
from .substitute import substitutable_expr

__all__ = [
    "IndexMap",
    "ProblemData",
    "IntegerBound",
    "CompiledInstance",
    "substitutable_expr",
]
