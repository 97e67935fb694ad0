/*
 * Gives the contents of a kept solution back to SQL through DuckDB's C table function API. The
 * bind step does the lookups: it resolves the token to a shared solution, turns the requested name
 * into a list of indexes, and settles the schema and the row count. The scan then only moves a
 * position from 0 to that count, chunk by chunk, and derives each row from it. Releasing takes
 * place in its own bind, whose scan just reports one row. Exceptions thrown while binding are
 * caught there and become bind errors.
 */
#include "solver/kept_solution_functions.hpp"

#include "capi/table_parameters.hpp"
#include "capi/trampoline.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

using KeptSolutionsPtr = std::shared_ptr<solver::KeptSolutions>;

// Chosen from the third argument at bind; it decides both the result schema and the branch the
// scan takes, so the two must stay in step.
enum class Part { VALUES, FIRST, CONSTRAINTS };

// The shared pointer keeps the solution alive for the whole statement: a release or an eviction
// after the bind does not take the data away from a running scan.
struct KeptBindData {
	std::shared_ptr<const solver::KeptSolution> solution;
	std::vector<size_t> columns;
	Part part = Part::VALUES;
	// The rows the scan gives: every solution's columns for VALUES, solution 0's for FIRST, the constraint's
	// instances for CONSTRAINTS (held in `columns` then).
	size_t rows = 0;
};

// Counts rows over the whole result, not within a chunk, so it carries over from one scan call to
// the next. ReleaseScan uses it as a flag: 0 before its single row, 1 after.
struct ScanPosition {
	size_t next = 0;
};

// Reads parameter 0 and frees the DuckDB value before each throw or return. Tokens start at 1, so
// smaller numbers are refused here; otherwise the cast to unsigned would turn -1 into a huge
// token.
uint64_t TokenParameter(duckdb_bind_info info, const char *function) {
	duckdb_value value = duckdb_bind_get_parameter(info, 0);
	if (value == nullptr || duckdb_is_null_value(value)) {
		if (value != nullptr) {
			duckdb_destroy_value(&value);
		}
		throw std::runtime_error(std::string(function) + ": the token of a kept solution must not be NULL.");
	}
	int64_t token = duckdb_get_int64(value);
	duckdb_destroy_value(&value);
	if (token < 1) {
		throw std::runtime_error(std::string(function) + ": no solution is kept under token " + std::to_string(token) +
		                         ".");
	}
	return static_cast<uint64_t>(token);
}

// DuckDB does not take over the logical type when the column is added, so it is destroyed here.
void AddColumn(duckdb_bind_info info, const char *name, duckdb_type type) {
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_bind_add_result_column(info, name, logical);
	duckdb_destroy_logical_type(&logical);
}

