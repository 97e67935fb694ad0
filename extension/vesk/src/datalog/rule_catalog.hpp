// The rules registered with one database, by name, in registration order. Registering a name again
// replaces its rule in place. The rules are dropped whenever the semantic catalog is cleared (the
// library registers every rule anew after each clear). Safe to use from DuckDB's worker threads.
#pragma once

#include "datalog/datalog_rule.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::datalog {

class RuleCatalog {
public:
	// `catalog_clears` is the semantic catalog's clear count at the time of the call.
	void Add(DatalogRule rule, uint64_t catalog_clears);
	std::vector<std::shared_ptr<const DatalogRule>> Rules(uint64_t catalog_clears);

private:
	void ForgetIfCleared(uint64_t catalog_clears);

	std::mutex mutex_;
	uint64_t clears_seen_ = 0;
	std::vector<std::shared_ptr<const DatalogRule>> rules_;
};

} // namespace vesk::datalog
