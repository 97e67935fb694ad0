/*
 * Turns parsed values and operator names into pieces of SQL text. Names and texts pass through
 * Quoted, which doubles inner quotes so they cannot end early; constants and limits are checked by
 * shape before they are written; operators, set operators and sort directions must match fixed
 * lists. Where a function returns an optional, input of no accepted form gives nullopt, and the
 * caller has to handle that. The functions share no changing state and need no order of calls.
 */
#include "common/sql_writer.hpp"

#include <cctype>

namespace vesk::sql {

namespace {

// `text` between two `quote` characters, each inner `quote` doubled.
std::string Quoted(std::string_view text, char quote) {
	std::string out(1, quote);
	for (char c : text) {
		if (c == quote) {
			out.push_back(quote);
		}
		out.push_back(c);
	}
	out.push_back(quote);
	return out;
}

} // namespace

std::string Ident(std::string_view name) {
	return Quoted(name, '"');
}

std::string QualifiedColumn(std::string_view alias, std::string_view column) {
	return Ident(alias) + "." + Ident(column);
}

std::string StringLiteral(std::string_view value) {
	return Quoted(value, '\'');
}

std::string ToLower(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

namespace {

// Empty text is refused, so a lone "-", once RenderConstant has taken off its sign, does not pass
// as an integer.
bool AllDigits(std::string_view text) {
	if (text.empty()) {
		return false;
	}
	for (char c : text) {
		if (c < '0' || c > '9') {
			return false;
		}
	}
	return true;
}

// [-]digits[.digits][(e|E)[+-]digits], with at least one digit before or after the point.
bool IsDecimalNumber(std::string_view text) {
	size_t i = 0;
	if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
		i++;
	}
	size_t int_start = i;
	while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
		i++;
	}
	size_t int_digits = i - int_start;
	size_t frac_digits = 0;
	if (i < text.size() && text[i] == '.') {
		i++;
		size_t frac_start = i;
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
			i++;
		}
		frac_digits = i - frac_start;
	}
	// Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
	if (int_digits + frac_digits == 0) {
		return false;
	}
	if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
		i++;
		if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
			i++;
		}
		size_t exp_start = i;
		while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
			i++;
		}
		if (i == exp_start) {
			return false;
		}
	}
	// Anything left over, such as the second point in "1.2.3", refuses the text.
	return i == text.size();
}

} // namespace

std::optional<std::string> RenderConstant(std::string_view text) {
	if (text == "True" || text == "true") {
		return std::string("TRUE");
	}
	if (text == "False" || text == "false") {
		return std::string("FALSE");
	}
	if (text == "null" || text == "None") {
		return std::string("NULL");
	}
	if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
		std::string value;
		std::string_view inner = text.substr(1, text.size() - 2);
		for (size_t i = 0; i < inner.size(); i++) {
			// An inner quote must come as a pair: 'it''s' is read as it's, and StringLiteral
			// doubles the quote again. A lone quote refuses the whole text.
			if (inner[i] == '\'') {
				if (i + 1 < inner.size() && inner[i + 1] == '\'') {
					i++;
				} else {
					return std::nullopt;
				}
			}
			value.push_back(inner[i]);
		}
		return StringLiteral(value);
	}
	// The sign is set aside for the digit test, and "-5" comes out as (-5). Without the
	// parentheses, a minus written directly before it would form "--", which starts an SQL
	// comment.
	std::string_view digits = text;
	bool negative = !digits.empty() && digits.front() == '-';
	if (negative) {
		digits.remove_prefix(1);
	}
	if (AllDigits(digits)) {
		std::string number(digits);
		// Integers beyond BIGINT stay exact as HUGEINT or DECIMAL.
		return negative ? "(-" + number + ")" : number;
	}
	if (IsDecimalNumber(text)) {
		std::string number(text);
		bool has_exponent = number.find_first_of("eE") != std::string::npos;
		// The cast fixes the type, so "1e5" becomes CAST('1e5' AS DOUBLE), while a plain decimal
		// keeps its digits as written.
		if (has_exponent) {
			return "CAST(" + StringLiteral(number) + " AS DOUBLE)";
		}
		return negative ? "(" + number + ")" : number;
	}
	if (text == "inf" || text == "-inf" || text == "nan" || text == "Infinity" || text == "-Infinity" ||
	    text == "NaN") {
		return "CAST(" + StringLiteral(text) + " AS DOUBLE)";
	}
	return std::nullopt;
}

std::optional<std::string> InfixOperatorSql(std::string_view op) {
	// Matching is exact and case-sensitive: "in" gives IN, but "IN" gives nullopt. The right-hand
	// text is what reaches the SQL, so "==" becomes "=".
	static const std::pair<const char *, const char *> table[] = {
	    {"=", "="},   {"==", "="},   {"!=", "<>"},   {"<>", "<>"}, {"<", "<"},   {"<=", "<="},
	    {">", ">"},   {">=", ">="},  {"+", "+"},     {"-", "-"},   {"*", "*"},   {"/", "/"},
	    {"%", "%"},   {"//", "//"},  {"**", "**"},   {"^", "^"},   {"in", "IN"}, {"not in", "NOT IN"},
	};
	for (const auto &row : table) {
		if (op == row.first) {
			return std::string(row.second);
		}
	}
	return std::nullopt;
}

// These spellings also stand in the table of InfixOperatorSql; a comparison added there must be
// added here too.
bool IsComparisonOperator(std::string_view op) {
	return op == "=" || op == "==" || op == "!=" || op == "<>" || op == "<" || op == "<=" || op == ">" ||
	       op == ">=" || op == "in" || op == "not in";
}

std::optional<std::string> SetOperatorSql(std::string_view op) {
	std::string upper;
	for (char c : op) {
		upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
	}
	// An operator left empty means a plain UNION, which removes duplicate rows.
	if (upper.empty()) {
		return std::string("UNION");
	}
	static const char *allowed[] = {"UNION",     "UNION ALL",     "INTERSECT", "INTERSECT ALL",
	                                "EXCEPT",    "EXCEPT ALL",    "UNION BY NAME", "UNION ALL BY NAME"};
	// The whole text must match, single spaces included, so "union all" passes and "union  all"
	// with two spaces does not.
	for (const char *word : allowed) {
		if (upper == word) {
			return upper;
		}
	}
	return std::nullopt;
}

std::optional<std::string> SortDirectionSql(std::string_view direction) {
	std::string lower = ToLower(direction);
	if (lower == "asc") {
		return std::string("ASC");
	}
	if (lower == "desc") {
		return std::string("DESC");
	}
	return std::nullopt;
}

std::optional<std::string> RenderCount(std::string_view text) {
	// Eighteen digits always fit in a BIGINT, whose largest value has nineteen.
	if (!AllDigits(text) || text.size() > 18) {
		return std::nullopt;
	}
	return std::string(text);
}

std::optional<std::string> RenderLimit(std::string_view text) {
	if (auto count = RenderCount(text)) {
		return count;
	}
	if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') {
		return std::nullopt;
	}
	std::string_view name = text.substr(1, text.size() - 2);
	// The name may hold only letters, digits and underscores after the fixed prefix, so no quote
	// can occur in it and the marker is written out unchanged.
	bool plain = name.rfind("__VESK_PARAM_", 0) == 0 &&
	             name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
	                 std::string_view::npos;
	if (!plain) {
		return std::nullopt;
	}
	return StringLiteral(name);
}

} // namespace vesk::sql
