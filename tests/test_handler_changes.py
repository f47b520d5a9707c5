"""A signal handler that changes the container a native loop is walking.

A periodic SIGALRM runs a handler inside the loop (steps are counted per
module, with a check every few thousand); on its first call it clears the
container, grows it, or replaces it on the object that held it (dropping that
reference). The call must then end as a Python loop over the container
would: a dict walked in place raises "dictionary changed size during
iteration" (a replaced dict is still held and read to its end); a loop that
works on a snapshot gives the result of the unchanged container; a list is
read as its own iterator reads it, the length taken again at every step. The
cases run in one subprocess, so that a crash fails the tests instead of
ending pytest; under the sanitizer run a read of freed memory is reported.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import toramic_transpiler

# Generous: the sanitizer build runs several times slower than a plain one.
TIMEOUT = 240
GROWN = 64  # entries a growing handler adds

PRELUDE = """
import gc, itertools, json, operator, signal, sys, types
import mip
import toramic as tq
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.decode.decode import dict_to_record
from toramic_transpiler.core.mip.as_milp import _expr_as_milp
from toramic_transpiler.core.pubo.binary_poly_builder import BinaryPolyBuilder
from toramic_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result
from toramic_transpiler.core.pubo.bit_encoding import BinaryModel, IntegerEncoder, LogEncoder
from toramic_transpiler.core.pubo.from_compiled import build_binary_poly_builder
from toramic_transpiler.core.substitute import SubstitutedExpression as S
from toramic_transpiler.core.substitute import substitutable_expr as se

N = 200_000
GROWN = GROWN_BY

def terms(n=N):
    return {(k,): k + 0.5 for k in range(n)}

def walked(function, arguments, container, replace, result, kind="dict"):
    return types.SimpleNamespace(function=function, arguments=arguments,
                                 container=container, replace=replace, result=result,
                                 kind=kind)

def builder(objective):
    return BinaryPolyBuilder(objective, {}, {}, {}, {}, {}, 1.0, {}, {})

def compiled_binary(n):
    x = tq.BinaryVar("x", shape=(n,))
    i = tq.Element("i", (0, n))
    problem = tq.Problem("p")
    problem += tq.sum(i, x[i])
    return compile_model(problem, {})
