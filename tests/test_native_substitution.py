"""The native substitution against the call by name: random trees of every
node kind compile to the same polynomials, index maps, element values,
warnings and errors either way."""

import collections
import random
import signal
import sys
import warnings

import numpy as np
import pytest
import toramic as tq

import models
from native_paths import SWITCH, every_tree, mostly_native, native_counts, planned, planned_and_run
from node_stubs import Poly as StubNode
from toramic_transpiler.core import IndexMap, ProblemData
from toramic_transpiler.core.compile import compile as compile_module
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.compile import constraint_substitute, penalty_substitute
from toramic_transpiler.core.compile.convert_to_nodes import (Constraint, CustomPenalty,
                                                              convert_problem_to_substutitable)
from toramic_transpiler.core.compile.staged_compile import staged_compile
from toramic_transpiler.core.compile.unroll_forall import unroll_forall
from toramic_transpiler.core.substitute import SubstitutedExpression
from toramic_transpiler.core.substitute import substitutable_expr as se

# ------------------------------------------------------------------ the data

INSTANCE = {
    "fi": np.array([3, -2, 0, 7, 5]),
    "ff": np.array([0.5, -1.25, 0.1, 3.0, -0.0]),
    "f2": np.array([[0.3, 1.0, -2.5], [4.0, 0.0, 1e-3], [7.5, -0.7, 2.0]]),
    "fs": np.array([[1, 2], [3, 4], [5, 6]])[:, 1],   # strided view
    "n": 3,
    "s": 2.5,
    "big": np.array([2**62, 3, -(2**62)]),
    "huge": np.array([1e300, -1e300, 2.0]),
    "jag": [[1, 2.5], [3]],
    "obj": np.array([1, "a"], dtype=object),
    "f32": np.array([0.5, 1.5], dtype=np.float32),
    "fn": np.array([1.0, np.nan, np.inf, 2.0, -np.inf]),   # not finite: refused in outputs
}
FIXED = {"x": {(1,): 1, (2,): 0.5}, "y": {(0,): np.float64(2.0)}, "z": {(): 1}}


def number(rng):
    return se.Number(rng.choice([0, 1, -1, 2, 0.5, -0.0, 3, 1e-3]))


def element(name, rng, end=None):
    end = end if end is not None else rng.choice([se.Number(3), se.Placeholder("n", 0),
                                                  se.ArrayLength(se.Placeholder("fi", 1), 0)])
    return se.Element(name, se.Number(rng.choice([0, 1])), end)


class Tree:
    """Random value nodes over the names bound around them."""

    def __init__(self, rng, bound):
        self.rng = rng
        self.bound = list(bound)
        self.count = 0

    def index(self):
        rng = self.rng
        if rng.random() < 0.02:
            return se.Element("u", se.Number(0), se.Number(3))  # bound nowhere
        if self.bound and rng.random() < 0.8:
            node = se.Element(rng.choice(self.bound), se.Number(0), se.Number(3))
            if rng.random() < 0.2:
                node = se.MultipleOperator([node, se.Number(1)], se.MultipleOpeKind.ADD)
            if rng.random() < 0.2:
                node = se.DyadicOperator(node, se.Placeholder("n", 0), se.BinaryOpeKind.MOD)
            return node
        return se.Number(rng.choice([0, 1, 2, -1, 2.7, 7]))

    def leaf(self):
        rng = self.rng
        r = rng.random()
        if r < 0.08:
            return number(rng)
        if r < 0.13 and self.bound:
            return se.Element(rng.choice(self.bound), se.Number(0), se.Number(3))
        if r < 0.3:
            name = rng.choice(["fi", "ff", "fs", "ff", "fi"] * 3 +
                              ["jag", "big", "huge", "obj", "f32", "fn"])
            node = se.Subscript(se.Placeholder(name, 1), [self.index()])
            if name == "jag" and rng.random() < 0.5:
                node = se.Subscript(se.Placeholder(name, 2), [self.index(), se.Number(0)])
            return node
        if r < 0.34:
            return se.Subscript(se.Placeholder("f2", 2), [self.index(), self.index()])
        if r < 0.36:
            return se.Placeholder(rng.choice(["n", "s", "missing"]), 0)
        if r < 0.39:
            return se.ArrayLength(rng.choice([se.Placeholder("f2", 2), se.Placeholder("jag", 2),
                                              se.Subscript(se.Placeholder("f2", 2), [self.index()])]),
                                  rng.choice([0, 1, -1, 3]))
        if r < 0.41:
            return StubNode("stub", {(rng.choice([0, 1]),): rng.choice([1, 2.5])}, rng.choice([0, 1.5]), 1)
        return self.variable()

    def variable(self):
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            return se.DecisionVariable.create_binaryvar(rng.choice(["b", "z"]), ())
        if r < 0.15:
            upper = rng.choice([se.Number(4), se.Subscript(se.Placeholder("fi", 1), [self.index()])])
            return se.DecisionVariable.create_intvar("k", (), se.Number(0), upper)
        # sizes from a number, a placeholder (3) or a length (5): subscripts
        # outside them are refused
        size = rng.choice([se.Number(3), se.Number(3), se.Placeholder("n", 0),
                           se.ArrayLength(se.Placeholder("fi", 1), 0)])
        if r < 0.6:
            var = se.DecisionVariable.create_binaryvar(rng.choice(["x", "x", "y"]), (size,))
        elif r < 0.85:
            var = se.DecisionVariable.create_intvar(
                "w", (se.Number(3),), se.Number(rng.choice([0, -2])),
                rng.choice([se.Number(5), se.Subscript(se.Placeholder("fi", 1), [se.Number(0)])]))
        else:
            var = se.DecisionVariable.create_contvar("c", (se.Number(3),), se.Number(0), se.Number(1.5))
        subscript = self.index()
        if rng.random() < 0.03:
            subscript = se.Subscript(se.DecisionVariable.create_binaryvar("x", (se.Number(3),)), [se.Number(0)])
        return se.Subscript(var, [subscript])

    def condition(self, name):
        rng = self.rng
        r = rng.random()
        if r < 0.5:
            return se.TrueCondition()
        left = se.Element(name, se.Number(0), se.Number(3))
        right = self.index() if rng.random() < 0.7 else se.Number(1)
        if r < 0.7:
            cond = se.OtherConstraintCondition(left, right, rng.choice(list(se.OtherConstraintKind)))
        else:
            cond = se.ConstraintCondition(left, right, rng.choice(list(se.ConstraintKind)))
        if rng.random() < 0.3:
            cond = se.ConditionOperator([cond, se.TrueCondition()], rng.choice(list(se.ConditionOperatorKind)))
        return cond

    def within(self, name, depth):
        """A value under a sum or product over `name`."""
        self.bound.append(name)
        try:
            return self.value(depth + 1)
        finally:
            self.bound.pop()

    def value(self, depth=0):
        rng = self.rng
        self.count += 1
        r = rng.random()
        if depth > 3 or (depth and r < 0.3) or self.count > 25:
            return self.leaf()
        if r < 0.65:
            kind = rng.choice([se.MultipleOpeKind.ADD] * 4 + [se.MultipleOpeKind.MUL] * 4 +
                              [se.MultipleOpeKind.MAX, se.MultipleOpeKind.MIN])
            operands = [self.value(depth + 1) for _ in range(rng.choice([0, 1, 2, 2, 3]))]
            return se.MultipleOperator(operands, kind)
        if r < 0.85:
            name = rng.choice(["i", "j", "k", "i"])
            operand = self.within(name, depth)
            kind = se.ReductionOpeKind.SUM if rng.random() < 0.8 else se.ReductionOpeKind.PROD
            return se.FoldOperator(element(name, rng), self.condition(name), operand, kind)
        if r < 0.93:
            left = self.value(depth + 1)
            if rng.random() < 0.7:
                return se.DyadicOperator(left, se.Number(rng.choice([0, 1, 2, 2, 3, 0.5])),
                                         se.BinaryOpeKind.POW)
            return se.DyadicOperator(left, self.value(depth + 1), se.BinaryOpeKind.MOD)
        return se.MonadicOperator(self.value(depth + 1), rng.choice(list(se.UnaryOpeKind)))


