/*
 * Describes one configuration option in a temporary handle, with its name, type, default and
 * description, and registers it on the connection.
 */
#include "capi/setting.hpp"

#include <stdexcept>

namespace vesk::capi {

void RegisterSetting(duckdb_connection connection, const std::string &name, duckdb_type type,
                     const Value &default_value, const std::string &description) {
	duckdb_config_option option = duckdb_create_config_option();
	duckdb_config_option_set_name(option, name.c_str());
	LogicalType logical_type(type);
	duckdb_config_option_set_type(option, logical_type.get());
	duckdb_config_option_set_default_value(option, default_value.get());
	duckdb_config_option_set_description(option, description.c_str());
	auto state = duckdb_register_config_option(connection, option);
	// The handle goes before the check, so a refusal leaks nothing; logical_type frees itself, and
	// default_value stays the caller's.
	duckdb_destroy_config_option(&option);
	if (state == DuckDBError) {
		throw std::runtime_error("DuckDB refused to register the setting " + name + ".");
	}
}

} // namespace vesk::capi
