// Regular expressions written in Python's syntax, for DuckDB's RE2: the classes \w, \d and \s (and \W, \D, \S) mean
// what they mean in Python's re for a text pattern, Unicode letters, digits and blanks, where RE2's own are ASCII.
#pragma once

#include "library_functions/library_call_sql.hpp"

#include <string>

namespace vesk::library_functions {

// The RE2 pattern that matches what `pattern` matches in Python's re: each class escape outside or inside a bracket
// becomes its Unicode set; everything else is kept as written. Throws LibraryCallError for \W inside a bracket, which
// RE2 cannot write as part of a bracket.
std::string PythonClassesForRe2(const std::string &pattern, const std::string &function_name);

// The same rewriting done in SQL, for a pattern that is not a constant: `pattern_sql` is the SQL of the pattern text;
// a \W inside a bracket stops the query with a message.
std::string PythonClassesForRe2Sql(const std::string &pattern_sql, const std::string &function_name);

// Throws LibraryCallError when `pattern` holds a capturing group, "(" not followed by "?" or a named "(?P<name>",
// for a function whose answer cannot carry the groups' texts as Python's does.
void RefuseCapturingGroups(const std::string &pattern, const std::string &function_name);

// SQL of the pattern `re2_sql` (as written by PythonClassesForRe2Sql) that stops the query with the message of
// RefuseCapturingGroups when the pattern text `pattern_sql` holds a capturing group.
std::string RefusingCapturingGroupsSql(const std::string &pattern_sql, const std::string &re2_sql,
                                       const std::string &function_name);

} // namespace vesk::library_functions
