// The SQL of one graph-algorithm call: a single SELECT whose columns c0, c1, ... are the algorithm's
// result columns (node keys, then the value). Counts, degrees, neighbours, similarity and link
// prediction are plain SQL; every other algorithm gathers the graph into lists for vesk_graph_compute.
#pragma once

#include <string>
#include <vector>

namespace vesk::graph {

enum class ValueKind { None, Integer, Float, Boolean };

struct AlgorithmShape {
	size_t nodes = 0;
	ValueKind value = ValueKind::None;
};

// The shape of `algorithm`'s result; false when the engine knows no such algorithm.
bool GetAlgorithmShape(const std::string &algorithm, AlgorithmShape &shape);

// Where one end of the edges lives: a column of the edge table itself (`rows` empty, `key` a column
// of "e"), or rows of another table whose `link` column holds the edge's key and whose `key` column
// the node key. Columns are quoted names.
struct EdgeEnd {
	std::string rows;
	std::string link;
	std::string key;
};

// Where the graph's rows live, already resolved through the catalog. Every `*_sql` field is an SQL
// expression over the edge table aliased "e" and the joins in `edge_joins`.
struct GraphSource {
	std::string node_table;
	std::string node_key;
	std::string edge_table;
	// The edge rows as a derived table, when the edge concept reads members in an ancestor's row of the same key;
	// empty reads `edge_table` itself.
	std::string edge_rows;
	std::string edge_joins;
	std::string src_sql;
	std::string dst_sql;
	// The same ends described for gathering them as dense node ids; `edge_key_sql` is the edge key
	// they join on.
	EdgeEnd src_end;
	EdgeEnd dst_end;
	std::string weight_sql; // empty when the graph is unweighted
	std::string weight_member;  // the weight member's name, for the refusal of an edge without a weight
	std::string edge_concept;   // the edge concept's name, for the same refusal
	std::string edge_key_sql;   // the edge's key, for the same refusal
	bool directed = true;
	std::string aggregator; // "", or one of sum, max, min, mean, avg
	std::string options;    // "name=value;..." numeric options of the call
	// SELECTs of node keys the result's first and second node must lie in; empty leaves that end
	// free. Reachability and distance search from the allowed first nodes only.
	std::string start_keys_sql;
	std::string end_keys_sql;
};

// The SELECT computing `algorithm` over `source`.
std::string AlgorithmSql(const std::string &algorithm, const GraphSource &source);

} // namespace vesk::graph
