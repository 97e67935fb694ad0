#include "library_functions/library_function_table.hpp"

namespace vesk::library_functions {

const std::vector<LibraryFunction> &LibraryFunctionTable() {
	static const std::vector<LibraryFunction> table = {};
	return table;
}

} // namespace vesk::library_functions