# -------------------------------------------------------------- comparison

def outcome(run):
    """Everything a run leaves behind, as exact texts."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = run()
            error = None
        except Exception as exc:  # noqa: BLE001 - the error is what is compared
            result, error = None, exc
    texts = [(w.category.__name__, str(w.message)) for w in caught]
    if error is not None:
        chain = []
        while error is not None and len(chain) < 8:
            cause = error.__cause__
            chain.append((type(error).__name__, str(error), cause is not None))
            error = cause or error.__context__
        return "error", chain, texts
    return "ok", result, texts


def poly_text(p):
    assert type(p) is SubstitutedExpression
    return repr([(k, v) for k, v in p.coeff.items()]), repr(p.constant), repr(p.order)


def state_text(var_map, data):
    return repr(var_map), repr(list(data.indices.items())), repr(data.fixed_variables)


def both_ways(monkeypatch, run, taken=every_tree, counts=None):
    """The generic run and the native one give the same; `taken` holds for
    what the native run did (native_counts), or it is added to `counts` for
    the caller to check over many runs."""
    results = []
    for mode in ("generic", "native"):
        monkeypatch.setenv(SWITCH, mode)
        native_counts()
        results.append(run())
    done = native_counts()
    assert results[0] == results[1]
    if counts is not None:
        counts.update(done)
    else:
        assert taken(done), dict(done)
    return results[0]


def run_penalty(expr, forall, indices, instance=INSTANCE):
    data = ProblemData(instance, {k: dict(v) for k, v in FIXED.items()}, [], dict(indices))
    var_map = IndexMap({}, 0, {}, {})
    var_map.add_variable("x", (0,))

    def run():
        found = penalty_substitute(CustomPenalty("p", expr, forall), data, var_map)
        return [(k, poly_text(p)) for k, p in found.items()]

    return outcome(run), state_text(var_map, data)


def forall_of(rng):
    """Forall clauses whose ranges and conditions may read earlier ones."""
    clauses, names = [], []
    for name in rng.sample(["i", "j"], rng.choice([0, 0, 1, 2])):
        end = se.Number(rng.choice([2, 3]))
        if names and rng.random() < 0.4:
            end = se.MultipleOperator([se.Element(names[0], se.Number(0), se.Number(3)), se.Number(1)],
                                      se.MultipleOpeKind.ADD)
        names.append(name)
        clauses.append((element(name, rng, end), Tree(rng, names).condition(name)))
    return clauses


def test_random_trees_substitute_alike(monkeypatch):
    rng = random.Random(20261212)
    errors = 0
    counts = collections.Counter()
    for _ in range(600):
        forall = forall_of(rng)
        names = [clause[0].name for clause in forall]
        expr = Tree(rng, names).value()
        indices = {"i": 1} if rng.random() < 0.3 else {}
        result = both_ways(monkeypatch, lambda: run_penalty(expr, forall, indices), counts=counts)
        errors += result[0][0] == "error"
    # Both kinds of outcome must be well represented for the comparison to mean much.
    assert 100 < errors < 500
    assert mostly_native(counts), dict(counts)


# Integer data whose products leave 64 bits (and the same as floats), for
# trees that also read placeholders with fewer subscripts than axes.
OUTPUTS = dict(INSTANCE, ov=np.array([4 * 10**9, 5 * 10**9, 5]), ovf=np.array([4e9, 5e9, 5.0]))


class OutputTree(Tree):
    """Random trees whose leaves favour the data above and placeholders read
    whole or by one subscript of two."""

    def leaf(self):
        rng = self.rng
        r = rng.random()
        if r < 0.45:
            return se.Subscript(se.Placeholder(rng.choice(["ov", "ov", "ov", "ovf", "fi"]), 1),
                                [se.Number(rng.choice([0, 1, 1]))])
        if r < 0.5:
            return se.Placeholder(rng.choice(["ov", "fi", "ff"]), 1)
        if r < 0.54:
            return se.Subscript(se.Placeholder("f2", 2), [self.index()])
        return super().leaf()


def mistake_of(result):
    """Which check of the outputs an outcome's error comes from, if any."""
    if result[0] != "error":
        return None
    text = result[1][0][1]
    for words, mistake in [("overflows 64-bit integers", "overflow"),
                           ("is an array", "array"), ("is a list", "array"),
                           ("an array stands where", "refused")]:
        if words in text:
            return mistake
    return "other"


@pytest.mark.parametrize("over", ["warn", "raise", "ignore"])
def test_random_trees_trip_the_output_checks_alike(monkeypatch, over):
    # Integer overflow is an error unless numpy ignores it; arrays where
    # numbers belong are one whatever numpy's state.
    rng = random.Random(20261213)
    seen = set()
    counts = collections.Counter()
    for _ in range(300):
        forall = forall_of(rng)
        names = [clause[0].name for clause in forall]
        expr = OutputTree(rng, names).value()

        def run():
            with np.errstate(over=over):
                return run_penalty(expr, forall, {}, OUTPUTS)

        seen.add(mistake_of(both_ways(monkeypatch, run, counts=counts)[0]))
    wanted = {"array", "refused", "other", None}
    assert seen == (wanted if over == "ignore" else wanted | {"overflow"})
    assert mostly_native(counts), dict(counts)


