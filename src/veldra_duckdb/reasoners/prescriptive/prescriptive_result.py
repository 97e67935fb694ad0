"""`ProblemSolveInfo`: the record of one solve of a `Problem`."""

from typing import Any

_SOLVED_STATUSES = ("OPTIMAL", "SOLUTION_LIMIT")


class ProblemSolveInfo:
    """How one solve ended: status, objective, gap, conflict, time, solution count and write-back failures.

    `proven_optimal` is fixed at construction and counts "SOLUTION_LIMIT" as proven; the property
    `is_proven_optimal` follows the current `termination_status` and is true for "OPTIMAL" only.
    """

    def __init__(self, termination_status: Any = "OPTIMAL", objective_value: Any = None, printed_model: Any = None,
                 error: Any = None, solve_time_sec: Any = 0.0, conflict: Any = False,
                 conflict_status: Any = "NO_CONFLICT_EXISTS", num_points: Any = None, sensitivity: Any = False,
                 write_back_errors: Any = None, relative_gap: Any = None):
        self.termination_status = termination_status
        self.objective_value = objective_value
        self.printed_model = printed_model
        self.error = error
        self.solve_time_sec = solve_time_sec
        self.conflict = conflict
        self.conflict_status = conflict_status
        if num_points is None:
            num_points = 1 if termination_status in _SOLVED_STATUSES else 0
        self.num_points = num_points
        self.sensitivity = sensitivity
        self.write_back_errors = list(write_back_errors) if write_back_errors else []
        self.relative_gap = relative_gap
        self.proven_optimal = termination_status in _SOLVED_STATUSES

    @property
    def is_proven_optimal(self) -> bool:
        return self.termination_status == "OPTIMAL"

    def display(self) -> None:
        print(f"Termination Status: {self.termination_status}")
        if self.objective_value is not None:
            print(f"Objective Value: {self.objective_value}")
        if self.relative_gap is not None and self.termination_status != "OPTIMAL":
            print(f"Optimality Gap: {self.relative_gap * 100:.4f}% (objective is NOT proven optimal)")
        if self.objective_value is not None and not self.proven_optimal:
            print("NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped ("
                  f"{self.termination_status}); any values written back to concept tables are that incumbent, "
                  "not a proven optimum.")
        if self.conflict:
            print(f"Conflict status: {self.conflict_status}")
        if self.solve_time_sec:
            print(f"Solve Time: {self.solve_time_sec:.4f} sec")
        if self.error:
            print(f"Error: {self.error}")
        if self.write_back_errors:
            print(f"Write-back errors ({len(self.write_back_errors)}):")
            for target, error in self.write_back_errors:
                print(f"  {target}: {error}")
