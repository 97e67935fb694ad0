// Access to DuckDB's C extension API (the function-pointer struct filled at load time).
// Every engine source that calls DuckDB includes this header instead of duckdb_extension.h.
#pragma once

#include "duckdb_extension.h"

DUCKDB_EXTENSION_EXTERN
