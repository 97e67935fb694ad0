// Constraints and the objective as rows over the variables' columns.
#include "solver/linearizer_pass.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vesk::solver {

using ast::Node;
using ast::NodeCode;

// Looks the operator up by name, then also requires an infix node with two operands; anything else
// gives nullopt. Both "=" and "==" give EQUAL. Callers use the result as a test as well as for its
// value.
std::optional<Comparison> Linearizer::ComparisonOf(const Node &expression) {
	static const std::map<std::string, Comparison> comparisons = {
	    {"<=", Comparison::LESS_EQUAL}, {">=", Comparison::GREATER_EQUAL}, {"=", Comparison::EQUAL},
	    {"==", Comparison::EQUAL},      {"<", Comparison::LESS},           {">", Comparison::GREATER},
	    {"!=", Comparison::NOT_EQUAL}};
	auto found = comparisons.find(expression.name);
	if (expression.code != NodeCode::InfixOperator || expression.size() != 2 || found == comparisons.end()) {
		return std::nullopt;
	}
	return found->second;
}

// Gives the comparison that still holds once the two sides have changed places: 3 <= x becomes x
// >= 3. EQUAL and NOT_EQUAL read the same both ways and come back unchanged.
Comparison Linearizer::Mirrored(Comparison comparison) {
	switch (comparison) {
	case Comparison::LESS_EQUAL:
		return Comparison::GREATER_EQUAL;
	case Comparison::GREATER_EQUAL:
		return Comparison::LESS_EQUAL;
	case Comparison::LESS:
		return Comparison::GREATER;
	case Comparison::GREATER:
		return Comparison::LESS;
	default:
		return comparison;
	}
}

// Brings both sides over to the left, so that the row compares with zero: `terms` receives the
// first side's terms and then the second side's with their scalars negated. The returned row
// carries only the comparison, its linear expression being empty. ComparisonOf(expression) must
// have a value.
Row Linearizer::OrientedRow(const Node &expression, const std::string &where, std::vector<Term> &terms) const {
	Comparison comparison = *ComparisonOf(expression);
	// The sides change places only when the right one alone reads a variable: 5 >= x becomes x - 5
	// <= 0. With variables on both sides, or on neither, the written order stays.
	bool swap = !ContainsVariable(expression.Child(0)) && ContainsVariable(expression.Child(1));
	const Node &first = expression.Child(swap ? 1 : 0);
	const Node &second = expression.Child(swap ? 0 : 1);
	terms = TermsOf(first, nullptr, where);
	for (auto &term : TermsOf(second, nullptr, where)) {
		term.scalar = -term.scalar;
		terms.push_back(std::move(term));
	}
	return Row {LinearExpression {}, swap ? Mirrored(comparison) : comparison};
}

// Pairs one linear expression per row key with the comparison that all of them share. RowKeys must
// have run for the constraint first, because RowsOf builds its map from the keys prepared there.
std::pair<std::map<std::string, LinearExpression>, Comparison>
Linearizer::ComparisonRows(const Node &expression, const std::vector<std::string> &outer,
                           const std::vector<const Node *> &filters, const std::string &where) const {
	std::vector<Term> terms;
	Row row = OrientedRow(expression, where, terms);
	return {RowsOf(terms, outer, filters, where), row.comparison};
}

// Sorts the constraint's filters into two kinds. A filter that reads an alias found only inside
// the expression's aggregates goes to inner_filters_, where it narrows what is summed; the others
// go to `outer_filters` and narrow which rows exist. If the expression sums over a and reads b
// outside the sum, a filter on a is inner and a filter on b is outer.
void Linearizer::SplitFilters(const Node &expression, const std::vector<const Node *> &filters,
                              std::vector<std::string> &outer, std::vector<const Node *> &outer_filters) const {
	CollectAliases(expression, outer, true);
	std::vector<std::string> everything;
	CollectAliases(expression, everything);
	inner_filters_.clear();
	for (const Node *filter : filters) {
		std::vector<std::string> read;
		CollectAliases(*filter, read);
		bool summed_only = std::any_of(read.begin(), read.end(), [&](const std::string &alias) {
			return std::find(outer.begin(), outer.end(), alias) == outer.end() &&
			       std::find(everything.begin(), everything.end(), alias) != everything.end();
		});
		if (summed_only) {
			inner_filters_.push_back(filter);
		} else {
			outer_filters.push_back(filter);
		}
	}
	// An outer filter may read an alias that the expression never mentions. Adding it to `outer`
	// makes it part of the row keys as well.
	for (const Node *filter : outer_filters) {
		CollectAliases(*filter, outer);
	}
	outer_aliases_ = outer;
}

