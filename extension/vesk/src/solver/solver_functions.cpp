/*
 * Exposes the optimisation solver to SQL as a DuckDB table function that takes a problem as AST
 * text and returns the outcome as rows. The bind does the real work: it checks the options, reads
 * the problem's data through a connection for the caller, linearizes, solves, and flattens the
 * result into rows. The scan then only copies those rows out, chunk by chunk, from a cursor made
 * at init. When asked to keep the solution, the bind puts it in a store shared with the functions
 * registered alongside, and returns a token in place of the variable rows.
 */
#include "solver/solver_functions.hpp"

#include "native_runs/native_runs.hpp"

#include "ast/ast.hpp"
#include "capi/table_parameters.hpp"
#include "capi/trampoline.hpp"
#include "compiler/compiler.hpp"
#include "solver/kept_solutions.hpp"
#include "solver/linearizer.hpp"
#include "solver/kept_solution_functions.hpp"
#include "solver/link_sets.hpp"
#include "solver/solver.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

// One output row. The element type decides which optional fields are filled, and an empty one
// comes out as SQL NULL. Name and key are plain strings, so a row without them gives empty text,
// not NULL.
struct ResultRow {
	std::string element_type;
	std::string name;
	std::string key;
	std::optional<double> value;
	std::optional<int32_t> in_conflict;
	std::string status;
	std::optional<double> reduced_cost;
	std::optional<std::string> basis_status;
	std::optional<int32_t> sol_index;
};

// Complete before the bind returns and only read by the scan.
struct BindData {
	std::vector<ResultRow> rows;
};

// What the solve function's bind reaches: the engine state, and the store of solutions kept for a write-back.
struct SolveFunctionInfo {
	DatabaseStatePtr state;
	// The same store is handed to RegisterKeptSolutionFunctions, so a token issued by the bind
	// refers to an entry those functions can reach.
	std::shared_ptr<solver::KeptSolutions> kept;
};

// Index of the next row to emit. It lives across calls of the scan, so a result larger than one
// chunk resumes where the last call stopped.
struct ScanState {
	size_t next = 0;
};

// The C API destroys a value through a pointer to its handle, so the by-value parameter serves as
// the local handle it needs.
struct ValueDeleter {
	void operator()(duckdb_value value) const {
		duckdb_destroy_value(&value);
	}
};
using OwnedValue = std::unique_ptr<std::remove_pointer_t<duckdb_value>, ValueDeleter>;

// A named parameter the caller left out arrives as a null handle, an explicit SQL NULL as a real
// value that holds NULL. Both count as not given.
bool IsNull(const OwnedValue &value) {
	return !value || duckdb_is_null_value(value.get());
}

// The connection id identifies the caller both in the registry of native runs and to RunForCaller.
// The context handle belongs to this function and is released once the id is read.
uint64_t CallerId(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		throw std::runtime_error("DuckDB gave no client context to vesk_solve_prescriptive.");
	}
	uint64_t id = duckdb_client_context_get_connection_id(context);
	duckdb_destroy_client_context(&context);
	return id;
}

