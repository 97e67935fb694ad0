#include "catalog_functions/foreign_key_check.hpp"

#include "common/sql_quote.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vesk {
namespace {

// Keys whose orphan checks share one statement; bounds the size of a statement's plan.
constexpr std::size_t kOrphanChecksPerStatement = 32;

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

void refuse_unless_unique(const catalog::ForeignKey &foreign_key, bool unique) {
	if (unique) {
		return;
	}
	throw catalog::CatalogError(
	    "Cannot register foreign key " + describe(foreign_key.table, foreign_key.column) + " -> " +
	    describe(foreign_key.referenced_table, foreign_key.referenced_column) + ": the referenced column " +
	    describe(foreign_key.referenced_table, foreign_key.referenced_column) +
	    " is not declared unique (it needs a PRIMARY KEY or UNIQUE constraint on exactly that column).");
}

// `count` and `example`: how many child rows hold a value with no referenced row, and the least such value.
void refuse_orphans(const catalog::ForeignKey &foreign_key, const std::optional<std::string> &count,
                    const std::optional<std::string> &example) {
	if (!count || *count == "0") {
		return;
	}
	const std::string for_example = example ? " (for example '" + *example + "')" : "";
	throw catalog::CatalogError("Foreign key " + describe(foreign_key.table, foreign_key.column) +
	                            " does not reference " +
	                            describe(foreign_key.referenced_table, foreign_key.referenced_column) + ": " + *count +
	                            " row(s) hold a value with no matching referenced row" + for_example + ".");
}

void require_unique_reference(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	static const std::string sql =
	    "SELECT CAST(count(*) AS VARCHAR) FROM duckdb_constraints() "
	    "WHERE database_name = current_database() AND schema_name = current_schema() "
	    "AND lower(table_name) = lower($1) AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
	    "AND len(constraint_column_names) = 1 AND lower(constraint_column_names[1]) = lower($2)";
	auto rows = run(connection, foreign_key, sql, {foreign_key.referenced_table, foreign_key.referenced_column});
	refuse_unless_unique(foreign_key, !rows.empty() && rows[0][0] && *rows[0][0] != "0");
}

void require_no_orphans(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	const std::string child = quote_identifier(foreign_key.column);
	const std::string sql = "SELECT CAST(count(*) AS VARCHAR), CAST(min(c." + child + ") AS VARCHAR) FROM " +
	                        quote_identifier(foreign_key.table) + " AS c WHERE c." + child +
	                        " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
	                        quote_identifier(foreign_key.referenced_table) + " AS p WHERE p." +
	                        quote_identifier(foreign_key.referenced_column) + " = c." + child + ")";
	auto rows = run(connection, foreign_key, sql, {});
	if (!rows.empty()) {
		refuse_orphans(foreign_key, rows[0][0], rows[0][1]);
	}
}

// Whether each key's referenced column is declared unique, by the rule require_unique_reference
// applies, from one statement for all the keys; nullopt when that statement fails. The statement
// lists the single-column unique constraints (row tag '') and each key's names (tagged with its
// position), all lower-cased by DuckDB, so matching them here compares what the single check compares.
std::optional<std::vector<bool>> unique_references(capi::Connection &connection,
                                                   const std::vector<catalog::ForeignKey> &foreign_keys) {
	std::string sql = "SELECT '', lower(table_name), lower(constraint_column_names[1]) FROM duckdb_constraints() "
	                  "WHERE database_name = current_database() AND schema_name = current_schema() "
	                  "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 "
	                  "UNION ALL SELECT CAST(i AS VARCHAR), t, c FROM (VALUES ";
	std::vector<std::string> parameters;
	for (std::size_t i = 0; i < foreign_keys.size(); i++) {
		sql += (i == 0 ? "(" : ", (") + std::to_string(i) + ", lower($" + std::to_string(2 * i + 1) + "), lower($" +
		       std::to_string(2 * i + 2) + "))";
		parameters.push_back(foreign_keys[i].referenced_table);
		parameters.push_back(foreign_keys[i].referenced_column);
	}
	sql += ") AS k(i, t, c)";
	std::vector<capi::TextRow> rows;
	try {
		rows = connection.query_text_rows(sql, parameters);
	} catch (const capi::QueryError &) {
		return std::nullopt;
	}
	using Names = std::pair<std::string, std::string>;
	std::set<Names> unique_columns;
	std::vector<std::optional<Names>> referenced(foreign_keys.size());
	for (const auto &row : rows) {
		if (!row[0] || !row[1] || !row[2]) {
			continue;
		}
		Names names {*row[1], *row[2]};
		if (row[0]->empty()) {
			unique_columns.insert(std::move(names));
		} else {
			referenced.at(std::stoul(*row[0])) = std::move(names);
		}
	}
	std::vector<bool> unique(foreign_keys.size());
	for (std::size_t i = 0; i < foreign_keys.size(); i++) {
		unique[i] = referenced[i] && unique_columns.count(*referenced[i]) != 0;
	}
	return unique;
}

// The orphan count and least orphan value of keys [first, last), tagged by position, from one
// statement; nullopt when that statement fails. Each key's part finds the same rows as
// require_no_orphans, through an anti join, which DuckDB plans far more cheaply than NOT EXISTS.
std::optional<std::vector<capi::TextRow>> orphans(capi::Connection &connection,
                                                  const std::vector<catalog::ForeignKey> &foreign_keys,
                                                  std::size_t first, std::size_t last) {
	std::string sql;
	for (std::size_t i = first; i < last; i++) {
		const auto &foreign_key = foreign_keys[i];
		const std::string child = quote_identifier(foreign_key.column);
		sql += (i == first ? "SELECT '" : " UNION ALL SELECT '") + std::to_string(i - first) +
		       "', CAST(count(*) AS VARCHAR), CAST(min(c." + child + ") AS VARCHAR) FROM " +
		       quote_identifier(foreign_key.table) + " AS c ANTI JOIN " +
		       quote_identifier(foreign_key.referenced_table) + " AS p ON p." +
		       quote_identifier(foreign_key.referenced_column) + " = c." + child + " WHERE c." + child +
		       " IS NOT NULL";
	}
	std::vector<capi::TextRow> rows;
	try {
		rows = connection.query_text_rows(sql, {});
	} catch (const capi::QueryError &) {
		return std::nullopt;
	}
	std::vector<capi::TextRow> by_key(last - first);
	for (auto &row : rows) {
		if (row[0]) {
			by_key.at(std::stoul(*row[0])) = {row[1], row[2]};
		}
	}
	return by_key;
}

// Checks one key with statements of its own.
void verify_foreign_key(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	require_unique_reference(connection, foreign_key);
	require_no_orphans(connection, foreign_key);
}

} // namespace