// Turns one constraint node into instances, one per row key. The steps depend on each other:
// SplitFilters settles the outer aliases, ReadValueGrouping checks the grouping against them and
// sets value_keys_, RowKeys chooses its way of finding keys by value_keys_, and ComparisonRows
// evaluates the terms for those keys.
void Linearizer::AddConstraint(const Node &node) {
	const std::string where = "Constraint '" + node.name + "'";
	if (node.size() < 1) {
		throw ModelError(where + " has no expression.");
	}
	const Node &expression = node.Child(0);
	ClearValueGrouping();
	CheckAliases(node, where);
	bridge_calls_.clear();
	CollectBridgeCalls(node, bridge_calls_);
	reading_ = where;
	std::vector<const Node *> filters;
	// Child 0 is the expression. The filters of all later Filters children are gathered into one
	// list, and children of other kinds are passed over here.
	for (size_t i = 1; i < node.size(); i++) {
		if (node.Child(i).code == NodeCode::Filters) {
			for (const auto &filter : node.Child(i).children) {
				filters.push_back(filter.get());
			}
		}
	}
	// Filters become part of the data queries, which run before any decision variable has a value,
	// so one that reads a variable is refused.
	for (const Node *filter : filters) {
		RefuseVariableRead(*filter, "the filter " + DescribeTerm(*filter), where);
	}
	// These constrain a set of columns and have no sides to compare, so they leave before any row
	// keys or terms are prepared.
	if (expression.code == NodeCode::FunctionCall &&
	    (expression.name == "all_different" || expression.name == "sos1" || expression.name == "sos2")) {
		AddSetConstraint(node.name, expression, filters, where);
		return;
	}
	bool implication =
	    expression.code == NodeCode::InfixOperator && expression.name == "implies" && expression.size() == 2;
	bool comparison = ComparisonOf(expression).has_value();
	if (!implication && !comparison) {
		throw ModelError(where +
		                 ": its expression must compare two sides (<=, >=, ==, <, >, !=) or be an "
		                 "implies, all_different, sos1 or sos2 constraint, not " +
		                 DescribeTerm(expression) + ".");
	}
	// An implies() nested inside another is refused here too, since ComparisonOf knows only the
	// comparison operators.
	if (implication && (!ComparisonOf(expression.Child(0)) || !ComparisonOf(expression.Child(1)))) {
		throw ModelError(where + ": implies() needs a comparison on each side (e.g. x == 1 and y <= 5).");
	}
	std::vector<std::string> outer;
	std::vector<const Node *> outer_filters;
	SplitFilters(expression, filters, outer, outer_filters);
	ReadValueGrouping(expression, outer, where);
	RowKeys(outer, outer_filters, where);
	// Row keys such as "" recur from one constraint to the next, so an entry left over from an
	// earlier constraint would silently drop a row of this one.
	unstated_.clear();
	auto add_instances = [&](ConstraintKind kind, const auto &row_of) {
		// The terms have been read by now, and the row keys with them.
		ReadPendingRowKeys();
		const std::vector<std::string> keys = row_keys_cache_;
		for (const auto &key : keys) {
			// A row whose data is missing (a NULL read outside a sum) states nothing, as a requirement does.
			if (unstated_.count(key) != 0) {
				continue;
			}
			ConstraintInstance instance;
			instance.name = node.name;
			instance.key = key;
			instance.kind = kind;
			instance.rows = row_of(key);
			result_.model.constraints.push_back(std::move(instance));
		}
		inner_filters_.clear();
	};
	// Both sides are evaluated over the same outer aliases and filters, taken from the whole
	// expression, so a key names the same row in each. The instance lists the condition first and
	// the consequence second: for x == 1 and y <= 5 the rows are x - 1 == 0 and y - 5 <= 0.
	if (implication) {
		auto condition = ComparisonRows(expression.Child(0), outer, outer_filters, where);
		auto consequence = ComparisonRows(expression.Child(1), outer, outer_filters, where);
		add_instances(ConstraintKind::IMPLIES, [&](const std::string &key) {
			return std::vector<Row> {Row {condition.first[key], condition.second},
			                         Row {consequence.first[key], consequence.second}};
		});
		return;
	}
	auto rows = ComparisonRows(expression, outer, outer_filters, where);
	add_instances(ConstraintKind::LINEAR, [&](const std::string &key) {
		return std::vector<Row> {Row {rows.first[key], rows.second}};
	});
}