// With `kept_token`, the variable rows stay in the engine: one row per variable (element_type
// "variable_count", its count of instances) and one "kept" row whose key is the token and whose value is the
// count of solutions stand for them.
std::vector<ResultRow> ResultRows(const solver::SolverModel &model, const solver::SolveResult &result,
                                  std::optional<uint64_t> kept_token) {
	std::vector<ResultRow> rows;
	// The 3 covers the status, solve_time and mip_gap rows. For 2 solutions over 5 columns with 4
	// constraints, nothing kept, this reserves 3 + 10 + 4 = 17.
	rows.reserve(3 + (kept_token ? 1 : result.solutions.size() * model.columns.size()) + model.constraints.size());
	ResultRow status;
	status.element_type = "status";
	status.value = result.objective;
	// On the status row this flag says whether a conflict was found at all; on a constraint row it
	// says whether that constraint belongs to it.
	status.in_conflict = result.conflict_found ? 1 : 0;
	rows.push_back(status);
	ResultRow time;
	time.element_type = "solve_time";
	time.value = result.solve_time;
	rows.push_back(time);
	if (result.is_mip) {
		ResultRow gap;
		gap.element_type = "mip_gap";
		gap.value = result.mip_gap;
		rows.push_back(gap);
	}
	if (kept_token) {
		ResultRow kept;
		kept.element_type = "kept";
		kept.key = std::to_string(*kept_token);
		kept.value = static_cast<double>(result.solutions.size());
		rows.push_back(kept);
		// Without a solution the kept row still appears, with value 0, but no variable counts
		// follow it.
		if (!result.solutions.empty()) {
			// Columns of one variable are adjacent: the decision variables are read one after the other.
			for (size_t c = 0; c < model.columns.size();) {
				// Finds the end of a run of columns with the same variable. For columns x, x, x, y
				// it stops at 3, emits x with 3, then continues from 3 and emits y with 1. A
				// variable split into two runs would give two rows.
				size_t end = c;
				while (end < model.columns.size() && model.columns[end].variable == model.columns[c].variable) {
					end++;
				}
				ResultRow count;
				count.element_type = "variable_count";
				count.name = model.columns[c].variable;
				count.value = static_cast<double>(end - c);
				rows.push_back(std::move(count));
				c = end;
			}
		}
	}
	// With a token this loop runs zero times, since the rows above stand in for the values.
	for (size_t s = 0; s < (kept_token ? 0 : result.solutions.size()); s++) {
		for (size_t c = 0; c < model.columns.size(); c++) {
			ResultRow row;
			row.element_type = "variable";
			row.name = model.columns[c].variable;
			row.key = model.columns[c].key;
			row.value = result.solutions[s][c];
			row.sol_index = static_cast<int32_t>(s);
			// Reduced costs and basis statuses are held once, for the first solution, so rows of
			// later solutions leave them NULL.
			if (s == 0) {
				row.reduced_cost = result.reduced_costs[c];
				if (!result.basis_statuses[c].empty()) {
					row.basis_status = result.basis_statuses[c];
				}
			}
			rows.push_back(std::move(row));
		}
	}
	// Constraint rows are written whatever the status and whether or not the solution is kept.
	// Duals and conflict flags are read by the constraint's index, so both must have an entry for
	// each constraint.
	for (size_t i = 0; i < model.constraints.size(); i++) {
		ResultRow row;
		row.element_type = "constraint";
		row.name = model.constraints[i].name;
		row.key = model.constraints[i].key;
		row.value = result.duals[i];
		row.in_conflict = result.in_conflict[i] ? 1 : 0;
		rows.push_back(std::move(row));
	}
	// Stamped at the end so that every row carries the status, whichever element type a query
	// filters on.
	for (auto &row : rows) {
		row.status = result.status;
	}
	return rows;
}

void AddColumn(duckdb_bind_info info, const char *name, duckdb_type type) {
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_bind_add_result_column(info, name, logical);
	duckdb_destroy_logical_type(&logical);
}

