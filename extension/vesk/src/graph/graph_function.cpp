/*
 * Implements and registers the DuckDB scalar function vesk_graph_compute, which receives one whole
 * graph per row and returns a list of result structs. Registration declares the parameters by
 * position, and compute reads them back by the same column numbers, so the two must change
 * together. compute works in two passes: it first copies each row's lists into edges and runs the
 * algorithm, keeping the results and their total, then sizes the output list once and writes the
 * rows into it. Bad arguments and algorithm failures leave as std::invalid_argument, before any
 * output is written.
 */
#include "graph/graph_function.hpp"

#include "capi/trampoline.hpp"
#include "capi/vector.hpp"
#include "graph/graph_algorithms.hpp"
#include "graph/graph_options.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

namespace {

// Reads row `row` of a LIST<T> vector; a NULL list reads as empty.
template <class T>
std::vector<T> read_list(duckdb_vector vector, idx_t row) {
	// DuckDB returns a null mask when the vector holds no NULLs, so the pointer is tested before
	// the row's bit.
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return {};
	}
	// All rows share one child vector, and each entry marks its slice: offset 3 with length 2
	// reads items 3 and 4.
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector));
	duckdb_vector child = duckdb_list_vector_get_child(vector);
	auto *data = static_cast<T *>(duckdb_vector_get_data(child));
	auto *child_validity = duckdb_vector_get_validity(child);
	std::vector<T> out;
	out.reserve(entries[row].length);
	for (idx_t i = entries[row].offset; i < entries[row].offset + entries[row].length; i++) {
		// The mask of the child is indexed by item position, not by row. The data slot under a
		// NULL holds no meaningful value, so it must not be copied.
		if (child_validity && !duckdb_validity_row_is_valid(child_validity, i)) {
			throw std::invalid_argument("The graph function was given a NULL in an edge list.");
		}
		out.push_back(data[i]);
	}
	return out;
}

// Reads one fixed-width argument; T must match the column's registered type, because the data
// pointer is simply cast.
template <class T>
T read_value(duckdb_data_chunk input, idx_t column, idx_t row) {
	duckdb_vector vector = duckdb_data_chunk_get_vector(input, column);
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		throw std::invalid_argument("The graph function was given a NULL argument.");
	}
	return static_cast<T *>(duckdb_vector_get_data(vector))[row];
}