// Returns an entry for each row key, including keys for which Evaluate produced nothing; such a
// row is just a constant. Rows that Evaluate returns under any other key are left out.
std::map<std::string, LinearExpression> Linearizer::RowsOf(const std::vector<Term> &terms,
                                                           const std::vector<std::string> &outer,
                                                           const std::vector<const Node *> &filters,
                                                           const std::string &where) const {
	// This constant is kept apart from the rows and added to each of them below. It is reset for
	// each call because an implication comes through here twice, and the condition's constant must
	// not reach the consequence.
	constant_for_all_ = 0;
	auto rows = Evaluate(terms, outer, filters, where);
	// Does nothing if the keys were already read along with the terms. Otherwise they are read
	// here, before the loop that needs them.
	ReadPendingRowKeys();
	std::map<std::string, LinearExpression> out;
	for (const auto &key : row_keys_cache_) {
		LinearExpression linear = rows.count(key) ? rows[key] : LinearExpression {};
		linear.constant += constant_for_all_;
		out[key] = std::move(linear);
	}
	return out;
}

// Builds one instance per group from the columns of a single decision variable. `filters` is taken
// by value because filters written inside the call are appended to the constraint's own. A first
// argument that is no variable column, or a later one that is neither filters nor a grouping,
// leaves `variable` at -1 and ends in the refusal below.
void Linearizer::AddSetConstraint(const std::string &name, const Node &expression, std::vector<const Node *> filters,
                                  const std::string &where) {
	int variable =
	    expression.size() >= 1 && expression.Child(0).code == NodeCode::Column ? VariableOf(expression.Child(0)) : -1;
	std::vector<std::string> group_aliases;
	std::vector<const Node *> group_values;
	for (size_t i = 1; i < expression.size() && variable >= 0; i++) {
		const Node &part = expression.Child(i);
		if (part.code == NodeCode::Filters) {
			for (const auto &filter : part.children) {
				RefuseVariableRead(*filter, "the filter " + DescribeTerm(*filter), where);
				filters.push_back(filter.get());
			}
		} else if (part.code == NodeCode::Grouping) {
			RefuseVariableRead(part, "the grouping", where);
			for (const auto &entry : part.children) {
				// An entity grouping contributes aliases, whose keys make up the group key; any
				// other entry is kept as an expression, and its value goes into the group key.
				if (IsEntityGrouping(*entry)) {
					CollectAliases(*entry, group_aliases);
				} else {
					group_values.push_back(entry.get());
				}
			}
		} else {
			variable = -1;
		}
	}
	if (variable < 0) {
		throw ModelError(where + ": " + expression.name + "(...) takes one decision variable, not " +
		                 (expression.size() == 1 ? DescribeTerm(expression.Child(0)) : std::string("several terms")) +
		                 ".");
	}
	const std::string alias = expression.Child(0).value;
	const auto &instances = variables_[variable].columns;
	ConstraintKind kind = expression.name == "all_different" ? ConstraintKind::ALL_DIFFERENT
	                      : expression.name == "sos1"        ? ConstraintKind::SOS1
	                                                         : ConstraintKind::SOS2;
	// Group key -> the set's columns, in the order of the variable's keys.
	std::map<std::string, std::vector<int>> sets;
	// With nothing to filter, group or follow, the set is simply every column of the variable, and
	// no query is needed.
	if (filters.empty() && group_aliases.empty() && group_values.empty() && PathOf(ScanOf(alias, where)) == nullptr) {
		auto &columns = sets[""];
		for (const auto &[key, column] : instances.Entries()) {
			columns.push_back(column);
		}
	} else {
		group_aliases.erase(std::remove(group_aliases.begin(), group_aliases.end(), alias), group_aliases.end());
		std::vector<std::string> aliases {alias};
		aliases.insert(aliases.end(), group_aliases.begin(), group_aliases.end());
		// The projections are laid out as the variable's key, then the keys of the grouping
		// aliases, then the grouping values, and the SQL below refers to them by positions counted
		// from 1. With one column for each of the three, the group key starts at parts + 1 = 2 and
		// the test for missing values at 3 - 1 + 1 = 3.
		std::vector<std::string> projections = KeyNodes(alias, where);
		const size_t parts = projections.size();
		for (const auto &group : group_aliases) {
			AddKeyNodes(projections, group, where);
		}
		for (const Node *value : group_values) {
			projections.push_back(ast::PrintAst(*value));
			CollectAliases(*value, aliases);
		}
		// Filters may read aliases that neither the variable nor the grouping mentions, and the
		// query has to scan those as well.
		for (const Node *filter : filters) {
			CollectAliases(*filter, aliases);
		}
		std::string select = KeyText(1, parts);
		if (!group_aliases.empty() || !group_values.empty()) {
			select += ", " + GroupKeySql(group_aliases, group_values.size(), where, parts + 1);
		} else {
			select += ", ''";
		}
		// A group whose value is missing is no set.
		select += ", " + (group_values.empty() ? std::string("'false'")
		                                       : AnyMissing(projections.size() - group_values.size() + 1,
		                                                    group_values.size()));
		auto rows = RunQuery(QueryAst(projections, filters, aliases, where), projections.size(), select,
		                     ColumnList(1, projections.size()), true);
		for (size_t row = 0; row < rows.rows; row++) {
			if (TextAt(rows, 2, row) != std::optional<std::string>("false")) {
				continue;
			}
			const auto &key = TextAt(rows, 0, row);
			const auto &group = TextAt(rows, 1, row);
			// A null key, or a key for which the variable has no column, adds nothing to the set.
			int column = key ? instances.find(*key) : -1;
			if (column >= 0) {
				sets[group ? *group : ""].push_back(column);
			}
		}
	}
	// If no row qualified and there are no grouping aliases, one instance with the key "" and no
	// columns is still stated. With grouping aliases, no instance is made.
	if (sets.empty() && group_aliases.empty()) {
		sets[""];
	}
	for (auto &[group, columns] : sets) {
		// A join can return the same column several times, and all_different over a repeated
		// column could never hold. Sorting brings repeats together for unique() and fixes the
		// order, which matters to SOS2 because its nonzero members must be neighbours: 7, 3, 7
		// becomes 3, 7.
		std::sort(columns.begin(), columns.end());
		columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
		ConstraintInstance instance;
		instance.name = name;
		instance.key = group;
		instance.kind = kind;
		instance.columns = std::move(columns);
		result_.model.constraints.push_back(std::move(instance));
	}
}

