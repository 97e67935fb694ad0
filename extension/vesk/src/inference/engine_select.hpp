// The one way native inference reads data: a caller-given SELECT run on the engine's own connection
// (committed data only), its rows returned as text or its columns as text and numbers.
#pragma once

#include "capi/connection.hpp"
#include "database_state.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::inference {

// Runs `select_sql` as a subquery, `SELECT <projection> FROM (<select_sql>) [WHERE <filter>]`, on the
// engine's own connection and returns every row as text. Wrapping admits exactly one query: another
// statement after it, or anything that is not a query, fails to prepare. `projection` must give text
// columns. `purpose` names the work in errors. Throws capi::QueryError for a refused or failing query
// and EngineConnectionError when the engine connection cannot serve `caller_id`.
std::vector<capi::TextRow> RunEngineSelect(DatabaseState &state, uint64_t caller_id, const std::string &purpose,
                                           const std::string &projection, const std::string &select_sql,
                                           const std::string &filter = "");

// The same, returning the result column by column; `projection` must give VARCHAR or DOUBLE columns.
ResultColumns RunEngineSelectColumns(DatabaseState &state, uint64_t caller_id, const std::string &purpose,
                                     const std::string &projection, const std::string &select_sql);

} // namespace vesk::inference
