// UTF-8 in the texts the engine reads and in the messages it writes: a message quotes whole
// characters, never one byte of a character, and names a byte that starts no character by its value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// Length of the well-formed UTF-8 character starting at `pos`, or 0 when the bytes there form none.
inline std::size_t Utf8CharacterLength(std::string_view text, std::size_t pos) {
	auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
	unsigned lead = byte(pos);
	if (lead < 0x80) {
		return pos < text.size() ? 1 : 0;
	}
	std::size_t length;
	unsigned low = 0x80;
	unsigned high = 0xBF;
	if (lead >= 0xC2 && lead <= 0xDF) {
		length = 2;
	} else if (lead >= 0xE0 && lead <= 0xEF) {
		length = 3;
		low = lead == 0xE0 ? 0xA0 : 0x80;
		high = lead == 0xED ? 0x9F : 0xBF;
	} else if (lead >= 0xF0 && lead <= 0xF4) {
		length = 4;
		low = lead == 0xF0 ? 0x90 : 0x80;
		high = lead == 0xF4 ? 0x8F : 0xBF;
	} else {
		return 0;
	}
	for (std::size_t i = 1; i < length; i++) {
		unsigned next = byte(pos + i);
		if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
			return 0;
		}
	}
	return length;
}

// Offset of the first byte that does not start a well-formed UTF-8 character, or npos.
inline std::size_t FirstInvalidUtf8(std::string_view text) {
	for (std::size_t pos = 0; pos < text.size();) {
		std::size_t length = Utf8CharacterLength(text, pos);
		if (length == 0) {
			return pos;
		}
		pos += length;
	}
	return std::string_view::npos;
}

// "0xC3" for the byte 0xC3.
inline std::string HexByte(unsigned char byte) {
	const char *digits = "0123456789ABCDEF";
	return std::string {'0', 'x', digits[byte >> 4], digits[byte & 0xF]};
}

// The whole character starting at `pos` (one byte for ASCII, up to four otherwise); the single byte
// there when it starts no well-formed character.
inline std::string_view CharacterAt(std::string_view text, std::size_t pos) {
	std::size_t length = Utf8CharacterLength(text, pos);
	return text.substr(pos, length == 0 ? 1 : length);
}

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
inline std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes) {
	if (text.size() <= max_bytes) {
		return text;
	}
	std::size_t end = max_bytes;
	while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
		end--;
	}
	return text.substr(0, end);
}

} // namespace vesk
