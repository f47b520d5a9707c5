"""What the tables of model mistakes share: the calls that compile, the
summary of a compiled instance that a valid twin is checked against, and
the run of one row.

A row is (id, make_bad, error_class, exact_message, make_good, check_good):
make_bad() and make_good() return a callable; the first must raise
`error_class` (or warn it, for a Warning) with exactly `exact_message`, and
the result of the second must equal `check_good` as a summary, or satisfy
it when it is a function. Between them, the trees they compile must take
the substitution path of the run (native_paths.assert_path_taken).
"""

import warnings

import pytest

from toramic_transpiler.core import IndexMap
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.staged_compile import staged_compile

from models import exact_terms as terms
from native_paths import SWITCH, assert_path_taken, native_counts


def compiling(problem, instance, fixed=None):
    return lambda: compile_model(problem, instance, fixed)


def stage(piece, instance, fixed=None):
    """`piece` compiled alone, into an empty index map."""
    return staged_compile(piece, instance, {} if fixed is None else fixed,
                          IndexMap({}, 0, {}, {}))


def staged(piece, instance, fixed=None):
    return lambda: stage(piece, instance, fixed)


def summary(compiled):
    return {
        "objective": terms(compiled.objective),
        "constraint": {label: {key: terms(p) for key, p in by_key.items()}
                       for label, by_key in compiled.constraint.items()},
        "penalty": {label: {key: terms(p) for key, p in by_key.items()}
                    for label, by_key in compiled.penalty.items()},
        "var_map": compiled.var_map.var_map,
    }


def expected(objective=({}, 0), constraint=None, penalty=None, var_map=None):
    return {"objective": objective, "constraint": constraint or {},
            "penalty": penalty or {}, "var_map": var_map or {}}


def ones(*keys):
    return {key: 1 for key in keys}


def grid(rows, cols):
    """The index map of x[r, c] allocated row by row."""
    return {"x": {(r, c): r * cols + c for r in range(rows) for c in range(cols)}}


def run_row(row, mode, monkeypatch, declines=None):
    """The mistake and its valid twin of `row`, on substitution path `mode`;
    `declines` says why the native path leaves some tree to the call by
    name, where that is by design."""
    _, make_bad, error_class, message, make_good, check_good = row
    monkeypatch.setenv(SWITCH, mode)
    native_counts()
    if issubclass(error_class, Warning):
        with pytest.warns(error_class) as record:
            make_bad()()
        assert [str(w.message) for w in record if w.category is error_class] == [message]
    else:
        with pytest.raises(error_class) as info:
            make_bad()()
        assert type(info.value) is error_class
        assert str(info.value) == message

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = make_good()()
    assert_path_taken(mode, native_counts(), declines)
    if callable(check_good):
        check_good(result)
    else:
        assert summary(result) == check_good
