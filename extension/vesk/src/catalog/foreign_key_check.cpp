#include "catalog/foreign_key_check.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vesk {
namespace {

// Keys whose orphan checks share one statement; bounds the size of a statement's plan.
constexpr std::size_t kOrphanChecksPerStatement = 32;

std::string Describe(const std::string &table, const std::string &column) {
	return table + "." + column;
}

std::vector<capi::TextRow> Run(capi::Connection &connection, const catalog::ForeignKey &foreign_key,
                               const std::string &sql, const std::vector<std::string> &parameters) {
	try {
		return connection.QueryTextRows(sql, parameters);
	} catch (const capi::QueryError &error) {
		throw catalog::CatalogError("Cannot verify foreign key " + Describe(foreign_key.table, foreign_key.column) +
		                            " -> " + Describe(foreign_key.referenced_table, foreign_key.referenced_column) +
		                            ": " + error.what());
	}
}

void RefuseUnlessUnique(const catalog::ForeignKey &foreign_key, bool unique) {
	if (unique) {
		return;
	}
	throw catalog::CatalogError(
	    "Cannot register foreign key " + Describe(foreign_key.table, foreign_key.column) + " -> " +
	    Describe(foreign_key.referenced_table, foreign_key.referenced_column) + ": the referenced column " +
	    Describe(foreign_key.referenced_table, foreign_key.referenced_column) +
	    " is not declared unique (it needs a PRIMARY KEY or UNIQUE constraint on exactly that column).");
}

// `count` and `example`: how many child rows hold a value with no referenced row, and the least such value.
void RefuseOrphans(const catalog::ForeignKey &foreign_key, const std::optional<std::string> &count,
                   const std::optional<std::string> &example) {
	if (!count || *count == "0") {
		return;
	}
	const std::string for_example = example ? " (for example '" + *example + "')" : "";
	throw catalog::CatalogError("Foreign key " + Describe(foreign_key.table, foreign_key.column) +
	                            " does not reference " +
	                            Describe(foreign_key.referenced_table, foreign_key.referenced_column) + ": " + *count +
	                            " row(s) hold a value with no matching referenced row" + for_example + ".");
}

void RequireUniqueReference(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	static const std::string sql =
	    "SELECT CAST(count(*) AS VARCHAR) FROM duckdb_constraints() "
	    "WHERE database_name = current_database() AND schema_name = current_schema() "
	    "AND lower(table_name) = lower($1) AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
	    "AND len(constraint_column_names) = 1 AND lower(constraint_column_names[1]) = lower($2)";
	auto rows = Run(connection, foreign_key, sql, {foreign_key.referenced_table, foreign_key.referenced_column});
	RefuseUnlessUnique(foreign_key, !rows.empty() && rows[0][0] && *rows[0][0] != "0");
}

void RequireNoOrphans(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	const std::string child = sql::Ident(foreign_key.column);
	const std::string sql = "SELECT CAST(count(*) AS VARCHAR), CAST(min(c." + child + ") AS VARCHAR) FROM " +
	                        sql::Ident(foreign_key.table) + " AS c WHERE c." + child +
	                        " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + sql::Ident(foreign_key.referenced_table) +
	                        " AS p WHERE p." + sql::Ident(foreign_key.referenced_column) + " = c." + child + ")";
	auto rows = Run(connection, foreign_key, sql, {});
	if (!rows.empty()) {
		RefuseOrphans(foreign_key, rows[0][0], rows[0][1]);
	}
}

// The statements shared by many keys tag each row with what it says: "u" a single-column unique
// constraint (its table and column), "k<i>" the names key i references, "o<i>" key i's orphan count
// and least orphan value. Names are lower-cased by DuckDB, so matching them here compares what
// require_unique_reference compares.
std::string UniqueReferencesSql(const std::vector<catalog::ForeignKey> &foreign_keys,
                                std::vector<std::string> &parameters) {
	std::string sql = "SELECT 'u', lower(table_name), lower(constraint_column_names[1]) FROM duckdb_constraints() "
	                  "WHERE database_name = current_database() AND schema_name = current_schema() "
	                  "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 "
	                  "UNION ALL SELECT 'k' || CAST(i AS VARCHAR), t, c FROM (VALUES ";
	for (std::size_t i = 0; i < foreign_keys.size(); i++) {
		sql += (i == 0 ? "(" : ", (") + std::to_string(i) + ", lower($" + std::to_string(2 * i + 1) + "), lower($" +
		       std::to_string(2 * i + 2) + "))";
		parameters.push_back(foreign_keys[i].referenced_table);
		parameters.push_back(foreign_keys[i].referenced_column);
	}
	return sql + ") AS k(i, t, c)";
}

// Keys [first, last) find the same rows as require_no_orphans, through an anti join, which DuckDB
// plans far more cheaply than NOT EXISTS.
std::string OrphansSql(const std::vector<catalog::ForeignKey> &foreign_keys, std::size_t first, std::size_t last) {
	std::string sql;
	for (std::size_t i = first; i < last; i++) {
		const auto &foreign_key = foreign_keys[i];
		const std::string child = sql::Ident(foreign_key.column);
		sql += (i == first ? "SELECT 'o" : " UNION ALL SELECT 'o") + std::to_string(i) +
		       "', CAST(count(*) AS VARCHAR), CAST(min(c." + child + ") AS VARCHAR) FROM " +
		       sql::Ident(foreign_key.table) + " AS c ANTI JOIN " + sql::Ident(foreign_key.referenced_table) +
		       " AS p ON p." + sql::Ident(foreign_key.referenced_column) + " = c." + child + " WHERE c." + child +
		       " IS NOT NULL";
	}
	return sql;
}

// What the shared statements found, per key.
class SharedChecks {
public:
	explicit SharedChecks(std::size_t keys) : referenced_(keys), orphans_(keys) {
	}

