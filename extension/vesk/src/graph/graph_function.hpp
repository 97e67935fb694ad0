// The engine's graph function: vesk_graph_compute(algorithm, node_count, sources, targets, weights,
// directed, weighted, options) runs one graph algorithm over dense node ids inside the caller's
// statement and returns its rows as LIST<STRUCT(a BIGINT, b BIGINT, c BIGINT, v DOUBLE)>.
#pragma once

#include "capi/api.hpp"

namespace vesk {

void register_graph_functions(duckdb_connection connection);

} // namespace vesk
