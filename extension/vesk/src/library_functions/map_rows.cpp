// Maps.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> MapRows() {
	return {
	    CallRow("map", "map", 2, 2),
	    CallRow("map_keys", "map_keys", 1, 1),
	    CallRow("map_values", "map_values", 1, 1),
	    CallRow("map_from_entries", "map_from_entries", 1, 1),
	    CallRow("map_entries", "map_entries", 1, 1),
	    // The value itself, not the one-item list DuckDB's element_at gives for a map.
	    CallRow("element_at", "map_extract_value", 2, 2),
	    // No DuckDB function counts both maps and lists; their JSON form does (a map's keys are unique).
	    TemplateRow("cardinality",
	                "list_transform([to_json({0})], lambda j: CASE json_type(j) WHEN 'ARRAY' THEN json_array_length(j) "
	                "ELSE len(json_keys(j)) END)[1]",
	                1, 1),
	};
}

} // namespace vesk::library_functions
