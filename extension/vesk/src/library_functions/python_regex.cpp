#include "library_functions/python_regex.hpp"

#include "common/sql_writer.hpp"

#include <optional>
#include <string>

namespace vesk::library_functions {

namespace {

// str.isspace(): the characters \s matches in Python.
constexpr const char *kSpaceItems =
    "\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";
// Every character but those of kSpaceItems, for \S inside a bracket.
constexpr const char *kNonSpaceItems =
    "\\x{0}-\\x{8}\\x{E}-\\x{1B}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}\\x{200B}-\\x{2027}"
    "\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

// What \w, \W, \d and \D match in Python (str.isalnum() or "_", str.isdecimal()), as bracket items from the
// tables of the Python the engine follows, not RE2's \p{L}, \p{N} and \p{Nd}, whose Unicode may be another's:
// kPythonWordItems, kPythonNonWordItems, kPythonDigitItems and kPythonNonDigitItems.
#include "library_functions/python_word_items.inc"

// The items of the class escape `\letter` in Python, the sets of the tables above; nullptr for any other letter.
const char *PythonTableItems(char letter) {
	switch (letter) {
	case 'w':
		return kPythonWordItems;
	case 'W':
		return kPythonNonWordItems;
	case 'd':
		return kPythonDigitItems;
	case 'D':
		return kPythonNonDigitItems;
	default:
		return nullptr;
	}
}

// The same set as a bracket of its own, for the escape outside a bracket.
const char *PythonTableBracket(char letter) {
	static const std::string word = std::string("[") + kPythonWordItems + "]";
	static const std::string non_word = std::string("[") + kPythonNonWordItems + "]";
	static const std::string digit = std::string("[") + kPythonDigitItems + "]";
	static const std::string non_digit = std::string("[") + kPythonNonDigitItems + "]";
	switch (letter) {
	case 'w':
		return word.c_str();
	case 'W':
		return non_word.c_str();
	case 'd':
		return digit.c_str();
	default:
		return non_digit.c_str();
	}
}

// The replacement of the class escape `\letter`, inside a bracket or on its own; nullptr for any other escape.
const char *ClassItems(char letter, bool in_bracket) {
	if (const char *items = PythonTableItems(letter)) {
		return in_bracket ? items : PythonTableBracket(letter);
	}
	switch (letter) {
	case 'b':
		// Inside a bracket \b is the backspace, as in Python; on its own it is a word boundary, kept as written.
		return in_bracket ? "\\x08" : nullptr;
	case 's':
		return in_bracket ? kSpaceItems : "[\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
		                                  "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";
	case 'S':
		return in_bracket ? kNonSpaceItems : "[^\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
		                                     "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";
	default:
		return nullptr;
	}
}

// SQL of the same sets, written without braces (a library template reads braces as placeholders): the characters are
// given by chr(), and the properties by their one-letter names or with chr(123) and chr(125) around them.
std::string Chr(int code) {
	return "chr(" + std::to_string(code) + ")";
}

std::string SqlSpaceItems() {
	return Chr(9) + " || '-' || " + Chr(13) + " || " + Chr(28) + " || '-' || " + Chr(32) + " || " + Chr(133) + " || " +
	       Chr(160) + " || " + Chr(5760) + " || " + Chr(8192) + " || '-' || " + Chr(8202) + " || " + Chr(8232) + " || " +
	       Chr(8233) + " || " + Chr(8239) + " || " + Chr(8287) + " || " + Chr(12288);
}

std::string SqlNonSpaceItems() {
	const int ranges[][2] = {{1, 8},        {14, 27},      {33, 132},     {134, 159},     {161, 5759},
	                         {5761, 8191},  {8203, 8231},  {8234, 8238},  {8240, 8286},   {8288, 12287},
	                         {12289, 1114111}};
	std::string out = "'\\x00'";
	for (const auto &range : ranges) {
		out += " || " + Chr(range[0]) + " || '-' || " + Chr(range[1]);
	}
	return out;
}

// The SQL text of the class escape `\letter`'s items (no braces in them), inside a bracket or on its own.
std::string SqlTableClass(char letter, bool in_bracket) {
	return sql::StringLiteral(ClassItems(letter, in_bracket));
}

// CASE over one token `token` (an SQL name) of a pattern: a class escape becomes its set; any other token stays.
std::string SqlClassCase(const std::string &token, bool in_bracket) {
	std::string word = SqlTableClass('w', in_bracket);
	std::string non_word = SqlTableClass('W', in_bracket);
	std::string space = in_bracket ? SqlSpaceItems() : "'[' || " + SqlSpaceItems() + " || ']'";
	std::string non_space = in_bracket ? SqlNonSpaceItems() : "'[^' || " + SqlSpaceItems() + " || ']'";
	const std::string backspace = in_bracket ? " WHEN '\\b' THEN '\\x08'" : "";
	return "CASE " + token + backspace + " WHEN '\\w' THEN " + word + " WHEN '\\W' THEN " + non_word + " WHEN '\\d' THEN " +
	       SqlTableClass('d', in_bracket) + " WHEN '\\D' THEN " + SqlTableClass('D', in_bracket) + " WHEN '\\s' THEN " + space +
	       " WHEN '\\S' THEN " + non_space + " ELSE " + token + " END";
}

// The pattern's tokens in SQL: escapes, brackets (their own escapes and [:name:] classes inside) and single
// characters.
std::string PatternTokensSql(const std::string &pattern_sql) {
	return "regexp_extract_all(" + pattern_sql + ", '(?s)\\\\.|\\[\\^?\\]?(?:\\[:[a-z]+:\\]|\\\\.|[^\\]\\\\])*\\]|.')";
}

} // namespace

int CountCapturingGroups(const std::string &pattern) {
	int groups = 0;
	bool in_bracket = false;
	for (size_t at = 0; at < pattern.size(); at++) {
		const char c = pattern[at];
		if (c == '\\') {
			at++;
			continue;
		}
		if (in_bracket) {
			if (c == '[' && at + 1 < pattern.size() && pattern[at + 1] == ':') {
				size_t end = pattern.find(":]", at + 2);
				if (end != std::string::npos) {
					at = end + 1;
					continue;
				}
			}
			in_bracket = c != ']';
			continue;
		}
		if (c == '[') {
			in_bracket = true;
			// A bracket's first character, after an optional ^, is its own even when it is "]".
			if (at + 1 < pattern.size() && pattern[at + 1] == '^') {
				at++;
			}
			if (at + 1 < pattern.size() && pattern[at + 1] == ']') {
				at++;
			}
			continue;
		}
		if (c == '(' && (at + 1 >= pattern.size() || pattern[at + 1] != '?' || pattern.compare(at + 1, 3, "?P<") == 0)) {
			groups++;
		}
	}
	return groups;
}

std::string RefusingCapturingGroupsSql(const std::string &pattern_sql, const std::string &re2_sql,
                                       const std::string &message) {
	// The pattern with each escape and bracket read as one "x", in which a capturing group is an open parenthesis not
	// followed by "?", or followed by "?P<".
	const std::string plain = "array_to_string(list_transform(" + PatternTokensSql(pattern_sql) +
	                          ", lambda t: CASE WHEN length(t) > 1 THEN 'x' ELSE t END), '')";
	return "CASE WHEN regexp_matches(" + plain + ", '\\((?:$|[^?]|\\?P<)') THEN error(" +
	       sql::StringLiteral(message) + ") ELSE " + re2_sql + " END";
}

bool HasWordBoundary(const std::string &pattern) {
	bool in_bracket = false;
	for (size_t at = 0; at < pattern.size(); at++) {
		const char c = pattern[at];
		if (c == '\\' && at + 1 < pattern.size()) {
			if (!in_bracket && (pattern[at + 1] == 'b' || pattern[at + 1] == 'B')) {
				return true;
			}
			at++;
		} else if (!in_bracket && c == '[') {
			in_bracket = true;
			if (at + 1 < pattern.size() && pattern[at + 1] == '^') {
				at++;
			}
			if (at + 1 < pattern.size() && pattern[at + 1] == ']') {
				at++;
			}
		} else if (in_bracket && c == '[' && at + 1 < pattern.size() && pattern[at + 1] == ':') {
			size_t end = pattern.find(":]", at + 2);
			if (end != std::string::npos) {
				at = end + 1;
			}
		} else if (in_bracket && c == ']') {
			in_bracket = false;
		}
	}
	return false;
}

std::string GuardingWordBoundarySql(const std::string &re2_sql, const std::string &text_sql,
                                    const std::optional<std::string> &pattern_sql, const std::string &function_name) {
	const std::string non_ascii_word = "regexp_matches(regexp_replace(" + text_sql +
	                                   ", '[\\x00-\\x7F]+', '', 'g'), " + SqlTableClass('w', false) + ")";
	const std::string message =
	    "The library function " + function_name +
	    " cannot use \\b or \\B on a text holding a letter or digit outside ASCII: the engine's word boundaries "
	    "lie between ASCII word characters only, where Python's lie between all of \\w's.";
	std::string condition = non_ascii_word;
	if (pattern_sql) {
		const std::string tokens = PatternTokensSql(*pattern_sql);
		condition = "(list_contains(" + tokens + ", '\\b') OR list_contains(" + tokens + ", '\\B')) AND " +
		            non_ascii_word;
	}
	return "CASE WHEN " + condition + " THEN error(" + sql::StringLiteral(message) + ") ELSE " + re2_sql + " END";
}

std::string PythonClassesForRe2Sql(const std::string &pattern_sql) {
	// Each lambda reads only its own parameter.
	const std::string tokens = PatternTokensSql(pattern_sql);
	const std::string bracket = "array_to_string(list_transform(regexp_extract_all(t, "
	                            "'(?s)\\[:[a-z]+:\\]|\\\\.|.'), lambda u: " +
	                            SqlClassCase("u", true) + "), '')";
	return "array_to_string(list_transform(" + tokens + ", lambda t: CASE WHEN length(t) > 1 AND t[1] = '[' THEN " +
	       bracket + " ELSE " + SqlClassCase("t", false) + " END), '')";
}

std::string PythonClassesForRe2(const std::string &pattern) {
	std::string out;
	bool in_bracket = false;
	size_t at = 0;
	while (at < pattern.size()) {
		char c = pattern[at];
		if (c == '\\' && at + 1 < pattern.size()) {
			const char *items = ClassItems(pattern[at + 1], in_bracket);
			if (items != nullptr) {
				out += items;
			} else {
				out.append(pattern, at, 2);
			}
			at += 2;
			continue;
		}
		if (!in_bracket && c == '[') {
			// A bracket's first character, after an optional ^, is its own even when it is "]".
			in_bracket = true;
			out.push_back(c);
			at++;
			if (at < pattern.size() && pattern[at] == '^') {
				out.push_back('^');
				at++;
			}
			if (at < pattern.size() && pattern[at] == ']') {
				out.push_back(']');
				at++;
			}
			continue;
		}
		if (in_bracket && c == '[' && at + 1 < pattern.size() && pattern[at + 1] == ':') {
			size_t end = pattern.find(":]", at + 2);
			if (end != std::string::npos) {
				out.append(pattern, at, end + 2 - at);
				at = end + 2;
				continue;
			}
		}
		if (in_bracket && c == ']') {
			in_bracket = false;
		}
		out.push_back(c);
		at++;
	}
	return out;
}

} // namespace vesk::library_functions
