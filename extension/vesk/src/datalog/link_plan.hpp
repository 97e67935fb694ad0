// The plan of a stratum of rules that each derive links of one relationship stored as a plain two-column
// bridge table, without a semiring: one statement listing every link of the relation at the fixpoint. A
// stratum that does not read itself is one SELECT; a recursive one is a recursive CTE (set semantics,
// UNION) when each rule reads the relation at most once, or a keyed one (USING KEY) joining each round's
// new rows with every row so far when a rule reads it more than once. The relation's own table is read as
// the CTE.
#pragma once

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "datalog/datalog_rule.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::datalog {

struct LinkPlan {
	std::string table;
	std::string statement;
};

// nullopt when some rule is not of that form (the library evaluates the stratum).
std::optional<LinkPlan> PlanLinkStratum(const std::vector<const DatalogRule *> &rules, bool recursive,
                                        const catalog::SemanticCatalog &catalog,
                                        const compiler::CompileOptions &options);

} // namespace vesk::datalog
