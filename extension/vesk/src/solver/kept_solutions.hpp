// Solutions the solve function keeps for the statements that write them back: a solve called with
// keep => true hands out a token instead of one row per variable instance, and the write-back's
// statements read the variable's values from vesk_kept_solution(token, variable, part) inside DuckDB,
// with no Python object per instance. The write-back releases its token when it ends; at most
// kMostKept solutions are kept at once, the oldest dropped first, so a caller that never releases
// cannot make the store grow without end.
#pragma once

#include "solver/solver_model.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::solver {

struct KeptSolution {
	std::vector<Column> columns;
	// One entry per solution, best first; each holds a value per column.
	std::vector<std::vector<double>> solutions;
	// Of solution 0, per column.
	std::vector<std::optional<double>> reduced_costs;
	std::vector<std::string> basis_statuses;
	// Per constraint instance: its constraint's name, its key, its dual and its conflict flag.
	std::vector<std::string> constraint_names;
	std::vector<std::string> constraint_keys;
	std::vector<std::optional<double>> duals;
	std::vector<bool> in_conflict;

	// The columns of `variable`, in the solve's order.
	std::vector<size_t> ColumnsOf(const std::string &variable) const;
	// The instances of the constraint `name`, in the solve's order.
	std::vector<size_t> InstancesOf(const std::string &name) const;
};

class KeptSolutions {
public:
	static constexpr size_t kMostKept = 8;

	uint64_t Keep(std::shared_ptr<const KeptSolution> solution);
	// nullptr when the token was released, dropped or never handed out.
	std::shared_ptr<const KeptSolution> Find(uint64_t token) const;
	void Release(uint64_t token);

private:
	mutable std::mutex mutex_;
	uint64_t next_token_ = 1;
	// Tokens grow, so the first entry is the oldest.
	std::map<uint64_t, std::shared_ptr<const KeptSolution>> kept_;
};

} // namespace vesk::solver
