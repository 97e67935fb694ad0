// The table function vesk_solve_prescriptive(ast, conflict, limit[, time_limit_sec => t]): solves the
// problem AST inside the call and returns its result rows (element_type, name, key, value,
// in_conflict, status, reduced_cost, basis_status, sol_index). It reads only: data comes from the
// engine's own connection (committed data), nothing is written and nothing is printed.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void RegisterSolveFunction(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
