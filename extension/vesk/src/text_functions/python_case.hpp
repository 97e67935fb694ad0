// Upper and lower case as Python's str.upper and str.lower write them: the full case mappings of Unicode, where one
// character may become several (upper("ß") is "SS"), and a capital sigma that ends a word lowers to a final sigma.
#pragma once

#include <string>
#include <string_view>

namespace vesk::text_functions {

// `text` is well-formed UTF-8 (DuckDB's VARCHAR is); the result is too.
std::string PythonUpper(std::string_view text);
std::string PythonLower(std::string_view text);

} // namespace vesk::text_functions
