// The query compiler: text AST in, final DuckDB SQL out. It never executes SQL.
//
// Stages, in order: the AST parser (ast/), the binder (concept scans to tables and aliases, members to
// columns through the catalog's mapping strings, parents searched for inherited members), the query
// compiler (filters to join links and conditions, existence tests to EXISTS, independent aggregates
// to subqueries, grouping, windows, options), the join planner (join order, outer joins of optional
// aliases, removal of joins that a registered foreign key makes redundant) and assembly of the SQL.
// The SQL is final: aggregate conditions stand in HAVING, window conditions in QUALIFY.
#pragma once

#include "catalog/catalog.hpp"
#include "common/error.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::compiler {

// A refusal of the AST or of a name in it; the message is a full sentence naming the node.
class CompileError : public Error {
public:
	using Error::Error;
};

// Throws CompileError when a walk of a deeply nested AST would leave this thread too little stack.
void RefuseWhenStackIsNearlyFull();

struct CompileOptions {
	// The engine's join optimisations (setting enable_vesk_join); results are the same either way.
	bool join_optimisations = true;
	// Setting vesk_no_asserted_key_elimination: never let a registered foreign key remove a join.
	bool no_asserted_key_elimination = false;
};

struct CompileResult {
	std::string sql;
	// The query's conditions can never hold together; the SQL returns no rows.
	bool contradiction = false;
	// The plan rested on a foreign key registered with vesk_register_fk.
	bool rested_on_asserted_key = false;
	// How deeply the SQL nests its expressions (ExpressionNesting).
	std::size_t expression_nesting = 0;
};

// How deeply `sql` nests its expressions, counted as parentheses and CASE ... END outside quoted text:
// at least as deep as DuckDB's parser counts (it refuses SQL nested past its max_expression_depth),
// since every nested call, operator and subquery the compiler writes stands in parentheses.
std::size_t ExpressionNesting(std::string_view sql);

// Throws CompileError for bad AST text or unknown names.
CompileResult CompileAst(std::string_view ast_text, const catalog::SemanticCatalog &catalog,
                         const CompileOptions &options);

} // namespace vesk::compiler
