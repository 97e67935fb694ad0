// Reading VARCHAR argument vectors and writing result vectors of a scalar function's chunk.
// DuckDB flattens the input chunk before calling a C API scalar function, so rows index directly.
#pragma once

#include "capi/api.hpp"
#include "capi/arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::capi {

class StringInput {
public:
	StringInput(duckdb_data_chunk chunk, idx_t column)
	    : vector_(duckdb_data_chunk_get_vector(chunk, column)),
	      data_(static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector_))),
	      validity_(duckdb_vector_get_validity(vector_)) {
	}

	bool IsNull(idx_t row) const {
		return validity_ && !duckdb_validity_row_is_valid(validity_, row);
	}

	std::string get(idx_t row) const {
		auto &value = data_[row];
		return std::string(duckdb_string_t_data(&value), duckdb_string_t_length(value));
	}

	std::size_t Length(idx_t row) const {
		return duckdb_string_t_length(data_[row]);
	}

	// The row's text; a NULL, or a text past the argument's bound, is refused before it is copied.
	std::string Required(idx_t row, const Argument &argument) const {
		if (IsNull(row)) {
			RefuseNull(argument);
		}
		CheckLength(argument, Length(row));
		return get(row);
	}

	// The row's text, nullopt for NULL; a text past the argument's bound is refused before it is copied.
	std::optional<std::string> Optional(idx_t row, const Argument &argument) const {
		if (IsNull(row)) {
			return std::nullopt;
		}
		CheckLength(argument, Length(row));
		return get(row);
	}

private:
	duckdb_vector vector_;
	duckdb_string_t *data_;
	uint64_t *validity_;
};

// Marks rows of a result vector NULL.
class NullMask {
public:
	explicit NullMask(duckdb_vector vector) : vector_(vector) {
	}
	void SetNull(idx_t row) {
		if (!validity_) {
			duckdb_vector_ensure_validity_writable(vector_);
			validity_ = duckdb_vector_get_validity(vector_);
		}
		duckdb_validity_set_row_invalid(validity_, row);
	}

private:
	duckdb_vector vector_;
	uint64_t *validity_ = nullptr;
};

// Writes fixed-width results (bool for BOOLEAN, int64_t for BIGINT, ...).
template <class T>
class ValueOutput {
public:
	explicit ValueOutput(duckdb_vector vector)
	    : data_(static_cast<T *>(duckdb_vector_get_data(vector))), nulls_(vector) {
	}
	void Set(idx_t row, T value) {
		data_[row] = value;
	}
	void SetNull(idx_t row) {
		data_[row] = T();
		nulls_.SetNull(row);
	}

private:
	T *data_;
	NullMask nulls_;
};

using BoolOutput = ValueOutput<bool>;
using BigintOutput = ValueOutput<int64_t>;

class VarcharOutput {
public:
	explicit VarcharOutput(duckdb_vector vector) : vector_(vector), nulls_(vector) {
	}
	void Set(idx_t row, std::string_view text) {
		duckdb_vector_assign_string_element_len(vector_, row, text.data(), text.size());
	}
	void SetNull(idx_t row) {
		nulls_.SetNull(row);
	}

private:
	duckdb_vector vector_;
	NullMask nulls_;
};

} // namespace vesk::capi
