// Reading the parameters of a table function call as its bind receives them, checked as the
// arguments of scalar functions are (arguments.hpp): a NULL where a value is needed, and a text past
// its bound, are refused in words. The C API hands a text parameter over as a copy cut at a NUL byte.
#pragma once

#include "capi/api.hpp"
#include "capi/arguments.hpp"

#include <cstring>
#include <optional>
#include <string>

namespace vesk::capi {

// Parameter `index` of the call as text, nullopt for NULL; a text past the argument's bound is refused.
inline std::optional<std::string> OptionalTextParameter(duckdb_bind_info info, idx_t index, const Argument &argument) {
	duckdb_value value = duckdb_bind_get_parameter(info, index);
	if (value == nullptr) {
		return std::nullopt;
	}
	std::optional<std::string> text;
	if (!duckdb_is_null_value(value)) {
		char *chars = duckdb_get_varchar(value);
		if (chars == nullptr) {
			duckdb_destroy_value(&value);
			throw ArgumentError(std::string(argument.function) + ": the " + argument.what +
			                    " could not be read; the process may be out of memory.");
		}
		const std::size_t length = std::strlen(chars);
		if (length <= argument.max_bytes) {
			text.emplace(chars, length);
		}
		duckdb_free(chars);
		CheckLength(argument, length);
	}
	duckdb_destroy_value(&value);
	return text;
}

// Parameter `index` of the call as text; a NULL, or a text past the argument's bound, is refused.
inline std::string TextParameter(duckdb_bind_info info, idx_t index, const Argument &argument) {
	auto text = OptionalTextParameter(info, index, argument);
	if (!text) {
		RefuseNull(argument);
	}
	return std::move(*text);
}

} // namespace vesk::capi
