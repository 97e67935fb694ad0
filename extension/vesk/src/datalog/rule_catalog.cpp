/*
 * Keeps rules as shared pointers to const, so a list handed out by Rules stays usable while Add
 * swaps an entry or a clear drops them all.
 */
#include "datalog/rule_catalog.hpp"

#include <utility>

namespace vesk::datalog {

// The caller must already hold mutex_, which is not recursive; Add and Rules lock it first.
void RuleCatalog::ForgetIfCleared(uint64_t catalog_clears) {
	if (catalog_clears != clears_seen_) {
		rules_.clear();
		clears_seen_ = catalog_clears;
	}
}

void RuleCatalog::Add(DatalogRule rule, uint64_t catalog_clears) {
	std::lock_guard<std::mutex> lock(mutex_);
	ForgetIfCleared(catalog_clears);
	auto stored = std::make_shared<const DatalogRule>(std::move(rule));
	for (auto &existing : rules_) {
		if (existing->name == stored->name) {
			existing = std::move(stored);
			return;
		}
	}
	rules_.push_back(std::move(stored));
}

std::vector<std::shared_ptr<const DatalogRule>> RuleCatalog::Rules(uint64_t catalog_clears) {
	std::lock_guard<std::mutex> lock(mutex_);
	ForgetIfCleared(catalog_clears);
	return rules_;
}

} // namespace vesk::datalog
