// The SQL-facing catalog functions: vesk_clear_catalog, vesk_register_concept,
// vesk_mark_concept_synthetic, vesk_mark_concept_rows_keyed, vesk_set_concept_key_owner, vesk_register_property,
// vesk_register_relationship,
// vesk_register_relationship_property, vesk_register_fk, vesk_register_view,
// vesk_register_constraint, vesk_get_constraints, and vesk_add_edge, which records one edge in
// the database's edge store. Each is volatile and runs once per row; a row with a NULL argument
// gives NULL and registers nothing.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

// Throws std::runtime_error when DuckDB refuses a function.
void RegisterCatalogFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
