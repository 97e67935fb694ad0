// The solver against brute force over small integer boxes, and against hand-solved LPs: statuses,
// optima, every rewrite (strict, !=, implies, all_different, sos1, sos2), duals, conflicts, multiple
// solutions and the model faults it refuses.
#include "solver/solver.hpp"
#include "test_harness.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>

using namespace vesk::solver;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Column GetColumn(const std::string &name, VariableKind kind, double lower, double upper) {
	return Column {name, name, kind, lower, upper};
}

// A row compares its whole expression with zero, so a right-hand side goes in as a negated
// constant: x + y >= 4 is the terms of x and y with constant -4.
Row GetRow(std::vector<std::pair<int, double>> terms, double constant, Comparison comparison) {
	return Row {LinearExpression {std::move(terms), constant}, comparison};
}

ConstraintInstance Linear(const std::string &name, Row r) {
	return ConstraintInstance {name, "", ConstraintKind::LINEAR, {std::move(r)}, {}};
}

double Evaluate(const LinearExpression &expression, const std::vector<double> &x) {
	double total = expression.constant;
	// Terms are summed as listed, so a column named twice counts twice. Every column index must
	// lie within x.
	for (const auto &[column, coefficient] : expression.terms) {
		total += coefficient * x[column];
	}
	return total;
}

bool Holds(const Row &r, const std::vector<double> &x) {
	double value = Evaluate(r.expression, x);
	// Rows that allow equality get this much slack, and strict rows and != must clear zero by more
	// than it. With whole coefficients and whole points a value is either 0 or at least 1 away, so
	// the slack decides nothing there.
	const double eps = 1e-7;
	switch (r.comparison) {
	case Comparison::LESS_EQUAL:
		return value <= eps;
	case Comparison::GREATER_EQUAL:
		return value >= -eps;
	case Comparison::EQUAL:
		return std::fabs(value) <= eps;
	case Comparison::LESS:
		return value < -eps;
	case Comparison::GREATER:
		return value > eps;
	case Comparison::NOT_EQUAL:
		return std::fabs(value) > eps;
	}
	return false;
}

bool Satisfied(const ConstraintInstance &instance, const std::vector<double> &x) {
	switch (instance.kind) {
	case ConstraintKind::LINEAR:
		return Holds(instance.rows[0], x);
	case ConstraintKind::IMPLIES:
		// rows[0] is the condition and rows[1] the consequence; a point where the condition fails
		// satisfies the constraint whatever the consequence says.
		return !Holds(instance.rows[0], x) || Holds(instance.rows[1], x);
	case ConstraintKind::ALL_DIFFERENT:
		for (size_t i = 0; i < instance.columns.size(); i++) {
			for (size_t j = i + 1; j < instance.columns.size(); j++) {
				// Compared exactly, which suits the whole values of brute-force points and of
				// rounded solutions.
				if (x[instance.columns[i]] == x[instance.columns[j]]) {
					return false;
				}
			}
		}
		return true;
	case ConstraintKind::SOS1:
	case ConstraintKind::SOS2: {
		// Holds positions in the set, not column numbers, because sos2 adjacency follows the order
		// of the set. In the set {0, 2, 1, 3}, columns 0 and 2 are neighbours and columns 0 and 1
		// are not.
		std::vector<size_t> nonzero;
		for (size_t i = 0; i < instance.columns.size(); i++) {
			if (x[instance.columns[i]] != 0) {
				nonzero.push_back(i);
			}
		}
		if (instance.kind == ConstraintKind::SOS1) {
			return nonzero.size() <= 1;
		}
		return nonzero.size() <= 1 || (nonzero.size() == 2 && nonzero[1] == nonzero[0] + 1);
	}
	}
	return false;
}

// x needs one value per model column. Bounds get the same 1e-7 slack as rows, so this can judge
// solver output as well as enumerated points.
bool Feasible(const SolverModel &model, const std::vector<double> &x) {
	for (size_t i = 0; i < model.columns.size(); i++) {
		if (x[i] < model.columns[i].lower - 1e-7 || x[i] > model.columns[i].upper + 1e-7) {
			return false;
		}
	}
	for (const auto &instance : model.constraints) {
		if (!Satisfied(instance, x)) {
			return false;
		}
	}
	return true;
}

