// The table functions over the solutions that vesk_solve_prescriptive(..., keep => true) kept:
//   vesk_kept_solution(token, variable, 'values') -> (sol_index INTEGER, key_id VARCHAR, val DOUBLE), every
//       solution's value of each instance of the variable, solution by solution;
//   vesk_kept_solution(token, variable, 'first')  -> (id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR), the
//       instances of the variable in solution 0;
//   vesk_kept_solution(token, constraint, 'constraints') -> (key VARCHAR, in_conflict BIGINT, shadow_price DOUBLE),
//       the instances of the constraint, in_conflict 1 or NULL, shadow_price NULL where there is no dual;
//   vesk_release_solution(token) -> (released BOOLEAN), which lets the solution go.
// A token that was released (or dropped as the oldest of too many kept) is refused in words.
#pragma once

#include "capi/api.hpp"
#include "solver/kept_solutions.hpp"

#include <memory>

namespace vesk {

void RegisterKeptSolutionFunctions(duckdb_connection connection, const std::shared_ptr<solver::KeptSolutions> &kept);

} // namespace vesk
