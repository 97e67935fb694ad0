/*
 * Builds the evaluation plan: it collects each rule's dependencies, has Stratify order them, and
 * gives every stratum the first form that fits. Links are tried first, then values, and a stratum
 * that neither planner takes becomes a single library step.
 */
#include "datalog/evaluation_plan.hpp"

#include "datalog/link_plan.hpp"
#include "datalog/value_plan.hpp"

#include <map>
#include <utility>

namespace vesk::datalog {
namespace {

std::string Joined(const std::vector<std::string> &items) {
	std::string out;
	for (const auto &item : items) {
		out += (out.empty() ? "" : ",") + item;
	}
	return out;
}

} // namespace

std::vector<PlanStep> PlanEvaluation(const std::vector<std::shared_ptr<const DatalogRule>> &rules,
                                     const catalog::SemanticCatalog &catalog,
                                     const compiler::CompileOptions &options) {
	std::vector<RuleDependencies> dependencies;
	std::map<std::string, const DatalogRule *> by_name;
	for (const auto &rule : rules) {
		dependencies.push_back(DependenciesOf(*rule));
		// Borrows pointers from `rules`, which outlives the call.
		by_name.emplace(rule->name, rule.get());
	}
	std::vector<PlanStep> steps;
	int64_t number = 0;
	for (const auto &stratum : Stratify(dependencies)) {
		PlanStep step;
		step.stratum = number++;
		step.rules = Joined(stratum.rules);
		step.relations = Joined(stratum.relations);
		// Overwrites the same PlanStep and appends a copy, so the stratum number, rules and
		// relations set above carry into each step.
		auto add = [&](const char *action, const std::string &table, const std::string &statement, bool repeat) {
			step.action = action;
			step.table = table;
			step.statement = statement;
			step.repeat = repeat;
			steps.push_back(step);
		};
		std::vector<const DatalogRule *> members;
		for (const auto &name : stratum.rules) {
			members.push_back(by_name.at(name));
		}
		// Each planner yields one target table, so a stratum with several relations goes straight
		// to the library.
		if (stratum.relations.size() == 1) {
			if (auto links = PlanLinkStratum(members, stratum.recursive, catalog, options)) {
				add("rows", links->table, links->statement, false);
				continue;
			}
			if (auto values = PlanValueStratum(members, stratum.recursive, step.stratum, catalog, options)) {
				if (!values->fixpoint.empty()) {
					add("values", values->table, values->fixpoint, false);
					continue;
				}
				// The order is that of a round, and all its steps carry the same `repeat`.
				for (const auto &[action, statements] : {std::make_pair("setup", &values->setup),
				                                         std::make_pair("change", &values->change),
				                                         std::make_pair("cleanup", &values->cleanup)}) {
					for (const auto &statement : *statements) {
						add(action, values->table, statement, stratum.recursive);
					}
				}
				continue;
			}
		}
		add("library", "", "", false);
	}
	return steps;
}

} // namespace vesk::datalog
