#include "catalog/json_text.hpp"

#include <cstdio>

namespace vesk::catalog {

std::string JsonQuote(std::string_view text) {
	std::string out;
	out.reserve(text.size() + 2);
	out.push_back('"');
	for (char raw : text) {
		// Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the
		// control-character test below.
		auto c = static_cast<unsigned char>(raw);
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20) {
				char escaped[8];
				std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
				out += escaped;
			} else {
				out.push_back(raw);
			}
		}
	}
	out.push_back('"');
	return out;
}

} // namespace vesk::catalog
