// A connection of the engine's own to a database, for work that must run SQL while a function
// executes. It never shares the caller's client context, so it sees committed data only.
#pragma once

#include "capi/api.hpp"
#include "common/error.hpp"
#include "common/result_columns.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::capi {

// A failed statement on an engine connection; carries DuckDB's message.
class QueryError : public Error {
public:
	using Error::Error;
};

using TextRow = std::vector<std::optional<std::string>>;

class Connection {
public:
	// Throws std::runtime_error when the connection cannot be opened.
	explicit Connection(duckdb_database database);
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Runs `sql` with `parameters` bound as VARCHAR values to $1, $2, ... and returns every row.
	// Every result column must be VARCHAR (cast in the SQL); NULL reads as nullopt.
	std::vector<TextRow> QueryTextRows(const std::string &sql, const std::vector<std::string> &parameters);

	// Runs `sql` and returns its columns; each must be VARCHAR, DOUBLE (cast in the SQL) or an integer type, whose
	// values arrive as their decimal text.
	ResultColumns QueryColumns(const std::string &sql);

	// Per column of `sql`'s result, whether it is of an integer type within the signed 64-bit range (every
	// one of them widens to BIGINT, never further): the statement is prepared, not run.
	std::vector<bool> IntegerColumns(const std::string &sql);

	// The id DuckDB gives this connection's client context (what a function's bind sees as its caller).
	uint64_t Id() const;

	// Interrupts the statement running on this connection; safe from any thread.
	void Interrupt();

private:
	duckdb_connection handle_ = nullptr;
};

} // namespace vesk::capi
