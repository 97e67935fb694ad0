#include "engine_connection/engine_connection_functions.hpp"

#include "capi/caller.hpp"
#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"

namespace vesk {
namespace {

using Change = int64_t (EngineConnection::*)(uint64_t caller_id);

// Applies `change` once per row (a VALUES list holds or releases once per row).
template <Change Apply>
void change_holders(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = *capi::function_extra_info<DatabaseStatePtr>(info);
	const auto caller_id = capi::caller_of(info).connection_id;
	capi::BigintOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.set(row, (state.engine_connection().*Apply)(caller_id));
	}
}

void register_change(duckdb_connection connection, const DatabaseStatePtr &state, const char *name,
                     capi::ScalarCallback callback) {
	capi::ScalarFunctionBuilder(name)
	    .returns(DUCKDB_TYPE_BIGINT)
	    .callback(callback)
	    .bind(capi::scalar_bind<capi::bind_caller>)
	    .extra_info(new DatabaseStatePtr(state), capi::delete_object<DatabaseStatePtr>)
	    .make_volatile()
	    .register_on(connection);
}

} // namespace

void register_engine_connection_functions(duckdb_connection connection, const DatabaseStatePtr &state) {
	register_change(connection, state, "vesk_hold_engine_connection",
	                capi::scalar_function<change_holders<&EngineConnection::hold>>);
	register_change(connection, state, "vesk_release_engine_connection",
	                capi::scalar_function<change_holders<&EngineConnection::release>>);
}

} // namespace vesk
