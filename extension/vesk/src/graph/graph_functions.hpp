// The engine's graph function: vesk_graph_compute(algorithm, node_count, sources, targets, weights,
// directed, weighted, options, start_nodes, end_nodes) runs one graph algorithm over dense node ids
// inside the caller's statement and returns its rows as LIST<STRUCT(a BIGINT, b BIGINT, c BIGINT,
// v DOUBLE)>. `start_nodes` and `end_nodes` (NULL for no bound) limit the pairs of reachability and
// distance; the run stops when vesk_interrupt_native_runs names the calling connection.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void RegisterGraphFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
