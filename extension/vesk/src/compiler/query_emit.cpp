// The emit step of a query block: its SQL text, with the scalar aggregates and count markers resolved.
#include "compiler/query_block.hpp"
#include "compiler/walk_scan.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>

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

std::string Body(const std::string &from, const std::vector<std::string> &where) {
	std::string body;
	if (!from.empty()) {
		body += " FROM " + from;
	}
	if (!where.empty()) {
		body += " WHERE " + Join(where, " AND ");
	}
	return body;
}

// Replaces the placeholders of the block's aggregates apart from its groups by their subqueries over the rows of
// `from` that `where` keeps. Those a row filter compares with run over the rows the other filters keep, and last:
// the other aggregates' subqueries read every filter of the block.
std::string ReplaceScalarPlaceholders(std::string sql, const QueryState &state, const std::string &from,
                                      const std::vector<std::string> &where) {
	std::vector<std::string> other_filters;
	for (const auto &condition : where) {
		if (condition.find(std::string("\0S", 2)) == std::string::npos) {
			other_filters.push_back(condition);
		}
	}
	const std::string body = Body(from, where);
	const std::string row_filter_body = Body(from, other_filters);
	for (bool in_row_filter : {false, true}) {
		for (size_t i = 0; i < state.scalar_aggregates.size(); i++) {
			const BlockAggregate &aggregate = state.scalar_aggregates[i];
			if (aggregate.in_row_filter != in_row_filter) {
				continue;
			}
			std::string placeholder = ScalarPlaceholder(i);
			const std::string &rows = in_row_filter ? row_filter_body : body;
			std::string subquery = "(SELECT " + aggregate.call + rows + ")";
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
				subquery = "(SELECT " + sql::QualifiedColumn(aggregate.alias, "v") + " FROM (SELECT " +
				           Join(select, ", ") + rows + " GROUP BY " + Join(aggregate.keys, ", ") + ") AS " +
				           sql::Ident(aggregate.alias) + " WHERE " + Join(match, " AND ") + ")";
			}
			size_t pos = 0;
			while ((pos = sql.find(placeholder, pos)) != std::string::npos) {
				sql.replace(pos, placeholder.size(), subquery);
				pos += subquery.size();
			}
		}
	}
	return sql;
}

// Whether the block computes values over its rows beyond reading them: groups, aggregates, windows in its columns,
// filters over its groups. Window filters over the rows must choose those rows first.
bool ComputesOverItsRows(const QueryState &state, const BoundQuery &bound, const PlannedQuery &plan) {
	const PlannedFrom &planned = plan.planned;
	if (!plan.group_by.empty() || bound.rollup || !planned.having.empty() || !planned.qualify.empty() ||
	    std::any_of(state.scalar_aggregates.begin(), state.scalar_aggregates.end(),
	                [](const BlockAggregate &aggregate) { return !aggregate.in_row_filter; })) {
		return true;
	}
	return std::any_of(plan.columns.begin(), plan.columns.end(),
	                   [](const OutputColumn &column) { return column.aggregate || column.window; });
}

// The columns of `alias` that `sql` reads as "alias"."column", each once, in the order first read.
std::vector<std::string> ColumnsRead(const std::string &sql, const std::string &alias) {
	std::vector<std::string> columns;
	const std::string prefix = sql::Ident(alias) + ".\"";
	size_t pos = 0;
	while ((pos = sql.find(prefix, pos)) != std::string::npos) {
		bool inside_other_name = pos > 0 && sql[pos - 1] == '"';
		size_t at = pos + prefix.size();
		std::string column;
		while (at < sql.size()) {
			if (sql[at] == '"') {
				if (at + 1 < sql.size() && sql[at + 1] == '"') {
					column += '"';
					at += 2;
					continue;
				}
				break;
			}
			column += sql[at++];
		}
		if (!inside_other_name && at < sql.size() &&
		    std::find(columns.begin(), columns.end(), column) == columns.end()) {
			columns.push_back(column);
		}
		pos = at;
	}
	return columns;
}

// The select list of the block's kept rows: one struct per alias, of the columns `outer` reads through the alias, so
// that "alias"."column" in `outer` reads the struct's field under the same text.
std::string KeptRowsSelectList(const QueryState &state, const std::string &outer) {
	std::vector<std::string> aliases;
	for (const auto &entry : state.aliases) {
		aliases.push_back(entry.first);
	}
	for (const auto &join : state.joins) {
		aliases.push_back(join.alias);
	}
	std::vector<std::string> items;
	for (const auto &alias : aliases) {
		auto columns = ColumnsRead(outer, alias);
		if (columns.empty()) {
			continue;
		}
		std::vector<std::string> fields;
		for (const auto &column : columns) {
			fields.push_back(sql::StringLiteral(column) + ": " + sql::QualifiedColumn(alias, column));
		}
		items.push_back("{" + Join(fields, ", ") + "} AS " + sql::Ident(alias));
	}
	return items.empty() ? "true AS \"vesk_kept_row\"" : Join(items, ", ");
}

