"""Records of solutions: sample sets, their records, evaluations and timings.

All records are built by keyword and their fields stay assignable.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

__all__ = ["Record", "Evaluation", "MeasuringTime", "SampleSet"]


@dataclass(kw_only=True)
class Record:
    """The solutions and how often each one occurred."""

    solution: Any
    num_occurrences: Any


@dataclass(kw_only=True)
class Evaluation:
    """Per-sample results: objective values, constraint violations (summed per
    label, and per forall index in `constraint_values`, whose index tuples
    are in `constraint_forall`), penalty values and, for samplers, energies."""

    energy: Any = None
    objective: Any
    constraint_violations: Any
    constraint_forall: Any
    constraint_values: Any
    penalty: Any = field(default_factory=dict)


@dataclass(kw_only=True)
class MeasuringTime:
    """Timings of a solve."""


@dataclass(kw_only=True)
class SampleSet:
    record: Record
    evaluation: Evaluation
    measuring_time: MeasuringTime = field(default_factory=MeasuringTime)
