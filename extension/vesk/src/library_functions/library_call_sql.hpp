// Writes the SQL of one scalar library call from its allow-list row and its compiled arguments.
//
// A row's `sql_function` gives name(arg, ...). A row's `sql_template` is SQL with placeholders:
//   {N}          the SQL of argument N (0-based)
//   {N=SQL}      the SQL of argument N, or the SQL after "=" when the call has no argument N
//   {N:type}     argument N, a text constant naming a plain SQL type (letters, digits, blanks, underscores,
//                commas, and a closing parenthesised part of digits, blanks and commas), written upper-cased
//   {N:int}      argument N, an integer constant, written as its digits
//   {N:lambda}   argument N, a text constant holding a lambda over its own parameters only
//                ("x -> x > 1", "(acc, x) -> acc + x" or "lambda x: x * 2"), written in DuckDB's lambda form
//   {N:int32}    argument N as a DuckDB INTEGER, for functions that take no wider count, width or code: an integer
//                constant is written as its digits (one outside INTEGER's range is refused); any other value is
//                cast when it is of an integer type and refused in words at run time when it is not
//   {N:int32_constant}
//                as {N:int32}, for an argument DuckDB must read when it binds the query: an integer constant, or a
//                text constant (a bound parameter) written as it is; any other value is refused
//   {N:interval:F:S}
//                an interval of argument N units: F is DuckDB's function of a whole count (to_days); S is the SQL
//                of the interval for a count with a fraction, with ? standing for the count as a DOUBLE
//                ("(INTERVAL 1 DAY * ?)"). An empty S refuses a fraction (the unit has no finer step)
//   {N:python_regex}
//                argument N, a regular expression in Python's syntax: a text constant is written with its classes
//                \w, \d and \s in their Unicode meaning (python_regex.hpp); any other value is rewritten so in SQL
//                (a pattern with \b or \B refuses a text holding a letter or digit outside ASCII, and
//                regexp_split_to_array refuses capturing groups, regex_findall two or more)
//   {*:python_findall}
//                re.findall of argument 0 by the pattern of argument 1: the texts of its one capturing group, or
//                the whole matches
//   {*:python_strftime}, {*:python_strptime}
//                strftime or strptime of argument 0 by the format of argument 1 with Python's directives
//                (python_time_format.hpp)
//   {*:named}    the arguments in pairs: a text constant, written as a quoted identifier, then " := " and the value
//   {*:round}    round(argument 0, argument 1) without wrapping round near the bounds of a whole-number type
// Constants are read from their parsed values, never from argument SQL.
#pragma once

#include "common/error.hpp"
#include "library_functions/library_functions.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::library_functions {

struct LibraryCallArgument {
	std::string sql;
	// The value when the argument is a text constant.
	std::optional<std::string> text;
	// The value as written when the argument is a numeric constant.
	std::optional<std::string> number;
};

class LibraryCallError : public Error {
public:
	using Error::Error;
};

// Throws LibraryCallError for a wrong argument count or a constant a placeholder refuses.
std::string RenderLibraryCall(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments);

// The argument numbers a template refers to, in order of appearance; {*:named} adds nothing.
std::vector<int> TemplatePlaceholderIndexes(const std::string &sql_template);

} // namespace vesk::library_functions
