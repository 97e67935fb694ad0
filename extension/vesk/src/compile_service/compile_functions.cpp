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

DatabaseState &StateOf(duckdb_function_info info) {
	return *capi::FunctionExtraInfo<DatabaseStatePtr>(info);
}

void BindCompileCall(duckdb_bind_info info) {
	auto context = capi::ClientContext::OfBind(info);
	CompileCall call;
	call.connection_id = context.ConnectionId();
	call.options.join_optimisations = context.BooleanSetting("enable_vesk_join", true);
	call.options.no_asserted_key_elimination = context.BooleanSetting("vesk_no_asserted_key_elimination", false);
	capi::SetBindData(info, call);
}

void CompileAst(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = StateOf(info);
	const auto &call = capi::BindData<CompileCall>(info);
	capi::StringInput asts(input, 0);
	capi::VarcharOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		if (asts.IsNull(row)) {
			result.SetNull(row);
			continue;
		}
		auto compiled =
		    state.Compilation().CompileFor(call.connection_id, asts.get(row), state.Catalog(), call.options);
		result.Set(row, compiled.sql);
	}
}

void LastCompileWasContradiction(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = StateOf(info);
	const bool flag = state.Compilation().LastCompileWasContradiction(capi::CallerOf(info).connection_id);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.Set(row, flag);
	}
}

void AssertedKeyCompileCount(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = StateOf(info);
	const int64_t count = state.Compilation().AssertedKeyCompileCount(capi::CallerOf(info).connection_id);
	capi::BigintOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.Set(row, count);
	}
}

capi::ScalarFunctionBuilder FunctionOn(const char *name, const DatabaseStatePtr &state) {
	capi::ScalarFunctionBuilder builder(name);
	builder.ExtraInfo(new DatabaseStatePtr(state), capi::DeleteObject<DatabaseStatePtr>);
	return builder;
}

} // namespace

void RegisterCompileFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	// Not volatile: the vesk_query_ scan hands DuckDB's query() a call of it, which must fold to a constant.
	FunctionOn("vesk_compile_ast", state)
	    .Parameters({DUCKDB_TYPE_VARCHAR})
	    .Returns(DUCKDB_TYPE_VARCHAR)
	    .Callback(capi::ScalarFunction<CompileAst>)
	    .Bind(capi::ScalarBind<BindCompileCall>)
	    .RegisterOn(connection);
	FunctionOn("vesk_last_compile_was_contradiction", state)
	    .Parameters({})
	    .Returns(DUCKDB_TYPE_BOOLEAN)
	    .Callback(capi::ScalarFunction<LastCompileWasContradiction>)
	    .Bind(capi::ScalarBind<capi::BindCaller>)
	    .MakeVolatile()
	    .RegisterOn(connection);
	FunctionOn("vesk_asserted_key_compile_count", state)
	    .Parameters({})
	    .Returns(DUCKDB_TYPE_BIGINT)
	    .Callback(capi::ScalarFunction<AssertedKeyCompileCount>)
	    .Bind(capi::ScalarBind<capi::BindCaller>)
	    .MakeVolatile()
	    .RegisterOn(connection);
}

} // namespace vesk
