// The plan step of a query block: its output columns, GROUP BY, ORDER BY and limit, and the joins of its FROM.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/expression_compiler.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

namespace {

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
		// One column of the entity's table, read through its alias.
		auto add_column = [&](const std::string &name) {
			OutputColumn column;
			column.sql = sql::QualifiedColumn(entry.alias, name);
			column.name = name;
			column.source_alias = entry.alias;
			column.deps = {entry.alias};
			columns.push_back(std::move(column));
		};
		auto properties = state.shared.catalog.PropertiesOf(entry.concept_name);
		if (properties.empty()) {
			for (const auto &key : entry.key_columns) {
				add_column(key);
			}
			return;
		}
		for (const auto &property : properties) {
			add_column(property.column.empty() ? property.name : property.column);
		}
		return;
	}
	OutputColumn column;
	Sql sql = CompileExpression(state, node, Context::Value);
	column.sql = sql.text;
	column.aggregate = sql.aggregate || ContainsAggregate(node);
	column.window = sql.window;
	column.orders_rows = sql.orders_rows;
	column.constant = IsConstantOnly(node);
	column.deps = sql.deps;
	if (node.code == NodeCode::Alias) {
		column.name = node.name;
	} else if (node.code == NodeCode::Column) {
		column.name = node.name;
		column.from_member = true;
		column.source_alias = node.value;
	} else {
		// A value the user wrote otherwise than its SQL is named as written; any other unnamed value keeps no
		// alias: its select list is the bare expression, which the database names.
		column.name = sql.shown;
	}
	columns.push_back(column);
}

// The GROUP BY list: the grouping keys, and the selected columns that the keys determine (columns of a
// grouped entity). Any other plain column is left out, so the database names it.
class GroupBy {
public:
	GroupBy(QueryState &state, bool group_plain_projections)
	    : state(state), group_plain_projections(group_plain_projections) {
	}

	// The block's grouping list, and the entities its grouped entities determine.
	void AddGroupingList(const Node *grouping) {
		if (grouping != nullptr) {
			for (const auto &written : grouping->children) {
				// A key the user named (a selected column under an alias) groups by the value it names.
				const Node *item = written.get();
				while (item->code == NodeCode::Alias && item->children.size() == 1) {
					item = &item->Child(0);
				}
				Sql sql = CompileExpression(state, *item, Context::Value);
				if (item->code == NodeCode::Scan || IsIdentityColumn(*item, sql.text)) {
					grouped_aliases.insert(item->code == NodeCode::Scan ? item->name : item->value);
				}
				keys.push_back(sql.text);
			}
		}
		// An entity reached from a grouped one through a foreign key to a one-column key is one per group.
		bool grew = !grouped_aliases.empty();
		while (grew) {
			grew = false;
			for (const auto &condition : state.conditions) {
				bool many_to_one = condition.fk_link || condition.fk_comparison;
				const AliasEntry *target = many_to_one ? state.FindAlias(condition.fk_target_alias) : nullptr;
				if (target != nullptr && target->key_columns.size() == 1 &&
				    grouped_aliases.count(condition.fk_source_alias) != 0 &&
				    grouped_aliases.count(condition.fk_target_alias) == 0) {
					grouped_aliases.insert(condition.fk_target_alias);
					determined_aliases.push_back(condition.fk_target_alias);
					grew = true;
				}
			}
		}
	}

	// The key of each entity read in the block that the grouped ones determine: one value per group, which a window
	// over the groups may partition by.
	void AddDeterminedKeys() {
		for (const auto &alias : determined_aliases) {
			const AliasEntry *entry = state.FindAlias(alias);
			if (entry != nullptr && entry->uses > 0 && entry->key_columns.size() == 1) {
				AddKey(sql::QualifiedColumn(entry->alias, entry->key_columns.front()));
			}
		}
	}

	// Adds `sql` when the grouping determines it (or plain projections are grouped) and it is not a key yet.
	void Add(const std::string &sql, const std::set<std::string> &deps) {
		if (group_plain_projections) {
			AddKey(sql);
		} else {
			AddDetermined(sql, deps);
		}
	}

	// Adds `sql` only when the grouping determines it, so that the groups stay as they are.
	void AddDetermined(const std::string &sql, const std::set<std::string> &deps) {
		if (Determines(deps)) {
			AddKey(sql);
		}
	}

	// Whether the grouping gives a value read from `deps` one value per group.
	bool Determines(const std::set<std::string> &deps) {
		return std::all_of(deps.begin(), deps.end(), [&](const std::string &dep) { return IsGrouped(dep); });
	}

