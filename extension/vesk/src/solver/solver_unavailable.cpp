// The solver of an engine built without HiGHS (VESK_SOLVER=OFF, as `make demo` builds it): every
// solve is refused with a sentence that says how to get a build with the solver.
#include "solver/solver.hpp"

#include <stdexcept>

namespace vesk::solver {

bool BuiltWithSolver() {
	return false;
}

const char *UnavailableMessage() {
	return "This vesk engine was built without the optimisation solver (VESK_SOLVER=OFF, as `make demo` builds "
	       "it); `make install` builds the engine with it.";
}

SolveResult Solve(const SolverModel &, const SolveOptions &) {
	throw std::runtime_error(UnavailableMessage());
}

} // namespace vesk::solver
