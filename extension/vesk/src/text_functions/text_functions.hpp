// The engine's text functions that follow Python's str and json where DuckDB's own differ: vesk_python_upper,
// vesk_python_lower (VARCHAR to VARCHAR) and vesk_python_json_valid (VARCHAR to BOOLEAN). NULL gives NULL.
#pragma once

#include "capi/api.hpp"

namespace vesk {

// Throws std::runtime_error when DuckDB refuses a function.
void RegisterTextFunctions(duckdb_connection connection);

} // namespace vesk
