/*
 * Runs SQL on a connection owned by the engine and copies the results into C++ containers. Each
 * query method prepares a statement; the two that run it then check the column types and fetch
 * chunk by chunk until none is left. The local wrappers release statement, result and chunks on
 * every exit, including exceptions. No returned value points into DuckDB memory, because each
 * chunk is destroyed before the next one is fetched.
 */
#include "capi/connection.hpp"

#include <charconv>

#include "capi/client_context.hpp"
#include "capi/vector.hpp"

namespace vesk::capi {
namespace {

class PreparedStatement {
public:
	PreparedStatement(duckdb_connection connection, const std::string &sql) {
		// A constructor that throws gets no destructor call, so the failed statement is destroyed
		// here. Its message is copied first because it belongs to the statement.
		if (duckdb_prepare(connection, sql.c_str(), &handle_) == DuckDBError) {
			std::string message = duckdb_prepare_error(handle_);
			duckdb_destroy_prepare(&handle_);
			throw QueryError(message);
		}
	}
	~PreparedStatement() {
		duckdb_destroy_prepare(&handle_);
	}
	PreparedStatement(const PreparedStatement &) = delete;
	PreparedStatement &operator=(const PreparedStatement &) = delete;

	duckdb_prepared_statement get() const {
		return handle_;
	}

private:
	duckdb_prepared_statement handle_ = nullptr;
};

class Result {
public:
	explicit Result(duckdb_prepared_statement statement) {
		// As with PreparedStatement, a failed result must be destroyed by hand, after its message
		// has been copied.
		if (duckdb_execute_prepared(statement, &result_) == DuckDBError) {
			std::string message = duckdb_result_error(&result_);
			duckdb_destroy_result(&result_);
			throw QueryError(message);
		}
	}
	~Result() {
		duckdb_destroy_result(&result_);
	}
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;

	duckdb_result &get() {
		return result_;
	}

private:
	duckdb_result result_ {};
};

class DataChunk {
public:
	explicit DataChunk(duckdb_data_chunk chunk) : chunk_(chunk) {
	}
	~DataChunk() {
		// The chunk is null once the result is exhausted, and then there is nothing to destroy.
		if (chunk_) {
			duckdb_destroy_data_chunk(&chunk_);
		}
	}
	DataChunk(const DataChunk &) = delete;
	DataChunk &operator=(const DataChunk &) = delete;

	duckdb_data_chunk get() const {
		return chunk_;
	}

private:
	duckdb_data_chunk chunk_;
};

} // namespace

Connection::Connection(duckdb_database database) {
	if (duckdb_connect(database, &handle_) == DuckDBError) {
		throw std::runtime_error("Could not open the engine's connection to the database.");
	}
}

Connection::~Connection() {
	duckdb_disconnect(&handle_);
}

void Connection::Interrupt() {
	duckdb_interrupt(handle_);
}

uint64_t Connection::Id() const {
	// The temporary context lives until the id has been read, then is released.
	return ClientContext::OfConnection(handle_).ConnectionId();
}

std::vector<TextRow> Connection::QueryTextRows(const std::string &sql, const std::vector<std::string> &parameters) {
	PreparedStatement statement(handle_, sql);
	for (idx_t i = 0; i < parameters.size(); i++) {
		const auto &value = parameters[i];
		// DuckDB numbers parameters from 1, so parameters[0] binds to $1. Passing the length keeps
		// a value whole even if it contains a NUL byte.
		if (duckdb_bind_varchar_length(statement.get(), i + 1, value.data(), value.size()) == DuckDBError) {
			throw QueryError("Could not bind parameter " + std::to_string(i + 1) + ".");
		}
	}
	Result result(statement.get());
	idx_t columns = duckdb_column_count(&result.get());
	for (idx_t column = 0; column < columns; column++) {
		// Checked before any fetch because the loop below reads each column as strings; another
		// type would have a different memory layout.
		if (duckdb_column_type(&result.get(), column) != DUCKDB_TYPE_VARCHAR) {
			throw QueryError("The engine query must return text columns only.");
		}
	}
	std::vector<TextRow> rows;
	while (true) {
		DataChunk chunk(duckdb_fetch_chunk(result.get()));
		if (!chunk.get()) {
			break;
		}
		idx_t size = duckdb_data_chunk_get_size(chunk.get());
		if (size == 0) {
			break;
		}
		// One reader per column, rebuilt for each chunk because it reads that chunk's memory. The
		// std::string made for each value below is what outlives the chunk.
		std::vector<StringInput> inputs;
		for (idx_t column = 0; column < columns; column++) {
			inputs.emplace_back(chunk.get(), column);
		}
		for (idx_t row = 0; row < size; row++) {
			TextRow values;
			for (const auto &input : inputs) {
				values.push_back(input.IsNull(row) ? std::nullopt : std::optional<std::string>(input.get(row)));
			}
			rows.push_back(std::move(values));
		}
	}
	return rows;
}

namespace {

// The 128-bit integer types are left out. AppendIntegerTexts treats whatever it does not list as
// uint64_t, so a type added here needs its own case there.
bool IsIntegerType(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
		return true;
	default:
		return false;
	}
}

template <class Value>
void AppendTexts(const Value *data, uint64_t *validity, idx_t size, std::vector<std::optional<std::string>> &texts) {
	// The longest 64-bit texts, "-9223372036854775808" and "18446744073709551615", take 20
	// characters, so to_chars cannot run out of room and its error needs no check. It writes no
	// terminating NUL, hence the string is built up to end.
	char buffer[24];
	for (idx_t row = 0; row < size; row++) {
		// A null validity mask means that the vector holds no NULLs. The data slot of a NULL row
		// has no defined value and must not be read.
		if (validity && !duckdb_validity_row_is_valid(validity, row)) {
			texts.emplace_back(std::nullopt);
			continue;
		}
		auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), data[row]);
		texts.emplace_back(std::string(buffer, end));
	}
}

