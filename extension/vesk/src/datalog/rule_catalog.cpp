#include "datalog/rule_catalog.hpp"

#include <utility>

namespace vesk::datalog {

void RuleCatalog::forget_if_cleared(uint64_t catalog_clears) {
	if (catalog_clears != clears_seen_) {
		rules_.clear();
		clears_seen_ = catalog_clears;
	}
}

void RuleCatalog::add(DatalogRule rule, uint64_t catalog_clears) {
	std::lock_guard<std::mutex> lock(mutex_);
	forget_if_cleared(catalog_clears);
	auto stored = std::make_shared<const DatalogRule>(std::move(rule));
	for (auto &existing : rules_) {
		if (existing->name == stored->name) {
			existing = std::move(stored);
			return;
		}
	}
	rules_.push_back(std::move(stored));
}

std::vector<std::shared_ptr<const DatalogRule>> RuleCatalog::rules(uint64_t catalog_clears) {
	std::lock_guard<std::mutex> lock(mutex_);
	forget_if_cleared(catalog_clears);
	return rules_;
}

} // namespace vesk::datalog