// The best objective over every integer point of the (bounded, integer) model; nullopt if none.
std::optional<double> BruteForce(const SolverModel &model) {
	std::optional<double> best;
	std::vector<double> x(model.columns.size());
	// A std::function captured by reference lets the lambda call itself, fixing one column per
	// level of recursion.
	std::function<void(size_t)> visit = [&](size_t i) {
		if (i == x.size()) {
			if (!Feasible(model, x)) {
				return;
			}
			// Only the linear part is evaluated and the objective is dereferenced unchecked, so a
			// model passed here needs a linear objective.
			double value = Evaluate(model.objective->linear, x);
			if (!best || (model.objective->maximize ? value > *best : value < *best)) {
				best = value;
			}
			return;
		}
		// Steps by one from the lower bound, so bounds must be finite and the lower one whole.
		// Cost grows as a power of the column count: three columns over -2 to 3 make 6 * 6 * 6 =
		// 216 points.
		for (double v = model.columns[i].lower; v <= model.columns[i].upper; v++) {
			x[i] = v;
			visit(i + 1);
		}
	};
	visit(0);
	return best;
}

void CheckAgainstBruteForce(const SolverModel &model) {
	auto expected = BruteForce(model);
	SolveResult result = Solve(model, SolveOptions {});
	// No feasible point in the enumeration means the solver has to report infeasibility, so cases
	// may be infeasible on purpose.
	if (!expected) {
		CHECK_EQ(result.status, std::string("INFEASIBLE"));
		return;
	}
	CHECK_EQ(result.status, std::string("OPTIMAL"));
	CHECK(result.objective && std::fabs(*result.objective - *expected) < 1e-6);
	// Several points can share the best objective, so the returned solution is checked for
	// feasibility, not against one particular point.
	CHECK(!result.solutions.empty() && Feasible(model, result.solutions[0]));
}

// Builds count integer columns with shared bounds and a linear objective; costs must hold at least
// count entries.
SolverModel Box(int count, double lower, double upper, std::vector<double> costs, bool maximize) {
	SolverModel model;
	for (int i = 0; i < count; i++) {
		model.columns.push_back(GetColumn("x" + std::to_string(i), VariableKind::INTEGER, lower, upper));
	}
	Objective objective;
	objective.maximize = maximize;
	for (int i = 0; i < count; i++) {
		objective.linear.terms.emplace_back(i, costs[i]);
	}
	// A nonzero constant shows whether the solver carries it into the objective it reports.
	objective.linear.constant = 0.5;
	model.objective = objective;
	return model;
}

} // namespace

