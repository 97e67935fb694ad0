// Regular expressions (RE2 syntax, with Python's Unicode classes in a constant pattern): the text comes first, the
// pattern second.
#include "library_functions/library_function_rows.hpp"

#include <string>

namespace vesk::library_functions {

namespace {

// re.split by the matches of a pattern, from DuckDB's regexp_extract_all of "(.*?)(?:pattern)": each match's group 1
// is the piece before it, and the text after the last match is the last piece. The matches are found in the whole
// text, so ^ and $ anchor at its ends only (DuckDB's regexp_split_to_array matches each rest of the text anew).
// A match that is empty as a whole makes the search move one character on: that character opens the next piece.
// An empty match of the pattern at the end of a longer match is found twice, once inside that match and once on
// its own; the second is dropped.
#define VESK_SPLIT_MATCHES(group) \
	"regexp_extract_all({0}, '(?s)(.*?)(?:' || {1:python_regex} || ')', " group ")"
constexpr const char *kMatches = VESK_SPLIT_MATCHES("0");
constexpr const char *kBefore = VESK_SPLIT_MATCHES("1");
#undef VESK_SPLIT_MATCHES

std::string SplitTemplate() {
	const std::string matches = kMatches;
	const std::string before = kBefore;
	// The characters each step of the search moves on: its match, or one when the match is empty.
	const std::string steps = "list_transform(" + matches + ", lambda f: length(f) + CASE WHEN f = '' THEN 1 ELSE 0 END)";
	const std::string without_empty =
	    "list_concat(" + before + ", [substring({0}, CAST(coalesce(list_sum(list_transform(" + matches +
	    ", lambda f: length(f))), 0) + 1 AS BIGINT))])";
	const std::string repeated = "(i > 1 AND " + matches + "[i] = '' AND " + matches + "[i - 1] <> '' AND length(" +
	                             matches + "[i - 1]) = length(" + before + "[i - 1]))";
	const std::string piece = "CASE WHEN i > 1 AND " + matches + "[i - 1] = '' THEN substring({0}, CAST(list_sum(" +
	                          steps + "[1:i - 1]) AS BIGINT), 1) ELSE '' END || " + before + "[i]";
	const std::string with_empty =
	    "list_concat(list_filter(list_transform(range(1, len(" + matches + ") + 1), lambda i: CASE WHEN " + repeated +
	    " THEN NULL ELSE " + piece + " END), lambda x: x IS NOT NULL), [substring({0}, CAST(coalesce(list_sum(" +
	    steps + "), 0) - CASE WHEN " + matches + "[-1] = '' THEN 1 ELSE 0 END + 1 AS BIGINT))])";
	return "CASE WHEN " + matches + " IS NULL THEN NULL WHEN list_bool_or(list_transform(" + matches + ", lambda f: f = '')) THEN " + with_empty + " ELSE " +
	       without_empty + " END";
}

} // namespace

std::vector<LibraryFunction> RegexRows() {
	return {
	    // The pattern is first matched on its own, so a malformed one ("a)|(b") fails instead of escaping the anchor.
	    ConditionRow(TemplateRow("regex_match_anchored",
	                "CASE WHEN regexp_matches('', {1:python_regex}) IS NULL THEN NULL ELSE regexp_matches({0}, '^(?:' || ({1:python_regex}) || ')') END",
	                2, 2)),
	    ConditionRow(TemplateRow("regex_search", "regexp_matches({0}, {1:python_regex})", 2, 2)),
	    ConditionRow(TemplateRow("regex_fullmatch", "regexp_full_match({0}, {1:python_regex})", 2, 2)),
	    TemplateRow("regex_findall", "{*:python_findall}", 2, 2),
	    TemplateRow("regex_sub", "regexp_replace({0}, {1:python_regex}, {2}, 'g')", 3, 3),
	    // DuckDB reads the group number, an INTEGER, when it binds the query.
	    TemplateRow("regexp_extract", "regexp_extract({0}, {1:python_regex}, {2:int32_constant})", 3, 3),
	    CallRow("regexp_escape", "regexp_escape", 1, 1),
	    TemplateRow("regexp_split_to_array", SplitTemplate(), 2, 2),
	};
}

} // namespace vesk::library_functions
