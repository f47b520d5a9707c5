"""The back ends under hostile input: numbers whose arithmetic changes the
dict they came from, containers that change or lie while they are read,
trees that contain themselves, caches that Python code makes stale. Every
call ends in a result or a Python exception. Each group runs in a subprocess,
so that a crash fails its test instead of ending pytest.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import toramic_transpiler

# Generous: the sanitizer build runs several times slower than a plain one.
TIMEOUT = 240

PRELUDE = """
import faulthandler
faulthandler.enable()

import pytest

from toramic_transpiler.core import IndexMap, IntegerBound
from toramic_transpiler.core.substitute import SubstitutedExpression


def index_map(bounds, binaries=()):
    # Integer variables x[k] with the given bounds by index, binaries b[k].
    var_map = {"x": {}, "b": {}}
    integer_bound = {"x": {}}
    for k, (index, (lower, upper)) in enumerate(bounds.items()):
        var_map["x"][(k,)] = index
        integer_bound["x"][(k,)] = IntegerBound(lower, upper)
    for k, index in enumerate(binaries):
        var_map["b"][(k,)] = index
    top = max(list(bounds) + list(binaries), default=-1) + 1
    return IndexMap(var_map, top, integer_bound, {})


class Grower:
    # A number whose products and sums add an entry to `d` (once).
    def __init__(self, d, value=1.0):
        self.d, self.value = d, value
    def _grow(self):
        self.d[("grown", len(self.d))] = 1.0
    def __mul__(self, other):
        self._grow()
        return self.value * other
    __rmul__ = __mul__
    def __add__(self, other):
        self._grow()
        return self.value + other
    __radd__ = __add__
    def __eq__(self, other):
        return self.value == other
    def __ne__(self, other):
        return self.value != other
    def __float__(self):
        self._grow()
        return float(self.value)
    __hash__ = None


class Clearer(Grower):
    # The same, clearing `d` instead.
    def _grow(self):
        self.d.clear()
