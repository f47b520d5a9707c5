import dataclasses
import enum

import pytest
import toramic as tq

from toramic_transpiler.core.compile.convert_to_nodes import (
    Constraint,
    CustomPenalty,
    Problem,
    ProblemSense,
    convert_problem_to_substutitable,
)
from toramic_transpiler.core.substitute import substitutable_expr as subs_expr
from toramic_transpiler.exceptions import SubstituteError


def test_entry_is_defined_here_with_its_declared_types():
    f = convert_problem_to_substutitable
    assert f.__annotations__ == {"problem": "tq.Problem", "return": "Problem"}


def test_records_are_plain_data_classes():
    assert [f.name for f in dataclasses.fields(Problem)] == [
        "name", "sense", "objective", "constraints", "penalties"]
    assert [f.name for f in dataclasses.fields(Constraint)] == ["name", "condition", "forall"]
    assert [f.name for f in dataclasses.fields(CustomPenalty)] == ["name", "expression", "forall"]
    assert Constraint.__annotations__["forall"] == (
        "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]")
    c = Constraint("c", 1, [])
    assert c == Constraint(name="c", condition=1, forall=[])
    assert c != CustomPenalty("c", 1, [])
    assert repr(c) == "Constraint(name='c', condition=1, forall=[])"
    with pytest.raises(TypeError):
        hash(c)
    with pytest.raises(TypeError):
        Constraint("c", 1)
    c.forall = None
    assert c.forall is None
    assert issubclass(ProblemSense, enum.Enum)
    assert [(m.name, m.value) for m in ProblemSense] == [("MINIMIZE", 1), ("MAXIMIZE", 2)]
    assert ProblemSense.MINIMIZE != 1


def test_whole_problem_converts_in_order_with_one_element_map():
    n = tq.Placeholder("n")
    w = tq.Placeholder("w", dim=1)
    i = tq.Element("i", (0, n))
    j = tq.Element("j", w)  # over an array: one node shared by every use
    x = tq.BinaryVar("x", shape=(n,))
    problem = tq.Problem("p", sense=tq.ProblemSense.MAXIMIZE)
    problem += tq.sum(i, x[i])
    problem += tq.Constraint("b", x[i] >= 1, forall=[(i, i != 0), j])
    problem += tq.Constraint("a", x[0] == 1)
    problem += tq.CustomPenaltyTerm("p", j * x[0], forall=j)
    result = convert_problem_to_substutitable(problem)

    assert isinstance(result, Problem)
    assert (result.name, result.sense) == ("p", ProblemSense.MAXIMIZE)
    assert isinstance(result.objective, subs_expr.SubstitutableExpr)
    assert list(result.constraints) == ["b", "a"]
    b = result.constraints["b"]
    assert b.name == "b" and isinstance(b, Constraint)
    # x[i] >= 1 arrives with its sides swapped.
    assert b.condition.kind == subs_expr.ConstraintKind.LESSTHANEQUAL
    assert isinstance(b.condition.right, subs_expr.Subscript)
    (el_i, cond_i), (el_j, cond_j) = b.forall
    assert (el_i.name, el_j.name) == ("i", "j")
    assert isinstance(el_i, subs_expr.Element)
    assert isinstance(cond_i, subs_expr.OtherConstraintCondition)
    assert isinstance(cond_j, subs_expr.TrueCondition)
    assert result.constraints["a"].forall == []
    pen = result.penalties["p"]
    assert isinstance(pen, CustomPenalty) and pen.name == "p"
    assert pen.forall[0][0] is el_j
    # The problem itself is untouched.
    assert list(problem.constraints) == ["b", "a"]


def test_minimisation_empty_problem_and_none_name():
    problem = tq.Problem("")
    problem.name = None
    result = convert_problem_to_substutitable(problem)
    assert result.sense == ProblemSense.MINIMIZE
    assert result.name is None
    assert result.constraints == {} and result.penalties == {}
    assert isinstance(result.objective, subs_expr.Number)


class OddSense(tq.Problem):
    pass


def test_any_other_sense_is_maximisation():
    problem = OddSense("odd")  # a subclass passes the instance test
    problem.sense = "minimize"
    assert convert_problem_to_substutitable(problem).sense == ProblemSense.MAXIMIZE


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: {}, ValueError, "The input must be a Problem object, not <class 'dict'>"),
        (lambda: _with_name(3), TypeError, "Expected unicode, got int"),
        (lambda: _with_constraint(tq.Placeholder("a") < 1), ValueError,
         "Constraint `c` is (a < 1), but a constraint is `==`, `<=` or `>=`."),
        (lambda: _with_constraint((tq.Placeholder("a") <= 1) & (tq.Placeholder("a") >= 0)),
         ValueError,
         "Constraint `c` is ((a <= 1) & (a >= 0)), but a constraint is `==`, `<=` or `>=`."),
    ],
)
def test_refusals(make, error, text):
    with pytest.raises(error) as info:
        convert_problem_to_substutitable(make())
    assert str(info.value) == text


def _with_name(name):
    problem = tq.Problem("p")
    problem.name = name
    return problem


def _with_constraint(comparison):
    problem = tq.Problem("p")
    problem += tq.Constraint("c", comparison)
    return problem


def test_converter_errors_pass_unchanged():
    problem = tq.Problem("p")
    problem.objective = tq.NumberLit(1)
    problem.constraints["c"] = type("Odd", (), {"forall": [], "expression": object()})()
    with pytest.raises(SubstituteError) as info:
        convert_problem_to_substutitable(problem)
    assert "to substitutable condition." in str(info.value)
