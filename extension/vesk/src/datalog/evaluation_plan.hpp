// The evaluation plan of the registered rules: their strata in order (the stratifier refuses what cannot
// be stratified), and for each stratum the statements that bring its relation to the fixpoint, or one
// "library" step when the caller evaluates that stratum itself.
//
// Steps of one stratum, in order:
//   "rows"    one statement listing every row the relation holds at the fixpoint (links, link_plan.hpp);
//   "values"  one statement listing ("k", "v", "r") for a member's values at the fixpoint: key, value and
//             the round that set it; its parameter is the caller's round limit, and a row of that round
//             means the recursion was cut there (value_plan.hpp);
//   "setup", "change", "cleanup"
//             one round over the relation's values (value_plan.hpp); with `repeat` the caller runs the
//             round again while the "change" statements changed rows, up to its round limit;
//   "library" the caller evaluates the stratum.
// Statements name the model's tables as they are; the caller may point them at working copies.
#pragma once

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "datalog/stratifier.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::datalog {

struct PlanStep {
	int64_t stratum = 0;
	std::string action;
	// The stratum's rule names, comma-separated, in registration order.
	std::string rules;
	// The stratum's relations, comma-separated ("Concept.member").
	std::string relations;
	// The table the step writes and its SQL; empty for "library".
	std::string table;
	std::string statement;
	bool repeat = false;
};

// Stratifies the rules (throws RuleError on a refused program) and plans each stratum.
std::vector<PlanStep> PlanEvaluation(const std::vector<std::shared_ptr<const DatalogRule>> &rules,
                                     const catalog::SemanticCatalog &catalog,
                                     const compiler::CompileOptions &options);

} // namespace vesk::datalog
