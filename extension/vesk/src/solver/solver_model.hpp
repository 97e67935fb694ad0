// The solver's input: decision-variable columns, constraint instances over them and one objective.
// Everything is already linear in the columns (a data coefficient times a column); the constraint
// kinds that are not plain rows are rewritten into rows over extra binary columns by formulation.hpp.
#pragma once

#include <functional>
#include <stdexcept>

#include "common/error.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::solver {

enum class VariableKind { CONTINUOUS, INTEGER, BINARY };

// One instance of a decision variable: the variable's name and the instance's key text.
struct Column {
	std::string variable;
	std::string key;
	VariableKind kind = VariableKind::CONTINUOUS;
	double lower = 0;
	double upper = 0;
};

enum class Comparison { LESS_EQUAL, GREATER_EQUAL, EQUAL, LESS, GREATER, NOT_EQUAL };

// sum(coefficient * column) + constant.
struct LinearExpression {
	std::vector<std::pair<int, double>> terms;
	double constant = 0;
};

// expression <comparison> 0 once the right side has been moved over.
struct Row {
	LinearExpression expression;
	Comparison comparison = Comparison::LESS_EQUAL;
};

enum class ConstraintKind { LINEAR, IMPLIES, ALL_DIFFERENT, SOS1, SOS2 };

// One instance of a user constraint: the constraint's name and the instance key ('' when scalar).
// LINEAR holds one row; IMPLIES holds the condition row then the consequence row; ALL_DIFFERENT,
// SOS1 and SOS2 hold their columns (for SOS2 in the set's order).
struct ConstraintInstance {
	std::string name;
	std::string key;
	ConstraintKind kind = ConstraintKind::LINEAR;
	std::vector<Row> rows;
	std::vector<int> columns;
};

// A quadratic objective term: coefficient * column_a * column_b.
struct QuadraticTerm {
	int column_a;
	int column_b;
	double coefficient;
};

struct Objective {
	bool maximize = false;
	LinearExpression linear;
	std::vector<QuadraticTerm> quadratic;
};

struct SolverModel {
	std::vector<Column> columns;
	std::vector<ConstraintInstance> constraints;
	std::optional<Objective> objective;
};

// A fault of the model (not of the solver): names the constraint or objective and the term at fault.
class ModelError : public Error {
public:
	using Error::Error;
};

struct SolveOptions {
	bool conflict = false;
	int solution_limit = 1;
	std::optional<double> time_limit_sec;
	// A MIP is optimal once its gap is within these; the defaults prove the optimum to 1e-9.
	double mip_rel_gap = 1e-9;
	double mip_abs_gap = 1e-9;
	// Asked while HiGHS runs: true stops the solve, which then throws SolveInterrupted. None: nothing
	// can interrupt it.
	std::function<bool()> stop_asked;
};

// The solve was stopped by `SolveOptions::stop_asked`: it has no result.
class SolveInterrupted : public std::runtime_error {
public:
	SolveInterrupted() : std::runtime_error("vesk_solve_prescriptive was interrupted.") {
	}
};

// Basis status of a column in the (fixed) LP: BASIC, LOWER, UPPER, ZERO or NONBASIC.
struct SolveResult {
	std::string status = "ERROR";
	std::optional<double> objective;
	bool conflict_found = false;
	double solve_time = 0;
	std::optional<double> mip_gap;
	bool is_mip = false;
	// One entry per solution, best first; each holds a value per column of the model.
	std::vector<std::vector<double>> solutions;
	// Of solution 0, per column; empty when there is no solution.
	std::vector<std::optional<double>> reduced_costs;
	std::vector<std::string> basis_statuses;
	// Per constraint instance: its dual (one row instances of an LP or the fixed LP of a MIP), its
	// conflict flag.
	std::vector<std::optional<double>> duals;
	std::vector<bool> in_conflict;
};

} // namespace vesk::solver
