// Walks in a query block: a SCAN whose OPTIONS child describes a path traversal (one repeated
// relationship) or a regular path query (the "__vesk_rpq__" marker). Each walk becomes a WITH item
// read under the scan's alias; its start, end and node aliases are joined to it once every scan of
// the block is bound. Internal to compiler/.
#pragma once

#include "compiler/query_state.hpp"

#include <set>
#include <string>
#include <vector>

namespace vesk::compiler {

// The OPTIONS child of a SCAN, or nullptr.
const ast::Node *WalkOptions(const ast::Node &scan);

// Adds the walk of `scan` (which has an OPTIONS child) to the block as an alias over a WITH item.
void BindWalkScan(QueryState &state, const ast::Node &scan);

// Joins the walks among `from`'s scans to their start, end and node aliases in this block, and
// starts each path walk only from the rows of its start alias that the block's `conjuncts` on that
// alias alone keep (the block still applies every conjunct itself).
void LinkWalks(QueryState &state, const ast::Node *from, const std::vector<const ast::Node *> &conjuncts);

// Adds to `aliases` the start, end and node aliases of each walk among `from`'s scans whose alias `aliases` holds:
// a walk read only inside an existence test takes the ends nothing else reads there with it.
void AddWalkEnds(const ast::Node *from, std::set<std::string> &aliases);

// Whether `table` is the WITH item of a walk.
bool IsWalkTable(const std::string &table);

// A column of a walk alias: the walk's own columns by name; "node_id" with one index value reads the
// node at that step of each row's walk.
Sql WalkColumn(QueryState &state, QueryState &owner, const std::string &alias, const std::string &member,
               const std::vector<Sql> &index_values, const ast::Node &at);

// Gives each path query among `items` whose node and label lists no expression read the item that leaves
// them out. Called when a block's WITH items are written, once its expressions are compiled.
void SettleWalkItems(const CompileShared &shared, std::vector<std::string> &items);

} // namespace vesk::compiler
