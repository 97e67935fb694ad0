// Bit strings.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> BitstringRows() {
	return {
	    // DuckDB counts the bits of a HUGEINT in a TINYINT, so all 128 of them come out as -128.
	    TemplateRow("bit_count", "(CASE WHEN bit_count({0}) < 0 THEN 128 ELSE bit_count({0}) END)", 1, 1),
	    CallRow("bit_position", "bit_position", 2, 2),
	    // DuckDB takes the index and the state as INTEGER only: an Integer member is a BIGINT.
	    TemplateRow("get_bit", "get_bit({0}, {1:int32})", 2, 2),
	    TemplateRow("set_bit", "set_bit({0}, {1:int32}, {2:int32})", 3, 3),
	};
}

} // namespace vesk::library_functions
