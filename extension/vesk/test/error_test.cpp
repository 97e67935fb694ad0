// Every error the engine throws on purpose is a vesk::Error, and its message is what SQL sees: the
// trampoline DuckDB calls hands `what()` to the C API's error call unchanged, whatever the kind.
#include "ast/ast.hpp"
#include "capi/connection.hpp"
#include "capi/trampoline.hpp"
#include "catalog/catalog.hpp"
#include "catalog/mapping_string.hpp"
#include "common/error.hpp"
#include "compiler/compiler.hpp"
#include "datalog/datalog_rule.hpp"
#include "engine_connection/engine_connection.hpp"
#include "graph/graph_algorithms.hpp"
#include "incremental_views/column_values.hpp"
#include "incremental_views/rule_parser.hpp"
#include "inference/json_value.hpp"
#include "inference/onnx_session.hpp"
#include "library_functions/library_call_sql.hpp"
#include "paths/rpq_search.hpp"
#include "solver/solver_model.hpp"
#include "test_harness.hpp"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

// Checks that an engine error thrown inside a callback arrives at the C API's error call with its
// own text. A test stores a throwing function in `g_throw` and calls a trampoline, whose callback
// runs it; the fake error call then leaves the message in `g_reported` for comparison. Both
// globals are shared by the tests, so each use clears the report first and sets its own throwing
// function. The class hierarchy itself is checked at compile time.
DUCKDB_EXTENSION_GLOBAL

namespace {

using namespace vesk;

// The fold joins one base-class test per type with &&, so a single class outside the hierarchy
// makes the constant false.
template <class... Errors>
constexpr bool kAllEngineErrors = (std::is_base_of_v<Error, Errors> && ...);

// A new error class has to be added here by hand, since the check covers just the types listed.
static_assert(
    kAllEngineErrors<catalog::CatalogError, catalog::MappingStringError, graph::GraphError, graph::GraphInterrupted,
                     incremental_views::ViewError, incremental_views::RuleSyntaxError, paths::RpqError,
                     paths::WalkInterrupted, inference::JsonError, inference::InferenceError,
                     inference::OnnxRuntimeUnavailable,
                     solver::ModelError, library_functions::LibraryCallError, ast::ParseError, datalog::RuleError,
                     EngineConnectionError, capi::QueryError, compiler::CompileError>,
    "every engine error class derives from vesk::Error");
static_assert(std::is_base_of_v<std::runtime_error, Error>, "vesk::Error is a std::runtime_error");

// What the body of the callback under test throws, and what the fake C API error calls were given.
std::function<void()> g_throw;
// Empty means that no error call was made, which differs from a call with an empty message.
std::optional<std::string> g_reported;

// The trampoline takes its callback as a template argument, so the callback cannot carry captured
// state and fetches what to throw from `g_throw`.
void ThrowingScalar(duckdb_function_info, duckdb_data_chunk, duckdb_vector) {
	g_throw();
}

void ThrowingBind(duckdb_bind_info) {
	g_throw();
}

void ReportScalarError(duckdb_function_info, const char *message) {
	// The assignment copies the characters, so the text outlives the exception that `message` may
	// point into.
	g_reported = message;
}

void ReportBindError(duckdb_bind_info, const char *message) {
	g_reported = message;
}

// The message DuckDB receives when a scalar function's body throws `error`.
template <class E>
std::optional<std::string> ReportedByScalar(const E &error) {
	duckdb_scalar_function_set_error = ReportScalarError; // a macro naming the member of duckdb_ext_api
	// Without the reset, a trampoline that reported nothing would appear to repeat the previous
	// message.
	g_reported.reset();
	// `throw error` copies the object as an E, so the trampoline meets the exact class. The lambda
	// refers to `error`, so it may be called only while this function runs.
	g_throw = [&error]() { throw error; };
	capi::ScalarFunction<ThrowingScalar>(nullptr, nullptr, nullptr);
	return g_reported;
}

template <class E>
void CheckReachesSql(const char *message) {
	CHECK_EQ(ReportedByScalar(E(message)).value_or("<nothing reported>"), std::string(message));
}

} // namespace

TEST(EachEngineErrorReachesSqlAsItsOwnMessage) {
	CheckReachesSql<catalog::CatalogError>("The concept name must not be empty.");
	CheckReachesSql<catalog::MappingStringError>("Invalid mapping string 'JT:t': it needs three parts.");
	CheckReachesSql<graph::GraphError>("Edge weights must be at least 0.");
	CheckReachesSql<incremental_views::ViewError>("There is no incremental view named 'v'.");
	CheckReachesSql<incremental_views::RuleSyntaxError>("The rule cannot be read.");
	CheckReachesSql<paths::RpqError>("the pattern names no relationship, so no path can match it");
	CheckReachesSql<inference::JsonError>("The JSON text ends early.");
	CheckReachesSql<inference::InferenceError>("the ONNX model's first output is not one row per node.");
	CheckReachesSql<inference::OnnxRuntimeUnavailable>("ONNX Runtime is not installed.");
	CheckReachesSql<solver::ModelError>("The objective names no variable.");
	CheckReachesSql<library_functions::LibraryCallError>("abs takes 1 argument, got 2.");
	CheckReachesSql<ast::ParseError>("The AST text cannot be read at offset 3.");
	CheckReachesSql<datalog::RuleError>("The rule's head names no concept.");
	CheckReachesSql<EngineConnectionError>("Engine work may not start more engine work.");
	CheckReachesSql<capi::QueryError>("Catalog Error: Table with name t does not exist!");
	CheckReachesSql<compiler::CompileError>("The query names no concept.");
	CHECK_EQ(ReportedByScalar(graph::GraphInterrupted()).value_or(""),
	         std::string("The graph algorithm was interrupted."));
	CHECK_EQ(ReportedByScalar(paths::WalkInterrupted()).value_or(""), std::string("the path search was interrupted"));
}

TEST(ANulByteInAMessageReachesSqlEscapedAndTheRestWithIt) {
	// The explicit length keeps all four characters; without it the string would end at the NUL
	// and hold just "fa".
	const std::string value("fa\0r", 4);
	// The NUL byte becomes two characters, a backslash and a 0, so a message handed over as a C
	// string is not cut off at that point.
	CHECK_EQ(ReportedByScalar(incremental_views::ViewError("The payload '" + value + "' is not a number."))
	             .value_or("<nothing reported>"),
	         std::string("The payload 'fa\\0r' is not a number."));
	CHECK_EQ(ReportedByScalar(inference::InferenceError("unknown concept '" + value + "'."))
	             .value_or("<nothing reported>"),
	         std::string("unknown concept 'fa\\0r'."));
}

TEST(ABindFailureReportsTheEngineMessageToo) {
	// Binding has its own error call, so this slot is set separately from the scalar one.
	duckdb_scalar_function_bind_set_error = ReportBindError;
	g_reported.reset();
	g_throw = []() { throw compiler::CompileError("The query names no concept."); };
	capi::ScalarBind<ThrowingBind>(nullptr);
	CHECK_EQ(g_reported.value_or("<nothing reported>"), std::string("The query names no concept."));
}

int main() {
	return vesk::testing::RunAll();
}
