#include "text_functions/python_json_check.hpp"

#include <vector>

namespace vesk::text_functions {

namespace {

// A reader over the text, one value at a time; the open arrays and objects are kept in `open_`, not on the stack.
class JsonReader {
public:
	explicit JsonReader(std::string_view text) : text_(text) {
	}

	bool ReadDocument() {
		SkipBlanks();
		if (!ReadValue()) {
			return false;
		}
		SkipBlanks();
		return at_ == text_.size();
	}

private:
	bool ReadValue() {
		while (true) {
			if (!ReadOneItem()) {
				return false;
			}
			// After a value: close what it ends and find the next value, or finish.
			while (true) {
				if (open_.empty()) {
					return true;
				}
				SkipBlanks();
				const char closing = open_.back() == '[' ? ']' : '}';
				if (Take(closing)) {
					open_.pop_back();
					continue;
				}
				if (!Take(',')) {
					return false;
				}
				SkipBlanks();
				if (open_.back() == '{' && !ReadMemberName()) {
					return false;
				}
				break;
			}
		}
	}

	// A scalar, or the opening of an array or object with its first member (an empty one is read whole).
	bool ReadOneItem() {
		while (true) {
			SkipBlanks();
			if (at_ >= text_.size()) {
				return false;
			}
			const char c = text_[at_];
			if (c == '[' || c == '{') {
				at_++;
				if (open_.size() >= kPythonJsonDepth) {
					return false;
				}
				SkipBlanks();
				if (Take(c == '[' ? ']' : '}')) {
					return true;
				}
				open_.push_back(c);
				if (c == '{' && !ReadMemberName()) {
					return false;
				}
				continue;
			}
			if (c == '"') {
				return ReadString();
			}
			if (c == '-' || (c >= '0' && c <= '9')) {
				return ReadNumber();
			}
			return TakeWord("true") || TakeWord("false") || TakeWord("null");
		}
	}

	// "name" then ":" of an object's member.
	bool ReadMemberName() {
		if (at_ >= text_.size() || text_[at_] != '"' || !ReadString()) {
			return false;
		}
		SkipBlanks();
		return Take(':');
	}

	bool ReadString() {
		at_++;
		while (at_ < text_.size()) {
			const auto c = static_cast<unsigned char>(text_[at_++]);
			if (c == '"') {
				return true;
			}
			if (c < 0x20) {
				return false;
			}
			if (c != '\\') {
				continue;
			}
			if (at_ >= text_.size()) {
				return false;
			}
			const char escape = text_[at_++];
			if (escape == 'u') {
				for (int i = 0; i < 4; i++) {
					if (at_ >= text_.size() || !IsHexDigit(text_[at_])) {
						return false;
					}
					at_++;
				}
			} else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
				return false;
			}
		}
		return false;
	}

	// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
	bool ReadNumber() {
		Take('-');
		const size_t integer_start = at_;
		if (Take('0')) {
			// A leading zero is the whole integer part; "01" leaves "1" as extra data, which the caller refuses.
		} else if (!TakeDigits()) {
			return false;
		}
		const size_t integer_digits = at_ - integer_start;
		bool is_integer = true;
		if (Take('.')) {
			is_integer = false;
			if (!TakeDigits()) {
				return false;
			}
		}
		if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
			is_integer = false;
			at_++;
			if (!Take('+')) {
				Take('-');
			}
			if (!TakeDigits()) {
				return false;
			}
		}
		return !is_integer || integer_digits <= kPythonIntegerDigits;
	}

	bool TakeDigits() {
		const size_t start = at_;
		while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
			at_++;
		}
		return at_ > start;
	}

	bool TakeWord(std::string_view word) {
		if (text_.substr(at_, word.size()) != word) {
			return false;
		}
		at_ += word.size();
		return true;
	}

	bool Take(char c) {
		if (at_ < text_.size() && text_[at_] == c) {
			at_++;
			return true;
		}
		return false;
	}

	void SkipBlanks() {
		while (at_ < text_.size() &&
		       (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
			at_++;
		}
	}

	static bool IsHexDigit(char c) {
		return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
	}

	std::string_view text_;
	size_t at_ = 0;
	std::vector<char> open_;
};

} // namespace

bool IsPythonJson(std::string_view text) {
	return JsonReader(text).ReadDocument();
}

} // namespace vesk::text_functions
