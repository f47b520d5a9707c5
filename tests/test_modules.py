"""What every extension module of the package shares: the names it binds, a
single load per process, and introspectable functions. Modules are found by
walking the package, so a new module is covered as soon as it exists."""
import importlib
import importlib.machinery
import inspect
import os
import pkgutil
import pydoc
import subprocess
import sys
import types

import pytest

import toramic_transpiler

PACKAGE = "toramic_transpiler"


def extension_modules():
    found = []
    for info in pkgutil.walk_packages(toramic_transpiler.__path__, PACKAGE + "."):
        module = importlib.import_module(info.name)
        if isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader):
            found.append(module.__name__)
    return found


MODULES = extension_modules()


def short(name):
    return name.removeprefix(PACKAGE)


# Every name a module binds, in order. "name=source" is an import: the module
# `source` itself, or its attribute `name` (a leading dot is this package).
NAMES = {
    ".exceptions": ["SubstituteError"],
    ".utils.type_guard": [
        "typ=typing", "Mapping=collections.abc", "Sequence=collections.abc",
        "raise_type_error", "is_roughly_correct_type", "_type_name"],
    ".core.index_map": ["IndexMap", "IntegerBound"],
    ".core.problem_data": [
        "typ=typing", "tq=toramic", "np=numpy", "raise_type_error=.utils.type_guard",
        "SubstituteError=.exceptions", "ProblemData"],
    ".core.substitute.poly_repr": ["dataclasses=dataclasses", "SubstitutedExpression"],
    ".core.substitute.substitutable_expr.expression": [
        "typ=typing", "SubstituteError=.exceptions",
        "SubstitutedExpression=.core.substitute.poly_repr", "IndexMap=.core.index_map",
        "ProblemData=.core.problem_data", "ExprType", "SubstitutableExpr", "Number",
        "SubstitutableCondition", "TrueCondition"],
    ".core.substitute.substitutable_expr.variable": [
        "typ=typing", "enum=enum", "np=numpy",
        "SubstitutableExpr=.core.substitute.substitutable_expr.expression",
        "Number=.core.substitute.substitutable_expr.expression",
        "SubstitutedExpression=.core.substitute.poly_repr", "SubstituteError=.exceptions",
        "IndexMap=.core.index_map", "ProblemData=.core.problem_data", "Variable", "Element",
        "DecisionVarKind", "DecisionVariable", "Placeholder", "Subscript", "ArrayLength"],
    ".core.substitute.substitutable_expr.conditions": [
        "enum=enum", "typ=typing",
        "SubstitutableExpr=.core.substitute.substitutable_expr.expression",
        "SubstitutableCondition=.core.substitute.substitutable_expr.expression",
        "SubstituteError=.exceptions", "IndexMap=.core.index_map",
        "ProblemData=.core.problem_data", "CompareCondition", "ConstraintKind",
        "OtherConstraintKind", "ConstraintCondition", "OtherConstraintCondition",
        "ConditionOperatorKind", "ConditionOperator"],
    ".core.substitute.substitutable_expr.variadic_operator": [
        "typ=typing", "enum=enum",
        "SubstitutableExpr=.core.substitute.substitutable_expr.expression",
        "SubstitutedExpression=.core.substitute.poly_repr", "SubstituteError=.exceptions",
        "IndexMap=.core.index_map", "ProblemData=.core.problem_data", "MultipleOpeKind",
        "MultipleOperator"],
    ".core.substitute.substitutable_expr.fold_operator": [
        "SubstitutableExpr=.core.substitute.substitutable_expr.expression",
        "SubstitutableCondition=.core.substitute.substitutable_expr.expression",
        "Element=.core.substitute.substitutable_expr.variable",
        "SubstitutedExpression=.core.substitute.poly_repr", "IndexMap=.core.index_map",
        "ProblemData=.core.problem_data", "ReductionOpeKind", "FoldOperator"],
    ".core.substitute.substitutable_expr.monadic_operator": [
        "math=math", "enum=enum", "typ=typing",
        "SubstitutableExpr=.core.substitute.substitutable_expr.expression",
        "SubstitutedExpression=.core.substitute.poly_repr", "IndexMap=.core.index_map",
        "ProblemData=.core.problem_data", "SubstituteError=.exceptions", "UnaryOpeKind",
        "MonadicOperator"],
    ".core.substitute.substitutable_expr.dyadic_operator": [
        "SubstitutableExpr=.core.substitute.substitutable_expr.expression",
        "SubstitutedExpression=.core.substitute.poly_repr", "SubstituteError=.exceptions",
        "IndexMap=.core.index_map", "ProblemData=.core.problem_data", "BinaryOpeKind",
        "DyadicOperator"],
    ".core.substitute.node_conversion": [
        "typ=typing", "singledispatch=functools", "tq=toramic", "SubstituteError=.exceptions",
        "subs_expr=.core.substitute.substitutable_expr", "is_scalar", "convert_to_nodes",
        "_convert_to_nodes", "convert_to_subs_condition", "_convert_to_subs_condition", "_"],
    ".core.compile.compiled_form": ["CompiledInstance"],
    ".core.compile.plain_constraint": ["convert_to_fixed_vars"],
    ".core.compile.unroll_forall": ["unroll_forall", "_native_counts"],
    ".core.compile.convert_to_nodes": [
        "dataclasses=dataclasses", "enum=enum", "tq=toramic",
        "subs_expr=.core.substitute.substitutable_expr",
        "convert_to_subs_condition=.core.substitute.node_conversion",
        "convert_to_nodes=.core.substitute.node_conversion", "Constraint", "CustomPenalty",
        "ProblemSense", "Problem", "convert_problem_to_substutitable"],
    ".core.compile.compile": [
        "typ=typing", "np=numpy", "tq=toramic", "IndexMap=.core.index_map",
        "ProblemData=.core.problem_data", "SubstituteError=.exceptions",
        "subs_expr=.core.substitute.substitutable_expr",
        "SubstitutedExpression=.core.substitute.poly_repr",
        "CompiledInstance=.core.compile.compiled_form",
        "convert_problem_to_substutitable=.core.compile.convert_to_nodes",
        "Problem=.core.compile.convert_to_nodes", "Constraint=.core.compile.convert_to_nodes",
        "CustomPenalty=.core.compile.convert_to_nodes",
        "convert_to_fixed_vars=.core.compile.plain_constraint",
        "unroll_forall=.core.compile.unroll_forall", "compile_model",
        "fixed_vars_from_plain_constraint", "constraint_substitute", "penalty_substitute",
        "eval_deci_var_shape", "_decision_variables", "_get_ph_vars", "_native_counts"],
    ".core.decode.poly_value": ["poly_value", "_poly_value"],
    ".core.decode.evaluate": [
        "typ=typing", "dataclass=dataclasses", "np=numpy", "tq=toramic",
        "CompiledInstance=.core.compile.compiled_form",
        "subs_expr=.core.substitute.substitutable_expr", "poly_value=.core.decode.poly_value",
        "CalculatedExpression", "evaluate", "calc_expr", "eval_constraint"],
    ".core.decode.decode": [
        "tq=toramic", "CompiledInstance=.core.compile.compiled_form", "dict_to_record"],
    ".core.mip.as_milp": [
        "typ=typing", "dataclass=dataclasses", "mip=mip", "np=numpy", "tq=toramic",
        "CompiledInstance=.core.compile.compiled_form",
        "subs_expr=.core.substitute.substitutable_expr",
        "SubstitutedExpression=.core.substitute.poly_repr",
        "ProblemSense=.core.compile.convert_to_nodes", "evaluate=.core.decode.evaluate",
        "dict_to_record=.core.decode.decode", "MIPBuilder", "transpile_as_milp",
        "_expr_as_milp"],
    ".core.substitute.deep_substitute": [
        "HigherSubstitutedExprTree", "SubsExprNode", "SubsExprAdd", "SubsExprMul",
        "SubsExprPower", "add_coeff", "mul_coeff"],
    ".core.pubo.bit_encoding": [
        "typ=typing", "np=numpy", "abc=abc", "dataclass=dataclasses",
        "IndexMap=.core.index_map", "IntegerBound=.core.index_map",
        "SubstitutedExpression=.core.substitute.poly_repr", "BinaryModel",
        "Int2BinaryEncoderDecoder", "LogEncoder", "IntegerEncoder"],
    ".core.pubo.tree_flatten": [
        "typ=typing", "HigherSubstitutedExprTree=.core.substitute.deep_substitute",
        "SubsExprNode=.core.substitute.deep_substitute",
        "SubsExprAdd=.core.substitute.deep_substitute",
        "SubsExprMul=.core.substitute.deep_substitute",
        "SubsExprPower=.core.substitute.deep_substitute",
        "add_coeff=.core.substitute.deep_substitute",
        "mul_coeff=.core.substitute.deep_substitute", "higher_tree_to_binary_coeff",
        "square_coeff"],
    ".core.pubo.binary_poly_builder": [
        "typ=typing", "dataclass=dataclasses", "BinaryModel=.core.pubo.bit_encoding",
        "IntegerEncoder=.core.pubo.bit_encoding",
        "subs_expr=.core.substitute.substitutable_expr",
        "Constraint=.core.compile.convert_to_nodes", "EQUAL_CONST_DETAILPARAM_DEFALUT",
        "INEQ_CONST_DETAILPARAM_DEFALUT", "BinaryPolyBuilder"],
    ".core.pubo.from_compiled": [
        "BinaryModel=.core.pubo.bit_encoding", "IntegerEncoder=.core.pubo.bit_encoding",
        "LogEncoder=.core.pubo.bit_encoding", "square_coeff=.core.pubo.tree_flatten",
        "BinaryPolyBuilder=.core.pubo.binary_poly_builder",
        "subs_expr=.core.substitute.substitutable_expr",
        "ProblemSense=.core.compile.convert_to_nodes", "build_binary_poly_builder"],
    ".core.pubo.bit_decode": [
        "tq=toramic", "CompiledInstance=.core.compile.compiled_form",
        "evaluate=.core.decode.evaluate", "dict_to_record=.core.decode.decode",
        "decode_from_dict_binary_result"],
    ".core.pubo.sampler_decode": [
        "tq=toramic", "CompiledInstance=.core.compile.compiled_form",
        "BinaryPolyBuilder=.core.pubo.binary_poly_builder",
        "decode_from_dict_binary_result=.core.pubo.bit_decode", "decode_from_sabrel"],
    ".core.compile.staged_compile": [
        "tq=toramic", "ProblemData=.core.problem_data",
        "convert_problem_to_substutitable=.core.compile.convert_to_nodes",
        "CompiledInstance=.core.compile.compiled_form",
        "constraint_substitute=.core.compile.compile",
        "penalty_substitute=.core.compile.compile", "_get_ph_vars=.core.compile.compile",
        "staged_compile", "_native_counts"],
}


