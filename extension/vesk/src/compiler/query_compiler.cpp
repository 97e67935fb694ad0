#include "compiler/query_compiler.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/expression_compiler.hpp"
#include "compiler/graph_call.hpp"
#include "compiler/join_planner.hpp"
#include "compiler/walk_scan.hpp"
#include "common/sql_writer.hpp"
#include "common/stack_room.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

std::string ScalarPlaceholder(size_t index) {
	return std::string("\0S", 2) + std::to_string(index) + std::string("\0", 1);
}

std::string CountDistinctMarker(const std::string &alias) {
	return std::string("\0D", 2) + alias + std::string("\0", 1);
}

std::string KeepCountDistinct(std::string sql) {
	const std::string start("\0D", 2);
	size_t pos = 0;
	while ((pos = sql.find(start, pos)) != std::string::npos) {
		size_t end = sql.find('\0', pos + start.size());
		sql.replace(pos, end - pos + 1, "DISTINCT ");
	}
	return sql;
}

namespace {

std::string At(const Node &node) {
	return " (AST offset " + std::to_string(node.offset) + ")";
}

struct QueryParts {
	const Node *projections = nullptr;
	const Node *filters = nullptr;
	const Node *grouping = nullptr;
	const Node *from = nullptr;
	const Node *ctes = nullptr;
	const Node *options = nullptr;
};

QueryParts SplitQuery(const Node &node) {
	QueryParts parts;
	for (const auto &child : node.children) {
		const Node **slot = nullptr;
		switch (child->code) {
		case NodeCode::Projections:
			slot = &parts.projections;
			break;
		case NodeCode::Filters:
			slot = &parts.filters;
			break;
		case NodeCode::Grouping:
			slot = &parts.grouping;
			break;
		case NodeCode::FromList:
			slot = &parts.from;
			break;
		case NodeCode::CommonTableExpressions:
			slot = &parts.ctes;
			break;
		case NodeCode::Options:
			slot = &parts.options;
			break;
		default:
			throw CompileError("The QUERY node holds a " + std::string(ast::NodeCodeName(child->code)) +
			                   " node where only its projection, filter, grouping, FROM, CTE and option lists may "
			                   "stand" + At(*child) + ".");
		}
		if (*slot != nullptr) {
			throw CompileError("The QUERY node has two " + std::string(ast::NodeCodeName(child->code)) + " lists" +
			                   At(*child) + ".");
		}
		*slot = child.get();
	}
	return parts;
}

bool ReadsPrimitive(const Node &node, const std::string &name) {
	if (node.code == NodeCode::Scan && node.value == "Primitive" && node.name == name) {
		return true;
	}
	for (const auto &child : node.children) {
		if (ReadsPrimitive(*child, name)) {
			return true;
		}
	}
	return false;
}

bool IsEquality(const Node &node) {
	return node.code == NodeCode::InfixOperator && (node.name == "=" || node.name == "==") && node.size() == 2;
}

// Binds each primitive variable to the other side of an equality that names it; the equality is
// then only a test that the bound value exists. Returns the conjuncts that bound a variable.
std::set<const Node *> BindPrimitives(QueryState &state, const std::vector<const Node *> &conjuncts) {
	std::set<const Node *> used;
	bool progress = true;
	while (progress) {
		progress = false;
		for (const Node *conjunct : conjuncts) {
			if (used.count(conjunct) != 0 || !IsEquality(*conjunct)) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				const Node &variable = conjunct->child(side);
				const Node &other = conjunct->child(1 - side);
				if (variable.code != NodeCode::Scan || variable.value != "Primitive" ||
				    state.primitive_bindings.count(variable.name) != 0 || ReadsPrimitive(other, variable.name)) {
					continue;
				}
				try {
					Sql bound = CompileExpression(state, other, Context::Value);
					if (bound.aggregate || bound.window) {
						continue;
					}
					state.primitive_bindings[variable.name] = bound;
				} catch (const CompileError &) {
					// The other side reads a variable that a later equality binds; try again then.
					continue;
				}
				used.insert(conjunct);
				progress = true;
				Condition exists;
				exists.sql = state.primitive_bindings[variable.name];
				exists.sql.text = "(" + exists.sql.text + " IS NOT NULL)";
				state.conditions.push_back(exists);
				break;
			}
		}
	}
	return used;
}

