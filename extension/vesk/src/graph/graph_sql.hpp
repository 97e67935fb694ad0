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
bool algorithm_shape(const std::string &algorithm, AlgorithmShape &shape);

// Where the graph's rows live, already resolved through the catalog. Every `*_sql` field is an SQL
// expression over the edge table aliased "e" and the joins in `edge_joins`.
struct GraphSource {
	std::string node_table;
	std::string node_key;
	std::string edge_table;
	std::string edge_joins;
	std::string src_sql;
	std::string dst_sql;
	std::string weight_sql; // empty when the graph is unweighted
	bool directed = true;
	std::string aggregator; // "", or one of sum, max, min, mean, avg
	std::string options;    // "name=value;..." numeric options of the call
};

// The SELECT computing `algorithm` over `source`.
std::string algorithm_sql(const std::string &algorithm, const GraphSource &source);

} // namespace vesk::graph