"""


def run_snippet(body):
    """Runs PRELUDE and `body` in a fresh interpreter on this very build."""
    env = dict(os.environ)
    root = Path(toramic_transpiler.__file__).resolve().parent.parent
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), env.get("PYTHONPATH")]))
    source = PRELUDE + textwrap.dedent(body) + "\nprint('done')\n"
    run = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                         timeout=TIMEOUT, env=env)
    assert run.returncode == 0 and run.stdout.strip().endswith("done"), (
        f"exit status {run.returncode}\n{run.stdout[-2000:]}\n{run.stderr[-4000:]}")


def test_binary_models_and_codecs():
    run_snippet("""
    from toramic_transpiler.core.pubo.bit_encoding import BinaryModel, LogEncoder

    # The factor's conversion stores a value of another kind: it is converted,
    # never read as a float it is not.
    d = {(0,): 1.0, (1,): 2.0}
    class Factor:
        def __float__(self):
            d[(0,)] = 4
            return 2.0
    m = BinaryModel(d, 0.0)
    assert m.normalize(Factor()) == 2.0 and m.coeff == {(0,): 2.0, (1,): 1.0}
    d = {(0,): 1.0, (1,): 2.0}
    class Sneaky:
        def __float__(self):
            d[(0,)] = (1, 2, 3)
            return 2.0
    with pytest.raises(TypeError):
        BinaryModel(d, 0.0).normalize(Sneaky())

    # A key whose hashing stores an object under another key.
    class Key:
        def __hash__(self):
            m.coeff[(1,)] = object()
            return 7
    m = BinaryModel({(0,): 1.0}, 0.0)
    m.coeff[Key()] = 2.0
    with pytest.raises(TypeError):
        m.normalize()

    # decode: a coefficient whose product grows or clears the dict it came from.
    for kind in (Grower, Clearer):
        coeff = {(0,): 1.0}
        coeff[(1,)] = kind(coeff, 2.0)
        coeff[(0, 1)] = 5.0
        with pytest.raises(RuntimeError, match="changed size"):
            LogEncoder.decode({0: 1, 1: 1}, coeff, 0.0)
    """)


def test_integer_encoder():
    run_snippet("""
    from toramic_transpiler.core.pubo.bit_encoding import IntegerEncoder, LogEncoder

    # A coefficient whose arithmetic changes the dict being encoded.
    for kind in (Grower, Clearer):
        enc = IntegerEncoder(index_map({0: (0, 3)}, binaries=[1]), {"x": LogEncoder})
        coeff = {(1,): 1.0, (0, 1): 2.0}
        coeff[(0,)] = kind(coeff, 3.0)
        coeff[(1, 0)] = 1.0
        with pytest.raises(RuntimeError, match="changed size"):
            enc.encode(coeff, 0.0)

    # A codec that, asked for one variable, changes what another's expansion
    # holds: later terms see the change, as the plain steps do.
    class Meddler(LogEncoder):
        encoder = None
        @classmethod
        def encode(cls, lower, upper):
            stored = cls.encoder.encoded_int
            if stored:
                first = next(iter(stored.values()))[0]
                key = next(iter(first))
                first[key] = 100          # a changed value
                first[(99,)] = 7          # and a new term
            return LogEncoder.encode(lower, upper)

    class Plain(IntegerEncoder):
        def encode_method(self, int_index):
            return super().encode_method(int_index)

    coeff = {(0,): 1.0, (1,): 1.0, (0, 1): 1.0, (2, 0): 0.5}
    results = []
    for cls in (IntegerEncoder, Plain):
        enc = cls(index_map({0: (0, 3), 1: (0, 3)}, binaries=[2]), {"x": Meddler})
        Meddler.encoder = enc
        results.append(enc.encode(dict(coeff), 1.0))
    (native, native_constant), (plain, plain_constant) = results
    assert list(native.items()) == list(plain.items()) and native_constant == plain_constant
    assert any(99 in key for key in native)

    # A stored expansion whose coefficients are no dict, met twice.
    for coefficients in ((), [((1,), 1)]):
        enc = IntegerEncoder(index_map({0: (0, 3)}), {"x": LogEncoder})
        enc.encoded_int[0] = (coefficients, 0)
        with pytest.raises((AttributeError, TypeError)):
            enc.encode({(0,): 1.0, (0, 0): 2.0}, 0.0)

    # encoded_int replaced by another object under the walk.
    class Swapper(LogEncoder):
        @classmethod
        def encode(cls, lower, upper):
            enc.encoded_int = dict(enc.encoded_int)
            return LogEncoder.encode(lower, upper)
    enc = IntegerEncoder(index_map({0: (0, 3), 1: (0, 3)}), {"x": Swapper})
    out, _ = enc.encode({(0,): 1.0, (1,): 1.0, (0, 1): 1.0}, 0.0)
    assert len(out) == 2 + 2 + 4
    """)


def test_hubo_builder():
    run_snippet("""
    from toramic_transpiler.core.pubo.binary_poly_builder import BinaryPolyBuilder
    from toramic_transpiler.core.pubo.bit_encoding import BinaryModel

    def builder(objective, penalty=None):
        return BinaryPolyBuilder(
            objective=objective, linear_penalty={}, penalty={}, binary_encoder={},
            custom_penalty={"P": {(): penalty}} if penalty else {},
            constraint_expr={}, obj_norm=1.0, const_norm={}, pena_norm={})

    for method in ("get_hubo_dict", "get_qubo_dict"):
        for kind in (Grower, Clearer):
            # In the objective the number is read for its truth value only and
            # comes back as it is; in a custom penalty it is multiplied by the
            # weight, which changes the dict under the walk.
            coeff = {(0,): 1.0}
            coeff[(1,)] = number = kind(coeff, 2.0)
            coeff[(2,)] = 3.0
            expected = [(key * 2 if method == "get_qubo_dict" else key, value)
                        for key, value in coeff.items()]
            poly, constant = getattr(builder(BinaryModel(coeff, 0.0)), method)()
            assert list(poly.items()) == expected and constant == 0.0
            assert poly[expected[1][0]] is number and list(coeff.values()) == [1.0, number, 3.0]
            with pytest.raises(RuntimeError, match="changed size"):
                getattr(builder(BinaryModel({}, 0.0), BinaryModel(coeff, 0.0)), method)()

    # An overridden get_hubo_dict whose dict changes while it is rewritten.
    class Growing(BinaryPolyBuilder):
        def get_hubo_dict(self, **options):
            hubo = {(1, 1): 1.0}
            hubo[(1,)] = Grower(hubo, 2.0)  # meets (1, 1)
            hubo[(0, 1)] = 3.0
            return hubo, 0.0
    b = Growing(**{k: getattr(builder(BinaryModel({}, 0.0)), k)
                   for k in BinaryPolyBuilder.__dataclass_fields__})
    with pytest.raises(RuntimeError, match="changed size"):
        b.get_qubo_dict()

    # A detail pair that lies about its length.
    class Short(list):
        def __len__(self):
            return 2
    b = builder(BinaryModel({}, 0.0), BinaryModel({(0,): 1.0}, 0.0))
    with pytest.raises(IndexError):
        b.get_hubo_dict(detail_parameters={"P": {(): Short([1.0])}})
    """)


def test_model_building_from_compiled():
    run_snippet("""
    import toramic as tq
    from toramic_transpiler.core.compile import compile_model
    from toramic_transpiler.core.pubo import from_compiled

    x = tq.BinaryVar("x", shape=(2,))
    p = tq.Problem("p")
    p += x[0] + x[1]
    p += tq.Constraint("c", x[0] + x[1] == 1)
    compiled = compile_model(p, {})
    square_coeff = from_compiled.square_coeff
    # A square that hands back no dict, or pairs.
    for square, error in [(lambda c, k: (None, 0.0), TypeError),
                          (lambda c, k: ([1, 2], 0.0), TypeError),
                          (lambda c, k: ([((0,), 1.0)], 0.0), None)]:
        from_compiled.square_coeff = square
        if error:
            with pytest.raises(error):
                from_compiled.build_binary_poly_builder(compiled)
        else:
            b = from_compiled.build_binary_poly_builder(compiled, normalize=False)
            assert b.penalty["c"][()].coeff == {(0,): 1.0}
    # A codec that makes another variable an integer one while the models
    # are built: later polynomials that hold it go through the encoder.
    from toramic_transpiler.core.pubo.bit_encoding import IntegerEncoder, LogEncoder
    y = tq.IntegerVar("y", lower=0, upper=3)
    p = tq.Problem("p")
    p += y + x[0]
    p += tq.Constraint("c", x[0] + x[1] == 1)
    compiled = compile_model(p, {})
    made = []
    class Recording(IntegerEncoder):
        def __init__(self, *args):
            super().__init__(*args)
            made.append(self)
    class Widening(LogEncoder):
        @classmethod
        def encode(cls, lower, upper):
            x1 = compiled.var_map.var_map["x"][(1,)]
            made[-1].bound[x1] = IntegerBound(0, 1)
            made[-1].encoder_decoder[x1] = LogEncoder
            return LogEncoder.encode(lower, upper)
    from_compiled.square_coeff = square_coeff
    from_compiled.IntegerEncoder = Recording
    b = from_compiled.build_binary_poly_builder(compiled, {"y": Widening}, normalize=False)
    x1 = compiled.var_map.var_map["x"][(1,)]
    assert x1 in made[-1].encoded_int
    assert all(x1 not in key for key in b.linear_penalty["c"][()].coeff)
    from_compiled.IntegerEncoder = IntegerEncoder

    # A square whose coefficient grows the dict while it is converted.
    def growing(c, k):
        d = {(0,): 1.0}
        d[(1,)] = Grower(d, 2.0)
        return d, 0.0
    from_compiled.square_coeff = growing
    with pytest.raises(RuntimeError, match="changed size"):
        from_compiled.build_binary_poly_builder(compiled)
    """)


def test_trees():
    run_snippet("""
    from toramic_transpiler.core.pubo import tree_flatten
    from toramic_transpiler.core.pubo.tree_flatten import higher_tree_to_binary_coeff, square_coeff
    from toramic_transpiler.core.substitute.deep_substitute import (
        SubsExprAdd, SubsExprMul, SubsExprNode, SubsExprPower, add_coeff, mul_coeff)

    def encoder(coeff, constant):
        return dict(coeff), constant

    leaf = SubsExprNode(SubstitutedExpression({(0,): 1.0}, 0.0, 1))

    # Trees that contain themselves, and one too deep for the stack.
    loop = SubsExprAdd([leaf])
    loop.operands.append(loop)
    power = SubsExprPower(leaf, 2)
    power.operand = power
    deep = leaf
    for _ in range(200_000):
        deep = SubsExprMul([deep])
    for tree in (loop, power, deep):
        with pytest.raises(RecursionError):
            higher_tree_to_binary_coeff(tree, encoder)
    # Also through a replaced flattening of the module.
    original = tree_flatten.higher_tree_to_binary_coeff
    tree_flatten.higher_tree_to_binary_coeff = lambda t, e: original(t, e)
    with pytest.raises(RecursionError):
        higher_tree_to_binary_coeff(loop, encoder)
    tree_flatten.higher_tree_to_binary_coeff = original

    # Operands that change or lie while the node is flattened: the node
    # works on the operands it found.
    node = SubsExprAdd([leaf, leaf, leaf])
    def shrinking(coeff, constant):
        node.operands.clear()
        return dict(coeff), constant
    assert higher_tree_to_binary_coeff(node, shrinking) == ({(0,): 3.0}, 0.0)
    class Liar(list):
        __iter__ = lambda self: iter(())
    with pytest.raises(ValueError, match="no operands"):
        higher_tree_to_binary_coeff(SubsExprAdd(Liar([leaf])), encoder)

    # Coefficients whose arithmetic changes the dicts being combined: the
    # operations work on the entries they found.
    def meddling(kind):
        c = {(0,): 1.0}
        c[(1,)] = kind(c, 2.0)
        c[(2,)] = 0.5
        return c
    for kind in (Grower, Clearer):
        squared, _ = square_coeff(meddling(kind), 1.0)
        assert list(squared)[:3] == [(0, 1), (0, 2), (0,)]
        product, _ = mul_coeff(meddling(kind), 1.0, {(1,): 3.0, (3,): 4.0}, 1.0)
        assert (0, 3) in product and (1, 3) in product
        c1 = meddling(kind)
        total, _ = add_coeff(c1, 0.0, {(1,): kind(c1, 3.0), (2,): 4.0}, 0.0)
        assert total[(2,)] == 4.5
    """)


ENDLESS = {
    "huge exponent": """
        from toramic_transpiler.core.pubo.tree_flatten import higher_tree_to_binary_coeff
        from toramic_transpiler.core.substitute.deep_substitute import SubsExprNode, SubsExprPower
        leaf = SubsExprNode(SubstitutedExpression({(0,): 0.5}, 0.0, 1))
        call = lambda: higher_tree_to_binary_coeff(SubsExprPower(leaf, 2**62),
                                                   lambda c, k: (dict(c), k))
        """,
    "endless key": """
        from toramic_transpiler.core.decode.poly_value import poly_value
        class Key:
            __iter__ = lambda self: itertools.repeat(0)
        call = lambda: poly_value({0: 1.0}, SubstitutedExpression({Key(): 1.0}, 0.0, 1))
        """,
    "endless samples": """
        import toramic as tq
        from toramic_transpiler.core.compile import compile_model
        from toramic_transpiler.core.decode.evaluate import evaluate
        x = tq.BinaryVar("x")
        p = tq.Problem("p")
        p += x
        compiled = compile_model(p, {})
        call = lambda: evaluate(itertools.repeat({0: 1}), compiled)
        """,
}


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


# The child inherits SIGINT ignored where the suite runs in the background
# of a shell or under nohup; it installs Python's handler itself.
@pytest.mark.parametrize("inherited", ["default", "ignored"])
@pytest.mark.parametrize("case", list(ENDLESS))
def test_endless_work_can_be_interrupted(case, inherited):
    # Loops that a caller's input makes endless answer Ctrl-C, as Python
    # loops do, also where the input is an iterator written in C.
    env = dict(os.environ)
    root = Path(toramic_transpiler.__file__).resolve().parent.parent
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root), env.get("PYTHONPATH")]))
    source = textwrap.dedent("""
        import itertools
        import signal
        from toramic_transpiler.core.substitute import SubstitutedExpression
        """) + textwrap.dedent(ENDLESS[case]) + textwrap.dedent("""
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("started", flush=True)
        try:
            call()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """)
    proc = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=ignore_sigint if inherited == "ignored" else None)
    try:
        assert proc.stdout.readline().strip() == "started", proc.stderr.read()[-3000:]
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
    assert proc.returncode == 0 and out.strip() == "interrupted", err[-3000:]


def test_evaluation_and_decoding():
    run_snippet("""
    import types
    import toramic as tq
    from toramic_transpiler.core.compile import compile_model
    from toramic_transpiler.core.decode.decode import dict_to_record
    from toramic_transpiler.core.decode.evaluate import evaluate
    from toramic_transpiler.core.decode.poly_value import poly_value

    x = tq.BinaryVar("x", shape=(3,))
    p = tq.Problem("p")
    p += x[0] + 2 * x[1] + 3 * x[2]
    p += tq.Constraint("c", x[0] + x[1] <= 1)
    compiled = compile_model(p, {})

    # The objective changes between samples (in place, and replaced): the
    # values the evaluation prepared for it must not outlive the change.
    objective = compiled.objective
    def samples():
        yield {0: 1, 1: 1, 2: 1}
        key = next(iter(objective.coeff))
        objective.coeff[key] = 10.0
        yield {0: 1, 1: 1, 2: 1}
        objective.coeff = {(2,): 1.0}
        yield {0: 1, 1: 1, 2: 1}
        objective.constant = 5.0
        yield {0: 1, 1: 1, 2: 1}
    assert list(evaluate(samples(), compiled).objective) == [6.0, 15.0, 1.0, 6.0]

    # One whose coefficients are a new dict at every read.
    class Drifting:
        reads = 0
        constant = 0.0
        @property
        def coeff(self):
            Drifting.reads += 1
            return {(0,): float(Drifting.reads)}
    compiled.objective = Drifting()
    assert list(evaluate([{0: 1}] * 5, compiled).objective) == [1.0, 2.0, 3.0, 4.0, 5.0]

    # A coefficient whose product grows or clears the polynomial's own dict.
    for kind in (Grower, Clearer):
        coeff = {(0,): 1.0, (1,): 2.0}
        coeff[(2,)] = kind(coeff, 3.0)
        coeff[(0, 1)] = 1.0
        poly = SubstitutedExpression(coeff, 0.0, 2)
        with pytest.raises(RuntimeError, match="changed size"):
            poly_value({0: 1, 1: 1, 2: 1}, poly)

    # Indices whose hashing shrinks the results list being read.
    results = [{0: 1}, {0: 0}, {0: 1}]
    class Index(int):
        def __hash__(self):
            results.clear()
            return int.__hash__(self)
        __eq__ = int.__eq__
    form = types.SimpleNamespace(
        var_map=types.SimpleNamespace(var_map={"x": {(0,): Index(0)}}),
        data=types.SimpleNamespace(fixed_variables={}))
    record = dict_to_record(results, form)
    assert len(record.solution) == 1
    """)


def test_bit_decoding():
    run_snippet("""
    import toramic as tq
    from toramic_transpiler.core.compile import compile_model
    from toramic_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result
    from toramic_transpiler.core.pubo.bit_encoding import LogEncoder
    from toramic_transpiler.core.pubo.from_compiled import build_binary_poly_builder

    y = tq.IntegerVar("y", lower=0, upper=3, shape=(2,))
    z = tq.BinaryVar("z")
    p = tq.Problem("p")
    p += y[0] + y[1] + z
    compiled = compile_model(p, {})

    # A codec whose decode clears or grows the sample it reads.
    class Clearing(LogEncoder):
        @classmethod
        def decode(cls, bit_string, bit_coeff, constant):
            value = LogEncoder.decode(bit_string, bit_coeff, constant)
            bit_string.clear()
            return value
    class Growing(LogEncoder):
        @classmethod
        def decode(cls, bit_string, bit_coeff, constant):
            bit_string.update({1000 + k: 1 for k in range(100)})
            return LogEncoder.decode(bit_string, bit_coeff, constant)
    for codec in (Clearing, Growing):
        builder = build_binary_poly_builder(compiled, {"y": codec})
        samples = [{k: 1 for k in range(7)}, {k: 0 for k in range(7)}]
        sample_set = decode_from_dict_binary_result(samples, builder.binary_encoder, compiled)
        assert len(sample_set.record.solution) == 2
    """)


def test_mip_expressions():
    run_snippet("""
    import mip
    from toramic_transpiler.core.mip.as_milp import _expr_as_milp

    model = mip.Model(solver_name="CBC")
    model.verbose = 0
    variables = {0: model.add_var(var_type=mip.BINARY), 1: model.add_var(var_type=mip.BINARY)}
    # An index whose comparison grows the coefficient dict being read.
    coeff = {}
    class Index:
        def __hash__(self):
            return 0
        def __eq__(self, other):
            coeff[("grown", len(coeff))] = 1.0
            return other == 0
    coeff[(Index(),)] = 1.0
    coeff[(1,)] = 2.0
    with pytest.raises(RuntimeError, match="changed size"):
        _expr_as_milp(SubstitutedExpression(coeff, 0.0, 1), variables)
    del model
    """)
