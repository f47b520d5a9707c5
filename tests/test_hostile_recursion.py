"""Trees that hold themselves or nest deep end in RecursionError, on either
substitution path and in any thread: never in a crash, a hang, memory that
grows with the tree's unfolding, or an error the interpreter cannot print.

Each test runs its calls in a subprocess (see test_hostile_input.py), with a
cap on its memory where a run could grow without bound.
"""

import json
import os
import textwrap

import pytest

from native_paths import SWITCH, assert_path_taken
from test_hostile_input import TIMEOUT, ended_cleanly, run_python

# The sanitizer reserves terabytes of address space for its shadow memory: no
# cap on address space can hold under it.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
MEMORY_CAP = 0 if SANITIZED else 768 << 20  # on top of what the imports took

PRELUDE = """
import faulthandler, json, resource, sys, threading, time
faulthandler.enable()
faulthandler.dump_traceback_later(TIMEOUT, exit=True)
import toramic as tq
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.compile import _get_ph_vars, constraint_substitute
from toramic_transpiler.core.compile.convert_to_nodes import Constraint, Problem, ProblemSense
from toramic_transpiler.core.compile.unroll_forall import unroll_forall
from toramic_transpiler.core.pubo.tree_flatten import higher_tree_to_binary_coeff
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute.deep_substitute import SubsExprAdd, SubsExprNode
from toramic_transpiler.core.substitute.substitutable_expr import *

def data():
    return ProblemData({}, {}, [])

def vm():
    return IndexMap({}, 0, {}, {})

def cap_memory(extra):
    if extra:
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
        limit = size * 1024 + extra
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

def constraint(left):
    return Constraint("c", ConstraintCondition(left, Number(1), ConstraintKind.EQUAL), [])

def outcome(code):
    # (the result's repr or the error's class, seconds taken)
    started = time.perf_counter()
    try:
        ending = repr(eval(code))
    except BaseException as error:
        ending, depth = type(error).__name__, 0
        while error is not None:
            depth, error = depth + 1, error.__context__
        if depth > 1:
            ending += f" chained {depth} deep"
    return ending, time.perf_counter() - started

from native_paths import native_counts

def run(cases):
    for name, code in cases:
        print(json.dumps([name, "started"]), flush=True)
        native_counts()
        ending = outcome(code)
        print(json.dumps([name, *ending, native_counts()]), flush=True)
"""

# Cases whose trees the native path leaves to the call by name by design,
# and why; and cases that offer no tree to either path (they call no
# substitution, or fail before one).
HOLDS_ITSELF = "the tree holds itself: the planner stops at its depth limit"
TOO_DEEP = "450 levels: deeper than the planner goes"
DECLINES_NATIVE = {
    "subscript listing itself twice, in a constraint": HOLDS_ITSELF,
    "sum holding itself twice": HOLDS_ITSELF,
    "fold whose body holds it twice": HOLDS_ITSELF,
    "condition holding itself twice": HOLDS_ITSELF,
    "comparison holding itself, in a constraint": HOLDS_ITSELF,
    "shared": "2**15 paths through 16 nodes would unfold in the plan",
    "constraint": TOO_DEEP,
    "compile with room": TOO_DEEP,
}
OFFER_NO_TREE = {
    "subscript listing itself twice, as a forall's range",
    "subscript listing itself twice, in the placeholder walk",
    "compile", "substitution by name", "text", "extract", "flattening",
    "comparison holding itself", "logical operator holding itself",
    "logical operator holding itself, in a forall",
}


def run_cases(monkeypatch, path, setup, cases, memory_cap=0):
    """Runs each case's code in one subprocess on the substitution `path`,
    each of whose trees must take that path (or decline it by design);
    returns {name: (ending, seconds)}."""
    if path == "generic":
        monkeypatch.setenv(SWITCH, "generic")
    else:
        monkeypatch.delenv(SWITCH, raising=False)
    script = (PRELUDE.replace("TIMEOUT", str(TIMEOUT - 10)) + textwrap.dedent(setup)
              + f"\ncap_memory({memory_cap})\nrun(json.loads(sys.argv[1]))\n")
    run = run_python(["-c", script, json.dumps(cases)])
    assert run.returncode == 0, ended_cleanly(run)
    found = {}
    for line in run.stdout.splitlines():
        name, *ending = json.loads(line)
        if ending != ["started"]:
            found[name], counts = tuple(ending[:-1]), ending[-1]
            if name in OFFER_NO_TREE:
                assert counts == {}, name
            else:
                assert_path_taken(path, counts, DECLINES_NATIVE.get(name))
    return found