// Returns the options and hands the problem text back through ast_text. An out-of-range value
// throws, and the bind turns that into its error.
solver::SolveOptions ReadOptions(duckdb_bind_info info, std::string &ast_text) {
	ast_text = capi::TextParameter(info, 0, capi::Text("vesk_solve_prescriptive", "problem AST"));
	// A NULL conflict flag, solution limit or named option leaves its default.
	solver::SolveOptions options;
	OwnedValue conflict(duckdb_bind_get_parameter(info, 1));
	options.conflict = !IsNull(conflict) && duckdb_get_bool(conflict.get());
	OwnedValue limit(duckdb_bind_get_parameter(info, 2));
	// Kept in 64 bits until the range is checked, so a huge limit is refused rather than cut down
	// by the cast to int below.
	int64_t solution_limit = IsNull(limit) ? 1 : duckdb_get_int64(limit.get());
	if (solution_limit < 1 || solution_limit > 1000000) {
		throw std::runtime_error("vesk_solve_prescriptive: the solution limit must be between 1 and 1000000, got " +
		                         std::to_string(solution_limit) + ".");
	}
	options.solution_limit = static_cast<int>(solution_limit);
	OwnedValue time_limit(duckdb_bind_get_named_parameter(info, "time_limit_sec"));
	if (!IsNull(time_limit)) {
		double seconds = duckdb_get_double(time_limit.get());
		// Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a
		// test for seconds <= 0 would let it through.
		if (!(seconds > 0) || std::isinf(seconds)) {
			throw std::runtime_error("vesk_solve_prescriptive: time_limit_sec must be a positive number of seconds.");
		}
		options.time_limit_sec = seconds;
	}
	// Both gaps share one check through a pointer to their field. Unlike the time limit, zero is
	// accepted.
	for (auto [name, target] : {std::pair<const char *, double *> {"mip_rel_gap", &options.mip_rel_gap},
	                            std::pair<const char *, double *> {"mip_abs_gap", &options.mip_abs_gap}}) {
		OwnedValue gap(duckdb_bind_get_named_parameter(info, name));
		if (IsNull(gap)) {
			continue;
		}
		double value = duckdb_get_double(gap.get());
		if (!(value >= 0) || std::isinf(value)) {
			throw std::runtime_error(std::string("vesk_solve_prescriptive: ") + name +
			                         " must be a finite number of at least 0.");
		}
		*target = value;
	}
	return options;
}

