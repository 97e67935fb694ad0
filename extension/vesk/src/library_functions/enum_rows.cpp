// Enum values.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

// Maps four enum functions to the DuckDB functions of the same names, each taking exactly one
// argument.
std::vector<LibraryFunction> EnumRows() {
	return {
	    CallRow("enum_range", "enum_range", 1, 1),
	    CallRow("enum_first", "enum_first", 1, 1),
	    CallRow("enum_last", "enum_last", 1, 1),
	    CallRow("enum_code", "enum_code", 1, 1),
	};
}

} // namespace vesk::library_functions
