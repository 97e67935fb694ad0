// Turns the problem AST into a SolverModel: the variable instances of each decision variable, and
// each constraint and the objective as linear rows over them. Data is read set-based: one query per
// variable (its instances, filters and bounds, ordered by key), and one statement per constraint or
// objective that reads all its terms (per term: row key, variable key, data coefficient; the terms'
// queries joined by UNION ALL, each row tagged with its term), each query written as a query AST and
// compiled by the query compiler; no query per instance.
//
// A term is a data coefficient times an occurrence of a decision variable: a read of the variable's
// member through any alias of its concept. Faults of the model (a product of variables, a variable
// under min/max/count/avg or in a divisor, an unknown alias, ...) raise ModelError naming the
// constraint or objective and the term.
#pragma once

#include "ast/ast.hpp"
#include "common/result_columns.hpp"
#include "catalog/catalog.hpp"
#include "solver/solver_model.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::solver {

// Compiles a query AST to SQL; runs SQL and returns its columns. Keys are asked for as VARCHAR columns (an
// integer key as the integer, read as its decimal text), numbers as DOUBLE columns; a number that arrives as
// text instead is parsed.
struct DataAccess {
	std::function<std::string(const std::string &query_ast)> compile;
	std::function<ResultColumns(const std::string &sql)> query;
	// Per result column of the SQL, whether it is an integer column `query` reads as decimal text; the SQL is
	// not run. Left empty, no column is read so.
	std::function<std::vector<bool>(const std::string &sql)> integer_columns;
};

struct LinearizedProblem {
	SolverModel model;
};

LinearizedProblem Linearize(const ast::Node &problem, const catalog::SemanticCatalog &catalog, const DataAccess &data);

} // namespace vesk::solver