void KeptBind(duckdb_bind_info info) {
	try {
		auto &kept = *static_cast<KeptSolutionsPtr *>(duckdb_bind_get_extra_info(info));
		const uint64_t token = TokenParameter(info, "vesk_kept_solution");
		const std::string variable =
		    capi::TextParameter(info, 1, capi::Text("vesk_kept_solution", "variable name"));
		const std::string part = capi::TextParameter(info, 2, capi::Text("vesk_kept_solution", "part"));
		auto data = std::make_unique<KeptBindData>();
		if (part == "values") {
			data->part = Part::VALUES;
		} else if (part == "first") {
			data->part = Part::FIRST;
		} else if (part == "constraints") {
			data->part = Part::CONSTRAINTS;
		} else {
			throw std::runtime_error("vesk_kept_solution: the part is 'values', 'first' or 'constraints', got '" + part +
			                         "'.");
		}
		data->solution = kept->Find(token);
		if (!data->solution) {
			throw std::runtime_error("vesk_kept_solution: no solution is kept under token " + std::to_string(token) +
			                         " (it was released, or dropped as the oldest of " +
			                         std::to_string(solver::KeptSolutions::kMostKept) + " kept solutions).");
		}
		const size_t solutions = data->solution->solutions.size();
		if (data->part == Part::CONSTRAINTS) {
			// A name that matches no constraint leaves the list empty, which gives zero rows
			// rather than an error; the same holds for variables below.
			data->columns = data->solution->InstancesOf(variable);
			data->rows = data->columns.size();
			AddColumn(info, "key", DUCKDB_TYPE_VARCHAR);
			AddColumn(info, "in_conflict", DUCKDB_TYPE_BIGINT);
			AddColumn(info, "shadow_price", DUCKDB_TYPE_DOUBLE);
		} else if (data->part == Part::VALUES) {
			data->columns = data->solution->ColumnsOf(variable);
			// With 3 instances and 2 solutions this is 6 rows: positions 0 to 2 belong to solution
			// 0 and 3 to 5 to solution 1.
			data->rows = data->columns.size() * solutions;
			AddColumn(info, "sol_index", DUCKDB_TYPE_INTEGER);
			AddColumn(info, "key_id", DUCKDB_TYPE_VARCHAR);
			AddColumn(info, "val", DUCKDB_TYPE_DOUBLE);
		} else {
			data->columns = data->solution->ColumnsOf(variable);
			// The columns exist even when the solve found no solution, but then there is no
			// solution 0 to describe, so no rows are given.
			data->rows = solutions == 0 ? 0 : data->columns.size();
			AddColumn(info, "id", DUCKDB_TYPE_VARCHAR);
			AddColumn(info, "reduced_cost", DUCKDB_TYPE_DOUBLE);
			AddColumn(info, "basis_status", DUCKDB_TYPE_VARCHAR);
		}
		duckdb_bind_set_cardinality(info, data->rows, true);
		// From here DuckDB owns the data and frees it through the deleter; until this point the
		// unique_ptr frees it if anything throws.
		duckdb_bind_set_bind_data(info, data.release(),
		                          [](void *pointer) { delete static_cast<KeptBindData *>(pointer); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, capi::detail::Message(error).c_str());
	} catch (...) {
		duckdb_bind_set_error(info, "vesk_kept_solution failed with an unknown error.");
	}
}

// The position is a plain counter without a lock, so only one thread may scan. This also keeps the
// rows in order and the release row single.
void OneThread(duckdb_init_info info) {
	duckdb_init_set_init_data(info, new ScanPosition(), [](void *pointer) { delete static_cast<ScanPosition *>(pointer); });
	duckdb_init_set_max_threads(info, 1);
}

// A vector without NULLs may have no validity mask yet, so the mask must be made writable before
// it is fetched.
void SetNull(duckdb_vector vector, idx_t row) {
	duckdb_vector_ensure_validity_writable(vector);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

// A constraint instance's row: its key, its conflict flag (NULL unless in conflict) and its dual (NULL when it
// has none).
void WriteConstraintRow(const solver::KeptSolution &solution, size_t instance, idx_t row, duckdb_vector key,
                        duckdb_vector in_conflict, duckdb_vector shadow_price) {
	const std::string &text = solution.constraint_keys[instance];
	duckdb_vector_assign_string_element_len(key, row, text.data(), text.size());
	if (solution.in_conflict[instance]) {
		static_cast<int64_t *>(duckdb_vector_get_data(in_conflict))[row] = 1;
	} else {
		SetNull(in_conflict, row);
	}
	const auto &dual = solution.duals[instance];
	// A NaN dual counts as no dual and is written as NULL.
	if (dual && !std::isnan(*dual)) {
		static_cast<double *>(duckdb_vector_get_data(shadow_price))[row] = *dual;
	} else {
		SetNull(shadow_price, row);
	}
}

// DuckDB calls this repeatedly until it returns a chunk of size 0, which happens once the position
// has reached `rows`.
void KeptScan(duckdb_function_info info, duckdb_data_chunk output) {
	const auto &data = *static_cast<KeptBindData *>(duckdb_function_get_bind_data(info));
	auto &position = *static_cast<ScanPosition *>(duckdb_function_get_init_data(info));
	const solver::KeptSolution &solution = *data.solution;
	const idx_t capacity = duckdb_vector_size();
	duckdb_vector first = duckdb_data_chunk_get_vector(output, 0);
	duckdb_vector second = duckdb_data_chunk_get_vector(output, 1);
	// Each part declares three columns at bind, so this vector exists for all of them. The types
	// differ by part, and the casts below must match those declared in KeptBind.
	duckdb_vector third = duckdb_data_chunk_get_vector(output, 2);
	idx_t count = 0;
	const size_t per_solution = data.columns.size();
	for (; position.next < data.rows && count < capacity; position.next++, count++) {
		// At position 4 with 3 columns this gives index 1, and the division below gives solution
		// 1. For the other parts `rows` never exceeds the list, so the index is the position
		// itself.
		const size_t index = per_solution == 0 ? 0 : position.next % per_solution;
		const size_t column = data.columns[index];
		if (data.part == Part::CONSTRAINTS) {
			WriteConstraintRow(solution, column, count, first, second, third);
			continue;
		}
		const std::string &key = solution.columns[column].key;
		if (data.part == Part::VALUES) {
			const size_t sol_index = position.next / per_solution;
			static_cast<int32_t *>(duckdb_vector_get_data(first))[count] = static_cast<int32_t>(sol_index);
			duckdb_vector_assign_string_element_len(second, count, key.data(), key.size());
			static_cast<double *>(duckdb_vector_get_data(third))[count] = solution.solutions[sol_index][column];
			continue;
		}
		duckdb_vector_assign_string_element_len(first, count, key.data(), key.size());
		// Read without a bounds check: reduced_costs and basis_statuses need an entry per column,
		// an empty one meaning none.
		const auto &reduced_cost = solution.reduced_costs[column];
		if (reduced_cost) {
			static_cast<double *>(duckdb_vector_get_data(second))[count] = *reduced_cost;
		} else {
			SetNull(second, count);
		}
		const std::string &basis = solution.basis_statuses[column];
		if (basis.empty()) {
			SetNull(third, count);
		} else {
			duckdb_vector_assign_string_element_len(third, count, basis.data(), basis.size());
		}
	}
	duckdb_data_chunk_set_size(output, count);
}

struct ReleaseBindData {
	bool done = false;
};

// The solution is dropped during the bind, before any row is scanned. The store ignores a token it
// does not hold, so releasing twice reports the same row.
void ReleaseBind(duckdb_bind_info info) {
	try {
		auto &kept = *static_cast<KeptSolutionsPtr *>(duckdb_bind_get_extra_info(info));
		kept->Release(TokenParameter(info, "vesk_release_solution"));
		AddColumn(info, "released", DUCKDB_TYPE_BOOLEAN);
		duckdb_bind_set_bind_data(info, new ReleaseBindData(),
		                          [](void *pointer) { delete static_cast<ReleaseBindData *>(pointer); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, capi::detail::Message(error).c_str());
	} catch (...) {
		duckdb_bind_set_error(info, "vesk_release_solution failed with an unknown error.");
	}
}

void ReleaseScan(duckdb_function_info info, duckdb_data_chunk output) {
	auto &position = *static_cast<ScanPosition *>(duckdb_function_get_init_data(info));
	if (position.next > 0) {
		duckdb_data_chunk_set_size(output, 0);
		return;
	}
	position.next = 1;
	static_cast<bool *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)))[0] = true;
	duckdb_data_chunk_set_size(output, 1);
}