// Called through DuckDB's C API, which exceptions must not cross, so everything that throws inside
// ends as a bind error. The options are checked before any data is read, and the bind data is
// attached only once the rows are complete.
void Bind(duckdb_bind_info info) {
	try {
		if (!solver::BuiltWithSolver()) {
			duckdb_bind_set_error(info, solver::UnavailableMessage());
			return;
		}
		auto &function_info = *static_cast<SolveFunctionInfo *>(duckdb_bind_get_extra_info(info));
		auto &state = function_info.state;
		uint64_t caller = CallerId(info);
		// DuckDB's interrupt reaches a table function's bind only once it returns: the solve asks the engine's
		// registry of native runs, which an interrupt of the calling connection marks.
		NativeRuns::Run run(state->GetNativeRuns(), caller);
		std::string ast_text;
		solver::SolveOptions options = ReadOptions(info, ast_text);
		OwnedValue keep(duckdb_bind_get_named_parameter(info, "keep"));
		const bool keep_solution = !IsNull(keep) && duckdb_get_bool(keep.get());
		// The keyless link tables the library reads as sets, each double-quoted.
		std::vector<std::string> link_sets;
		OwnedValue link_tables(duckdb_bind_get_named_parameter(info, "link_sets"));
		if (!IsNull(link_tables)) {
			// DuckDB allocates this text for the caller, so it is copied into a string and then
			// freed.
			char *text = duckdb_get_varchar(link_tables.get());
			std::string quoted = text == nullptr ? std::string() : std::string(text);
			duckdb_free(text);
			try {
				link_sets = solver::QuotedNames(quoted);
			} catch (const std::invalid_argument &error) {
				throw std::runtime_error(std::string("vesk_solve_prescriptive: link_sets: ") + error.what() + ".");
			}
		}
		auto problem = ast::ParseAst(ast_text);
		solver::LinearizedProblem linearized =
		    state->RunForCaller(caller, "vesk_solve_prescriptive", [&](capi::Connection &connection) {
			    // These callbacks hold the connection by reference and are valid only inside this
			    // lambda. Linearize therefore has to finish its reading here; the solve afterwards
			    // works on the model alone.
			    solver::DataAccess data;
			    data.compile = [&](const std::string &query_ast) {
				    const std::string sql =
				        compiler::CompileAst(query_ast, state->Catalog(), compiler::CompileOptions {}).sql;
				    return link_sets.empty() ? sql : solver::ReadTablesAsSets(sql, link_sets);
			    };
			    data.query = [&](const std::string &sql) { return connection.QueryColumns(sql); };
			    data.integer_columns = [&](const std::string &sql) { return connection.IntegerColumns(sql); };
			    return solver::Linearize(*problem, state->Catalog(), data);
		    });
		// Captures the run by reference, which holds because the run is declared earlier in this
		// block and outlives the solve.
		options.stop_asked = [&run]() { return run.Interrupted(); };
		solver::SolveResult result;
		try {
			result = solver::Solve(linearized.model, options);
		} catch (const solver::SolveInterrupted &) {
			// Returns before the keep step, so an interrupted solve leaves nothing in the store.
			duckdb_bind_set_error(info, "INTERRUPT Error: vesk_solve_prescriptive was interrupted; nothing was solved.");
			return;
		}
		auto data = std::make_unique<BindData>();
		std::optional<uint64_t> kept_token;
		if (keep_solution) {
			auto kept = std::make_shared<solver::KeptSolution>();
			// Copied, not moved, because ResultRows below still reads the result and the model.
			kept->solutions = result.solutions;
			kept->reduced_costs = result.reduced_costs;
			kept->basis_statuses = result.basis_statuses;
			kept->columns = linearized.model.columns;
			for (const auto &instance : linearized.model.constraints) {
				kept->constraint_names.push_back(instance.name);
				kept->constraint_keys.push_back(instance.key);
			}
			kept->duals = result.duals;
			kept->in_conflict = result.in_conflict;
			// Has to come before ResultRows, which writes the token into the kept row and drops
			// the variable rows because of it.
			kept_token = function_info.kept->Keep(std::move(kept));
		}
		data->rows = ResultRows(linearized.model, result, kept_token);
		// The order of these calls fixes the column indexes 0 to 8 that Scan writes to, and the
		// types must match what it writes there.
		AddColumn(info, "element_type", DUCKDB_TYPE_VARCHAR);
		AddColumn(info, "name", DUCKDB_TYPE_VARCHAR);
		AddColumn(info, "key", DUCKDB_TYPE_VARCHAR);
		AddColumn(info, "value", DUCKDB_TYPE_DOUBLE);
		AddColumn(info, "in_conflict", DUCKDB_TYPE_INTEGER);
		AddColumn(info, "status", DUCKDB_TYPE_VARCHAR);
		AddColumn(info, "reduced_cost", DUCKDB_TYPE_DOUBLE);
		AddColumn(info, "basis_status", DUCKDB_TYPE_VARCHAR);
		AddColumn(info, "sol_index", DUCKDB_TYPE_INTEGER);
		// Ownership passes to DuckDB, which frees the rows through the given deleter.
		duckdb_bind_set_bind_data(info, data.release(), [](void *pointer) { delete static_cast<BindData *>(pointer); });
	} catch (const capi::QueryError &error) {
		// A failed data query gets its own prefix, to tell it apart from a fault in the options or
		// the model.
		duckdb_bind_set_error(
		    info, (std::string("vesk_solve_prescriptive could not read the problem's data: ") + ErrorText(error.what()))
		              .c_str());
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, capi::detail::Message(error).c_str());
	} catch (...) {
		duckdb_bind_set_error(info, "vesk_solve_prescriptive failed with an unknown error.");
	}
}

// One thread only, because the scan advances the shared cursor without a lock.
void Init(duckdb_init_info info) {
	duckdb_init_set_init_data(info, new ScanState(), [](void *pointer) { delete static_cast<ScanState *>(pointer); });
	duckdb_init_set_max_threads(info, 1);
}

void WriteText(duckdb_vector vector, idx_t row, const std::optional<std::string> &text) {
	if (!text) {
		// A vector may have no validity mask while all its rows are valid, so one must be made
		// before a row can be marked NULL.
		duckdb_vector_ensure_validity_writable(vector);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
		return;
	}
	duckdb_vector_assign_string_element_len(vector, row, text->data(), text->size());
}