TEST(EachRewriteMatchesBruteForce) {
	struct Case {
		const char *name;
		std::function<SolverModel()> make;
	};
	std::vector<Case> cases = {
	    {"strict and not-equal rows",
	     [] {
		     auto m = Box(3, -2, 3, {1, -1, 2}, false);
		     // Reads x0 + x1 > 1, which over integers means at least 2.
		     m.constraints.push_back(Linear("a", GetRow({{0, 1}, {1, 1}}, -1, Comparison::GREATER)));
		     m.constraints.push_back(Linear("b", GetRow({{1, 2}, {2, -1}}, 0, Comparison::LESS)));
		     // Excludes x0 + x2 = 1 while allowing both sides of it, so the feasible set has a gap
		     // in the middle.
		     m.constraints.push_back(Linear("c", GetRow({{0, 1}, {2, 1}}, -1, Comparison::NOT_EQUAL)));
		     return m;
	     }},
	    {"not-equal against a fraction always holds",
	     [] {
		     auto m = Box(2, 0, 2, {1, 1}, false);
		     // x0 + x1 can't equal 0.5 for integers, so the row excludes nothing and the optimum
		     // stays at 0, 0 with objective 0.5.
		     m.constraints.push_back(Linear("a", GetRow({{0, 1}, {1, 1}}, -0.5, Comparison::NOT_EQUAL)));
		     return m;
	     }},
	    {"implies with an equality condition",
	     [] {
		     auto m = Box(3, 0, 3, {-1, -1, -1}, false);
		     m.constraints.push_back(ConstraintInstance {
		         "imp",
		         "",
		         ConstraintKind::IMPLIES,
		         {GetRow({{0, 1}}, -2, Comparison::EQUAL), GetRow({{1, 1}, {2, 1}}, -1, Comparison::LESS_EQUAL)},
		         {}});
		     // At x0 = 2 the condition holds and x1 + x2 <= 1 gives at best -2.5. At x0 = 3 it
		     // doesn't, and all three columns reach 3 for -8.5. The rewrite must therefore release
		     // the consequence above the equality as well as below it.
		     m.constraints.push_back(Linear("force", GetRow({{0, 1}}, -2, Comparison::GREATER_EQUAL)));
		     return m;
	     }},
	    {"implies with a not-equal consequence",
	     [] {
		     auto m = Box(2, 0, 3, {0, 1}, false);
		     m.constraints.push_back(ConstraintInstance {
		         "imp",
		         "",
		         ConstraintKind::IMPLIES,
		         {GetRow({{0, 1}}, -1, Comparison::GREATER_EQUAL), GetRow({{1, 1}}, 0, Comparison::NOT_EQUAL)},
		         {}});
		     // Fixing x0 at 3 makes the condition true, so x1 can't stay at its cheapest value 0
		     // and the optimum is 1 + 0.5.
		     m.constraints.push_back(Linear("x0", GetRow({{0, 1}}, -3, Comparison::EQUAL)));
		     return m;
	     }},
	    {"all_different",
	     [] {
		     auto m = Box(3, 1, 3, {1, 2, 3}, false);
		     // The dearest column takes the smallest value: 3 * 1 + 2 * 2 + 1 * 3 + 0.5 = 10.5.
		     m.constraints.push_back(ConstraintInstance {"ad", "", ConstraintKind::ALL_DIFFERENT, {}, {0, 1, 2}});
		     return m;
	     }},
	    {"all_different without room",
	     [] {
		     auto m = Box(3, 1, 2, {1, 2, 3}, false);
		     // Three columns share the two values 1 and 2, so this case takes the infeasible
		     // branch.
		     m.constraints.push_back(ConstraintInstance {"ad", "", ConstraintKind::ALL_DIFFERENT, {}, {0, 1, 2}});
		     return m;
	     }},
	    {"sos1",
	     [] {
		     // The negative lower bound means a column can be nonzero on either side of zero. The
		     // best choice is x2 = 2 alone, for 6.5.
		     auto m = Box(3, -1, 2, {1, 2, 3}, true);
		     m.constraints.push_back(ConstraintInstance {"s", "", ConstraintKind::SOS1, {}, {0, 1, 2}});
		     return m;
	     }},
	    {"sos2 keeps neighbours in set order",
	     [] {
		     auto m = Box(4, 0, 2, {3, 1, 1, 3}, true);
		     // Columns 0 and 3 together would give 12.5 but stand at opposite ends of the set. The
		     // best allowed pairs, 0 with 2 or 1 with 3, give 8.5. Reading adjacency by column
		     // number would reach 8.5 too, with a pair that the feasibility check rejects.
		     m.constraints.push_back(ConstraintInstance {"s", "", ConstraintKind::SOS2, {}, {0, 2, 1, 3}});
		     return m;
	     }},
	};
	for (const auto &test_case : cases) {
		std::cout << "  case: " << test_case.name << "\n";
		CheckAgainstBruteForce(test_case.make());
	}
}

TEST(RandomMixedModelsMatchBruteForce) {
	// The fixed seed gives the same models on every run of one build, so a failing trial can be
	// repeated.
	std::mt19937 random(27);
	std::uniform_int_distribution<int> coefficient(-3, 3);
	// Drawn numbers are cast straight to Comparison, so 0 to 5 has to match the values of its six
	// members.
	std::uniform_int_distribution<int> pick_kind(0, 5);
	for (int trial = 0; trial < 60; trial++) {
		SolverModel model =
		    Box(3, -2, 2, {double(coefficient(random)), double(coefficient(random)), double(coefficient(random))},
		        trial % 2 == 0);
		for (int c = 0; c < 3; c++) {
			auto make_row = [&]() {
				std::vector<std::pair<int, double>> terms;
				for (int i = 0; i < 3; i++) {
					terms.emplace_back(i, coefficient(random));
				}
				return GetRow(terms, coefficient(random), static_cast<Comparison>(pick_kind(random)));
			};
			// Every third trial swaps its last row for an implication between two random rows.
			// Even trials maximize and odd ones minimize, so implications meet both directions.
			if (c == 2 && trial % 3 == 0) {
				model.constraints.push_back(
				    ConstraintInstance {"imp", "", ConstraintKind::IMPLIES, {make_row(), make_row()}, {}});
			} else {
				model.constraints.push_back(Linear("r" + std::to_string(c), make_row()));
			}
		}
		CheckAgainstBruteForce(model);
	}
}

