// The SQL of one rule's body, compiled by the query compiler with the projections a plan needs, and the
// helpers that plans share: the concepts a body scans, a concept's key member, table reads redirected.
#pragma once

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "datalog/datalog_rule.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::datalog {

// Alias -> concept of every SCAN node under `node`.
std::map<std::string, std::string> ScanConcepts(const ast::Node &node);

// The member whose column is the concept's one key column; nullopt for composite or unnamed keys.
std::optional<std::string> KeyMember(const catalog::SemanticCatalog &catalog, const std::string &concept_name);

// The rule's body compiled with `projections` (AST text of the nodes to select) in place of its own;
// nullopt when the compiler refuses it (the library's own road then compiles it, with its rewrites).
std::optional<std::string> CompileBody(const DatalogRule &rule, const std::string &projections,
                                       const catalog::SemanticCatalog &catalog,
                                       const compiler::CompileOptions &options);

// Whether every read of the rule is plain (no negation, no aggregate, no existence test) or, with
// `aggregates_allowed`, plain, under an aggregate or inside an existence test.
bool ReadsArePlain(const DatalogRule &rule, bool aggregates_allowed);

// `sql` with each table reference `FROM "<table>"` / `JOIN "<table>"` (outside literals) replaced by
// `replacement(n)`, the SQL read in its place, n counting the references from 0 in text order.
std::string ReplaceTableReads(const std::string &sql, const std::string &table,
                              const std::function<std::string(size_t)> &replacement);

// As ReplaceTableReads, the replacement also given the alias the read declares ("" when none).
std::string ReplaceAliasedTableReads(const std::string &sql, const std::string &table,
                                     const std::function<std::string(size_t, const std::string &)> &replacement);

// The alias of each read of `table` in `sql`, in text order ("" for a read without one).
std::vector<std::string> TableReadAliases(const std::string &sql, const std::string &table);

// How many times `sql` reads `table` after FROM or JOIN.
size_t CountTableReads(const std::string &sql, const std::string &table);

} // namespace vesk::datalog
