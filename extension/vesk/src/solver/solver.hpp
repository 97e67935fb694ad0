// The engine's optimisation solver: solves a SolverModel (LP, MIP, or a convex continuous QP
// objective) with HiGHS and reports the status, the objective with its constant, the solutions
// (best first, integers rounded), reduced costs, basis statuses, duals and conflict flags.
//
// - Duals, reduced costs and basis statuses come from the LP; for a MIP, from the LP with the
//   integer columns fixed at the first solution.
// - solution_limit k > 1 adds no-good cuts over the integer columns after each solution, best first;
//   the status is SOLUTION_LIMIT exactly when k solutions were found. A continuous model has one.
// - With `conflict`, an infeasible LP gets an irreducible infeasible subset from HiGHS; an infeasible
//   MIP gets one from a deletion filter over the constraint instances, within the time limit.
// - Presolve's "infeasible or unbounded" is settled by solving again without presolve.
// Throws ModelError for a fault of the model; prints nothing.
#pragma once

#include "solver/solver_model.hpp"

namespace vesk::solver {

SolveResult Solve(const SolverModel &model, const SolveOptions &options);

// False in an engine built without HiGHS, whose Solve() refuses with UnavailableMessage().
bool BuiltWithSolver();
const char *UnavailableMessage();

} // namespace vesk::solver
