#include "graph/graph_functions.hpp"

#include "capi/caller.hpp"
#include "capi/list_io.hpp"
#include "capi/scalar_function.hpp"
#include "capi/trampoline.hpp"
#include "capi/vector.hpp"
#include "graph/graph_algorithms.hpp"
#include "graph/graph_options.hpp"
#include "native_runs/native_run_functions.hpp"
#include "native_runs/native_runs.hpp"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

namespace {

// A LIST<BIGINT> argument that may be NULL: nullopt for NULL.
std::optional<std::vector<int64_t>> OptionalList(duckdb_data_chunk input, idx_t column, idx_t row) {
	duckdb_vector vector = duckdb_data_chunk_get_vector(input, column);
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::nullopt;
	}
	return capi::ReadList<int64_t>(vector, row);
}

// Where a row's graph lies in the chunk: rows with the same lists, node count and settings (the rows
// of one pair result, one row per start node) share one prepared graph.
struct GraphKey {
	std::string algorithm;
	std::string options;
	int64_t node_count;
	bool directed;
	bool weighted;
	std::array<duckdb_list_entry, 3> lists;

	bool operator==(const GraphKey &other) const {
		auto same = [](const duckdb_list_entry &a, const duckdb_list_entry &b) {
			return a.offset == b.offset && a.length == b.length;
		};
		return algorithm == other.algorithm && options == other.options && node_count == other.node_count &&
		       directed == other.directed && weighted == other.weighted && same(lists[0], other.lists[0]) &&
		       same(lists[1], other.lists[1]) && same(lists[2], other.lists[2]);
	}
};

duckdb_list_entry ListEntry(duckdb_data_chunk input, idx_t column, idx_t row) {
	duckdb_vector vector = duckdb_data_chunk_get_vector(input, column);
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return {0, 0};
	}
	return static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector))[row];
}

// Row `row` of a LIST<T> argument, read in place: its items and their count. A NULL list is empty, a
// NULL item is refused with `null_item`.
template <class T>
const T *ListItems(duckdb_data_chunk input, idx_t column, idx_t row, idx_t &count, const std::string &null_item) {
	duckdb_list_entry entry = ListEntry(input, column, row);
	count = entry.length;
	duckdb_vector child = duckdb_list_vector_get_child(duckdb_data_chunk_get_vector(input, column));
	auto *validity = duckdb_vector_get_validity(child);
	for (idx_t i = entry.offset; validity && i < entry.offset + entry.length; i++) {
		if (!duckdb_validity_row_is_valid(validity, i)) {
			throw std::invalid_argument(ErrorText(null_item));
		}
	}
	return static_cast<const T *>(duckdb_vector_get_data(child)) + entry.offset;
}

// The edges of a row, gathered from the source, target and weight lists straight into one array; an
// unweighted graph reads no weights (its weight list may be NULL) and weighs every edge 1.
std::vector<graph::Edge> ReadEdges(duckdb_data_chunk input, idx_t row, const std::string &algorithm, bool weighted) {
	const std::string null_end = "A list argument holds a NULL item.";
	idx_t count = 0;
	idx_t target_count = 0;
	idx_t weight_count = 0;
	const int64_t *sources = ListItems<int64_t>(input, 2, row, count, null_end);
	const int64_t *targets = ListItems<int64_t>(input, 3, row, target_count, null_end);
	const double *weights = nullptr;
	if (weighted) {
		weights = ListItems<double>(input, 4, row, weight_count,
		                            "The graph algorithm \"" + algorithm + "\" was given an edge without a weight.");
	}
	if (target_count != count || (weighted && weight_count != count)) {
		throw std::invalid_argument("The graph function's source, target and weight lists differ in length.");
	}
	std::vector<graph::Edge> edges(count);
	for (idx_t i = 0; i < count; i++) {
		edges[i] = {sources[i], targets[i], weights ? weights[i] : 1.0};
	}
	return edges;
}

// The arguments that must be given. The edge lists may be NULL (a graph without edges), as may the
// weights of an unweighted graph and the start and end bounds (no bound).
constexpr capi::Argument kAlgorithmArgument = capi::Name("vesk_graph_compute", "algorithm name");
constexpr capi::Argument kNodeCountArgument = capi::Name("vesk_graph_compute", "node count");
constexpr capi::Argument kDirectedArgument = capi::Name("vesk_graph_compute", "directed flag");
constexpr capi::Argument kWeightedArgument = capi::Name("vesk_graph_compute", "weighted flag");
constexpr capi::Argument kOptionsArgument = capi::Text("vesk_graph_compute", "option text");

