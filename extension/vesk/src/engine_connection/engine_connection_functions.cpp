/*
 * Registers two SQL functions without arguments that share one callback, which answers 0 for every
 * row.
 */
#include "engine_connection/engine_connection_functions.hpp"

#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"

namespace vesk {
namespace {

void NoHolders(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	// There are no argument columns to read, so the chunk's size alone tells how many results to
	// write.
	capi::BigintOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.Set(row, 0);
	}
}

void RegisterNoHolders(duckdb_connection connection, const char *name) {
	// Volatile, so DuckDB does not fold the call into a constant while planning.
	capi::ScalarFunctionBuilder(name)
	    .Returns(DUCKDB_TYPE_BIGINT)
	    .Callback(capi::ScalarFunction<NoHolders>)
	    .MakeVolatile()
	    .RegisterOn(connection);
}

} // namespace

void RegisterEngineConnectionFunctions(duckdb_connection connection) {
	RegisterNoHolders(connection, "vesk_hold_engine_connection");
	RegisterNoHolders(connection, "vesk_release_engine_connection");
}

} // namespace vesk
