"""The prescriptive reasoner: optimisation problems over a model, solved by the engine."""

from .prescriptive import (
    Problem,
    ProblemConstraint,
    ProblemObjective,
    ProblemSolveInfo,
    ProblemVariable,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from .prescriptive_refusals import SolveRefused

__all__ = [
    "Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo", "implies",
    "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
    "SolveRefused",
]
