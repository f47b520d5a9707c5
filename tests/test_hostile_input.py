"""Hostile input ends in a result or an exception, never in a crash or a hang.

Both tests run their calls in a subprocess, so that a crash fails the test
instead of ending pytest: first the reproducers of faults found before, with
the outcome each must have, then a seeded, bounded round of random hostile
calls over every public class and function (hostile_calls.py).
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import toramic_transpiler

HERE = Path(__file__).resolve().parent
# Generous: the sanitizer build runs several times slower than a plain one.
TIMEOUT = 240


def run_python(args):
    """Runs the interpreter on `args` against this very build of the package."""
    env = dict(os.environ)
    package_root = Path(toramic_transpiler.__file__).resolve().parent.parent
    paths = [str(package_root), str(HERE)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return subprocess.run([sys.executable, *args], capture_output=True, text=True,
                          timeout=TIMEOUT, env=env)


def ended_cleanly(run):
    last = [line for line in run.stdout.splitlines() if line.strip()][-1:]
    return (f"exit status {run.returncode}; last case started: {last}\n"
            f"{run.stderr[-3000:]}")


SETUP = """
import faulthandler, json, sys
faulthandler.enable()
faulthandler.dump_traceback_later(TIMEOUT, exit=True)
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.compile import fixed_vars_from_plain_constraint
from toramic_transpiler.core.compile.convert_to_nodes import Constraint, Problem, ProblemSense
from toramic_transpiler.core.compile.plain_constraint import convert_to_fixed_vars
from toramic_transpiler.core.compile.unroll_forall import unroll_forall
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute.substitutable_expr import *
import toramic as tq

def data():
    return ProblemData({"d": [1.0, 2.0]}, {}, ["d"])

def vm():
    return IndexMap({}, 0, {}, {})

class Evil:
    def __init__(self, d):
        self.d = d
    def __mul__(self, other):
        self.d.clear()
        return 1.0

class Liar(list):
    __iter__ = lambda self: iter(())

def touchy_forall(action):
    forall = []
    class Touchy(Element):
        @property
        def name(self):
            action(forall)
            return self.__dict__["name"]
        @name.setter
        def name(self, value):
            self.__dict__["name"] = value
    forall.append((Touchy("i", Number(0), Number(2)), TrueCondition()))
    forall.append((Element("j", Number(0), Number(2)), TrueCondition()))
    return forall

def liar_constraint():
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    s = Subscript(x, [Number(1)])
    s.subscripts = Liar([Number(1)])
    return Constraint("c", ConstraintCondition(s, Number(1), ConstraintKind.EQUAL), [])

def self_subscript(holder):
    s = Subscript(Placeholder("d", 1), [Number(0)])
    s.subscripts = s if holder is None else [s]
    return s

class LoopSum(MultipleOperator):
    substitute = MultipleOperator._substitute

class LoopNumber(Number):
    extract = SubstitutableExpr.extract_type

class LoopCondition(ConstraintCondition):
    extract = ConstraintCondition.extract_expr

def holding_itself(node, field):
    setattr(node, field, [node] if field == "operands" else node)
    return node

def lying_shape_compile():
    # ProblemData replaced by one whose array claims a shape it does not have.
    import numpy as np
    import toramic_transpiler.core.compile.compile as compile_module

    class Shaped(np.ndarray):
        @property
        def shape(self):
            return [10**6, 10**6]

    class Data(ProblemData):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.tensor_data = {"a": np.array([1.0, None], dtype=object).view(Shaped)}

    a = tq.Placeholder("a", dim=1)
    i = tq.Element("i", (0, 2))
    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("p")
    problem += tq.sum(i, a[i] * x[i])
    real = compile_module.ProblemData
    compile_module.ProblemData = Data
    try:
        return compile_model(problem, {"a": [1.0, 2.0]})
    finally:
        compile_module.ProblemData = real

def normalize_by_mutating_factor():
    from toramic_transpiler.core.pubo.bit_encoding import BinaryModel

    model = BinaryModel({(0,): 1.0, (1,): 2.0}, 0.0)

    class Factor:
        def __float__(self):
            model.coeff[(1,)] = 3
            return 2.0

    model.normalize(Factor())
    return model.coeff

def square_of_no_dict():
    import toramic_transpiler.core.pubo.from_compiled as from_compiled

    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("p")
    problem += x[0]
    problem += tq.Constraint("c", x[0] + x[1] == 1)
    compiled = compile_model(problem, {})
    real = from_compiled.square_coeff
    from_compiled.square_coeff = lambda coeff, constant: (None, 0.0)
    try:
        return from_compiled.build_binary_poly_builder(compiled)
    finally:
        from_compiled.square_coeff = real

def power_model():
    x = tq.BinaryVar("x", shape=(2,))
    problem = tq.Problem("p")
    problem += x[0] ** 2**62
    return problem
