// The SQL of walks: a path traversal over one repeated relationship (WITH RECURSIVE over its stored
// edges, one row per node of each walk) and a regular path query (labelled edges and start nodes
// gathered into one call of vesk_rpq_paths, or of vesk_rpq_ends when only the ends are read; one row
// per path). Both run in the caller's statement.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk::paths {

// Where a relationship's edges are stored: `table` rows lead from `source` to `target`; `value`
// names the column that a hop carries (empty when none).
struct EdgeSource {
	std::string table;
	std::string source;
	std::string target;
	std::string value;
	// The (table, key column) pairs that hold the source concept's entities (its own table, then those of
	// its subconcepts that keep their own): a hop leaves only from one of them, and an entity with no
	// edges can still start a walk. Empty when unknown: then any key may.
	std::vector<std::pair<std::string, std::string>> source_entities;
	// Likewise the target concept's entities: a hop arrives only at one of them.
	std::vector<std::pair<std::string, std::string>> target_entities;
	// The concepts whose entities the hop joins, named by the top of their hierarchies: a node of a walk is
	// a (concept, key) pair, so equal keys of two unrelated concepts are two nodes.
	std::string source_root;
	std::string target_root;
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

// Whether a hop of `edges` ends at another concept than it starts from: such a walk takes one hop at
// most, and its nodes are the keys' text, since the two concepts' keys may differ in type.
bool CrossesConcepts(const EdgeSource &edges);

// Columns: path_id, step, length, node_id, fidx, field_1, __first_node, __last_node, __nodes, and
// __node_root, __first_root, __last_root: the concepts of node_id, __first_node and __last_node.
std::string PathWalkSql(const PathWalk &walk);

// The edges of one relationship under the pattern symbol `label`; a walk's hop over them reads `shown` (the
// label itself when empty). Relationships under one symbol are one symbol, their edges together.
struct LabelledEdges {
	std::string label;
	EdgeSource edges;
	std::string shown;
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
	// The concept (named by the top of its hierarchy) of a whole-concept or queried start.
	std::string start_root;
	// A view concept of another identity whose keys the start reads as keys of `start_root`'s entities: its keys
	// are matched as text, since their type may differ from the entities'.
	std::string start_view;
	std::vector<LabelledEdges> labels;
	// The query reads no node or label list: the walk returns each path's ends only, and nodes and labels
	// are NULL.
	bool ends_only = false;
};

// Columns: path_id, length, src, dst, nodes, labels, group_num, rank_num, and __src_root, __dst_root:
// the concepts of src and dst. A literal start value names the entity of that key in each concept the
// pattern's relationships join (a number also the entity whose numeric key equals it). Throws
// std::invalid_argument for a selector, restrictor or k the walk cannot take.
std::string RpqWalkSql(const RpqWalk &walk);

// The concepts (named by the tops of their hierarchies) that the first hops of `walk`'s pattern leave from. Throws
// RpqError for a pattern the walk cannot read.
std::set<std::string> FirstSourceRoots(const RpqWalk &walk);

} // namespace vesk::paths