// The aggregates and keys are pointers into the node being read, and rows_of_outer_ is derived
// from them, so the three are dropped together before another constraint or the objective is read.
void Linearizer::ClearValueGrouping() {
	value_aggregates_.clear();
	value_keys_.clear();
	rows_of_outer_.clear();
}

// Finds the aggregates that are grouped by values and makes their shared grouping the constraint's
// value_keys_. Without such aggregates value_keys_ stays empty, and RowKeys falls back to the
// outer aliases alone.
void Linearizer::ReadValueGrouping(const Node &expression, const std::vector<std::string> &outer,
                                   const std::string &where) {
	ClearValueGrouping();
	CollectValueAggregates(expression, value_aggregates_);
	if (value_aggregates_.empty()) {
		return;
	}
	auto texts = [](const Node &aggregate) {
		std::vector<std::string> out;
		for (const Node *key : ValueKeys(aggregate)) {
			out.push_back(ast::PrintAst(*key));
		}
		return out;
	};
	auto described = [](const Node &aggregate) {
		std::string out;
		for (const Node *key : ValueKeys(aggregate)) {
			out += (out.empty() ? "" : ", ") + DescribeTerm(*key);
		}
		return "(" + out + ")";
	};
	const auto first = texts(*value_aggregates_[0]);
	for (const Node *aggregate : value_aggregates_) {
		// Groupings are compared as printed text and in order, so grouping by (a, b) and by (b, a)
		// counts as different.
		if (texts(*aggregate) != first) {
			throw ModelError(where + ": its aggregates are grouped by different values, " +
			                 described(*value_aggregates_[0]) + " and " + described(*aggregate) +
			                 "; the rows of one constraint are one grouping, so state each in a constraint of its own.");
		}
	}
	value_keys_ = ValueKeys(*value_aggregates_[0]);
	for (const Node *key : value_keys_) {
		RefuseVariableRead(*key, "the grouping of " + DescribeTerm(*value_aggregates_[0]), where);
		std::vector<std::string> read;
		CollectAliases(*key, read);
		for (const auto &alias : read) {
			if (std::find(outer.begin(), outer.end(), alias) != outer.end()) {
				throw ModelError(where + ": " + DescribeTerm(*value_aggregates_[0]) + " is grouped by " +
				                 DescribeTerm(*key) + " and '" + alias +
				                 "' is also read outside it, which would make one row per entity with the sum of its "
				                 "group; read the group's other entities through a reference of their own "
				                 "(.ref()) or leave '" + alias + "' to the sum.");
			}
		}
	}
}