def scan_condition(rng, name, outer):
    """A condition on `name` that may compare it with outer elements, data or
    numbers (ints, floats, big ints), alone or leading an And or Or."""
    def side():
        r = rng.random()
        if outer and r < 0.4:
            node = se.Element(rng.choice(outer), se.Number(0), se.Number(3))
            return se.MultipleOperator([node, se.Number(rng.choice([0, 1, -1]))],
                                       se.MultipleOpeKind.ADD) if rng.random() < 0.3 else node
        if r < 0.6:
            return se.Number(rng.choice([0, 1, 2, 4, -1, 2.5, 2.0, 2**63, -2**63 - 1]))
        if r < 0.75:
            return se.Placeholder(rng.choice(["n", "s", "missing"]), 0)
        return se.Subscript(se.Placeholder(rng.choice(["fi", "ff", "big", "fn"]), 1),
                            [se.Element(name, se.Number(0), se.Number(3))])

    def comparison():
        me = se.Element(name, se.Number(0), se.Number(3))
        pair = [me, side()] if rng.random() < 0.5 else [side(), me]
        if rng.random() < 0.5:
            return se.OtherConstraintCondition(*pair, rng.choice(list(se.OtherConstraintKind)))
        return se.ConstraintCondition(*pair, rng.choice(list(se.ConstraintKind)))

    terms = [comparison() for _ in range(rng.choice([1, 2, 3]))]
    if len(terms) == 1 and rng.random() < 0.5:
        return terms[0]
    kind = rng.choice([se.ConditionOperatorKind.AND] * 4 + list(se.ConditionOperatorKind))
    return se.ConditionOperator(terms, kind)


def test_forall_scans_unroll_alike(monkeypatch):
    # A loop whose conditions are tested before its value is bound, and the
    # range they imply, against binding every value.
    rng = random.Random(2212)
    kinds = set()
    counts = collections.Counter()
    for _ in range(400):
        clauses, names = [], []
        for name in rng.sample(["i", "j", "k"], rng.choice([1, 2, 3])):
            end = se.Number(rng.choice([0, 3, 5]))
            clauses.append((se.Element(name, se.Number(rng.choice([0, 1, -2])), end),
                            scan_condition(rng, name, names)))
            names.append(name)
        indices = {"i": 1} if rng.random() < 0.3 else {}

        def run():
            data = ProblemData(INSTANCE, {}, [], dict(indices))
            return outcome(lambda: unroll_forall(clauses, data)), repr(list(data.indices.items()))

        result = both_ways(monkeypatch, run, counts=counts)
        kinds.add(result[0][0] if result[0][0] == "error" else bool(result[0][1]))
    assert kinds == {"error", True, False}
    assert mostly_native(counts), dict(counts)


def compiled_text(compiled, converted):
    """Every field of a CompiledInstance as exact texts; the data's
    placeholders and the shapes' labels in the order the walks found them."""
    def per_label(polys):
        return [(label, [(key, poly_text(p)) for key, p in per.items()])
                for label, per in polys.items()]

    data = compiled.data
    return (repr(compiled.sense), poly_text(compiled.objective), per_label(compiled.constraint),
            per_label(compiled.penalty), state_text(compiled.var_map, data),
            [(name, repr(value), repr(getattr(value, "dtype", None)))
             for name, value in data.tensor_data.items()],
            repr(list(data.jagged_data.items())), compiled.problem is converted,
            repr(list(compiled.deci_var_shape.items())))


def walks_both_ways(monkeypatch, converted, instance, fixed=None):
    """compile_model's whole outcome with its own walks, which read each
    expression in one native pass, against the same with the walks replaced
    by wrappers that call them by name (and so ask extract_type). Returns
    the outcome and how many expressions the native pass read."""
    monkeypatch.setattr(compile_module, "convert_problem_to_substutitable", lambda p: converted)

    def run():
        found = compile_model(tq.Problem("p"), instance,
                              None if fixed is None else {k: dict(v) for k, v in fixed.items()})
        return compiled_text(found, converted)

    compile_module._native_counts(reset=True)
    native = outcome(run)
    walked = compile_module._native_counts(reset=True).get("walked", 0)

    called = []
    for name in ("_get_ph_vars", "_decision_variables"):
        def by_name(problem, original=getattr(compile_module, name)):
            called.append(original)
            return original(problem)
        monkeypatch.setattr(compile_module, name, by_name)
    generic = outcome(run)
    assert "walked" not in compile_module._native_counts(reset=True)
    assert called  # the first step of all
    monkeypatch.undo()
    assert native == generic
    return native, walked


def converted_model(build):
    problem = tq.Problem("p")
    build(problem)
    return convert_problem_to_substutitable(problem)


def read_subscripted(problem):
    a, b = tq.Placeholder("a", dim=1), tq.Placeholder("b")
    problem += a[b] * tq.BinaryVar("x", shape=(3,))[0]


def variable_subscripted(problem):
    # x's sizes come first, then y's, which stands in x's subscript
    n, m = tq.Placeholder("n"), tq.Placeholder("m")
    x, y = tq.IntegerVar("x", shape=(n,), lower=0, upper=2), tq.BinaryVar("y", shape=(m,))
    problem += tq.Constraint("c", x[y[0]] <= 1)


def second_subscript_read(problem):
    # c only in b's subscript, b only as a's second subscript
    a, b, c = tq.Placeholder("a", dim=2), tq.Placeholder("b", dim=1), tq.Placeholder("c")
    problem += a[0, b[c]] * tq.BinaryVar("x", shape=(3,))[0]


def variable_index_read(problem):
    # n only in x's subscript
    n, s = tq.Placeholder("n", dim=1), tq.Placeholder("s")
    problem += tq.BinaryVar("x", shape=(3,))[n[0]] * s


def bound_length_read(problem):
    # a only through len_at, in w's upper bound
    a, s = tq.Placeholder("a", dim=1), tq.Placeholder("s")
    problem += tq.IntegerVar("w", lower=0, upper=a.len_at(0)) * s


def range_length_read(problem):
    # a only through len_at, in the range of the forall's element; b only in
    # its condition, which the walks leave to the forall expansion
    a, b = tq.Placeholder("a", dim=1), tq.Placeholder("b", dim=1)
    i = tq.Element("i", (0, a.len_at(0)))
    problem += tq.Constraint("c", tq.BinaryVar("x", shape=(3,))[i] <= 1,
                             forall=[(i, b[i] > 0)])


def penalty_subscript_read(problem):
    # b only in a's subscript, in a penalty
    a, b = tq.Placeholder("a", dim=1), tq.Placeholder("b")
    x = tq.BinaryVar("x", shape=(3,))
    problem += x[1]
    problem += tq.CustomPenaltyTerm("q", a[b] * x[0])


