"""What the native paths did: the counts that compile, staged_compile and
unroll_forall keep of the trees they offered the native substitution, and
the criteria that tests assert of them."""

import collections

from toramic_transpiler.core.compile import compile as compile_module
from toramic_transpiler.core.compile import staged_compile as staged_module
from toramic_transpiler.core.compile import unroll_forall as unroll_module

SWITCH = "TORAMIC_TRANSPILER_SUBSTITUTION"


def native_counts():
    """What the modules that run the native path did with the trees offered
    to it since the last call: {"native": runs, reason: trees by name}."""
    counts = collections.Counter()
    for module in (compile_module, staged_module, unroll_module):
        counts.update(module._native_counts(reset=True))
    del counts["walked"]  # compile_model's walks, not a substitution
    return counts


def every_tree(counts):
    return set(counts) == {"native"}


def planned(counts):
    """Every tree was planned; runs may have been redone by name."""
    return bool(counts) and set(counts) <= {"native", "redone"}


def planned_and_run(counts):
    """Every tree was planned, and some runs went natively."""
    return planned(counts) and counts["native"] > 0


def mostly_native(counts):
    """Over many random trees, some of which the native path must leave to
    the call by name: at least three runs in four went natively."""
    return counts["native"] > 0 and 4 * counts["native"] >= 3 * sum(counts.values())


def assert_path_taken(mode, counts, declines=None):
    """What a run on substitution path `mode` did with the trees it offered
    (native_counts since it began). Generic: every tree went by name,
    switched off. Native: every tree was planned and some ran natively (a run
    redone by name is how an error comes out exactly); where declining is
    what the run is about (`declines` says why), some tree was left unplanned."""
    if mode == "generic":
        assert set(counts) <= {"switched_off"}, dict(counts)
    elif declines:
        assert "unplanned" in counts and set(counts) <= {"native", "redone", "unplanned"}, (
            declines, dict(counts))
    else:
        assert planned_and_run(counts), dict(counts)
