"""Python code that changes the container a native loop is walking: a signal
handler run between two steps (first table), or code the library itself
calls inside a step (second table, further down).

A periodic SIGALRM runs a handler inside the loop (steps are counted per
module, with a check every few thousand); on its first call it clears the
container, grows it, or replaces it on the object that held it (dropping that
reference). The call must then end as a Python loop over the container
would: a dict walked in place raises "dictionary changed size during
iteration" (a replaced dict is still held and read to its end); a loop that
works on a snapshot gives the result of the unchanged container; a list is
read as its own iterator reads it, the length taken again at every step. The
cases run in a subprocess, so that a crash fails its case instead of ending
pytest (the cases after it run in a new one); under the sanitizer run a read
of freed memory is reported.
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

# A collection in the middle of a call into the solver library can hang:
# garbage is collected between cases only.
gc.disable()

def grow(container, kind):
    if kind == "list":
        container.extend(container[:1] * GROWN)
    else:
        for k in range(GROWN):
            container[(-1 - k,)] = 1.0

def terms(n=N):
    return {(k,): k + 0.5 for k in range(n)}

def walked(function, arguments, container, replace, result, kind="dict"):
    return types.SimpleNamespace(function=function, arguments=arguments,
                                 container=container, replace=replace, result=result,
                                 kind=kind)

def builder(objective):
    return BinaryPolyBuilder(objective, {}, {}, {}, {}, {}, 1.0, {}, {})

class Given:  # a node that hands back a polynomial the caller holds
    def __init__(self, poly):
        self.poly = poly

    def substitute(self, var_map, problem_data):
        return self.poly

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
    # Each sample is read from a copy of it: the loop over the caller's
    # container is the one over the samples.
    "decode_from_dict_binary_result, the samples": ("list", """
        def make():
            held = types.SimpleNamespace(samples=[{0: 1, 1: 0, 2: 1} for _ in range(N // 4)])
            return walked(decode_from_dict_binary_result, (held.samples, {}, compiled_binary(3)),
                          lambda: held.samples, lambda: setattr(held, "samples", []),
                          lambda r: len(r.record.solution), "list")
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
    # The walk of has_variables lets no handler run between its steps; the
    # handler runs inside a step, in the Python code of a coefficient's
    # __bool__ (a change made there, as the table of changes in a step makes).
    "MonadicOperator.substitute, the terms of its operand": ("raises", """
        class Zero:
            def __bool__(self):  # Python code in every step: a handler may run
                return False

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
def change(state, how):
    container = state.container()
    if how == "replace":
        state.replace()
    elif how == "clear":
        container.clear()
    else:
        grow(container, state.kind)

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



# ------------------------------------------------------------------ in a step
#
# Python code that the library itself calls inside a step of the walk (a
# coefficient's comparison or arithmetic, a key's hash, a node's substitute)
# changes the container there: clears it, grows it, takes the current key
# out and puts a new one in (same size), or replaces the current value. The
# call must end as a Python loop doing the same in its body would: a dict
# walked in place raises "dictionary changed size during iteration" or
# "dictionary keys changed during iteration", and a replaced value leaves the
# step reading the value it took; a snapshot gives the unchanged result; a
# list is read as its own iterator reads it. The object whose code runs is
# held by the container only, and records every call made to it and, through
# a weak reference, the moment it is freed: a walk that let go of what its
# step took shows as a call to an object already freed (or as a crash of the
# subprocess), in the plain build as in the sanitizer's.

IN_STEP_PRELUDE = """
import weakref

events = []   # (spy, what): a call to a spy's method, or "freed"
armed = []    # the change, run by the first hook that fires
refs = []

def fire():
    if armed:
        armed.pop()()

class Spy:
    # A number whose method `hook` fires the change.
    def __init__(self, value, hook):
        self.value, self.hook, self.n = value, hook, len(refs)
        refs.append(weakref.ref(self, lambda _, n=self.n: events.append((n, "freed"))))

    def _use(self, name):
        # A spy called after it was freed may have lost its attributes.
        events.append((getattr(self, "n", "freed"), name))
        if name == self.hook:
            fire()

    def _other(self, other):
        return other.value if isinstance(other, Spy) else other

    def __eq__(self, other):
        self._use("__eq__")
        return self.value == self._other(other)

    def __ne__(self, other):
        self._use("__ne__")
        return self.value != self._other(other)

    __hash__ = None

    def __bool__(self):
        self._use("__bool__")
        return bool(self.value)

    def __float__(self):
        self._use("__float__")
        return float(self.value)

    def __mul__(self, other):
        self._use("__mul__")
        return self.value * self._other(other)

    def __rmul__(self, other):
        self._use("__rmul__")
        return self._other(other) * self.value

    def __add__(self, other):
        self._use("__add__")
        return self.value + self._other(other)

    def __radd__(self, other):
        self._use("__radd__")
        return self._other(other) + self.value

class SpyKey(Spy):
    # A key equal to, and hashed as, the tuple it stands for, so that the
    # container can be changed by that tuple without holding the key.
    def __hash__(self):
        self._use("__hash__")
        return hash(self.value)

    def __repr__(self):
        return f"SpyKey({self.value!r})"

def in_step(function, arguments, container, key, replacement, result, kind="dict"):
    return types.SimpleNamespace(function=function, arguments=arguments,
                                 container=container, key=key, replacement=replacement,
                                 result=result, kind=kind)

def spied(hook, before=1.0, value=2.0, after=(3.0, 4.0)):
    # {(0,): before, (1,): Spy(value), (2,): ..., ...}. With four entries the
    # dict has room for a fifth: a key put in after another is taken out
    # does not rebuild it, and a Python loop meets the new key and raises.
    coeff = {(0,): before, (1,): Spy(value, hook)}
    for k, v in enumerate(after, 2):
        coeff[(k,)] = v
    return coeff
"""

# name: (kind of behaviour, source of make(), which builds fresh state and
# returns in_step(function, arguments, container, key, replacement, result[,
# "list"]): the container, the key (or position) whose value's code runs,
# what replaces that value, and what to compare of the return value)
IN_STEP_CASES = {
    "SubstitutedExpression.add, a coefficient's __radd__": ("raises", """
        def make():
            a, b = S({(1,): 1.5}, 0.0, 1), S(spied("__radd__"), 0.0, 1)
            return in_step(a.add, (b,), lambda: b.coeff, (1,), 2.0, lambda _: a.coeff)
        """),
    "SubstitutedExpression.mul, a coefficient's __rmul__": ("snapshot", """
        def make():
            a, b = S({(7,): 2.0}, 0.0, 1), S(spied("__rmul__"), 0.0, 1)
            return in_step(a.mul, (b,), lambda: b.coeff, (1,), 2.0, lambda _: a.coeff)
        """),
    "BinaryPolyBuilder.get_hubo_dict, an objective coefficient's __ne__": ("raises", """
        def make():
            objective = BinaryModel(spied("__ne__"), 0.0)
            return in_step(builder(objective).get_hubo_dict, (), lambda: objective.coeff,
                           (1,), 2.0, lambda r: r)
        """),
    "BinaryPolyBuilder.get_qubo_dict, an objective coefficient's __ne__": ("raises", """
        def make():
            objective = BinaryModel(spied("__ne__"), 0.0)
            return in_step(builder(objective).get_qubo_dict, (), lambda: objective.coeff,
                           (1,), 2.0, lambda r: r)
        """),
    # The coefficient is multiplied by the weight after its comparison.
    "BinaryPolyBuilder.get_hubo_dict, a custom penalty coefficient's __ne__": ("raises", """
        def make():
            model = BinaryModel(spied("__ne__"), 0.0)
            b = BinaryPolyBuilder(BinaryModel({}, 0.0), {}, {}, {"P": {(): model}}, {}, {},
                                  1.0, {}, {})
            return in_step(b.get_hubo_dict, (), lambda: model.coeff, (1,), 2.0, lambda r: r)
        """),
    "BinaryPolyBuilder.get_qubo_dict, a value's __radd__ in its own get_hubo_dict's terms":
    ("raises", """
        class Own(BinaryPolyBuilder):
            def get_hubo_dict(self, multipliers=None, detail_parameters=None):
                return self.kept, 0.0

        def make():
            b = Own(BinaryModel({}, 0.0), {}, {}, {}, {}, {}, 1.0, {}, {})
            b.kept = {(1, 1): 1.0, (1,): Spy(2.0, "__radd__"), (2,): 3.0, (3,): 4.0}
            return in_step(b.get_qubo_dict, (), lambda: b.kept, (1,), 2.0, lambda r: r)
        """),
    "build_binary_poly_builder, an objective coefficient's __float__": ("raises", """
        def make():
            compiled = compiled_binary(6)
            compiled.objective.coeff = spied("__float__")
            return in_step(build_binary_poly_builder, (compiled,),
                           lambda: compiled.objective.coeff, (1,), 2.0,
                           lambda r: (r.objective.coeff, r.obj_norm))
        """),
    "BinaryModel.normalize, a key's __hash__": ("raises", """
        def make():
            model = BinaryModel({(0,): 1.0, SpyKey((1,), "__hash__"): 2.0, (2,): 4.0,
                                 (3,): 8.0}, 0.0)
            return in_step(model.normalize, (), lambda: model.coeff, (1,), 2.0,
                           lambda r: (r, model.coeff, model.constant))
        """),
    "LogEncoder.decode, a coefficient's __mul__": ("raises", """
        def make():
            held = types.SimpleNamespace(coeff=spied("__mul__"))
            bits = {0: 1, 1: 1, 2: 0, 3: 1, 4: 1}
            return in_step(LogEncoder().decode, (bits, held.coeff, 0.0), lambda: held.coeff,
                           (1,), 2.0, lambda r: r)
        """),
    # The codec of the integer variable 1 runs when its first term is read;
    # that term's coefficient is multiplied out after it.
    "IntegerEncoder.encode, a codec's encode": ("raises", """
        from toramic_transpiler.core import IntegerBound

        class Firing(LogEncoder):
            @classmethod
            def encode(cls, lower, upper):
                fire()
                return LogEncoder.encode(lower, upper)

        def make():
            index_map = IndexMap({"x": {(0,): 1}, "b": {(0,): 0, (1,): 2, (2,): 3}}, 4,
                                 {"x": {(0,): IntegerBound(0, 3)}}, {})
            encoder = IntegerEncoder(index_map, {"x": Firing})
            held = types.SimpleNamespace(coeff=spied(None))
            return in_step(encoder.encode, (held.coeff, 0.0), lambda: held.coeff, (1,), 2.0,
                           lambda r: r)
        """),
    # has_variables: its walk lets no handler run, but the truth test of a
    # coefficient is Python code.
    "MonadicOperator.substitute, a coefficient's __bool__ in its operand's terms": ("raises", """
        def make():
            poly = S(spied("__bool__", 0.0, 0.0, (0.0, 0.0)), -3.0, 0)
            node = se.MonadicOperator(Given(poly), se.UnaryOpeKind.ABS)
            return in_step(node.substitute,
                           (IndexMap({}, 0, {}, {}), ProblemData({}, {}, [])),
                           lambda: poly.coeff, (1,), 0.0, lambda r: (r.coeff, r.constant))
        """),
    "MultipleOperator.substitute, an operand's substitute": ("list", """
        class Hook:  # a node whose substitution fires the change
            def substitute(self, var_map, problem_data):
                fire()
                return S({}, 1, 0)

        def make():
            node = se.MultipleOperator([se.Number(1), Hook()] + [se.Number(1)] * 3,
                                       se.MultipleOpeKind.ADD)
            return in_step(node.substitute,
                           (IndexMap({}, 0, {}, {}), ProblemData({}, {}, [])),
                           lambda: node.operands, 1, se.Number(1), lambda r: r.constant,
                           "list")
        """),
}

IN_STEP_CHANGES = ["clear", "grow", "rekey", "replace"]

RUN_IN_STEP = """
def in_step_change(state, how):
    container = state.container()
    if how == "clear":
        container.clear()
    elif how == "grow":
        grow(container, state.kind)
    elif how == "rekey":
        del container[state.key]
        container[(-1,)] = 1.0
    else:
        container[state.key] = state.replacement

def used_after_free():
    freed = {n: at for at, (n, what) in enumerate(events) if what == "freed"}
    return [what for at, (n, what) in enumerate(events)
            if n == "freed" or n in freed and at > freed[n]]

def outcome(case, how):
    unchanged = make_case(case)
    expected = unchanged.result(unchanged.function(*unchanged.arguments))
    state = make_case(case)
    del events[:]
    armed[:] = [lambda: in_step_change(state, how)]
    try:
        returned = state.function(*state.arguments)
        error = None
    except RuntimeError as caught:
        error = str(caught)
    fired = not armed
    del armed[:]
    if error is not None:
        result = {"error": error}
    elif state.kind == "list":
        result = {"walked": state.result(returned), "of": expected}
    else:
        result = {"same": state.result(returned) == expected}
        del returned
    del state, unchanged, expected
    gc.collect()
    return {"fired": fired, **result, "used after free": used_after_free()}

for case, how in json.loads(sys.argv[1]):
    print(json.dumps([case, how, "started"]), flush=True)
    print(json.dumps([case, how, outcome(case, how)]), flush=True)
    gc.collect()
"""

def script(cases=CASES, run=RUN, prelude=""):
    makers = "".join(
        f"\ndef make_{i}():\n{textwrap.indent(textwrap.dedent(source), '    ')}\n"
        f"    return make()\n"
        for i, (_, source) in enumerate(cases.values()))
    table = ", ".join(f"{name!r}: make_{i}" for i, name in enumerate(cases))
    return (PRELUDE.replace("GROWN_BY", str(GROWN)) + prelude + makers +
            f"\nMAKERS = {{{table}}}\n"
            "def make_case(case):\n    return MAKERS[case]()\n" + run)


def run_cases(cases, source=None):
    """Runs (case, change) pairs in one interpreter against this very build."""
    env = dict(os.environ)
    root = Path(toramic_transpiler.__file__).resolve().parent.parent
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", source or script(), json.dumps(cases)],
                          capture_output=True, text=True, timeout=TIMEOUT, env=env)


def outcomes_of(pairs, source=None):
    """The outcome of every (case, change) pair, by pair. A case that ends
    the interpreter gets the exit status and the end of what it wrote to
    stderr instead, and the cases after it run in a new one."""
    found, left = {}, list(pairs)
    while left:
        run = run_cases(left, source)
        last = None
        for line in run.stdout.splitlines():
            if not line.startswith("["):
                continue  # anything a library printed
            case, how, result = json.loads(line)
            if result == "started":
                last = (case, how)
            else:
                found[case, how] = result
        failed = {"crashed": run.returncode, "stderr": run.stderr[-3000:]}
        if last is None or last in found:
            # Ended between two cases, or finished: what did not run failed.
            found.update({tuple(pair): failed for pair in left if tuple(pair) not in found})
            break
        found[last] = failed
        left = left[left.index(list(last)) + 1:]
    return found


@pytest.fixture(scope="module")
def outcomes():
    return outcomes_of([[case, how] for case in CASES for how in CHANGES])


CHANGED_SIZE = "dictionary changed size during iteration"


@pytest.mark.parametrize("how", CHANGES)
@pytest.mark.parametrize("case", list(CASES))
def test_a_handler_that_changes_the_walked_container(outcomes, case, how):
    result = dict(outcomes[case, how])
    assert "crashed" not in result, f"exit status {result['crashed']}\n{result['stderr']}"
    assert result.pop("inside"), "the handler never ran inside the call"
    assert_read_as_a_python_loop(CASES[case][0], how, result)


def assert_read_as_a_python_loop(kind, how, result):
    if kind == "list":
        # As the list's own iterator reads it: to the new end.
        assert "error" not in result, result
        expected = {"clear": result["walked"] < result["of"],
                    "grow": result["walked"] == result["of"] + GROWN,
                    "replace": result["walked"] == result["of"]}[how]
        assert expected, result
    elif kind == "raises" and how != "replace":
        assert result == {"error": KEYS_CHANGED if how == "rekey" else CHANGED_SIZE}
    else:
        # A snapshot, a replaced dict that the walk still holds, or a value
        # replaced after its step took it.
        assert result == {"same": True}


KEYS_CHANGED = "dictionary keys changed during iteration"


# A list has no keys to change.
IN_STEP_PAIRS = [(case, how) for case in IN_STEP_CASES for how in IN_STEP_CHANGES
                 if not (how == "rekey" and IN_STEP_CASES[case][0] == "list")]


@pytest.fixture(scope="module")
def in_step_outcomes():
    source = script(IN_STEP_CASES, RUN_IN_STEP, IN_STEP_PRELUDE)
    return outcomes_of([list(pair) for pair in IN_STEP_PAIRS], source)


@pytest.mark.parametrize("case, how", IN_STEP_PAIRS)
def test_code_run_in_a_step_changes_the_walked_container(in_step_outcomes, case, how):
    result = dict(in_step_outcomes[case, how])
    assert "crashed" not in result, f"exit status {result['crashed']}\n{result['stderr']}"
    assert result.pop("fired"), "the change never ran inside the call"
    assert result.pop("used after free") == [], "a call reached an object already freed"
    assert_read_as_a_python_loop(IN_STEP_CASES[case][0], how, result)