// Runs one query per aggregate and returns the union of the keys found, so a group that only one
// aggregate has still gets its row: groups A, B from one and B, C from another give A, B, C. Each
// key combines the outer aliases' keys with the grouping values, and rows_of_outer_ records which
// row keys belong to each outer key.
std::vector<std::string> Linearizer::ValueRowKeys(const std::vector<std::string> &outer,
                                                  const std::vector<const Node *> &filters, const std::string &where) {
	std::vector<std::string> keys;
	std::unordered_set<std::string> seen;
	for (const Node *aggregate : value_aggregates_) {
		std::vector<std::string> projections;
		std::vector<std::string> aliases = outer;
		for (const auto &alias : outer) {
			AddKeyNodes(projections, alias, where);
		}
		for (const Node *key : ValueKeys(*aggregate)) {
			projections.push_back(ast::PrintAst(*key));
		}
		// The constraint's filters, those set aside by SplitFilters and the aggregate's own all
		// apply, so a group whose entities are all filtered out gets no row from this aggregate.
		std::vector<const Node *> all_filters = filters;
		all_filters.insert(all_filters.end(), inner_filters_.begin(), inner_filters_.end());
		for (const Node *filter : inner_filters_) {
			CollectAliases(*filter, aliases);
		}
		CollectAliases(*aggregate, aliases);
		for (size_t i = 1; i < aggregate->size(); i++) {
			if (aggregate->Child(i).code == NodeCode::Filters) {
				for (const auto &filter : aggregate->Child(i).children) {
					all_filters.push_back(filter.get());
				}
			}
		}
		// The grouping values follow the outer keys in the projections, counted from 1: if the
		// outer keys take two columns, the first value is column 3.
		const size_t first_value = KeyColumnsOf(outer, where) + 1;
		auto rows = RunQuery(QueryAst(projections, all_filters, aliases, where), projections.size(),
		                     GroupKeySql(outer, value_keys_.size(), where) + ", " + RowKeySql(outer, where) + ", " +
		                         AnyMissing(first_value, value_keys_.size()),
		                     "", true);
		for (size_t row = 0; row < rows.rows; row++) {
			// A group with a missing value states no row, so only an explicit "false" in the
			// missing column lets it through.
			if (TextAt(rows, 2, row) != std::optional<std::string>("false")) {
				continue;
			}
			const auto &key = TextAt(rows, 0, row);
			const auto &outer_key = TextAt(rows, 1, row);
			const std::string text = key ? *key : "";
			// The key is filed under its outer key only on first sight, so one that several
			// aggregates share is not listed there twice.
			if (seen.insert(text).second) {
				keys.push_back(text);
				rows_of_outer_[outer_key ? *outer_key : ""].push_back(text);
			}
		}
	}
	// Sorting makes the order of the rows independent of which aggregate found a key first.
	std::sort(keys.begin(), keys.end());
	return keys;
}

// Finds the row keys in one of three ways. Grouping values are queried at once; without outer
// aliases there is a single row with the key ""; otherwise only the query's text is prepared, and
// row_keys_cache_ stays empty until that text has been run.
void Linearizer::RowKeys(const std::vector<std::string> &outer, const std::vector<const Node *> &filters,
                         const std::string &where) {
	pending_row_keys_.clear();
	row_keys_cache_.clear();
	if (!value_keys_.empty()) {
		row_keys_cache_ = ValueRowKeys(outer, filters, where);
	} else if (outer.empty()) {
		row_keys_cache_.push_back("");
	} else {
		// Read with the constraint's first statement of terms (Evaluate), or alone if it has none.
		std::vector<std::string> projections;
		for (const auto &alias : outer) {
			AddKeyNodes(projections, alias, where);
		}
		pending_row_keys_ = QueryText(QueryAst(projections, filters, outer, where), projections.size(),
		                              RowKeySql(outer, where), !ScansOneKeyedTable(outer, filters, where));
	}
}