"""

# name: (kind of behaviour, source of make(), which builds fresh state and
# returns walked(function, arguments, container, replace, result[, "list"]):
# the container the call walks, how to replace it, and what to compare of
# the call's return value)
CASES = {
    "SubstitutedExpression.add": ("raises", """
        def make():
            c = {(k,): k + 0.5 for k in range(300000)}
            a, b = S({}, 0.0, 1), S(c, 0.0, 1)
            del c
            return walked(a.add, (b,), lambda: b.coeff, lambda: setattr(b, "coeff", {}),
                          lambda _: a.coeff)
        """),
    "SubstitutedExpression.mul, a constant times many terms": ("snapshot", """
        def make():
            a, b = S({}, 2.0, 0), S(terms(), 0.0, 1)
            return walked(a.mul, (b,), lambda: b.coeff, lambda: setattr(b, "coeff", {}),
                          lambda _: a.coeff)
        """),
    "SubstitutedExpression.mul, terms times many terms": ("snapshot", """
        def make():
            a, b = S({(N,): 2.0, (N + 1,): 3.0}, 1.0, 1), S(terms(N // 4), 0.0, 1)
            return walked(a.mul, (b,), lambda: b.coeff, lambda: setattr(b, "coeff", {}),
                          lambda _: a.coeff)
        """),
    "BinaryPolyBuilder.get_qubo_dict, the objective's terms": ("raises", """
        def make():
            objective = BinaryModel(terms(), 0.0)
            return walked(builder(objective).get_qubo_dict, (), lambda: objective.coeff,
                          lambda: setattr(objective, "coeff", {}), lambda r: r)
        """),
    "BinaryPolyBuilder.get_hubo_dict, the objective's terms": ("raises", """
        def make():
            objective = BinaryModel(terms(), 0.0)
            return walked(builder(objective).get_hubo_dict, (), lambda: objective.coeff,
                          lambda: setattr(objective, "coeff", {}), lambda r: r)
        """),
    "BinaryPolyBuilder.get_qubo_dict, the terms of its own get_hubo_dict": ("raises", """
        class Own(BinaryPolyBuilder):
            def get_hubo_dict(self, multipliers=None, detail_parameters=None):
                return self.kept, 0.0

        def make():
            b = Own(BinaryModel({}, 0.0), {}, {}, {}, {}, {}, 1.0, {}, {})
            b.kept = terms()
            return walked(b.get_qubo_dict, (), lambda: b.kept,
                          lambda: setattr(b, "kept", {}), lambda r: r)
        """),
    "build_binary_poly_builder, the objective's terms": ("raises", """
        def make():
            compiled = compiled_binary(2)
            compiled.objective.coeff = terms()
            return walked(build_binary_poly_builder, (compiled,),
                          lambda: compiled.objective.coeff,
                          lambda: setattr(compiled.objective, "coeff", {}),
                          lambda r: (r.objective.coeff, r.obj_norm))
        """),
    "_expr_as_milp, the expression's terms": ("raises", """
        def make():
            model = mip.Model(solver_name="CBC")
            v = model.add_var(name="v")
            expr = S({(k,): 1.0 for k in range(N)}, 0.0, 1)
            variables = dict.fromkeys(range(N), v)  # every term on one variable
            return walked(_expr_as_milp, (expr, variables), lambda: expr.coeff,
                          lambda: setattr(expr, "coeff", {}),
                          lambda r: (r.const, [(u.name, c) for u, c in r.expr.items()]))
        """),
    "decode_from_dict_binary_result, a sample's bits": ("snapshot", """
        def make():
            compiled = compiled_binary(3)
            samples = [dict.fromkeys(range(N), 1)]
            return walked(decode_from_dict_binary_result, (samples, {}, compiled),
                          lambda: samples[0], lambda: samples.__setitem__(0, {}),
                          lambda r: r.record.solution)
        """),
    "BinaryModel.normalize": ("raises", """
        def make():
            model = BinaryModel(terms(), 0.0)
            return walked(model.normalize, (), lambda: model.coeff,
                          lambda: setattr(model, "coeff", {}),
                          lambda r: (r, model.coeff, model.constant))
        """),
    "LogEncoder.decode": ("raises", """
        def make():
            held = types.SimpleNamespace(coeff={(k,): k for k in range(N)})
            bits = dict.fromkeys(range(0, N, 2), 1)
            return walked(LogEncoder().decode, (bits, held.coeff, 0.0), lambda: held.coeff,
                          lambda: setattr(held, "coeff", {}), lambda r: r)
        """),
    "IntegerEncoder.encode": ("raises", """
        def make():
            encoder = IntegerEncoder(IndexMap({}, 0, {}, {}), {})
            held = types.SimpleNamespace(coeff=terms())
            return walked(encoder.encode, (held.coeff, 0.0), lambda: held.coeff,
                          lambda: setattr(held, "coeff", {}), lambda r: r)
        """),
    "MultipleOperator.substitute, its operands": ("list", """
        def make():
            node = se.MultipleOperator([se.Number(1)] * N, se.MultipleOpeKind.ADD)
            return walked(node.substitute, (IndexMap({}, 0, {}, {}), ProblemData({}, {}, [])),
                          lambda: node.operands, lambda: setattr(node, "operands", []),
                          lambda r: r.constant, "list")
        """),
    "MonadicOperator.substitute, the terms of its operand": ("raises", """
        class Zero:
            def __bool__(self):  # Python code in every step: a handler may run
                return False

        class Given:  # a node that hands back a polynomial the caller holds
            def __init__(self, poly):
                self.poly = poly

            def substitute(self, var_map, problem_data):
                return self.poly

        def make():
            poly = S({(k,): Zero() for k in range(N)}, -3.0, 0)
            node = se.MonadicOperator(Given(poly), se.UnaryOpeKind.ABS)
            return walked(node.substitute, (IndexMap({}, 0, {}, {}), ProblemData({}, {}, [])),
                          lambda: poly.coeff, lambda: setattr(poly, "coeff", {}),
                          lambda r: (r.coeff, r.constant))
        """),
    "dict_to_record, the results": ("list", """
        def make():
            held = types.SimpleNamespace(results=[{0: 1, 1: 0} for _ in range(N // 10)])
            return walked(dict_to_record, (held.results, compiled_binary(2)),
                          lambda: held.results, lambda: setattr(held, "results", []),
                          lambda r: len(r.solution), "list")
        """),
}

CHANGES = ["clear", "grow", "replace"]

RUN = """
# A collection in the middle of a call into the solver library can hang:
# garbage is collected between cases only.
gc.disable()

def change(state, how):
    container = state.container()
    if how == "replace":
        state.replace()
    elif how == "clear":
        container.clear()
    elif state.kind == "list":
        container.extend(container[:1] * GROWN)
    else:
        for k in range(GROWN):
            container[(-1 - k,)] = 1.0

def call(state, returned):
    # The flag is set by C code right after the call returns, so that the
    # handler, which runs only between bytecodes, tells whether it ran inside.
    done = {}
    steps = [(state.function, *state.arguments), (done.__setitem__, "done", True)]
    returned.append(done)
    return list(itertools.starmap(operator.call, steps))[0]

def outcome(case, how):
    unchanged = make_case(case)
    expected = unchanged.result(call(unchanged, []))
    state = make_case(case)
    acted, marks = [], []

    def handler(signum, frame):
        if marks and not acted:  # never before the call
            acted.append("done" not in marks[0])
            change(state, how)

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        returned = call(state, marks)
        error = None
    except RuntimeError as caught:
        error = str(caught)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    inside = acted == [True]
    if error is not None:
        return {"inside": inside, "error": error}
    result = state.result(returned)
    if state.kind == "list":
        return {"inside": inside, "walked": result, "of": expected}
    return {"inside": inside, "same": result == expected}

for case, how in json.loads(sys.argv[1]):
    print(json.dumps([case, how, "started"]), flush=True)
    print(json.dumps([case, how, outcome(case, how)]), flush=True)
    gc.collect()
"""


def script():
    makers = "".join(
        f"\ndef make_{i}():\n{textwrap.indent(textwrap.dedent(source), '    ')}\n"
        f"    return make()\n"
        for i, (_, source) in enumerate(CASES.values()))
    table = ", ".join(f"{name!r}: make_{i}" for i, name in enumerate(CASES))
    return (PRELUDE.replace("GROWN_BY", str(GROWN)) + makers + f"\nMAKERS = {{{table}}}\n"
            "def make_case(case):\n    return MAKERS[case]()\n" + RUN)


def run_cases(cases):
    """Runs (case, change) pairs in one interpreter against this very build."""
    env = dict(os.environ)
    root = Path(toramic_transpiler.__file__).resolve().parent.parent
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", script(), json.dumps(cases)],
                          capture_output=True, text=True, timeout=TIMEOUT, env=env)


@pytest.fixture(scope="module")
def outcomes():
    run = run_cases([(case, how) for case in CASES for how in CHANGES])
    found, last = {}, None
    for line in run.stdout.splitlines():
        if not line.startswith("["):
            continue  # anything a library printed
        case, how, result = json.loads(line)
        if result == "started":
            last = (case, how)
        else:
            found[case, how] = result
    return found, run, last


CHANGED_SIZE = "dictionary changed size during iteration"


@pytest.mark.parametrize("how", CHANGES)
@pytest.mark.parametrize("case", list(CASES))
def test_a_handler_that_changes_the_walked_container(outcomes, case, how):
    found, run, last = outcomes
    assert (case, how) in found, (
        f"exit status {run.returncode}, last case started: {last}\n{run.stderr[-3000:]}")
    result = found[case, how]
    assert result["inside"], "the handler never ran inside the call"
    kind = CASES[case][0]
    if kind == "list":
        # As the list's own iterator reads it: to the new end.
        assert "error" not in result, result
        expected = {"clear": result["walked"] < result["of"],
                    "grow": result["walked"] == result["of"] + GROWN,
                    "replace": result["walked"] == result["of"]}[how]
        assert expected, result
    elif kind == "raises" and how != "replace":
        assert result == {"inside": True, "error": CHANGED_SIZE}
    else:
        # A snapshot, or a replaced dict that the walk still holds.
        assert result == {"inside": True, "same": True}
