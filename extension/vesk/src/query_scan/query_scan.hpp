// The vesk_query_ table-name scan: `SELECT * FROM "vesk_query_<text AST>"` compiles the AST and runs
// the SQL inside the caller's statement, through DuckDB's query() table function, so it sees the
// caller's transaction, temporary tables and registered data frames.
//
// The scan itself has no client context, so it hands query() a statement that calls
// vesk_compile_ast on the AST: that call is folded at bind in the caller's context, with the
// caller's settings, and records the compile for the caller's connection. The scan compiles once with
// the default settings first, so that a refused AST fails the scan with the compiler's sentence; the
// compiled-SQL cache serves the second compile when the settings are the defaults.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

constexpr std::string_view kQueryScanPrefix = "vesk_query_";

// The statement handed to query() for `table_name`; nullopt when the name is not the scan's.
std::optional<std::string> QueryScanStatement(std::string_view table_name);

void RegisterQueryScan(duckdb_database database, const DatabaseStatePtr &state);

} // namespace vesk
