/*
 * Runs an ONNX quantile model over the rows of two SQL queries and returns an id and a list of 999
 * quantiles per predicted row. The work happens in bind: Regress loads the model, runs both
 * queries, packs the cells into flat row-major buffers, runs the model and checks its output
 * shape. The resulting QuantileRows becomes the bind data, and Scan only copies slices of it into
 * DuckDB vectors.
 */
#include "inference/quantile_regress_function.hpp"

#include "inference/engine_select.hpp"
#include "inference/onnx_session.hpp"
#include "inference/table_functions.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace vesk::inference {
namespace {

constexpr const char *kName = "vesk_onnx_quantile_regress";
// Both the width the model's output must have and the stride of the flat quantiles buffer, so the
// check in Regress and the indexing in Scan depend on the same number.
constexpr int64_t kQuantiles = 999;

// Holds predicted rows only, as parallel arrays: the quantiles of row r start at r * 999, so row 2
// takes values 1998 to 2996. ScanComputed uses size() as the number of rows to emit.
struct QuantileRows {
	std::vector<std::optional<int64_t>> ids;
	std::vector<float> quantiles; // ids.size() x kQuantiles

	size_t size() const {
		return ids.size();
	}
};

// A feature or target cell as float32; NULL is NaN.
float NumberCell(const std::optional<std::string> &cell, const char *what) {
	if (!cell) {
		return std::numeric_limits<float>::quiet_NaN();
	}
	char *end = nullptr;
	const double value = std::strtod(cell->c_str(), &end);
	// strtod stops at the first character it cannot use: an unmoved end means no number at all, as
	// in an empty cell, and a leftover character means trailing text, as in '12abc'.
	if (end == cell->c_str() || *end != '\0') {
		throw InferenceError(std::string("a ") + what + " value '" + *cell + "' is not a number.");
	}
	return static_cast<float>(value);
}

std::optional<int64_t> IdCell(const std::optional<std::string> &cell) {
	if (!cell) {
		return std::nullopt;
	}
	char *end = nullptr;
	// strtoll reports overflow through errno and does not clear it on success, so a stale ERANGE
	// would reject a good id without this reset.
	errno = 0;
	const long long value = std::strtoll(cell->c_str(), &end, 10);
	if (end == cell->c_str() || *end != '\0' || errno == ERANGE) {
		throw InferenceError("the id '" + *cell + "' (the first x column) is not a BIGINT.");
	}
	return static_cast<int64_t>(value);
}

void RequireFloatInput(const TensorDeclaration &input, size_t rank, const char *role) {
	if (input.type != TensorType::Float32 || input.shape.size() != rank) {
		throw InferenceError(std::string("the ONNX model's input ") + role + " ('" + input.name +
		                     "') is not float32 of rank " + std::to_string(rank) + ".");
	}
}

QuantileRows Regress(InferenceCall &call, const std::string &model_path, const std::string &x_sql,
                     const std::string &y_sql) {
	OnnxSession session(call.runtime_path, model_path);
	const auto &inputs = session.Inputs();
	if (inputs.size() != 3) {
		throw InferenceError("the ONNX model must take three inputs (X_context, y_context, X_test), not " +
		                     std::to_string(inputs.size()) + ".");
	}
	RequireFloatInput(inputs[0], 2, "X_context");
	RequireFloatInput(inputs[1], 1, "y_context");
	RequireFloatInput(inputs[2], 2, "X_test");

	const auto y_rows =
	    RunEngineSelect(call.state, call.caller_id, std::string(kName) + " y query", "COLUMNS(*)::VARCHAR", y_sql);
	const auto x_rows =
	    RunEngineSelect(call.state, call.caller_id, std::string(kName) + " x query", "COLUMNS(*)::VARCHAR", x_sql);
	const size_t n = y_rows.size();
	if (n == 0) {
		throw InferenceError("the y query returned no rows; at least one context row is needed.");
	}
	if (x_rows.size() < n) {
		throw InferenceError("the x query returned " + std::to_string(x_rows.size()) +
		                     " rows, fewer than the y query's " + std::to_string(n) + " context rows.");
	}
	const size_t columns = x_rows[0].size();
	if (columns < 2) {
		throw InferenceError("the x query must return an id column and at least one feature column.");
	}
	const size_t features = columns - 1;
	// Inputs 0 and 2 are the feature matrices, whose rank of 2 was checked above; a dynamic width
	// reads as -1 and accepts any feature count.
	for (size_t position : {size_t(0), size_t(2)}) {
		const int64_t declared = inputs[position].shape[1];
		if (declared > 0 && static_cast<size_t>(declared) != features) {
			throw InferenceError("the x query gives " + std::to_string(features) +
			                     " features, but the ONNX model takes " + std::to_string(declared) + ".");
		}
	}
	// With 3 y rows and 5 x rows of 4 columns, n is 3, features is 3 and m is 2; x row 4 then
	// lands in x_test at offset (4 - 3) * 3 = 3.
	const size_t m = x_rows.size() - n;
	std::vector<float> x_context(n * features);
	std::vector<float> y_context(n);
	std::vector<float> x_test(m * features);
	QuantileRows result;
	for (size_t r = 0; r < x_rows.size(); r++) {
		float *target = r < n ? x_context.data() + r * features : x_test.data() + (r - n) * features;
		for (size_t f = 0; f < features; f++) {
			target[f] = NumberCell(x_rows[r][f + 1], "feature");
		}
		// Ids of context rows are not parsed, so one that is not an integer raises no error.
		if (r >= n) {
			result.ids.push_back(IdCell(x_rows[r][0]));
		}
	}
	for (size_t r = 0; r < n; r++) {
		y_context[r] = NumberCell(y_rows[r][0], "target");
	}
	// With nothing to predict the result stays empty and the model is not run, but the context
	// cells were parsed above, so a bad number still fails.
	if (m == 0) {
		return result;
	}
	const int64_t rows_n = static_cast<int64_t>(n);
	const int64_t rows_m = static_cast<int64_t>(m);
	const int64_t width = static_cast<int64_t>(features);
	// The tensors borrow these buffers, which must stay alive and unresized until Run returns.
	const auto outputs = session.Run({{TensorType::Float32, {rows_n, width}, x_context.data()},
	                                  {TensorType::Float32, {rows_n}, y_context.data()},
	                                  {TensorType::Float32, {rows_m, width}, x_test.data()}});
	// Scan reads 999 values per id without a bounds check, so the shape has to match exactly
	// before the values are kept.
	if (outputs.empty() || outputs[0].shape.size() != 2 || outputs[0].shape[0] != rows_m ||
	    outputs[0].shape[1] != kQuantiles) {
		std::string shape;
		for (int64_t dim : outputs.empty() ? std::vector<int64_t> {} : outputs[0].shape) {
			shape += (shape.empty() ? "" : ", ") + std::to_string(dim);
		}
		throw InferenceError("the ONNX model's first output has shape [" + shape + "], not [" +
		                     std::to_string(m) + ", " + std::to_string(kQuantiles) + "].");
	}
	result.quantiles = outputs[0].values;
	return result;
}

void Bind(duckdb_bind_info info) {
	GuardedBind(info, kName, [&](InferenceCall &call) {
		const std::string model_path = capi::TextParameter(info, 0, capi::Text(kName, "ONNX model path"));
		const std::string x_sql = capi::TextParameter(info, 1, capi::Text(kName, "x query"));
		const std::string y_sql = capi::TextParameter(info, 2, capi::Text(kName, "y query"));
		QuantileRows rows = Regress(call, model_path, x_sql, y_sql);
		AddResultColumn(info, "id", DUCKDB_TYPE_BIGINT);
		duckdb_logical_type element = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
		duckdb_logical_type list = duckdb_create_list_type(element);
		AddResultColumn(info, "quantiles", list);
		duckdb_destroy_logical_type(&list);
		duckdb_destroy_logical_type(&element);
		SetComputedRows(info, std::move(rows));
	});
}

void Scan(duckdb_function_info info, duckdb_data_chunk output) {
	ScanComputed<QuantileRows>(
	    info, output, [](const QuantileRows &rows, size_t first, size_t count, duckdb_data_chunk chunk) {
		    duckdb_vector ids = duckdb_data_chunk_get_vector(chunk, 0);
		    auto *id_data = static_cast<int64_t *>(duckdb_vector_get_data(ids));
		    duckdb_vector lists = duckdb_data_chunk_get_vector(chunk, 1);
		    const idx_t total = count * kQuantiles;
		    // Reserving can move the child vector's storage, so the child's data pointer is
		    // fetched only afterwards.
		    duckdb_list_vector_reserve(lists, total);
		    duckdb_list_vector_set_size(lists, total);
		    auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
		    auto *values = static_cast<double *>(duckdb_vector_get_data(duckdb_list_vector_get_child(lists)));
		    for (size_t i = 0; i < count; i++) {
			    const size_t row = first + i;
			    if (rows.ids[row]) {
				    id_data[i] = *rows.ids[row];
			    } else {
				    SetNull(ids, i);
			    }
			    // List offsets restart with each chunk, while the source offset counts from the
			    // start of the whole result: with first = 2048, output row 1 has its list at 999
			    // and reads from 2049 * 999.
			    entries[i] = {i * kQuantiles, static_cast<uint64_t>(kQuantiles)};
			    const float *source = rows.quantiles.data() + row * kQuantiles;
			    for (int64_t q = 0; q < kQuantiles; q++) {
				    values[i * kQuantiles + q] = static_cast<double>(source[q]);
			    }
		    }
	    });
}

} // namespace

void RegisterQuantileRegressFunction(duckdb_connection connection, const DatabaseStatePtr &state) {
	RegisterInferenceTableFunction(connection, state, kName, 3, Bind, Scan);
}

} // namespace vesk::inference