// The navigation child of a SCAN (the relationship that reached it) as a join link.
void BindNavigation(QueryState &state, const Node &scan) {
	bool optional = false;
	const Node *path = nullptr;
	for (const auto &child : scan.children) {
		if (child->code == NodeCode::Constant && child->name == "optional") {
			optional = child->value == "true";
		} else if (child->code == NodeCode::Column || child->code == NodeCode::Alias) {
			path = child.get();
		}
	}
	if (path == nullptr) {
		return;
	}
	const Node *column = path;
	if (column->code == NodeCode::Alias) {
		if (column->size() != 1 || column->child(0).code != NodeCode::Column) {
			return;
		}
		column = &column->child(0);
	}
	auto source = state.FindAlias(column->value);
	if (source == nullptr || source->kind != AliasKind::Concept ||
	    !state.shared.catalog.find_relationship(source->concept_name, column->name)) {
		// A navigation through something other than a declared relationship of a scanned alias adds no join.
		return;
	}
	auto link = ResolveLink(state, column->name, column->value, scan.name, scan);
	ReachSubtypeTables(state, link);
	AddLinkToJoins(state, link, optional);
}

// Filters become join links (relationship calls) or conditions of the block.
void AddConjuncts(QueryState &state, const std::vector<const Node *> &conjuncts, const std::set<const Node *> &skip) {
	for (const Node *conjunct : conjuncts) {
		if (skip.count(conjunct) != 0) {
			continue;
		}
		if (conjunct->code == NodeCode::Constant && conjunct->name.empty() &&
		    (conjunct->value == "True" || conjunct->value == "true")) {
			continue;
		}
		if (conjunct->code == NodeCode::RelationshipCall && conjunct->size() >= 1 &&
		    conjunct->child(0).code == NodeCode::Constant) {
			bool optional = false;
			bool graph = false;
			for (const auto &child : conjunct->children) {
				optional = optional || (child->code == NodeCode::Constant && child->name == "optional" &&
				                        child->value == "true");
				graph = graph || child->code == NodeCode::Options;
			}
			if (!graph) {
				auto link = ResolveLink(state, conjunct->name, conjunct->value, conjunct->child(0).value, *conjunct);
				AddLinkToJoins(state, link, optional);
				continue;
			}
		}
		Condition condition;
		condition.sql = CompileExpression(state, *conjunct, Context::Condition);
		state.conditions.push_back(std::move(condition));
	}
}

// The subquery of an aggregate that reads only aliases of its own, with their filters.
std::string IndependentAggregate(QueryState &state, const QueryParts &parts, const Node &aggregate,
                                 const std::vector<const Node *> &conjuncts, const std::set<const Node *> &inner) {
	std::set<std::string> reads;
	AliasesRead(aggregate, reads);
	QueryState child(state.shared, &state);
	for (const auto &item : parts.from->children) {
		if (reads.count(item->name) != 0) {
			BindScan(child, *item);
		}
	}
	for (const auto &item : parts.from->children) {
		if (reads.count(item->name) != 0) {
			BindNavigation(child, *item);
		}
	}
	std::vector<const Node *> own;
	for (const Node *conjunct : conjuncts) {
		if (inner.count(conjunct) == 0) {
			continue;
		}
		std::set<std::string> read;
		AliasesRead(*conjunct, read);
		if (std::all_of(read.begin(), read.end(), [&](const std::string &a) { return reads.count(a) != 0; })) {
			own.push_back(conjunct);
		}
	}
	AddConjuncts(child, own, {});
	Sql value = CompileExpression(child, aggregate, Context::Value);
	PlannedFrom planned = PlanJoins(child);
	std::string sql = "(SELECT " + value.text;
	if (!planned.from.empty()) {
		sql += " FROM " + planned.from;
	}
	if (!planned.where.empty()) {
		std::string where;
		for (const auto &part : planned.where) {
			where += (where.empty() ? "" : " AND ") + part;
		}
		sql += " WHERE " + where;
	}
	return sql + ")";
}

std::string Join(const std::vector<std::string> &parts, const std::string &separator) {
	std::string out;
	for (const auto &part : parts) {
		out += (out.empty() ? "" : separator) + part;
	}
	return out;
}

std::string ResolveCountMarkers(std::string sql, const QueryState &state);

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

std::set<std::string> CorrelatedAggregates(QueryState &state, const Node *from, const std::vector<const Node *> &roots,
                                           const std::set<const Node *> &skip, bool derived_allowed = false);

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
		            conjunct->child(0).code == NodeCode::Constant && local.count(conjunct->value) != 0 &&
		            state.FindAlias(conjunct->child(0).value) != nullptr;
		if (!link) {
			return "";
		}
		const std::string &target_alias = conjunct->child(0).value;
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

