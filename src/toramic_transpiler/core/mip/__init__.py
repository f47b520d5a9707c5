"""The MIP back end: `transpile_as_milp` builds a python-mip model of a
compiled instance and returns a `MIPBuilder`, whose `decode_from_mip` turns
the solved model into a sample set."""

from .as_milp import MIPBuilder, transpile_as_milp

__all__ = ["MIPBuilder", "transpile_as_milp"]
