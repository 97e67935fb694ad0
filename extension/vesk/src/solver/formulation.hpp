// Rewrites a SolverModel into plain rows over columns, ready for a MIP/LP solver: strict and `!=`
// comparisons over integer rows become shifted rows or a big-M disjunction, `implies` becomes an
// indicator binary with big-M rows, all_different becomes value binaries, SOS1/SOS2 become
// indicator binaries. Big-M values come from the finite activity bounds of the rows; a rewrite that
// would need an infinite one is a ModelError.
#pragma once

#include "solver/solver_model.hpp"

#include <utility>
#include <vector>

namespace vesk::solver {

struct Formulation {
	// The model's columns first, at the same indexes, then the auxiliary binaries.
	std::vector<double> column_lower;
	std::vector<double> column_upper;
	std::vector<double> cost;
	std::vector<bool> integer;
	double offset = 0;
	bool maximize = false;
	std::vector<QuadraticTerm> quadratic;
	// lower <= sum(entries) <= upper, one per row.
	std::vector<double> row_lower;
	std::vector<double> row_upper;
	std::vector<std::vector<std::pair<int, double>>> row_entries;
	// The constraint instance each row comes from.
	std::vector<int> row_instance;
	// Per constraint instance: its row when the instance became exactly one unrelaxed row, else -1.
	std::vector<int> instance_row;
	int model_columns = 0;

	bool HasIntegers() const;
};

// `active` (one flag per constraint instance, or nullptr for all) leaves out the instances whose flag
// is false; the conflict search uses it.
Formulation Formulate(const SolverModel &model, const std::vector<bool> *active = nullptr);

} // namespace vesk::solver
