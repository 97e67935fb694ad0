#include "paths/path_sql.hpp"

#include "common/sql_writer.hpp"
#include "paths/rpq_search.hpp"

#include <stdexcept>

namespace vesk::paths {

namespace {

using sql::Ident;
using sql::QualifiedColumn;
using sql::StringLiteral;

std::string EdgeRows(const EdgeSource &edges, const std::string &label_sql) {
	return "SELECT " + QualifiedColumn("t", edges.source) + " AS s, " + QualifiedColumn("t", edges.target) + " AS d" +
	       (label_sql.empty() ? "" : ", " + label_sql + " AS l") + " FROM " + Ident(edges.table) + " AS t WHERE " +
	       QualifiedColumn("t", edges.source) + " IS NOT NULL AND " + QualifiedColumn("t", edges.target) +
	       " IS NOT NULL";
}

} // namespace

std::string PathWalkSql(const PathWalk &walk) {
	const auto &edges = walk.edges;
	std::string sql = "WITH RECURSIVE e AS (" + EdgeRows(edges, "") + "), ";
	std::string starts = walk.start_rows.empty()
	                         ? "SELECT DISTINCT " + Ident(walk.start_key) + " AS k FROM " + Ident(walk.start_table) +
	                               " WHERE " + Ident(walk.start_key) + " IS NOT NULL"
	                         : walk.start_rows;
	sql += "w(nodes, len) AS (SELECT [k], 0 FROM (" + starts +
	       ") UNION ALL SELECT list_append(w.nodes, e.d), w.len + 1 FROM w JOIN e ON e.s = "
	       "w.nodes[w.len + 1] WHERE w.len < " +
	       std::to_string(walk.max_hops) + "), ";
	sql += "p AS (SELECT CAST(row_number() OVER (ORDER BY len, nodes) AS VARCHAR) AS path_id, nodes, len FROM w WHERE "
	       "len >= " +
	       std::to_string(walk.min_hops) + ") ";
	std::string value = "NULL";
	std::string value_join;
	if (!edges.value.empty()) {
		value = QualifiedColumn("v", edges.value);
		value_join = " LEFT JOIN " + Ident(edges.table) + " AS v ON x.step > 0 AND " +
		             QualifiedColumn("v", edges.source) + " = x.nodes[x.step] AND " +
		             QualifiedColumn("v", edges.target) + " = x.nodes[x.step + 1]";
	}
	sql +=
	    "SELECT x.path_id, CAST(x.step AS BIGINT) AS step, CAST(x.len AS BIGINT) AS length, x.nodes[x.step + 1] AS "
	    "node_id, CASE WHEN x.step > 0 AND " +
	    std::string(edges.value.empty() ? "false" : "true") + " THEN 1 END AS fidx, " + value +
	    " AS field_1, x.nodes[1] AS __first_node, x.nodes[x.len + 1] AS __last_node, x.nodes AS __nodes FROM (SELECT "
	    "p.path_id, p.nodes, p.len, s.step FROM p, range(p.len + 1) AS s(step)) AS x" +
	    value_join;
	return sql;
}

std::string RpqWalkSql(const RpqWalk &walk) {
	CheckWalkSettings(walk.selector, walk.k, walk.restrictor);
	if (walk.labels.empty()) {
		throw RpqError("the pattern names no relationship, so no path can match it");
	}
	std::string union_sql;
	std::string names = "[";
	for (size_t i = 0; i < walk.labels.size(); i++) {
		union_sql += (i == 0 ? "" : " UNION ALL ") + EdgeRows(walk.labels[i].edges, std::to_string(i));
		names += (i == 0 ? "" : ", ") + StringLiteral(walk.labels[i].label);
	}
	names += "]";
	std::string sql = "WITH le AS (" + union_sql + "), ";
	std::string start;
	if (!walk.start_query.empty()) {
		start = "SELECT #1 AS k FROM query(" + StringLiteral(walk.start_query) + ")";
	} else if (!walk.start_table.empty()) {
		start = "SELECT " + Ident(walk.start_key) + " AS k FROM " + Ident(walk.start_table);
	} else {
		std::string values;
		for (const auto &value : walk.start_values) {
			values += (values.empty() ? "" : ", ") + StringLiteral(value);
		}
		std::string nodes = "SELECT s AS k FROM le UNION SELECT d FROM le";
		for (const auto &label : walk.labels) {
			if (!label.edges.node_table.empty()) {
				nodes += " UNION SELECT " + Ident(label.edges.node_key) + " FROM " + Ident(label.edges.node_table);
			}
		}
		start = "SELECT k FROM (" + nodes + ") WHERE " +
		        std::string(values.empty() ? "false" : "CAST(k AS VARCHAR) IN (" + values + ")");
	}
	sql += "st AS (SELECT DISTINCT k FROM (" + start + ") WHERE k IS NOT NULL), ";
	sql +=
	    "gn AS (SELECT k, row_number() OVER (ORDER BY k) - 1 AS i FROM (SELECT s AS k FROM le UNION SELECT d FROM le "
	    "UNION SELECT k FROM st)), ";
	sql +=
	    "gl AS (SELECT list(sn.i) AS s, list(dn.i) AS d, list(le.l) AS l FROM le JOIN gn AS sn ON sn.k = le.s JOIN gn "
	    "AS dn ON dn.k = le.d), ";
	sql += "gs AS (SELECT list(gn.i) AS s FROM st JOIN gn ON gn.k = st.k), ";
	sql += "gr AS (SELECT unnest(vesk_rpq_walk(" + StringLiteral(walk.regex) + ", " + names + ", " +
	       StringLiteral(walk.selector) + ", " + std::to_string(walk.k) + ", " + StringLiteral(walk.restrictor) +
	       ", (SELECT count(*) FROM gn), gs.s, gl.s, gl.d, gl.l)) AS r FROM gl, gs), ";
	sql += "hops AS (SELECT gr.r.path AS path, gr.r.pos AS pos, n.k AS node, " + names +
	       "[gr.r.label + 1] AS label, CASE WHEN gr.r.grp > 0 THEN gr.r.grp END AS grp, CASE WHEN gr.r.rnk > 0 THEN "
	       "gr.r.rnk END AS rnk FROM gr JOIN gn AS n ON n.i = gr.r.node) ";
	sql +=
	    "SELECT CAST(path AS VARCHAR) AS path_id, max(pos) AS length, arg_min(node, pos) AS src, arg_max(node, pos) "
	    "AS dst, list(node ORDER BY pos) AS nodes, coalesce(list(label ORDER BY pos) FILTER (WHERE pos > 0), "
	    "CAST([] AS VARCHAR[])) AS labels, any_value(grp) AS group_num, any_value(rnk) AS rank_num FROM hops GROUP BY "
	    "path";
	return sql;
}

} // namespace vesk::paths
