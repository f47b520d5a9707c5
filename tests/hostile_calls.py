"""Calls every public class and function of the library with hostile arguments.

Containers that shrink or grow while they are read, containers whose len()
disagrees with what iterating them gives, containers and nodes that hold
themselves, and numbers and keys whose arithmetic, comparison, hashing or
conversion empties the container they came from; trees nested deep, run in
threads with small stacks. Each call must end in a
result or an exception; a crash or a hang is the failure this script exists
to show. Run as `python hostile_calls.py SEED ROUNDS [SECONDS]` (a hang ends
after SECONDS with a traceback), in a subprocess (see
test_hostile_input.py); it prints the case it is about to run, so the last
line of its output names the one that crashed.
"""

import faulthandler
import math
import random
import sys
import threading
import typing
import warnings

import numpy as np
import toramic as tq

from toramic_transpiler.core import CompiledInstance, IndexMap, IntegerBound, ProblemData
from toramic_transpiler.core.compile import compile_model
from toramic_transpiler.core.compile.compile import (
    _decision_variables,
    _get_ph_vars,
    constraint_substitute,
    eval_deci_var_shape,
    fixed_vars_from_plain_constraint,
    penalty_substitute,
)
from toramic_transpiler.core.compile.convert_to_nodes import (
    Constraint,
    CustomPenalty,
    Problem,
    ProblemSense,
    convert_problem_to_substutitable,
)
from toramic_transpiler.core.compile.plain_constraint import convert_to_fixed_vars
from toramic_transpiler.core.compile.staged_compile import staged_compile
from toramic_transpiler.core.compile.unroll_forall import unroll_forall
from toramic_transpiler.core.decode.decode import dict_to_record
from toramic_transpiler.core.decode.evaluate import calc_expr, eval_constraint, evaluate
from toramic_transpiler.core.decode.poly_value import poly_value
from toramic_transpiler.core.mip.as_milp import MIPBuilder, _expr_as_milp, transpile_as_milp
from toramic_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result
from toramic_transpiler.core.pubo.bit_encoding import BinaryModel, LogEncoder
from toramic_transpiler.core.pubo.from_compiled import build_binary_poly_builder
from toramic_transpiler.core.pubo.sampler_decode import decode_from_sabrel
from toramic_transpiler.core.pubo.tree_flatten import higher_tree_to_binary_coeff, square_coeff
from toramic_transpiler.core.substitute.deep_substitute import (
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
    add_coeff,
    mul_coeff,
)
from toramic_transpiler.core.substitute import SubstitutedExpression as P
from toramic_transpiler.core.substitute import substitutable_expr as se
from toramic_transpiler.core.substitute.node_conversion import (
    convert_to_nodes,
    convert_to_subs_condition,
    is_scalar,
)
from toramic_transpiler.utils.type_guard import (
    _type_name,
    is_roughly_correct_type,
    raise_type_error,
)

# ------------------------------------------------------------ hostile parts


