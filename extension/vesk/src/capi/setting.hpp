// Adding engine settings (configuration options that SET and current_setting() know).
#pragma once

#include "capi/api.hpp"
#include "capi/types.hpp"

#include <string>

namespace vesk::capi {

// Throws std::runtime_error when DuckDB refuses the option.
void RegisterSetting(duckdb_connection connection, const std::string &name, duckdb_type type,
                     const Value &default_value, const std::string &description);

} // namespace vesk::capi
