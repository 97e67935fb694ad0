from veldra_duckdb.reasoners.prescriptive import (
    Problem, ProblemVariable, ProblemConstraint, ProblemObjective, ProblemSolveInfo, implies, all_different,
    special_ordered_set_type_1, special_ordered_set_type_2,
)
