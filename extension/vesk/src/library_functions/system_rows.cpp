// The database's view of itself.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

// The name current_user is a template because SQL writes it as a bare word without parentheses;
// the other rows are plain calls without arguments.
std::vector<LibraryFunction> SystemRows() {
	return {
	    CallRow("current_query", "current_query", 0, 0),
	    CallRow("current_schema", "current_schema", 0, 0),
	    TemplateRow("current_user", "current_user", 0, 0),
	    CallRow("version", "version", 0, 0),
	    CallRow("txid_current", "txid_current", 0, 0),
	};
}

} // namespace vesk::library_functions
