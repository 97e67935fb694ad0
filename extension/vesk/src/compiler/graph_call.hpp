// Graph-algorithm calls of a query block: a RELATIONSHIP_CALL whose OPTIONS child names the graph.
// Each call becomes a WITH item holding the algorithm's rows, joined to the block: its node columns
// to the keys of the node aliases, its value column bound to the primitive variable at that place.
// Reachability and distance search only from and to the nodes the aliases' own conditions allow.
// Internal to compiler/.
#pragma once

#include "compiler/query_state.hpp"
#include "graph/graph_sql.hpp"

#include <array>

#include <set>
#include <string>
#include <vector>

namespace vesk::compiler {

// Whether `node` is a graph-algorithm call.
bool IsGraphCall(const ast::Node &node);

// One bound graph call whose WITH item waits for the block's conditions: the conditions on the
// node aliases bound to its ends narrow the nodes the engine searches from and to.
struct GraphCallPlan {
	const ast::Node *call = nullptr;
	graph::GraphSource source;
	std::string table;
	std::string join_alias;
	std::vector<std::string> renamed;
	// The aliases joined to the first and to the second node column.
	std::array<std::set<std::string>, 2> end_aliases;
	// The alias given as `between`: the second node must be a row it may take.
	std::string between_alias;
	// Node sets given as concepts (a subtype of the node concept) that the first and the second node must lie in,
	// as SELECTs of their keys.
	std::array<std::vector<std::string>, 2> concept_keys;
};

// Binds the graph calls among `conjuncts`, joins them to the block and returns the conjuncts it
// bound, which the block must not compile again; `plans` receives one plan per call.
std::set<const ast::Node *> BindGraphCalls(QueryState &state, const std::vector<const ast::Node *> &conjuncts,
                                           std::vector<GraphCallPlan> &plans);

// The WITH items of the planned calls; call once every condition of the block is collected.
std::vector<std::string> GraphWithItems(QueryState &state, std::vector<GraphCallPlan> &plans);

} // namespace vesk::compiler