@pytest.mark.parametrize("build, instance, first", [
    # A variable's placeholder (or sizes) comes before its subscripts'.
    (read_subscripted, {}, "ValueError: Placeholder `a` is needed in problem_data."),
    (read_subscripted, {"a": 5, "b": [1]},
     "ValueError: Placeholder `a` has 0 axes in problem_data, but the model uses 1."),
    (read_subscripted, {"a": [4, 5], "b": 1}, "ok"),
    (variable_subscripted, {"n": -1, "m": -2},
     "ValueError: The size of axis 0 of `x` is -1 (from `n`); a size must be a whole number, "
     "0 or more."),
    (variable_subscripted, {"n": 3, "m": 2},
     "SubstituteError: In constraint `c` : (x[y[0.0]]+(-1.0*1.0)) -> x[y[0.0]] -> "
     "A subscript cannot take decision variables."),
    # Placeholders read only in subscripts or through len_at. Each instance
    # lists them against the walk's order, so tensor_data's order shows one
    # the walk missed; data left out or of the wrong axes shows it by the error.
    (second_subscript_read, {"c": 1, "b": [2, 0], "a": [[4, 5, 6]]}, "ok"),
    (second_subscript_read, {"b": [2, 0], "a": [[4, 5, 6]]},
     "ValueError: Placeholder `c` is needed in problem_data."),
    (variable_index_read, {"s": 2, "n": [2, 0]}, "ok"),
    (variable_index_read, {"s": 2}, "ValueError: Placeholder `n` is needed in problem_data."),
    (bound_length_read, {"s": 2, "a": [7, 8]}, "ok"),
    (bound_length_read, {"s": 2, "a": 5},
     "ValueError: Placeholder `a` has 0 axes in problem_data, but the model uses 1."),
    (range_length_read, {"b": [1, 0], "a": [7, 8]}, "ok"),
    (range_length_read, {"b": [1, 0]}, "ValueError: Placeholder `a` is needed in problem_data."),
    (range_length_read, {"a": [7, 8]},
     "SubstituteError: In constraint `c`: (0.0 < b[i]) -> b[i] -> KeyError: 'b'"),
    (penalty_subscript_read, {"b": 1, "a": [4, 5]}, "ok"),
    (penalty_subscript_read, {"a": [4, 5]},
     "ValueError: Placeholder `b` is needed in problem_data."),
])
def test_walks_of_a_compilation_name_what_extract_type_names(monkeypatch, build, instance, first):
    converted = converted_model(build)
    found, walked = walks_both_ways(monkeypatch, converted, instance)
    assert walked == 1 + len(converted.constraints) + len(converted.penalties)
    assert ("ok" if found[0] == "ok" else "{}: {}".format(*found[1][0][:2])) == first


class WalkTree(Tree):
    """Random trees that mostly compile, of every node the walks' native pass
    reads, with placeholders in subscripts, sizes, bounds and ranges; sums,
    products and foreign nodes, which it leaves to extract_type, among them."""

    def index(self):
        rng = self.rng
        if self.bound and rng.random() < 0.7:
            return se.Element(rng.choice(self.bound), se.Number(0), se.Number(3))
        return rng.choice([
            se.Number(0), se.Number(2),
            se.DyadicOperator(se.Placeholder("n", 0), se.Number(2), se.BinaryOpeKind.MOD),
            se.MultipleOperator([se.ArrayLength(se.Placeholder("fs", 1), 0), se.Number(-2)],
                                se.MultipleOpeKind.ADD)])

    def leaf(self):
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            return number(rng)
        if r < 0.2:
            return se.Subscript(se.Placeholder(rng.choice(["fi", "ff", "fs"]), 1), [self.index()])
        if r < 0.25:
            return se.Subscript(se.Placeholder("f2", 2), [self.index(), self.index()])
        if r < 0.3:
            return se.MonadicOperator(se.Placeholder("s", 0), rng.choice(list(se.UnaryOpeKind)))
        if r < 0.35:
            return se.ArrayLength(se.Placeholder("f2", 2), rng.choice([0, 1]))
        if r < 0.38:
            return StubNode("stub", {(0,): 2.5}, 1.5, 1)
        return self.variable()

    def variable(self):
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            return se.DecisionVariable.create_binaryvar("b", ())
        if r < 0.5:
            var = se.DecisionVariable.create_binaryvar("x", (se.Placeholder("n", 0),))
        elif r < 0.7:
            var = se.DecisionVariable.create_binaryvar(
                "y", (se.ArrayLength(se.Placeholder("fi", 1), 0),))
        else:
            var = se.DecisionVariable.create_intvar(
                "w", (se.Number(3),), se.Number(0), se.Placeholder("n", 0))
        return se.Subscript(var, [self.index()])

    def value(self, depth=0):
        rng = self.rng
        self.count += 1
        r = rng.random()
        free = [name for name in ["i", "j", "k"] if name not in self.bound]
        if depth > 3 or (depth and r < 0.3) or self.count > 20:
            return self.leaf()
        if r < 0.6:
            operands = [self.value(depth + 1) for _ in range(rng.choice([1, 2, 3]))]
            kind = rng.choice([se.MultipleOpeKind.ADD, se.MultipleOpeKind.MUL])
            return se.MultipleOperator(operands, kind)
        if r < 0.7 and free:
            name = rng.choice(free)
            operand = self.within(name, depth)
            end = rng.choice([se.Number(3), se.Placeholder("n", 0)])
            return se.FoldOperator(se.Element(name, se.Number(0), end), se.TrueCondition(),
                                   operand, rng.choice(list(se.ReductionOpeKind)))
        return se.DyadicOperator(self.value(depth + 1), se.Number(rng.choice([1, 2])),
                                 se.BinaryOpeKind.POW)


def test_walks_of_a_compilation_find_what_extract_type_finds(monkeypatch):
    # Random problems of both kinds of tree, some with data missing or with
    # fixed values: the native pass reads the expressions whose nodes it
    # knows and leaves the rest to extract_type.
    from toramic_transpiler.core.compile.convert_to_nodes import Problem, ProblemSense

    rng = random.Random(2213)
    expressions = walked = 0
    kinds = collections.Counter()
    for _ in range(300):
        make = rng.choice([Tree, WalkTree])

        def tree():
            node = make(rng, []).value()
            if make is Tree and rng.random() < 0.2:
                node = se.Subscript(se.Placeholder("fi", 1), [node])
            if rng.random() < 0.2:  # bounds that read data, one per bound
                bounded = se.DecisionVariable.create_intvar(
                    "v", (), se.Placeholder("n", 0), se.Placeholder("s", 0))
                node = se.MultipleOperator([node, bounded], se.MultipleOpeKind.ADD)
            return node

        constraints = {f"c{k}": Constraint(f"c{k}", se.ConstraintCondition(
            tree(), tree(), rng.choice(list(se.ConstraintKind))), [])
            for k in range(rng.choice([0, 1, 2]))}
        problem = Problem("p", ProblemSense.MINIMIZE, tree(), constraints,
                          {"q": CustomPenalty("q", tree(), [])})
        instance = dict(INSTANCE)
        if rng.random() < 0.3:
            for name in rng.sample(["fi", "fs", "n", "s", "f2"], 3):
                del instance[name]
        fixed = rng.choice([None, None, {"x": {(1,): 1}}, {"w": {(2,): 2}, "u": {(): 1}}])
        found, count = walks_both_ways(monkeypatch, problem, instance, fixed)
        kinds[found[0] if found[0] == "ok" else found[1][0][0]] += 1
        expressions += 2 + len(constraints)
        walked += count
    # Enough of each outcome, and of expressions the native pass read, for
    # the comparison to mean much.
    assert kinds["ok"] > 50 and kinds["ValueError"] > 30, kinds
    assert walked > expressions // 3, (walked, expressions)