// T must be the column's physical type, double for DOUBLE and int32_t for INTEGER, since the data
// pointer is cast unchecked.
template <class T>
void WriteNumber(duckdb_vector vector, idx_t row, const std::optional<T> &value) {
	if (!value) {
		duckdb_vector_ensure_validity_writable(vector);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
		return;
	}
	static_cast<T *>(duckdb_vector_get_data(vector))[row] = *value;
}

// Fills at most one vector per call, and an empty chunk tells DuckDB the result is finished. With
// a vector size of 2048, 5000 rows go out as 2048, 2048 and 904, then 0.
void Scan(duckdb_function_info info, duckdb_data_chunk output) {
	auto &data = *static_cast<BindData *>(duckdb_function_get_bind_data(info));
	auto &scan_state = *static_cast<ScanState *>(duckdb_function_get_init_data(info));
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	while (scan_state.next < data.rows.size() && count < capacity) {
		const ResultRow &row = data.rows[scan_state.next++];
		WriteText(duckdb_data_chunk_get_vector(output, 0), count, row.element_type);
		WriteText(duckdb_data_chunk_get_vector(output, 1), count, row.name);
		WriteText(duckdb_data_chunk_get_vector(output, 2), count, row.key);
		WriteNumber(duckdb_data_chunk_get_vector(output, 3), count, row.value);
		WriteNumber(duckdb_data_chunk_get_vector(output, 4), count, row.in_conflict);
		WriteText(duckdb_data_chunk_get_vector(output, 5), count, row.status);
		WriteNumber(duckdb_data_chunk_get_vector(output, 6), count, row.reduced_cost);
		WriteText(duckdb_data_chunk_get_vector(output, 7), count, row.basis_status);
		WriteNumber(duckdb_data_chunk_get_vector(output, 8), count, row.sol_index);
		count++;
	}
	duckdb_data_chunk_set_size(output, count);
}

} // namespace

void RegisterSolveFunction(duckdb_connection connection, const DatabaseStatePtr &state) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, "vesk_solve_prescriptive");
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type dbl = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	// The positional parameters must stay in this order: ReadOptions reads the text at 0, the
	// conflict flag at 1 and the solution limit at 2.
	duckdb_table_function_add_parameter(function, varchar);
	duckdb_table_function_add_parameter(function, boolean);
	duckdb_table_function_add_parameter(function, bigint);
	duckdb_table_function_add_named_parameter(function, "time_limit_sec", dbl);
	duckdb_table_function_add_named_parameter(function, "mip_rel_gap", dbl);
	duckdb_table_function_add_named_parameter(function, "mip_abs_gap", dbl);
	duckdb_table_function_add_named_parameter(function, "keep", boolean);
	duckdb_table_function_add_named_parameter(function, "link_sets", varchar);
	duckdb_destroy_logical_type(&varchar);
	duckdb_destroy_logical_type(&boolean);
	duckdb_destroy_logical_type(&bigint);
	duckdb_destroy_logical_type(&dbl);
	auto kept = std::make_shared<solver::KeptSolutions>();
	// DuckDB owns this object and deletes it with the function; the bind gets it back as its extra
	// info.
	duckdb_table_function_set_extra_info(function, new SolveFunctionInfo {state, kept},
	                                     [](void *pointer) { delete static_cast<SolveFunctionInfo *>(pointer); });
	duckdb_table_function_set_bind(function, Bind);
	duckdb_table_function_set_init(function, Init);
	duckdb_table_function_set_function(function, Scan);
	duckdb_state registered = duckdb_register_table_function(connection, function);
	// Destroyed before the outcome is tested, so the handle is released on failure as well.
	duckdb_destroy_table_function(&function);
	if (registered == DuckDBError) {
		throw std::runtime_error("The vesk engine could not register vesk_solve_prescriptive.");
	}
	RegisterKeptSolutionFunctions(connection, kept);
}

} // namespace vesk
