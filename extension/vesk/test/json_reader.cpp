#include "json_reader.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::testing {
namespace {

class Parser {
public:
	explicit Parser(const std::string &text) : text_(text) {
	}

	JsonValue parse_document() {
		JsonValue value = parse_value();
		skip_space();
		if (pos_ != text_.size()) {
			fail("trailing characters");
		}
		return value;
	}

private:
	[[noreturn]] void fail(const std::string &what) const {
		throw std::runtime_error("Invalid JSON at offset " + std::to_string(pos_) + ": " + what + ".");
	}

	void skip_space() {
		while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
		                               text_[pos_] == '\t')) {
			pos_++;
		}
	}

	bool consume_literal(const char *literal) {
		std::string word(literal);
		if (text_.compare(pos_, word.size(), word) == 0) {
			pos_ += word.size();
			return true;
		}
		return false;
	}

	char peek() {
		skip_space();
		if (pos_ >= text_.size()) {
			fail("unexpected end");
		}
		return text_[pos_];
	}

	void expect(char c) {
		if (peek() != c) {
			fail(std::string("expected '") + c + "'");
		}
		pos_++;
	}

	JsonValue parse_value() {
		char c = peek();
		JsonValue value;
		if (c == '{') {
			value.kind = JsonValue::Kind::Object;
			pos_++;
			if (peek() == '}') {
				pos_++;
				return value;
			}
			while (true) {
				if (peek() != '"') {
					fail("expected a member name");
				}
				std::string key = parse_string();
				expect(':');
				value.object[key] = parse_value();
				if (peek() == ',') {
					pos_++;
					continue;
				}
				expect('}');
				return value;
			}
		}
		if (c == '[') {
			value.kind = JsonValue::Kind::Array;
			pos_++;
			if (peek() == ']') {
				pos_++;
				return value;
			}
			while (true) {
				value.array.push_back(parse_value());
				if (peek() == ',') {
					pos_++;
					continue;
				}
				expect(']');
				return value;
			}
		}
		if (c == '"') {
			value.kind = JsonValue::Kind::String;
			value.string = parse_string();
			return value;
		}
		if (consume_literal("true") || consume_literal("false")) {
			value.kind = JsonValue::Kind::Boolean;
			value.boolean = text_[pos_ - 1] == 'e' && text_[pos_ - 2] == 'u';
			return value;
		}
		if (consume_literal("null")) {
			return value;
		}
		const char *start = text_.c_str() + pos_;
		char *end = nullptr;
		value.number = std::strtod(start, &end);
		if (end == start) {
			fail("unexpected character");
		}
		value.kind = JsonValue::Kind::Number;
		pos_ += static_cast<std::size_t>(end - start);
		return value;
	}

	void append_utf8(std::string &out, unsigned code) {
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

	unsigned parse_hex4() {
		if (pos_ + 4 > text_.size()) {
			fail("short \\u escape");
		}
		unsigned code = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
		pos_ += 4;
		return code;
	}

	std::string parse_string() {
		expect('"');
		std::string out;
		while (true) {
			if (pos_ >= text_.size()) {
				fail("unterminated string");
			}
			char c = text_[pos_++];
			if (c == '"') {
				return out;
			}
			if (c != '\\') {
				out.push_back(c);
				continue;
			}
			if (pos_ >= text_.size()) {
				fail("unterminated escape");
			}
			char escape = text_[pos_++];
			switch (escape) {
			case '"':
			case '\\':
			case '/':
				out.push_back(escape);
				break;
			case 'b':
				out.push_back('\b');
				break;
			case 'f':
				out.push_back('\f');
				break;
			case 'n':
				out.push_back('\n');
				break;
			case 'r':
				out.push_back('\r');
				break;
			case 't':
				out.push_back('\t');
				break;
			case 'u': {
				unsigned code = parse_hex4();
				if (code >= 0xD800 && code < 0xDC00 && text_.compare(pos_, 2, "\\u") == 0) {
					pos_ += 2;
					unsigned low = parse_hex4();
					code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
				}
				append_utf8(out, code);
				break;
			}
			default:
				fail("unknown escape");
			}
		}
	}

	const std::string &text_;
	std::size_t pos_ = 0;
};

} // namespace

const JsonValue &JsonValue::at(const std::string &key) const {
	if (kind != Kind::Object) {
		throw std::runtime_error("JSON value is not an object (looking for '" + key + "').");
	}
	auto found = object.find(key);
	if (found == object.end()) {
		throw std::runtime_error("JSON object has no member '" + key + "'.");
	}
	return found->second;
}

JsonValue parse_json(const std::string &text) {
	return Parser(text).parse_document();
}

JsonValue read_json_file(const std::string &path) {
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		throw std::runtime_error("Cannot open " + path + ".");
	}
	std::ostringstream content;
	content << file.rdbuf();
	return parse_json(content.str());
}

} // namespace vesk::testing