"""

# (case, code whose value is the result, expected outcome: the result's repr,
# or the exception's class name and text)
CASES = [
    ("product holds an int key its coefficient's arithmetic drops",
     "(lambda t, a: (t.__setitem__(10**40, Evil(t)),"
     " a.mul(SubstitutedExpression(t, 0.0, 2)), a.coeff)[2])({}, SubstitutedExpression({}, 2.0, 0))",
     "{10000000000000000000000000000000000000000: 1.0}"),
    ("product with a tuple key, then its square",
     "(lambda t, a: (t.__setitem__((10**40, 5), Evil(t)),"
     " a.mul(SubstitutedExpression(t, 0.0, 2)), a.power(2), sorted(a.coeff.values()))[3])"
     "({}, SubstitutedExpression({}, 2.0, 0))",
     "[0.0, 1.0]"),
    ("forall shrunk by an element's name",
     "unroll_forall(touchy_forall(lambda f: f.__delitem__(slice(1, None))), data())",
     "[(0, 0), (0, 1), (1, 0), (1, 1)]"),
    ("forall cleared by an element's name",
     "unroll_forall(touchy_forall(lambda f: f.clear()), data())",
     "[(0, 0), (0, 1), (1, 0), (1, 1)]"),
    ("subscripts longer by len() than by iteration",
     "convert_to_fixed_vars(liar_constraint(), data())",
     "None"),
    ("plain constraint with lying subscripts stays a constraint",
     "list(fixed_vars_from_plain_constraint(Problem('p', ProblemSense.MINIMIZE, Number(0),"
     " {'c': liar_constraint()}, {}), data())[1])",
     "['c']"),
    ("subscript that is its own subscripts: text",
     "str(self_subscript(None))", "TypeError: 'Subscript' object is not iterable"),
    ("subscript that is its own subscripts: indexing",
     "self_subscript(None)[0]", "TypeError: 'Subscript' object is not iterable"),
    ("subscript that is its own subscripts: substitution",
     "self_subscript(None).substitute(vm(), data())",
     "TypeError: 'Subscript' object is not iterable"),
    ("subscript that is its own subscripts: extract",
     "self_subscript(None).extract(bool)", "TypeError: 'Subscript' object is not iterable"),
    ("subscript among its own subscripts: text",
     "str(self_subscript([]))", "RecursionError"),
    ("subscript among its own subscripts: substitution",
     "self_subscript([]).substitute(vm(), data())", "RecursionError"),
    ("subscript among its own subscripts: extract",
     "self_subscript([]).extract(bool)", "RecursionError"),
    ("library functions that reach one another through a node holding itself",
     "holding_itself(LoopSum([], MultipleOpeKind.ADD), 'operands').substitute(vm(), data())",
     "RecursionError"),
    ("extract that is extract_type",
     "LoopNumber(1).extract(bool)", "RecursionError"),
    ("condition whose extract is its extract_expr, holding itself",
     "holding_itself(LoopCondition(Number(0), Number(0), ConstraintKind.EQUAL), 'left')"
     ".extract_expr(bool)",
     "RecursionError"),
    ("placeholder is not iterable",
     "list(Placeholder('d', 1))", "TypeError: 'Placeholder' object is not iterable"),
    ("subscript is not iterable",
     "list(Placeholder('d', 1)[Number(0)])", "TypeError: 'Subscript' object is not iterable"),
    ("placeholder as the operands of a sum",
     "(lambda m: (setattr(m, 'operands', Placeholder('d', 1)), m.substitute(vm(), data()))[1])"
     "(MultipleOperator([], MultipleOpeKind.ADD))",
     "TypeError: 'Placeholder' object is not iterable"),
    ("placeholder as the terms of a logical condition",
     "(lambda c: (setattr(c, 'terms', Placeholder('d', 1)), c.substitute(vm(), data()))[1])"
     "(ConditionOperator([], ConditionOperatorKind.AND))",
     "TypeError: 'Placeholder' object is not iterable"),
    ("placeholder as a forall",
     "unroll_forall(Placeholder('d', 1), data())", "TypeError: forall must be a sequence"),
    ("array whose shape is no tuple",
     "lying_shape_compile()",
     "ValueError: Placeholder `a` has the value None at (0, 1) in problem_data, but the "
     "model needs numbers."),
    ("normalizing factor whose conversion stores an int among the floats",
     "normalize_by_mutating_factor()", "{(0,): 0.5, (1,): 1.5}"),
    ("square that hands back no dict",
     "square_of_no_dict()", "TypeError: 'NoneType' object is not iterable"),
    ("huge power of a polynomial with terms",
     "SubstitutedExpression({(0,): 1.0}, 0.0, 1).power(2**62)",
     "ValueError: Cannot raise a polynomial with terms to the power 4.611686018427388e+18: "
     "a term would have more than 64 factors."),
    ("huge power in a model",
     "compile_model(power_model(), {})",
     "ValueError: Cannot raise a polynomial with terms to the power 4.611686018427388e+18: "
     "a term would have more than 64 factors."),
]

RUN_CASES = """
for name, code in json.loads(sys.argv[1]):
    print(json.dumps([name, "started"]), flush=True)
    try:
        outcome = repr(eval(code))
    except RecursionError:
        outcome = "RecursionError"
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    print(json.dumps([name, outcome]), flush=True)
"""


def test_reproducers_of_past_faults_end_as_they_should():
    cases = [(name, code) for name, code, _ in CASES]
    script = SETUP.replace("TIMEOUT", str(TIMEOUT - 10)) + textwrap.dedent(RUN_CASES)
    run = run_python(["-c", script, json.dumps(cases)])
    assert run.returncode == 0, ended_cleanly(run)
    outcomes = dict(json.loads(line) for line in run.stdout.splitlines())
    for name, _, expected in CASES:
        assert outcomes[name] == expected, name


def test_random_hostile_calls_end_in_results_or_exceptions():
    run = run_python([str(HERE / "hostile_calls.py"), "17", "1200", str(TIMEOUT - 10)])
    assert run.returncode == 0 and "\ndone\n" in run.stdout, ended_cleanly(run)