// Tells whether the aliases come down to one unfiltered table whose concept has keyed rows. A
// second alias, or a filter that reads one, could repeat a row through a join. Path scans,
// synthetic concepts and names the catalog does not know give false as well.
bool Linearizer::ScansOneKeyedTable(const std::vector<std::string> &aliases, const std::vector<const Node *> &filters,
                                    const std::string &where) const {
	if (aliases.size() != 1 || !filters.empty()) {
		return false;
	}
	const Node &scan = ScanOf(aliases[0], where);
	if (PathOf(scan) != nullptr) {
		return false;
	}
	auto concept_entry = catalog_.FindConcept(scan.value);
	return concept_entry && concept_entry->rows_keyed && !concept_entry->synthetic;
}

// May be called any number of times: empty text means there is nothing left to read. The text is
// taken out before the query runs, so the keys cannot be appended twice.
void Linearizer::ReadPendingRowKeys() const {
	if (pending_row_keys_.empty()) {
		return;
	}
	const std::string sql = std::move(pending_row_keys_);
	// A moved-from string has an unspecified value, so it is cleared explicitly; the emptiness
	// test above relies on that.
	pending_row_keys_.clear();
	auto rows = data_.query(sql);
	for (size_t row = 0; row < rows.rows; row++) {
		const auto &key = TextAt(rows, 0, row);
		row_keys_cache_.push_back(key ? *key : "");
	}
}

// Adds all rows of the expression up into one linear and one quadratic part. It works through the
// same members as AddConstraint, so whatever a constraint left in them is cleared before any term
// is read.
void Linearizer::AddObjective(const Node &node) {
	const std::string where = "Objective (" + node.name + ")";
	if (node.name != "minimize" && node.name != "maximize") {
		throw ModelError(where + ": the sense must be minimize or maximize.");
	}
	if (node.size() != 1) {
		throw ModelError(where + " needs exactly one expression.");
	}
	CheckAliases(node.Child(0), where);
	// A key query left behind by a constraint must not be run along with the objective's terms.
	pending_row_keys_.clear();
	// The objective adds up all its rows: the values its sums are grouped by do not key them, and it has no
	// filters.
	ClearValueGrouping();
	inner_filters_.clear();
	outer_aliases_.clear();
	bridge_calls_.clear();
	CollectBridgeCalls(node, bridge_calls_);
	reading_ = where;
	// Products of variables are let through only while the objective's terms are being read; the
	// flag goes back to false right after.
	allow_products_ = true;
	reading_objective_ = true;
	auto terms = TermsOf(node.Child(0), nullptr, where);
	allow_products_ = false;
	std::vector<std::string> outer;
	CollectAliases(node.Child(0), outer, true);
	constant_for_all_ = 0;
	std::map<std::pair<int, int>, double> quadratic;
	auto rows = Evaluate(terms, outer, {}, where, &quadratic);
	Objective objective;
	objective.maximize = node.name == "maximize";
	objective.linear.constant = constant_for_all_;
	// Per column, the total over the rows (in the rows' order) and whether any row reached it.
	std::vector<double> totals(result_.model.columns.size(), 0.0);
	std::vector<bool> reached(result_.model.columns.size(), false);
	// Rows lose their keys here, and coefficients of the same column add up: a row with 2x and
	// another with 3x + y give 5x + y.
	for (const auto &[key, expression] : rows) {
		(void)key;
		objective.linear.constant += expression.constant;
		for (const auto &[column, value] : expression.terms) {
			totals[column] += value;
			reached[column] = true;
		}
	}
	for (size_t column = 0; column < totals.size(); column++) {
		// The test is whether a row reached the column, not whether its total is nonzero, so
		// coefficients 2 and -2 leave a term with the value 0. Quadratic terms that come to 0 are
		// dropped below. Walking the columns in order also leaves the terms sorted by column.
		if (reached[column]) {
			objective.linear.terms.emplace_back(static_cast<int>(column), totals[column]);
		}
	}
	for (const auto &[columns, value] : quadratic) {
		if (value != 0) {
			objective.quadratic.push_back(QuadraticTerm {columns.first, columns.second, value});
		}
	}
	result_.model.objective = std::move(objective);
}

} // namespace vesk::solver