TEST(LpOptimumDualsAndBasis) {
	// min 2x + 3y  s.t.  x + y >= 4 (demand), x <= 3 (cap); optimum x=3, y=1, objective 9 + 1 constant.
	SolverModel model;
	model.columns = {GetColumn("x", VariableKind::CONTINUOUS, 0, kInf),
	                 GetColumn("y", VariableKind::CONTINUOUS, 0, kInf)};
	model.constraints.push_back(Linear("demand", GetRow({{0, 1}, {1, 1}}, -4, Comparison::GREATER_EQUAL)));
	model.constraints.push_back(Linear("cap", GetRow({{0, 1}}, -3, Comparison::LESS_EQUAL)));
	model.objective = Objective {false, LinearExpression {{{0, 2}, {1, 3}}, 1}, {}};
	SolveResult result = Solve(model, SolveOptions {});
	CHECK_EQ(result.status, std::string("OPTIMAL"));
	CHECK(std::fabs(*result.objective - 10) < 1e-7);
	CHECK(std::fabs(result.solutions[0][0] - 3) < 1e-7 && std::fabs(result.solutions[0][1] - 1) < 1e-7);
	// One more unit of demand needs one more y, costing 3, since x is already at its cap.
	CHECK(result.duals[0] && std::fabs(*result.duals[0] - 3) < 1e-7);
	// One more unit of cap swaps a y for an x, changing the objective by 2 - 3 = -1. A dual is
	// thus the change in objective per unit of right-hand side, sign included.
	CHECK(result.duals[1] && std::fabs(*result.duals[1] + 1) < 1e-7);
	// y = 1 lies strictly between its bounds, so it has to be in the basis.
	CHECK_EQ(result.basis_statuses[1], std::string("BASIC"));
	CHECK(!result.mip_gap);
}

TEST(MipDualsComeFromTheFixedLp) {
	// x integer in [0, 10], y continuous: min x + 2y, x + y >= 2.5 -> x = 2.5? no: x=2, y=0.5 or x=3, y=0.
	SolverModel model;
	model.columns = {GetColumn("x", VariableKind::INTEGER, 0, 10), GetColumn("y", VariableKind::CONTINUOUS, 0, kInf)};
	model.constraints.push_back(Linear("need", GetRow({{0, 1}, {1, 1}}, -2.5, Comparison::GREATER_EQUAL)));
	model.objective = Objective {false, LinearExpression {{{0, 1}, {1, 2}}, 0}, {}};
	SolveResult result = Solve(model, SolveOptions {});
	CHECK_EQ(result.status, std::string("OPTIMAL"));
	// Both whole choices cost 3: 2 + 2 * 0.5 and 3 + 0.
	CHECK(std::fabs(*result.objective - 3) < 1e-7);
	CHECK(result.mip_gap.has_value());
	// With x fixed at 3 the row is slack: dual 0.
	CHECK(result.duals[0] && std::fabs(*result.duals[0]) < 1e-7);
}

