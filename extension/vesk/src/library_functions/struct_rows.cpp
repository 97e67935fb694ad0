// Structs: the field names of struct_pack are constants, written as quoted identifiers.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> StructRows() {
	return {
	    TemplateRow("struct_pack", "struct_pack({*:named})", 0, kAnyArity),
	    CallRow("struct_extract", "struct_extract", 2, 2),
	};
}

} // namespace vesk::library_functions
