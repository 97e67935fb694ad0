#include "capi/connection.hpp"

#include "capi/client_context.hpp"
#include "capi/vector.hpp"

namespace vesk::capi {
namespace {

class PreparedStatement {
public:
	PreparedStatement(duckdb_connection connection, const std::string &sql) {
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
	return ClientContext::OfConnection(handle_).ConnectionId();
}

std::vector<TextRow> Connection::QueryTextRows(const std::string &sql, const std::vector<std::string> &parameters) {
	PreparedStatement statement(handle_, sql);
	for (idx_t i = 0; i < parameters.size(); i++) {
		const auto &value = parameters[i];
		if (duckdb_bind_varchar_length(statement.get(), i + 1, value.data(), value.size()) == DuckDBError) {
			throw QueryError("Could not bind parameter " + std::to_string(i + 1) + ".");
		}
	}
	Result result(statement.get());
	idx_t columns = duckdb_column_count(&result.get());
	for (idx_t column = 0; column < columns; column++) {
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

ResultColumns Connection::QueryColumns(const std::string &sql) {
	PreparedStatement statement(handle_, sql);
	Result result(statement.get());
	const idx_t columns = duckdb_column_count(&result.get());
	ResultColumns out;
	for (idx_t column = 0; column < columns; column++) {
		const duckdb_type type = duckdb_column_type(&result.get(), column);
		if (type != DUCKDB_TYPE_VARCHAR && type != DUCKDB_TYPE_DOUBLE) {
			throw QueryError("The engine query must return text and DOUBLE columns only.");
		}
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
		for (idx_t column = 0; column < columns; column++) {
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
		out.rows += size;
	}
	return out;
}

} // namespace vesk::capi
