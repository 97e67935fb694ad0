/*
 * Turns a solver model into flat arrays of columns, rows and costs. Formulate creates a Builder,
 * which copies the model's columns first, then writes the constraints one at a time, then the
 * objective. Comparisons become alternatives (ranges over a sum), which Enforce and AddRelaxed
 * write as plain rows or as big-M rows switched by added binaries; all_different and the ordered
 * sets write their own rows and binaries. Added columns go after the model's, so a model column
 * keeps its index throughout. What cannot be written exactly, such as a big-M row over an
 * unbounded variable, ends in a ModelError that names the constraint.
 */
#include "solver/formulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

namespace vesk::solver {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kIntegralTolerance = 1e-9;
// Integers up to 2^53 are exact in a double.
constexpr double kLargestExactInteger = 9007199254740992.0;
// Above this many value binaries an all_different set is written pairwise.
constexpr double kValueBinaryBudget = 4096;
// The solver takes a binary within 1e-6 of 0 or 1 as integral, which relaxes a big-M row by 1e-6 * M:
// M is kept to where that stays at 0.1. (A tighter integrality tolerance is no remedy: HiGHS then
// reports suboptimal points of such models as optimal.)
constexpr double kLargestBigM = 1e5;

// Seventeen significant digits tell any two doubles apart, so a bound in a message is the exact
// one used: 0.1 prints as 0.10000000000000001.
std::string Number(double value) {
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

// The tolerance is absolute: 2.9999999999 counts as 3, 2.999 does not.
bool IsIntegral(double value) {
	return std::fabs(value - std::round(value)) <= kIntegralTolerance;
}

std::string Describe(const ConstraintInstance &instance) {
	std::string text = "Constraint '" + instance.name + "'";
	if (!instance.key.empty()) {
		text += " (instance " + instance.key + ")";
	}
	return text;
}

// lower <= sum(terms) <= upper; one of the alternatives of a disjunction.
struct Alternative {
	std::vector<std::pair<int, double>> terms;
	// An infinite side means no limit on that side. An equality has both sides the same.
	double lower;
	double upper;
};

// sum(coefficient * column) + constant, each summand 0 or 1: how far a guarded row is switched off.
struct Relaxation {
	// The term {b, -1} with constant 1 reads 1 - b: zero at b = 1, where the row must hold, and
	// one at b = 0, where it is off. No terms and a zero constant mean the row always holds.
	std::vector<std::pair<int, double>> terms;
	double constant = 0;
};

class Builder {
public:
	Builder(const SolverModel &model, Formulation &out) : model_(model), out_(out) {
	}

	// Has to run before any constraint or the objective: terms carry model column indices, which
	// are used unchanged to index the formulation's bounds and costs.
	void AddModelColumns() {
		for (const auto &column : model_.columns) {
			bool integral = column.kind != VariableKind::CONTINUOUS;
			double lower = column.lower;
			double upper = column.upper;
			if (column.kind == VariableKind::BINARY) {
				lower = std::max(lower, 0.0);
				upper = std::min(upper, 1.0);
			}
			AddColumn(lower, upper, integral);
		}
		out_.model_columns = static_cast<int>(model_.columns.size());
	}

	void AddInstance(int index) {
		current_ = index;
		const auto &instance = model_.constraints[index];
		switch (instance.kind) {
		case ConstraintKind::LINEAR:
			Enforce(Normalize(instance.rows.at(0)), Relaxation {});
			break;
		case ConstraintKind::IMPLIES: {
			// The indicator is forced to 1 when the condition (row 0) holds, because at 0 the
			// negated condition is enforced. At 1 the consequence (row 1) is enforced. When the
			// condition fails, the indicator may take either value, so the consequence is left
			// free.
			int indicator = AddColumn(0, 1, true);
			Enforce(Normalize(instance.rows.at(1)), Relaxation {{{indicator, -1.0}}, 1.0});
			Enforce(Negate(instance.rows.at(0)), Relaxation {{{indicator, 1.0}}, 0.0});
			break;
		}
		case ConstraintKind::ALL_DIFFERENT:
			AddAllDifferent(instance);
			break;
		case ConstraintKind::SOS1:
		case ConstraintKind::SOS2:
			AddSpecialOrderedSet(instance);
			break;
		}
		// Only a linear constraint written as one plain row can be matched to that row, which is
		// then the last one added. A != split in two, or one that needs no row at all, keeps the
		// -1 set by Formulate.
		if (instance.kind == ConstraintKind::LINEAR && rows_of_current_ == 1 && single_unrelaxed_) {
			out_.instance_row[index] = static_cast<int>(out_.row_lower.size()) - 1;
		}
		// Both are per-constraint state, reset here so that the next instance starts afresh.
		rows_of_current_ = 0;
		single_unrelaxed_ = true;
	}

	void AddObjective() {
		if (!model_.objective) {
			return;
		}
		const auto &objective = *model_.objective;
		out_.maximize = objective.maximize;
		out_.offset = objective.linear.constant;
		for (const auto &[column, coefficient] : objective.linear.terms) {
			// Added up, not assigned, so a column listed in several terms gets the sum of its
			// coefficients.
			out_.cost[column] += coefficient;
		}
		if (objective.quadratic.empty()) {
			return;
		}
		// Every model column is checked, not just those in a product: one integer variable
		// anywhere in the model refuses a quadratic objective.
		for (const auto &column : model_.columns) {
			if (column.kind != VariableKind::CONTINUOUS) {
				throw ModelError("Objective: a product of variables is only solved over continuous variables, but " +
				                 column.variable + " is " + (column.kind == VariableKind::BINARY ? "binary" : "integer"));
			}
		}
		out_.quadratic = objective.quadratic;
	}

private:
	// The arrays grow together, so the returned index is valid in each of them. Callers keep it as
	// the handle of an added binary.
	int AddColumn(double lower, double upper, bool integral) {
		out_.column_lower.push_back(lower);
		out_.column_upper.push_back(upper);
		out_.cost.push_back(0);
		out_.integer.push_back(integral);
		return static_cast<int>(out_.column_lower.size()) - 1;
	}

	void AddRow(std::vector<std::pair<int, double>> entries, double lower, double upper) {
		out_.row_entries.push_back(std::move(entries));
		out_.row_lower.push_back(lower);
		out_.row_upper.push_back(upper);
		out_.row_instance.push_back(current_);
		rows_of_current_++;
	}

	// Only model columns have a name; an index of an added binary is out of range here and makes
	// at() throw.
	const std::string &ColumnName(int column) const {
		return model_.columns.at(column).variable;
	}

	bool ColumnIntegral(int column) const {
		return out_.integer.at(column);
	}

	// The row's terms are integral at every integer point: integer columns, integer coefficients.
	void RequireIntegral(const Row &row) const {
		for (const auto &[column, coefficient] : row.expression.terms) {
			if (!ColumnIntegral(column)) {
				throw ModelError(Describe(model_.constraints[current_]) +
				                 ": a strict comparison or != needs integer terms, but the term over " +
				                 ColumnName(column) + " is continuous");
			}
			if (!IsIntegral(coefficient)) {
				throw ModelError(Describe(model_.constraints[current_]) +
				                 ": a strict comparison or != needs integer terms, but the term over " +
				                 ColumnName(column) + " has the fractional coefficient " + std::to_string(coefficient));
			}
		}
	}

	// The row as one or more alternatives, strict comparisons shifted to integer bounds.
	std::vector<Alternative> Normalize(const Row &row) const {
		return NormalizeAs(row, row.comparison);
	}

	std::vector<Alternative> NormalizeAs(const Row &row, Comparison comparison) const {
		const auto &terms = row.expression.terms;
		// A row compares its whole expression with zero, so the constant moves to the other side:
		// x - 7 <= 0 becomes x <= 7.
		double bound = -row.expression.constant;
		switch (comparison) {
		case Comparison::LESS_EQUAL:
			return {{terms, -kInfinity, bound}};
		case Comparison::GREATER_EQUAL:
			return {{terms, bound, kInfinity}};
		case Comparison::EQUAL:
			return {{terms, bound, bound}};
		case Comparison::LESS:
			RequireIntegral(row);
			// The largest integer strictly below the bound: 5 gives ceil(4.999999999) - 1 = 4, and
			// 4.5 also gives 4. The tolerance keeps a bound of 5.0000000001 from being rounded up
			// to 6, which would let 5 through.
			return {{terms, -kInfinity, std::ceil(bound - kIntegralTolerance) - 1}};
		case Comparison::GREATER:
			RequireIntegral(row);
			return {{terms, std::floor(bound + kIntegralTolerance) + 1, kInfinity}};
		case Comparison::NOT_EQUAL:
			RequireIntegral(row);
			// Integer terms never add up to a bound such as 2.5, so the row excludes nothing. A
			// bound of 3 gives two alternatives, at most 2 or at least 4.
			if (!IsIntegral(bound)) {
				return {{terms, -kInfinity, kInfinity}};
			}
			return {{terms, -kInfinity, std::round(bound) - 1}, {terms, std::round(bound) + 1, kInfinity}};
		}
		return {};
	}

	// The negation of <=, >= or == is a strict comparison or a !=, so a condition of those kinds
	// needs integer terms even though the same row as a plain constraint does not.
	std::vector<Alternative> Negate(const Row &row) const {
		switch (row.comparison) {
		case Comparison::LESS_EQUAL:
			return NormalizeAs(row, Comparison::GREATER);
		case Comparison::GREATER_EQUAL:
			return NormalizeAs(row, Comparison::LESS);
		case Comparison::EQUAL:
			return NormalizeAs(row, Comparison::NOT_EQUAL);
		case Comparison::LESS:
			return NormalizeAs(row, Comparison::GREATER_EQUAL);
		case Comparison::GREATER:
			return NormalizeAs(row, Comparison::LESS_EQUAL);
		case Comparison::NOT_EQUAL:
			return NormalizeAs(row, Comparison::EQUAL);
		}
		return {};
	}

	// The least and greatest value the sum can take within the column bounds, each term taken on
	// its own. For 2x - y with x in [0, 3] and y in [1, 4] it is [-4, 5].
	std::pair<double, double> ActivityBounds(const std::vector<std::pair<int, double>> &terms) const {
		double lowest = 0;
		double highest = 0;
		for (const auto &[column, coefficient] : terms) {
			double a = coefficient * out_.column_lower[column];
			double b = coefficient * out_.column_upper[column];
			// Zero times an infinite bound is NaN and would spoil both sums.
			if (coefficient == 0) {
				continue;
			}
			lowest += std::min(a, b);
			highest += std::max(a, b);
		}
		return {lowest, highest};
	}

	[[noreturn]] void Unbounded(const std::vector<std::pair<int, double>> &terms, const char *what) const {
		for (const auto &[column, coefficient] : terms) {
			if (coefficient != 0 && (std::isinf(out_.column_lower[column]) || std::isinf(out_.column_upper[column]))) {
				throw ModelError(Describe(model_.constraints[current_]) + ": " + what +
				                 " needs finite bounds, but the variable " + ColumnName(column) + " is unbounded");
			}
		}
		// Reached when no single column is unbounded but the sum itself overflowed to infinity.
		throw ModelError(Describe(model_.constraints[current_]) + ": " + what + " needs finite bounds");
	}

	void RefuseLargeBigM(const std::vector<std::pair<int, double>> &terms, double big_m) const {
		if (big_m <= kLargestBigM) {
			return;
		}
		std::string culprit;
		double widest = -1;
		for (const auto &[column, coefficient] : terms) {
			double width = std::fabs(coefficient) * (out_.column_upper[column] - out_.column_lower[column]);
			// The variable whose term spans the widest range adds most to M, so it is the one to
			// name. The index test keeps ColumnName to columns that have a name.
			if (column < out_.model_columns && width > widest) {
				widest = width;
				culprit = " (the variable " + ColumnName(column) + " has the bounds [" +
				          Number(out_.column_lower[column]) + ", " + Number(out_.column_upper[column]) + "])";
			}
		}
		throw ModelError(
		    Describe(model_.constraints[current_]) + ": a conditional row (big-M) would need M = " + Number(big_m) +
		    ", beyond what the solver can hold exactly" + culprit + "; give its variables tighter bounds.");
	}

	// Adds `alternative`, switched off (any value allowed) while `relaxation` is positive.
	void AddRelaxed(const Alternative &alternative, const Relaxation &relaxation) {
		if (relaxation.terms.empty() && relaxation.constant == 0) {
			// A row without a limit on either side, as from a != that can never be violated, is
			// left out.
			if (!std::isinf(alternative.lower) || !std::isinf(alternative.upper)) {
				AddRow(alternative.terms, alternative.lower, alternative.upper);
			}
			return;
		}
		single_unrelaxed_ = false;
		auto [lowest, highest] = ActivityBounds(alternative.terms);
		// A side that the column bounds already guarantee needs no row. Otherwise M is the
		// furthest the sum can overshoot, the smallest value that frees the row completely.
		if (!std::isinf(alternative.upper) && highest > alternative.upper) {
			if (std::isinf(highest)) {
				Unbounded(alternative.terms, "a conditional row (big-M)");
			}
			double big_m = highest - alternative.upper;
			RefuseLargeBigM(alternative.terms, big_m);
			auto entries = alternative.terms;
			for (const auto &[column, coefficient] : relaxation.terms) {
				entries.emplace_back(column, -big_m * coefficient);
			}
			// The row says terms <= upper + M * relaxation, with the relaxation's columns moved to
			// the left. For x in [0, 10], x <= 4 and relaxation 1 - b, M is 6 and the row is x +
			// 6b <= 10: b = 1 gives x <= 4, b = 0 gives x <= 10.
			AddRow(std::move(entries), -kInfinity, alternative.upper + big_m * relaxation.constant);
		}
		if (!std::isinf(alternative.lower) && lowest < alternative.lower) {
			if (std::isinf(lowest)) {
				Unbounded(alternative.terms, "a conditional row (big-M)");
			}
			double big_m = alternative.lower - lowest;
			RefuseLargeBigM(alternative.terms, big_m);
			auto entries = alternative.terms;
			for (const auto &[column, coefficient] : relaxation.terms) {
				entries.emplace_back(column, big_m * coefficient);
			}
			// The mirror image, terms >= lower - M * relaxation. For x in [0, 10], x >= 3 and
			// relaxation 1 - b, M is 3 and the row is x - 3b >= 0.
			AddRow(std::move(entries), alternative.lower - big_m * relaxation.constant, kInfinity);
		}
	}

	// At least one alternative holds while `relaxation` is zero.
	void Enforce(const std::vector<Alternative> &alternatives, const Relaxation &relaxation) {
		if (alternatives.size() == 1) {
			AddRelaxed(alternatives[0], relaxation);
			return;
		}
		single_unrelaxed_ = false;
		std::vector<std::pair<int, double>> choice;
		std::vector<int> selectors;
		for (size_t i = 0; i < alternatives.size(); i++) {
			selectors.push_back(AddColumn(0, 1, true));
			choice.emplace_back(selectors.back(), 1.0);
		}
		// This row is not relaxed itself. When the outer relaxation is on, a selector can still be
		// 1 at no cost, since its alternative is switched off anyway.
		AddRow(choice, 1, kInfinity);
		for (size_t i = 0; i < alternatives.size(); i++) {
			// The outer relaxation and 1 - selector are added, so an alternative binds only when
			// the outer one is zero and its selector is 1. For x != 3 over [0, 10] the rows are x
			// + 8s <= 10 and x - 4t >= 0, with s + t >= 1.
			Relaxation switched = relaxation;
			switched.terms.emplace_back(selectors[i], -1.0);
			switched.constant += 1.0;
			AddRelaxed(alternatives[i], switched);
		}
	}

	void RequireBounded(int column, const char *what) const {
		if (std::isinf(out_.column_lower[column]) || std::isinf(out_.column_upper[column])) {
			throw ModelError(Describe(model_.constraints[current_]) + ": " + what +
			                 " needs finite bounds, but the variable " + ColumnName(column) + " is unbounded");
		}
	}

	// The integer range of a column of an all_different set; refused when it is not a range of exact integers.
	std::pair<double, double> IntegerRange(const ConstraintInstance &instance, int column) const {
		if (!ColumnIntegral(column)) {
			throw ModelError(Describe(instance) + ": all_different needs integer variables, but " + ColumnName(column) +
			                 " is continuous");
		}
		RequireBounded(column, "all_different");
		// Bounds are rounded inwards, since only integers can be taken: [0.5, 3.7] gives 1 to 3.
		// The tolerance keeps an integer that a bound misses by rounding error.
		double lowest = std::ceil(out_.column_lower[column] - kIntegralTolerance);
		double highest = std::floor(out_.column_upper[column] + kIntegralTolerance);
		if (std::fabs(lowest) > kLargestExactInteger || std::fabs(highest) > kLargestExactInteger) {
			throw ModelError(Describe(instance) + ": all_different needs bounds within +-" +
			                 std::to_string(static_cast<long long>(kLargestExactInteger)) + ", but the variable " +
			                 ColumnName(column) + " has the bounds [" + Number(out_.column_lower[column]) + ", " +
			                 Number(out_.column_upper[column]) + "]");
		}
		return {lowest, highest};
	}

	// Pairwise different values. Over a narrow range, one binary per value and column (a tight
	// formulation); over a wide one, per pair of columns one binary choosing which is smaller, with
	// big-M rows, so that the size does not grow with the width of the range.
	void AddAllDifferent(const ConstraintInstance &instance) {
		single_unrelaxed_ = false;
		std::vector<std::pair<double, double>> ranges;
		double values = 0;
		for (int column : instance.columns) {
			ranges.push_back(IntegerRange(instance, column));
			values += ranges.back().second - ranges.back().first + 1;
		}
		const double count = static_cast<double>(instance.columns.size());
		// The sum of the range widths is the number of binaries the value form would add. Ten
		// columns over 1 to 100 need 1000 and use it; over 1 to 1000 they need 10000 and go
		// pairwise, with at most 45 binaries. The second limit grows with the square of the count,
		// as the number of pairs does.
		if (values <= std::max(kValueBinaryBudget, 4 * count * count)) {
			AddAllDifferentByValues(instance, ranges);
		} else {
			AddAllDifferentByPairs(instance, ranges);
		}
	}

	void AddAllDifferentByValues(const ConstraintInstance &instance,
	                             const std::vector<std::pair<double, double>> &ranges) {
		std::map<long long, std::vector<std::pair<int, double>>> by_value;
		for (size_t i = 0; i < instance.columns.size(); i++) {
			int column = instance.columns[i];
			auto lowest = static_cast<long long>(ranges[i].first);
			auto highest = static_cast<long long>(ranges[i].second);
			std::vector<std::pair<int, double>> one_value;
			std::vector<std::pair<int, double>> value_link {{column, -1.0}};
			for (long long value = lowest; value <= highest; value++) {
				int binary = AddColumn(0, 1, true);
				one_value.emplace_back(binary, 1.0);
				value_link.emplace_back(binary, static_cast<double>(value));
				by_value[value].emplace_back(binary, 1.0);
			}
			// Exactly one value is chosen, and the link row makes the column equal to it: -x +
			// sum(value * binary) = 0. A column with no integer between its bounds gets an empty
			// row that must equal 1, which makes the model infeasible.
			AddRow(std::move(one_value), 1, 1);
			AddRow(std::move(value_link), 0, 0);
		}
		for (auto &[value, binaries] : by_value) {
			// A value that only one column can take cannot clash, so it needs no row.
			if (binaries.size() > 1) {
				AddRow(std::move(binaries), -kInfinity, 1);
			}
		}
	}

	// x_i - x_j >= 1 when b = 1, x_j - x_i >= 1 when b = 0; pairs whose ranges do not meet need nothing.
	void AddAllDifferentByPairs(const ConstraintInstance &instance,
	                            const std::vector<std::pair<double, double>> &ranges) {
		for (size_t i = 0; i < instance.columns.size(); i++) {
			for (size_t j = i + 1; j < instance.columns.size(); j++) {
				const auto &[low_i, high_i] = ranges[i];
				const auto &[low_j, high_j] = ranges[j];
				// Ranges that do not meet already keep the two columns apart.
				if (high_i < low_j || high_j < low_i) {
					continue;
				}
				int a = instance.columns[i];
				int b = instance.columns[j];
				// x_a - x_b >= 1 - M_ab (1 - order), M_ab = 1 - (low_a - high_b)
				double m_ab = 1 - (low_i - high_j);
				// x_b - x_a >= 1 - M_ba order, M_ba = 1 - (low_b - high_a)
				double m_ba = 1 - (low_j - high_i);
				if (std::max(m_ab, m_ba) > kLargestBigM) {
					throw ModelError(Describe(instance) + ": all_different over " + ColumnName(a) +
					                 " needs a range of values no wider than " + Number(kLargestBigM) +
					                 " to be solved exactly, but it spans [" + Number(std::min(low_i, low_j)) + ", " +
					                 Number(std::max(high_i, high_j)) + "]; give the variable tighter bounds.");
				}
				int order = AddColumn(0, 1, true);
				// With both ranges 1 to 5000, both M are 5000. At order = 1 this row reads a - b
				// >= 1; at order = 0 it reads a - b >= -4999, which always holds.
				AddRow({{a, 1.0}, {b, -1.0}, {order, -m_ab}}, 1 - m_ab, kInfinity);
				AddRow({{b, 1.0}, {a, -1.0}, {order, m_ba}}, 1, kInfinity);
			}
		}
	}

	// x_i is zero unless its indicator is on: lower_i * b <= x_i <= upper_i * b.
	void LinkToIndicator(int column, const std::vector<std::pair<int, double>> &indicator) {
		double lower = out_.column_lower[column];
		double upper = out_.column_upper[column];
		// With an upper bound of zero or less the column's own bound already keeps it from being
		// positive. For x in [-2, 5] the rows are x - 5b <= 0 and x + 2b >= 0, which leave only 0
		// at b = 0.
		if (upper > 0) {
			std::vector<std::pair<int, double>> entries {{column, 1.0}};
			for (const auto &[binary, coefficient] : indicator) {
				entries.emplace_back(binary, -upper * coefficient);
			}
			AddRow(std::move(entries), -kInfinity, 0);
		}
		if (lower < 0) {
			std::vector<std::pair<int, double>> entries {{column, 1.0}};
			for (const auto &[binary, coefficient] : indicator) {
				entries.emplace_back(binary, -lower * coefficient);
			}
			AddRow(std::move(entries), 0, kInfinity);
		}
	}

	void AddSpecialOrderedSet(const ConstraintInstance &instance) {
		single_unrelaxed_ = false;
		const char *what = instance.kind == ConstraintKind::SOS1 ? "sos1 (indicator binaries)" : "sos2 (indicator binaries)";
		// The bounds serve as the coefficients of the link rows, so an infinite one is refused,
		// even for a set too small to need rows.
		for (int column : instance.columns) {
			RequireBounded(column, what);
		}
		size_t count = instance.columns.size();
		if (instance.kind == ConstraintKind::SOS1) {
			if (count < 2) {
				return;
			}
			std::vector<std::pair<int, double>> at_most_one;
			for (int column : instance.columns) {
				int binary = AddColumn(0, 1, true);
				at_most_one.emplace_back(binary, 1.0);
				LinkToIndicator(column, {{binary, 1.0}});
			}
			AddRow(std::move(at_most_one), -kInfinity, 1);
			return;
		}
		// Two neighbours may both be non-zero, so a set of one or two columns restricts nothing.
		if (count < 3) {
			return;
		}
		// One binary per segment between neighbours; x_i may be non-zero only on a chosen segment.
		std::vector<int> segments;
		std::vector<std::pair<int, double>> one_segment;
		for (size_t i = 0; i + 1 < count; i++) {
			segments.push_back(AddColumn(0, 1, true));
			one_segment.emplace_back(segments.back(), 1.0);
		}
		AddRow(std::move(one_segment), -kInfinity, 1);
		// Column i lies on the segments i - 1 and i, the end columns on one only. At most one
		// segment is chosen, so the sum used as indicator is 0 or 1. With four columns, choosing
		// the middle segment leaves only the second and third free to be non-zero.
		for (size_t i = 0; i < count; i++) {
			std::vector<std::pair<int, double>> indicator;
			if (i > 0) {
				indicator.emplace_back(segments[i - 1], 1.0);
			}
			if (i + 1 < count) {
				indicator.emplace_back(segments[i], 1.0);
			}
			LinkToIndicator(instance.columns[i], indicator);
		}
	}

	const SolverModel &model_;
	Formulation &out_;
	// The constraint being written: AddRow records it as the owner of each row, and error messages
	// take their name from it.
	int current_ = -1;
	int rows_of_current_ = 0;
	// Cleared as soon as a constraint uses a switched row, a choice between alternatives or a set.
	bool single_unrelaxed_ = true;
};

} // namespace

// Added binaries count too, so a model of continuous variables with an implication has integers.
bool Formulation::HasIntegers() const {
	return std::find(integer.begin(), integer.end(), true) != integer.end();
}

// With `active` given, it needs one entry per constraint. A constraint switched off writes no
// rows, but indices still refer to the model's full list, so instance_row and row_instance keep
// their meaning.
Formulation Formulate(const SolverModel &model, const std::vector<bool> *active) {
	Formulation out;
	out.instance_row.assign(model.constraints.size(), -1);
	Builder builder(model, out);
	builder.AddModelColumns();
	for (size_t i = 0; i < model.constraints.size(); i++) {
		if (active == nullptr || (*active)[i]) {
			builder.AddInstance(static_cast<int>(i));
		}
	}
	builder.AddObjective();
	return out;
}

} // namespace vesk::solver