	// Whether the value `node` (compiled to `sql`) is one per group: it reads only grouped entities, is a key
	// itself, or is built of keys and constants (`substring(w.name, 1, 20)` grouped by `w.name`).
	bool DeterminesValue(const Node &node, const Sql &sql) {
		if (std::find(keys.begin(), keys.end(), sql.text) != keys.end()) {
			return true;
		}
		// An entity whose one-column identity is a key is one per group, as a grouped one is.
		bool entities_grouped = std::all_of(sql.deps.begin(), sql.deps.end(), [&](const std::string &dep) {
			const AliasEntry *entry = state.FindAlias(dep);
			return IsGrouped(dep) ||
			       (entry != nullptr && entry->kind == AliasKind::Concept && entry->key_columns.size() == 1 &&
			        std::find(keys.begin(), keys.end(), sql::QualifiedColumn(entry->alias, entry->key_columns.front())) !=
			            keys.end());
		});
		if (entities_grouped) {
			return true;
		}
		if (node.code == NodeCode::Alias && node.children.size() == 1) {
			const Node &inner = node.Child(0);
			return DeterminesValue(inner, CompileExpression(state, inner, Context::Value));
		}
		if (node.code == NodeCode::Constant) {
			return true;
		}
		if (node.code != NodeCode::InfixOperator && node.code != NodeCode::PostfixOperator &&
		    node.code != NodeCode::FunctionCall) {
			return false;
		}
		if (node.children.empty() || IsAggregateCall(node) || IsWindowCall(node)) {
			return false;
		}
		return std::all_of(node.children.begin(), node.children.end(), [&](const std::unique_ptr<Node> &child) {
			return DeterminesValue(*child, CompileExpression(state, *child, Context::Value));
		});
	}

	std::vector<std::string> keys;

private:
	void AddKey(const std::string &sql) {
		if (std::find(keys.begin(), keys.end(), sql) == keys.end()) {
			keys.push_back(sql);
		}
	}

	// A read of an entity's one-column identity groups by the entity, as its key does.
	bool IsIdentityColumn(const Node &item, const std::string &sql) const {
		if (item.code != NodeCode::Column || !item.children.empty()) {
			return false;
		}
		const AliasEntry *entry = state.FindAlias(item.value);
		return entry != nullptr && entry->kind == AliasKind::Concept && entry->key_columns.size() == 1 &&
		       sql == sql::QualifiedColumn(entry->alias, entry->key_columns.front());
	}

	bool IsGrouped(const std::string &dep) {
		if (grouped_aliases.count(dep) != 0) {
			return true;
		}
		const JoinItem *join = state.FindJoin(dep);
		return join != nullptr && !join->deps.empty() &&
		       std::all_of(join->deps.begin(), join->deps.end(), [&](const std::string &d) { return IsGrouped(d); });
	}

	QueryState &state;
	bool group_plain_projections;
	std::set<std::string> grouped_aliases;
	// The grouped entities reached through foreign keys, in the order they were reached.
	std::vector<std::string> determined_aliases;
};

void PlanColumns(QueryState &state, const QueryParts &parts, PlannedQuery &plan) {
	if (parts.projections != nullptr) {
		for (const auto &projection : parts.projections->children) {
			AddProjection(state, *projection, plan.columns, plan.distinct);
		}
	}
	NameColumns(plan.columns);
}

void AddSelectedColumns(const QueryState &state, const PlannedQuery &plan, GroupBy &group_by) {
	for (const auto &column : plan.columns) {
		if (!column.aggregate && !column.window && !column.constant) {
			group_by.Add(column.sql, column.deps);
		}
	}
	// A per-key aggregate's derived table holds one value per key of the entities it joins on.
	for (const auto &join : state.joins) {
		for (const auto &column : join.value_columns) {
			group_by.Add(sql::QualifiedColumn(join.alias, column), join.deps);
		}
	}
}

