// Regular expressions (RE2 syntax, with Python's Unicode classes in a constant pattern): the text comes first, the
// pattern second.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> RegexRows() {
	return {
	    // The pattern is first matched on its own, so a malformed one ("a)|(b") fails instead of escaping the anchor.
	    ConditionRow(TemplateRow("regex_match_anchored",
	                "CASE WHEN regexp_matches('', {1:python_regex}) IS NULL THEN NULL ELSE regexp_matches({0}, '^(?:' || ({1:python_regex}) || ')') END",
	                2, 2)),
	    ConditionRow(TemplateRow("regex_search", "regexp_matches({0}, {1:python_regex})", 2, 2)),
	    ConditionRow(TemplateRow("regex_fullmatch", "regexp_full_match({0}, {1:python_regex})", 2, 2)),
	    TemplateRow("regex_findall", "regexp_extract_all({0}, {1:python_regex})", 2, 2),
	    TemplateRow("regex_sub", "regexp_replace({0}, {1:python_regex}, {2}, 'g')", 3, 3),
	    // DuckDB reads the group number, an INTEGER, when it binds the query.
	    TemplateRow("regexp_extract", "regexp_extract({0}, {1:python_regex}, {2:int32_constant})", 3, 3),
	    CallRow("regexp_escape", "regexp_escape", 1, 1),
	    TemplateRow("regexp_split_to_array", "regexp_split_to_array({0}, {1:python_regex})", 2, 2),
	};
}

} // namespace vesk::library_functions
