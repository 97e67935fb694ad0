/*
 * Parses JSON text into a JsonValue tree by recursive descent and looks up members in it.
 * ParseJson makes a Reader for one document; ReadValue picks the kind from the next character and
 * calls itself again through ReadObject and ReadArray. The methods share one cursor, at_, which
 * each leaves just past what it consumed. The first error throws JsonError with the cursor's byte
 * offset, so no partial tree is returned.
 */
#include "inference/json_value.hpp"
#include "text_functions/utf8_code_points.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace vesk::inference {
namespace {

class Reader {
public:
	explicit Reader(std::string_view text) : text_(text) {
	}

	JsonValue Document() {
		JsonValue value = ReadValue(0);
		SkipSpace();
		// One document must fill the text: "1 2" fails at byte 2.
		if (at_ < text_.size()) {
			Fail("unexpected text after the document");
		}
		return value;
	}

private:
	// Bounds the recursion so that deeply nested input ends in an error instead of exhausting the
	// stack. The document itself is depth 0, and a value at depth 257 is refused.
	static constexpr int kMaxDepth = 256;

	[[noreturn]] void Fail(const std::string &what) const {
		throw JsonError("Invalid JSON at byte " + std::to_string(at_) + ": " + what + ".");
	}

	void SkipSpace() {
		while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
		                              text_[at_] == '\r')) {
			at_++;
		}
	}

	bool TakeWord(std::string_view word) {
		// substr shortens the count near the end of the text, so a cut-off word simply does not
		// match. What follows the word is not looked at here: in "trueish" the rest is refused by
		// whoever reads next.
		if (text_.substr(at_, word.size()) == word) {
			at_ += word.size();
			return true;
		}
		return false;
	}

	void Expect(char c) {
		SkipSpace();
		if (at_ >= text_.size() || text_[at_] != c) {
			Fail(std::string("expected '") + c + "'");
		}
		at_++;
	}

	JsonValue ReadValue(int depth) {
		if (depth > kMaxDepth) {
			Fail("nesting is too deep");
		}
		SkipSpace();
		if (at_ >= text_.size()) {
			Fail("unexpected end of text");
		}
		JsonValue value;
		const char c = text_[at_];
		if (c == '{') {
			ReadObject(value, depth);
		} else if (c == '[') {
			ReadArray(value, depth);
		} else if (c == '"') {
			value.kind = JsonValue::Kind::String;
			value.text = ReadString();
		} else if (TakeWord("true")) {
			value.kind = JsonValue::Kind::Boolean;
			value.boolean = true;
		} else if (TakeWord("false")) {
			value.kind = JsonValue::Kind::Boolean;
		} else if (TakeWord("null")) {
			value.kind = JsonValue::Kind::Null;
		} else {
			// Any other character lands here, so a stray one is reported by ReadNumber as
			// "expected a value".
			value.kind = JsonValue::Kind::Number;
			value.number = ReadNumber();
		}
		return value;
	}

	void ReadObject(JsonValue &value, int depth) {
		value.kind = JsonValue::Kind::Object;
		at_++;
		SkipSpace();
		if (at_ < text_.size() && text_[at_] == '}') {
			at_++;
			return;
		}
		while (true) {
			SkipSpace();
			if (at_ >= text_.size() || text_[at_] != '"') {
				Fail("expected a member name");
			}
			std::string name = ReadString();
			Expect(':');
			// Members keep their text order, and a repeated name is stored again, not replaced.
			value.members.emplace_back(std::move(name), ReadValue(depth + 1));
			SkipSpace();
			if (at_ < text_.size() && text_[at_] == ',') {
				at_++;
				// After a comma the loop demands another name, so {"a":1,} is refused.
				continue;
			}
			Expect('}');
			return;
		}
	}

	void ReadArray(JsonValue &value, int depth) {
		value.kind = JsonValue::Kind::Array;
		at_++;
		SkipSpace();
		if (at_ < text_.size() && text_[at_] == ']') {
			at_++;
			return;
		}
		while (true) {
			// After a comma a closing bracket is no value, so [1,] fails in ReadNumber.
			value.items.push_back(ReadValue(depth + 1));
			SkipSpace();
			if (at_ < text_.size() && text_[at_] == ',') {
				at_++;
				continue;
			}
			Expect(']');
			return;
		}
	}

	double ReadNumber() {
		// These three words are not standard JSON, but Python's json module writes them.
		// "-Infinity" has to be tried before the digit loop, which would take the minus sign alone
		// and fail.
		if (TakeWord("NaN")) {
			return std::numeric_limits<double>::quiet_NaN();
		}
		if (TakeWord("Infinity")) {
			return std::numeric_limits<double>::infinity();
		}
		if (TakeWord("-Infinity")) {
			return -std::numeric_limits<double>::infinity();
		}
		const size_t start = at_;
		// Gathers every character a number may contain and leaves the grammar to strtod: "1-2" is
		// gathered whole, strtod stops after the 1, and the text is refused.
		while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
		                              text_[at_] == '+' || text_[at_] == '.' || text_[at_] == 'e' ||
		                              text_[at_] == 'E')) {
			at_++;
		}
		if (at_ == start) {
			Fail("expected a value");
		}
		// strtod needs a terminating zero, which a string_view does not promise.
		const std::string digits(text_.substr(start, at_ - start));
		char *end = nullptr;
		const double number = std::strtod(digits.c_str(), &end);
		if (end != digits.c_str() + digits.size()) {
			// Moves back so that the error names the byte where the number starts.
			at_ = start;
			Fail("malformed number");
		}
		return number;
	}

	unsigned ReadHex4() {
		if (at_ + 4 > text_.size()) {
			Fail("truncated \\u escape");
		}
		unsigned code = 0;
		for (int i = 0; i < 4; i++) {
			const char h = text_[at_++];
			// Each digit shifts the code by four bits: "00e9" gives 0xE9.
			code <<= 4;
			if (h >= '0' && h <= '9') {
				code |= static_cast<unsigned>(h - '0');
			} else if (h >= 'a' && h <= 'f') {
				code |= static_cast<unsigned>(h - 'a' + 10);
			} else if (h >= 'A' && h <= 'F') {
				code |= static_cast<unsigned>(h - 'A' + 10);
			} else {
				Fail("bad \\u escape");
			}
		}
		return code;
	}

	std::string ReadString() {
		// Skips the opening quote, which the callers have already seen.
		at_++;
		std::string out;
		while (true) {
			if (at_ >= text_.size()) {
				Fail("unterminated string");
			}
			const char c = text_[at_++];
			if (c == '"') {
				return out;
			}
			if (c != '\\') {
				// Bytes outside escapes are copied as they are, so UTF-8 text passes through
				// unchanged.
				out.push_back(c);
				continue;
			}
			if (at_ >= text_.size()) {
				Fail("unterminated escape");
			}
			const char e = text_[at_++];
			switch (e) {
			case '"':
			case '\\':
			case '/':
				out.push_back(e);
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
				unsigned code = ReadHex4();
				if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
					const size_t before = at_;
					at_ += 2;
					const unsigned low = ReadHex4();
					if (low >= 0xDC00 && low < 0xE000) {
						code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
					} else {
						// The second escape is no low surrogate, so it is left to be read as a
						// character of its own.
						at_ = before;
					}
				}
				text_functions::AppendUtf8(out, code);
				break;
			}
			default:
				Fail("unknown escape");
			}
		}
	}

	// A view, not a copy: the text must outlive the Reader.
	std::string_view text_;
	size_t at_ = 0;
};

} // namespace

const JsonValue *JsonValue::find(std::string_view name) const {
	// A value of another kind reads as having no such member, which lets ParseFrozenNodes look up
	// names without checking for an object first.
	if (kind != Kind::Object) {
		return nullptr;
	}
	for (const auto &member : members) {
		if (member.first == name) {
			// The first of repeated names wins. The pointer leads into this value and is valid
			// only as long as its members stay unchanged.
			return &member.second;
		}
	}
	return nullptr;
}

JsonValue ParseJson(std::string_view text) {
	return Reader(text).Document();
}

} // namespace vesk::inference
