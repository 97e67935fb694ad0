// The decision variables: each variable's instances, filters and bounds read by one query, as columns.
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
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace vesk::solver {

using ast::Node;
using ast::NodeCode;

void Linearizer::AddVariable(const Node &node) {
	if (node.code != NodeCode::FunctionCall || node.size() < 4) {
		throw ModelError("A variable node needs its bounds, its concept and its member.");
	}
	VariableInfo info;
	info.name = node.name;
	info.concept_name = node.Child(2).name;
	info.member = node.Child(3).name;
	const std::string where = "Variable '" + info.name + "'";
	VariableKind kind;
	if (node.value == "cont") {
		kind = VariableKind::CONTINUOUS;
	} else if (node.value == "int") {
		kind = VariableKind::INTEGER;
	} else if (node.value == "bin") {
		kind = VariableKind::BINARY;
	} else {
		throw ModelError(where + ": unknown kind '" + node.value + "' (expected cont, int or bin).");
	}
	std::string alias = BaseAlias(info.concept_name, where);
	CheckAliases(node.Child(0), where);
	CheckAliases(node.Child(1), where);
	if (node.size() > 4) {
		CheckAliases(node.Child(4), where);
	}
	std::vector<const Node *> filters;
	if (node.size() > 4 && node.Child(4).code == NodeCode::Filters) {
		for (const auto &filter : node.Child(4).children) {
			filters.push_back(filter.get());
		}
	}
	// The instances are the rows of the concept and the filters. A bound reading another reference (a member
	// path, `upper=o.item.stock`) joins it: an instance that reference reaches nothing from has no such bound,
	// as an instance whose bound member has no value has none, and is read again without that bound.
	std::vector<std::string> instance_aliases {alias};
	for (const Node *filter : filters) {
		CollectAliases(*filter, instance_aliases);
	}
	auto joins = [&](const Node &bound) {
		std::vector<std::string> read = instance_aliases;
		CollectAliases(bound, read);
		return read.size() != instance_aliases.size();
	};
	const size_t first_column = result_.model.columns.size();
	ReadInstances(info, alias, node.Child(0), node.Child(1), filters, kind, where, nullptr);
	if (joins(node.Child(0)) || joins(node.Child(1))) {
		Node missing;
		missing.code = NodeCode::Constant;
		missing.value = "NULL";
		std::vector<std::string> order;
		ReadInstances(info, alias, joins(node.Child(0)) ? missing : node.Child(0),
		              joins(node.Child(1)) ? missing : node.Child(1), filters, kind, where, &order);
		// The columns in the order of their keys, as one reading gives them (the solver's pivots follow it).
		std::vector<Column> sorted;
		sorted.reserve(order.size());
		KeyIndex columns;
		columns.reserve(order.size());
		for (const auto &key : order) {
			sorted.push_back(std::move(result_.model.columns[info.columns.find(key)]));
			columns.emplace(key, static_cast<int>(first_column + sorted.size() - 1));
		}
		result_.model.columns.resize(first_column);
		for (auto &column : sorted) {
			result_.model.columns.push_back(std::move(column));
		}
		info.columns = std::move(columns);
	}
	JoinVariablesOverOneMember(info);
	variables_.push_back(std::move(info));
}

void Linearizer::ReadInstances(VariableInfo &info, const std::string &alias, const Node &lower_bound,
                               const Node &upper_bound, const std::vector<const Node *> &filters,
                               VariableKind kind, const std::string &where, std::vector<std::string> *order) {
	std::vector<std::string> aliases {alias};
	CollectAliases(lower_bound, aliases);
	CollectAliases(upper_bound, aliases);
	for (const Node *filter : filters) {
		CollectAliases(*filter, aliases);
	}
	std::vector<std::string> projections = KeyNodes(alias, where);
	const size_t parts = projections.size();
	projections.push_back(BoundText(lower_bound));
	projections.push_back(BoundText(upper_bound));
	// A bound that is one number (or missing) for every instance is not read per row: only the key
	// (and the bounds that read data) travel through the sort by key.
	std::string select = KeySql(alias, 1, where);
	size_t next_column = 1;
	BoundRead lower = GetBoundRead(lower_bound, "c" + std::to_string(parts + 1), select, next_column);
	BoundRead upper = GetBoundRead(upper_bound, "c" + std::to_string(parts + 2), select, next_column);
	// After the key and the bounds read per row come, in the same order, their texts that are no number.
	const size_t read_bounds = next_column - 1;
	size_t read_columns = next_column;
	for (BoundRead *bound : {&lower, &upper}) {
		if (!bound->constant) {
			bound->rejected = bound->value + read_bounds;
			select += ", " + UnreadableNumber(bound->source);
			read_columns++;
		}
	}
	// An instance is found by its key, whose floating parts read -0.0 as 0.0 (the value SQL takes both for, so a
	// reference holding either meets it). A composite identity is written out under the text the model's tables
	// key it by (the concept table's generated id: each part's plain cast), read last; a one-part identity is
	// joined by value, so its key serves.
	const size_t written_key = parts > 1 ? read_columns : 0;
	if (parts > 1) {
		select += ", CONCAT_WS('_'";
		for (size_t part = 1; part <= parts; part++) {
			select += ", " + EscapedText("CAST(c" + std::to_string(part) + " AS VARCHAR)");
		}
		select += ")";
	}
	// Rows repeated by a join of the filters (or along a member path) are not dropped in SQL: the first row
	// of a key makes its column, and the others must read the same bounds (checked below).
	auto rows = RunQuery(QueryAst(projections, filters, aliases, where), parts + 2, select, ColumnList(1, parts));
	info.columns.reserve(rows.rows);
	result_.model.columns.reserve(result_.model.columns.size() + rows.rows);
	// Read again for the instances the first reading missed: an instance it found keeps the bounds read there.
	const int first_new_column = static_cast<int>(result_.model.columns.size());
	for (size_t row = 0; row < rows.rows; row++) {
		const auto &key = TextAt(rows, 0, row);
		if (!key) {
			continue;
		}
		if (order != nullptr) {
			// A key met again on this reading (a filter's join repeating it) is in `order` already.
			const int known = info.columns.find(*key);
			if (known < first_new_column) {
				order->push_back(*key);
			}
			if (known >= 0 && known < first_new_column) {
				continue;
			}
		}
		Column column;
		column.variable = info.name;
		const auto &written = TextAt(rows, written_key, row);
		column.key = written ? *written : *key;
		column.kind = kind;
		column.lower = BoundAt(lower, rows, row, [&] {
			               return where + ": the lower bound of instance " + column.key;
		               }).value_or(-kInfinity);
		column.upper = BoundAt(upper, rows, row, [&] {
			               return where + ": the upper bound of instance " + column.key;
		               }).value_or(kInfinity);
		if (std::isnan(column.lower) || std::isnan(column.upper)) {
			throw ModelError(where + ": the " + (std::isnan(column.lower) ? "lower" : "upper") + " bound of instance " +
			                 column.key + " is NaN; a bound is a number or missing.");
		}
		if (kind == VariableKind::BINARY) {
			column.lower = std::max(column.lower, 0.0);
			column.upper = std::min(column.upper, 1.0);
		}
		auto [found, added] = info.columns.emplace(*key, static_cast<int>(result_.model.columns.size()));
		if (added) {
			result_.model.columns.push_back(std::move(column));
			continue;
		}
		const Column &first = result_.model.columns[found];
		for (const auto &[which, was, now] : {std::tuple {"lower", first.lower, column.lower},
		                                      std::tuple {"upper", first.upper, column.upper}}) {
			if (was != now) {
				throw ModelError(where + ": the " + which + " bound of instance " + column.key + " reads " +
				                 NumberText(was) + " on one row and " + NumberText(now) +
				                 " on another; a bound reads one value per instance, so tie the references it "
				                 "reads to the variable's concept.");
			}
		}
	}
}

void Linearizer::JoinVariablesOverOneMember(const VariableInfo &info) {
	for (auto &earlier : variables_) {
		if (earlier.concept_name != info.concept_name || earlier.member != info.member) {
			continue;
		}
		for (const auto &[key, column] : info.columns.Entries()) {
			auto [found, added] = earlier.columns.emplace(key, column);
			if (!added) {
				throw ModelError("Variable '" + info.name + "': the instance " + key + " of " + info.concept_name +
				                 "." + info.member + " is already an instance of the variable '" +
				                 result_.model.columns[found].variable +
				                 "'; give the two variables filters that do not overlap.");
			}
		}
		return;
	}
}

Linearizer::BoundRead Linearizer::GetBoundRead(const Node &bound, const std::string &source, std::string &select,
                                               size_t &next_column) {
	BoundRead read;
	read.source = source;
	if (bound.code == NodeCode::Constant && bound.size() == 0) {
		if (bound.value == "NULL") {
			read.constant = std::optional<double> {};
			return read;
		}
		double parsed = 0;
		const char *end = bound.value.data() + bound.value.size();
		auto [stop, error] = std::from_chars(bound.value.data(), end, parsed);
		if (error == std::errc() && stop == end && std::isfinite(parsed)) {
			read.constant = std::optional<double> {parsed};
			return read;
		}
	}
	select += ", " + AsNumber(source);
	read.value = next_column++;
	return read;
}

template <class Describe>
std::optional<double> Linearizer::BoundAt(const BoundRead &bound, const ResultColumns &rows, size_t row,
                                          const Describe &what) {
	if (bound.constant) {
		return *bound.constant;
	}
	return NumberAt(rows, bound.value, row, bound.rejected, what);
}

std::string Linearizer::AsNumber(const std::string &column) {
	return "TRY_CAST(CAST(" + column + " AS VARCHAR) AS DOUBLE)";
}

std::string Linearizer::UnreadableNumber(const std::string &column) {
	return "CASE WHEN " + column + " IS NOT NULL AND (" + AsNumber(column) + ") IS NULL THEN CAST(" + column +
	       " AS VARCHAR) END";
}

std::string Linearizer::BoundText(const Node &bound) {
	if (bound.code == NodeCode::Constant && bound.value == "NULL" && bound.size() == 0) {
		return "[5,,null]";
	}
	return ast::PrintAst(bound);
}

std::string Linearizer::BaseAlias(const std::string &concept_name, const std::string &where) const {
	auto concept_entry = catalog_.FindConcept(concept_name);
	const Node *first = nullptr;
	for (const auto &[alias, scan] : aliases_) {
		if (scan->value != concept_name) {
			continue;
		}
		if (concept_entry && alias == concept_entry->table) {
			return alias;
		}
		if (first == nullptr) {
			first = scan;
		}
	}
	if (first == nullptr) {
		throw ModelError(where + ": its concept '" + concept_name + "' is not among the problem's concept references.");
	}
	return first->name;
}

} // namespace vesk::solver
