"""Plain-Python transcriptions of polynomial valuation and solution evaluation,
the reference that the native modules must match exactly (values, types and
rounding), and the exact comparison used against it."""

import math
import struct

import numpy as np
import toramic as tq

from toramic_transpiler.core.substitute import substitutable_expr as subs_expr


def poly_value(deci_var, subs_expr):
    result = subs_expr.constant
    for key, coefficient in subs_expr.coeff.items():
        term_value = 1.0
        for i in key:
            term_value = term_value * deci_var.get(i, 0)
        result = result + coefficient * term_value
    return result


def _values(sample, per_label):
    result = {}
    for label, per_index in per_label.items():
        result[label] = {}
        for key, poly in per_index.items():
            result[label][key] = poly_value(sample, poly)
    return result


def evaluate(samples, compiled_form):
    objectives = []
    const_violation = {label: [] for label in compiled_form.constraint.keys()}
    constraint_forall = {}
    constraint_values = []
    pena_violation = {label: [] for label in compiled_form.penalty.keys()}
    for i, sample in enumerate(samples):
        sample = dict(sample)
        objectives.append(poly_value(sample, compiled_form.objective))
        constraint_values.append({})
        for label, per_index in _values(sample, compiled_form.constraint).items():
            if i == 0:
                constraint_forall[label] = np.array([list(k) for k in per_index.keys()])
            values = np.array(list(per_index.values()))
            kind = compiled_form.problem.constraints[label].condition.kind
            if kind == subs_expr.ConstraintKind.EQUAL:
                values = np.abs(values)
            else:
                feas = values <= 0
                values[feas] = 0.0
            const_violation[label].append(np.sum(values))
            constraint_values[i][label] = values
        for label, per_index in _values(sample, compiled_form.penalty).items():
            pena_violation[label].append(sum(list(per_index.values())))
    return tq.Evaluation(
        objective=np.array(objectives, dtype=np.float64),
        constraint_violations=const_violation,
        constraint_forall=constraint_forall,
        constraint_values=constraint_values,
        penalty=pena_violation,
    )


def same(a, b):
    """True when `a` and `b` are the same value of the same type, to the bit:
    floats by their bytes, arrays by dtype, shape and bytes, containers
    element by element."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, (float, np.floating)):
        if math.isnan(a):
            return math.isnan(b)
        return struct.pack("d", a) == struct.pack("d", b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, tq.Evaluation):
        return all(same(getattr(a, f), getattr(b, f)) for f in
                   ("energy", "objective", "constraint_violations", "constraint_forall",
                    "constraint_values", "penalty"))
    return a == b
