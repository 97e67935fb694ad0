// Two SQL functions kept for callers written when the engine held a connection of its own between
// calls and had to be told to give it up before the database closed:
//   vesk_hold_engine_connection()     returns 0 (BIGINT)
//   vesk_release_engine_connection()  returns 0 (BIGINT)
// The engine now holds nothing between calls (engine_connection.hpp), so both change nothing and
// report that no holder is left.
#pragma once

#include "capi/api.hpp"

namespace vesk {

// Throws std::runtime_error when DuckDB refuses a function.
void RegisterEngineConnectionFunctions(duckdb_connection connection);

} // namespace vesk
