// The SQL of walks: a path traversal over one repeated relationship (WITH RECURSIVE over its stored
// edges, one row per node of each walk) and a regular path query (labelled edges and start nodes
// gathered into one call of vesk_rpq_walk, one row per path). Both run in the caller's statement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::paths {

// Where a relationship's edges are stored: `table` rows lead from `source` to `target`; `value`
// names the column that a hop carries (empty when none).
struct EdgeSource {
	std::string table;
	std::string source;
	std::string target;
	std::string value;
	// The table and key column of the source concept's entities, so that an entity with no edges can
	// still start a walk (empty when unknown).
	std::string node_table;
	std::string node_key;
};

struct PathWalk {
	EdgeSource edges;
	int64_t min_hops = 1;
	int64_t max_hops = 1;
	std::string start_table;
	std::string start_key;
	// A SELECT of the start keys as "k" (the start alias under its own filters); empty: every key.
	std::string start_rows;
};

// Columns: path_id, step, length, node_id, fidx, field_1, __first_node, __last_node, __nodes.
std::string PathWalkSql(const PathWalk &walk);

struct LabelledEdges {
	std::string label;
	EdgeSource edges;
};

struct RpqWalk {
	std::string regex;
	std::string selector;
	int64_t k = 0;
	std::string restrictor;
	// Start: a whole concept (table and key), a compiled start query, or literal values.
	std::string start_table;
	std::string start_key;
	std::string start_query;
	std::vector<std::string> start_values;
	std::vector<LabelledEdges> labels;
};

// Columns: path_id, length, src, dst, nodes, labels, group_num, rank_num. Throws
// std::invalid_argument for a selector, restrictor or k the walk cannot take.
std::string RpqWalkSql(const RpqWalk &walk);

} // namespace vesk::paths
