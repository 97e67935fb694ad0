// Quoting of names and texts written into SQL text.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// `name` as a double-quoted SQL identifier, inner double quotes doubled.
inline std::string quote_identifier(std::string_view name) {
	std::string out = "\"";
	for (char c : name) {
		if (c == '"') {
			out.push_back('"');
		}
		out.push_back(c);
	}
	out.push_back('"');
	return out;
}

// `text` as a single-quoted SQL string literal, inner single quotes doubled.
inline std::string quote_string_literal(std::string_view text) {
	std::string out = "'";
	for (char c : text) {
		if (c == '\'') {
			out.push_back('\'');
		}
		out.push_back(c);
	}
	out.push_back('\'');
	return out;
}

} // namespace vesk
