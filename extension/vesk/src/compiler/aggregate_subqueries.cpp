// The subqueries split off a query block: aggregates over aliases of their own (independent, correlated, or per
// key as a derived table through keyed_aggregates.cpp) and existence tests.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/expression_compiler.hpp"
#include "compiler/graph_call.hpp"
#include "compiler/walk_scan.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>
#include <map>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

void ForgetAliases(QueryState &state, const std::set<std::string> &aliases) {
	for (const auto &alias : aliases) {
		state.aliases.erase(alias);
		state.from_order.erase(std::remove(state.from_order.begin(), state.from_order.end(), alias),
		                       state.from_order.end());
	}
}

void BindLocalScans(QueryState &child, const Node *from, const std::set<std::string> &local) {
	if (from == nullptr) {
		return;
	}
	for (const auto &item : from->children) {
		if (local.count(item->name) != 0) {
			BindScan(child, *item);
		}
	}
}

void BindLocalNavigation(QueryState &child, const Node *from, const std::set<std::string> &local) {
	if (from == nullptr) {
		return;
	}
	for (const auto &item : from->children) {
		if (local.count(item->name) != 0 && child.aliases.count(item->name) != 0) {
			BindNavigation(child, *item);
		}
	}
}

namespace {

// The filters of a subquery's block: its graph calls bound as joins to their rows (computed in WITH items of the
// subquery, uncorrelated), its walks linked, its primitive bindings and then its other conditions.
void AddSubqueryConjuncts(QueryState &child, const Node *from, const std::vector<const Node *> &conjuncts) {
	std::vector<GraphCallPlan> graph_calls;
	auto graph_conjuncts = BindGraphCalls(child, conjuncts, graph_calls);
	LinkWalks(child, from, conjuncts);
	auto bindings = BindPrimitives(child, conjuncts);
	bindings.insert(graph_conjuncts.begin(), graph_conjuncts.end());
	AddConjuncts(child, conjuncts, bindings);
	for (auto &item : GraphWithItems(child, graph_calls)) {
		child.with_items.push_back(std::move(item));
	}
}

// The subquery's SELECT, after the WITH items its own walks need.
std::string SubqueryText(const std::string &select, const PlannedFrom &planned, const QueryState &child) {
	std::string sql = "(";
	if (!child.with_items.empty()) {
		std::vector<std::string> items = child.with_items;
		SettleWalkItems(child.shared, items);
		sql += "WITH " + Join(items, ", ") + " ";
	}
	sql += "SELECT " + select;
	if (!planned.from.empty()) {
		sql += " FROM " + planned.from;
	}
	if (!planned.where.empty()) {
		sql += " WHERE " + Join(planned.where, " AND ");
	}
	return sql + ")";
}

// The aggregate over the child block of its own aliases, its filters `conjuncts` as the block's WHERE.
PlannedFrom CompileAggregateBody(QueryState &child, const Node *from, const Node &aggregate,
                                 const std::set<std::string> &local, const std::vector<const Node *> &conjuncts,
                                 Sql &value) {
	BindLocalNavigation(child, from, local);
	AddSubqueryConjuncts(child, from, conjuncts);
	child.filters_in_where = &aggregate;
	value = CompileExpression(child, aggregate, Context::Value);
	EliminateAssertedKeyJoins(child);
	return PlanJoins(child);
}

// An aggregate with filters of its own over aliases of its own: a scalar subquery over those aliases,
// its filters as the WHERE. Filters that name the block's aliases correlate it with the block's row,
// so a `.per(...)` subject is matched through them rather than by regrouping the block.
std::string CorrelatedAggregate(QueryState &state, const Node *from, const Node &aggregate,
                                const std::set<std::string> &local) {
	QueryState child(state.shared, &state);
	BindLocalScans(child, from, local);
	std::vector<const Node *> body;
	const Node *argument = nullptr;
	for (const auto &part : aggregate.children) {
		if (part->code == NodeCode::Filters) {
			for (const auto &filter : part->children) {
				FlattenConjuncts(*filter, body);
			}
		} else if (part->code != NodeCode::Grouping && part->code != NodeCode::Constant && argument == nullptr) {
			argument = part.get();
		}
	}
	std::vector<const Node *> roots(body);
	if (argument != nullptr) {
		roots.push_back(argument);
	}
	CorrelatedAggregates(child, from, roots, {});
	Sql value;
	PlannedFrom planned = CompileAggregateBody(child, from, aggregate, local, body, value);
	state.replaced_deps[&aggregate] = state.ReadBy(child);
	state.replaced_subqueries.insert(&aggregate);
	state.replaced_shown[&aggregate] = ShownText(aggregate, value);
	std::string subquery = ResolveCountMarkers(SubqueryText(value.text, planned, child), child);
	// A count over no rows is 0. Over no aliases of its own the count reads only the block's row, and the database
	// takes it as the block's aggregate: the subquery then gives no row, not 0, when its filters keep none.
	if (sql::ToLower(aggregate.name) == "count") {
		subquery = "coalesce(" + subquery + ", 0)";
	}
	return subquery;
}

// The alias a FROM item navigates from (`Company_6` of `Company_6 = Club_5.sponsor`), or "" for a plain scan.
std::string NavigationSource(const Node &item) {
	for (const auto &child : item.children) {
		const Node *column = child.get();
		if (column->code == NodeCode::Alias && column->size() == 1) {
			column = &column->Child(0);
		}
		if (column->code == NodeCode::Column) {
			return column->value;
		}
	}
	return "";
}

// Applies `step` to each FROM item of the block, over and over until no item adds anything.
template <class Step>
void UntilSettled(const Node *from, Step step) {
	if (from == nullptr) {
		return;
	}
	bool grew = true;
	while (grew) {
		grew = false;
		for (const auto &item : from->children) {
			grew = step(*item) || grew;
		}
	}
}

// Aliases the block's FROM navigates from to reach an alias the block keeps (one read outside the aggregates, or
// by none of them): the block keeps such a hop too, and the hops before it.
void AddHopsKeptByTheBlock(const Node *from, const std::vector<std::set<std::string>> &reads,
                           std::set<std::string> &outside) {
	UntilSettled(from, [&](const Node &item) {
		bool read = std::any_of(reads.begin(), reads.end(),
		                        [&](const std::set<std::string> &r) { return r.count(item.name) != 0; });
		std::string source = NavigationSource(item);
		return !source.empty() && (!read || outside.count(item.name) != 0) && outside.insert(source).second;
	});
}

} // namespace