def test_every_module_has_a_row():
    assert sorted(short(m) for m in MODULES) == sorted(NAMES)


@pytest.mark.parametrize("name", MODULES, ids=short)
def test_module_binds_its_names_in_order(name):
    module = sys.modules[name]
    assert module.__file__.endswith(".so")
    row = NAMES.get(short(name))
    assert row is not None, f"add the names {name} binds to NAMES"
    bound = [n for n in vars(module) if not n.startswith("__")]
    assert bound == [entry.partition("=")[0] for entry in row]
    for entry in row:
        attr, _, source = entry.partition("=")
        value = getattr(module, attr)
        if not source:
            if isinstance(value, (type, types.FunctionType)) or callable(value):
                assert getattr(value, "__module__", name) == name, attr
            continue
        source = PACKAGE + source if source.startswith(".") else source
        origin = importlib.import_module(source)
        assert value is (origin if isinstance(value, types.ModuleType)
                         else getattr(origin, attr)), attr


# One process per module, all started at once: the module is imported first,
# then every other one; each body runs once and every class a module binds is
# the one its defining module holds.
LOAD_ONCE = """
import importlib, importlib.machinery, sys
loads = []
real = importlib.machinery.ExtensionFileLoader.exec_module
def counting(self, module):
    loads.append(module.__name__)
    return real(self, module)
importlib.machinery.ExtensionFileLoader.exec_module = counting
importlib.import_module(sys.argv[1])
for name in sys.argv[2:]:
    importlib.import_module(name)
assert len(loads) == len(set(loads)), loads
for name in sys.argv[2:]:
    for attr, value in vars(sys.modules[name]).items():
        if isinstance(value, type) and value.__module__.startswith("toramic_transpiler."):
            home = sys.modules[value.__module__]
            assert getattr(home, value.__qualname__) is value, (name, attr)
        elif type(value) is type(sys) and value.__name__.startswith("toramic_transpiler"):
            assert sys.modules[value.__name__] is value, (name, attr)
"""