// A window over the order of the rows in a column reads the rows every filter keeps; the aggregates a column shows
// beside the rows (a group's as a window, the whole's) read the rows the plain filters keep, as the comparisons do.
// One block beside a comparison with an aggregate cannot give both.
void RefuseAggregatesBesideOrderedColumns(const QueryState &state, const PlannedQuery &plan) {
	if (!plan.planned.ordering_windows.empty()) {
		return; // the rows a filter over their order chooses are those every column reads
	}
	bool aggregate_beside =
	    std::any_of(plan.columns.begin(), plan.columns.end(),
	                [](const OutputColumn &column) { return column.window && !column.orders_rows; }) ||
	    std::any_of(state.scalar_aggregates.begin(), state.scalar_aggregates.end(),
	                [](const BlockAggregate &aggregate) { return !aggregate.in_row_filter; });
	if (aggregate_beside) {
		throw CompileError(
		    "This query compares its rows with an aggregate over them in its filters and selects both a window over "
		    "the order of its rows (a rank, a running total, a neighbour's value) and an aggregate beside the rows: "
		    "the order is taken over the rows the filters keep, the aggregate beside the rows over the rows the "
		    "comparison reads, before it drops any, and one statement cannot give both. Select the window over the "
		    "order in a query without the aggregate beside the rows, or the aggregate in a query of its own.");
	}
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
	// The comparisons with aggregates over the rows (a group's as a window, the whole's as a subquery) read the rows
	// the plain filters keep; the windows over the order of the rows, in a filter or a column, read the rows every
	// filter else keeps. A block with both tests the comparisons in an inner query, whose rows the block reads under
	// the same aliases.
	bool orders_in_columns = std::any_of(plan.columns.begin(), plan.columns.end(),
	                                     [](const OutputColumn &column) { return column.orders_rows; });
	bool compares_first = (!planned.ordering_windows.empty() || orders_in_columns) &&
	                      (!planned.whole_comparisons.empty() || !planned.row_windows.empty());
	static const std::string COMPARED_ROWS = std::string("\x01compared rows\x01");
	std::string rows_from = planned.from;
	std::vector<std::string> row_where = planned.where;
	std::vector<std::string> row_windows = planned.row_windows;
	std::vector<std::string> compared = planned.whole_comparisons;
	std::vector<std::string> compared_where = planned.where;
	std::vector<std::string> compared_qualify = planned.row_windows;
	if (compares_first) {
		RefuseAggregatesBesideOrderedColumns(state, plan);
		(compared_qualify.empty() ? compared_where : compared_qualify)
		    .insert((compared_qualify.empty() ? compared_where : compared_qualify).end(), compared.begin(),
		            compared.end());
		rows_from = "(" + COMPARED_ROWS + ") AS \"vesk_compared_rows\"";
		row_where.clear();
		row_windows.clear();
		compared.clear();
	}
	row_windows.insert(row_windows.end(), planned.ordering_windows.begin(), planned.ordering_windows.end());
	// The inner query of the compared rows, of the columns `outer` reads through each alias.
	auto with_compared_rows = [&](std::string outer) {
		if (!compares_first) {
			return outer;
		}
		std::string rows = "SELECT " + KeptRowsSelectList(state, outer);
		if (!planned.from.empty()) {
			rows += " FROM " + planned.from;
		}
		if (!compared_where.empty()) {
			rows += " WHERE " + Join(compared_where, " AND ");
		}
		if (!compared_qualify.empty()) {
			rows += " QUALIFY " + Join(compared_qualify, " AND ");
		}
		rows = ReplaceScalarPlaceholders(rows, state, planned.from, compared_where);
		for (size_t pos = 0; (pos = outer.find(COMPARED_ROWS, pos)) != std::string::npos; pos += rows.size()) {
			outer.replace(pos, COMPARED_ROWS.size(), rows);
		}
		return outer;
	};
	// The one-row blocks of the aggregates over aliases nothing relates to the rows, beside the rows.
	auto beside_unrelated = [&](std::string rows) {
		for (const auto &group : state.unrelated_groups) {
			rows += (rows.empty() ? "" : " CROSS JOIN ") + group;
		}
		return rows;
	};
	std::string from = beside_unrelated(rows_from);
	std::vector<std::string> where = row_where;
	std::vector<std::string> qualify = planned.qualify;
	// Window filters over the rows (a top-k per group) choose the rows the block then groups, aggregates or windows
	// over: they run in an inner query, whose rows the rest of the block reads under the same aliases.
	bool choose_rows_first = (!row_windows.empty() && ComputesOverItsRows(state, bound, plan)) ||
	                         plan.limit_chooses_rows;
	static const std::string KEPT_ROWS = std::string("\x01kept rows\x01");
	// A comparison with an aggregate over all the rows is tested after the windows over those rows, where there are
	// any: the windows read the rows it drops too.
	std::vector<std::string> kept_where = row_where;
	std::vector<std::string> kept_qualify = row_windows;
	// The rows the block's aggregates apart from its groups read.
	std::string rows_read = rows_from;
	if (choose_rows_first) {
		rows_read = "(" + KEPT_ROWS + ") AS \"vesk_kept_rows\"";
		from = beside_unrelated(rows_read);
		where.clear();
		(kept_qualify.empty() ? kept_where : kept_qualify).insert(
		    (kept_qualify.empty() ? kept_where : kept_qualify).end(), compared.begin(), compared.end());
	} else {
		qualify.insert(qualify.end(), row_windows.begin(), row_windows.end());
		bool grouped = !plan.group_by.empty() || bound.rollup || !planned.having.empty() ||
		               std::any_of(plan.columns.begin(), plan.columns.end(),
		                           [](const OutputColumn &column) { return column.aggregate; });
		bool windowed = !qualify.empty() || std::any_of(plan.columns.begin(), plan.columns.end(),
		                                                [](const OutputColumn &column) { return column.window; });
		auto &tested_in = !grouped && windowed ? qualify : where;
		tested_in.insert(tested_in.end(), compared.begin(), compared.end());
	}
	std::string block = plan.distinct ? "SELECT DISTINCT " : "SELECT ";
	std::vector<std::string> select_list;
	for (const auto &column : plan.columns) {
		// A column the database names keeps the text it names it by: its count of entities reads their keys.
		select_list.push_back(column.name.empty() ? CountEntitiesByKey(column.sql)
		                                          : column.sql + " AS " + sql::Ident(column.name));
	}
	block += select_list.empty() ? "NULL" : Join(select_list, ", ");
	if (!from.empty()) {
		block += " FROM " + from;
	}
	if (!where.empty()) {
		block += " WHERE " + Join(where, " AND ");
	}
	const auto &group_by = plan.group_by;
	if (!group_by.empty() || bound.rollup) {
		block += bound.rollup ? " GROUP BY ROLLUP (" + Join(group_by, ", ") + ")" : " GROUP BY " + Join(group_by, ", ");
	}
	if (!planned.having.empty()) {
		block += " HAVING " + Join(planned.having, " AND ");
	}
	if (!qualify.empty()) {
		block += " QUALIFY " + Join(qualify, " AND ");
	}
	bool limit_inside = choose_rows_first && plan.limit_chooses_rows;
	if (!plan.order_by.empty() && !limit_inside) {
		block += " ORDER BY " + Join(plan.order_by, ", ");
	}
	if (!plan.top.limit.empty() && !plan.distinct_limit && !limit_inside) {
		block += " LIMIT " + plan.top.limit;
	}
	if (!choose_rows_first) {
		sql += with_compared_rows(ReplaceScalarPlaceholders(block, state, rows_from, where));
		return ResolveCountMarkers(sql, state);
	}
	// The block's aggregates apart from its groups run over the kept rows too; those its row filters compare with,
	// over the rows the other filters keep.
	block = ReplaceScalarPlaceholders(block, state, rows_read, {});
	std::string kept = "SELECT " + KeptRowsSelectList(state, block);
	if (!rows_from.empty()) {
		kept += " FROM " + rows_from;
	}
	if (!kept_where.empty()) {
		kept += " WHERE " + Join(kept_where, " AND ");
	}
	if (!kept_qualify.empty()) {
		kept += " QUALIFY " + Join(kept_qualify, " AND ");
	}
	if (limit_inside) {
		kept += " ORDER BY " + Join(plan.order_by, ", ") + " LIMIT " + plan.top.limit;
	}
	kept = ReplaceScalarPlaceholders(kept, state, rows_from, kept_where);
	// The FROM of the block, and of any aggregate of the whole over the kept rows.
	for (size_t pos = 0; (pos = block.find(KEPT_ROWS, pos)) != std::string::npos; pos += kept.size()) {
		block.replace(pos, KEPT_ROWS.size(), kept);
	}
	return ResolveCountMarkers(sql + with_compared_rows(block), state);
}

} // namespace vesk::compiler