void Register(duckdb_connection connection, const KeptSolutionsPtr &kept, const char *name,
              const std::vector<duckdb_type> &parameters, duckdb_table_function_bind_t bind,
              duckdb_table_function_t scan) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, name);
	for (duckdb_type type : parameters) {
		duckdb_logical_type logical = duckdb_create_logical_type(type);
		duckdb_table_function_add_parameter(function, logical);
		duckdb_destroy_logical_type(&logical);
	}
	// Each function owns its own heap copy of the shared pointer, so the store lives at least as
	// long as a function registered over it.
	duckdb_table_function_set_extra_info(function, new KeptSolutionsPtr(kept),
	                                     [](void *pointer) { delete static_cast<KeptSolutionsPtr *>(pointer); });
	duckdb_table_function_set_bind(function, bind);
	duckdb_table_function_set_init(function, OneThread);
	duckdb_table_function_set_function(function, scan);
	duckdb_state registered = duckdb_register_table_function(connection, function);
	// Destroyed before the result is checked, so the failure path frees it too.
	duckdb_destroy_table_function(&function);
	if (registered == DuckDBError) {
		throw std::runtime_error(std::string("The vesk engine could not register ") + name + ".");
	}
}

} // namespace

// Both functions share one store, so a release through one is seen by the other. The parameter
// order must match the indexes the binds read.
void RegisterKeptSolutionFunctions(duckdb_connection connection, const KeptSolutionsPtr &kept) {
	Register(connection, kept, "vesk_kept_solution", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR},
	         KeptBind, KeptScan);
	Register(connection, kept, "vesk_release_solution", {DUCKDB_TYPE_BIGINT}, ReleaseBind, ReleaseScan);
}

} // namespace vesk
