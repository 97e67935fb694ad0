// The subqueries split off a query block: aggregates over aliases of their own (independent, correlated or
// per key as a derived table) and existence tests.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/expression_compiler.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>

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

namespace {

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

std::string SubqueryText(const std::string &select, const PlannedFrom &planned) {
	std::string sql = "(SELECT " + select;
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
	auto bindings = BindPrimitives(child, conjuncts);
	AddConjuncts(child, conjuncts, bindings);
	child.filters_in_where = &aggregate;
	value = CompileExpression(child, aggregate, Context::Value);
	EliminateAssertedKeyJoins(child);
	return PlanJoins(child);
}

// A correlated aggregate whose filters meet the block's row only through foreign keys of its own aliases to
// keys of the block's: one grouped derived table, LEFT JOINed to the block on those keys. Empty when the
// aggregate correlates otherwise.
std::string DerivedAggregate(QueryState &state, const Node *from, const Node &aggregate, const Node *argument,
                             const std::vector<const Node *> &body, const std::set<std::string> &local) {
	std::set<std::string> argument_reads;
	if (argument != nullptr) {
		AliasesRead(*argument, argument_reads);
	}
	for (const auto &alias : argument_reads) {
		if (local.count(alias) == 0) {
			return "";
		}
	}
	QueryState child(state.shared, &state);
	BindLocalScans(child, from, local);
	std::vector<const Node *> own;
	std::vector<std::pair<std::string, std::string>> keys;
	std::set<std::string> outer_aliases;
	for (const Node *conjunct : body) {
		std::set<std::string> reads;
		AliasesRead(*conjunct, reads);
		if (std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return local.count(a) != 0; })) {
			own.push_back(conjunct);
			continue;
		}
		bool link = conjunct->code == NodeCode::RelationshipCall && conjunct->size() == 1 &&
		            conjunct->Child(0).code == NodeCode::Constant && local.count(conjunct->value) != 0 &&
		            state.FindAlias(conjunct->Child(0).value) != nullptr;
		if (!link) {
			return "";
		}
		const std::string &target_alias = conjunct->Child(0).value;
		auto resolved = ResolveLink(child, conjunct->name, conjunct->value, target_alias, *conjunct);
		const AliasEntry *target = state.FindAlias(target_alias);
		if (resolved.relationship.mapping.kind != catalog::MappingKind::ForeignKey || target->key_columns.size() != 1 ||
		    target->kind != AliasKind::Concept) {
			return "";
		}
		keys.emplace_back(sql::QualifiedColumn(conjunct->value, resolved.relationship.mapping.column),
		                  sql::QualifiedColumn(target_alias, target->key_columns.front()));
		outer_aliases.insert(target_alias);
	}
	if (keys.empty()) {
		return "";
	}
	Sql value;
	PlannedFrom planned = CompileAggregateBody(child, from, aggregate, local, own, value);
	std::string alias = state.FreshAlias("per");
	std::vector<std::string> select, group_by;
	JoinItem join;
	for (size_t i = 0; i < keys.size(); i++) {
		std::string key = "k" + std::to_string(i);
		select.push_back(keys[i].first + " AS " + sql::Ident(key));
		group_by.push_back(keys[i].first);
		join.on.push_back(sql::QualifiedColumn(alias, key) + " = " + keys[i].second);
	}
	select.push_back(value.text + " AS \"v\"");
	std::string text = SubqueryText(Join(select, ", "), planned);
	text.pop_back();
	text += " GROUP BY " + Join(group_by, ", ") + ")";
	join.alias = alias;
	join.table = ResolveCountMarkers(text, child);
	join.derived = true;
	join.left = true;
	join.deps = outer_aliases;
	state.AddJoin(std::move(join));
	state.replaced_deps[&aggregate] = {alias};
	std::string read = sql::QualifiedColumn(alias, "v");
	// No matching row: a count is 0, as the scalar subquery would give; other aggregates are NULL.
	return sql::ToLower(aggregate.name) == "count" ? "coalesce(" + read + ", 0)" : read;
}

// An aggregate with filters of its own over aliases of its own: a scalar subquery over those aliases,
// its filters as the WHERE. Filters that name the block's aliases correlate it with the block's row,
// so a `.per(...)` subject is matched through them rather than by regrouping the block.
std::string CorrelatedAggregate(QueryState &state, const Node *from, const Node &aggregate,
                                const std::set<std::string> &local, bool derived_allowed) {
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
	if (derived_allowed) {
		std::string derived = DerivedAggregate(state, from, aggregate, argument, body, local);
		if (!derived.empty()) {
			return derived;
		}
	}
	std::vector<const Node *> roots(body);
	if (argument != nullptr) {
		roots.push_back(argument);
	}
	CorrelatedAggregates(child, from, roots, {});
	Sql value;
	PlannedFrom planned = CompileAggregateBody(child, from, aggregate, local, body, value);
	return ResolveCountMarkers(SubqueryText(value.text, planned), child);
}

} // namespace

std::string IndependentAggregate(QueryState &state, const BoundQuery &bound, const Node &aggregate,
                                 const std::set<const Node *> &inner) {
	std::set<std::string> reads;
	AliasesRead(aggregate, reads);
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
	return SubqueryText(value.text, planned);
}

std::set<std::string> CorrelatedAggregates(QueryState &state, const Node *from, const std::vector<const Node *> &roots,
                                           const std::set<const Node *> &skip, bool derived_allowed) {
	std::vector<const Node *> candidates;
	for (const Node *root : roots) {
		FilteredAggregates(*root, skip, candidates);
	}
	std::set<std::string> removed;
	if (candidates.empty()) {
		return removed;
	}
	// How many parts of the block read each alias: the rest of the block is one part, each candidate one.
	std::set<const Node *> excluded(skip);
	excluded.insert(candidates.begin(), candidates.end());
	std::set<std::string> outside;
	for (const Node *root : roots) {
		AliasesReadOutside(*root, excluded, outside);
	}
	for (const Node *node : skip) {
		AliasesRead(*node, outside);
	}
	std::map<std::string, int> readers;
	std::vector<std::set<std::string>> reads(candidates.size());
	for (size_t i = 0; i < candidates.size(); i++) {
		AliasesRead(*candidates[i], reads[i]);
		for (const auto &alias : reads[i]) {
			readers[alias]++;
		}
	}
	for (size_t i = 0; i < candidates.size(); i++) {
		std::set<std::string> local;
		for (const auto &alias : reads[i]) {
			if (outside.count(alias) == 0 && readers[alias] == 1 && state.aliases.count(alias) != 0) {
				local.insert(alias);
			}
		}
		if (local.empty()) {
			continue;
		}
		ForgetAliases(state, local);
		state.replaced[candidates[i]] = CorrelatedAggregate(state, from, *candidates[i], local, derived_allowed);
		removed.insert(local.begin(), local.end());
	}
	return removed;
}

std::string ExistenceSubquery(QueryState &state, const QueryParts &parts, const Node &test,
                              const std::set<std::string> &local) {
	QueryState child(state.shared, &state);
	BindLocalScans(child, parts.from, local);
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
	CorrelatedAggregates(child, parts.from, body, {});
	BindLocalNavigation(child, parts.from, local);
	auto bindings = BindPrimitives(child, body);
	AddConjuncts(child, body, bindings);
	PlannedFrom planned = PlanJoins(child);
	std::string sql = test.name == "!=" ? "EXISTS " : "NOT EXISTS ";
	return sql + SubqueryText("1", planned);
}

} // namespace vesk::compiler
