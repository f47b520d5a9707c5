"""Native loops whose length comes from the data let signal handlers run.

Each case arms a SIGALRM handler that raises, in a subprocess (a loop that
never looks for signals would run for hours, with its memory capped), and
checks that the handler ran in time, that its exception left the call, and
that the caller's index map, fixed values and element bindings read as the
generic substitution leaves them.
"""

import json
import os
import resource
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import toramic_transpiler
from native_paths import SWITCH, assert_path_taken

TIMEOUT = 120
MEMORY_CAP = 4 << 30
# The handler runs within this much after the alarm (the sanitizer build
# runs every step several times slower).
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
LATENESS = 0.5 if SANITIZED else 0.1

PRELUDE = """
import json, signal, sys, time
import toramic as tq
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.staged_compile import staged_compile

class Alarm(Exception):
    pass

ran = []

def handler(signum, frame):
    ran.append(time.perf_counter() - started)
    raise Alarm

signal.signal(signal.SIGALRM, handler)

N = 10**11  # a size typed wrong
x = tq.BinaryVar("x", shape=(3,))
y = tq.BinaryVar("y")
i = tq.Element("i", (0, N))

def index_map():
    # A map that earlier pieces filled.
    var_map = IndexMap({}, 0, {}, {})
    staged_compile(y, {}, {}, var_map)
    return var_map

def map_state(var_map):
    labels = {label: len(pairs) for label, pairs in var_map.var_map.items()}
    indices = sorted(k for pairs in var_map.var_map.values() for k in pairs.values())
    return [labels, var_map.var_num, indices == list(range(var_map.var_num))]
"""

RUN = """
from native_paths import native_counts
native_counts()
started = time.perf_counter()
signal.setitimer(signal.ITIMER_REAL, AFTER)
try:
    call()
    outcome = "returned"
except Alarm:
    outcome = "Alarm"
except BaseException as error:
    outcome = f"{type(error).__name__}: {str(error)[:300]}"
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"outcome": outcome, "ran": ran[0] if ran else None, "state": state(),
                  "counts": native_counts()}))
"""

# name: (set-up defining call() and state(), seconds before the alarm,
#        the state the generic substitution leaves)
CASES = {
    # Sums and products over a range that a condition empties.
    "sum in compile_model": ("""
        fixed = {}
        p = tq.Problem("p")
        p += x[0] + tq.sum((i, i == -1), x[1])
        p += tq.Constraint("fix", x[2] == 1)
        call = lambda: compile_model(p, {}, fixed)
        state = lambda: repr(fixed)
        """, 1.0, "{'x': {(2,): 1.0}}"),
    "product in staged_compile": ("""
        var_map = index_map()
        call = lambda: staged_compile(x[0] * tq.prod((i, i == -1), x[1]), {}, {}, var_map)
        state = lambda: map_state(var_map)
        """, 1.0, [{"y": 1, "x": 1}, 2, True]),
    # Forall combinations: a condition scanned over the range, and a range
    # unrolled whole.
    "forall with a condition in compile_model": ("""
        fixed = {}
        p = tq.Problem("p")
        p += x[0]
        p += tq.Constraint("fix", x[2] == 1)
        p += tq.Constraint("c", x[0] + x[1] <= 1, forall=(i, i == -1))
        call = lambda: compile_model(p, {}, fixed)
        state = lambda: repr(fixed)
        """, 1.0, "{'x': {(2,): 1.0}}"),
    "forall in compile_model": ("""
        p = tq.Problem("p")
        p += x[0]
        p += tq.Constraint("c", x[0] + x[1] <= 1, forall=i)
        call = lambda: compile_model(p, {})
        state = lambda: None
        """, 1.0, None),
    "forall with a condition in staged_compile": ("""
        var_map = index_map()
        constraint = tq.Constraint("c", x[0] + x[1] <= 1, forall=(i, i == -1))
        call = lambda: staged_compile(constraint, {}, {}, var_map)
        state = lambda: map_state(var_map)
        """, 1.0, [{"y": 1}, 1, True]),
    "unroll_forall": ("""
        from toramic_transpiler.core.compile.unroll_forall import unroll_forall
        from toramic_transpiler.core.substitute import substitutable_expr as se
        n = se.Number
        k = se.Element("i", start=n(0), end=n(N))
        never = se.OtherConstraintCondition(
            se.DyadicOperator(k, n(2), kind=se.BinaryOpeKind.MOD), n(-1),
            kind=se.OtherConstraintKind.LESSTHAN)
        data = ProblemData({}, {}, [])
        data.indices["i"] = 7  # an outer binding of the name comes back
        call = lambda: unroll_forall([(k, never)], data)
        state = lambda: repr(data.indices)
        """, 1.0, "{'i': 7}"),
    # Products of polynomials with many terms: the variables of both sums
    # are entered before the product starts.
    "product of sums in staged_compile": ("""
        var_map = index_map()
        z = tq.BinaryVar("z", shape=(6000,))
        j, k = tq.Element("j", (0, 6000)), tq.Element("k", (0, 6000))
        call = lambda: staged_compile(tq.sum(j, z[j]) * tq.sum(k, z[k]), {}, {}, var_map)
        state = lambda: map_state(var_map)
        """, 0.5, [{"y": 1, "z": 6000}, 6001, True]),
    # The QUBO builder squares each constraint's polynomial.
    "square in the builder": ("""
        from toramic_transpiler.core.pubo.from_compiled import build_binary_poly_builder
        z = tq.BinaryVar("z", shape=(6000,))
        j = tq.Element("j", (0, 6000))
        p = tq.Problem("p")
        p += tq.Constraint("one", tq.sum(j, z[j]) == 1)
        compiled = compile_model(p, {})
        call = lambda: build_binary_poly_builder(compiled)
        state = lambda: None
        """, 0.5, None),
    # Decoding reads every variable of the index map for every result.
    "decoding results": ("""
        from toramic_transpiler.core.decode.decode import dict_to_record
        z = tq.BinaryVar("z", shape=(100000,))
        j = tq.Element("j", (0, 100000))
        p = tq.Problem("p")
        p += tq.sum(j, z[j])
        compiled = compile_model(p, {})
        results = [{} for _ in range(3000)]
        call = lambda: dict_to_record(results, compiled)
        state = lambda: None
        """, 0.5, None),
}


