"""Compilation of a modelling-library problem into polynomials.

The names below load their modules on first use. `toramic_transpiler.core`
imports `compiled_form` from this package while it is still loading itself,
and the compilation modules import `toramic_transpiler.core` and the whole
node package in turn; loading them here would tie every import of `core` to
the conversion modules. `staged_compile` is reached through its module of
the same name.
"""

import importlib

_EXPORTS = {
    "compile_model": ".compile",
    "CompiledInstance": ".compiled_form",
    "Problem": ".convert_to_nodes",
    "Constraint": ".convert_to_nodes",
    "CustomPenalty": ".convert_to_nodes",
    "ProblemSense": ".convert_to_nodes",
    "convert_problem_to_substutitable": ".convert_to_nodes",
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
