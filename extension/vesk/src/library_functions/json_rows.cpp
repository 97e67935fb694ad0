// JSON values.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> JsonRows() {
	return {
	    CallRow("json_extract", "json_extract", 2, 2),
	    CallRow("json_extract_string", "json_extract_string", 2, 2),
	    CallRow("json_array", "json_array", 0, kAnyArity),
	    // Names and values alternate, as DuckDB's json_object takes them.
	    CallRow("json_object", "json_object", 0, kAnyArity),
	    // Valid exactly when Python's json.loads reads the text strictly (DuckDB's reader also takes trailing commas,
	    // NaN and Infinity, and refuses escapes of lone surrogates).
	    ConditionRow(CallRow("json_valid", "vesk_python_json_valid", 1, 1)),
	    CallRow("json_type", "json_type", 1, 1),
	    CallRow("json_structure", "json_structure", 1, 1),
	    CallRow("json_keys", "json_keys", 1, 1),
	};
}

} // namespace vesk::library_functions
