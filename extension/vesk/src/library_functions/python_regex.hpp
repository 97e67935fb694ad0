// Regular expressions written in Python's syntax, for DuckDB's RE2: the classes \w, \d and \s (and \W, \D, \S) mean
// what they mean in Python's re for a text pattern, Unicode letters, digits and blanks, where RE2's own are ASCII.
#pragma once

#include "library_functions/library_call_sql.hpp"

#include <optional>
#include <string>

namespace vesk::library_functions {

// The RE2 pattern that matches what `pattern` matches in Python's re: each class escape outside or inside a bracket
// becomes its Unicode set (\W inside a bracket is every character \w does not match, written out as ranges);
// everything else is kept as written.
std::string PythonClassesForRe2(const std::string &pattern);

// The same rewriting done in SQL, for a pattern that is not a constant: `pattern_sql` is the SQL of the pattern text.
std::string PythonClassesForRe2Sql(const std::string &pattern_sql);

// Whether `pattern` holds \b or \B outside a bracket.
bool HasWordBoundary(const std::string &pattern);

// SQL of the pattern `re2_sql` that stops the query in words when the text `text_sql` holds a letter or digit outside
// ASCII, next to which RE2's \b and \B differ from Python's: for a constant pattern that HasWordBoundary, or, given
// the SQL of a pattern's text `pattern_sql`, when that text holds \b or \B.
std::string GuardingWordBoundarySql(const std::string &re2_sql, const std::string &text_sql,
                                    const std::optional<std::string> &pattern_sql, const std::string &function_name);

// The capturing groups of `pattern`: each "(" outside a bracket not followed by "?", and each named "(?P<name>".
int CountCapturingGroups(const std::string &pattern);

// SQL of the pattern `re2_sql` (as written by PythonClassesForRe2Sql) that stops the query with `message` when the
// pattern text `pattern_sql` holds a capturing group.
std::string RefusingCapturingGroupsSql(const std::string &pattern_sql, const std::string &re2_sql,
                                       const std::string &message);

} // namespace vesk::library_functions
