#include "paths/path_sql.hpp"

#include "common/sql_writer.hpp"
#include "paths/rpq_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

namespace vesk::paths {

namespace {

using sql::Ident;
using sql::QualifiedColumn;
using sql::StringLiteral;

// `column` of the rows "t" holds a key of an entity in one of `tables`, unless those rows are that table's own.
std::string EntityTest(const EdgeSource &edges, const std::string &column,
                       const std::vector<std::pair<std::string, std::string>> &tables) {
	if (tables.empty()) {
		return "";
	}
	for (const auto &[table, key] : tables) {
		if (table == edges.table && column == key) {
			return "";
		}
	}
	if (tables.size() == 1) {
		return " AND " + QualifiedColumn("t", column) + " IN (SELECT " + Ident(tables[0].second) + " FROM " +
		       Ident(tables[0].first) + ")";
	}
	// The tables of a hierarchy may key their entities by values of different types: matched as text.
	std::string keys;
	for (const auto &[table, key] : tables) {
		keys += (keys.empty() ? "" : " UNION ALL ") + std::string("SELECT CAST(") + Ident(key) + " AS VARCHAR) FROM " +
		        Ident(table);
	}
	return " AND CAST(" + QualifiedColumn("t", column) + " AS VARCHAR) IN (" + keys + ")";
}

// The hops of `edges` between entities: a link whose end names no entity of its concept is no hop.
std::string EdgeRows(const EdgeSource &edges, const std::string &label_sql, bool as_text = false) {
	auto end = [&](const std::string &column) {
		std::string sql = QualifiedColumn("t", column);
		return as_text ? "CAST(" + sql + " AS VARCHAR)" : sql;
	};
	return "SELECT " + end(edges.source) + " AS s, " + end(edges.target) + " AS d" +
	       (label_sql.empty() ? "" : ", " + label_sql + " AS l") + " FROM " + Ident(edges.table) + " AS t WHERE " +
	       QualifiedColumn("t", edges.source) + " IS NOT NULL AND " + QualifiedColumn("t", edges.target) +
	       " IS NOT NULL" + EntityTest(edges, edges.source, edges.source_entities) +
	       EntityTest(edges, edges.target, edges.target_entities);
}

// A test that a key `column` equals one of the literal start values: as text, or as a number when the key is
// numeric and the value reads as one.
std::string StartValueTest(const std::string &column, const std::vector<std::string> &values) {
	if (values.empty()) {
		return "false";
	}
	std::string texts;
	std::string numbers;
	for (const auto &value : values) {
		texts += (texts.empty() ? "" : ", ") + StringLiteral(value);
		char *stop = nullptr;
		const double number = std::strtod(value.c_str(), &stop);
		if (!value.empty() && stop == value.c_str() + value.size() && std::isfinite(number)) {
			numbers += (numbers.empty() ? "" : ", ") + StringLiteral(value) + "::DOUBLE";
		}
	}
	std::string test = "CAST(" + column + " AS VARCHAR) IN (" + texts + ")";
	if (!numbers.empty()) {
		test = "(" + test + " OR (typeof(" + column + ") NOT IN ('VARCHAR', 'BOOLEAN') AND TRY_CAST(" + column +
		       " AS DOUBLE) IN (" + numbers + ")))";
	}
	return test;
}

// The symbols (indexes into `symbol_names`) that a word of `regex` can begin with.
std::set<int64_t> FirstSymbols(const std::string &regex, const std::vector<std::string> &symbol_names) {
	// Opening every bounded repetition keeps the first symbols and the automaton small.
	LabelAutomaton automaton(regex, symbol_names, 1);
	std::set<int64_t> first;
	for (int64_t state : automaton.Closure({automaton.Start()})) {
		for (const auto &[symbol, target] : automaton.Moves(state)) {
			first.insert(symbol);
		}
	}
	return first;
}

} // namespace

bool CrossesConcepts(const EdgeSource &edges) {
	return edges.source_root != edges.target_root;
}

std::string PathWalkSql(const PathWalk &walk) {
	const auto &edges = walk.edges;
	const bool crosses = CrossesConcepts(edges);
	const int64_t max_hops = crosses ? std::min<int64_t>(walk.max_hops, 1) : walk.max_hops;
	auto text = [&](const std::string &sql) { return crosses ? "CAST(" + sql + " AS VARCHAR)" : sql; };
	std::string sql = "WITH RECURSIVE e AS (" + EdgeRows(edges, "", crosses) + "), ";
	std::string starts = walk.start_rows.empty()
	                         ? "SELECT DISTINCT " + Ident(walk.start_key) + " AS k FROM " + Ident(walk.start_table) +
	                               " WHERE " + Ident(walk.start_key) + " IS NOT NULL"
	                         : walk.start_rows;
	sql += "w(nodes, len) AS (SELECT [" + text("k") + "], 0 FROM (" + starts +
	       ") UNION ALL SELECT list_append(w.nodes, e.d), w.len + 1 FROM w JOIN e ON e.s = "
	       "w.nodes[w.len + 1] WHERE w.len < " +
	       std::to_string(max_hops) + "), ";
	sql += "p AS (SELECT CAST(row_number() OVER (ORDER BY len, nodes) AS VARCHAR) AS path_id, nodes, len FROM w WHERE "
	       "len >= " +
	       std::to_string(walk.min_hops) + ") ";
	std::string value = "NULL";
	std::string value_join;
	if (!edges.value.empty()) {
		value = QualifiedColumn("v", edges.value);
		value_join = " LEFT JOIN " + Ident(edges.table) + " AS v ON x.step > 0 AND " +
		             text(QualifiedColumn("v", edges.source)) + " = x.nodes[x.step] AND " +
		             text(QualifiedColumn("v", edges.target)) + " = x.nodes[x.step + 1]";
	}
	const std::string source_root = StringLiteral(edges.source_root);
	const std::string target_root = StringLiteral(edges.target_root);
	sql +=
	    "SELECT x.path_id, CAST(x.step AS BIGINT) AS step, CAST(x.len AS BIGINT) AS length, x.nodes[x.step + 1] AS "
	    "node_id, CASE WHEN x.step > 0 AND " +
	    std::string(edges.value.empty() ? "false" : "true") + " THEN 1 END AS fidx, " + value +
	    " AS field_1, x.nodes[1] AS __first_node, x.nodes[x.len + 1] AS __last_node, x.nodes AS __nodes, CASE WHEN "
	    "x.step = 0 THEN " +
	    source_root + " ELSE " + target_root + " END AS __node_root, CASE WHEN x.len = 0 THEN " + source_root +
	    " ELSE " + target_root +
	    " END AS __last_root, " + source_root + " AS __first_root FROM (SELECT p.path_id, p.nodes, p.len, s.step FROM p, range(p.len + 1) AS s(step)) AS x" +
	    value_join;
	return sql;
}

std::string RpqWalkSql(const RpqWalk &walk) {
	CheckWalkSettings(walk.selector, walk.k, walk.restrictor);
	if (walk.labels.empty()) {
		throw RpqError("the pattern names no relationship, so no path can match it");
	}
	// One symbol per label: relationships under one label are one symbol, their edges together.
	std::map<std::string, size_t> symbols;
	std::vector<std::string> symbol_names;
	std::string names = "[";
	// The label each symbol's hops read in the result, by symbol.
	std::string shown = "[";
	std::string union_sql;
	// The entity tables of the concepts a walk can start at (those its first steps leave from), each
	// once: (root, table, key). A literal start names an entity of one of them, for the walks of no hop
	// as for the longer ones.
	std::set<std::tuple<std::string, std::string, std::string>> entity_tables;
	std::vector<size_t> label_symbols;
	for (size_t i = 0; i < walk.labels.size(); i++) {
		const auto &label = walk.labels[i];
		auto found = symbols.find(label.label);
		if (found == symbols.end()) {
			found = symbols.emplace(label.label, symbols.size()).first;
			symbol_names.push_back(label.label);
			names += (found->second == 0 ? "" : ", ") + StringLiteral(label.label);
			shown += (found->second == 0 ? "" : ", ") + StringLiteral(label.shown.empty() ? label.label : label.shown);
		}
		const auto &edges = label.edges;
		union_sql += (i == 0 ? "" : " UNION ALL ") + std::string("SELECT s, ") + StringLiteral(edges.source_root) +
		             " AS sc, d, " + StringLiteral(edges.target_root) + " AS dc, l FROM (" +
		             EdgeRows(edges, std::to_string(found->second)) + ")";
		label_symbols.push_back(found->second);
	}
	names += "]";
	shown += "]";
	if (walk.start_query.empty() && walk.start_table.empty()) {
		const auto first = FirstSymbols(walk.regex, symbol_names);
		for (size_t i = 0; i < walk.labels.size(); i++) {
			if (first.count(static_cast<int64_t>(label_symbols[i])) == 0) {
				continue;
			}
			const auto &edges = walk.labels[i].edges;
			for (const auto &[table, key] : edges.source_entities) {
				entity_tables.emplace(edges.source_root, table, key);
			}
		}
	}
	// Keys of several concepts may differ in type: a node's key is matched as text then.
	std::set<std::string> roots;
	for (const auto &label : walk.labels) {
		roots.insert(label.edges.source_root);
		roots.insert(label.edges.target_root);
	}
	if (!walk.start_root.empty()) {
		roots.insert(walk.start_root);
	}
	if (!walk.start_view.empty()) {
		roots.insert(walk.start_view);
	}
	auto same_key = [&](const std::string &node, const std::string &other) {
		return roots.size() > 1 ? "CAST(" + node + " AS VARCHAR) = CAST(" + other + " AS VARCHAR)"
		                        : node + " = " + other;
	};
	std::string sql = "WITH le AS (" + union_sql + "), ";
	std::string start;
	if (!walk.start_query.empty()) {
		start = "SELECT " + StringLiteral(walk.start_root) + " AS c, #1 AS k FROM query(" +
		        StringLiteral(walk.start_query) + ")";
	} else if (!walk.start_table.empty()) {
		start = "SELECT " + StringLiteral(walk.start_root) + " AS c, " + Ident(walk.start_key) + " AS k FROM " +
		        Ident(walk.start_table);
	} else {
		for (const auto &[root, table, key] : entity_tables) {
			start += (start.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + StringLiteral(root) + " AS c, " +
			         Ident(key) + " AS k FROM " + Ident(table) + " WHERE " + StartValueTest(Ident(key), walk.start_values);
		}
		if (start.empty()) {
			start = "SELECT NULL AS c, NULL AS k WHERE false";
		}
	}
	sql += "st AS (SELECT DISTINCT c, k FROM (" + start + ") WHERE k IS NOT NULL), ";
	sql += "gn AS (SELECT c, k, row_number() OVER (ORDER BY c, k) - 1 AS i FROM (SELECT sc AS c, s AS k FROM le UNION "
	       "SELECT dc, d FROM le UNION SELECT c, k FROM st)), ";
	sql += "gl AS (SELECT list(sn.i) AS s, list(dn.i) AS d, list(le.l) AS l FROM le JOIN gn AS sn ON sn.c = le.sc AND " +
	       same_key("sn.k", "le.s") + " JOIN gn AS dn ON dn.c = le.dc AND " + same_key("dn.k", "le.d") + "), ";
	sql += "gs AS (SELECT list(gn.i) AS s FROM st JOIN gn ON gn.c = st.c AND " + same_key("gn.k", "st.k") + "), ";
	const std::string arguments = StringLiteral(walk.regex) + ", " + names + ", " + StringLiteral(walk.selector) +
	                              ", " + std::to_string(walk.k) + ", " + StringLiteral(walk.restrictor) +
	                              ", (SELECT count(*) FROM gn), gs.s, gl.s, gl.d, gl.l";
	if (walk.ends_only) {
		// One item per path, its two ends joined to their keys.
		sql += "gr AS (SELECT unnest(vesk_rpq_ends(" + arguments + ")) AS r FROM gl, gs) ";
		sql += "SELECT CAST(gr.r.path AS VARCHAR) AS path_id, gr.r.len AS length, sn.k AS src, dn.k AS dst, CASE WHEN "
		       "false THEN [sn.k] END AS nodes, CAST(NULL AS VARCHAR[]) AS labels, CASE WHEN gr.r.grp > 0 THEN gr.r.grp "
		       "END AS group_num, CASE WHEN gr.r.rnk > 0 THEN gr.r.rnk END AS rank_num, sn.c AS __src_root, dn.c AS "
		       "__dst_root FROM gr JOIN gn AS sn ON sn.i = gr.r.src JOIN gn AS dn ON dn.i = gr.r.dst";
		return sql;
	}
	// One item per path with its node and label lists, read through the keys and concepts listed by node id.
	sql += "gk AS (SELECT list(k ORDER BY i) AS k, list(c ORDER BY i) AS c FROM gn), ";
	sql += "gr AS (SELECT unnest(vesk_rpq_paths(" + arguments + ")) AS r FROM gl, gs) ";
	sql += "SELECT CAST(gr.r.path AS VARCHAR) AS path_id, gr.r.len AS length, gk.k[gr.r.nodes[1] + 1] AS src, "
	       "gk.k[gr.r.nodes[-1] + 1] AS dst, list_transform(gr.r.nodes, lambda x: gk.k[x + 1]) AS nodes, "
	       "CAST(list_transform(gr.r.labels, lambda x: " +
	       shown +
	       "[x + 1]) AS VARCHAR[]) AS labels, CASE WHEN gr.r.grp > 0 THEN gr.r.grp END AS group_num, CASE WHEN "
	       "gr.r.rnk > 0 THEN gr.r.rnk END AS rank_num, gk.c[gr.r.nodes[1] + 1] AS __src_root, gk.c[gr.r.nodes[-1] + "
	       "1] AS __dst_root FROM gr, gk";
	return sql;
}

std::set<std::string> FirstSourceRoots(const RpqWalk &walk) {
	// Symbols as RpqWalkSql numbers them: one per label, in the order the labels first appear.
	std::map<std::string, size_t> symbols;
	std::vector<std::string> symbol_names;
	for (const auto &label : walk.labels) {
		if (symbols.emplace(label.label, symbols.size()).second) {
			symbol_names.push_back(label.label);
		}
	}
	const auto first = FirstSymbols(walk.regex, symbol_names);
	std::set<std::string> roots;
	for (const auto &label : walk.labels) {
		if (first.count(static_cast<int64_t>(symbols[label.label])) != 0) {
			roots.insert(label.edges.source_root);
		}
	}
	return roots;
}

} // namespace vesk::paths
