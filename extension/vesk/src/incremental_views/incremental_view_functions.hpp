// The SQL face of the database's incremental views:
//   vesk_create_incremental_view(name, sql, semiring)            a view whose columns are its rule's items
//   vesk_create_incremental_view_recursive(name, columns, sql, semiring)   a view that may read itself
//   vesk_add_incremental_view_rule(name, sql)                    one more rule, united into the view
//   vesk_fivm_propagate(view, table, op, values, payload[, false])  one row inserted (1) or deleted (-1)
//   vesk_fivm_views_for_table(t), vesk_fivm_boolean_views_for_table(t)  the views that read t
//   table vesk_fivm_view(name)                                   the view's rows, then its payload
//   vesk_fivm_view_track(name)                                   remember the view's changes from now on
//   table vesk_fivm_view_delta(name)                             rows added (sign 1, or a new payload) and
//                                                                removed (sign -1) since the last read; clears
// Views start empty and follow the rows propagated to them; they live for the life of the database
// (a catalog clear leaves them) and are not transactional: a rolled-back write stays propagated.
// Every function is volatile, runs once per row and holds the store's lock for its call.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

// Throws std::runtime_error when DuckDB refuses a function.
void RegisterIncrementalViewFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
