/*
 * Claims table names that start with the scan's prefix and redirects each to DuckDB's query()
 * table function, with a generated SELECT as its argument. RegisterQueryScan hands DuckDB a heap
 * copy of the state pointer together with its deleter, and Scan reads the state back through that
 * copy.
 */
#include "query_scan/query_scan.hpp"

#include "capi/trampoline.hpp"
#include "capi/types.hpp"
#include "common/sql_writer.hpp"

#include <stdexcept>

namespace vesk {
namespace {

void Scan(duckdb_replacement_scan_info info, const char *table_name, void *data) {
	auto statement = QueryScanStatement(table_name);
	if (!statement) {
		// With no function name set, DuckDB goes on resolving the name as if this scan were not
		// there.
		return;
	}
	auto &state = **static_cast<DatabaseStatePtr *>(data);
	const std::string_view ast = std::string_view(table_name).substr(kQueryScanPrefix.size());
	if (ast.empty()) {
		throw std::invalid_argument("The table name " + sql::Ident(table_name) +
		                            " holds no query: write the text AST after \"vesk_query_\".");
	}
	state.Compilation().CompileCached(ast, state.Catalog(), compiler::CompileOptions {});
	duckdb_replacement_scan_set_function_name(info, "query");
	auto text = capi::Value::Varchar(*statement);
	duckdb_replacement_scan_add_parameter(info, text.get());
}

} // namespace

std::optional<std::string> QueryScanStatement(std::string_view table_name) {
	// A name shorter than the prefix yields a shorter substring, so it compares unequal.
	if (table_name.substr(0, kQueryScanPrefix.size()) != kQueryScanPrefix) {
		return std::nullopt;
	}
	auto ast = table_name.substr(kQueryScanPrefix.size());
	return "SELECT * FROM query(vesk_compile_ast(" + sql::StringLiteral(ast) + "))";
}

void RegisterQueryScan(duckdb_database database, const DatabaseStatePtr &state) {
	duckdb_add_replacement_scan(database, capi::ReplacementScan<Scan>, new DatabaseStatePtr(state),
	                            capi::DeleteObject<DatabaseStatePtr>);
}

} // namespace vesk