TEST(StatusesInfeasibleUnboundedAndConflicts) {
	// The model has the same answer with continuous and integer columns, so both kinds of solve
	// must report the same status and conflict.
	for (bool integral : {false, true}) {
		VariableKind kind = integral ? VariableKind::INTEGER : VariableKind::CONTINUOUS;
		SolverModel model;
		model.columns = {GetColumn("x", kind, 0, kInf), GetColumn("y", kind, 0, kInf), GetColumn("z", kind, 0, kInf)};
		model.constraints.push_back(Linear("need", GetRow({{0, 1}, {1, 1}}, -5, Comparison::GREATER_EQUAL)));
		model.constraints.push_back(Linear("x_cap", GetRow({{0, 1}}, -1, Comparison::LESS_EQUAL)));
		model.constraints.push_back(Linear("y_cap", GetRow({{1, 1}}, -1, Comparison::LESS_EQUAL)));
		model.constraints.push_back(Linear("z_free", GetRow({{2, 1}}, -7, Comparison::LESS_EQUAL)));
		model.objective = Objective {false, LinearExpression {{{0, 1}}, 0}, {}};
		SolveResult plain = Solve(model, SolveOptions {});
		CHECK_EQ(plain.status, std::string("INFEASIBLE"));
		// A conflict is looked for only on request, so the default options must leave it unset.
		CHECK(!plain.objective && plain.solutions.empty() && !plain.conflict_found);
		SolveResult conflict = Solve(model, SolveOptions {true, 1, std::nullopt});
		CHECK(conflict.conflict_found);
		// One flag per constraint, in model order. The caps allow x + y at most 2 where 5 is
		// needed, and dropping any one of those three rows makes the model feasible; z_free plays
		// no part.
		CHECK(conflict.in_conflict == std::vector<bool>({true, true, true, false}));
	}
	SolverModel unbounded;
	unbounded.columns = {GetColumn("x", VariableKind::CONTINUOUS, 0, kInf)};
	unbounded.objective = Objective {true, LinearExpression {{{0, 1}}, 0}, {}};
	CHECK_EQ(Solve(unbounded, SolveOptions {}).status, std::string("UNBOUNDED"));
	// An integer column with no upper bound must give the same status as the continuous one.
	unbounded.columns[0].kind = VariableKind::INTEGER;
	CHECK_EQ(Solve(unbounded, SolveOptions {}).status, std::string("UNBOUNDED"));
}

TEST(SeveralSolutionsBestFirst) {
	struct Case {
		VariableKind kind;
		double upper;
		int limit;
		// Expected objective values, best first; their number is also the expected number of
		// solutions.
		std::vector<double> firsts;
		const char *status;
	};
	// min x0 + 2 x1 + 3 x2 with x0 + x1 + x2 = 1 over binaries / integers in [0, upper].
	std::vector<Case> cases = {
	    {VariableKind::BINARY, 1, 2, {1, 2}, "SOLUTION_LIMIT"},
	    {VariableKind::BINARY, 1, 5, {1, 2, 3}, "OPTIMAL"},
	    {VariableKind::INTEGER, 4, 3, {1, 2, 3}, "SOLUTION_LIMIT"},
	};
	for (const auto &test_case : cases) {
		SolverModel model;
		for (int i = 0; i < 3; i++) {
			model.columns.push_back(GetColumn("x" + std::to_string(i), test_case.kind, 0, test_case.upper));
		}
		model.constraints.push_back(Linear("one", GetRow({{0, 1}, {1, 1}, {2, 1}}, -1, Comparison::EQUAL)));
		model.objective = Objective {false, LinearExpression {{{0, 1}, {1, 2}, {2, 3}}, 0}, {}};
		// Exactly three points satisfy the row, costing 1, 2 and 3. A limit of 5 runs out of
		// points and ends OPTIMAL, while a limit of 3 is reached at the last point and reports
		// SOLUTION_LIMIT.
		SolveResult result = Solve(model, SolveOptions {false, test_case.limit, std::nullopt});
		CHECK_EQ(result.status, std::string(test_case.status));
		CHECK_EQ(result.solutions.size(), test_case.firsts.size());
		// Stopping at the shorter list keeps a wrong count from reading past either end.
		for (size_t s = 0; s < result.solutions.size() && s < test_case.firsts.size(); s++) {
			CHECK_EQ(Evaluate(model.objective->linear, result.solutions[s]), test_case.firsts[s]);
		}
	}
	// A continuous model has one optimum whatever the limit.
	SolverModel continuous;
	continuous.columns = {GetColumn("x", VariableKind::CONTINUOUS, 0, 1)};
	continuous.objective = Objective {false, LinearExpression {{{0, 1}}, 0}, {}};
	SolveResult one = Solve(continuous, SolveOptions {false, 3, std::nullopt});
	CHECK_EQ(one.status, std::string("OPTIMAL"));
	CHECK_EQ(one.solutions.size(), 1u);
}

