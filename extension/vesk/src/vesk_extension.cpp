// Entry point of the vesk engine: creates the database's engine state and registers every
// function, setting and the table-name scan of the engine on the database that loads it.
#include "capi/api.hpp"
#include "capi/connection.hpp"
#include "capi/setting.hpp"
#include "common/sql_keywords.hpp"
#include "catalog/catalog_functions.hpp"
#include "compile_service/compile_functions.hpp"
#include "datalog/datalog_functions.hpp"
#include "database_state.hpp"
#include "engine_connection/engine_connection_functions.hpp"
#include "graph/graph_functions.hpp"
#include "native_runs/native_run_functions.hpp"
#include "incremental_views/incremental_view_functions.hpp"
#include "inference/inference_functions.hpp"
#include "paths/path_functions.hpp"
#include "query_scan/query_scan.hpp"
#include "solver/solver_functions.hpp"
#include "text_functions/text_functions.hpp"

#include <exception>
#include <memory>

namespace vesk {
namespace {

// The last argument but one of each call is the setting's default: join elimination and reordering
// start enabled, and asserted keys may be used until the user turns that off.
void RegisterSettings(duckdb_connection connection) {
	capi::RegisterSetting(connection, "enable_vesk_join", DUCKDB_TYPE_BOOLEAN, capi::Value::Boolean(true),
	                      "Let the vesk engine eliminate and reorder joins in compiled queries.");
	capi::RegisterSetting(connection, "vesk_no_asserted_key_elimination", DUCKDB_TYPE_BOOLEAN,
	                      capi::Value::Boolean(false),
	                      "Keep joins that only asserted (unverified) keys would let the vesk engine remove.");
	capi::RegisterSetting(connection, "vesk_onnxruntime_override_path", DUCKDB_TYPE_VARCHAR, capi::Value::Varchar(""),
	                      "Path of the ONNX Runtime shared library for the vesk engine's native inference.");
}

// The database's keywords, which a column named after an expression quotes as the database quotes them.
void RememberKeywords(duckdb_database database) {
	// The query runs on a connection of its own, opened from the database, and not on the one used
	// for registration.
	capi::Connection keywords(database);
	std::vector<std::string> words;
	for (const auto &row : keywords.QueryTextRows("SELECT keyword_name::VARCHAR FROM duckdb_keywords()", {})) {
		// Rows without a value are skipped, since dereferencing an empty optional is undefined.
		if (!row.empty() && row[0].has_value()) {
			words.push_back(*row[0]);
		}
	}
	sql::RememberKeywords(words);
}

// Registers everything in one pass and turns failure into a false result with a message. The first
// registration that throws ends the pass, so the ones after it do not run.
bool Load(duckdb_connection connection, duckdb_database database, duckdb_extension_info info,
          duckdb_extension_access *access) {
	try {
		// One state object is shared by the function groups that receive it; each registration
		// call takes the same shared pointer.
		auto state = std::make_shared<DatabaseState>(database);
		RegisterSettings(connection);
		RememberKeywords(database);
		RegisterCatalogFunctions(connection, state);
		RegisterEngineConnectionFunctions(connection);
		RegisterCompileFunctions(connection, state);
		RegisterGraphFunctions(connection, state);
		RegisterNativeRunFunctions(connection, state);
		RegisterRpqFunctions(connection, state);
		// This registration takes the database itself, where the others take the connection.
		RegisterQueryScan(database, state);
		RegisterSolveFunction(connection, state);
		RegisterInferenceFunctions(connection, state);
		RegisterIncrementalViewFunctions(connection, state);
		RegisterDatalogFunctions(connection, state);
		RegisterTextFunctions(connection);
		return true;
	} catch (const std::exception &error) {
		access->set_error(info, error.what());
		return false;
	} catch (...) {
		// Catches thrown values that do not derive from std::exception, so that no C++ exception
		// crosses into DuckDB's C interface.
		access->set_error(info, "The vesk engine failed to load with an unknown error.");
		return false;
	}
}

} // namespace
} // namespace vesk

// DuckDB calls this when it loads the extension, and the returned bool tells it whether loading
// succeeded. The connection opened here lives just for the registration.
DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, duckdb_extension_access *access) {
	duckdb_database *database = access->get_database(info);
	if (!database) {
		return false;
	}
	duckdb_connection connection;
	// On failure there is no connection to close, so the function reports the error and returns at
	// once.
	if (duckdb_connect(*database, &connection) == DuckDBError) {
		access->set_error(info, "The vesk engine could not open a connection to register its functions.");
		return false;
	}
	bool loaded = vesk::Load(connection, *database, info, access);
	// Load reports failures by its result and does not throw them, so this line is reached on both
	// outcomes and the connection is closed either way.
	duckdb_disconnect(&connection);
	return loaded;
}
