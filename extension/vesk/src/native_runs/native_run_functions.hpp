// SQL functions over the native-run registry: vesk_connection_id() gives the calling connection's id,
// and vesk_interrupt_native_runs(connection_id, before_ns) stops the native loops that connection's
// statement started before `before_ns` on the monotonic clock (called from another connection, since
// that one is busy), returning how many it reached.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void RegisterNativeRunFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

// What a function whose run was interrupted gives back: NULL in each of its `rows`. Only an interrupt
// of the caller's statement stops a run, and DuckDB raises that interrupt as soon as the function
// returns, so the statement never delivers these.
void GiveBackNothing(duckdb_vector output, idx_t rows);

} // namespace vesk
