// The emit step of a query block: its SQL text, with the scalar aggregates and count markers resolved.
#include "compiler/query_block.hpp"
#include "compiler/walk_scan.hpp"

#include "common/sql_writer.hpp"

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

namespace {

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
		    state.shared.catalog.FindView(a.table)) {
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

std::string ReplaceScalarPlaceholders(std::string sql, const QueryState &state, const std::string &from,
                                      const std::vector<std::string> &where) {
	std::string body;
	if (!from.empty()) {
		body += " FROM " + from;
	}
	if (!where.empty()) {
		body += " WHERE " + Join(where, " AND ");
	}
	for (size_t i = 0; i < state.scalar_aggregates.size(); i++) {
		std::string placeholder = ScalarPlaceholder(i);
		const BlockAggregate &aggregate = state.scalar_aggregates[i];
		std::string subquery = "(SELECT " + aggregate.call + body + ")";
		if (!aggregate.keys.empty()) {
			// The aggregate's own groups over the block's rows, matched to the row's group by its keys (a
			// missing key value matches a missing one, as GROUP BY puts them together).
			std::vector<std::string> select, match;
			for (size_t k = 0; k < aggregate.keys.size(); k++) {
				std::string column = "k" + std::to_string(k);
				select.push_back(aggregate.keys[k] + " AS " + sql::Ident(column));
				match.push_back(sql::QualifiedColumn(aggregate.alias, column) + " IS NOT DISTINCT FROM " +
				                aggregate.keys[k]);
			}
			select.push_back(aggregate.call + " AS \"v\"");
			subquery = "(SELECT " + sql::QualifiedColumn(aggregate.alias, "v") + " FROM (SELECT " + Join(select, ", ") +
			           body + " GROUP BY " + Join(aggregate.keys, ", ") + ") AS " + sql::Ident(aggregate.alias) +
			           " WHERE " + Join(match, " AND ") + ")";
		}
		size_t pos = 0;
		while ((pos = sql.find(placeholder, pos)) != std::string::npos) {
			sql.replace(pos, placeholder.size(), subquery);
			pos += subquery.size();
		}
	}
	return sql;
}

} // namespace

std::string ResolveCountMarkers(std::string sql, const QueryState &state) {
	sql = ResolveCountEntities(std::move(sql), [&](const std::string &alias) -> std::optional<std::string> {
		auto entry = state.aliases.find(alias);
		if (entry == state.aliases.end()) {
			return std::nullopt; // an alias of an enclosing block, which resolves it
		}
		if (!RowsHoldDistinctEntities(state, alias)) {
			return std::string("DISTINCT ");
		}
		// The table alone, one entity per row, its key never NULL: its rows are the entities.
		bool alone = state.aliases.size() == 1 && state.joins.empty() && !entry->second.optional;
		return std::string(alone ? "*" : "");
	});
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

std::string EmitQuery(const QueryState &state, const BoundQuery &bound, const PlannedQuery &plan) {
	const QueryParts &parts = bound.parts;
	const PlannedFrom &planned = plan.planned;
	std::vector<std::string> with_items;
	if (parts.ctes != nullptr) {
		for (const auto &cte : parts.ctes->children) {
			if (cte->code != NodeCode::Constant || cte->name.empty()) {
				throw CompileError("The CTE list holds a node that is not a named CONSTANT" + At(*cte) + ".");
			}
			with_items.push_back(sql::Ident(cte->name) + " AS (" + cte->value + ")");
		}
	}
	std::vector<std::string> walk_items = state.with_items;
	SettleWalkItems(state.shared, walk_items);
	with_items.insert(with_items.end(), walk_items.begin(), walk_items.end());
	with_items.insert(with_items.end(), bound.graph_with_items.begin(), bound.graph_with_items.end());
	std::string sql;
	if (!with_items.empty()) {
		sql += "WITH " + Join(with_items, ", ") + " ";
	}
	sql += plan.distinct ? "SELECT DISTINCT " : "SELECT ";
	std::vector<std::string> select_list;
	for (const auto &column : plan.columns) {
		// A column the database names keeps the text it names it by: its count of entities reads their keys.
		select_list.push_back(column.name.empty() ? CountEntitiesByKey(column.sql)
		                                          : column.sql + " AS " + sql::Ident(column.name));
	}
	sql += select_list.empty() ? "NULL" : Join(select_list, ", ");
	std::string from = planned.from;
	for (const auto &group : state.unrelated_groups) {
		from += (from.empty() ? "" : " CROSS JOIN ") + group;
	}
	if (!from.empty()) {
		sql += " FROM " + from;
	}
	if (!planned.where.empty()) {
		sql += " WHERE " + Join(planned.where, " AND ");
	}
	const auto &group_by = plan.group_by;
	if (!group_by.empty() || bound.rollup) {
		sql += bound.rollup ? " GROUP BY ROLLUP (" + Join(group_by, ", ") + ")" : " GROUP BY " + Join(group_by, ", ");
	}
	if (!planned.having.empty()) {
		sql += " HAVING " + Join(planned.having, " AND ");
	}
	if (!planned.qualify.empty()) {
		sql += " QUALIFY " + Join(planned.qualify, " AND ");
	}
	if (!plan.order_by.empty()) {
		sql += " ORDER BY " + Join(plan.order_by, ", ");
	}
	if (!plan.top.limit.empty() && !plan.distinct_limit) {
		sql += " LIMIT " + plan.top.limit;
	}
	return ResolveCountMarkers(ReplaceScalarPlaceholders(sql, state, planned.from, planned.where), state);
}

} // namespace vesk::compiler
