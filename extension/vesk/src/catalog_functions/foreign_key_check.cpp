#include "catalog_functions/foreign_key_check.hpp"

#include "common/sql_quote.hpp"

namespace vesk {
namespace {

std::string describe(const std::string &table, const std::string &column) {
	return table + "." + column;
}

std::vector<capi::TextRow> run(capi::Connection &connection, const catalog::ForeignKey &foreign_key,
                               const std::string &sql, const std::vector<std::string> &parameters) {
	try {
		return connection.query_text_rows(sql, parameters);
	} catch (const capi::QueryError &error) {
		throw catalog::CatalogError("Cannot verify foreign key " + describe(foreign_key.table, foreign_key.column) +
		                            " -> " + describe(foreign_key.referenced_table, foreign_key.referenced_column) +
		                            ": " + error.what());
	}
}

void require_unique_reference(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	static const std::string sql =
	    "SELECT CAST(count(*) AS VARCHAR) FROM duckdb_constraints() "
	    "WHERE database_name = current_database() AND schema_name = current_schema() "
	    "AND lower(table_name) = lower($1) AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
	    "AND len(constraint_column_names) = 1 AND lower(constraint_column_names[1]) = lower($2)";
	auto rows = run(connection, foreign_key, sql, {foreign_key.referenced_table, foreign_key.referenced_column});
	if (rows.empty() || !rows[0][0] || *rows[0][0] == "0") {
		throw catalog::CatalogError(
		    "Cannot register foreign key " + describe(foreign_key.table, foreign_key.column) + " -> " +
		    describe(foreign_key.referenced_table, foreign_key.referenced_column) + ": the referenced column " +
		    describe(foreign_key.referenced_table, foreign_key.referenced_column) +
		    " is not declared unique (it needs a PRIMARY KEY or UNIQUE constraint on exactly that column).");
	}
}

void require_no_orphans(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	const std::string child = quote_identifier(foreign_key.column);
	const std::string sql = "SELECT CAST(count(*) AS VARCHAR), CAST(min(c." + child + ") AS VARCHAR) FROM " +
	                        quote_identifier(foreign_key.table) + " AS c WHERE c." + child +
	                        " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
	                        quote_identifier(foreign_key.referenced_table) + " AS p WHERE p." +
	                        quote_identifier(foreign_key.referenced_column) + " = c." + child + ")";
	auto rows = run(connection, foreign_key, sql, {});
	if (rows.empty() || !rows[0][0] || *rows[0][0] == "0") {
		return;
	}
	const std::string example = rows[0][1] ? " (for example '" + *rows[0][1] + "')" : "";
	throw catalog::CatalogError("Foreign key " + describe(foreign_key.table, foreign_key.column) +
	                            " does not reference " +
	                            describe(foreign_key.referenced_table, foreign_key.referenced_column) + ": " +
	                            *rows[0][0] + " row(s) hold a value with no matching referenced row" + example +
	                            ".");
}

} // namespace

void verify_foreign_key(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	require_unique_reference(connection, foreign_key);
	require_no_orphans(connection, foreign_key);
}

} // namespace vesk
