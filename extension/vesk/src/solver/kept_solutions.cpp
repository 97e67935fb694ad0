/*
 * Looks up a name's entries in a solution, and stores solutions under growing tokens in a bounded
 * map guarded by a mutex. Find returns shared ownership, so a reader keeps its solution after it
 * has left the map.
 */
#include "solver/kept_solutions.hpp"

namespace vesk::solver {

std::vector<size_t> KeptSolution::ColumnsOf(const std::string &variable) const {
	std::vector<size_t> out;
	for (size_t column = 0; column < columns.size(); column++) {
		if (columns[column].variable == variable) {
			out.push_back(column);
		}
	}
	return out;
}

std::vector<size_t> KeptSolution::InstancesOf(const std::string &name) const {
	std::vector<size_t> out;
	for (size_t instance = 0; instance < constraint_names.size(); instance++) {
		if (constraint_names[instance] == name) {
			out.push_back(instance);
		}
	}
	return out;
}

uint64_t KeptSolutions::Keep(std::shared_ptr<const KeptSolution> solution) {
	std::lock_guard<std::mutex> guard(mutex_);
	uint64_t token = next_token_++;
	kept_.emplace(token, std::move(solution));
	// With tokens 1 to 8 kept, adding 9 drops 1.
	while (kept_.size() > kMostKept) {
		kept_.erase(kept_.begin());
	}
	return token;
}

std::shared_ptr<const KeptSolution> KeptSolutions::Find(uint64_t token) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = kept_.find(token);
	return found == kept_.end() ? nullptr : found->second;
}

// Erasing a token that is not in the map does nothing.
void KeptSolutions::Release(uint64_t token) {
	std::lock_guard<std::mutex> guard(mutex_);
	kept_.erase(token);
}

} // namespace vesk::solver
