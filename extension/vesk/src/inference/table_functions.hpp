// What the inference table functions share: registration with text parameters, a bind that turns
// every exception into a DuckDB error naming the function, the caller and the runtime setting, and
// result writing (text parameters are read with capi::TextParameter). Each function computes its rows in bind and scans them out.
#pragma once

#include "capi/api.hpp"
#include "capi/table_parameters.hpp"
#include "database_state.hpp"

#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vesk::inference {

// What a bind needs of its call: the database state, the caller's connection id and the ONNX
// Runtime library path that the caller's setting names.
struct InferenceCall {
	DatabaseState &state;
	uint64_t caller_id;
	std::string runtime_path;
};

// Runs `body` for the call; any exception becomes the bind error "<function>: <message>".
void GuardedBind(duckdb_bind_info info, const char *function, const std::function<void(InferenceCall &)> &body);


void AddResultColumn(duckdb_bind_info info, const char *name, duckdb_logical_type type);
void AddResultColumn(duckdb_bind_info info, const char *name, duckdb_type type);

void SetNull(duckdb_vector vector, idx_t row);
void WriteText(duckdb_vector vector, idx_t row, const std::optional<std::string> &text);

// Rows computed in bind (the bind data), scanned out in order.
template <class Rows>
struct ComputedRows {
	Rows rows;
};

// Hands `rows` to DuckDB as the call's bind data.
template <class Rows>
void SetComputedRows(duckdb_bind_info info, Rows rows) {
	duckdb_bind_set_bind_data(info, new ComputedRows<Rows> {std::move(rows)},
	                          [](void *pointer) { delete static_cast<ComputedRows<Rows> *>(pointer); });
}

// Registers table function `name` with `text_parameters` VARCHAR parameters.
void RegisterInferenceTableFunction(duckdb_connection connection, const DatabaseStatePtr &state, const char *name,
                                    idx_t text_parameters, duckdb_table_function_bind_t bind,
                                    duckdb_table_function_t scan);

// The scan position of a computed result.
struct ScanPosition {
	size_t next = 0;
};

// Writes the next vector of computed rows: `write_chunk(rows, first, count, output)` fills `count`
// output rows from `rows[first...]`.
template <class Rows, class WriteChunk>
void ScanComputed(duckdb_function_info info, duckdb_data_chunk output, WriteChunk &&write_chunk) {
	auto &rows = static_cast<ComputedRows<Rows> *>(duckdb_function_get_bind_data(info))->rows;
	auto &position = *static_cast<ScanPosition *>(duckdb_function_get_init_data(info));
	const size_t total = rows.size();
	const size_t count = std::min<size_t>(duckdb_vector_size(), total - position.next);
	write_chunk(rows, position.next, count, output);
	position.next += count;
	duckdb_data_chunk_set_size(output, count);
}

} // namespace vesk::inference
