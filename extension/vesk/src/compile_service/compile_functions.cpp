#include "compile_service/compile_functions.hpp"

#include "capi/caller.hpp"
#include "capi/client_context.hpp"
#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"

#include <vector>

namespace vesk {
namespace {

// DuckDB's own default of its max_expression_depth setting.
constexpr int64_t kDuckDBExpressionDepth = 1000;
// Nesting that DuckDB's parser adds around a compiled query's expressions (its SELECT, the select
// list), beyond what ExpressionNesting counts.
constexpr int64_t kParserOwnNesting = 16;

// What the bind of a vesk_compile_ast call fixes: who calls, with which settings.
struct CompileCall {
	uint64_t connection_id = 0;
	compiler::CompileOptions options;
	// The deepest expression nesting the caller's DuckDB parses (its max_expression_depth).
	int64_t max_expression_depth = kDuckDBExpressionDepth;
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
	call.max_expression_depth = context.IntegerSetting("max_expression_depth", kDuckDBExpressionDepth);
	capi::SetBindData(info, call);
}

constexpr capi::Argument kAstArgument = capi::Text("vesk_compile_ast", "AST text");

// The SQL of a compile runs through DuckDB's parser (the vesk_query_ scan hands it to query()), which
// refuses expressions nested past its max_expression_depth with an error that names no part of the
// AST: such an AST is refused here, in the engine's words.
void RefuseWhatDuckDBCannotParse(const compiler::CompileResult &compiled, int64_t max_expression_depth) {
	const auto nesting = static_cast<int64_t>(compiled.expression_nesting);
	if (nesting + kParserOwnNesting < max_expression_depth) {
		return;
	}
	throw compiler::CompileError("The AST nests nodes too deeply: its SQL nests expressions " +
	                             std::to_string(nesting) + " levels deep, and DuckDB parses at most " +
	                             std::to_string(max_expression_depth) +
	                             " (its max_expression_depth setting, less what its parser adds). Nest fewer "
	                             "expressions, or raise the setting with SET max_expression_depth.");
}

void CompileAst(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = StateOf(info);
	const auto &call = capi::BindData<CompileCall>(info);
	capi::StringInput asts(input, 0);
	capi::VarcharOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		auto compiled = state.Compilation().CompileFor(call.connection_id, asts.Required(row, kAstArgument),
		                                               state.Catalog(), call.options);
		RefuseWhatDuckDBCannotParse(compiled, call.max_expression_depth);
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