def assert_recursion_errors(found, cases, seconds):
    """Every case ended in a RecursionError of its own (no chain), within
    `seconds` on a plain build."""
    for name, _ in cases:
        ending, took = found[name]
        assert ending == "RecursionError", name
        assert took < (30 if SANITIZED else seconds), name


# ---------------------------------------------------------------- cycles

CYCLES = """
x = DecisionVariable.create_binaryvar("x", (Number(3),))

def listing_itself_twice():
    node = Subscript(x, [Element("i", Number(0), Number(3))])
    node.subscripts = [node, node]
    return node

def sum_holding_itself():
    node = MultipleOperator([], MultipleOpeKind.ADD)
    node.operands = [Number(1), node, node]
    return node

def fold_whose_body_holds_it():
    node = FoldOperator(Element("i", Number(0), Number(2)), TrueCondition(), Number(1),
                        ReductionOpeKind.SUM)
    node.operand = MultipleOperator([node, node], MultipleOpeKind.MUL)
    return node

def condition_holding_itself():
    node = ConditionOperator([], ConditionOperatorKind.AND)
    node.terms = [node, node]
    return FoldOperator(Element("i", Number(0), Number(2)), node, Number(1),
                        ReductionOpeKind.SUM)

def shared_deep(depth):
    node = Subscript(x, [Number(0)])
    for _ in range(depth):
        node = MultipleOperator([node, node], MultipleOpeKind.ADD)
    return node
"""

CYCLE_CASES = [
    ("subscript listing itself twice, in a constraint",
     "constraint_substitute(constraint(listing_itself_twice()), data(), vm())"),
    ("subscript listing itself twice, as a forall's range",
     "unroll_forall([(Element('j', Number(0), listing_itself_twice()), TrueCondition())],"
     " data())"),
    ("subscript listing itself twice, in the placeholder walk",
     "_get_ph_vars(Problem('p', ProblemSense.MINIMIZE, listing_itself_twice(), {}, {}))"),
    ("sum holding itself twice", "constraint_substitute(constraint(sum_holding_itself()),"
     " data(), vm())"),
    ("fold whose body holds it twice",
     "constraint_substitute(constraint(fold_whose_body_holds_it()), data(), vm())"),
    ("condition holding itself twice",
     "constraint_substitute(constraint(condition_holding_itself()), data(), vm())"),
]


@pytest.mark.parametrize("path", ["native", "generic"])
def test_a_tree_that_holds_itself_ends_in_recursion_error_at_once(monkeypatch, path):
    # The planner once unfolded such a tree down to its depth limit in every
    # branch: gigabytes until MemoryError, where the call by name stops in
    # milliseconds.
    found = run_cases(monkeypatch, path, CYCLES, CYCLE_CASES, MEMORY_CAP)
    assert_recursion_errors(found, CYCLE_CASES, 2)


@pytest.mark.parametrize("path", ["native", "generic"])
def test_shared_subtrees_substitute_alike(monkeypatch, path):
    # 2**15 paths to one leaf through 16 distinct nodes: the plan would hold
    # each path, and is given up for the call by name.
    cases = [("shared", "constraint_substitute(constraint(shared_deep(15)), data(), vm())"
                        "[()].coeff")]
    found = run_cases(monkeypatch, path, CYCLES, cases, MEMORY_CAP)
    assert found["shared"][0] == "{(0,): 32768}"


# ------------------------------------------------------- small thread stacks

