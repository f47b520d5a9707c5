from .problem_data import ProblemData

__all__ = ["ProblemData"]
