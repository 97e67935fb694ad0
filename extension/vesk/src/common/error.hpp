// The base of every error the engine throws on purpose. Each component keeps its own class (so a
// caller can catch the kind it means) and derives it from `vesk::Error`; the message is the text
// that reaches SQL.
#pragma once

#include "common/utf8.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vesk {

// `message` as DuckDB can take it whole and a client can decode it. DuckDB receives error messages
// as C strings, so a NUL byte from a caller's value would end the message there; it is written "\0",
// as DuckDB writes one in its own messages. A byte that starts no UTF-8 character is written by its
// value ("\xC3"): a message that quotes part of a character would not decode, and the client would
// report the decoding error instead of the message.
inline std::string ErrorText(const std::string &message) {
	std::string text;
	text.reserve(message.size());
	for (std::size_t pos = 0; pos < message.size();) {
		if (message[pos] == '\0') {
			text += "\\0";
			pos++;
			continue;
		}
		std::size_t length = Utf8CharacterLength(message, pos);
		if (length == 0) {
			text += "\\x" + HexByte(static_cast<unsigned char>(message[pos])).substr(2);
			pos++;
			continue;
		}
		text.append(message, pos, length);
		pos += length;
	}
	return text;
}

class Error : public std::runtime_error {
public:
	explicit Error(const std::string &message) : std::runtime_error(ErrorText(message)) {
	}
};

} // namespace vesk