void verify_foreign_keys(capi::Connection &connection, const std::vector<catalog::ForeignKey> &foreign_keys,
                         const std::function<void(std::size_t)> &accept) {
	const auto unique = unique_references(connection, foreign_keys);
	// Keys from the first one without a unique reference on need no orphan check: it fails there.
	std::size_t checked_end = foreign_keys.size();
	if (unique) {
		checked_end = std::find(unique->begin(), unique->end(), false) - unique->begin();
	}
	std::optional<std::vector<capi::TextRow>> group;
	std::size_t group_first = 0;
	std::size_t group_last = 0;
	for (std::size_t i = 0; i < foreign_keys.size(); i++) {
		const auto &foreign_key = foreign_keys[i];
		if (!unique) {
			verify_foreign_key(connection, foreign_key);
			accept(i);
			continue;
		}
		refuse_unless_unique(foreign_key, (*unique)[i]);
		if (i >= group_last) {
			group_first = i;
			group_last = std::min(i + kOrphanChecksPerStatement, checked_end);
			group = orphans(connection, foreign_keys, group_first, group_last);
		}
		if (group) {
			const auto &row = (*group)[i - group_first];
			refuse_orphans(foreign_key, row.empty() ? std::nullopt : row[0], row.empty() ? std::nullopt : row[1]);
		} else {
			require_no_orphans(connection, foreign_key);
		}
		accept(i);
	}
}

} // namespace vesk
