// SQL functions over the native-run registry: vesk_connection_id() gives the calling connection's id,
// and vesk_interrupt_native_runs(connection_id, before_ns) stops the native loops that connection's
// statement started before `before_ns` on the monotonic clock (called from another connection, since
// that one is busy), returning how many it reached.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void register_native_run_functions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