TEST(ConvexQuadraticObjective) {
	// min (x - 1)^2 + (y - 2)^2 = x^2 - 2x + y^2 - 4y + 5, with x + y <= 2: x = 0.5, y = 1.5, objective 0.5.
	SolverModel model;
	model.columns = {GetColumn("x", VariableKind::CONTINUOUS, -kInf, kInf),
	                 GetColumn("y", VariableKind::CONTINUOUS, -kInf, kInf)};
	model.constraints.push_back(Linear("sum", GetRow({{0, 1}, {1, 1}}, -2, Comparison::LESS_EQUAL)));
	// A quadratic entry is two columns and the full coefficient of their product, so {0, 0, 1} is
	// x^2 and not half of it.
	model.objective = Objective {false, LinearExpression {{{0, -2}, {1, -4}}, 5}, {{0, 0, 1}, {1, 1, 1}}};
	SolveResult result = Solve(model, SolveOptions {});
	CHECK_EQ(result.status, std::string("OPTIMAL"));
	CHECK(std::fabs(*result.objective - 0.5) < 1e-6);
	CHECK(std::fabs(result.solutions[0][0] - 0.5) < 1e-5 && std::fabs(result.solutions[0][1] - 1.5) < 1e-5);
}

// Ranges too wide for a binary per value: the pairwise rows give the same optima as the hand-solved
// answers, keep every pair apart, and refuse a range the solver's tolerances cannot keep exact.
TEST(AllDifferentOverWideRanges) {
	struct Case {
		const char *name;
		double upper;
		bool maximize;
		bool tie_first_two;
		// Empty when the case must be infeasible.
		std::optional<double> expected;
	};
	// The largest cost pairs with the smallest value when minimizing and the largest when
	// maximizing: 2, 1, 0 gives 4.5, and 4998, 4999, 5000 gives 29996.5.
	std::vector<Case> cases = {
	    {"least values", 5000, false, false, 2 * 1 + 1 * 2 + 0 * 3 + 0.5},
	    {"greatest values", 5000, true, false, 4998 * 1 + 4999 * 2 + 5000 * 3 + 0.5},
	    {"a tie the set forbids", 5000, false, true, std::nullopt},
	    {"fifty thousand wide", 5e4, true, false, (5e4 - 2) * 1 + (5e4 - 1) * 2 + 5e4 * 3 + 0.5},
	};
	for (const auto &test_case : cases) {
		std::cout << "  case: " << test_case.name << "\n";
		SolverModel model = Box(3, 0, test_case.upper, {1, 2, 3}, test_case.maximize);
		model.constraints.push_back(ConstraintInstance {"ad", "", ConstraintKind::ALL_DIFFERENT, {}, {0, 1, 2}});
		if (test_case.tie_first_two) {
			// Demands x0 = x1, which the set forbids.
			model.constraints.push_back(Linear("tie", GetRow({{0, 1}, {1, -1}}, 0, Comparison::EQUAL)));
		}
		SolveResult result = Solve(model, SolveOptions {});
		if (!test_case.expected) {
			CHECK_EQ(result.status, std::string("INFEASIBLE"));
			continue;
		}
		CHECK_EQ(result.status, std::string("OPTIMAL"));
		// The solver's objective within its relative gap; the written (rounded) solution exactly.
		CHECK(result.objective && std::fabs(*result.objective - *test_case.expected) < 1e-8 * *test_case.expected);
		CHECK(!result.solutions.empty() && Feasible(model, result.solutions[0]));
		CHECK(!result.solutions.empty() &&
		      Evaluate(model.objective->linear, result.solutions[0]) == *test_case.expected);
	}
	// Ten times the accepted width, while the 50000 case above stays under it.
	SolverModel too_wide = Box(3, 0, 1e6, {1, 2, 3}, true);
	too_wide.constraints.push_back(ConstraintInstance {"ad", "", ConstraintKind::ALL_DIFFERENT, {}, {0, 1, 2}});
	CHECK_THROWS_WITH(Solve(too_wide, SolveOptions {}), ModelError,
	                  "Constraint 'ad': all_different over x0 needs a range of values no wider than 100000");
	// A double can't tell neighbouring integers apart at this size, and the bounds message, not
	// the width message, must come back.
	SolverModel beyond = Box(2, 0, 1e25, {1, 2}, false);
	beyond.constraints.push_back(ConstraintInstance {"ad", "", ConstraintKind::ALL_DIFFERENT, {}, {0, 1}});
	CHECK_THROWS_WITH(Solve(beyond, SolveOptions {}), ModelError, "Constraint 'ad': all_different needs bounds within");
}

