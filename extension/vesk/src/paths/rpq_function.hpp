// The engine's regular-path-query evaluator: vesk_rpq_walk(regex, label_names, selector, k,
// restrictor, node_count, starts, sources, targets, labels) over dense node ids, returning one
// item per node of each path found: LIST<STRUCT(path, pos, node, label, grp, rnk)>, all BIGINT.
#pragma once

#include "capi/api.hpp"

namespace vesk {

void register_rpq_functions(duckdb_connection connection);

} // namespace vesk
