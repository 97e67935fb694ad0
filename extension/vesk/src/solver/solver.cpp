/*
 * Solves a model with HiGHS and reads back its values, duals and basis statuses, an infeasible
 * subset, or several solutions. Solve starts one Deadline that the HiGHS runs of the call share,
 * so the time limit and a stop request span them together. The model becomes a Formulation, is
 * loaded and run, and the status picks the path: a conflict search for an infeasible model,
 * sensitivity for an LP, a second LP with fixed integers for an optimal MIP, then repeated runs
 * under a growing set of cuts when more solutions are wanted. Options are set after loading and
 * right before a run, since the time limit is what is left at that moment.
 */
#include "solver/solver.hpp"

#include "solver/formulation.hpp"

#include "Highs.h"

#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <map>

namespace vesk::solver {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The no-good cut of a general integer column is a big-M row over its range: kept exact as in formulation.cpp.
constexpr double kLargestNoGoodRange = 1e5;

using Clock = std::chrono::steady_clock;

// The time left of a solve, and the gaps at which its MIP runs stop.
class Deadline {
public:
	// The clock starts here, so building the rows counts against the limit as well as solving
	// them.
	explicit Deadline(const SolveOptions &options)
	    : start_(Clock::now()), seconds_(options.time_limit_sec), stop_asked_(options.stop_asked),
	      mip_rel_gap(options.mip_rel_gap), mip_abs_gap(options.mip_abs_gap) {
	}
	bool Interruptible() const {
		return static_cast<bool>(stop_asked_);
	}
	// Whether the solve was asked to stop; once asked, always.
	bool StopAsked() {
		// Once the caller's function has answered true it is not called again, so a later false
		// cannot revive the solve.
		if (!stopped_ && stop_asked_ && stop_asked_()) {
			stopped_ = true;
		}
		return stopped_;
	}
	// Throws SolveInterrupted once the solve was asked to stop.
	void ThrowIfStopped() {
		if (StopAsked()) {
			throw SolveInterrupted();
		}
	}
	std::optional<double> Remaining() const {
		if (!seconds_) {
			return std::nullopt;
		}
		return std::max(0.0, *seconds_ - Elapsed());
	}
	bool Expired() const {
		// Reads the remembered answer and does not ask the caller; a stop shows here once a HiGHS
		// callback has noticed it.
		return stopped_ || (seconds_ && Elapsed() >= *seconds_);
	}
	double Elapsed() const {
		return std::chrono::duration<double>(Clock::now() - start_).count();
	}

private:
	Clock::time_point start_;
	std::optional<double> seconds_;
	std::function<bool()> stop_asked_;
	bool stopped_ = false;

public:
	const double mip_rel_gap;
	const double mip_abs_gap;
};

// Prepares `highs` for its next run. It has to be called anew before a rerun, as it turns what is
// left of the deadline into the HiGHS time limit. The callback keeps a pointer to the deadline,
// which must therefore outlive the run.
void SetQuiet(Highs &highs, const Deadline &deadline, bool presolve) {
	if (deadline.Interruptible()) {
		// HiGHS asks at its interrupt points of the simplex, the interior point and the branch and bound.
		Deadline *asked = const_cast<Deadline *>(&deadline);
		// StopAsked writes `stopped_`, hence the cast above; that is defined because the object
		// behind the reference is the non-const one Solve creates.
		highs.setCallback([asked](int, const std::string &, const HighsCallbackOutput *, HighsCallbackInput *in,
		                          void *) {
			if (in != nullptr && asked->StopAsked()) {
				in->user_interrupt = true;
			}
		});
		highs.startCallback(kCallbackSimplexInterrupt);
		highs.startCallback(kCallbackIpmInterrupt);
		highs.startCallback(kCallbackMipInterrupt);
	}
	highs.setOptionValue("output_flag", false);
	highs.setOptionValue("presolve", presolve ? "choose" : "off");
	highs.setOptionValue("mip_rel_gap", deadline.mip_rel_gap);
	highs.setOptionValue("mip_abs_gap", deadline.mip_abs_gap);
	if (auto remaining = deadline.Remaining()) {
		// A deadline already passed still gives a limit of one millisecond, so the run ends by
		// HiGHS's own time limit status.
		highs.setOptionValue("time_limit", std::max(*remaining, 1e-3));
	}
}

// Loads `formulation` into `highs`; `relax` drops integrality.
void Load(Highs &highs, const Formulation &formulation, bool relax) {
	highs.setOptionValue("output_flag", false);
	HighsInt columns = static_cast<HighsInt>(formulation.column_lower.size());
	HighsInt rows = static_cast<HighsInt>(formulation.row_lower.size());
	std::vector<HighsInt> start;
	std::vector<HighsInt> index;
	std::vector<double> value;
	start.reserve(rows + 1);
	for (const auto &entries : formulation.row_entries) {
		// Each row records where its entries begin: rows of 2 and 1 entries give 0 and 2, and the
		// push after the loop closes the list with 3.
		start.push_back(static_cast<HighsInt>(index.size()));
		for (const auto &[column, coefficient] : entries) {
			index.push_back(column);
			value.push_back(coefficient);
		}
	}
	start.push_back(static_cast<HighsInt>(index.size()));
	std::vector<HighsInt> integrality;
	// Left empty for a relaxed or purely continuous model. The null pointer passed for it below
	// makes HiGHS solve an LP, which is what yields duals.
	if (!relax && formulation.HasIntegers()) {
		for (bool integral : formulation.integer) {
			integrality.push_back(integral ? 1 : 0);
		}
	}
	HighsInt sense = formulation.maximize ? static_cast<HighsInt>(ObjSense::kMaximize)
	                                      : static_cast<HighsInt>(ObjSense::kMinimize);
	HighsStatus status = highs.passModel(columns, rows, static_cast<HighsInt>(index.size()),
	                                     static_cast<HighsInt>(MatrixFormat::kRowwise), sense, formulation.offset,
	                                     formulation.cost.data(), formulation.column_lower.data(),
	                                     formulation.column_upper.data(), formulation.row_lower.data(),
	                                     formulation.row_upper.data(), start.data(), index.data(), value.data(),
	                                     integrality.empty() ? nullptr : integrality.data());
	if (status == HighsStatus::kError) {
		throw ModelError("The solver refused the problem's rows (a NaN or infinite coefficient?)");
	}
	if (formulation.quadratic.empty()) {
		return;
	}
	// Lower triangle, column-wise: the objective is c'x + 1/2 x'Qx.
	std::map<std::pair<HighsInt, HighsInt>, double> entries;
	for (const auto &term : formulation.quadratic) {
		HighsInt a = std::min(term.column_a, term.column_b);
		HighsInt b = std::max(term.column_a, term.column_b);
		// Because of the factor 1/2, a square needs twice its coefficient: 3x² is stored as 6. A
		// product of two different columns keeps its coefficient, since Q holds it on both sides
		// of the diagonal and only one is stored: 3xy is stored as 3. Terms over the same pair add
		// up.
		entries[{a, b}] += a == b ? 2 * term.coefficient : term.coefficient;
	}
	// The map is ordered by column and then row, so entries arrive column by column and columns
	// without any repeat the current position. With 3 columns and entries (0,0), (0,2), (2,2) the
	// starts become 0, 2, 2, 3.
	std::vector<HighsInt> q_start(columns + 1, 0);
	std::vector<HighsInt> q_index;
	std::vector<double> q_value;
	HighsInt column = 0;
	for (const auto &[position, coefficient] : entries) {
		while (column < position.first) {
			q_start[++column] = static_cast<HighsInt>(q_index.size());
		}
		q_index.push_back(position.second);
		q_value.push_back(coefficient);
	}
	while (column < columns) {
		q_start[++column] = static_cast<HighsInt>(q_index.size());
	}
	if (highs.passHessian(columns, static_cast<HighsInt>(q_index.size()), static_cast<HighsInt>(HessianFormat::kTriangular),
	                      q_start.data(), q_index.data(), q_value.data()) == HighsStatus::kError) {
		throw ModelError("Objective: the solver refused the products of variables");
	}
}

// A run interrupted by a stop request falls to ERROR here, but Solve throws before its caller
// could see that text.
std::string StatusText(HighsModelStatus status) {
	switch (status) {
	case HighsModelStatus::kOptimal:
	case HighsModelStatus::kModelEmpty:
		return "OPTIMAL";
	case HighsModelStatus::kInfeasible:
		return "INFEASIBLE";
	case HighsModelStatus::kUnbounded:
		return "UNBOUNDED";
	case HighsModelStatus::kTimeLimit:
		return "TIME_LIMIT";
	default:
		return "ERROR";
	}
}

// True also for a run cut short by its limit, when it had already found a feasible point.
bool HasPrimal(const Highs &highs) {
	return highs.getInfo().primal_solution_status == kSolutionStatusFeasible;
}

// Runs `highs` and settles an "infeasible or unbounded" answer.
HighsModelStatus Run(Highs &highs, const Formulation &formulation, const Deadline &deadline) {
	SetQuiet(highs, deadline, true);
	HighsStatus ran = highs.run();
	HighsModelStatus status = highs.getModelStatus();
	// With products in the objective, an error under one of these statuses is reported as a
	// convexity fault, naming the direction the objective needs.
	if (ran == HighsStatus::kError && !formulation.quadratic.empty() &&
	    (status == HighsModelStatus::kNotset || status == HighsModelStatus::kSolveError ||
	     status == HighsModelStatus::kModelError)) {
		throw ModelError(std::string("Objective: its products of variables are not convex (") +
		                 (formulation.maximize ? "a maximised objective must be concave" : "a minimised objective must be convex") +
		                 "), and the solver only solves convex quadratic objectives.");
	}
	if (ran == HighsStatus::kError && status == HighsModelStatus::kNotset) {
		return HighsModelStatus::kSolveError;
	}
	if (status != HighsModelStatus::kUnboundedOrInfeasible) {
		return status;
	}
	// Presolve can prove that a model is infeasible or unbounded without telling which. The second
	// run leaves it off so that the solver itself has to decide.
	SetQuiet(highs, deadline, false);
	highs.run();
	status = highs.getModelStatus();
	if (status != HighsModelStatus::kUnboundedOrInfeasible) {
		return status;
	}
	// Still undecided: the rows alone answer feasibility.
	Formulation feasibility = formulation;
	// Without an objective nothing can be unbounded, so this copy is either infeasible or has an
	// optimal point. In the second case the rows can be met, which leaves unbounded as the answer
	// for the original.
	std::fill(feasibility.cost.begin(), feasibility.cost.end(), 0.0);
	feasibility.quadratic.clear();
	Highs check;
	Load(check, feasibility, false);
	SetQuiet(check, deadline, true);
	check.run();
	if (check.getModelStatus() == HighsModelStatus::kInfeasible) {
		return HighsModelStatus::kInfeasible;
	}
	if (check.getModelStatus() == HighsModelStatus::kOptimal) {
		return HighsModelStatus::kUnbounded;
	}
	// Neither was proved, for example because time ran out, so the status of this check stands for
	// the whole run.
	return check.getModelStatus();
}

// The values of the model's own columns. These come first in a formulation and helper columns
// follow them, so cutting at `model_columns` drops the helpers. Integer columns are rounded
// because HiGHS accepts values within a tolerance of an integer.
std::vector<double> ModelValues(const Highs &highs, const Formulation &formulation) {
	const auto &values = highs.getSolution().col_value;
	std::vector<double> out(values.begin(), values.begin() + formulation.model_columns);
	for (int i = 0; i < formulation.model_columns; i++) {
		if (formulation.integer[i]) {
			out[i] = std::round(out[i]);
		}
		if (out[i] == 0) {
			out[i] = 0; // no negative zero
		}
	}
	return out;
}

std::string BasisText(HighsBasisStatus status) {
	switch (status) {
	case HighsBasisStatus::kLower:
		return "LOWER";
	case HighsBasisStatus::kBasic:
		return "BASIC";
	case HighsBasisStatus::kUpper:
		return "UPPER";
	case HighsBasisStatus::kZero:
		return "ZERO";
	default:
		return "NONBASIC";
	}
}

// Duals, reduced costs and basis statuses from a solved LP.
void ReadSensitivity(const Highs &highs, const Formulation &formulation, SolveResult &result) {
	const auto &solution = highs.getSolution();
	const auto &basis = highs.getBasis();
	if (!solution.dual_valid) {
		return;
	}
	for (int i = 0; i < formulation.model_columns; i++) {
		result.reduced_costs[i] = solution.col_dual[i];
		if (basis.valid) {
			result.basis_statuses[i] = BasisText(basis.col_status[i]);
		}
	}
	for (size_t instance = 0; instance < formulation.instance_row.size(); instance++) {
		int row = formulation.instance_row[instance];
		// A negative entry means the instance has no single row to take a dual from; its dual
		// stays empty.
		if (row >= 0) {
			result.duals[instance] = solution.row_dual[row];
		}
	}
}

// The LP of a MIP with its integer columns fixed at `values`: its duals, and its continuous values,
// which hold every row exactly at the rounded integers (the MIP's own values may bend a big-M row by
// the integrality tolerance times M). Replaces solution 0 and the objective when the LP is optimal.
void FixedLpSensitivity(const Formulation &formulation, const std::vector<double> &all_values, const Deadline &deadline,
                        SolveResult &result) {
	// A copy, because the caller goes on to build its cuts from the bounds that are overwritten
	// here.
	Formulation fixed = formulation;
	for (size_t i = 0; i < fixed.integer.size(); i++) {
		if (fixed.integer[i]) {
			// Helper integers are fixed too, so `all_values` must hold a value for every column of
			// the formulation and not just the model's own.
			fixed.column_lower[i] = fixed.column_upper[i] = std::round(all_values[i]);
		}
	}
	Highs highs;
	Load(highs, fixed, true);
	SetQuiet(highs, deadline, true);
	highs.run();
	// On any other status the MIP's own values and objective stay, without duals.
	if (highs.getModelStatus() == HighsModelStatus::kOptimal) {
		ReadSensitivity(highs, fixed, result);
		result.solutions[0] = ModelValues(highs, fixed);
		result.objective = highs.getInfo().objective_function_value;
	}
}

// Excludes the integer part of `values` from `formulation`: a no-good cut.
void AddNoGood(Formulation &formulation, const std::vector<double> &values, const std::vector<Column> &columns) {
	// The cut says that the distance from `values` over the integer columns is at least 1.
	// Binaries enter directly, wider integers through two helper binaries each.
	std::vector<std::pair<int, double>> cut;
	double cut_lower = 1;
	// Helpers of earlier cuts lie beyond `model_columns` and are left out; otherwise one solution
	// could return with only its helpers changed. Continuous columns are skipped, so points that
	// differ in those alone count as one solution.
	for (int i = 0; i < formulation.model_columns; i++) {
		if (!formulation.integer[i]) {
			continue;
		}
		double value = std::round(values[i]);
		// The bounds are copied by value, since adding helper columns below may reallocate the
		// vectors they come from.
		double lower = formulation.column_lower[i];
		double upper = formulation.column_upper[i];
		if (lower >= 0 && upper <= 1) {
			// Binary: |x - v| is x or 1 - x.
			if (value >= 0.5) {
				// The constant of 1 - x moves to the right side. For values (1, 0, 1) the cut is
				// -x0 + x1 - x2 >= -1: the point itself gives -2 and is excluded, while (1, 1, 1)
				// gives -1 and passes.
				cut.emplace_back(i, -1.0);
				cut_lower -= 1;
			} else {
				cut.emplace_back(i, 1.0);
			}
			continue;
		}
		if (std::isinf(lower) || std::isinf(upper)) {
			throw ModelError("A solution_limit above 1 needs finite bounds on every integer variable, but " +
			                 columns[i].variable + " is unbounded");
		}
		// below: x <= v - 1 when on; above: x >= v + 1 when on.
		auto add_binary = [&formulation]() {
			// Appended at the end so that existing column indices stay valid, and at no cost so
			// that the objective is unchanged.
			formulation.column_lower.push_back(0);
			formulation.column_upper.push_back(1);
			formulation.cost.push_back(0);
			formulation.integer.push_back(true);
			return static_cast<int>(formulation.column_lower.size()) - 1;
		};
		int below = add_binary();
		int above = add_binary();
		if (upper - lower + 1 > kLargestNoGoodRange) {
			throw ModelError("A solution_limit above 1 needs integer variables whose range is at most " +
			                 std::to_string(static_cast<long long>(kLargestNoGoodRange)) + " wide, but " +
			                 columns[i].variable + " (instance " + columns[i].key + ") ranges over [" +
			                 std::to_string(lower) + ", " + std::to_string(upper) + "]");
		}
		// The factor is just large enough to make the row idle when `below` is 0. For x in [0, 10]
		// and v = 4 it is 7 and the row reads x + 7 below <= 10: at 1 it forces x <= 3, at 0 it
		// repeats the upper bound.
		double big_below = upper - (value - 1);
		formulation.row_entries.push_back({{i, 1.0}, {below, big_below}});
		formulation.row_lower.push_back(-kInfinity);
		formulation.row_upper.push_back(value - 1 + big_below);
		// -1 marks a row that belongs to no constraint instance of the model.
		formulation.row_instance.push_back(-1);
		// The mirror case: with the same numbers the factor is 5 and the row reads x - 5 above >=
		// 0, so `above` at 1 forces x >= 5 and at 0 repeats the lower bound.
		double big_above = (value + 1) - lower;
		formulation.row_entries.push_back({{i, 1.0}, {above, -big_above}});
		formulation.row_lower.push_back(value + 1 - big_above);
		formulation.row_upper.push_back(kInfinity);
		formulation.row_instance.push_back(-1);
		// At x = v neither helper can be 1, so this column adds nothing to the cut and some other
		// one has to move.
		cut.emplace_back(below, 1.0);
		cut.emplace_back(above, 1.0);
	}
	formulation.row_entries.push_back(std::move(cut));
	formulation.row_lower.push_back(cut_lower);
	formulation.row_upper.push_back(kInfinity);
	formulation.row_instance.push_back(-1);
}

// Only a proof counts: a run that hits the time limit answers false, the same as a feasible one.
bool Infeasible(const SolverModel &model, const std::vector<bool> &active, const Deadline &deadline) {
	Formulation formulation = Formulate(model, &active);
	Highs highs;
	Load(highs, formulation, false);
	return Run(highs, formulation, deadline) == HighsModelStatus::kInfeasible;
}

// Marks the instances of an irreducible infeasible subset; false when none was found.
bool FindConflict(const SolverModel &model, const Formulation &formulation, Highs &highs, const Deadline &deadline,
                  SolveResult &result) {
	if (!formulation.HasIntegers()) {
		// A continuous model leaves the search to HiGHS, on the object that has just been solved.
		highs.setOptionValue("iis_strategy", kIisStrategyFromLp | kIisStrategyIrreducible);
		HighsIis iis;
		if (highs.getIis(iis) == HighsStatus::kError || !iis.valid_) {
			return false;
		}
		bool found = false;
		for (HighsInt row : iis.row_index_) {
			// Several rows may lead to the same instance, which is then marked once more without
			// harm; rows that belong to none are passed over.
			int instance = formulation.row_instance[row];
			if (instance >= 0) {
				result.in_conflict[instance] = true;
				found = true;
			}
		}
		return found;
	}
	// Deletion filter: drop each instance whose removal leaves the rest infeasible.
	std::vector<bool> active(model.constraints.size(), true);
	if (!Infeasible(model, active, deadline)) {
		return false; // the column bounds alone conflict
	}
	// The active set stays infeasible throughout. If instances 0 and 2 of three conflict, dropping
	// 0 or 2 makes the rest feasible and they are restored, while 1 stays out. When time runs out,
	// the untested instances remain active, so the marked set still conflicts but may hold more
	// than it needs. The price is one full solve per instance.
	for (size_t i = 0; i < active.size() && !deadline.Expired(); i++) {
		active[i] = false;
		if (!Infeasible(model, active, deadline)) {
			active[i] = true;
		}
	}
	bool found = false;
	for (size_t i = 0; i < active.size(); i++) {
		result.in_conflict[i] = active[i];
		found = found || active[i];
	}
	return found;
}

// The solution keeps every all_different set apart; one that the solver's tolerances let through is
// refused rather than written back.
void CheckAllDifferent(const SolverModel &model, const std::vector<double> &values) {
	for (const auto &instance : model.constraints) {
		if (instance.kind != ConstraintKind::ALL_DIFFERENT) {
			continue;
		}
		// Values are compared exactly. That works for integer columns because ModelValues has
		// rounded them, so equal integers are equal doubles.
		std::map<double, int> seen;
		for (int column : instance.columns) {
			auto [found, added] = seen.emplace(values[column], column);
			if (!added) {
				throw ModelError("Constraint '" + instance.name + "': the solver's answer gives " +
				                 model.columns[found->second].variable + " (instance " + model.columns[found->second].key +
				                 ") and instance " + model.columns[column].key +
				                 " the same value within its tolerances; give the variables tighter bounds.");
			}
		}
	}
}

} // namespace

