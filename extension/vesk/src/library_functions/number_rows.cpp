// Casts, parses and hashes. Type names and decimal sizes must be constants; they are checked, never spliced.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

namespace {

// DuckDB's integer cast rounds a fraction ('1.5' gives 2) and reads an exponent ('1e3' gives 1000); such text is no
// integer, so it gives NULL. An e after an x is a hexadecimal digit ('0x1e'), which the cast reads as it does.
std::string IntegerTextCast(const std::string &type) {
	return "(CASE WHEN regexp_matches(CAST({0} AS VARCHAR), '[.]|^[^xX]*[eE]') THEN NULL ELSE TRY_CAST({0} AS " + type +
	       ") END)";
}

} // namespace

std::vector<LibraryFunction> NumberRows() {
	return {
	    CallRow("hash", "hash", 1, 1),
	    TemplateRow("cast", "CAST({0} AS {1:type})", 2, 2),
	    TemplateRow("try_cast", "TRY_CAST({0} AS {1:type})", 2, 2),
	    TemplateRow("parse_uuid", "TRY_CAST({0} AS UUID)", 1, 1),
	    TemplateRow("uuid_to_string", "CAST({0} AS VARCHAR)", 1, 1),
	    TemplateRow("float", "CAST({0} AS DOUBLE)", 1, 1),
	    // DuckDB's float cast reads two signs "+-1" as -1; such text is no number.
	    TemplateRow("parse_float",
	                "(CASE WHEN regexp_matches(CAST({0} AS VARCHAR), '^[[:space:]]*[+]-') THEN NULL ELSE "
	                "TRY_CAST({0} AS DOUBLE) END)",
	                1, 1),
	    TemplateRow("parse_int64", IntegerTextCast("BIGINT"), 1, 1),
	    TemplateRow("parse_int128", IntegerTextCast("HUGEINT"), 1, 1),
	    TemplateRow("decimal", "CAST({0} AS DECIMAL({1:int}, {2:int}))", 3, 3),
	    TemplateRow("parse_decimal", "TRY_CAST({0} AS DECIMAL({1:int}, {2:int}))", 3, 3),
	};
}

} // namespace vesk::library_functions
