// The evaluation plan of the registered rules: their strata in order, and for each stratum either the
// statement that lists every row its relation holds at the fixpoint, or a note that the library
// evaluates that stratum itself.
//
// The engine writes a statement for a stratum of rules that each derive links of one relationship stored
// as a plain two-column bridge table, without a semiring: a single SELECT for a stratum that does not
// read itself, and a single recursive CTE (set semantics, UNION) for a stratum whose rules read the
// relation at most once each, or a keyed one (USING KEY) that joins each round's new rows with every row
// so far when a rule reads the relation twice or more. Bodies are compiled by the query compiler; the relation's own table is
// then read as the CTE. Statements name the model's tables as they are; the caller may point them at
// working copies.
#pragma once

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "datalog/stratifier.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::datalog {

struct PlanStep {
	int64_t stratum = 0;
	// "rows": `statement` lists the relation's rows; "library": the caller evaluates the stratum.
	std::string action;
	// The stratum's rule names, comma-separated, in registration order.
	std::string rules;
	// The stratum's relations, comma-separated ("Concept.member").
	std::string relations;
	// The table a "rows" statement fills and its SQL; empty for "library".
	std::string table;
	std::string statement;
};

// Stratifies the rules (throws RuleError on a refused program) and plans each stratum.
std::vector<PlanStep> PlanEvaluation(const std::vector<std::shared_ptr<const DatalogRule>> &rules,
                                     const catalog::SemanticCatalog &catalog,
                                     const compiler::CompileOptions &options);

// `sql` with each table reference `FROM "<table>"` / `JOIN "<table>"` (outside literals) replaced by
// `replacement(n)`, the SQL read in its place, n counting the references from 0 in text order.
std::string ReplaceTableReads(const std::string &sql, const std::string &table,
                              const std::function<std::string(size_t)> &replacement);

} // namespace vesk::datalog
