// SQL face of the query compiler:
//   vesk_compile_ast(ast VARCHAR) -> VARCHAR: the SQL of a text AST, compiled with the calling
//     connection's settings enable_vesk_join and vesk_no_asserted_key_elimination; NULL for NULL.
//     A refusal is a DuckDB error with the compiler's sentence.
//   vesk_last_compile_was_contradiction() -> BOOLEAN: whether the calling connection's last compile
//     proved that its query returns no rows.
//   vesk_asserted_key_compile_count() -> BIGINT: how many of the calling connection's compiles rested
//     on a foreign key registered with vesk_register_fk.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void RegisterCompileFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