# The loops these interrupt are not the substitution's: no tree is offered
# while they run.
OFFER_NO_TREE = {"square in the builder", "decoding results"}


def cap_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))


def interrupted(case, substitution, cases=CASES):
    setup, after, _ = cases[case]
    env = dict(os.environ)
    root = Path(toramic_transpiler.__file__).resolve().parent.parent
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), str(Path(__file__).parent),
                                                      env.get("PYTHONPATH")]))
    env.pop(SWITCH, None)
    if substitution == "generic":
        env[SWITCH] = "generic"
    source = (PRELUDE + textwrap.dedent(setup) + RUN).replace("AFTER", repr(after))
    # The address-space cap would stop the sanitizer's shadow memory.
    run = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                         timeout=TIMEOUT, env=env,
                         preexec_fn=None if SANITIZED else cap_memory)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1]), after


@pytest.mark.parametrize("substitution", ["native", "generic"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_signal_handler_runs_in_time_and_its_exception_leaves(case, substitution):
    result, after = interrupted(case, substitution)
    assert result["outcome"] == "Alarm"
    counts = result["counts"]
    if case in OFFER_NO_TREE:
        assert counts == {}
    elif substitution == "native":
        # the handler's exception ends a native run, or comes between two
        assert counts and set(counts) <= {"native", "interrupted"}, counts
    else:
        assert_path_taken(substitution, counts)
    assert after <= result["ran"] < after + LATENESS
    assert result["state"] == CASES[case][2]


# Loops outside the substitution, run once each.
OTHER_CASES = {
    # The builder checks the detail entries of a label before any work: many
    # entries whose forall tuples are slow to hash (in C, where no handler
    # runs), looked up in the label's own map.
    "detail entries checked by the builder": ("""
        from toramic_transpiler.core.compile.convert_to_nodes import Constraint
        from toramic_transpiler.core.pubo.binary_poly_builder import BinaryPolyBuilder
        from toramic_transpiler.core.pubo.bit_encoding import BinaryModel
        from toramic_transpiler.core.substitute import substitutable_expr as se
        long = tuple(range(2000))
        # Each key hashed once here: dicts made from a dict keep its hashes.
        keys = dict.fromkeys((long, k) for k in range(300000))
        equal = se.ConstraintCondition(se.Number(0), se.Number(0), se.ConstraintKind.EQUAL)
        b = BinaryPolyBuilder(BinaryModel({}, 0.0), {},
                              {"K": dict.fromkeys(keys, BinaryModel({(0,): 1.0}, 0.0))}, {},
                              {}, {"K": Constraint(name="K", condition=equal, forall=[])},
                              1.0, {}, {})
        detail = {"K": dict.fromkeys(keys, (0.0, 1.0))}
        call = lambda: b.get_hubo_dict(detail_parameters=detail)
        state = lambda: list(detail) == ["K"]
        """, 0.2, True),
}


@pytest.mark.parametrize("case", list(OTHER_CASES))
def test_a_signal_handler_runs_in_time_in_other_loops(case):
    result, after = interrupted(case, "native", OTHER_CASES)
    assert result["outcome"] == "Alarm"
    assert after <= result["ran"] < after + LATENESS
    assert result["state"] == OTHER_CASES[case][2]