	// Runs `sql` and takes its tagged rows; false (taking nothing) when the statement fails.
	bool Run(capi::Connection &connection, const std::string &sql, const std::vector<std::string> &parameters) {
		std::vector<capi::TextRow> rows;
		try {
			rows = connection.QueryTextRows(sql, parameters);
		} catch (const capi::QueryError &) {
			return false;
		}
		for (auto &row : rows) {
			if (!row[0] || row[0]->empty()) {
				continue;
			}
			const char tag = row[0]->front();
			if (tag == 'u' && row[1] && row[2]) {
				unique_columns_.emplace(*row[1], *row[2]);
				continue;
			}
			const std::size_t key = std::stoul(row[0]->substr(1));
			if (tag == 'k' && row[1] && row[2]) {
				referenced_.at(key) = Names {*row[1], *row[2]};
			} else if (tag == 'o') {
				orphans_.at(key) = capi::TextRow {row[1], row[2]};
			}
		}
		return true;
	}

	bool Unique(std::size_t key) const {
		return referenced_[key] && unique_columns_.count(*referenced_[key]) != 0;
	}

	// Key `key`'s orphan count and least orphan value, or nullptr when no statement checked it.
	const capi::TextRow *Orphans(std::size_t key) const {
		return orphans_[key] ? &*orphans_[key] : nullptr;
	}

private:
	using Names = std::pair<std::string, std::string>;
	std::set<Names> unique_columns_;
	std::vector<std::optional<Names>> referenced_;
	std::vector<std::optional<capi::TextRow>> orphans_;
};

// Checks one key with statements of its own.
void VerifyForeignKey(capi::Connection &connection, const catalog::ForeignKey &foreign_key) {
	RequireUniqueReference(connection, foreign_key);
	RequireNoOrphans(connection, foreign_key);
}

} // namespace

void VerifyForeignKeys(capi::Connection &connection, const std::vector<catalog::ForeignKey> &foreign_keys,
                       const std::function<void(std::size_t)> &accept) {
	SharedChecks checks(foreign_keys.size());
	std::vector<std::string> parameters;
	const std::string unique_sql = UniqueReferencesSql(foreign_keys, parameters);
	// The first statement also checks the first keys for orphans; when it fails, uniqueness alone.
	std::size_t checked_end = std::min(foreign_keys.size(), kOrphanChecksPerStatement);
	bool unique_known =
	    checks.Run(connection, unique_sql + " UNION ALL " + OrphansSql(foreign_keys, 0, checked_end), parameters);
	if (!unique_known) {
		checked_end = 0;
		unique_known = checks.Run(connection, unique_sql, parameters);
	}
	for (std::size_t i = 0; i < foreign_keys.size(); i++) {
		const auto &foreign_key = foreign_keys[i];
		if (!unique_known) {
			VerifyForeignKey(connection, foreign_key);
			accept(i);
			continue;
		}
		RefuseUnlessUnique(foreign_key, checks.Unique(i));
		if (i >= checked_end) {
			// Check the next keys up to the first without a unique reference, which fails before its check.
			std::size_t last = i + 1;
			while (last < std::min(foreign_keys.size(), i + kOrphanChecksPerStatement) && checks.Unique(last)) {
				last++;
			}
			checks.Run(connection, OrphansSql(foreign_keys, i, last), {});
			checked_end = last;
		}
		if (const auto *row = checks.Orphans(i)) {
			RefuseOrphans(foreign_key, (*row)[0], (*row)[1]);
		} else {
			RequireNoOrphans(connection, foreign_key);
		}
		accept(i);
	}
}

} // namespace vesk