@pytest.mark.parametrize("value", [
    2**62,                  # int products beyond 64 bits: big ints
    np.int64(2**62),        # numpy int overflow warns
    np.float64(1e300),      # float64 overflow warns
    1e300,                  # a float overflows to inf silently
    np.float64("nan"),
    -0.0,
    np.float32(0.5),        # number types it does not know
    True,
    2**70,
    np.array([1.5]),
])
def test_numbers_it_does_not_represent(monkeypatch, value):
    """A fixed value of each kind, squared and added to itself."""
    x = se.DecisionVariable.create_binaryvar("v", (se.Number(3),))
    free = se.Subscript(x, [se.Number(0)])
    fixed = se.Subscript(x, [se.Number(1)])
    mul, add = se.MultipleOpeKind.MUL, se.MultipleOpeKind.ADD
    exprs = [se.MultipleOperator([fixed, free, fixed], mul),
             se.MultipleOperator([free, fixed, fixed], add),
             se.MultipleOperator([se.MultipleOperator([free, fixed], mul), free], mul)]

    def run(expr):
        data = ProblemData({}, {}, [])
        data.fixed_variables = {"v": {(1,): value}}  # past the type check
        var_map = IndexMap({}, 0, {}, {})
        return outcome(lambda: poly_text(penalty_substitute(
            CustomPenalty("p", expr, []), data, var_map)[()])), state_text(var_map, data)

    for expr in exprs:
        both_ways(monkeypatch, lambda: run(expr), taken=planned)


def test_foreign_node_result_held_elsewhere_is_the_result(monkeypatch):
    """A foreign node whose polynomial is kept elsewhere sees it combined in
    place, as the call by name does."""
    kept = SubstitutedExpression({(0,): 1.0}, 2.0, 1)

    class Kept(se.SubstitutableExpr):
        def _substitute(self, var_map, problem_data):
            return kept

        def __str__(self):
            return "kept"

    expr = se.MultipleOperator([Kept(), se.Number(3.0)], se.MultipleOpeKind.ADD)
    monkeypatch.setenv(SWITCH, "native")
    data = ProblemData({}, {}, [])
    found = penalty_substitute(CustomPenalty("p", expr, []), data, IndexMap({}, 0, {}, {}))
    assert found[()] is kept and kept.constant == 5.0


def tsp(n):
    return models.tsp(), {"d": np.random.default_rng(n).random((n, n)), "N": n}


def integer_penalty(n):
    w = tq.Placeholder("w", dim=1)
    cap = tq.Placeholder("C")
    i = tq.Element("i", (0, w.len_at(0)))
    y = tq.IntegerVar("y", shape=(w.len_at(0),), lower=0, upper=3)
    problem = tq.Problem("int")
    problem += tq.sum(i, w[i] * y[i])
    problem += tq.CustomPenaltyTerm("load", (tq.sum(i, w[i] * y[i]) - cap) ** 2)
    rng = np.random.default_rng(n)
    return problem, {"w": rng.integers(1, 9, size=n).tolist(), "C": 3 * n}


def assignment(n):
    """Enough variables per label that their indices are read in bulk."""
    cost = tq.Placeholder("cost", dim=2)
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n, n))
    problem = tq.Problem("assignment")
    problem += tq.sum([i, j], cost[i, j] * x[i, j])
    problem += tq.Constraint("one_task", tq.sum(j, x[i, j]) == 1, forall=i)
    problem += tq.Constraint("one_agent", tq.sum(i, x[(i + 3) % n, j]) == 1, forall=j)
    return problem, {"cost": np.random.default_rng(n).random((n, n)), "n": n}


@pytest.mark.parametrize("make", [lambda: tsp(6), lambda: integer_penalty(7), lambda: assignment(12)])
def test_whole_models_compile_alike(monkeypatch, make):
    problem, instance = make()

    def run():
        compiled = compile_model(problem, instance)
        polys = [compiled.objective] + [p for per in (*compiled.constraint.values(),
                                                      *compiled.penalty.values())
                                        for p in per.values()]
        return [poly_text(p) for p in polys], state_text(compiled.var_map, compiled.data)

    both_ways(monkeypatch, run)


def test_staged_objectives_compile_alike(monkeypatch):
    d = tq.Placeholder("d", dim=2)
    i, j = tq.Element("i", (0, d.len_at(0))), tq.Element("j", (0, d.len_at(1)))
    x = tq.BinaryVar("x", shape=(3, 3))
    exprs = [tq.sum([i, j], d[i, j] * x[i, j] * x[j, i]), (tq.sum(i, x[i, 0]) - 1) ** 2,
              tq.sum(i, d[i, 4])]
    instance = {"d": np.arange(9.0).reshape(3, 3) - 4}

    def run():
        var_map = IndexMap({}, 0, {}, {})
        var_map.add_variable("x", (2, 2))
        found = [outcome(lambda: poly_text(staged_compile(expr, instance, {}, var_map).objective))
                 for expr in exprs]
        return found, repr(var_map)

    both_ways(monkeypatch, run, taken=planned_and_run)


def counting(monkeypatch, owner, name):
    calls = []
    original = getattr(owner, name)

    def wrapper(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, wrapper)
    return calls


@pytest.mark.parametrize("owner, name", [
    (SubstitutedExpression, "add"),
    (ProblemData, "get_value"),
    (IndexMap, "add_variable"),
    (se.Subscript, "_substitute"),
    (se.FoldOperator, "_substitute"),
    (se.Element, "get_index_values"),
])
def test_replaced_methods_are_called(monkeypatch, owner, name):
    monkeypatch.setenv(SWITCH, "native")
    calls = counting(monkeypatch, owner, name)
    problem, instance = tsp(3)
    compile_model(problem, instance)
    assert calls


