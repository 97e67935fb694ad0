// strftime and strptime with Python's directives over DuckDB's: a DateTime is a UTC instant, so %z writes +0000 and
// %Z writes UTC (both empty for a Date, as for Python's date); %c, %x, %D, %F, %r, %R, %e, %k, %l, %C, %g, %P, %n
// and %t write what Python writes on Linux (DuckDB refuses some and reads %n and %g as fractions of a second); %s,
// which Python reads in the machine's time zone, is refused. strptime's %z also reads "Z", as Python's does, and the
// parsed instant is the UTC TIMESTAMP.
#pragma once

#include "library_functions/library_call_sql.hpp"

#include <string>

namespace vesk::library_functions {

// SQL of strftime(value, format) for a constant `format`. Throws LibraryCallError for %s.
std::string PythonStrftimeSql(const std::string &value_sql, const std::string &format);

// SQL of strptime(text, format) for a constant `format`; `format_sql` is its SQL literal.
std::string PythonStrptimeSql(const std::string &text_sql, const std::string &format);

} // namespace vesk::library_functions
