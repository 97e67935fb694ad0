#include "native_runs/native_run_functions.hpp"

#include "capi/caller.hpp"
#include "capi/list_io.hpp"
#include "capi/scalar_function.hpp"

namespace vesk {

namespace {

void connection_id(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const idx_t rows = duckdb_data_chunk_get_size(input);
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	for (idx_t row = 0; row < rows; row++) {
		out[row] = static_cast<int64_t>(capi::caller_of(info).connection_id);
	}
}

void interrupt_runs(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = capi::function_extra_info<DatabaseStatePtr>(info);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	for (idx_t row = 0; row < rows; row++) {
		out[row] = state->native_runs().interrupt(static_cast<uint64_t>(capi::read_scalar<int64_t>(input, 0, row)),
		                                          capi::read_scalar<int64_t>(input, 1, row));
	}
}

} // namespace

void give_back_nothing(duckdb_vector output, idx_t rows) {
	duckdb_vector_ensure_validity_writable(output);
	uint64_t *validity = duckdb_vector_get_validity(output);
	for (idx_t row = 0; row < rows; row++) {
		duckdb_validity_set_row_invalid(validity, row);
	}
}

void register_native_run_functions(duckdb_connection connection, const DatabaseStatePtr &state) {
	capi::ScalarFunctionBuilder("vesk_connection_id")
	    .parameters({})
	    .returns(DUCKDB_TYPE_BIGINT)
	    .callback(capi::scalar_function<connection_id>)
	    .bind(capi::scalar_bind<capi::bind_caller>)
	    .make_volatile()
	    .register_on(connection);
	capi::ScalarFunctionBuilder("vesk_interrupt_native_runs")
	    .parameters({DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT})
	    .returns(DUCKDB_TYPE_BIGINT)
	    .callback(capi::scalar_function<interrupt_runs>)
	    .extra_info(new DatabaseStatePtr(state), capi::delete_object<DatabaseStatePtr>)
	    .make_volatile()
	    .register_on(connection);
}

} // namespace vesk
