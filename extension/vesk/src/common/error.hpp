// The base of every error the engine throws on purpose. Each component keeps its own class (so a
// caller can catch the kind it means) and derives it from `vesk::Error`; the message is the text
// that reaches SQL.
#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// `message` as DuckDB can take it whole. DuckDB receives error messages as C strings, so a NUL byte
// from a caller's value would end the message there; it is written "\0", as DuckDB writes one in
// its own messages.
inline std::string ErrorText(const std::string &message) {
	std::string text;
	text.reserve(message.size());
	for (char c : message) {
		if (c == '\0') {
			text += "\\0";
		} else {
			text += c;
		}
	}
	return text;
}

class Error : public std::runtime_error {
public:
	explicit Error(const std::string &message) : std::runtime_error(ErrorText(message)) {
	}
};

} // namespace vesk
