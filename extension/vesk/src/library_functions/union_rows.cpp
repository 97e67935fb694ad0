// Tagged unions: the member name of union_value is a constant, written as a quoted identifier.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> UnionRows() {
	return {
	    TemplateRow("union_value", "union_value({*:named})", 2, 2),
	    CallRow("union_extract", "union_extract", 2, 2),
	    CallRow("union_tag", "union_tag", 1, 1),
	};
}

} // namespace vesk::library_functions