def test_method_replaced_on_one_node_is_called(monkeypatch):
    monkeypatch.setenv(SWITCH, "native")
    x = se.Subscript(se.DecisionVariable.create_binaryvar("x", (se.Number(3),)), [se.Number(1)])
    x._substitute = lambda var_map, problem_data: SubstitutedExpression({(9,): 4}, 0, 1)
    expr = se.MultipleOperator([x, se.Number(1.0)], se.MultipleOpeKind.ADD)
    data = ProblemData({}, {}, [])
    found = constraint_substitute(
        Constraint("c", se.ConstraintCondition(expr, se.Number(0), se.ConstraintKind.EQUAL), []),
        data, IndexMap({}, 0, {}, {}))
    assert found[()].coeff == {(9,): 4} and found[()].constant == 1.0


def test_failure_leaves_element_values_as_the_call_by_name(monkeypatch):
    """A run that fails half-way through a sum puts back what it bound before
    the call by name runs, which gives the outer value back as it fails."""
    i = se.Element("i", se.Number(0), se.Number(4))
    a = se.Subscript(se.Placeholder("big", 1), [se.Element("i", se.Number(0), se.Number(4))])
    expr = se.FoldOperator(i, se.TrueCondition(), se.MultipleOperator([a, a], se.MultipleOpeKind.MUL),
                           se.ReductionOpeKind.SUM)
    result = both_ways(monkeypatch, lambda: run_penalty(expr, [], {"i": 7}),
                       taken=lambda counts: counts == {"redone": 1})
    assert result[0][0] == "error" and result[1][1] == "[('i', 7)]"


@pytest.mark.parametrize("state", [{"under": "raise"}, {"under": "warn"}, {"over": "raise"}])
def test_numpy_error_states_are_honoured(monkeypatch, state):
    """A float64 product that underflows or overflows raises or warns as numpy
    is told to."""
    data = {"t": np.array([1e-200, 1e200, 3.0])}
    t = lambda k: se.Subscript(se.Placeholder("t", 1), [se.Number(k)])
    x = se.Subscript(se.DecisionVariable.create_binaryvar("x", (se.Number(3),)), [se.Number(0)])
    mul = se.MultipleOpeKind.MUL
    expr = se.MultipleOperator([se.MultipleOperator([t(0), t(0), x], mul),
                                se.MultipleOperator([t(1), t(1), x], mul)], se.MultipleOpeKind.ADD)

    def run():
        problem_data = ProblemData(data, {}, [])
        with np.errstate(**state):
            return outcome(lambda: poly_text(penalty_substitute(
                CustomPenalty("p", expr, []), problem_data, IndexMap({}, 0, {}, {}))[()]))

    # The native path leaves the tree to the call by name.
    result = both_ways(monkeypatch, run, taken=lambda counts: "native" not in counts)
    assert result[0] == "error" or result[2]


class Interrupted(BaseException):
    pass


