// Reading and writing the code points of well-formed UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::text_functions {

// The code points of `text`; a byte that starts no well-formed character is read as itself.
inline std::vector<uint32_t> CodePoints(std::string_view text) {
	std::vector<uint32_t> out;
	out.reserve(text.size());
	for (size_t at = 0; at < text.size();) {
		auto byte = static_cast<unsigned char>(text[at]);
		// The lead byte alone gives the length. A stray continuation byte (0x80 to 0xBF) falls
		// through to length 1.
		size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
		// A character cut off by the end of the text is read byte by byte, which keeps the loop
		// below within the text.
		if (at + length > text.size()) {
			length = 1;
		}
		// The mask drops the length bits of the lead byte. For "é" (C3 A9) it is 0x1F: C3 gives 3,
		// then 3 << 6 | 0x29 is 0xE9.
		uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
		for (size_t i = 1; i < length; i++) {
			code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
		}
		out.push_back(code);
		at += length;
	}
	return out;
}

// Picks the shortest form that holds the code: 0x3A3 needs two bytes, 0xC0 | 0xE and 0x80 | 0x23,
// which is CE A3.
inline void AppendUtf8(std::string &out, uint32_t code) {
	if (code < 0x80) {
		out.push_back(static_cast<char>(code));
	} else if (code < 0x800) {
		out.push_back(static_cast<char>(0xC0 | (code >> 6)));
		out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
	} else if (code < 0x10000) {
		out.push_back(static_cast<char>(0xE0 | (code >> 12)));
		out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
	} else {
		out.push_back(static_cast<char>(0xF0 | (code >> 18)));
		out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
		out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
	}
}

} // namespace vesk::text_functions