// ORDER BY from the sort keys; in a grouping query, plain sort keys are grouped too.
void PlanOrder(QueryState &state, const QueryParts &parts, PlannedQuery &plan, GroupBy *group_by) {
	plan.top = ReadOptions(parts.options);
	bool bottom = plan.top.kind.rfind("bottom", 0) == 0;
	std::vector<Sql> sort_keys = CompileSortKeys(state, plan.top.keys, bottom);
	for (const auto &key : sort_keys) {
		plan.order_by.push_back(key.text);
	}
	// A limit whose keys are values of the rows, in a block that aggregates them, keeps the first rows and the block
	// aggregates those; keys the groups determine (or aggregates) order the groups instead.
	bool aggregates = group_by != nullptr || std::any_of(plan.columns.begin(), plan.columns.end(),
	                                                     [](const OutputColumn &column) { return column.aggregate; });
	bool row_keys = aggregates && !plan.top.limit.empty() && !sort_keys.empty() &&
	                plan.top.kind.find("distinct") == std::string::npos;
	bool undetermined_key = group_by == nullptr;
	for (size_t i = 0; row_keys && i < sort_keys.size(); i++) {
		const Node &key_expr = plan.top.keys[i]->Child(0);
		if (ContainsAggregate(key_expr, true) || ContainsWindow(key_expr) || sort_keys[i].aggregate ||
		    sort_keys[i].window || sort_keys[i].deps.empty()) {
			row_keys = false;
		} else if (group_by != nullptr &&
		           !group_by->DeterminesValue(key_expr, CompileExpression(state, key_expr, Context::Value))) {
			undetermined_key = true;
		}
	}
	plan.limit_chooses_rows = row_keys && undetermined_key;
	if (group_by != nullptr && !plan.limit_chooses_rows) {
		for (size_t i = 0; i < sort_keys.size(); i++) {
			const Node &key_expr = plan.top.keys[i]->Child(0);
			if (!ContainsAggregate(key_expr) && !ContainsWindow(key_expr) && !IsConstantOnly(key_expr)) {
				Sql plain = CompileExpression(state, key_expr, Context::Value);
				group_by->Add(plain.text, plain.deps);
			}
		}
	}
}

void PlanFrom(QueryState &state, PlannedQuery &plan) {
	EliminateAssertedKeyJoins(state);
	plan.planned = PlanJoins(state);
	plan.distinct_limit =
	    plan.top.present && plan.top.kind.find("distinct") != std::string::npos && !plan.top.limit.empty();
	if (plan.distinct_limit) {
		std::string over = "dense_rank() OVER (ORDER BY " + Join(plan.order_by, ", ") + ")";
		plan.planned.qualify.push_back("(" + over + " <= " + plan.top.limit + ")");
	}
}

} // namespace

void NameColumns(std::vector<OutputColumn> &columns) {
	// The readings each name is given by: a member read through one alias is one reading however often it is
	// selected (a repeat takes the database's suffix), every other column a reading of its own.
	std::map<std::string, std::set<std::string>> readings;
	for (size_t i = 0; i < columns.size(); i++) {
		const auto &column = columns[i];
		readings[column.name].insert(column.from_member ? "member " + column.sql : "column " + std::to_string(i));
	}
	for (auto &column : columns) {
		if (column.from_member && readings[column.name].size() > 1) {
			column.name = column.source_alias + "_" + column.name;
		}
	}
}

TopK ReadOptions(const Node *options) {
	TopK top;
	if (options == nullptr) {
		return top;
	}
	for (const auto &child : options->children) {
		if (child->code == NodeCode::Constant && child->name == "limit") {
			top.present = true;
			const std::string &value = child->value;
			auto limit = sql::RenderLimit(value);
			if (!limit) {
				throw CompileError("The limit option \"" + value + "\" is neither a whole number nor a parameter" +
				                   At(*child) + ".");
			}
			top.limit = *limit;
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

PlannedQuery PlanQuery(QueryState &state, const BoundQuery &bound) {
	PlannedQuery plan;
	PlanColumns(state, bound.parts, plan);
	bool group_plain_projections =
	    !bound.has_grouping && !bound.rollup && bound.has_grouped_aggregate && bound.has_plain_projection;
	bool grouping_query = bound.has_grouping || bound.rollup || group_plain_projections;
	GroupBy group_by(state, group_plain_projections);
	group_by.AddGroupingList(bound.parts.grouping);
	if (grouping_query) {
		AddSelectedColumns(state, plan, group_by);
	}
	if (grouping_query && !bound.rollup) {
		// A column of a grouped entity is one value per group, so grouping by it too keeps the groups and lets a
		// correlated subquery read it (a ROLLUP would gain a level for it).
		for (const auto &read : state.read_by_subqueries) {
			group_by.AddDetermined(read.first, {read.second});
		}
		group_by.AddDeterminedKeys();
	}
	PlanOrder(state, bound.parts, plan, grouping_query ? &group_by : nullptr);
	plan.group_by = std::move(group_by.keys);
	PlanFrom(state, plan);
	return plan;
}

} // namespace vesk::compiler