// Finds the filtered aggregates under `roots` that read aliases no other part of the block reads,
// compiles each as a correlated subquery, and takes their aliases out of the block. Returns the
// aggregates' nodes' aliases that left the block.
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

// [NOT] EXISTS over the test's own aliases, correlated with the block's.
std::string ExistenceSubquery(QueryState &state, const QueryParts &parts, const Node &test,
                              const std::set<std::string> &local) {
	QueryState child(state.shared, &state);
	BindLocalScans(child, parts.from, local);
	const Node &count = test.child(0);
	std::vector<const Node *> body;
	if (count.child(0).code != NodeCode::Scan) {
		FlattenConjuncts(count.child(0), body);
	}
	for (size_t i = 1; i < count.size(); i++) {
		if (count.child(i).code == NodeCode::Filters) {
			for (const auto &filter : count.child(i).children) {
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

struct OutputColumn {
	std::string sql;
	std::string name;
	bool from_member = false;
	std::string source_alias;
	bool aggregate = false;
	bool window = false;
	bool constant = false;
	std::set<std::string> deps;
};

void AddProjection(QueryState &state, const Node &node, std::vector<OutputColumn> &columns, bool &distinct) {
	if (node.code == NodeCode::FunctionCall && node.name == "distinct") {
		distinct = true;
		for (const auto &child : node.children) {
			AddProjection(state, *child, columns, distinct);
		}
		return;
	}
	if (node.code == NodeCode::Scan && node.value != "Primitive") {
		AliasEntry &entry = UseAlias(state, node.name, node);
		if (entry.kind == AliasKind::Frame) {
			OutputColumn column;
			column.sql = sql::Ident(entry.alias) + ".*";
			column.name = "";
			columns.push_back(column);
			return;
		}
		auto properties = state.shared.catalog.properties_of(entry.concept_name);
		if (properties.empty()) {
			for (const auto &key : entry.key_columns) {
				columns.push_back(
				    {sql::QualifiedColumn(entry.alias, key), key, false, entry.alias, false, false, false, {entry.alias}});
			}
			return;
		}
		for (const auto &property : properties) {
			std::string column = property.column.empty() ? property.name : property.column;
			columns.push_back(
			    {sql::QualifiedColumn(entry.alias, column), column, false, entry.alias, false, false, false, {entry.alias}});
		}
		return;
	}
	OutputColumn column;
	Sql sql = CompileExpression(state, node, Context::Value);
	column.sql = sql.text;
	column.aggregate = sql.aggregate || ContainsAggregate(node);
	column.window = sql.window;
	column.constant = IsConstantOnly(node);
	column.deps = sql.deps;
	if (node.code == NodeCode::Alias) {
		column.name = node.name;
	} else if (node.code == NodeCode::Column) {
		column.name = node.name;
		column.from_member = true;
		column.source_alias = node.value;
	}
	// An unnamed value keeps no alias: its select list is the bare expression.
	columns.push_back(column);
}

void NameColumns(std::vector<OutputColumn> &columns) {
	std::map<std::string, int> counts;
	for (const auto &column : columns) {
		counts[column.name]++;
	}
	for (auto &column : columns) {
		if (column.from_member && counts[column.name] > 1) {
			column.name = column.source_alias + "_" + column.name;
		}
	}
}

void CheckContradictions(QueryState &state, const std::vector<const Node *> &conjuncts) {
	std::map<std::string, std::string> pinned;
	for (const Node *conjunct : conjuncts) {
		if (conjunct->code == NodeCode::Constant && conjunct->name.empty() &&
		    (conjunct->value == "False" || conjunct->value == "false")) {
			state.shared.contradiction = true;
			continue;
		}
		if (!IsEquality(*conjunct)) {
			continue;
		}
		const Node &left = conjunct->child(0);
		const Node &right = conjunct->child(1);
		if (left.code == NodeCode::Constant && right.code == NodeCode::Constant && left.name.empty() &&
		    right.name.empty()) {
			auto a = sql::RenderConstant(left.value);
			auto b = sql::RenderConstant(right.value);
			bool both_text = left.value.front() == '\'' && right.value.front() == '\'';
			bool both_integer = a && b && a->find_first_not_of("0123456789") == std::string::npos &&
			                    b->find_first_not_of("0123456789") == std::string::npos;
			if ((both_text || both_integer) && a != b) {
				state.shared.contradiction = true;
			}
			continue;
		}
		const Node *column = left.code == NodeCode::Column ? &left : right.code == NodeCode::Column ? &right : nullptr;
		const Node *constant = left.code == NodeCode::Constant ? &left : right.code == NodeCode::Constant ? &right : nullptr;
		if (column == nullptr || constant == nullptr || !constant->name.empty() || column->size() != 0) {
			continue;
		}
		auto literal = sql::RenderConstant(constant->value);
		if (!literal || *literal == "NULL") {
			continue;
		}
		std::string key = column->value + "\x01" + column->name;
		auto it = pinned.find(key);
		if (it == pinned.end()) {
			pinned.emplace(key, *literal);
		} else if (it->second != *literal) {
			state.shared.contradiction = true;
		}
	}
}

struct TopK {
	std::string limit;
	std::string kind = "top";
	std::vector<const Node *> keys;
	bool present = false;
};

TopK ReadOptions(const Node *options) {
	TopK top;
	if (options == nullptr) {
		return top;
	}
	for (const auto &child : options->children) {
		if (child->code == NodeCode::Constant && child->name == "limit") {
			top.present = true;
			const std::string &value = child->value;
			if (auto count = sql::RenderCount(value)) {
				top.limit = *count;
			} else if (value.size() > 2 && value.front() == '\'' && value.back() == '\'') {
				// A bound parameter's marker, which the library's post-processing turns into $name.
				std::string name = value.substr(1, value.size() - 2);
				bool plain = name.rfind("__VESK_PARAM_", 0) == 0 &&
				             name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
				                 std::string::npos;
				if (!plain) {
					throw CompileError("The limit option \"" + value + "\" is neither a whole number nor a parameter" +
					                   At(*child) + ".");
				}
				top.limit = sql::StringLiteral(name);
			} else {
				throw CompileError("The limit option \"" + value + "\" is neither a whole number nor a parameter" +
				                   At(*child) + ".");
			}
		} else if (child->code == NodeCode::Constant && child->name == "limit_kind") {
			top.present = true;
			const std::string &kind = child->value;
			if (kind != "top" && kind != "bottom" && kind != "top_distinct" && kind != "bottom_distinct") {
				throw CompileError("The limit kind \"" + kind +
				                   "\" is not one of top, bottom, top_distinct, bottom_distinct" + At(*child) + ".");
			}
			top.kind = kind;
		} else if (child->code == NodeCode::FunctionCall && child->name.rfind("sort_key_", 0) == 0) {
			top.present = true;
			top.keys.push_back(child.get());
		} else {
			throw CompileError("The query option " + std::string(ast::NodeCodeName(child->code)) + " \"" + child->name +
			                   "\" is not a known option" + At(*child) + ".");
		}
	}
	return top;
}

std::string CompileSetOperation(CompileShared &shared, QueryState *parent, const Node &node) {
	auto op = sql::SetOperatorSql(node.value);
	if (!op) {
		throw CompileError("The UNION_QUERY node has the set operator \"" + node.value +
		                   "\"; expected UNION, UNION ALL, INTERSECT or EXCEPT" + At(node) + ".");
	}
	std::vector<std::string> members;
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Projections) {
			continue;
		}
		if (child->code != NodeCode::Query && child->code != NodeCode::UnionQuery) {
			throw CompileError("The UNION_QUERY node holds a " + std::string(ast::NodeCodeName(child->code)) +
			                   " node where a member query was expected" + At(*child) + ".");
		}
		members.push_back("SELECT * FROM (" + CompileQueryBlock(shared, parent, *child) + ")");
	}
	if (members.empty()) {
		throw CompileError("The UNION_QUERY node has no member query" + At(node) + ".");
	}
	return Join(members, " " + *op + " ");
}

// Whether each row of the block holds a different entity of `alias`: every other alias is reached from it
// through foreign-key links to a single-column concept key (unique, as the identity checks keep it),
// and no bridge or value table is joined. Other conditions among reached aliases only filter rows.
bool RowsHoldDistinctEntities(const QueryState &state, const std::string &alias) {
	if (!state.joins.empty()) {
		return false;
	}
	for (const auto &entry : state.aliases) {
		// The counted entity may have a composite identity (unique, as the identity checks keep it); every
		// other entity is reached through a foreign key, which names a one-column key.
		const AliasEntry &a = entry.second;
		bool key_fits = entry.first == alias ? !a.key_columns.empty() : a.key_columns.size() == 1;
		if (a.kind != AliasKind::Concept || a.synthetic || a.derived || !key_fits ||
		    state.shared.catalog.find_view(a.table)) {
			return false;
		}
	}
	std::set<std::string> reached {alias};
	bool grew = true;
	while (grew) {
		grew = false;
		for (const auto &condition : state.conditions) {
			if (condition.fk_link && reached.count(condition.fk_source_alias) != 0 &&
			    reached.count(condition.fk_target_alias) == 0 && state.aliases.count(condition.fk_target_alias) != 0) {
				reached.insert(condition.fk_target_alias);
				grew = true;
			}
		}
	}
	return reached.size() == state.aliases.size() && state.aliases.count(alias) != 0;
}

std::string ResolveCountMarkers(std::string sql, const QueryState &state) {
	for (const auto &entry : state.aliases) {
		std::string marker = CountDistinctMarker(entry.first);
		std::string quantifier = RowsHoldDistinctEntities(state, entry.first) ? "" : "DISTINCT ";
		size_t pos = 0;
		while ((pos = sql.find(marker, pos)) != std::string::npos) {
			sql.replace(pos, marker.size(), quantifier);
			pos += quantifier.size();
		}
	}
	return KeepCountDistinct(std::move(sql));
}

std::string ReplaceScalarPlaceholders(std::string sql, const QueryState &state, const std::string &from,
                                      const std::vector<std::string> &where) {
	for (size_t i = 0; i < state.scalar_aggregates.size(); i++) {
		std::string placeholder = ScalarPlaceholder(i);
		std::string subquery = "(SELECT " + state.scalar_aggregates[i];
		if (!from.empty()) {
			subquery += " FROM " + from;
		}
		if (!where.empty()) {
			subquery += " WHERE " + Join(where, " AND ");
		}
		subquery += ")";
		size_t pos = 0;
		while ((pos = sql.find(placeholder, pos)) != std::string::npos) {
			sql.replace(pos, placeholder.size(), subquery);
			pos += subquery.size();
		}
	}
	return sql;
}

std::string CompileQuery(CompileShared &shared, QueryState *parent, const Node &node) {
	QueryParts parts = SplitQuery(node);
	QueryState state(shared, parent);

	if (parts.from != nullptr) {
		for (const auto &item : parts.from->children) {
			if (item->code != NodeCode::Scan) {
				throw CompileError("The FROM list holds a " + std::string(ast::NodeCodeName(item->code)) +
				                   " node where a SCAN node was expected" + At(*item) + ".");
			}
			BindScan(state, *item);
		}
	}

	bool rollup = parts.grouping != nullptr && parts.grouping->name == "rollup";
	bool has_grouping = parts.grouping != nullptr && parts.grouping->size() > 0;
	bool has_grouped_aggregate = false;
	bool has_plain_projection = false;
	if (parts.projections != nullptr) {
		for (const auto &projection : parts.projections->children) {
			if (ContainsAggregate(*projection)) {
				has_grouped_aggregate = has_grouped_aggregate || ContainsAggregate(*projection, false);
			} else if (!IsConstantOnly(*projection)) {
				has_plain_projection = true;
			}
		}
	}
	std::vector<const Node *> conjuncts;
	if (parts.filters != nullptr) {
		for (const auto &filter : parts.filters->children) {
			FlattenConjuncts(*filter, conjuncts);
			has_grouped_aggregate = has_grouped_aggregate || ContainsAggregate(*filter, false);
		}
	}
	// An ungrouped aggregate in a filter that reads none of the block's other aliases is computed
	// on its own: a subquery over its aliases and their filters, which leave the block.
	std::set<const Node *> independent;
	std::set<std::string> independent_aliases;
	std::vector<const Node *> existence_tests;
	for (const Node *conjunct : conjuncts) {
		ExistenceTests(*conjunct, existence_tests);
	}
	std::set<const Node *> existence_set(existence_tests.begin(), existence_tests.end());
	if (!has_grouping && !rollup && parts.from != nullptr) {
		std::vector<const Node *> candidates;
		for (const Node *conjunct : conjuncts) {
			if (existence_set.count(conjunct) == 0) {
				UngroupedAggregates(*conjunct, candidates);
			}
		}
		candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
		                                [&](const Node *c) {
			                                for (const Node *test : existence_tests) {
				                                if (&test->child(0) == c) {
					                                return true;
				                                }
			                                }
			                                return false;
		                                }),
		                 candidates.end());
		std::set<const Node *> candidate_set(candidates.begin(), candidates.end());
		candidate_set.insert(existence_set.begin(), existence_set.end());
		std::set<std::string> outside;
		for (const Node *conjunct : conjuncts) {
			AliasesReadOutside(*conjunct, candidate_set, outside);
		}
		if (parts.projections != nullptr) {
			for (const auto &projection : parts.projections->children) {
				AliasesReadOutside(*projection, candidate_set, outside);
			}
		}
		for (const Node *aggregate : candidates) {
			std::set<std::string> inner;
			AliasesRead(*aggregate, inner);
			bool disjoint = !inner.empty() && !outside.empty() &&
			                std::none_of(inner.begin(), inner.end(),
			                             [&](const std::string &a) { return outside.count(a) != 0; });
			if (disjoint) {
				independent.insert(aggregate);
				independent_aliases.insert(inner.begin(), inner.end());
			}
		}
	}
	std::map<const Node *, std::set<std::string>> existence_locals;
	std::set<std::string> existence_aliases;
	if (!existence_tests.empty()) {
		std::set<const Node *> skip(existence_set);
		skip.insert(independent.begin(), independent.end());
		std::set<std::string> outside;
		for (const Node *conjunct : conjuncts) {
			AliasesReadOutside(*conjunct, skip, outside);
		}
		if (parts.projections != nullptr) {
			for (const auto &projection : parts.projections->children) {
				AliasesReadOutside(*projection, skip, outside);
			}
		}
		if (parts.grouping != nullptr) {
			AliasesReadOutside(*parts.grouping, skip, outside);
		}
		if (parts.options != nullptr) {
			AliasesReadOutside(*parts.options, skip, outside);
		}
		for (const Node *test : existence_tests) {
			std::set<std::string> inner;
			AliasesRead(*test, inner);
			auto &local = existence_locals[test];
			for (const auto &alias : inner) {
				if (outside.count(alias) == 0 && independent_aliases.count(alias) == 0) {
					local.insert(alias);
					existence_aliases.insert(alias);
				}
			}
		}
	}
	std::set<std::string> correlated_aliases;
	{
		std::vector<const Node *> roots(conjuncts);
		for (const Node *list : {parts.projections, parts.grouping, parts.options}) {
			if (list != nullptr) {
				roots.push_back(list);
			}
		}
		std::set<const Node *> skip(existence_set);
		skip.insert(independent.begin(), independent.end());
		// The aliases of existence tests and independent aggregates count as read outside. When the block's
		// own filters only relate its aliases, the aggregate is wanted for nearly every row: computing it
		// once per key in a derived table beats a subquery evaluated per row.
		bool only_links = std::all_of(conjuncts.begin(), conjuncts.end(), [](const Node *c) {
			std::set<std::string> reads;
			AliasesRead(*c, reads);
			return c->code == NodeCode::RelationshipCall || ContainsAggregate(*c) || reads.empty();
		});
		correlated_aliases = CorrelatedAggregates(state, parts.from, roots, skip, only_links);
	}
	if (!independent.empty() || !existence_tests.empty() || !correlated_aliases.empty()) {
		has_grouped_aggregate = false;
		std::function<bool(const Node &)> grouped_left = [&](const Node &n) {
			if (independent.count(&n) != 0 || existence_set.count(&n) != 0 || state.replaced.count(&n) != 0 ||
			    n.code == NodeCode::Query || n.code == NodeCode::UnionQuery || IsWindowCall(n)) {
				return false;
			}
			if (IsAggregateCall(n)) {
				return !IsScalarMarked(n);
			}
			return std::any_of(n.children.begin(), n.children.end(),
			                   [&](const std::unique_ptr<Node> &c) { return grouped_left(*c); });
		};
		if (parts.projections != nullptr) {
			for (const auto &projection : parts.projections->children) {
				has_grouped_aggregate = has_grouped_aggregate || grouped_left(*projection);
			}
		}
		for (const Node *conjunct : conjuncts) {
			has_grouped_aggregate = has_grouped_aggregate || grouped_left(*conjunct);
		}
	}
	// A scalar aggregate beside per-row or per-group columns is computed over the whole block.
	state.grouped = has_grouping || rollup || has_plain_projection;
	bool group_plain_projections = !has_grouping && !rollup && has_grouped_aggregate && has_plain_projection;

	CheckContradictions(state, conjuncts);
	std::set<const Node *> inner_conjuncts;
	if (!independent.empty()) {
		for (const Node *conjunct : conjuncts) {
			std::set<std::string> read;
			AliasesRead(*conjunct, read);
			bool inner_only = !read.empty() && !ContainsAggregate(*conjunct) &&
			                  std::all_of(read.begin(), read.end(),
			                              [&](const std::string &a) { return independent_aliases.count(a) != 0; });
			if (inner_only) {
				inner_conjuncts.insert(conjunct);
			}
		}
		for (const Node *aggregate : independent) {
			state.replaced[aggregate] = IndependentAggregate(state, parts, *aggregate, conjuncts, inner_conjuncts);
		}
	}
	for (const Node *test : existence_tests) {
		state.replaced[test] = ExistenceSubquery(state, parts, *test, existence_locals[test]);
	}
	for (const auto *aliases : {&independent_aliases, &existence_aliases, &correlated_aliases}) {
		for (const auto &alias : *aliases) {
			state.aliases.erase(alias);
			state.from_order.erase(std::remove(state.from_order.begin(), state.from_order.end(), alias),
			                       state.from_order.end());
		}
	}
	if (parts.from != nullptr) {
		for (const auto &item : parts.from->children) {
			if (independent_aliases.count(item->name) == 0 && existence_aliases.count(item->name) == 0 &&
			    correlated_aliases.count(item->name) == 0) {
				BindNavigation(state, *item);
			}
		}
	}
	std::vector<GraphCallPlan> graph_calls;
	auto graph_conjuncts = BindGraphCalls(state, conjuncts, graph_calls);
	LinkWalks(state, parts.from, conjuncts);
	auto binding_conjuncts = BindPrimitives(state, conjuncts);
	binding_conjuncts.insert(inner_conjuncts.begin(), inner_conjuncts.end());
	binding_conjuncts.insert(graph_conjuncts.begin(), graph_conjuncts.end());
	AddConjuncts(state, conjuncts, binding_conjuncts);
	std::vector<std::string> graph_with_items = GraphWithItems(state, graph_calls);
	if (shared.contradiction) {
		Condition never;
		never.sql.text = "FALSE";
		state.conditions.push_back(never);
	}

	std::vector<OutputColumn> columns;
	bool distinct = false;
	if (parts.projections != nullptr) {
		for (const auto &projection : parts.projections->children) {
			AddProjection(state, *projection, columns, distinct);
		}
	}
	NameColumns(columns);

	// GROUP BY: the grouping keys, and the selected columns that the keys determine (columns of a
	// grouped entity). Any other plain column is left out, so the database names it.
	std::vector<std::string> group_by;
	std::set<std::string> grouped_aliases;
	bool grouping_query = has_grouping || rollup || group_plain_projections;
	if (parts.grouping != nullptr) {
		for (const auto &item : parts.grouping->children) {
			Sql sql = CompileExpression(state, *item, Context::Value);
			if (item->code == NodeCode::Scan) {
				grouped_aliases.insert(item->name);
			}
			group_by.push_back(sql.text);
		}
	}
	// An entity reached from a grouped one through a foreign key to a one-column key is one per group.
	bool grew = !grouped_aliases.empty();
	while (grew) {
		grew = false;
		for (const auto &condition : state.conditions) {
			const AliasEntry *target = condition.fk_link ? state.FindAlias(condition.fk_target_alias) : nullptr;
			if (target != nullptr && target->key_columns.size() == 1 &&
			    grouped_aliases.count(condition.fk_source_alias) != 0 &&
			    grouped_aliases.count(condition.fk_target_alias) == 0) {
				grouped_aliases.insert(condition.fk_target_alias);
				grew = true;
			}
		}
	}
	auto add_group_key = [&](const std::string &sql, const std::set<std::string> &deps) {
		std::function<bool(const std::string &)> is_grouped = [&](const std::string &dep) {
			if (grouped_aliases.count(dep) != 0) {
				return true;
			}
			const JoinItem *join = state.FindJoin(dep);
			return join != nullptr && !join->deps.empty() &&
			       std::all_of(join->deps.begin(), join->deps.end(), is_grouped);
		};
		bool determined = group_plain_projections || std::all_of(deps.begin(), deps.end(), is_grouped);
		if (determined && std::find(group_by.begin(), group_by.end(), sql) == group_by.end()) {
			group_by.push_back(sql);
		}
	};
	if (grouping_query) {
		for (const auto &column : columns) {
			if (!column.aggregate && !column.window && !column.constant) {
				add_group_key(column.sql, column.deps);
			}
		}
		// A per-key aggregate's derived table holds one value per key of the entities it joins on.
		for (const auto &join : state.joins) {
			if (join.derived) {
				add_group_key(sql::QualifiedColumn(join.alias, "v"), join.deps);
			}
		}
	}

	TopK top = ReadOptions(parts.options);
	bool bottom = top.kind.rfind("bottom", 0) == 0;
	std::vector<Sql> sort_keys = CompileSortKeys(state, top.keys, bottom);
	std::vector<std::string> order_by;
	for (const auto &key : sort_keys) {
		order_by.push_back(key.text);
	}
	if (grouping_query) {
		for (size_t i = 0; i < sort_keys.size(); i++) {
			const Node &key_expr = top.keys[i]->child(0);
			if (!ContainsAggregate(key_expr) && !ContainsWindow(key_expr) && !IsConstantOnly(key_expr)) {
				Sql plain = CompileExpression(state, key_expr, Context::Value);
				add_group_key(plain.text, plain.deps);
			}
		}
	}

	EliminateAssertedKeyJoins(state);
	PlannedFrom planned = PlanJoins(state);
	bool distinct_limit = top.present && top.kind.find("distinct") != std::string::npos && !top.limit.empty();
	if (distinct_limit) {
		std::string over = "dense_rank() OVER (ORDER BY " + Join(order_by, ", ") + ")";
		planned.qualify.push_back("(" + over + " <= " + top.limit + ")");
	}

	std::vector<std::string> with_items;
	if (parts.ctes != nullptr) {
		for (const auto &cte : parts.ctes->children) {
			if (cte->code != NodeCode::Constant || cte->name.empty()) {
				throw CompileError("The CTE list holds a node that is not a named CONSTANT" + At(*cte) + ".");
			}
			with_items.push_back(sql::Ident(cte->name) + " AS (" + cte->value + ")");
		}
	}
	with_items.insert(with_items.end(), state.with_items.begin(), state.with_items.end());
	with_items.insert(with_items.end(), graph_with_items.begin(), graph_with_items.end());
	std::string sql;
	if (!with_items.empty()) {
		sql += "WITH " + Join(with_items, ", ") + " ";
	}
	sql += distinct ? "SELECT DISTINCT " : "SELECT ";
	std::vector<std::string> select_list;
	for (const auto &column : columns) {
		select_list.push_back(column.name.empty() ? column.sql : column.sql + " AS " + sql::Ident(column.name));
	}
	sql += select_list.empty() ? "NULL" : Join(select_list, ", ");
	if (!planned.from.empty()) {
		sql += " FROM " + planned.from;
	}
	if (!planned.where.empty()) {
		sql += " WHERE " + Join(planned.where, " AND ");
	}
	if (!group_by.empty() || rollup) {
		sql += rollup ? " GROUP BY ROLLUP (" + Join(group_by, ", ") + ")" : " GROUP BY " + Join(group_by, ", ");
	}
	if (!planned.having.empty()) {
		sql += " HAVING " + Join(planned.having, " AND ");
	}
	if (!planned.qualify.empty()) {
		sql += " QUALIFY " + Join(planned.qualify, " AND ");
	}
	if (!order_by.empty()) {
		sql += " ORDER BY " + Join(order_by, ", ");
	}
	if (!top.limit.empty() && !distinct_limit) {
		sql += " LIMIT " + top.limit;
	}
	return ResolveCountMarkers(ReplaceScalarPlaceholders(sql, state, planned.from, planned.where), state);
}

} // namespace

std::string CompileQueryBlock(CompileShared &shared, QueryState *parent, const Node &node) {
	RefuseWhenStackIsNearlyFull();
	if (node.code == NodeCode::UnionQuery) {
		return CompileSetOperation(shared, parent, node);
	}
	if (node.code != NodeCode::Query) {
		throw CompileError("The AST's top node is a " + std::string(ast::NodeCodeName(node.code)) +
		                   " node; expected a QUERY or UNION_QUERY node" + At(node) + ".");
	}
	return CompileQuery(shared, parent, node);
}

} // namespace vesk::compiler
