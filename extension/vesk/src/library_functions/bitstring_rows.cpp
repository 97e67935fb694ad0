// Bit strings.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> BitstringRows() {
	return {
	    CallRow("bit_count", "bit_count", 1, 1),
	    CallRow("bit_position", "bit_position", 2, 2),
	    // DuckDB takes the index and the state as INTEGER only: an Integer member is a BIGINT.
	    TemplateRow("get_bit", "get_bit({0}, {1:int32})", 2, 2),
	    TemplateRow("set_bit", "set_bit({0}, {1:int32}, {2:int32})", 3, 3),
	};
}

} // namespace vesk::library_functions
