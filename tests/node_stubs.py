"""Value nodes written in Python, for testing the nodes that combine them."""

from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute.substitutable_expr import SubstitutableExpr


class Poly(SubstitutableExpr):
    """Substitutes to a fresh copy of a given polynomial, kept as `last`, and
    appends its text to `log`."""

    def __init__(self, text, coeff=None, constant=0, order=0, log=None):
        self.text, self.coeff, self.constant, self.order = text, coeff or {}, constant, order
        self.log = log if log is not None else []
        self.last = None

    def _substitute(self, var_map, problem_data):
        self.log.append(self.text)
        self.last = P(dict(self.coeff), self.constant, self.order)
        return self.last

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.text