void compute(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	const idx_t rows = duckdb_data_chunk_get_size(input);
	capi::StringInput algorithm(input, 0);
	capi::StringInput options(input, 7);
	// Results are held for the whole chunk because the output child can be sized only once the
	// total is known.
	std::vector<std::vector<graph::ResultRow>> results(rows);
	idx_t total = 0;
	for (idx_t row = 0; row < rows; row++) {
		if (algorithm.is_null(row) || options.is_null(row)) {
			throw std::invalid_argument("The graph function was given a NULL algorithm name or option text.");
		}
		// A NULL list becomes an empty one, so a graph without edges may pass NULL for all three
		// lists. NULL weights beside a non-empty source list fail the length check below.
		auto sources = read_list<int64_t>(duckdb_data_chunk_get_vector(input, 2), row);
		auto targets = read_list<int64_t>(duckdb_data_chunk_get_vector(input, 3), row);
		auto weights = read_list<double>(duckdb_data_chunk_get_vector(input, 4), row);
		if (sources.size() != targets.size() || sources.size() != weights.size()) {
			throw std::invalid_argument("The graph function's source, target and weight lists differ in length.");
		}
		std::vector<graph::Edge> edges(sources.size());
		for (size_t i = 0; i < sources.size(); i++) {
			edges[i] = {sources[i], targets[i], weights[i]};
		}
		std::string name = algorithm.get(row);
		try {
			// The options are parsed inside the try, so a GraphError raised there also gets the
			// algorithm's name. A NULL argument raises std::invalid_argument from read_value,
			// which this handler does not catch.
			results[row] = graph::run_algorithm(name, read_value<int64_t>(input, 1, row), edges,
			                                    read_value<bool>(input, 5, row), read_value<bool>(input, 6, row),
			                                    graph::parse_options(options.get(row)));
		} catch (const graph::GraphError &error) {
			throw std::invalid_argument("The graph algorithm \"" + name + "\" failed: " + error.what());
		}
		total += results[row].size();
	}
	// Must come before the child data pointers are fetched: reserving can reallocate the child's
	// buffers and would leave earlier pointers dangling.
	duckdb_list_vector_reserve(output, total);
	duckdb_list_vector_set_size(output, total);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	duckdb_vector items = duckdb_list_vector_get_child(output);
	// The child indexes follow the member order a, b, c, v set in result_type.
	auto *a = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 0)));
	auto *b = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 1)));
	auto *c = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 2)));
	auto *v = static_cast<double *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, 3)));
	idx_t at = 0;
	for (idx_t row = 0; row < rows; row++) {
		// `at` runs on across rows, so the slices lie end to end: rows with 2 and 3 results get
		// offset 0, length 2 and offset 2, length 3. A row without results gets length 0.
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

// The caller owns the returned type and must destroy it.
duckdb_logical_type result_type() {
	duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type dbl = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	duckdb_logical_type members[4] = {bigint, bigint, bigint, dbl};
	const char *names[4] = {"a", "b", "c", "v"};
	duckdb_logical_type item = duckdb_create_struct_type(members, names, 4);
	duckdb_logical_type list = duckdb_create_list_type(item);
	// The list type keeps its own copy of the struct type, so the parts can be released here.
	duckdb_destroy_logical_type(&item);
	duckdb_destroy_logical_type(&bigint);
	duckdb_destroy_logical_type(&dbl);
	return list;
}

// Both branches release the types they create, since the function keeps its own copy of a
// parameter's type.
void add_parameter(duckdb_scalar_function function, duckdb_type type, bool list) {
	duckdb_logical_type element = duckdb_create_logical_type(type);
	if (!list) {
		duckdb_scalar_function_add_parameter(function, element);
		duckdb_destroy_logical_type(&element);
		return;
	}
	duckdb_logical_type list_type = duckdb_create_list_type(element);
	duckdb_scalar_function_add_parameter(function, list_type);
	duckdb_destroy_logical_type(&list_type);
	duckdb_destroy_logical_type(&element);
}

} // namespace

void register_graph_functions(duckdb_connection connection) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, "vesk_graph_compute");
	// The order is the column order compute relies on: name at 0, node count at 1, the three lists
	// at 2 to 4, flags at 5 and 6, option text at 7.
	add_parameter(function, DUCKDB_TYPE_VARCHAR, false);
	add_parameter(function, DUCKDB_TYPE_BIGINT, false);
	add_parameter(function, DUCKDB_TYPE_BIGINT, true);
	add_parameter(function, DUCKDB_TYPE_BIGINT, true);
	add_parameter(function, DUCKDB_TYPE_DOUBLE, true);
	add_parameter(function, DUCKDB_TYPE_BOOLEAN, false);
	add_parameter(function, DUCKDB_TYPE_BOOLEAN, false);
	add_parameter(function, DUCKDB_TYPE_VARCHAR, false);
	duckdb_logical_type returns = result_type();
	duckdb_scalar_function_set_return_type(function, returns);
	duckdb_destroy_logical_type(&returns);
	duckdb_scalar_function_set_function(function, capi::scalar_function<compute>);
	// Its inputs are whole graphs gathered by the statement: never worth folding or caching.
	duckdb_scalar_function_set_volatile(function);
	duckdb_state state = duckdb_register_scalar_function(connection, function);
	// Destroyed before the state is checked, so a failed registration releases it too.
	duckdb_destroy_scalar_function(&function);
	if (state == DuckDBError) {
		throw std::runtime_error("The vesk engine could not register vesk_graph_compute.");
	}
}

} // namespace vesk