void AddHopsOfPaths(const Node *from, std::set<std::string> &reads) {
	UntilSettled(from, [&](const Node &item) {
		std::string source = reads.count(item.name) != 0 ? NavigationSource(item) : "";
		return !source.empty() && reads.insert(source).second;
	});
}

std::string IndependentAggregate(QueryState &state, const BoundQuery &bound, const Node &aggregate,
                                 const std::set<const Node *> &inner) {
	std::set<std::string> reads;
	AliasesRead(aggregate, reads);
	AddHopsOfPaths(bound.parts.from, reads);
	QueryState child(state.shared, &state);
	for (const auto &item : bound.parts.from->children) {
		if (reads.count(item->name) != 0) {
			BindScan(child, *item);
		}
	}
	for (const auto &item : bound.parts.from->children) {
		if (reads.count(item->name) != 0) {
			BindNavigation(child, *item);
		}
	}
	std::vector<const Node *> own;
	for (const Node *conjunct : bound.conjuncts) {
		if (inner.count(conjunct) == 0) {
			continue;
		}
		const std::set<std::string> &read = bound.conjunct_reads.at(conjunct);
		if (std::all_of(read.begin(), read.end(), [&](const std::string &a) { return reads.count(a) != 0; })) {
			own.push_back(conjunct);
		}
	}
	AddConjuncts(child, own, {});
	Sql value = CompileExpression(child, aggregate, Context::Value);
	PlannedFrom planned = PlanJoins(child);
	state.replaced_shown[&aggregate] = ShownText(aggregate, value);
	return SubqueryText(value.text, planned, child);
}

