/*
 * Registers two volatile scalar functions on a connection. One returns the caller's id, found
 * through its bind step; the other hands such an id and a time bound to the run registry in the
 * database state and returns the registry's count. A separate helper fills an output vector with
 * NULLs.
 */
#include "native_runs/native_run_functions.hpp"

#include "capi/caller.hpp"
#include "capi/list_io.hpp"
#include "capi/scalar_function.hpp"

namespace vesk {

namespace {

void ConnectionId(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const idx_t rows = duckdb_data_chunk_get_size(input);
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	for (idx_t row = 0; row < rows; row++) {
		out[row] = static_cast<int64_t>(capi::CallerOf(info).connection_id);
	}
}

constexpr capi::Argument kConnectionArgument = capi::Name("vesk_interrupt_native_runs", "connection id");
constexpr capi::Argument kBeforeArgument = capi::Name("vesk_interrupt_native_runs", "time of the interrupt");

void InterruptRuns(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = capi::FunctionExtraInfo<DatabaseStatePtr>(info);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	for (idx_t row = 0; row < rows; row++) {
		const auto connection = capi::ReadScalar<int64_t>(input, 0, row, kConnectionArgument);
		const auto before_ns = capi::ReadScalar<int64_t>(input, 1, row, kBeforeArgument);
		// The id travels through SQL as a signed BIGINT; the cast turns it back into the
		// registry's unsigned key.
		out[row] = state->GetNativeRuns().Interrupt(static_cast<uint64_t>(connection), before_ns);
	}
}

} // namespace

void GiveBackNothing(duckdb_vector output, idx_t rows) {
	// A vector without NULLs may have no validity mask, and fetching it would then give a null
	// pointer, so the mask is made first.
	duckdb_vector_ensure_validity_writable(output);
	uint64_t *validity = duckdb_vector_get_validity(output);
	for (idx_t row = 0; row < rows; row++) {
		duckdb_validity_set_row_invalid(validity, row);
	}
}

void RegisterNativeRunFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	capi::ScalarFunctionBuilder("vesk_connection_id")
	    .Parameters({})
	    .Returns(DUCKDB_TYPE_BIGINT)
	    .Callback(capi::ScalarFunction<ConnectionId>)
	    .Bind(capi::ScalarBind<capi::BindCaller>)
	    .MakeVolatile()
	    .RegisterOn(connection);
	// The function holds its own heap copy of the state handle, freed by the deleter. Volatile
	// keeps DuckDB from folding a call with constant arguments.
	capi::ScalarFunctionBuilder("vesk_interrupt_native_runs")
	    .Parameters({DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT})
	    .Returns(DUCKDB_TYPE_BIGINT)
	    .Callback(capi::ScalarFunction<InterruptRuns>)
	    .ExtraInfo(new DatabaseStatePtr(state), capi::DeleteObject<DatabaseStatePtr>)
	    .MakeVolatile()
	    .RegisterOn(connection);
}

} // namespace vesk
