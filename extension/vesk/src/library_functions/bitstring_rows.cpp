// Bit strings.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> BitstringRows() {
	return {
	    CallRow("bit_count", "bit_count", 1, 1),
	    CallRow("bit_position", "bit_position", 2, 2),
	    CallRow("get_bit", "get_bit", 2, 2),
	    CallRow("set_bit", "set_bit", 3, 3),
	};
}

} // namespace vesk::library_functions
