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
	    // DuckDB's reader also takes trailing commas and NaN and Infinity: outside its strings, strict JSON holds no
	    // letter but those of true, false, null and an exponent, and no comma before a closing bracket (each string and
	    // word is read as a 0 for the test).
	    ConditionRow(TemplateRow(
	        "json_valid",
	        "(json_valid({0}) AND NOT regexp_matches(regexp_replace(regexp_replace(CAST({0} AS VARCHAR), "
	        "'\"(?:[^\"\\\\]|\\\\.)*\"', '0', 'g'), 'true|false|null', '0', 'g'), "
	        "'[A-DF-Za-df-z]|,[ \\t\\n\\r]*[\\]}]'))",
	        1, 1)),
	    CallRow("json_type", "json_type", 1, 1),
	    CallRow("json_structure", "json_structure", 1, 1),
	    CallRow("json_keys", "json_keys", 1, 1),
	};
}

} // namespace vesk::library_functions
