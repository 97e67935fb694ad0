#include "graph/graph_sql.hpp"

#include "common/sql_writer.hpp"
#include "graph/graph_algorithms.hpp"

#include <map>

namespace vesk::graph {

namespace {

using sql::Ident;
using sql::StringLiteral;

const std::map<std::string, AlgorithmShape> &Shapes() {
	static const std::map<std::string, AlgorithmShape> table = {
	    {"num_nodes", {0, ValueKind::Integer}},
	    {"num_edges", {0, ValueKind::Integer}},
	    {"num_triangles", {0, ValueKind::Integer}},
	    {"min_bound", {0, ValueKind::Integer}},
	    {"max_bound", {0, ValueKind::Integer}},
	    {"average_clustering_coefficient", {0, ValueKind::Float}},
	    {"is_connected", {0, ValueKind::Boolean}},
	    {"is_acyclic", {0, ValueKind::Boolean}},
	    {"degree", {1, ValueKind::Integer}},
	    {"indegree", {1, ValueKind::Integer}},
	    {"outdegree", {1, ValueKind::Integer}},
	    {"triangle_count", {1, ValueKind::Integer}},
	    {"weakly_connected_component", {1, ValueKind::Integer}},
	    {"infomap", {1, ValueKind::Integer}},
	    {"louvain", {1, ValueKind::Integer}},
	    {"leiden", {1, ValueKind::Integer}},
	    {"label_propagation", {1, ValueKind::Integer}},
	    {"weighted_degree", {1, ValueKind::Float}},
	    {"weighted_indegree", {1, ValueKind::Float}},
	    {"weighted_outdegree", {1, ValueKind::Float}},
	    {"degree_centrality", {1, ValueKind::Float}},
	    {"eigenvector_centrality", {1, ValueKind::Float}},
	    {"betweenness_centrality", {1, ValueKind::Float}},
	    {"pagerank", {1, ValueKind::Float}},
	    {"local_clustering_coefficient", {1, ValueKind::Float}},
	    {"neighbor", {2, ValueKind::None}},
	    {"inneighbor", {2, ValueKind::None}},
	    {"outneighbor", {2, ValueKind::None}},
	    {"reachable", {2, ValueKind::None}},
	    {"distance", {2, ValueKind::Float}},
	    {"jaccard_similarity", {2, ValueKind::Float}},
	    {"cosine_similarity", {2, ValueKind::Float}},
	    {"adamic_adar", {2, ValueKind::Float}},
	    {"preferential_attachment", {2, ValueKind::Float}},
	    {"common_neighbor", {3, ValueKind::None}},
	    {"triangle", {3, ValueKind::None}},
	    {"unique_triangle", {3, ValueKind::None}},
	};
	return table;
}

std::string AggregateWord(const std::string &aggregator) {
	static const std::map<std::string, std::string> words = {
	    {"sum", "sum"}, {"max", "max"}, {"min", "min"}, {"mean", "avg"}, {"avg", "avg"}};
	auto found = words.find(aggregator);
	if (found == words.end()) {
		throw GraphError("The graph aggregator \"" + aggregator +
		                 "\" is none of sum, max, min, mean, avg or empty (a multigraph).");
	}
	return found->second;
}

// The weight of a kept edge; an edge without one, or with NaN or an infinity (which would turn every
// score of a centrality into NaN), fails the statement with a sentence naming the weight member and
// the edge's key.
std::string CheckedWeight(const std::string &algorithm, const GraphSource &source) {
	std::string edge = "'The edge \"' || CAST(ek AS VARCHAR) || " +
	                   StringLiteral("\" of the edge concept \"" + source.edge_concept + "\" has ");
	std::string member = "the weight member \"" + source.weight_member + "\", which the graph algorithm \"" +
	                     algorithm + "\" reads; ";
	std::string missing = StringLiteral("no value for " + member + "give every edge a weight, or use an unweighted graph.");
	std::string infinite = StringLiteral(" in " + member + "give every edge a finite weight.");
	return "CASE WHEN w IS NULL THEN error(" + edge + " || " + missing + ") WHEN NOT isfinite(w) THEN error(" + edge +
	       " || 'the weight ' || CAST(w AS VARCHAR) || " + infinite + ") ELSE w END";
}

bool WeighsEdges(const std::string &algorithm, const GraphSource &source) {
	return !source.weight_sql.empty() && ReadsWeights(algorithm);
}

// The weight column of an edge kept in the graph.
std::string KeptWeight(const std::string &algorithm, const GraphSource &source) {
	return WeighsEdges(algorithm, source) ? CheckedWeight(algorithm, source) : "w";
}

// The FROM item of the edge rows, before its alias "e".
std::string EdgeRows(const GraphSource &source) {
	return source.edge_rows.empty() ? Ident(source.edge_table) : source.edge_rows;
}

// The weight "w" and key "ek" columns of an edge row read from the edge table "e".
std::string WeightAndKey(const std::string &algorithm, const GraphSource &source) {
	std::string weight = WeighsEdges(algorithm, source) ? "CAST(" + source.weight_sql + " AS DOUBLE)" : "1.0";
	std::string key = source.edge_key_sql.empty() ? "NULL" : source.edge_key_sql;
	return weight + " AS w, " + key + " AS ek";
}

// WITH items shared by every algorithm: nodes "gn"(k, i) with dense ids by key order, edges "graw"
// as stored, and edges "ge"(s, d, w) between node keys, parallel edges merged when an aggregator is
// set. Algorithms that do not read weights see every edge weigh 1, so that a missing weight does not
// concern them.
std::string GraphCtes(const std::string &algorithm, const GraphSource &source) {
	bool weighted = WeighsEdges(algorithm, source);
	std::string sql = "gn AS (SELECT k, row_number() OVER (ORDER BY k) - 1 AS i FROM (SELECT DISTINCT " +
	                  Ident(source.node_key) + " AS k FROM " + Ident(source.node_table) + " WHERE " +
	                  Ident(source.node_key) + " IS NOT NULL)), ";
	sql += "graw AS (SELECT " + source.src_sql + " AS s, " + source.dst_sql + " AS d, " +
	       WeightAndKey(algorithm, source) + " FROM " + EdgeRows(source) + " AS e " + source.edge_joins + "), ";
	sql += "gkept AS (SELECT s, d, " + KeptWeight(algorithm, source) +
	       " AS w FROM graw WHERE s IN (SELECT k FROM gn) AND d IN (SELECT k FROM gn)), ";
	if (source.aggregator.empty()) {
		sql += "ge AS (SELECT s, d, w FROM gkept)";
	} else {
		std::string merged = weighted ? AggregateWord(source.aggregator) + "(w)" : "1.0";
		if (source.directed) {
			sql += "ge AS (SELECT s, d, " + merged + " AS w FROM gkept GROUP BY s, d)";
		} else {
			sql += "ge AS (SELECT least(s, d) AS s, greatest(s, d) AS d, " + merged +
			       " AS w FROM gkept GROUP BY least(s, d), greatest(s, d))";
		}
	}
	return sql;
}

// Degree-like sums per node over ge: `out_value` for edges leaving, `in_value` for edges entering.
std::string PerNodeSum(const GraphSource &source, const std::string &algorithm) {
	bool weighted = algorithm.rfind("weighted_", 0) == 0;
	std::string base = weighted ? algorithm.substr(9) : algorithm;
	std::string amount = weighted ? "w" : "1";
	bool out = base != "indegree";
	bool in = base != "outdegree";
	if (!source.directed) {
		out = in = true;
	}
	std::string rows;
	if (out) {
		rows += "SELECT s AS u, " + amount + " AS x FROM ge";
	}
	if (in) {
		rows += std::string(rows.empty() ? "" : " UNION ALL ") + "SELECT d AS u, " + amount + " AS x FROM ge";
	}
	std::string total = weighted ? "coalesce(sum(t.x), 0.0)" : "count(t.x)";
	return "SELECT gn.k AS c0, " + total + " AS c1 FROM gn LEFT JOIN (" + rows +
	       ") AS t ON t.u = gn.k GROUP BY gn.k";
}

// Neighbour pairs (u, v): "out" along edges, "in" against them, "both" either way.
std::string NeighbourPairs(const GraphSource &source, const std::string &way) {
	std::string forward = "SELECT s AS u, d AS v FROM ge";
	std::string backward = "SELECT d AS u, s AS v FROM ge";
	if (!source.directed || way == "both") {
		return forward + " UNION " + backward;
	}
	return way == "out" ? "SELECT DISTINCT s AS u, d AS v FROM ge" : "SELECT DISTINCT d AS u, s AS v FROM ge";
}

std::string PairScore(const std::string &algorithm) {
	// nb: the simple undirected neighbour pairs (a self-loop makes a node its own neighbour); dg: each node's
	// neighbour count n and degree (a self-loop counts twice). The common neighbours of x and y are the nodes
	// beside both other than x and y themselves; pairs of distinct nodes only, zero scores left out.
	std::string with = "nb AS (__NB__), dg AS (SELECT u, count(*) AS n, count(*) + count(*) FILTER (WHERE u = v) AS "
	                   "deg, bool_or(u = v) AS loop FROM nb GROUP BY u)";
	if (algorithm == "preferential_attachment") {
		return with + " SELECT dx.u AS c0, dy.u AS c1, CAST(dx.deg * dy.deg AS DOUBLE) AS c2 FROM dg AS dx "
		              "JOIN dg AS dy ON dx.u <> dy.u";
	}
	std::string common = "SELECT a.u AS x, b.u AS y, count(*) AS c, sum(1.0 / ln(dw.deg)) AS aa FROM nb AS a JOIN nb "
	                     "AS b ON a.v = b.v AND a.u <> b.u AND a.v <> a.u AND a.v <> b.u JOIN dg AS dw ON dw.u = a.v "
	                     "GROUP BY a.u, b.u";
	std::string score;
	if (algorithm == "jaccard_similarity") {
		// The union of the two neighbour sets also holds x and y where they are common neighbours: a node
		// beside the other that has a self-loop.
		score = "cm.c / (dx.n + dy.n - cm.c - CASE WHEN xy.u IS NULL THEN 0 ELSE CAST(dx.loop AS INTEGER) + "
		        "CAST(dy.loop AS INTEGER) END)";
	} else if (algorithm == "cosine_similarity") {
		score = "cm.c / sqrt(dx.n * dy.n)";
	} else {
		score = "cm.aa";
	}
	return with + ", cm AS (" + common + ") SELECT cm.x AS c0, cm.y AS c1, CAST(" + score +
	       " AS DOUBLE) AS c2 FROM cm JOIN dg AS dx ON dx.u = cm.x JOIN dg AS dy ON dy.u = cm.y LEFT JOIN nb AS xy ON "
	       "xy.u = cm.x AND xy.v = cm.y";
}

std::string ReplaceAll(std::string text, const std::string &from, const std::string &to) {
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
		text.replace(at, from.size(), to);
	}
	return text;
}

// The dense ids of the nodes whose keys `keys_sql` selects, as a list argument; NULL when free.
std::string BoundIds(const std::string &keys_sql) {
	if (keys_sql.empty()) {
		return "NULL";
	}
	return "coalesce((SELECT list(i) FROM gn WHERE k IN (" + keys_sql + ")), []::BIGINT[])";
}

// The join that gives one edge end's dense node id as "<alias>".i: each end's rows are matched to
// their nodes before they meet the edge table, so the join on the edge key carries integers.
std::string EndIdJoin(const EdgeEnd &end, const std::string &alias, const GraphSource &source) {
	if (end.rows.empty()) {
		return " JOIN gn AS " + alias + " ON " + alias + ".k = e." + end.key;
	}
	return " JOIN (SELECT r." + end.link + " AS ek, gn.i FROM " + end.rows + " AS r JOIN gn ON gn.k = r." + end.key +
	       ") AS " + alias + " ON " + alias + ".ek = " + source.edge_key_sql;
}

// The edges as stored, between dense node ids: edges whose ends are no nodes drop out, as the
// semi-joins of "ge" drop them.
std::string EdgeIds(const std::string &algorithm, const GraphSource &source) {
	return "gid AS (SELECT gs_end.i AS s, gd_end.i AS d, " + WeightAndKey(algorithm, source) + " FROM " +
	       EdgeRows(source) + " AS e" + EndIdJoin(source.src_end, "gs_end", source) +
	       EndIdJoin(source.dst_end, "gd_end", source) + ")";
}

std::string NativeSql(const std::string &algorithm, const GraphSource &source, const AlgorithmShape &shape) {
	// Merged edges are grouped by their node keys first; the rest are read as stored, straight as ids.
	// An algorithm that reads no weights is given none: every edge weighs 1.
	bool merged = !source.aggregator.empty();
	std::string weights = "CAST(NULL AS DOUBLE[])";
	if (WeighsEdges(algorithm, source)) {
		weights = "list(" + (merged ? std::string("w") : KeptWeight(algorithm, source)) + ")";
	}
	std::string sql;
	if (merged) {
		sql = "gl AS (SELECT list(sn.i) AS s, list(dn.i) AS d, " + weights +
		      " AS w FROM ge JOIN gn AS sn ON sn.k = s JOIN gn AS dn ON dn.k = d), ";
	} else {
		sql =
		    EdgeIds(algorithm, source) + ", gl AS (SELECT list(s) AS s, list(d) AS d, " + weights + " AS w FROM gid), ";
	}
	// Pairs are computed one start node per row ("gs"), so that each chunk of rows the function gets
	// holds the pairs of its starts only, never all pairs at once; the engine indexes the edges once per
	// chunk. With only the end nodes bound, one row searches back from them instead.
	bool per_start = (algorithm == "reachable" || algorithm == "distance") &&
	                 !(source.start_keys_sql.empty() && !source.end_keys_sql.empty());
	if (per_start) {
		sql += "gs AS (SELECT i FROM gn" +
		       (source.start_keys_sql.empty() ? std::string() : " WHERE k IN (" + source.start_keys_sql + ")") + "), ";
	}
	sql += "gr AS (SELECT unnest(vesk_graph_compute(" + StringLiteral(algorithm) +
	       ", (SELECT count(*) FROM gn), gl.s, gl.d, gl.w, " + (source.directed ? "true" : "false") + ", " +
	       (WeighsEdges(algorithm, source) ? "true" : "false") + ", " + StringLiteral(source.options) + ", " +
	       (per_start ? std::string("[gs.i]") : BoundIds(source.start_keys_sql)) + ", " +
	       BoundIds(source.end_keys_sql) + ")) AS r FROM gl" + (per_start ? ", gs" : "") + ")";
	// A result's dense ids turn back into node keys by their place in the key list ("gk"), which costs
	// no join over the result rows.
	static const char *ends[3] = {"a", "b", "c"};
	std::string from = " FROM gr";
	if (shape.nodes > 0) {
		sql += ", gk AS (SELECT list(k ORDER BY i) AS ks FROM gn)";
		from += ", gk";
	}
	sql += " SELECT ";
	for (size_t i = 0; i < shape.nodes; i++) {
		sql += std::string("gk.ks[gr.r.") + ends[i] + " + 1] AS c" + std::to_string(i) + ", ";
	}
	switch (shape.value) {
	case ValueKind::Integer:
		sql += "CAST(gr.r.v AS BIGINT) AS c" + std::to_string(shape.nodes);
		break;
	case ValueKind::Boolean:
		sql += "(gr.r.v <> 0) AS c" + std::to_string(shape.nodes);
		break;
	case ValueKind::Float:
		sql += "gr.r.v AS c" + std::to_string(shape.nodes);
		break;
	case ValueKind::None:
		sql.resize(sql.size() - 2);
		break;
	}
	return sql + from;
}

} // namespace

