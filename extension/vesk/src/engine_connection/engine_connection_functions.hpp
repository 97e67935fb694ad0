// The SQL face of the engine connection's life, driven by the library:
//   vesk_hold_engine_connection()     one more holder; returns the number of holders (BIGINT)
//   vesk_release_engine_connection()  one holder fewer; the release that leaves none (or finds none)
//                                     closes the engine's connection; returns the holders left
// Call the release before closing the last connection to the database, or the database stays open.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

// Throws std::runtime_error when DuckDB refuses a function.
void register_engine_connection_functions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
