// Whether a text is one JSON document as Python's json.loads reads it, strictly: NaN, Infinity and -Infinity are
// refused, as are trailing commas, leading zeros, raw control characters inside a string, a byte order mark, and an
// empty or blank text. Escapes of lone surrogates ("\ud800") are accepted, and so is a number too large for a float
// (1e999), as json.loads accepts them. Like json.loads, it refuses an integer of more than 4300 digits (Python's
// default limit on converting digits to an int) and nesting deeper than kPythonJsonDepth arrays and objects
// (json.loads stops at its recursion limit, a little under 1000 levels).
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::text_functions {

constexpr std::size_t kPythonJsonDepth = 900;
constexpr std::size_t kPythonIntegerDigits = 4300;

bool IsPythonJson(std::string_view text);

} // namespace vesk::text_functions