bool BuiltWithSolver() {
	return true;
}

const char *UnavailableMessage() {
	return "";
}

static SolveResult SolveWithin(const SolverModel &model, const SolveOptions &options, Deadline &deadline);

SolveResult Solve(const SolverModel &model, const SolveOptions &options) {
	Deadline deadline(options);
	SolveResult result = SolveWithin(model, options, deadline);
	deadline.ThrowIfStopped(); // a run HiGHS stopped answers nothing the caller may keep
	return result;
}

static SolveResult SolveWithin(const SolverModel &model, const SolveOptions &options, Deadline &deadline) {
	Formulation formulation = Formulate(model);
	SolveResult result;
	result.is_mip = formulation.HasIntegers();
	// Sized before the first return, so every result has one entry per constraint instance
	// whatever the status.
	result.duals.assign(model.constraints.size(), std::nullopt);
	result.in_conflict.assign(model.constraints.size(), false);

	Highs highs;
	Load(highs, formulation, false);
	HighsModelStatus status = Run(highs, formulation, deadline);
	result.status = StatusText(status);
	result.solve_time = deadline.Elapsed();
	if (result.is_mip && HasPrimal(highs)) {
		result.mip_gap = highs.getInfo().mip_gap;
	}

	if (status == HighsModelStatus::kInfeasible && options.conflict) {
		result.conflict_found = FindConflict(model, formulation, highs, deadline, result);
		result.solve_time = deadline.Elapsed();
		return result;
	}
	// A run stopped by its time limit is used when it holds a feasible point; its status text
	// still says TIME_LIMIT.
	bool usable = status == HighsModelStatus::kOptimal || status == HighsModelStatus::kModelEmpty ||
	              (status == HighsModelStatus::kTimeLimit && HasPrimal(highs));
	if (!usable) {
		return result;
	}
	result.objective = highs.getInfo().objective_function_value;
	if (status == HighsModelStatus::kModelEmpty) {
		// With an empty model the objective is just its constant part.
		result.objective = formulation.offset;
	}
	result.solutions.push_back(ModelValues(highs, formulation));
	CheckAllDifferent(model, result.solutions.back());
	// Both must have their full size before the sensitivity functions below write into them by
	// index.
	result.reduced_costs.assign(formulation.model_columns, std::nullopt);
	result.basis_statuses.assign(formulation.model_columns, std::string());
	if (!result.is_mip) {
		ReadSensitivity(highs, formulation, result);
	} else if (status == HighsModelStatus::kOptimal) {
		// Takes the raw column values, helpers included, and not the shortened list in
		// `solutions`. It also needs solution 0 to be present, as it may replace it.
		FixedLpSensitivity(formulation, highs.getSolution().col_value, deadline, result);
	}

	// Further solutions are sought only from a proven optimum of a model with integers.
	if (!result.is_mip || options.solution_limit <= 1 || status != HighsModelStatus::kOptimal) {
		result.solve_time = deadline.Elapsed();
		return result;
	}
	Formulation cut = formulation;
	std::vector<double> last = highs.getSolution().col_value;
	// Each round adds its cut to the same formulation, so all solutions found before stay
	// excluded. `objective`, the duals and the gap keep describing the first solution.
	while (static_cast<int>(result.solutions.size()) < options.solution_limit) {
		AddNoGood(cut, last, model.columns);
		Highs next;
		Load(next, cut, false);
		HighsModelStatus next_status = Run(next, cut, deadline);
		// Time ran out in this round. A feasible point found by then is still kept, and if it
		// fills the requested number the status says so instead of naming the time limit.
		if (next_status == HighsModelStatus::kTimeLimit) {
			if (HasPrimal(next)) {
				result.solutions.push_back(ModelValues(next, cut));
			}
			result.status = static_cast<int>(result.solutions.size()) == options.solution_limit ? "SOLUTION_LIMIT"
			                                                                                      : "TIME_LIMIT";
			break;
		}
		// Usually the cuts have left nothing feasible, so there are no more solutions. The status
		// of the first run stays, which tells the caller that the limit was not reached.
		if (next_status != HighsModelStatus::kOptimal) {
			break;
		}
		result.solutions.push_back(ModelValues(next, cut));
		last = next.getSolution().col_value;
		if (static_cast<int>(result.solutions.size()) == options.solution_limit) {
			result.status = "SOLUTION_LIMIT";
		}
	}
	result.solve_time = deadline.Elapsed();
	return result;
}

} // namespace vesk::solver