def run_all(script, modules, *extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = {m: subprocess.Popen([sys.executable, "-c", script, m, *extra], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for m in modules}
    return {m: p.communicate() + (p.returncode,) for m, p in procs.items()}


@pytest.fixture(scope="module")
def first_loads():
    return run_all(LOAD_ONCE, MODULES, *MODULES)


@pytest.mark.parametrize("name", MODULES, ids=short)
def test_imported_first_it_loads_every_module_once(first_loads, name):
    out, err, rc = first_loads[name]
    assert rc == 0, err


# A module body runs once per process: the handles it binds are what the
# objects it made rely on. A new import after removal from sys.modules is
# refused, and the first module goes on working.
SECOND_LOAD = """
import importlib, sys
name = sys.argv[1]
first = importlib.import_module(name)
del sys.modules[name]
try:
    importlib.import_module(name)
except ImportError as e:
    print(e)
else:
    raise SystemExit("loaded twice")
assert name not in sys.modules
sys.modules[name] = first
assert importlib.reload(first) is first
from toramic_transpiler.core.substitute.substitutable_expr import Placeholder, Number
assert str((Placeholder("a", 0) - Number(1))) == "(a+(-1.0*1.0))"
"""


@pytest.fixture(scope="module")
def second_loads():
    return run_all(SECOND_LOAD, MODULES)


@pytest.mark.parametrize("name", MODULES, ids=short)
def test_a_second_load_is_refused_and_the_first_goes_on(second_loads, name):
    out, err, rc = second_loads[name]
    assert rc == 0, err
    assert out.strip() == (
        f"{name} is already loaded in this process and cannot be loaded again: its "
        "classes and functions belong to the first load (keep that module in sys.modules)")


# ------------------------------------------------------------- signatures

def own_functions():
    """Every public function and method of the library, by qualified name."""
    def ours(obj):
        return type(obj).__name__ == "native_function"

    found = {}
    for name in MODULES:
        for value in vars(sys.modules[name]).values():
            if ours(value) and value.__module__ == name:
                found[f"{short(name)}.{value.__qualname__}"] = value
            if isinstance(value, type) and value.__module__ == name:
                for member in vars(value).values():
                    member = getattr(member, "__func__", member)
                    if ours(member):
                        found[f"{short(name)}.{member.__qualname__}"] = member
    return found


FUNCTIONS = own_functions()


@pytest.mark.parametrize("qualname", sorted(FUNCTIONS))
def test_every_function_has_the_signature_it_is_called_by(qualname):
    fn = FUNCTIONS[qualname]
    sig = inspect.signature(fn)
    annotations = fn.__annotations__
    assert sig.return_annotation == annotations.get("return", inspect.Parameter.empty)
    for param in sig.parameters.values():
        assert param.annotation == annotations.get(param.name, inspect.Parameter.empty)
    # Every parameter binds by the name the signature gives it (the values
    # are nonsense, so the call may fail, but not for its parameter names).
    keywords = {p.name: object() for p in sig.parameters.values()
                if p.kind is not p.VAR_POSITIONAL}
    binding = ("unexpected keyword argument", "multiple values for keyword argument",
               "positional argument", "keyword-only argument")
    try:
        fn(**keywords)
    except TypeError as err:
        assert not any(text in str(err) for text in binding), err
    except Exception:  # noqa: BLE001 - any failure but a binding one
        pass
    assert pydoc.render_doc(fn).count(str(sig)) >= 1


@pytest.mark.parametrize("fn, text", [
    (lambda m: m.compile_model, "(problem: 'tq.Problem', instance: 'dict', "
     "fixed_variables: 'typ.Optional[dict]' = None) -> 'CompiledInstance'"),
    (lambda m: m.ProblemData.__init__, "(self, problem_data: 'dict', fixed_vars: 'dict', "
     "ph_names: 'list[str]', indices: 'typ.Optional[dict]' = None) -> 'None'"),
    (lambda m: m.ProblemData({}, {}, []).get_length,
     "(name: 'str', subscripts: 'tuple[int, ...]', axis: 'int') -> 'int'"),
    (lambda m: m.Placeholder.__getitem__,
     "(self, *subscript: 'SubstitutableExpr') -> 'Subscript'"),
    (lambda m: m.SubstitutedExpression.from_serializable,
     "(data: 'dict') -> \"'SubstitutedExpression'\""),
    (lambda m: m.convert_to_nodes, "(expr, el_map: 'dict[str, subs_expr.Element]') -> "
     "'tuple[subs_expr.SubstitutableExpr, dict[str, subs_expr.Element]]'"),
])
def test_signature_texts(fn, text):
    from toramic_transpiler.core import ProblemData
    from toramic_transpiler.core.compile.compile import compile_model
    from toramic_transpiler.core.substitute import SubstitutedExpression
    from toramic_transpiler.core.substitute.node_conversion import convert_to_nodes
    from toramic_transpiler.core.substitute.substitutable_expr import Placeholder

    names = types.SimpleNamespace(
        compile_model=compile_model, ProblemData=ProblemData, Placeholder=Placeholder,
        SubstitutedExpression=SubstitutedExpression, convert_to_nodes=convert_to_nodes)
    assert str(inspect.signature(fn(names))) == text