TEST(ModelFaultsNameTheConstraintAndTerm) {
	// Column 0 is bounded but continuous and column 1 is integer but unbounded, so a case picks
	// the fault it meets by the column it uses.
	auto continuous = [] {
		SolverModel model;
		model.columns = {GetColumn("Variable_1", VariableKind::CONTINUOUS, 0, 5),
		                 GetColumn("Variable_2", VariableKind::INTEGER, -kInf, kInf)};
		model.objective = Objective {false, LinearExpression {{{0, 1}}, 0}, {}};
		return model;
	};
	struct Case {
		ConstraintInstance instance;
		const char *fragment;
	};
	// Strict rows and != rely on the row moving in whole steps, so a continuous term or a
	// coefficient of 0.5 is refused. Conditional rows and indicator binaries need finite bounds to
	// switch a row off or a value to zero.
	std::vector<Case> cases = {
	    {Linear("strict", GetRow({{0, 1}}, -1, Comparison::LESS)),
	     "Constraint 'strict': a strict comparison or != needs integer terms, but the term over Variable_1 is "
	     "continuous"},
	    {Linear("frac", GetRow({{1, 0.5}}, -1, Comparison::NOT_EQUAL)), "fractional coefficient"},
	    {ConstraintInstance {"imp",
	                         "k1",
	                         ConstraintKind::IMPLIES,
	                         {GetRow({{1, 1}}, -1, Comparison::EQUAL), GetRow({{1, 1}}, -3, Comparison::LESS_EQUAL)},
	                         {}},
	     "Constraint 'imp' (instance k1): a conditional row (big-M) needs finite bounds, but the variable Variable_2 "
	     "is unbounded"},
	    {ConstraintInstance {"ad", "", ConstraintKind::ALL_DIFFERENT, {}, {0, 1}},
	     "all_different needs integer variables"},
	    {ConstraintInstance {"ad", "", ConstraintKind::ALL_DIFFERENT, {}, {1}}, "Variable_2 is unbounded"},
	    {ConstraintInstance {"s", "", ConstraintKind::SOS2, {}, {0, 1}},
	     "sos2 (indicator binaries) needs finite bounds"},
	};
	for (const auto &test_case : cases) {
		SolverModel model = continuous();
		model.constraints.push_back(test_case.instance);
		CHECK_THROWS_WITH(Solve(model, SolveOptions {}), ModelError, test_case.fragment);
	}
	SolverModel product = continuous();
	// Adds the product of the continuous and the integer column; one integer factor is enough for
	// refusal.
	product.objective->quadratic.push_back({0, 1, 1.0});
	CHECK_THROWS_WITH(Solve(product, SolveOptions {}), ModelError,
	                  "Objective: a product of variables is only solved over continuous variables");
}

TEST(AStopAskedEndsTheSolveWithoutAResult) {
	struct Case {
		const char *name;
		int asked_from_call; // the call of stop_asked from which it answers true; 0: never
	};
	const std::vector<Case> cases = {{"asked at once", 1}, {"asked while running", 2}, {"never asked", 0}};
	for (const auto &test_case : cases) {
		// Six columns of ten values under one equality with uneven coefficients give the solver
		// some work. The second case depends on that: a solve that asked only once would finish
		// with a result.
		auto model = Box(6, 0, 9, {1, -2, 3, -1, 2, -3}, false);
		model.constraints.push_back(
		    Linear("split", GetRow({{0, 17}, {1, 23}, {2, 31}, {3, 41}, {4, 53}, {5, 61}}, -400, Comparison::EQUAL)));
		SolveOptions options;
		int calls = 0;
		options.stop_asked = [&calls, &test_case]() {
			calls++;
			// Once true it stays true on later calls, so the stop doesn't depend on being noticed
			// at one exact call.
			return test_case.asked_from_call > 0 && calls >= test_case.asked_from_call;
		};
		if (test_case.asked_from_call == 0) {
			SolveResult interruptible = Solve(model, options);
			SolveResult plain = Solve(model, SolveOptions {});
			CHECK_EQ(interruptible.status, plain.status);
			// Compared exactly: being asked, and always told no, must not alter the search result.
			CHECK(interruptible.objective == plain.objective);
			// Shows that the callback was consulted, without which the equal results would prove
			// nothing.
			CHECK(calls > 0);
		} else {
			CHECK_THROWS_WITH(Solve(model, options), SolveInterrupted, "vesk_solve_prescriptive was interrupted");
		}
	}
}

int main() {
	return vesk::testing::RunAll();
}