void Compute(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = capi::FunctionExtraInfo<DatabaseStatePtr>(info);
	NativeRuns::Run run(state->GetNativeRuns(), capi::CallerOf(info).connection_id);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	capi::StringInput algorithm(input, 0);
	capi::StringInput options(input, 7);
	std::vector<std::vector<graph::ResultRow>> results(rows);
	std::optional<GraphKey> prepared_key;
	std::unique_ptr<graph::PreparedGraph> prepared;
	idx_t total = 0;
	for (idx_t row = 0; row < rows; row++) {
		std::string name = algorithm.Required(row, kAlgorithmArgument);
		GraphKey key {name,
		              options.Required(row, kOptionsArgument),
		              capi::ReadScalar<int64_t>(input, 1, row, kNodeCountArgument),
		              capi::ReadScalar<bool>(input, 5, row, kDirectedArgument),
		              capi::ReadScalar<bool>(input, 6, row, kWeightedArgument),
		              {ListEntry(input, 2, row), ListEntry(input, 3, row), ListEntry(input, 4, row)}};
		graph::Bounds bounds {OptionalList(input, 8, row), OptionalList(input, 9, row)};
		try {
			if (!prepared_key || !(*prepared_key == key)) {
				prepared.reset();
				prepared = std::make_unique<graph::PreparedGraph>(
				    name, key.node_count, ReadEdges(input, row, name, key.weighted), key.directed, key.weighted,
				    graph::ParseOptions(key.options), NativeRuns::Run::Poll, &run);
				prepared_key = key;
			}
			results[row] = prepared->Run(bounds);
		} catch (const graph::GraphInterrupted &) {
			GiveBackNothing(output, rows);
			return;
		} catch (const graph::GraphError &error) {
			throw std::invalid_argument(ErrorText("The graph algorithm \"" + name + "\" failed: " + error.what()));
		}
		total += results[row].size();
	}
	duckdb_vector items = capi::ReserveList(output, total);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	auto *a = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 0)));
	auto *b = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 1)));
	auto *c = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 2)));
	auto *v = static_cast<double *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 3)));
	idx_t at = 0;
	for (idx_t row = 0; row < rows; row++) {
		entries[row].offset = at;
		entries[row].length = results[row].size();
		for (const auto &result : results[row]) {
			a[at] = result.a;
			b[at] = result.b;
			c[at] = result.c;
			v[at] = result.value;
			at++;
		}
	}
}

} // namespace

void RegisterGraphFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, "vesk_graph_compute");
	for (auto [type, list] : {std::pair {DUCKDB_TYPE_VARCHAR, false},
	                          {DUCKDB_TYPE_BIGINT, false},
	                          {DUCKDB_TYPE_BIGINT, true},
	                          {DUCKDB_TYPE_BIGINT, true},
	                          {DUCKDB_TYPE_DOUBLE, true},
	                          {DUCKDB_TYPE_BOOLEAN, false},
	                          {DUCKDB_TYPE_BOOLEAN, false},
	                          {DUCKDB_TYPE_VARCHAR, false},
	                          {DUCKDB_TYPE_BIGINT, true},
	                          {DUCKDB_TYPE_BIGINT, true}}) {
		capi::AddParameter(function, type, list);
	}
	duckdb_logical_type returns = capi::StructListType(
	    {"a", "b", "c", "v"}, {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_DOUBLE});
	duckdb_scalar_function_set_return_type(function, returns);
	duckdb_destroy_logical_type(&returns);
	duckdb_scalar_function_set_function(function, capi::ScalarFunction<Compute>);
	duckdb_scalar_function_set_bind(function, capi::ScalarBind<capi::BindCaller>);
	// A NULL start or end list means no bound, so NULL arguments reach the function.
	duckdb_scalar_function_set_special_handling(function);
	duckdb_scalar_function_set_extra_info(function, new DatabaseStatePtr(state), capi::DeleteObject<DatabaseStatePtr>);
	// Its inputs are whole graphs gathered by the statement: never worth folding or caching.
	duckdb_scalar_function_set_volatile(function);
	duckdb_state registered = duckdb_register_scalar_function(connection, function);
	duckdb_destroy_scalar_function(&function);
	if (registered == DuckDBError) {
		throw std::runtime_error("The vesk engine could not register vesk_graph_compute.");
	}
}

} // namespace vesk
