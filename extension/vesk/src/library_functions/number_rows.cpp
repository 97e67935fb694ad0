// Casts, parses and hashes. Type names and decimal sizes must be constants; they are checked, never spliced.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

namespace {

// The text of a whole number in decimal digits, as Python's int() reads it: blanks around, one sign, digits that
// single underscores may group ('1_000'). DuckDB's integer cast reads more: it rounds a fraction ('1.5' gives 2),
// reads an exponent ('1e3' gives 1000) and, for BIGINT only, hexadecimal and binary text ('0x10', '0b11'). Such text
// gives NULL, so that every integer parse reads the same text the same way.
std::string IntegerTextCast(const std::string &type) {
	return "(CASE WHEN regexp_full_match(CAST({0} AS VARCHAR), '[[:space:]]*[+-]?[0-9]+(_[0-9]+)*[[:space:]]*') THEN "
	       "TRY_CAST({0} AS " +
	       type + ") END)";
}

} // namespace

std::vector<LibraryFunction> NumberRows() {
	return {
	    CallRow("hash", "hash", 1, 1),
	    TemplateRow("cast", "CAST({0} AS {1:type})", 2, 2),
	    // DuckDB's TRY_CAST to GEOMETRY still fails on text that is no geometry; try() makes that a NULL too.
	    TemplateRow("try_cast", "try(TRY_CAST({0} AS {1:type}))", 2, 2),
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
