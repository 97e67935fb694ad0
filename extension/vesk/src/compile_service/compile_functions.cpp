#include "compile_service/compile_functions.hpp"

#include "capi/caller.hpp"
#include "capi/client_context.hpp"
#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"

#include <vector>

namespace vesk {
namespace {

// What the bind of a vesk_compile_ast call fixes: who calls, with which settings.
struct CompileCall {
	uint64_t connection_id = 0;
	compiler::CompileOptions options;
};

DatabaseState &state_of(duckdb_function_info info) {
	return *capi::function_extra_info<DatabaseStatePtr>(info);
}

void bind_compile_call(duckdb_bind_info info) {
	auto context = capi::ClientContext::of_bind(info);
	CompileCall call;
	call.connection_id = context.connection_id();
	call.options.join_optimisations = context.boolean_setting("enable_vesk_join", true);
	call.options.no_asserted_key_elimination = context.boolean_setting("vesk_no_asserted_key_elimination", false);
	capi::set_bind_data(info, call);
}

void compile_ast(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = state_of(info);
	const auto &call = capi::bind_data<CompileCall>(info);
	capi::StringInput asts(input, 0);
	capi::VarcharOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		if (asts.is_null(row)) {
			result.set_null(row);
			continue;
		}
		auto compiled =
		    state.compilation().compile_for(call.connection_id, asts.get(row), state.catalog(), call.options);
		result.set(row, compiled.sql);
	}
}

void last_compile_was_contradiction(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = state_of(info);
	const bool flag = state.compilation().last_compile_was_contradiction(capi::caller_of(info).connection_id);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.set(row, flag);
	}
}

void asserted_key_compile_count(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = state_of(info);
	const int64_t count = state.compilation().asserted_key_compile_count(capi::caller_of(info).connection_id);
	capi::BigintOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.set(row, count);
	}
}

capi::ScalarFunctionBuilder function_on(const char *name, const DatabaseStatePtr &state) {
	capi::ScalarFunctionBuilder builder(name);
	builder.extra_info(new DatabaseStatePtr(state), capi::delete_object<DatabaseStatePtr>);
	return builder;
}

} // namespace

void register_compile_functions(duckdb_connection connection, const DatabaseStatePtr &state) {
	// Not volatile: the vesk_query_ scan hands DuckDB's query() a call of it, which must fold to a constant.
	function_on("vesk_compile_ast", state)
	    .parameters({DUCKDB_TYPE_VARCHAR})
	    .returns(DUCKDB_TYPE_VARCHAR)
	    .callback(capi::scalar_function<compile_ast>)
	    .bind(capi::scalar_bind<bind_compile_call>)
	    .register_on(connection);
	function_on("vesk_last_compile_was_contradiction", state)
	    .parameters({})
	    .returns(DUCKDB_TYPE_BOOLEAN)
	    .callback(capi::scalar_function<last_compile_was_contradiction>)
	    .bind(capi::scalar_bind<capi::bind_caller>)
	    .make_volatile()
	    .register_on(connection);
	function_on("vesk_asserted_key_compile_count", state)
	    .parameters({})
	    .returns(DUCKDB_TYPE_BIGINT)
	    .callback(capi::scalar_function<asserted_key_compile_count>)
	    .bind(capi::scalar_bind<capi::bind_caller>)
	    .make_volatile()
	    .register_on(connection);
}

} // namespace vesk
