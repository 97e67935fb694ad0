// Casts, parses and hashes. Type names and decimal sizes must be constants; they are checked, never spliced.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> NumberRows() {
	return {
	    CallRow("hash", "hash", 1, 1),
	    TemplateRow("cast", "CAST({0} AS {1:type})", 2, 2),
	    TemplateRow("try_cast", "TRY_CAST({0} AS {1:type})", 2, 2),
	    TemplateRow("parse_uuid", "TRY_CAST({0} AS UUID)", 1, 1),
	    TemplateRow("uuid_to_string", "CAST({0} AS VARCHAR)", 1, 1),
	    TemplateRow("float", "CAST({0} AS DOUBLE)", 1, 1),
	    TemplateRow("parse_float", "TRY_CAST({0} AS DOUBLE)", 1, 1),
	    TemplateRow("parse_int64", "TRY_CAST({0} AS BIGINT)", 1, 1),
	    TemplateRow("parse_int128", "TRY_CAST({0} AS HUGEINT)", 1, 1),
	    TemplateRow("decimal", "CAST({0} AS DECIMAL({1:int}, {2:int}))", 3, 3),
	    TemplateRow("parse_decimal", "TRY_CAST({0} AS DECIMAL({1:int}, {2:int}))", 3, 3),
	};
}

} // namespace vesk::library_functions
