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

DUCKDB_EXTENSION_GLOBAL

namespace {

using namespace vesk;

template <class... Errors>
constexpr bool kAllEngineErrors = (std::is_base_of_v<Error, Errors> && ...);

static_assert(
    kAllEngineErrors<catalog::CatalogError, catalog::MappingStringError, graph::GraphError, graph::GraphInterrupted,
                     incremental_views::ViewError, incremental_views::RuleSyntaxError, paths::RpqError,
                     paths::WalkInterrupted, inference::JsonError, inference::OnnxRuntimeUnavailable,
                     solver::ModelError, library_functions::LibraryCallError, ast::ParseError, datalog::RuleError,
                     EngineConnectionError, capi::QueryError, compiler::CompileError>,
    "every engine error class derives from vesk::Error");
static_assert(std::is_base_of_v<std::runtime_error, Error>, "vesk::Error is a std::runtime_error");

// What the body of the callback under test throws, and what the fake C API error calls were given.
std::function<void()> g_throw;
std::optional<std::string> g_reported;

void throwing_scalar(duckdb_function_info, duckdb_data_chunk, duckdb_vector) {
	g_throw();
}

void throwing_bind(duckdb_bind_info) {
	g_throw();
}

void report_scalar_error(duckdb_function_info, const char *message) {
	g_reported = message;
}

void report_bind_error(duckdb_bind_info, const char *message) {
	g_reported = message;
}

// The message DuckDB receives when a scalar function's body throws `error`.
template <class E>
std::optional<std::string> reported_by_scalar(const E &error) {
	duckdb_scalar_function_set_error = report_scalar_error; // a macro naming the member of duckdb_ext_api
	g_reported.reset();
	g_throw = [&error]() { throw error; };
	capi::scalar_function<throwing_scalar>(nullptr, nullptr, nullptr);
	return g_reported;
}

template <class E>
void check_reaches_sql(const char *message) {
	CHECK_EQ(reported_by_scalar(E(message)).value_or("<nothing reported>"), std::string(message));
}

} // namespace

TEST(each_engine_error_reaches_sql_as_its_own_message) {
	check_reaches_sql<catalog::CatalogError>("The concept name must not be empty.");
	check_reaches_sql<catalog::MappingStringError>("Invalid mapping string 'JT:t': it needs three parts.");
	check_reaches_sql<graph::GraphError>("Edge weights must be at least 0.");
	check_reaches_sql<incremental_views::ViewError>("There is no incremental view named 'v'.");
	check_reaches_sql<incremental_views::RuleSyntaxError>("The rule cannot be read.");
	check_reaches_sql<paths::RpqError>("the pattern names no relationship, so no path can match it");
	check_reaches_sql<inference::JsonError>("The JSON text ends early.");
	check_reaches_sql<inference::OnnxRuntimeUnavailable>("ONNX Runtime is not installed.");
	check_reaches_sql<solver::ModelError>("The objective names no variable.");
	check_reaches_sql<library_functions::LibraryCallError>("abs takes 1 argument, got 2.");
	check_reaches_sql<ast::ParseError>("The AST text cannot be read at offset 3.");
	check_reaches_sql<datalog::RuleError>("The rule's head names no concept.");
	check_reaches_sql<EngineConnectionError>("Engine work may not start more engine work.");
	check_reaches_sql<capi::QueryError>("Catalog Error: Table with name t does not exist!");
	check_reaches_sql<compiler::CompileError>("The query names no concept.");
	CHECK_EQ(reported_by_scalar(graph::GraphInterrupted()).value_or(""),
	         std::string("The graph algorithm was interrupted."));
	CHECK_EQ(reported_by_scalar(paths::WalkInterrupted()).value_or(""), std::string("the path search was interrupted"));
}

TEST(a_bind_failure_reports_the_engine_message_too) {
	duckdb_scalar_function_bind_set_error = report_bind_error;
	g_reported.reset();
	g_throw = []() { throw compiler::CompileError("The query names no concept."); };
	capi::scalar_bind<throwing_bind>(nullptr);
	CHECK_EQ(g_reported.value_or("<nothing reported>"), std::string("The query names no concept."));
}

int main() {
	return vesk::testing::run_all();
}