def strike(rng, victims):
    """Changes one of `victims` (lists and dicts) behind its reader's back."""
    if not victims:
        return
    victim = rng.choice(victims)
    action = rng.randrange(5)
    if isinstance(victim, list):
        if action == 0:
            victim.clear()
        elif action == 1 and victim:
            del victim[len(victim) // 2:]
        elif action == 2:
            victim.extend(range(rng.randrange(1, 40)))
        elif action == 3 and victim:
            victim[0] = None
        else:
            victim.reverse()
    elif isinstance(victim, dict):
        if action == 0:
            victim.clear()
        elif action == 1 and victim:
            victim.pop(next(iter(victim)))
        elif action == 2:
            # Enough new keys to make the dict resize under its reader.
            for k in range(rng.randrange(1, 40)):
                victim[(10_000 + k,)] = float(k)
        elif action == 3 and victim:
            victim[next(iter(victim))] = None
        else:
            victim[object()] = 1.0


class Evil:
    """A number whose every use first changes the containers it is told of."""

    def __init__(self, rng, value, victims, strikes=3):
        self.rng, self.value, self.victims, self.strikes = rng, value, victims, strikes

    def _hit(self):
        if self.strikes > 0:
            self.strikes -= 1
            strike(self.rng, self.victims)
        return self.value

    def __add__(self, o): return self._hit() + o
    def __radd__(self, o): return o + self._hit()
    def __iadd__(self, o): return self._hit() + o
    def __sub__(self, o): return self._hit() - o
    def __rsub__(self, o): return o - self._hit()
    def __mul__(self, o): return self._hit() * o
    def __rmul__(self, o): return o * self._hit()
    def __imul__(self, o): return self._hit() * o
    def __truediv__(self, o): return self._hit() / o
    def __mod__(self, o): return self._hit() % o
    def __rmod__(self, o): return o % self._hit()
    def __pow__(self, o, m=None): return self._hit() ** o
    def __rpow__(self, o): return o ** self._hit()
    def __ipow__(self, o): return self._hit() ** o
    def __xor__(self, o): return bool(self._hit()) ^ bool(o)
    def __neg__(self): return -self._hit()
    def __abs__(self): return abs(self._hit())
    def __eq__(self, o): return self._hit() == o
    def __ne__(self, o): return self._hit() != o
    def __lt__(self, o): return self._hit() < o
    def __le__(self, o): return self._hit() <= o
    def __gt__(self, o): return self._hit() > o
    def __ge__(self, o): return self._hit() >= o
    def __hash__(self): return hash(self._hit())
    def __bool__(self): return bool(self._hit())
    def __float__(self): return float(self._hit())
    def __int__(self): return int(self._hit())
    def __index__(self): return int(self._hit())
    def __round__(self, n=None): return round(self._hit(), n)
    def __str__(self): self._hit(); return "evil"
    __repr__ = __str__


class EvilKey:
    """A dictionary key whose hashing and comparison change its dict."""

    def __init__(self, rng, value, victims):
        self.rng, self.value, self.victims = rng, value, victims

    def __hash__(self):
        strike(self.rng, self.victims)
        return hash(self.value)

    def __eq__(self, other):
        strike(self.rng, self.victims)
        return isinstance(other, EvilKey) and other.value == self.value

    def __lt__(self, other):
        strike(self.rng, self.victims)
        return True


class Liar(list):
    """A list whose len() is not what iterating it gives."""

    def __init__(self, items, length, yields):
        super().__init__(items)
        self._length, self._yields = length, yields

    def __len__(self):
        return self._length

    def __iter__(self):
        return iter(self._yields)


class LiarDict(dict):
    """A dict whose len(), keys() and items() disagree with its contents."""

    def __init__(self, items, length, yields):
        super().__init__(items)
        self._length, self._yields = length, yields

    def __len__(self):
        return self._length

    def __iter__(self):
        return iter([k for k, _ in self._yields])

    def items(self):
        return iter(self._yields)

    def keys(self):
        return iter([k for k, _ in self._yields])

    def values(self):
        return iter([v for _, v in self._yields])


class Shrinking(list):
    """A list that loses items while it is iterated."""

    def __iter__(self):
        items = list.__iter__(self)
        for item in items:
            if len(self) > 1:
                del self[-1]
            yield item


def self_list():
    items = []
    items.append(items)
    return items


def self_dict():
    items = {}
    items["a"] = items
    items[(0,)] = items
    return items


class Kit:
    """The hostile values of one round, all drawn from one generator."""

    def __init__(self, rng):
        self.rng = rng

    def number(self, victims=()):
        r = self.rng.randrange(8)
        if r == 0:
            return Evil(self.rng, self.rng.choice([0.0, 1.0, 2.5, -1]), list(victims))
        if r == 1:
            return self.rng.choice([math.nan, math.inf, -math.inf, 2**70, -0.0])
        if r == 2:
            return np.float64(self.rng.random())
        if r == 3:
            return self.rng.choice([None, "1", [1], {}, (1,)])
        return self.rng.choice([0, 1, 2, 3, 0.5, -2.0])

    def key(self, victims=()):
        r = self.rng.randrange(6)
        if r == 0:
            return (EvilKey(self.rng, self.rng.randrange(3), list(victims)),)
        if r == 1:
            return (int("9" * self.rng.randrange(1, 40)), self.rng.randrange(3))
        if r == 2:
            return self.rng.choice([(), "ab", [1], 7, None, (1.5,)])
        return tuple(self.rng.randrange(4) for _ in range(self.rng.randrange(1, 4)))

    def coeff(self):
        """A term dictionary, its values and keys turned against it."""
        r = self.rng.randrange(6)
        if r == 0:
            return self_dict()
        if r == 1:
            return LiarDict({(0,): 1.0}, self.rng.choice([0, 5, -1]),
                            [((1,), 2.0)] * self.rng.randrange(3))
        coeff = {}
        for _ in range(self.rng.randrange(0, 6)):
            coeff[self.key([coeff])] = self.number([coeff])
        return coeff

    def poly(self):
        return P(self.coeff(), self.number(), self.rng.choice([0, 1, 2, Evil(self.rng, 1, [])]))

    def sequence(self, items):
        """`items` in a container that misbehaves one way or another."""
        items = list(items)
        r = self.rng.randrange(6)
        if r == 0:
            return Liar(items, self.rng.choice([0, len(items) + 3, 10**6]),
                        items[: self.rng.randrange(len(items) + 1)])
        if r == 1:
            return Shrinking(items)
        if r == 2:
            items.append(items)
            return items
        if r == 3:
            # Its items' use empties it.
            items.append(Evil(self.rng, 1, [items]))
            return items
        return items


# ------------------------------------------------------------ nodes

ELEMENT_NAMES = ["i", "j"]


class TouchyElement(se.Element):
    """An element whose name, when read, changes the given containers."""

    def __init__(self, rng, name, start, end, victims):
        super().__init__(name, start, end)
        self._rng, self._victims, self._name = rng, victims, name

    @property
    def name(self):
        strike(self._rng, self._victims)
        return self._name

    @name.setter
    def name(self, value):
        self._name = value


class HostileLeaf(se.SubstitutableExpr):
    """A node of the caller's whose polynomial, extract result and text are
    hostile in turn."""

    def __init__(self, kit):
        self.kit = kit

    def _substitute(self, var_map, problem_data):
        return self.kit.poly()

    def extract(self, check):
        return self.kit.sequence([self] if check(self) else [])

    def __str__(self):
        return self.kit.rng.choice(["leaf", Evil(self.kit.rng, 1, [])])


class Node:
    """Random small trees of substitutable nodes, some holding themselves."""

    def __init__(self, kit):
        self.kit, self.rng = kit, kit.rng
        self.made = []

    def leaf(self):
        rng = self.rng
        r = rng.randrange(7)
        if r == 0:
            return se.Number(rng.choice([0, 1, 2.5]))
        if r == 1:
            return se.Placeholder(rng.choice(["a", "b", "r"]), 1)
        if r == 2:
            return se.Element(rng.choice(ELEMENT_NAMES), se.Number(0), se.Number(2))
        if r == 3:
            return se.DecisionVariable.create_binaryvar("x", (se.Number(3),))
        if r == 4:
            return se.DecisionVariable.create_intvar(
                "z", (se.Number(3),), se.Number(0), se.Number(rng.choice([3, 2**40])))
        if r == 5:
            return se.ArrayLength(se.Placeholder("a", 1), 0)
        return HostileLeaf(self.kit)

    def expr(self, depth=2):
        rng = self.rng
        if depth == 0 or rng.random() < 0.3:
            node = self.leaf()
        else:
            r = rng.randrange(5)
            if r == 0:
                operands = [self.expr(depth - 1) for _ in range(rng.randrange(0, 4))]
                node = se.MultipleOperator(operands, rng.choice(list(se.MultipleOpeKind)))
                node.operands = self.kit.sequence(node.operands)
            elif r == 1:
                node = se.MonadicOperator(self.expr(depth - 1), rng.choice(list(se.UnaryOpeKind)))
            elif r == 2:
                node = se.DyadicOperator(self.expr(depth - 1), self.expr(depth - 1),
                                         rng.choice(list(se.BinaryOpeKind)))
            elif r == 3:
                victims = []
                element = TouchyElement(rng, rng.choice(ELEMENT_NAMES), se.Number(0),
                                        se.Number(rng.randrange(4)), victims)
                node = se.FoldOperator(element, self.condition(depth - 1),
                                       self.expr(depth - 1),
                                       rng.choice(list(se.ReductionOpeKind)))
                victims.append(vars(node))
            else:
                variable = rng.choice([se.Placeholder("a", 1), se.Placeholder("r", 2),
                                       se.DecisionVariable.create_binaryvar("x", (se.Number(3),))])
                subscripts = [self.expr(depth - 1) for _ in range(rng.randrange(0, 3))]
                node = se.Subscript(variable, subscripts)
                node.subscripts = self.kit.sequence(node.subscripts)
        self.made.append(node)
        return node

    def condition(self, depth=1):
        rng = self.rng
        r = rng.randrange(4)
        if r == 0 or depth == 0:
            node = se.TrueCondition()
        elif r == 1:
            node = se.ConstraintCondition(self.expr(depth - 1), self.expr(depth - 1),
                                          rng.choice(list(se.ConstraintKind)))
        elif r == 2:
            node = se.OtherConstraintCondition(self.expr(depth - 1), self.expr(depth - 1),
                                               rng.choice(list(se.OtherConstraintKind)))
        else:
            terms = [self.condition(depth - 1) for _ in range(rng.randrange(0, 3))]
            node = se.ConditionOperator(terms, rng.choice(list(se.ConditionOperatorKind)))
            node.terms = self.kit.sequence(node.terms)
        self.made.append(node)
        return node

    def tangle(self, root):
        """Makes a node of the tree refer to one of its ancestors or itself."""
        rng = self.rng
        if not self.made:
            return
        node = rng.choice(self.made)
        target = rng.choice([root, node])
        for name in ("operands", "terms", "subscripts"):
            if hasattr(node, name):
                setattr(node, name,
                        rng.choice([[target], [target, target], target, self_list()]))
                return
        for name in ("operand", "left", "right", "condition", "array", "start", "end"):
            if hasattr(node, name):
                setattr(node, name, target)
                return


def problem_data(kit, victims=()):
    rng = kit.rng
    instance = {
        "a": [1.0, 2.0, 3.0],
        "b": kit.number(list(victims)),
        "r": [[1, 2], [3]],
    }
    if rng.random() < 0.3:
        instance["a"] = [kit.number([instance]) for _ in range(3)]
    if rng.random() < 0.2:
        instance["r"] = self_list()
    fixed = {}
    if rng.random() < 0.3:
        fixed["x"] = {(1,): kit.number([fixed])}
    return ProblemData(instance, fixed, ["a", "b", "r"], {"i": 0, "j": 1})


# ------------------------------------------------------------ the calls


def poly_calls(kit):
    rng = kit.rng
    p, q = kit.poly(), kit.poly()
    op = rng.randrange(8)
    if op == 0:
        p.add(rng.choice([q, p]))
    elif op == 1:
        p.mul(rng.choice([q, p]))
    elif op == 2:
        p.power(rng.choice([0, 0.5, 1, 2, 3, 2.9, 65, 2**62, -1, math.nan, math.inf,
                            Evil(rng, 2, [p.coeff])]))
    elif op == 3:
        p.is_constant()
    elif op == 4:
        P.from_serializable(p.to_serializable())
    elif op == 5:
        P.from_serializable({"coeff_key": kit.sequence([[0], [1, 2], "ab"]),
                             "coeff_value": kit.sequence([1.0, kit.number(), 2.0]),
                             "constant": kit.number(), "order": 1})
    elif op == 6:
        p == q
    else:
        repr(p)


def data_calls(kit):
    rng = kit.rng
    names = ["a", "b"]
    instance = {"a": kit.sequence([1, 2, kit.number()]), "b": kit.number([names])}
    names.append(EvilKey(rng, "a", [names, instance]))
    instance[rng.choice(["s", EvilKey(rng, "s", [instance])])] = self_list()
    fixed = rng.choice([{}, {"x": {(0,): kit.number()}}, {"x": self_dict()},
                        {"x": LiarDict({}, 3, [])}])
    try:
        data = ProblemData(instance, fixed, names, rng.choice([None, {}, self_dict()]))
    except Exception:
        data = problem_data(kit)
    subscripts = rng.choice([(), (0,), (5,), (EvilKey(rng, 0, []),), (0, 0)])
    if rng.random() < 0.5:
        data.get_value(rng.choice(["a", "r", "s", "b"]), subscripts)
    else:
        data.get_length(rng.choice(["a", "r", "s"]), subscripts, rng.choice([0, 1, -1]))


ANNOTATIONS = [
    list[int], dict[str, list[float]], typing.Union[int, list[int]],
    dict[str, dict[tuple[int, ...], typing.Union[float, int]]], tuple[int, ...],
    typing.Sequence[typing.Mapping[str, int]],
]


def type_guard_calls(kit):
    rng = kit.rng
    victims = []
    obj = rng.choice([
        self_list(), self_dict(), LiarDict({"a": 1}, 0, []), LiarDict({}, 2, []),
        Liar([1], 3, []), Shrinking([1, 2, 3]), [[[self_list()]]],
        {"k": {(Evil(rng, 0, victims),): 1.0}},
    ])
    victims.append(obj)
    type_ = rng.choice(ANNOTATIONS)
    call = rng.randrange(3)
    if call == 0:
        is_roughly_correct_type(obj, type_)
    elif call == 1:
        raise_type_error("v", obj, type_)
    else:
        _type_name(obj)


def index_map_calls(kit):
    rng = kit.rng
    var_map = rng.choice([{}, self_dict(), {"x": LiarDict({}, 4, [])}])
    vm = IndexMap(var_map, kit.number([var_map]), {}, {})
    subscripts = rng.choice([(0,), (EvilKey(rng, 1, [var_map]),), (2**80,), (kit.number(),)])
    call = rng.randrange(3)
    if call == 0:
        vm.add_variable("x", subscripts)
    elif call == 1:
        vm.add_int_variable("x", subscripts, kit.number(), kit.number())
    else:
        vm.add_cont_variable("x", subscripts, IntegerBound(0, 1), kit.number())


def node_calls(kit):
    rng = kit.rng
    nodes = Node(kit)
    root = nodes.condition(2) if rng.random() < 0.25 else nodes.expr(3)
    if rng.random() < 0.5:
        nodes.tangle(root)
    vm = IndexMap({}, 0, {}, {})
    data = problem_data(kit, [vm.var_map])
    call = rng.randrange(7)
    if call == 0:
        root.substitute(vm, data)
    elif call == 6:
        # Through a native session, which plans the tree first.
        if isinstance(root, se.SubstitutableCondition):
            root = se.FoldOperator(se.Element("k", se.Number(0), se.Number(2)), root,
                                   se.Number(1), se.ReductionOpeKind.SUM)
        condition = se.ConstraintCondition(root, se.Number(1), se.ConstraintKind.EQUAL)
        constraint_substitute(Constraint("c", condition, []), data, vm)
    elif call == 1:
        method = "extract_expr" if isinstance(root, se.SubstitutableCondition) else "extract"
        getattr(root, method)(lambda n: rng.random() < 0.5)
    elif call == 2:
        str(root)
    elif call == 3 and isinstance(root, se.SubstitutableExpr):
        root.extract_type(rng.choice([se.Placeholder, se.Element, se.SubstitutableExpr]))
        root - nodes.expr(1)
    elif call == 4 and hasattr(root, "operation"):
        if isinstance(root, se.MultipleOperator):
            root.operation(kit.sequence([1.0, kit.number(), 2.0]))
        elif isinstance(root, se.DyadicOperator):
            root.operation(kit.number(), kit.number())
        else:
            root.operation(kit.number())
    elif isinstance(root, se.FoldOperator):
        list(root.index.get_index_values(vm, data))
    else:
        root.substitute(vm, data)


def tq_model(kit):
    """A small model of the modelling library, some of its parts replaced
    with hostile containers."""
    rng = kit.rng
    a = tq.Placeholder("a", dim=1)
    n = a.len_at(0)
    i = tq.Element("i", (0, n))
    j = tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    y = tq.IntegerVar("y", shape=(n,), lower=0, upper=tq.Placeholder("u"))
    problem = tq.Problem("p")
    objective = tq.sum(i, a[i] * x[i]) + y[0] * 2
    problem += objective
    problem += tq.Constraint("one", tq.sum(i, x[i]) == 1)
    problem += tq.Constraint("fix", x[1] == 1)
    problem += tq.Constraint("pair", x[i] + x[j] <= 1, forall=[i, (j, j != i)])
    problem += tq.CustomPenaltyTerm("pen", x[i] * y[i], forall=i)
    target = rng.randrange(4)
    if target == 0:
        objective.terms = kit.sequence(list(objective.terms))
    elif target == 1:
        sub = problem.constraints["fix"].expression.left
        sub.subscripts = kit.sequence(list(sub.subscripts))
    elif target == 2:
        problem.constraints["pair"].forall = kit.sequence(list(problem.constraints["pair"].forall))
    return problem


def instance(kit):
    data = {"a": [1.0, 2.0, 3.0], "u": 4}
    r = kit.rng.randrange(4)
    if r == 0:
        data["a"] = kit.sequence([1.0, kit.number([data]), 3.0])
    elif r == 1:
        data["u"] = kit.number([data])
    elif r == 2:
        data[EvilKey(kit.rng, "a", [data])] = 1
    return data


def compile_calls(kit):
    rng = kit.rng
    problem = tq_model(kit)
    call = rng.randrange(3)
    if call == 0:
        compile_model(problem, instance(kit),
                      rng.choice([None, {}, {"x": {(0,): kit.number()}}, {"x": self_dict()}]))
    elif call == 1:
        staged_compile(rng.choice([problem.constraints["pair"], problem.objective,
                                   problem.custom_penalty_terms["pen"]]),
                       instance(kit), {}, IndexMap({}, 0, {}, {}))
    else:
        convert_problem_to_substutitable(problem)


def converted_calls(kit):
    """The steps of a compilation, on a converted problem whose records the
    caller has tampered with."""
    rng = kit.rng
    problem = convert_problem_to_substutitable(clean_model())
    data = ProblemData({"a": [1.0, 2.0, 3.0], "u": 4}, {}, ["a", "u"])
    vm = IndexMap({}, 0, {}, {})
    pair = problem.constraints["pair"]
    forall = pair.forall
    r = rng.randrange(5)
    if r == 0:
        victims = []
        element = TouchyElement(rng, "i", se.Number(0), se.Number(3), victims)
        forall = [(element, se.TrueCondition())] * rng.randrange(1, 4) + list(forall)
        victims.append(forall)
    elif r == 1:
        forall = kit.sequence(forall)
    elif r == 2:
        forall = self_list()
    elif r == 3:
        forall = [(f[0], f[1]) for f in forall] * 2
    pair.forall = forall
    if rng.random() < 0.3:
        problem.constraints = LiarDict(problem.constraints, 9,
                                       list(problem.constraints.items())[:1])
    fix = problem.constraints.get("fix") or pair
    sub = fix.condition.left
    if isinstance(sub, se.Subscript) and rng.random() < 0.5:
        sub.subscripts = rng.choice([Liar([se.Number(1)], 1, []), Liar([], 0, [se.Number(1)]),
                                     Shrinking([se.Number(1), se.Number(0)]), self_list()])
    call = rng.randrange(8)
    if call == 0:
        unroll_forall(forall, data)
    elif call == 1:
        convert_to_fixed_vars(fix, data)
    elif call == 2:
        fixed_vars_from_plain_constraint(problem, data)
    elif call == 3:
        constraint_substitute(pair, data, vm)
    elif call == 4:
        penalty_substitute(problem.penalties["pen"], data, vm)
    elif call == 5:
        eval_deci_var_shape(problem, data)
    elif call == 6:
        _decision_variables(problem)
        _get_ph_vars(problem)
    else:
        CompiledInstance(sense=ProblemSense.MINIMIZE, objective=P({}, 0, 0),
                         constraint={}, penalty={}, var_map=vm, data=data,
                         problem=Problem("p", ProblemSense.MINIMIZE, se.Number(0), {}, {}),
                         deci_var_shape={})
        Constraint("c", pair.condition, forall)
        CustomPenalty("c", se.Number(0), forall)


def clean_model():
    a = tq.Placeholder("a", dim=1)
    n = a.len_at(0)
    i = tq.Element("i", (0, n))
    j = tq.Element("j", (0, n))
    x = tq.BinaryVar("x", shape=(n,))
    y = tq.IntegerVar("y", shape=(n,), lower=0, upper=tq.Placeholder("u"))
    problem = tq.Problem("p")
    problem += tq.sum(i, a[i] * x[i])
    problem += tq.Constraint("fix", x[1] == 1)
    problem += tq.Constraint("pair", x[i] + x[j] <= 1, forall=[i, (j, j != i)])
    problem += tq.CustomPenaltyTerm("pen", x[i] * y[i], forall=i)
    return problem


def conversion_calls(kit):
    rng = kit.rng
    x = tq.BinaryVar("x", shape=(3,))
    a = tq.Placeholder("a", dim=1)
    i = tq.Element("i", (0, 3))
    expr = rng.choice([x[0] + a[1], x[i] * 2, tq.sum(i, x[i]), tq.max(x[0], a[0]),
                       tq.abs(x[0]), x[0] ** 2, x[0] <= a[0], (x[0] == 1) & (x[1] == 0)])
    for name in ("terms", "subscripts"):
        if hasattr(expr, name) and rng.random() < 0.6:
            setattr(expr, name, rng.choice([kit.sequence(list(getattr(expr, name))),
                                            self_list(), [expr]]))
    for name in ("operand", "left", "right", "base", "condition"):
        if hasattr(expr, name) and rng.random() < 0.3:
            setattr(expr, name, expr)
    el_map = rng.choice([{}, {"i": kit.number()}, self_dict()])
    call = rng.randrange(3)
    if call == 0:
        convert_to_nodes(expr, el_map)
    elif call == 1:
        convert_to_subs_condition(expr, el_map)
    else:
        is_scalar(expr)


def rebound_calls(kit):
    """A compilation whose module-level helpers the caller has replaced with
    functions that hand back hostile containers."""
    import toramic_transpiler.core.compile.compile as compile_module

    rng = kit.rng
    saved = dict(vars(compile_module))
    real_unroll = compile_module.unroll_forall
    real_fixed = compile_module.convert_to_fixed_vars

    def unroll(forall, data):
        combos = real_unroll(forall, data)
        return kit.sequence([kit.sequence(list(c)) for c in combos])

    def fixed(constraint, data):
        found = real_fixed(constraint, data)
        if found is None or rng.random() < 0.3:
            return rng.choice([None, {}, {"x": self_dict()}, LiarDict({}, 2, [("x", {})])])
        return LiarDict(found, rng.randrange(3), list(found.items()) * rng.randrange(3))

    try:
        compile_module.unroll_forall = unroll
        compile_module.convert_to_fixed_vars = fixed
        compile_model(tq_model(kit), instance(kit))
    finally:
        vars(compile_module).update(saved)


def compiled(kit):
    """A compiled instance of a clean model; the caller may then tamper with it."""
    return compile_model(clean_model(), {"a": [1.0, 2.0, 3.0], "u": 4})


def sample(kit, victims=()):
    """A solution by variable index, its values and keys turned against it."""
    rng = kit.rng
    values = {k: rng.choice([0, 1, 1.0, np.float64(1.0), np.int64(1)]) for k in range(6)}
    r = rng.randrange(5)
    if r == 0:
        values[rng.randrange(6)] = kit.number([values, *victims])
    elif r == 1:
        values[EvilKey(rng, 2, [values])] = 1
    elif r == 2:
        values[rng.randrange(6)] = values
    return values


def decode_calls(kit):
    rng = kit.rng
    form = compiled(kit)
    r = rng.randrange(3)
    if r == 0:
        form.objective.coeff[(0,)] = kit.number([form.objective.coeff])
    elif r == 1:
        form.constraint["pair"] = LiarDict(form.constraint["pair"], 7, [((0, 0), kit.poly())])
    call = rng.randrange(5)
    if call == 0:
        samples = [sample(kit) for _ in range(rng.randrange(3))]
        evaluate(rng.choice([samples, kit.sequence(samples), iter(samples)]), form)
    elif call == 1:
        calc_expr(sample(kit), form)
    elif call == 2:
        eval_constraint(sample(kit), form)
    elif call == 3:
        poly_value(sample(kit), kit.poly())
    else:
        dict_to_record(kit.sequence([sample(kit), sample(kit)]), form)


class FakeVar:
    """What a model hands out for a variable, answering with hostile values."""

    def __init__(self, kit, name, victims):
        self.kit, self.name, self.victims = kit, name, victims
        self.var_type = "B"

    @property
    def x(self):
        return self.kit.number(self.victims)

    def xi(self, k):
        return self.kit.number(self.victims)

    def __hash__(self):
        strike(self.kit.rng, self.victims)
        return id(self) >> 4


class FakeModel:
    """A stand-in for a solver's model: records what it is given and answers
    with hostile containers, so no solver is started."""

    def __init__(self, kit):
        self.kit, self.vars_made = kit, []
        self.objective = None
        self.rows = []

    def add_var(self, name, lb=0, ub=1, var_type="B"):
        var = FakeVar(self.kit, name, [self.vars_made, self.rows])
        self.vars_made.append(var)
        return var

    def __iadd__(self, row):
        self.rows.append(row)
        return self

    @property
    def vars(self):
        return self.kit.sequence(list(self.vars_made))

    @property
    def num_solutions(self):
        return self.kit.rng.choice([0, 1, 2, Evil(self.kit.rng, 1, [self.vars_made])])

    objective_value = 1.0
    objective_values = [1.0]


def mip_calls(kit):
    rng = kit.rng
    form = compiled(kit)
    r = rng.randrange(4)
    if r == 0:
        form.var_map.var_map = LiarDict(form.var_map.var_map, 5,
                                        list(form.var_map.var_map.items())[:1])
    elif r == 1:
        form.var_map.var_map["x"] = self_dict()
    elif r == 2:
        form.objective.coeff[(0,)] = kit.number([form.objective.coeff])
    model = FakeModel(kit)
    call = rng.randrange(3)
    if call == 0:
        transpile_as_milp(form, rng.choice([None, ["x"], self_list()]), "CBC", model)
    elif call == 1:
        builder = MIPBuilder(form, model)
        builder.decode_from_mip(rng.choice([0, 1, Evil(rng, 0, [])]), model)
    else:
        table = {k: FakeVar(kit, f"v{k}", []) for k in range(4)}
        _expr_as_milp(kit.poly(), table)


def integer_model():
    a = tq.Placeholder("a", dim=1)
    i = tq.Element("i", (0, a.len_at(0)))
    x = tq.IntegerVar("x", lower=0, upper=2, shape=(a.len_at(0),))
    y = tq.BinaryVar("y")
    problem = tq.Problem("p")
    problem += tq.sum(i, a[i] * x[i]) + y
    problem += tq.Constraint("cap", tq.sum(i, x[i]) + y <= 3)
    problem += tq.Constraint("one", x[0] + y == 1)
    problem += tq.CustomPenaltyTerm("pen", x[0] * y)
    return compile_model(problem, {"a": [3, 2]})


class Response:
    """A sampler's response, its rows and samples hostile in turn."""

    def __init__(self, kit, n_bits):
        self.kit, self.n_bits = kit, n_bits

    def samples(self, sorted_by="energy"):
        kit = self.kit
        rows = [{k: kit.rng.randrange(2) for k in range(self.n_bits)} for _ in range(2)]
        if kit.rng.random() < 0.3:
            rows[0][kit.rng.randrange(self.n_bits)] = kit.number([rows[0]])
        return kit.sequence(rows)

    @property
    def record(self):
        kit = self.kit
        rows = kit.sequence([(None, 0.0, kit.number()), (None, 1.0, 1)])

        class Record(list):
            energy = [0.0, 1.0]

        return Record(rows) if kit.rng.random() < 0.8 else self_list()


def pubo_calls(kit):
    rng = kit.rng
    form = integer_model()
    call = rng.randrange(6)
    if call == 0:
        if rng.random() < 0.5:
            form.objective.coeff = kit.coeff()
        codecs = rng.choice([None, {"x": LogEncoder}, {"x": self_dict()}])
        build_binary_poly_builder(form, codecs, rng.random() < 0.5)
        return
    builder = build_binary_poly_builder(form)
    if call == 1:
        multipliers = rng.choice([None, {"cap": kit.number(), "one": kit.number()}, {}])
        detail = rng.choice([None, {}, {"cap": {(): (kit.number(), kit.number())}},
                             {"one": self_dict()}, {"cap": {(): Liar([1, 2], 2, [])}}])
        if rng.random() < 0.3:
            builder.penalty["cap"] = LiarDict(builder.penalty["cap"], 4, [((), kit.poly())])
        method = rng.choice([builder.get_hubo_dict, builder.get_qubo_dict])
        method(multipliers=multipliers, detail_parameters=detail)
    elif call == 2:
        encoder = builder.binary_encoder["x"]
        r = rng.randrange(3)
        if r == 0:
            encoder.encode(kit.coeff(), kit.number())
        elif r == 1:
            victims = []
            coeff = {(0, 2): kit.number(victims), (1,): 1.0, (0,): Evil(rng, 2.0, victims)}
            victims.append(coeff)
            encoder.encode(coeff, 0.0)
        else:
            encoder.bound = rng.choice([self_dict(), LiarDict({}, 3, []), [0, 1]])
            encoder.encode({(0,): 1.0}, 0.0)
    elif call == 3:
        model = BinaryModel(kit.coeff(), kit.number())
        victims = [model.coeff] if isinstance(model.coeff, dict) else []
        model.normalize(rng.choice([None, 2.0, Evil(rng, 2.0, victims), 0.0]))
    elif call == 4:
        samples = [{k: rng.randrange(2) for k in range(12)} for _ in range(2)]
        samples[0][rng.randrange(12)] = kit.number([samples[0]])
        decode_from_dict_binary_result(kit.sequence(samples), builder.binary_encoder, form)
    else:
        decode_from_sabrel(Response(kit, 12), builder, form)


def tree_calls(kit):
    rng = kit.rng

    def tree(depth):
        r = rng.randrange(4) if depth else 0
        if r == 0:
            return SubsExprNode(kit.poly())
        if r == 1:
            return SubsExprAdd(kit.sequence([tree(depth - 1) for _ in range(rng.randrange(3))]))
        if r == 2:
            return SubsExprMul(kit.sequence([tree(depth - 1) for _ in range(rng.randrange(3))]))
        return SubsExprPower(tree(depth - 1), rng.choice([0, 1, 2, 3, -1, 2.5, Evil(rng, 2, [])]))

    root = tree(3)
    if rng.random() < 0.3:
        for node in (root, getattr(root, "operand", None)):
            if isinstance(node, (SubsExprAdd, SubsExprMul)):
                node.operands = rng.choice([[node], [root], self_list()])
            elif isinstance(node, SubsExprPower):
                node.operand = root

    def encoder(coeff, constant):
        return rng.choice([(coeff, constant), (kit.coeff(), kit.number()), self_list(),
                           (self_dict(), 0.0)])

    call = rng.randrange(4)
    if call == 0:
        higher_tree_to_binary_coeff(root, encoder)
    elif call == 1:
        square_coeff(kit.coeff(), kit.number())
    elif call == 2:
        add_coeff(kit.coeff(), kit.number(), kit.coeff(), kit.number())
    else:
        first = kit.coeff()
        mul_coeff(first, kit.number(), rng.choice([first, kit.coeff()]), kit.number())


class MeddlingIndexMap(IndexMap):
    """An index map whose allocation changes the problem data it is used with."""

    def __init__(self, kit, data):
        super().__init__({}, 0, {}, {})
        self.kit, self.data = kit, data

    def meddle(self):
        rng, data = self.kit.rng, self.data
        r = rng.randrange(6)
        if r == 0:
            data.indices.clear()
        elif r == 1:
            data.tensor_data.clear()
        elif r == 2:
            data.tensor_data["a"] = np.arange(rng.randrange(5), dtype=float)
        elif r == 3:
            data.fixed_variables.clear()
        elif r == 4:
            data.indices[rng.choice(ELEMENT_NAMES)] = self.kit.number()
        else:
            data.indices = {}

    def add_variable(self, label, subscripts):
        self.meddle()
        return super().add_variable(label, subscripts)

    def add_int_variable(self, label, subscripts, lower, upper):
        self.meddle()
        return super().add_int_variable(label, subscripts, lower, upper)


def native_calls(kit):
    """Trees of the library's own nodes, which substitution takes natively,
    over data that the index map changes while they are substituted."""
    rng = kit.rng
    a = se.Placeholder("a", 1)
    x = se.DecisionVariable.create_binaryvar("x", (se.Number(4),))
    z = se.DecisionVariable.create_intvar("z", (se.Number(4),), se.Number(0), se.Number(3))
    i = se.Element("i", se.Number(0), se.ArrayLength(a, 0))
    j = se.Element("j", se.Number(0), se.Number(rng.randrange(4)))
    mul = se.MultipleOpeKind.MUL
    inner = se.FoldOperator(
        j, se.OtherConstraintCondition(j, i, se.OtherConstraintKind.NOTEQUAL),
        se.MultipleOperator([se.Subscript(x, [j]), se.Subscript(a, [j])], mul),
        se.ReductionOpeKind.SUM)
    body = se.MultipleOperator(
        [se.Subscript(a, [i]), se.Subscript(rng.choice([x, z]), [i]), inner], mul)
    root = se.FoldOperator(i, se.TrueCondition(), body, se.ReductionOpeKind.SUM)
    if rng.random() < 0.3:
        root = se.DyadicOperator(root, se.Number(rng.choice([2, 3])), se.BinaryOpeKind.POW)
    fixed = {}
    if rng.random() < 0.5:
        fixed["x"] = {(1,): rng.choice([0, 1, kit.number([fixed])])}
    data = ProblemData({"a": [1.0, 2.0, 3.0]}, fixed, ["a"])
    vm = MeddlingIndexMap(kit, data) if rng.random() < 0.7 else IndexMap({}, 0, {}, {})
    root.substitute(vm, data)


def deep_calls(kit):
    """A tree nested deep, substituted, written or walked in a thread whose
    stack may be too small for it."""
    rng = kit.rng
    depth = rng.randrange(50, 1300)
    x = se.DecisionVariable.create_binaryvar("x", (se.Number(3),))
    node = se.Subscript(x, [se.Number(0)])
    i = se.Element("i", se.Number(0), se.Number(1))  # one value: no blow-up
    for _ in range(depth):
        r = rng.randrange(3)
        if r == 0:
            node = se.MultipleOperator([node, se.Number(1)], rng.choice(list(se.MultipleOpeKind)))
        elif r == 1:
            node = se.DyadicOperator(node, se.Number(1), se.BinaryOpeKind.POW)
        else:
            node = se.FoldOperator(i, se.TrueCondition(), node, se.ReductionOpeKind.SUM)
    data = ProblemData({}, {}, [])
    call = rng.randrange(5)
    if call == 0:
        work = lambda: node.substitute(IndexMap({}, 0, {}, {}), data)
    elif call == 1:
        condition = se.ConstraintCondition(node, se.Number(1), se.ConstraintKind.EQUAL)
        work = lambda: constraint_substitute(Constraint("c", condition, []), data,
                                             IndexMap({}, 0, {}, {}))
    elif call == 2:
        work = lambda: str(node)
    elif call == 3:
        work = lambda: node.extract(bool)
    else:
        tree = SubsExprNode(kit.poly())
        for _ in range(depth):
            tree = SubsExprAdd([tree])
        work = lambda: higher_tree_to_binary_coeff(tree, lambda c, k: (c, k))
    ended = []

    def run():
        try:
            work()
        except Exception as error:
            ended.append(error)

    threading.stack_size(rng.choice([256, 512, 2048]) * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    if ended:
        raise ended[0]


CALLS = [native_calls, deep_calls, pubo_calls, tree_calls, decode_calls, mip_calls, rebound_calls, poly_calls, data_calls, type_guard_calls, index_map_calls, node_calls,
         compile_calls, converted_calls, conversion_calls]


def main():
    seed, rounds = int(sys.argv[1]), int(sys.argv[2])
    faulthandler.enable()
    # A hang shows where it is stuck before the caller's timeout kills us.
    faulthandler.dump_traceback_later(int(sys.argv[3]) if len(sys.argv) > 3 else 60, exit=True)
    sys.setrecursionlimit(1000)
    warnings.simplefilter("ignore")  # numpy's overflow warnings on hostile numbers
    outcomes = {}
    out = sys.stdout
    for k in range(rounds):
        call = CALLS[k % len(CALLS)]
        out.write(f"{k} {call.__name__}\n")
        out.flush()
        kit = Kit(random.Random(seed * 1_000_003 + k))
        try:
            call(kit)
            outcome = "result"
        except Exception as error:  # any exception is a fine ending
            outcome = type(error).__name__
        outcomes[call.__name__, outcome] = outcomes.get((call.__name__, outcome), 0) + 1
    out.write("done\n")
    for (name, outcome), count in sorted(outcomes.items()):
        out.write(f"  {name:18} {outcome:24} {count}\n")


if __name__ == "__main__":
    main()
