#include "engine_connection/engine_connection_functions.hpp"

#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"

namespace vesk {
namespace {

void no_holders(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	capi::BigintOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.set(row, 0);
	}
}

void register_no_holders(duckdb_connection connection, const char *name) {
	capi::ScalarFunctionBuilder(name)
	    .returns(DUCKDB_TYPE_BIGINT)
	    .callback(capi::scalar_function<no_holders>)
	    .make_volatile()
	    .register_on(connection);
}

} // namespace

void register_engine_connection_functions(duckdb_connection connection) {
	register_no_holders(connection, "vesk_hold_engine_connection");
	register_no_holders(connection, "vesk_release_engine_connection");
}

} // namespace vesk
