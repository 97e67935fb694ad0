/*
 * Looks a name up by exact, case-sensitive comparison with the table's rows.
 */
#include "library_functions/library_functions.hpp"

#include "library_functions/library_function_table.hpp"

namespace vesk::library_functions {

std::optional<LibraryFunction> FindLibraryFunction(std::string_view name) {
	// Of rows sharing a name, the first in table order wins.
	for (const auto &entry : LibraryFunctionTable()) {
		if (entry.name == name) {
			return entry;
		}
	}
	return std::nullopt;
}

} // namespace vesk::library_functions
