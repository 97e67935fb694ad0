/*
 * Wraps a caller-given query into one outer SELECT and runs it through the database state for a
 * caller id. Both entry points build the SQL first, so an empty query throws before RunForCaller
 * is reached, and then pass a callback that runs the text on the connection it receives. They
 * differ in the shape of the result, text rows or columns, and the column form takes no filter.
 */
#include "inference/engine_select.hpp"

#include <cctype>

namespace vesk::inference {
namespace {

// The text without trailing white space and semicolons, which would end the subquery early.
std::string TrimmedQuery(const std::string &text) {
	size_t end = text.size();
	// Blanks and semicolons may alternate: "SELECT 1 ; ;" becomes "SELECT 1". The cast is needed
	// because isspace is undefined for negative char values, which UTF-8 bytes can be.
	while (end > 0 && (std::isspace(static_cast<unsigned char>(text[end - 1])) || text[end - 1] == ';')) {
		end--;
	}
	return text.substr(0, end);
}

std::string WrappedQuery(const std::string &purpose, const std::string &projection, const std::string &select_sql,
                         const std::string &filter) {
	const std::string query = TrimmedQuery(select_sql);
	if (query.empty()) {
		throw capi::QueryError("The " + purpose + " query is empty.");
	}
	// Line breaks keep a trailing line comment of the query from swallowing the closing parenthesis.
	std::string sql = "SELECT " + projection + " FROM (\n" + query + "\n) AS vesk_rows";
	if (!filter.empty()) {
		// The filter sees the columns of the inner query, so it can test some that the projection
		// leaves out.
		sql += " WHERE " + filter;
	}
	return sql;
}

} // namespace

std::vector<capi::TextRow> RunEngineSelect(DatabaseState &state, uint64_t caller_id, const std::string &purpose,
                                           const std::string &projection, const std::string &select_sql,
                                           const std::string &filter) {
	const std::string sql = WrappedQuery(purpose, projection, select_sql, filter);
	return state.RunForCaller(
	    caller_id, purpose, [&](capi::Connection &connection) { return connection.QueryTextRows(sql, {}); });
}

ResultColumns RunEngineSelectColumns(DatabaseState &state, uint64_t caller_id, const std::string &purpose,
                                     const std::string &projection, const std::string &select_sql) {
	const std::string sql = WrappedQuery(purpose, projection, select_sql, "");
	return state.RunForCaller(caller_id, purpose,
	                                       [&](capi::Connection &connection) { return connection.QueryColumns(sql); });
}

} // namespace vesk::inference