def test_a_long_native_sum_stays_interruptible(monkeypatch):
    """Signals are seen inside a long native loop, and the error they raise
    is not swallowed by a rerun by name."""
    monkeypatch.setenv(SWITCH, "native")
    i = se.Element("i", se.Number(0), se.Number(10**12))
    expr = se.FoldOperator(i, se.TrueCondition(), se.Number(1.0), se.ReductionOpeKind.SUM)

    def interrupt(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        data = ProblemData({}, {}, [], {"i": 5})
        with pytest.raises(Interrupted):
            penalty_substitute(CustomPenalty("p", expr, []), data, IndexMap({}, 0, {}, {}))
        assert data.indices == {"i": 5}
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_a_signal_handler_sees_the_numbering_so_far(monkeypatch):
    """A handler run inside a long native sum of new variables finds the
    index map's next number past every index handed out."""
    monkeypatch.setenv(SWITCH, "native")
    n = 10**6
    i = se.Element("i", se.Number(0), se.Number(n))
    x = se.DecisionVariable.create_binaryvar("x", (se.Number(n),))
    expr = se.FoldOperator(i, se.TrueCondition(), se.Subscript(x, [i]), se.ReductionOpeKind.SUM)
    var_map = IndexMap({}, 0, {}, {})
    seen = []

    def interrupt(signum, frame):
        entries = var_map.var_map.get("x", {})
        seen.append((var_map.var_num, len(entries), max(entries.values(), default=-1)))
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        with pytest.raises(Interrupted):
            penalty_substitute(CustomPenalty("p", expr, []), ProblemData({}, {}, []), var_map)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    [(number, count, last)] = seen
    assert 0 < count == number == last + 1
    assert var_map.var_num == len(var_map.var_map["x"])


def scattered(n):
    """Variables whose subscripts are far apart, large, or three: the index
    tables give way to the hashed cache, and both are read in bulk."""
    k, m = tq.Placeholder("K"), tq.Placeholder("M")
    i, j = tq.Element("i", (0, n)), tq.Element("j", (0, 2))
    x = tq.BinaryVar("x", shape=(m,))
    y = tq.BinaryVar("y", shape=(m, m))
    z = tq.BinaryVar("z", shape=(n, n, n))
    problem = tq.Problem("scattered")
    problem += tq.sum(i, x[i * k] + y[(i * k) % m, i] + y[i, i * k] + z[i, (i + 1) % n, i] + x[i])
    problem += tq.Constraint("again", tq.sum(i, x[i * k] * y[i, i * k] + z[i, j, i]) <= 1, forall=j)
    return problem, {"K": 40_009, "M": 2**22}


@pytest.mark.parametrize("make", [lambda: scattered(90)])
def test_scattered_subscripts_compile_alike(monkeypatch, make):
    problem, instance = make()

    def run():
        compiled = compile_model(problem, instance)
        polys = [compiled.objective] + [p for per in compiled.constraint.values()
                                        for p in per.values()]
        return [poly_text(p) for p in polys], state_text(compiled.var_map, compiled.data)

    both_ways(monkeypatch, run)


@pytest.mark.parametrize("change", [
    lambda labels: None,                                      # nothing changed
    lambda labels: labels["b3"].__setitem__((), 77),          # an index reassigned
    lambda labels: labels.__setitem__("b3", {(): 55}),        # a label's dict replaced
    lambda labels: labels.pop("b3"),                          # a label dropped
    lambda labels: labels.__setitem__("other", {(): 60}),     # another label entered
])
def test_scalar_labels_changed_between_records(monkeypatch, change):
    """Many scalar labels: what the sessions hand on of each is checked again
    once the map was changed in between."""
    import toramic_transpiler.core.compile.compile as module

    original = module.constraint_substitute
    calls = []

    def changing(constraint, data, var_map):
        if len(calls) == 2:
            change(var_map.var_map)
        calls.append(1)
        return original(constraint, data, var_map)

    monkeypatch.setattr(module, "constraint_substitute", changing)
    b = [tq.BinaryVar(f"b{k}") for k in range(8)]
    problem = tq.Problem("scalars")
    problem += tq.AddOp(b[:6])
    for k in range(6):
        problem += tq.Constraint(f"c{k}", b[k] + b[k + 2] <= 1)

    def run():
        calls.clear()
        compiled = compile_model(problem, {})
        polys = [compiled.objective] + [p for per in compiled.constraint.values()
                                        for p in per.values()]
        return [poly_text(p) for p in polys], state_text(compiled.var_map, compiled.data)

    both_ways(monkeypatch, lambda: outcome(run), taken=planned_and_run)


def reassign(var_map):
    var_map.var_map["x"][(3,)] = 77


def replace(var_map):
    var_map.var_map["x"] = {key: 90 - index for key, index in var_map.var_map["x"].items()}


def drop(var_map):
    del var_map.var_map["x"]


def add_other(var_map):
    var_map.add_variable("x", (-5,))


@pytest.mark.parametrize("change", [reassign, replace, drop, add_other])
def test_index_map_changed_between_records(monkeypatch, change):
    """What one record learnt of the indices is not trusted by the next
    once the map was changed in between."""
    import toramic_transpiler.core.compile.compile as module

    original = module.constraint_substitute
    calls = []

    def changing(constraint, data, var_map):
        if calls:
            change(var_map)
        calls.append(1)
        return original(constraint, data, var_map)

    monkeypatch.setattr(module, "constraint_substitute", changing)
    n = tq.Placeholder("n")
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("changed")
    problem += tq.sum(i, x[i])
    problem += tq.Constraint("first", tq.sum(i, 2 * x[i]) <= 1)
    problem += tq.Constraint("second", tq.sum(i, 3 * x[i]) <= 1)

    def run():
        calls.clear()
        compiled = compile_model(problem, {"n": 80})
        polys = [compiled.objective] + [p for per in compiled.constraint.values()
                                        for p in per.values()]
        return [poly_text(p) for p in polys], state_text(compiled.var_map, compiled.data)

    both_ways(monkeypatch, run)



def products():
    """Folded products whose factors are single terms, with and without
    constants, in and out of index order, repeated and fixed."""
    n = tq.Placeholder("n")
    c = tq.Placeholder("c", dim=1)
    i = tq.Element("i", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    y = tq.IntegerVar("y", shape=(n,), lower=0, upper=3)
    problem = tq.Problem("products")
    problem += tq.prod(i, x[i]) + tq.prod(i, x[n - 1 - i]) + tq.prod(i, x[i % 2])
    problem += tq.Constraint("scaled", tq.prod(i, c[i] * x[i] * y[i]) <= 1)
    problem += tq.Constraint("fixed", tq.prod(i, x[(i + 2) % n]) <= 1)
    problem += tq.Constraint("shifted", tq.prod(i, x[i] + 1) + tq.prod(i, 2 * x[i] - y[i]) <= 1)
    return problem, {"n": 7, "c": np.array([0.5, -1.0, 3.0, 1e-3, 2.0, -0.0, 7.5])}


def scalars():
    """Many scalar variables of both kinds, some names used twice."""
    problem = tq.Problem("scalars")
    names = [f"v{k}" for k in range(40)]
    problem += tq.AddOp([tq.BinaryVar(name) for name in names] +
                        [tq.BinaryVar(name) * 2 for name in names[::3]])
    problem += tq.Constraint("ints", tq.AddOp([tq.IntegerVar(f"w{k}", lower=0, upper=k + 1)
                                               for k in range(30)]) <= 5)
    problem += tq.Constraint("again", tq.AddOp([tq.BinaryVar(name) for name in names[::-2]]) <= 5)
    return problem, {}


def written_out():
    """An objective built term by term and many small labelled constraints,
    plain fixing ones among them."""
    c = tq.Placeholder("c", dim=1)
    x = tq.BinaryVar("x", shape=(12,))
    problem = tq.Problem("written_out")
    problem += tq.AddOp([c[k] * x[k] for k in range(12)] + [x[k] * x[k + 1] for k in range(0, 11, 3)])
    for k in range(11):
        problem += tq.Constraint(f"c{k}", x[k] + x[k + 1] <= 1)
    for k in range(0, 12, 5):
        problem += tq.Constraint(f"f{k}", x[k] == 1)
    return problem, {"c": np.array([3, -1, 4, 1, -5, 9, 2, 6, -5, 3, 5, 8])}


def data_bounds():
    """Integer variables bounded by data arrays."""
    lo, hi = tq.Placeholder("lo", dim=1), tq.Placeholder("hi", dim=1)
    i = tq.Element("i", (0, lo.len_at(0)))
    y = tq.IntegerVar("y", lower=lo, upper=hi, shape=(lo.len_at(0),))
    problem = tq.Problem("data_bounds")
    problem += tq.sum(i, y[i]) + y[3] * y[1]
    return problem, {"lo": np.array([0, -2, 1, 3, 0]), "hi": np.array([1.5, 2.0, 4.0, 3.0, 7.0])}


def colouring():
    """A forall whose condition rejects most combinations."""
    a = tq.Placeholder("A", dim=2)
    size = a.len_at(0)
    k = tq.Element("k", (0, 3))
    u, v = tq.Element("u", (0, size)), tq.Element("v", (0, size))
    x = tq.BinaryVar("x", shape=(size, 3))
    problem = tq.Problem("colouring")
    problem += tq.Constraint("edge", x[u, k] + x[v, k] <= 1,
                             forall=[k, u, (v, (u < v) & (a[u, v] == 1))])
    adjacency = np.zeros((6, 6), dtype=np.int64)
    for p, q in [(0, 1), (1, 2), (0, 5), (3, 4), (2, 5)]:
        adjacency[p, q] = 1
    return problem, {"A": adjacency}


def many_names():
    """More scalar placeholders, and more element names in one expression,
    than a session scans for one by one; one placeholder read twice."""
    x = tq.BinaryVar("x", shape=(12,))
    w = [tq.Placeholder(f"w{k}") for k in range(30)]
    elements = [tq.Element(f"i{k}", (0, 3)) for k in range(12)]
    problem = tq.Problem("many_names")
    problem += tq.AddOp([w[k] * x[k % 12] for k in range(30)] + [w[3] * w[17] * x[0]])
    problem += tq.Constraint("sums", tq.AddOp([tq.sum(e, w[k] * x[e + k % 9])
                                               for k, e in enumerate(elements)]) <= 4)
    kinds = [int, float, np.int64, np.float64, lambda v: v / 4]
    return problem, {f"w{k}": kinds[k % 5](k - 11) for k in range(30)}


BOUND_DATA = dict(INSTANCE, lo=np.array([0, -2, 1, 3, 0]), hi=np.array([1.5, 2.0, np.inf, 3.0, 7.0]),
                  lo2=np.arange(15).reshape(3, 5), hi2=np.arange(15.0).reshape(3, 5)[:, ::-1] + 20)


def bounded_element(rng):
    """An element of an integer or continuous variable of one or two axes
    whose bounds are whole data arrays (of either number type, strided,
    with NaN or inf, of the wrong shape or kind), entries of them or numbers."""
    two = rng.random() < 0.25
    def bound():
        r = rng.random()
        if r < 0.75:
            names = (["lo2", "hi2", "lo2", "f2", "fi"] if two else
                     ["lo", "hi", "lo", "hi", "fi", "ff", "fs", "fn", "big", "huge", "f32", "f2",
                      "jag", "n", "missing"])
            return se.Placeholder(rng.choice(names), 2 if two else 1)
        if r < 0.9:
            return se.Number(rng.choice([0, -1, 2.5, 0, 3, float("inf"), float("nan"), 2**70]))
        return se.Subscript(se.Placeholder("fi", 1), [se.Number(rng.choice([0, 1]))])

    def index(name):
        node = se.Element(name, se.Number(0), se.Number(3))
        if rng.random() < 0.3:
            node = se.MultipleOperator([node, se.Number(rng.choice([1, 2]))], se.MultipleOpeKind.ADD)
        return node if rng.random() < 0.9 else se.Number(rng.choice([0, 4, 5]))

    make = se.DecisionVariable.create_intvar if rng.random() < 0.8 else se.DecisionVariable.create_contvar
    shape = (se.Number(3), se.Number(5)) if two else (rng.choice([se.Number(5), se.Number(6)]),)
    var = make(rng.choice(["w", "v"]), shape, bound(), bound())
    return se.Subscript(var, [index("j"), index("i")] if two else [index("i")])


def test_data_bounded_elements_substitute_alike(monkeypatch):
    # First uses of elements bounded by data arrays, into index maps that
    # already hold some of them (with or without bounds), some fixed.
    rng = random.Random(2222)
    outcomes = set()
    counts = collections.Counter()
    for _ in range(400):
        terms = [bounded_element(rng) for _ in range(rng.choice([1, 2, 3]))]
        expr = se.MultipleOperator(terms, rng.choice([se.MultipleOpeKind.ADD] * 3 + [se.MultipleOpeKind.MUL]))
        expr = se.FoldOperator(se.Element("i", se.Number(0), se.Number(rng.choice([3, 5]))),
                               se.TrueCondition(), expr, se.ReductionOpeKind.SUM)
        forall = [(se.Element("j", se.Number(0), se.Number(rng.choice([1, 3]))), se.TrueCondition())]
        fixed = {"w": {(1,): 2}} if rng.random() < 0.2 else {}
        known = [(rng.choice(["add_int_variable", "add_cont_variable", "add_variable"]),
                  rng.choice(["w", "v"]), (rng.choice([0, 2, 3]),)) for _ in range(rng.choice([0, 0, 2]))]

        def run():
            data = ProblemData(BOUND_DATA, {k: dict(v) for k, v in fixed.items()}, [], {})
            var_map = IndexMap({}, 0, {}, {})
            for method, name, subs in known:
                args = (7, np.int64(9)) if method != "add_variable" else ()
                getattr(var_map, method)(name, subs, *args)

            def substitute():
                found = penalty_substitute(CustomPenalty("p", expr, forall), data, var_map)
                return [(k, poly_text(p)) for k, p in found.items()]

            return outcome(substitute), state_text(var_map, data), repr(
                [(type(b.lower), type(b.upper)) for m in (var_map.integer_bound, var_map.continuous_bound)
                 for per in m.values() for b in per.values()])

        result = both_ways(monkeypatch, run, counts=counts)
        outcomes.add(result[0][0])
    assert outcomes == {"ok", "error"}
    assert mostly_native(counts), dict(counts)


def test_replaced_bounded_add_is_called(monkeypatch):
    monkeypatch.setenv(SWITCH, "native")
    calls = counting(monkeypatch, IndexMap, "add_int_variable")
    problem, instance = data_bounds()
    compile_model(problem, instance)
    assert calls


@pytest.mark.parametrize("make", [products, scalars, written_out, data_bounds, colouring,
                                  many_names])
def test_model_shapes_compile_alike(monkeypatch, make):
    problem, instance = make()
    # x fixed nowhere, at a subscript to 1, at another to 0
    one_axis = make is not colouring
    fixed_values = [None, {"x": {(3,) if one_axis else (3, 1): 1}},
                    {"x": {(4,) if one_axis else (4, 0): 0}}]
    if make in (scalars, data_bounds):
        fixed_values = [None]

    def run(fixed):
        compiled = compile_model(problem, instance, None if fixed is None else
                                 {k: dict(v) for k, v in fixed.items()})
        polys = [compiled.objective] + [p for per in (*compiled.constraint.values(),
                                                      *compiled.penalty.values())
                                        for p in per.values()]
        return [poly_text(p) for p in polys], state_text(compiled.var_map, compiled.data)

    for fixed in fixed_values:
        both_ways(monkeypatch, lambda: outcome(lambda: run(fixed)))


@pytest.mark.parametrize("numbered_late", [False, True])
def test_staged_pieces_into_a_large_map_compile_alike(monkeypatch, numbered_late):
    """Pieces that mix indices far apart (the first and last of a large map,
    and new ones) come out as by name; numbered late, the map hands out
    indices from 300,000 on while y keeps its first ones."""
    x = tq.BinaryVar("x", shape=(5000,))
    y = tq.BinaryVar("y", shape=(100,))
    i = tq.Element("i", (0, 5000))
    pieces = [y[0] + x[4999] + x[0] + y[1], x[0] * y[2] * x[4999], tq.sum(i, x[i] * y[3]),
              x[4999] + y[0] + x[4999] + y[1] + y[0] + x[0],
              tq.Constraint("c", y[4] + x[17] <= 1)]

    def run():
        if numbered_late:
            var_map = IndexMap({"y": {(k,): k for k in range(5)}}, 300_000, {}, {})
        else:
            var_map = IndexMap({}, 0, {}, {})
        staged_compile(tq.sum(i, x[i]), {}, {}, var_map)
        found = []
        for piece in pieces:
            compiled = staged_compile(piece, {}, {}, var_map)
            polys = [compiled.objective] + [p for per in compiled.constraint.values()
                                            for p in per.values()]
            found.append([poly_text(p) for p in polys])
        return found, repr(var_map.var_map["y"]), var_map.var_num

    both_ways(monkeypatch, run, taken=planned_and_run)


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