bool GetAlgorithmShape(const std::string &algorithm, AlgorithmShape &shape) {
	auto found = Shapes().find(algorithm);
	if (found == Shapes().end()) {
		return false;
	}
	shape = found->second;
	return true;
}

std::string AlgorithmSql(const std::string &algorithm, const GraphSource &source) {
	AlgorithmShape shape;
	if (!GetAlgorithmShape(algorithm, shape)) {
		throw GraphError("The graph algorithm \"" + algorithm + "\" is unknown to the engine.");
	}
	std::string with = "WITH " + GraphCtes(algorithm, source);
	if (IsNativeAlgorithm(algorithm)) {
		return with + ", " + NativeSql(algorithm, source, shape);
	}
	if (algorithm == "num_nodes") {
		return with + " SELECT count(*) AS c0 FROM gn";
	}
	if (algorithm == "num_edges") {
		return with + " SELECT count(*) AS c0 FROM ge";
	}
	if (algorithm == "degree_centrality") {
		return with + ", dg AS (" + PerNodeSum(source, "degree") +
		       "), nn AS (SELECT count(*) AS n FROM gn) SELECT dg.c0, CASE WHEN nn.n > 1 THEN dg.c1 / (nn.n - 1) "
		       "ELSE 1.0 END AS c1 FROM dg, nn";
	}
	if (algorithm.find("degree") != std::string::npos) {
		return with + " " + PerNodeSum(source, algorithm);
	}
	if (algorithm == "neighbor" || algorithm == "inneighbor" || algorithm == "outneighbor") {
		std::string way = algorithm == "neighbor" ? "both" : algorithm == "inneighbor" ? "in" : "out";
		return with + " SELECT u AS c0, v AS c1 FROM (" + NeighbourPairs(source, way) + ")";
	}
	std::string nb = NeighbourPairs(source, "both");
	if (algorithm == "common_neighbor") {
		// The nodes beside both, other than the two themselves.
		return with + ", nb AS (" + nb +
		       ") SELECT a.u AS c0, b.u AS c1, a.v AS c2 FROM nb AS a JOIN nb AS b ON a.v = b.v AND a.v <> a.u AND "
		       "a.v <> b.u";
	}
	return with + ", " + ReplaceAll(PairScore(algorithm), "__NB__", nb);
}

} // namespace vesk::graph