DEEP = """
def deep_model(depth):
    x = tq.BinaryVar("x", shape=(2,))
    e = x[0]
    for _ in range(depth):
        e = tq.AddOp([e, x[1]])
    problem = tq.Problem("p")
    problem += e
    return problem

def deep_nodes(depth):
    node = Subscript(DecisionVariable.create_binaryvar("x", (Number(3),)), [Number(0)])
    for _ in range(depth):
        node = MultipleOperator([node, Number(1)], MultipleOpeKind.ADD)
    return node

def deep_higher_tree(depth):
    node = SubsExprNode(SubstitutedExpression({(0,): 1.0}, 0.0, 1))
    for _ in range(depth):
        node = SubsExprAdd([node])
    return node

def deep_forall(depth):
    return [(Element(f"e{k}", Number(0), Number(1)), TrueCondition()) for k in range(depth)]

def in_thread(stack_kib, code):
    # The outcome of `code` run in a new thread with that stack.
    threading.stack_size(stack_kib * 1024)
    try:
        ended = []
        thread = threading.Thread(target=lambda: ended.append(outcome(code)[0]))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    return ended[0]
"""

# Each call nests deeper than a 256 KiB stack holds (some 450 levels of the
# call by name) and less deep than the interpreter's recursion limit: each
# crashed once.
SMALL_STACK_CALLS = [
    ("compile", "compile_model(deep_model(450), {})"),
    ("substitution by name", "deep_nodes(450).substitute(vm(), data())"),
    ("constraint", "constraint_substitute(constraint(deep_nodes(450)), data(), vm())"),
    ("text", "str(deep_nodes(1200))"),
    ("extract", "deep_nodes(1200).extract(bool)"),
    ("flattening", "higher_tree_to_binary_coeff(deep_higher_tree(1200), lambda c, k: (c, k))"),
    ("forall", "unroll_forall(deep_forall(1200), data())"),
]


@pytest.mark.parametrize("path", ["native", "generic"])
def test_deep_trees_end_in_recursion_error_in_a_small_thread_stack(monkeypatch, path):
    cases = [(name, f"in_thread(256, {code!r})") for name, code in SMALL_STACK_CALLS]
    # The stack's bounds are read per thread: a thread with room compiles.
    cases.append(("compile with room",
                  "in_thread(16384, 'len(compile_model(deep_model(450), {}).objective.coeff)')"))
    found = run_cases(monkeypatch, path, DEEP, cases)
    for name, _ in SMALL_STACK_CALLS:
        assert found[name][0] == "'RecursionError'", name
    assert found["compile with room"][0] == "'2'"


# ------------------------------------------------ errors through many levels

SELF_CONDITIONS = """
def comparing_itself():
    node = ConstraintCondition(Number(0), Number(1), ConstraintKind.EQUAL)
    node.left = node
    return node

def operator_holding_itself():
    node = ConditionOperator([], ConditionOperatorKind.OR)
    node.terms = [node]
    return node

def summed_over(condition):
    return FoldOperator(Element("i", Number(0), Number(2)), condition, Number(1),
                        ReductionOpeKind.SUM)
"""

SELF_CONDITION_CASES = [
    ("comparison holding itself", "comparing_itself().substitute(vm(), data())"),
    ("logical operator holding itself", "operator_holding_itself().substitute(vm(), data())"),
    ("comparison holding itself, in a constraint",
     "constraint_substitute(constraint(summed_over(comparing_itself())), data(), vm())"),
    ("logical operator holding itself, in a forall",
     "unroll_forall([(Element('i', Number(0), Number(2)), operator_holding_itself())], data())"),
]


@pytest.mark.parametrize("path", ["native", "generic"])
def test_recursion_error_passes_conditions_unwrapped(monkeypatch, path):
    # Conditions wrap every other error with their text; a RecursionError
    # wrapped at each level carried some 1,500 errors, the text of a condition
    # that holds itself recursed again at each, and the interpreter could not
    # print the result.
    found = run_cases(monkeypatch, path, SELF_CONDITIONS, SELF_CONDITION_CASES)
    assert_recursion_errors(found, SELF_CONDITION_CASES, 0.5)


def test_the_interpreter_prints_the_recursion_error_of_a_condition(monkeypatch):
    monkeypatch.delenv(SWITCH, raising=False)
    script = (PRELUDE.replace("TIMEOUT", str(TIMEOUT - 10)) + textwrap.dedent(SELF_CONDITIONS)
              + "\ncomparing_itself().substitute(vm(), data())\n")
    run = run_python(["-c", script])
    assert run.returncode == 1, ended_cleanly(run)
    assert run.stderr.rstrip().endswith(
        "RecursionError: maximum recursion depth exceeded while calling a Python object")
    assert "Traceback" in run.stderr and "lost sys.stderr" not in run.stderr
