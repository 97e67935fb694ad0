/*
 * Carries an inference table function from registration to scan. Registration attaches a copy of
 * the database state pointer, which GuardedBind reads back to build the InferenceCall for the
 * function's own bind body. That body leaves its computed rows as bind data, and InitScan supplies
 * the position from which the scan walks through them.
 */
#include "inference/table_functions.hpp"

#include "capi/client_context.hpp"
#include "capi/trampoline.hpp"
#include "inference/runtime_access.hpp"

#include <stdexcept>

namespace vesk::inference {
namespace {

// Each scan gets its own position, starting at row 0. ScanComputed advances it without a lock, so
// the scan is held to one thread, which also keeps the rows in order.
void InitScan(duckdb_init_info info) {
	duckdb_init_set_init_data(info, new ScanPosition(), [](void *pointer) { delete static_cast<ScanPosition *>(pointer); });
	duckdb_init_set_max_threads(info, 1);
}

} // namespace

void GuardedBind(duckdb_bind_info info, const char *function, const std::function<void(InferenceCall &)> &body) {
	try {
		auto &state = *static_cast<DatabaseStatePtr *>(duckdb_bind_get_extra_info(info));
		auto context = capi::ClientContext::OfTableBind(info);
		// Every inference function opens a model file and the runtime library: nothing is read, not even
		// a parameter, before the fence is checked.
		if (!ExternalAccessAllowed(context)) {
			duckdb_bind_set_error(info, ExternalAccessRefusal(function).c_str());
			return;
		}
		InferenceCall call {*state, context.ConnectionId(), RuntimeLibraryPath(context)};
		body(call);
	} catch (const capi::ArgumentError &error) {
		// An argument error is passed on as it stands, while the handlers below put the function
		// name in front. No exception may leave this callback, because its caller is DuckDB's C
		// API.
		duckdb_bind_set_error(info, error.what());
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, (std::string(function) + ": " + capi::detail::Message(error)).c_str());
	} catch (...) {
		duckdb_bind_set_error(info, (std::string(function) + " failed with an unknown error.").c_str());
	}
}


void AddResultColumn(duckdb_bind_info info, const char *name, duckdb_logical_type type) {
	duckdb_bind_add_result_column(info, name, type);
}

void AddResultColumn(duckdb_bind_info info, const char *name, duckdb_type type) {
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_bind_add_result_column(info, name, logical);
	// The column keeps its own copy of the type, so the handle created here is freed here.
	duckdb_destroy_logical_type(&logical);
}

void SetNull(duckdb_vector vector, idx_t row) {
	// A vector without NULLs may have no validity mask yet, so the mask must be made writable
	// before its pointer is fetched.
	duckdb_vector_ensure_validity_writable(vector);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

void WriteText(duckdb_vector vector, idx_t row, const std::optional<std::string> &text) {
	if (!text) {
		SetNull(vector, row);
		return;
	}
	duckdb_vector_assign_string_element_len(vector, row, text->data(), text->size());
}

void RegisterInferenceTableFunction(duckdb_connection connection, const DatabaseStatePtr &state, const char *name,
                                    idx_t text_parameters, duckdb_table_function_bind_t bind,
                                    duckdb_table_function_t scan) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, name);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	for (idx_t i = 0; i < text_parameters; i++) {
		duckdb_table_function_add_parameter(function, varchar);
	}
	duckdb_destroy_logical_type(&varchar);
	// DuckDB owns this heap copy and frees it through the deleter, so the state pointer outlives
	// the caller's reference.
	duckdb_table_function_set_extra_info(function, new DatabaseStatePtr(state),
	                                     [](void *pointer) { delete static_cast<DatabaseStatePtr *>(pointer); });
	duckdb_table_function_set_bind(function, bind);
	duckdb_table_function_set_init(function, InitScan);
	duckdb_table_function_set_function(function, scan);
	const duckdb_state registered = duckdb_register_table_function(connection, function);
	// Destroyed before the result is checked, so the handle is also released when registration
	// fails and the throw follows.
	duckdb_destroy_table_function(&function);
	if (registered == DuckDBError) {
		throw std::runtime_error(std::string("The vesk engine could not register ") + name + ".");
	}
}

} // namespace vesk::inference
