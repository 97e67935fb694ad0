// The plan of a stratum of rules that each set one member stored in a column of its concept's table (a
// single key column): one round computes every key's value from the rules, folded by the semiring's add
// operation (MIN, MAX, BOOL_OR, BOOL_AND; a member that carries a semiring is folded by it whether or not it
// recurses; without one, any one value, the caller having refused keys given two), into a temporary table; then
// updates the values that differ and clears those no rule derives any more. A recursive stratum repeats
// the round while it changes rows; its rules read a value not derived yet as the semiring's zero, which
// is rendered from the parsed literal. Recursion needs an idempotent add operation here (a sum, which
// converges by a tolerance, is left to the library). With MIN or MAX the whole recursion is one keyed
// recursive CTE instead, semi-naive: each round joins the rules with the keys improved in the round before.
#pragma once

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "datalog/datalog_rule.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::datalog {

struct ValuePlan {
	std::string table;
	// When not empty, the one statement listing ("k", "v", "r") at the fixpoint: each key, its value and
	// the round that set it; it takes the round limit as its parameter, and a row of that round means the
	// recursion was cut there. The round statements are then empty.
	std::string fixpoint;
	// Every round, in this order; the "change" statements' counts tell whether the round changed rows.
	std::vector<std::string> setup;
	std::vector<std::string> change;
	std::vector<std::string> cleanup;
};

// nullopt when some rule is not of that form (the library evaluates the stratum). `stratum` names the
// round's temporary table.
std::optional<ValuePlan> PlanValueStratum(const std::vector<const DatalogRule *> &rules, bool recursive,
                                          int64_t stratum, const catalog::SemanticCatalog &catalog,
                                          const compiler::CompileOptions &options);

} // namespace vesk::datalog
