// Graph-algorithm calls of a query block: a RELATIONSHIP_CALL whose OPTIONS child names the graph.
// Each call becomes a WITH item holding the algorithm's rows, joined to the block: its node columns
// to the keys of the node aliases, its value column bound to the primitive variable at that place.
// Internal to compiler/.
#pragma once

#include "compiler/query_state.hpp"

#include <set>
#include <string>
#include <vector>

namespace vesk::compiler {

// Whether `node` is a graph-algorithm call.
bool IsGraphCall(const ast::Node &node);

// Binds the graph calls among `conjuncts`; appends their WITH items to `with_items` and returns
// the conjuncts it bound, which the block must not compile again.
std::set<const ast::Node *> BindGraphCalls(QueryState &state, const std::vector<const ast::Node *> &conjuncts,
                                           std::vector<std::string> &with_items);

} // namespace vesk::compiler
