// The engine's regular-path-query evaluator: vesk_rpq_walk(regex, label_names, selector, k,
// restrictor, node_count, starts, sources, targets, labels[, ends_only]) over dense node ids, returning one
// item per node of each path found (with ends_only true, of its first and last node only):
// LIST<STRUCT(path, pos, node, label, grp, rnk)>, all BIGINT. vesk_rpq_ends takes the first ten arguments
// and returns one item per path, its ends and hop count: LIST<STRUCT(path, len, src, dst, grp, rnk)>;
// vesk_rpq_paths likewise, with each path's nodes and hop labels as lists:
// LIST<STRUCT(path, len, nodes BIGINT[], labels BIGINT[], grp, rnk)>.
// The search stops when vesk_interrupt_native_runs names the calling connection.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void RegisterRpqFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