// An integer column is read as the decimal text of each value: the text CAST(... AS VARCHAR) gives.
void AppendIntegerTexts(duckdb_data_chunk chunk, idx_t column, duckdb_type type, idx_t size,
                        std::vector<std::optional<std::string>> &texts) {
	duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, column);
	void *data = duckdb_vector_get_data(vector);
	uint64_t *validity = duckdb_vector_get_validity(vector);
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
		return AppendTexts(static_cast<const int8_t *>(data), validity, size, texts);
	case DUCKDB_TYPE_SMALLINT:
		return AppendTexts(static_cast<const int16_t *>(data), validity, size, texts);
	case DUCKDB_TYPE_INTEGER:
		return AppendTexts(static_cast<const int32_t *>(data), validity, size, texts);
	case DUCKDB_TYPE_BIGINT:
		return AppendTexts(static_cast<const int64_t *>(data), validity, size, texts);
	case DUCKDB_TYPE_UTINYINT:
		return AppendTexts(static_cast<const uint8_t *>(data), validity, size, texts);
	case DUCKDB_TYPE_USMALLINT:
		return AppendTexts(static_cast<const uint16_t *>(data), validity, size, texts);
	case DUCKDB_TYPE_UINTEGER:
		return AppendTexts(static_cast<const uint32_t *>(data), validity, size, texts);
	// Only UBIGINT gets here, since the caller passes just the types IsIntegerType accepts.
	default:
		return AppendTexts(static_cast<const uint64_t *>(data), validity, size, texts);
	}
}

} // namespace

std::vector<bool> Connection::IntegerColumns(const std::string &sql) {
	// Preparing is enough for DuckDB to resolve the result types, though invalid SQL still throws
	// QueryError.
	PreparedStatement statement(handle_, sql);
	const idx_t columns = duckdb_prepared_statement_column_count(statement.get());
	std::vector<bool> out;
	for (idx_t column = 0; column < columns; column++) {
		// UBIGINT is not one: beside a signed integer in one column of a UNION it widens to HUGEINT.
		const duckdb_type type = duckdb_prepared_statement_column_type(statement.get(), column);
		out.push_back(IsIntegerType(type) && type != DUCKDB_TYPE_UBIGINT);
	}
	return out;
}

// Each column fills one of two parallel lists, and its entry in the other stays empty. A row of
// BIGINT 7, DOUBLE 1.5 and a NULL VARCHAR gives numeric false, true, false, with "7" in texts[0],
// 1.5 in numbers[1] and nullopt in texts[2].
ResultColumns Connection::QueryColumns(const std::string &sql) {
	PreparedStatement statement(handle_, sql);
	Result result(statement.get());
	const idx_t columns = duckdb_column_count(&result.get());
	ResultColumns out;
	std::vector<duckdb_type> types;
	for (idx_t column = 0; column < columns; column++) {
		const duckdb_type type = duckdb_column_type(&result.get(), column);
		if (type != DUCKDB_TYPE_VARCHAR && type != DUCKDB_TYPE_DOUBLE && !IsIntegerType(type)) {
			throw QueryError("The engine query must return text, integer and DOUBLE columns only.");
		}
		types.push_back(type);
		out.numeric.push_back(type == DUCKDB_TYPE_DOUBLE);
	}
	out.texts.resize(columns);
	out.numbers.resize(columns);
	// The result is gathered before it is fetched: its size is known, and each column is filled in place.
	const idx_t expected = duckdb_row_count(&result.get());
	for (idx_t column = 0; column < columns; column++) {
		if (out.numeric[column]) {
			out.numbers[column].reserve(expected);
		} else {
			out.texts[column].reserve(expected);
		}
	}
	while (true) {
		DataChunk chunk(duckdb_fetch_chunk(result.get()));
		if (!chunk.get()) {
			break;
		}
		const idx_t size = duckdb_data_chunk_get_size(chunk.get());
		if (size == 0) {
			break;
		}
		// Values are appended column by column within a chunk. A NULL still adds an entry, so that
		// the same index means the same row in every column.
		for (idx_t column = 0; column < columns; column++) {
			if (IsIntegerType(types[column])) {
				AppendIntegerTexts(chunk.get(), column, types[column], size, out.texts[column]);
				continue;
			}
			if (!out.numeric[column]) {
				StringInput input(chunk.get(), column);
				for (idx_t row = 0; row < size; row++) {
					out.texts[column].push_back(input.IsNull(row) ? std::nullopt
					                                              : std::optional<std::string>(input.get(row)));
				}
				continue;
			}
			duckdb_vector vector = duckdb_data_chunk_get_vector(chunk.get(), column);
			const auto *data = static_cast<const double *>(duckdb_vector_get_data(vector));
			uint64_t *validity = duckdb_vector_get_validity(vector);
			for (idx_t row = 0; row < size; row++) {
				const bool valid = !validity || duckdb_validity_row_is_valid(validity, row);
				out.numbers[column].push_back(valid ? std::optional<double>(data[row]) : std::nullopt);
			}
		}
		// Counted once per chunk rather than per column, so the total equals the length of each
		// filled list.
		out.rows += size;
	}
	return out;
}

} // namespace vesk::capi