std::set<std::string> CorrelatedAggregates(QueryState &state, const Node *from, const std::vector<const Node *> &roots,
                                           const std::set<const Node *> &skip, bool derived_allowed,
                                           const std::vector<const Node *> &row_filters,
                                           const std::set<std::string> &owned_by_skipped) {
	std::vector<const Node *> candidates;
	for (const Node *root : roots) {
		FilteredAggregates(*root, skip, candidates);
	}
	std::set<std::string> removed;
	if (candidates.empty()) {
		return removed;
	}
	std::set<const Node *> excluded(skip);
	excluded.insert(candidates.begin(), candidates.end());
	std::set<std::string> outside;
	for (const Node *root : roots) {
		AliasesReadOutside(*root, excluded, outside);
	}
	for (const Node *node : skip) {
		std::set<std::string> read;
		AliasesRead(*node, read);
		for (const auto &alias : read) {
			if (owned_by_skipped.count(alias) == 0) {
				outside.insert(alias);
			}
		}
	}
	// One aggregate written in two places (a column and a filter) is one reader of its aliases.
	std::map<std::string, std::set<std::string>> readers;
	std::vector<std::set<std::string>> reads(candidates.size());
	for (size_t i = 0; i < candidates.size(); i++) {
		AliasesRead(*candidates[i], reads[i]);
		AddHopsOfPaths(from, reads[i]);
	}
	AddHopsKeptByTheBlock(from, reads, outside);
	for (size_t i = 0; i < candidates.size(); i++) {
		std::string text = ast::PrintAst(*candidates[i]);
		for (const auto &alias : reads[i]) {
			if (outside.count(alias) == 0 && state.aliases.count(alias) != 0) {
				readers[alias].insert(text);
			}
		}
	}
	// An aggregate with filters of its own is computed over its own rows: each alias that only aggregates read
	// belongs to each of them, as if each had an alias of its own. Kept in the block, such an alias would
	// multiply the block's rows and, over an empty table, leave it none.
	std::vector<std::pair<const Node *, std::set<std::string>>> owners;
	for (size_t i = 0; i < candidates.size(); i++) {
		std::set<std::string> local;
		for (const auto &alias : reads[i]) {
			if (readers.count(alias) != 0) {
				local.insert(alias);
			}
		}
		if (!local.empty()) {
			owners.emplace_back(candidates[i], std::move(local));
		}
	}
	for (const auto &owner : owners) {
		removed.insert(owner.second.begin(), owner.second.end());
	}
	ForgetAliases(state, removed);
	std::vector<KeyedAggregate> keyed;
	for (const auto &owner : owners) {
		if (auto plan = PlanKeyedAggregate(state, from, *owner.first, owner.second)) {
			keyed.push_back(std::move(*plan));
		}
	}
	MarkRowDrivingAggregates(keyed, from, row_filters);
	bool per_key = derived_allowed || std::any_of(keyed.begin(), keyed.end(),
	                                              [](const KeyedAggregate &k) { return k.drives_rows; });
	if (per_key) {
		JoinKeyedAggregates(state, from, keyed);
	}
	// A count compared with 0 is an existence test: EXISTS, which the database runs as a semi-join, not a count
	// per row. (The block's own existence tests come here in `skip`, split off already.)
	std::map<const Node *, const Node *> test_of_count;
	std::vector<const Node *> tests;
	for (const Node *root : roots) {
		ExistenceTests(*root, tests);
	}
	for (const Node *test : tests) {
		test_of_count.emplace(&test->Child(0), test);
	}
	for (const auto &owner : owners) {
		if (state.replaced.count(owner.first) != 0) {
			continue;
		}
		auto test = test_of_count.find(owner.first);
		if (test != test_of_count.end() && skip.count(test->second) == 0) {
			state.replaced[test->second] = ExistenceSubquery(state, from, *test->second, owner.second);
		} else {
			state.replaced[owner.first] = CorrelatedAggregate(state, from, *owner.first, owner.second);
		}
	}
	return removed;
}

std::string ExistenceSubquery(QueryState &state, const Node *from, const Node &test,
                              const std::set<std::string> &local) {
	QueryState child(state.shared, &state);
	BindLocalScans(child, from, local);
	const Node &count = test.Child(0);
	std::vector<const Node *> body;
	if (count.Child(0).code != NodeCode::Scan) {
		FlattenConjuncts(count.Child(0), body);
	}
	for (size_t i = 1; i < count.size(); i++) {
		if (count.Child(i).code == NodeCode::Filters) {
			for (const auto &filter : count.Child(i).children) {
				FlattenConjuncts(*filter, body);
			}
		}
	}
	CorrelatedAggregates(child, from, body, {});
	BindLocalNavigation(child, from, local);
	AddSubqueryConjuncts(child, from, body);
	PlannedFrom planned = PlanJoins(child);
	state.replaced_deps[&test] = state.ReadBy(child);
	state.replaced_subqueries.insert(&test);
	std::string sql = test.name == "!=" ? "EXISTS " : "NOT EXISTS ";
	return sql + SubqueryText("1", planned, child);
}

} // namespace vesk::compiler
