#include "inference/engine_select.hpp"

#include <cctype>

namespace vesk::inference {
namespace {

// The text without trailing white space and semicolons, which would end the subquery early.
std::string trimmed_query(const std::string &text) {
	size_t end = text.size();
	while (end > 0 && (std::isspace(static_cast<unsigned char>(text[end - 1])) || text[end - 1] == ';')) {
		end--;
	}
	return text.substr(0, end);
}

std::string wrapped_query(const std::string &purpose, const std::string &projection, const std::string &select_sql,
                          const std::string &filter) {
	const std::string query = trimmed_query(select_sql);
	if (query.empty()) {
		throw capi::QueryError("The " + purpose + " query is empty.");
	}
	// Line breaks keep a trailing line comment of the query from swallowing the closing parenthesis.
	std::string sql = "SELECT " + projection + " FROM (\n" + query + "\n) AS vesk_rows";
	if (!filter.empty()) {
		sql += " WHERE " + filter;
	}
	return sql;
}

} // namespace

std::vector<capi::TextRow> run_engine_select(DatabaseState &state, uint64_t caller_id, const std::string &purpose,
                                             const std::string &projection, const std::string &select_sql,
                                             const std::string &filter) {
	const std::string sql = wrapped_query(purpose, projection, select_sql, filter);
	return state.engine_connection().run(caller_id, purpose,
	                                     [&](capi::Connection &connection) { return connection.query_text_rows(sql, {}); });
}

ResultColumns run_engine_select_columns(DatabaseState &state, uint64_t caller_id, const std::string &purpose,
                                              const std::string &projection, const std::string &select_sql) {
	const std::string sql = wrapped_query(purpose, projection, select_sql, "");
	return state.engine_connection().run(caller_id, purpose,
	                                     [&](capi::Connection &connection) { return connection.query_columns(sql); });
}

} // namespace vesk::inference
