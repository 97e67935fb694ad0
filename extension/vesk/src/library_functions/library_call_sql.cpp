#include "library_functions/library_call_sql.hpp"

#include "common/sql_writer.hpp"
#include "common/utf8.hpp"
#include "library_functions/python_regex.hpp"
#include "library_functions/python_time_format.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace vesk::library_functions {

namespace {

struct Placeholder {
	bool all = false; // {*:...}
	int index = -1;
	std::string kind;                 // "", "type", "int", "lambda", "named"
	std::optional<std::string> fallback; // the SQL after "="
};

bool IsAsciiAlpha(char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) {
	return c >= '0' && c <= '9';
}
bool IsIdentifierChar(char c) {
	return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_';
}

Placeholder ParsePlaceholder(std::string_view body) {
	Placeholder placeholder;
	size_t at = 0;
	if (!body.empty() && body[0] == '*') {
		placeholder.all = true;
		at = 1;
	} else {
		int index = 0;
		bool any_digit = false;
		while (at < body.size() && IsAsciiDigit(body[at])) {
			index = index * 10 + (body[at] - '0');
			any_digit = true;
			at++;
		}
		if (!any_digit) {
			throw LibraryCallError("The library template placeholder {" + std::string(body) +
			                       "} names no argument number.");
		}
		placeholder.index = index;
	}
	if (at < body.size() && body[at] == '=') {
		placeholder.fallback = std::string(body.substr(at + 1));
	} else if (at < body.size() && body[at] == ':') {
		placeholder.kind = std::string(body.substr(at + 1));
	} else if (at != body.size()) {
		throw LibraryCallError("The library template placeholder {" + std::string(body) + "} is malformed.");
	}
	return placeholder;
}

// Calls `visit(placeholder)` for each placeholder and `literal(text)` for the text between them.
template <class Literal, class Visit>
void WalkTemplate(const std::string &sql_template, Literal literal, Visit visit) {
	size_t at = 0;
	while (at < sql_template.size()) {
		size_t open = sql_template.find('{', at);
		if (open == std::string::npos) {
			literal(std::string_view(sql_template).substr(at));
			return;
		}
		size_t close = sql_template.find('}', open);
		if (close == std::string::npos) {
			throw LibraryCallError("The library template \"" + sql_template + "\" has an unclosed placeholder.");
		}
		literal(std::string_view(sql_template).substr(at, open - at));
		visit(ParsePlaceholder(std::string_view(sql_template).substr(open + 1, close - open - 1)));
		at = close + 1;
	}
}

std::string Describe(const LibraryFunction &function) {
	return "The library function " + function.name;
}

const LibraryCallArgument &ArgumentAt(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments,
                                      int index) {
	if (index < 0 || static_cast<size_t>(index) >= arguments.size()) {
		throw LibraryCallError(Describe(function) + " needs an argument " + std::to_string(index + 1) +
		                       ", but the call gives " + std::to_string(arguments.size()) + ".");
	}
	return arguments[static_cast<size_t>(index)];
}

const std::string &TextConstant(const LibraryFunction &function, const LibraryCallArgument &argument, int index,
                                const char *what) {
	if (!argument.text) {
		throw LibraryCallError(Describe(function) + " takes " + what + " as its argument " +
		                       std::to_string(index + 1) + ", which must be a text constant.");
	}
	return *argument.text;
}

std::string TypeName(const LibraryFunction &function, const LibraryCallArgument &argument, int index) {
	const std::string &text = TextConstant(function, argument, index, "an SQL type name");
	bool well_formed = !text.empty();
	size_t open = text.find('(');
	for (size_t i = 0; i < text.size() && well_formed; i++) {
		char c = text[i];
		if (open == std::string::npos || i < open) {
			well_formed = IsIdentifierChar(c) || c == ' ' || c == ',';
		} else if (i == open || i + 1 == text.size()) {
			well_formed = i == open ? c == '(' : c == ')';
		} else {
			well_formed = IsAsciiDigit(c) || c == ' ' || c == ',';
		}
	}
	if (well_formed && open != std::string::npos) {
		well_formed = open > 0 && text.size() >= open + 2 && text.back() == ')';
	}
	if (!well_formed) {
		throw LibraryCallError(Describe(function) + " refuses the type name \"" + text +
		                       "\": a type name holds letters, digits, blanks, underscores and commas, and may end "
		                       "with a parenthesised list of numbers.");
	}
	std::string upper;
	for (char c : text) {
		upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
	}
	return upper;
}

std::string IntegerConstant(const LibraryFunction &function, const LibraryCallArgument &argument, int index) {
	const std::string *digits = argument.number ? &*argument.number : nullptr;
	bool integral = digits != nullptr && !digits->empty();
	if (integral) {
		size_t start = (*digits)[0] == '-' ? 1 : 0;
		integral = digits->size() > start;
		for (size_t i = start; i < digits->size() && integral; i++) {
			integral = IsAsciiDigit((*digits)[i]);
		}
	}
	if (!integral) {
		throw LibraryCallError(Describe(function) + " takes an integer constant as its argument " +
		                       std::to_string(index + 1) + ".");
	}
	return *digits;
}

// Whether `value` is of a type DuckDB casts to an integer type exactly (refusing only a value out of range), by the
// name typeof gives it; "NULL" is the type of a NULL constant. DuckDB folds the test when it binds the query.
std::string IsWholeNumberType(const std::string &value) {
	return "regexp_full_match(typeof(" + value +
	       "), 'U?(TINYINT|SMALLINT|INTEGER|BIGINT|HUGEINT)|DECIMAL\\([0-9]+,0\\)|\"NULL\"')";
}

std::string IsFractionalNumberType(const std::string &value) {
	return "regexp_full_match(typeof(" + value + "), 'FLOAT|DOUBLE|DECIMAL\\(.*')";
}

// An SQL expression that stops the query with `message_head`, then the SQL text `detail`, then `message_tail`.
std::string RefusalSql(const std::string &message_head, const std::string &detail, const std::string &message_tail) {
	return "error(" + sql::StringLiteral(message_head) + " || " + detail + " || " + sql::StringLiteral(message_tail) +
	       ")";
}

std::string ArgumentNumber(int index) {
	return "argument " + std::to_string(index + 1);
}

// The digits of a numeric constant that is a whole number within DuckDB's INTEGER; a refusal for any other number.
std::string Int32Constant(const LibraryFunction &function, const std::string &digits, int index) {
	size_t start = !digits.empty() && digits[0] == '-' ? 1 : 0;
	bool whole = digits.size() > start && digits.size() - start <= 10;
	for (size_t i = start; i < digits.size() && whole; i++) {
		whole = IsAsciiDigit(digits[i]);
	}
	if (whole) {
		int64_t value = std::stoll(digits);
		whole = value >= INT32_MIN && value <= INT32_MAX;
	}
	if (!whole) {
		throw LibraryCallError(Describe(function) + " takes a whole number from -2147483648 to 2147483647 as its " +
		                       ArgumentNumber(index) + ", but the call gives " + digits + ".");
	}
	return digits;
}

std::string Int32Argument(const LibraryFunction &function, const LibraryCallArgument &argument, int index) {
	if (argument.number) {
		return Int32Constant(function, *argument.number, index);
	}
	std::string value = "(" + argument.sql + ")";
	return "(CASE WHEN " + IsWholeNumberType(value) + " THEN CAST(" + value + " AS INTEGER) ELSE " +
	       RefusalSql(Describe(function) + " takes a whole number as its " + ArgumentNumber(index) +
	                      ", not a value of type ",
	                  "typeof(" + value + ")",
	                  "; convert it first, for example with cast(value, \"INTEGER\").") +
	       " END)";
}

std::string Int32ConstantArgument(const LibraryFunction &function, const LibraryCallArgument &argument, int index) {
	if (argument.number) {
		return Int32Constant(function, *argument.number, index);
	}
	if (argument.text) {
		return argument.sql;
	}
	throw LibraryCallError(Describe(function) + " takes a whole-number constant (such as 1) as its " +
	                       ArgumentNumber(index) +
	                       ": DuckDB reads it once, when it compiles the query, so a member or a computed value "
	                       "cannot give it.");
}

// {N:interval:F:S}: a whole count goes to F; a count with a fraction to S, or is refused when S is empty.
std::string IntervalArgument(const LibraryFunction &function, const LibraryCallArgument &argument, int index,
                             const std::string &kind) {
	constexpr size_t kPrefix = sizeof("interval:") - 1;
	size_t function_end = kind.find(':', kPrefix);
	std::string fraction_sql = function_end == std::string::npos ? "" : kind.substr(function_end + 1);
	size_t mark = fraction_sql.find('?');
	if (function_end == std::string::npos || (!fraction_sql.empty() && mark == std::string::npos)) {
		throw LibraryCallError(Describe(function) + " has a template with an unknown placeholder kind.");
	}
	std::string whole_function = kind.substr(kPrefix, function_end - kPrefix);
	if (argument.number && argument.number->find_first_not_of("-0123456789") == std::string::npos) {
		return whole_function + "(" + *argument.number + ")";
	}
	std::string value = "(" + argument.sql + ")";
	std::string whole = whole_function + "(CAST(" + value + " AS BIGINT))";
	std::string fraction;
	if (fraction_sql.empty()) {
		fraction = "(CASE WHEN " + value + " = trunc(" + value + ") THEN " + whole + " ELSE " +
		           RefusalSql(Describe(function) + " takes a whole number as its " + ArgumentNumber(index) +
		                          " (an interval holds no finer step), not ",
		                      "CAST(" + value + " AS VARCHAR)", "; round it first, for example with round(value, 0).") +
		           " END)";
	} else {
		fraction = fraction_sql.substr(0, mark) + "CAST(" + value + " AS DOUBLE)" + fraction_sql.substr(mark + 1);
	}
	return "(CASE WHEN " + IsWholeNumberType(value) + " THEN " + whole + " WHEN " + IsFractionalNumberType(value) +
	       " THEN " + fraction + " ELSE " +
	       RefusalSql(Describe(function) + " takes a number as its " + ArgumentNumber(index) +
	                      ", not a value of type ",
	                  "typeof(" + value + ")", ".") +
	       " END)";
}

// A lambda over its own parameters: "p -> body", "(p, q) -> body" or "lambda p, q: body". The body may use the
// parameters, their fields (p.name), numbers, text literals, operators, brackets and a few keywords; nothing else,
// so it can neither call functions nor reach tables.
std::string Lambda(const LibraryFunction &function, const LibraryCallArgument &argument, int index) {
	const std::string &text = TextConstant(function, argument, index, "a lambda");
	auto refuse = [&](const std::string &why) -> LibraryCallError {
		return LibraryCallError(Describe(function) + " refuses the lambda \"" + text + "\": " + why + ".");
	};
	std::string_view rest(text);
	auto skip_blanks = [&]() {
		while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
			rest.remove_prefix(1);
		}
	};
	auto read_word = [&]() {
		size_t n = 0;
		while (n < rest.size() && IsIdentifierChar(rest[n])) {
			n++;
		}
		std::string word(rest.substr(0, n));
		rest.remove_prefix(n);
		return word;
	};
	std::vector<std::string> parameters;
	auto read_parameters = [&](char closing) {
		while (true) {
			skip_blanks();
			if (rest.empty() || !IsAsciiAlpha(rest.front())) {
				throw refuse("its parameters must be plain names");
			}
			parameters.push_back(read_word());
			skip_blanks();
			if (!rest.empty() && rest.front() == ',') {
				rest.remove_prefix(1);
				continue;
			}
			if (closing != 0) {
				if (rest.empty() || rest.front() != closing) {
					throw refuse("its parameter list is not closed");
				}
				rest.remove_prefix(1);
			}
			return;
		}
	};
	skip_blanks();
	if (rest.substr(0, 7) == "lambda " || rest.substr(0, 7) == "lambda\t") {
		rest.remove_prefix(7);
		read_parameters(':');
	} else {
		bool parenthesised = !rest.empty() && rest.front() == '(';
		if (parenthesised) {
			rest.remove_prefix(1);
		}
		read_parameters(parenthesised ? ')' : 0);
		skip_blanks();
		if (rest.substr(0, 2) != "->") {
			throw refuse("it must start with its parameters and \"->\"");
		}
		rest.remove_prefix(2);
	}
	static const char *const kKeywords[] = {"AND", "OR", "NOT", "IS", "NULL", "TRUE", "FALSE", "IN",
	                                        "BETWEEN", "LIKE", "ILIKE", "CASE", "WHEN", "THEN", "ELSE", "END"};
	// Before these a bracket only groups; before any other word (a parameter, a field after a dot, LIKE, IS) DuckDB
	// reads "word(" as a call of the function of that name, whatever the lambda binds the name to.
	static const char *const kGroupingKeywords[] = {"AND", "OR", "NOT", "IN", "BETWEEN", "CASE", "WHEN", "THEN", "ELSE"};
	auto opens_bracket = [&]() {
		size_t next = 0;
		while (next < rest.size() && std::isspace(static_cast<unsigned char>(rest[next]))) {
			next++;
		}
		return next < rest.size() && rest[next] == '(';
	};
	std::string body;
	int depth = 0;
	bool after_dot = false;
	skip_blanks();
	if (rest.empty()) {
		throw refuse("its body is empty");
	}
	while (!rest.empty()) {
		char c = rest.front();
		if (std::isspace(static_cast<unsigned char>(c))) {
			body.push_back(' ');
			skip_blanks();
			continue;
		}
		if (IsAsciiAlpha(c) || c == '_') {
			std::string word = read_word();
			std::string upper;
			for (char w : word) {
				upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(w))));
			}
			bool allowed = after_dot;
			for (const std::string &parameter : parameters) {
				allowed = allowed || parameter == word;
			}
			for (const char *keyword : kKeywords) {
				allowed = allowed || upper == keyword;
			}
			if (!allowed) {
				throw refuse("\"" + word + "\" is neither one of its parameters nor an operator word");
			}
			if (opens_bracket()) {
				bool groups = !after_dot;
				if (groups) {
					groups = false;
					for (const char *keyword : kGroupingKeywords) {
						groups = groups || upper == keyword;
					}
				}
				if (!groups) {
					throw refuse("\"" + word + "(\" would call a function, and it may not call any");
				}
			}
			body += after_dot ? sql::Ident(word) : word;
			after_dot = false;
			continue;
		}
		after_dot = false;
		if (IsAsciiDigit(c)) {
			while (!rest.empty() && (IsAsciiDigit(rest.front()) || rest.front() == '.')) {
				body.push_back(rest.front());
				rest.remove_prefix(1);
			}
			continue;
		}
		if (c == '\'') {
			body.push_back('\'');
			rest.remove_prefix(1);
			while (true) {
				if (rest.empty()) {
					throw refuse("a text literal in it is not closed");
				}
				char s = rest.front();
				rest.remove_prefix(1);
				body.push_back(s);
				if (s == '\'') {
					if (!rest.empty() && rest.front() == '\'') {
						body.push_back('\'');
						rest.remove_prefix(1);
						continue;
					}
					break;
				}
			}
			continue;
		}
		if (rest.substr(0, 2) == "--" || rest.substr(0, 2) == "/*") {
			throw refuse("comments are not allowed in it");
		}
		if (c == '(' || c == '[') {
			depth++;
		} else if (c == ')' || c == ']') {
			if (--depth < 0) {
				throw refuse("its brackets do not balance");
			}
		} else if (c == '.') {
			after_dot = true;
		} else if (std::string_view("+-*/%<>=!|&~^,").find(c) == std::string_view::npos) {
			throw refuse("the character '" + std::string(CharacterAt(rest, 0)) + "' is not allowed in it");
		}
		body.push_back(c);
		rest.remove_prefix(1);
	}
	if (depth != 0) {
		throw refuse("its brackets do not balance");
	}
	std::string out = "lambda ";
	for (size_t i = 0; i < parameters.size(); i++) {
		out += (i > 0 ? ", " : "") + parameters[i];
	}
	return out + ": " + body;
}

// DuckDB's round of a whole number to tens, hundreds, ... adds half the step before dividing, in the value's own type,
// so a value near the type's bounds wraps round to a wrong number. Here the remainder after the step is rounded on its
// own and added back: the sum overflows only when the rounded value itself does not fit, which the same rounding done
// exactly in HUGEINT tells, and is refused in words there. The outer round(..., 0) gives a decimal the scale 0
// DuckDB's own round gives it; a float keeps its value. A step beyond
// 64 bits is built in the value's own type (a literal that large is a HUGEINT, and would turn a BIGINT result into
// one): a whole number smaller than the step rounds to 0, or to the step, refused where the type cannot hold it. A
// float takes DuckDB's round there. A step beyond HUGEINT's range rounds every whole number to 0. With digits that
// are no constant, a whole number is rounded the same way to a step built in its own type from factors that are 1
// wherever the step would not fit the type (DuckDB computes every factor for every row); a value smaller than the
// step rounds to 0 or to the step, and a result outside the type is refused in words.
std::string RoundOverflowRefusal(const LibraryFunction &function, const std::string &value, const std::string &digits) {
	return RefusalSql(Describe(function) + " cannot round ",
	                  "CAST(" + value + " AS VARCHAR) || ' to ' || CAST(" + digits + " AS VARCHAR) || ' digits in its type ' || typeof(" + value + ")",
	                  " without overflowing; cast the value to a wider type first, for example with cast(value, "
	                  "\"HUGEINT\").");
}

// The largest value of the whole-number type of `value`, as a HUGEINT (UHUGEINT's is capped at HUGEINT's).
std::string WholeTypeMaximum(const std::string &value) {
	return "(CASE typeof(" + value + ") WHEN 'TINYINT' THEN CAST(127 AS HUGEINT) WHEN 'SMALLINT' THEN 32767 WHEN "
	       "'INTEGER' THEN 2147483647 WHEN 'BIGINT' THEN 9223372036854775807 WHEN 'UTINYINT' THEN 255 WHEN "
	       "'USMALLINT' THEN 65535 WHEN 'UINTEGER' THEN 4294967295 WHEN 'UBIGINT' THEN 18446744073709551615 ELSE "
	       "170141183460469231731687303715884105727 END)";
}

std::string RoundToStep(const std::string &value, const std::string &step) {
	const std::string rest = "(" + value + " % " + step + ")";
	return "(" + value + " - " + rest + ") + (CASE WHEN abs(" + rest + ") >= " + step + " - abs(" + rest +
	       ") THEN sign(" + rest + ") * " + step + " ELSE 0 END)";
}

// `value` rounded to `own_step` (a step in the value's own type), refused in words where a whole number's result,
// rounded exactly in HUGEINT to `step` (a HUGEINT), lies outside the type: the sum in the type would overflow there.
std::string RoundToStepInType(const std::string &value, const std::string &whole_type, const std::string &step,
                              const std::string &own_step, const std::string &refusal) {
	const std::string exact = RoundToStep("TRY_CAST(" + value + " AS HUGEINT)", step);
	const std::string largest = WholeTypeMaximum(value);
	const std::string smallest = "(CASE WHEN starts_with(typeof(" + value + "), 'U') THEN 0 ELSE -" + largest +
	                             " - 1 END)";
	return "(CASE WHEN " + whole_type + " AND (" + exact + " > " + largest + " OR " + exact + " < " + smallest +
	       ") THEN " + refusal + " ELSE " + RoundToStep(value, own_step) + " END)";
}

std::string RoundCall(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments) {
	const std::string value = "(" + ArgumentAt(function, arguments, 0).sql + ")";
	const LibraryCallArgument &digits_argument = ArgumentAt(function, arguments, 1);
	const std::string whole_type = "regexp_full_match(typeof(" + value + "), 'U?(TINYINT|SMALLINT|INTEGER|BIGINT|HUGEINT)')";
	if (digits_argument.number) {
		const std::string digits = Int32Constant(function, *digits_argument.number, 1);
		const int64_t places = std::stoll(digits);
		if (places >= 0) {
			return "round(" + value + ", " + digits + ")";
		}
		if (-places > 38) {
			return "round(CASE WHEN " + whole_type + " THEN " + value + " - " + value + " ELSE round(" + value + ", " +
			       digits + ") END, 0)";
		}
		const std::string step = "1" + std::string(static_cast<size_t>(-places), '0');
		const std::string refusal = RoundOverflowRefusal(function, value, digits);
		if (-places < 19) {
			return "round(" + RoundToStepInType(value, whole_type, step, step, refusal) + ", 0)";
		}
		// Each factor is 1 in a type too narrow for the step: DuckDB computes an expression used twice for every row,
		// whichever branch the row takes.
		const std::string step_holds = "typeof(" + value + ") IN ('UBIGINT', 'HUGEINT', 'UHUGEINT')";
		std::string own_step = "((" + value + " - " + value + ") + 1)";
		for (int64_t left = -places; left > 0; left -= 9) {
			own_step += " * (CASE WHEN " + step_holds + " THEN 1" +
			            std::string(static_cast<size_t>(std::min<int64_t>(left, 9)), '0') + " ELSE 1 END)";
		}
		own_step = "(" + own_step + ")";
		const std::string magnitude = "abs(CAST(" + value + " AS HUGEINT))";
		return "round(CASE WHEN NOT " + whole_type + " THEN round(" + value + ", " + digits + ") WHEN " + magnitude +
		       " < CAST('" + step + "' AS HUGEINT) THEN (" + value + " - " + value + ") + (CASE WHEN 2 * " + magnitude +
		       " < CAST('" + step + "' AS HUGEINT) THEN 0 WHEN " + step_holds + " THEN sign(" + value + ") * " +
		       own_step + " ELSE " + refusal + " END) ELSE " +
		       RoundToStepInType(value, whole_type, "CAST('" + step + "' AS HUGEINT)", own_step, refusal) + " END, 0)";
	}
	const std::string digits = "(" + Int32Argument(function, digits_argument, 1) + ")";
	const std::string native = "round(" + value + ", " + digits + ")";
	const std::string places = "(-" + digits + ")";
	// TRY_CAST: a float's branch is never taken, but DuckDB may compute the expressions it shares for every row.
	const std::string whole = "TRY_CAST(" + value + " AS HUGEINT)";
	const std::string magnitude = "abs(" + whole + ")";
	const std::string step = "CAST('1' || repeat('0', greatest(least(" + places + ", 38), 0)) AS HUGEINT)";
	const std::string largest = WholeTypeMaximum(value);
	const std::string step_holds = "(" + step + " <= " + largest + ")";
	std::string own_step = "((" + value + " - " + value + ") + 1)";
	for (int chunk = 0; chunk * 9 < 38; chunk++) {
		own_step += " * (CASE WHEN " + step_holds + " THEN CAST(pow(10, least(greatest(" + places + " - " +
		            std::to_string(chunk * 9) + ", 0), 9)) AS INTEGER) ELSE 1 END)";
	}
	own_step = "(" + own_step + ")";
	const std::string refusal = RoundOverflowRefusal(function, value, digits);
	return "(CASE WHEN NOT " + whole_type + " OR " + digits + " IS NULL OR " + digits + " >= 0 THEN " + native +
	       " WHEN " + places + " > 38 THEN " + value + " - " + value + " WHEN " + magnitude + " < " + step + " THEN (" +
	       value + " - " + value + ") + (CASE WHEN 2 * " + magnitude + " < " + step + " THEN 0 WHEN " + step_holds +
	       " THEN sign(" + value + ") * " + own_step + " ELSE " + refusal + " END) ELSE " +
	       RoundToStepInType(value, whole_type, step, own_step, refusal) + " END)";
}

std::string NamedPairs(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments) {
	if (arguments.size() % 2 != 0) {
		throw LibraryCallError(Describe(function) + " takes names and values in pairs, but the call gives " +
		                       std::to_string(arguments.size()) + " arguments.");
	}
	std::string out;
	for (size_t i = 0; i < arguments.size(); i += 2) {
		const std::string &name = TextConstant(function, arguments[i], static_cast<int>(i), "a name");
		out += (i > 0 ? ", " : "") + sql::Ident(name) + " := " + arguments[i + 1].sql;
	}
	return out;
}

void CheckArity(const LibraryFunction &function, size_t count) {
	bool too_few = count < static_cast<size_t>(function.min_arity);
	bool too_many = function.max_arity >= 0 && count > static_cast<size_t>(function.max_arity);
	if (!too_few && !too_many) {
		return;
	}
	std::string expected;
	if (function.max_arity < 0) {
		expected = "at least " + std::to_string(function.min_arity);
	} else if (function.min_arity == function.max_arity) {
		expected = std::to_string(function.min_arity);
	} else {
		expected = "from " + std::to_string(function.min_arity) + " to " + std::to_string(function.max_arity);
	}
	throw LibraryCallError(Describe(function) + " takes " + expected + " arguments, but the call gives " +
	                       std::to_string(count) + ".");
}

// Why a function refuses a capturing group, or empty when it takes any: re.split returns the groups' texts among the
// parts, and re.findall returns tuples of them for two or more groups.
std::string GroupRefusal(const LibraryFunction &function, int groups) {
	const std::string start = "The library function " + function.name + " cannot use ";
	if (function.name == "regexp_split_to_array" && groups > 0) {
		return start + "a capturing group, whose text it would have to return among the parts as Python's re.split "
		               "does: write the group as a non-capturing one, (?:...).";
	}
	if (function.name == "regex_findall" && groups > 1) {
		return start + "two or more capturing groups, for which Python's re.findall returns tuples: keep one group "
		               "and write the others as non-capturing ones, (?:...).";
	}
	return "";
}

// A pattern in Python's syntax for RE2, its text being argument 0 of the call: a pattern with \b or \B refuses a text
// holding a letter or digit outside ASCII, and a function that cannot return the texts of capturing groups as
// Python does refuses them. A pattern that is not a constant is refused any capturing group by such a function.
std::string PythonRegexArgument(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments,
                                const LibraryCallArgument &pattern) {
	const std::string text_sql = "(" + ArgumentAt(function, arguments, 0).sql + ")";
	if (pattern.text) {
		const std::string refusal = GroupRefusal(function, CountCapturingGroups(*pattern.text));
		if (!refusal.empty()) {
			throw LibraryCallError(refusal);
		}
		const std::string re2 = sql::StringLiteral(PythonClassesForRe2(*pattern.text));
		return HasWordBoundary(*pattern.text) ? GuardingWordBoundarySql(re2, text_sql, std::nullopt, function.name)
		                                      : re2;
	}
	const std::string pattern_sql = "(" + pattern.sql + ")";
	std::string re2 = PythonClassesForRe2Sql(pattern_sql);
	const std::string refusal =
	    function.name == "regex_findall"
	        ? "The library function regex_findall cannot use a capturing group in a pattern that is not a constant: "
	          "write the group as a non-capturing one, (?:...), or give the pattern as a constant (Python's re.findall "
	          "then returns the texts of its one group)."
	        : GroupRefusal(function, 1);
	if (!refusal.empty()) {
		re2 = RefusingCapturingGroupsSql(pattern_sql, re2, refusal);
	}
	return GuardingWordBoundarySql(re2, text_sql, pattern_sql, function.name);
}

// re.findall: the whole matches of a pattern without capturing groups, the texts of its group for a pattern with one.
// The matches are those of "(.*?)(pattern)" (or "(.*?)(?:pattern)" around a pattern's own group), read as
// regexp_split_to_array reads them (regex_rows.cpp): DuckDB's own list of a pattern's matches repeats some empty
// ones (of \b, \B, $). An empty match of the pattern at the end of a longer match of the whole is found again on its
// own, and dropped.
std::string PythonFindall(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments) {
	const LibraryCallArgument &pattern = ArgumentAt(function, arguments, 1);
	const std::string text = "(" + ArgumentAt(function, arguments, 0).sql + ")";
	const bool own_group = pattern.text && CountCapturingGroups(*pattern.text) == 1;
	const std::string searched = std::string("'(?s)(.*?)(") + (own_group ? "?:" : "") + "' || " +
	                             PythonRegexArgument(function, arguments, pattern) + " || ')'";
	auto group = [&](int number) {
		return "regexp_extract_all(" + text + ", " + searched + ", " + std::to_string(number) + ")";
	};
	const std::string matches = group(0);
	const std::string before = group(1);
	const std::string repeated = "(i > 1 AND " + matches + "[i] = '' AND " + matches + "[i - 1] <> '' AND length(" +
	                             matches + "[i - 1]) = length(" + before + "[i - 1]))";
	// A group that takes no part in a match is the empty text, as in Python.
	const std::string found = "list_transform(" + group(2) + ", lambda v: coalesce(v, ''))";
	return "CASE WHEN " + matches + " IS NULL THEN NULL WHEN list_bool_or(list_transform(" + matches +
	       ", lambda f: f = '')) THEN list_transform(list_filter(range(1, len(" + matches + ") + 1), lambda i: NOT " +
	       repeated + "), lambda i: coalesce(" + group(2) + "[i], '')) ELSE " + found + " END";
}

// strftime or strptime of argument 0 by the format of argument 1, with Python's directives when the format is a
// constant; DuckDB itself refuses a format that is not.
std::string PythonTimeCall(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments,
                           bool format_value) {
	const LibraryCallArgument &value = ArgumentAt(function, arguments, 0);
	const LibraryCallArgument &format = ArgumentAt(function, arguments, 1);
	if (!format.text) {
		return std::string(format_value ? "strftime(" : "strptime(") + value.sql + ", " + format.sql + ")";
	}
	return format_value ? PythonStrftimeSql(value.sql, *format.text) : PythonStrptimeSql(value.sql, *format.text);
}

} // namespace

std::string RenderLibraryCall(const LibraryFunction &function, const std::vector<LibraryCallArgument> &arguments) {
	CheckArity(function, arguments.size());
	if (function.sql_template.empty()) {
		std::string out = function.sql_function + "(";
		for (size_t i = 0; i < arguments.size(); i++) {
			out += (i > 0 ? ", " : "") + arguments[i].sql;
		}
		return out + ")";
	}
	std::string out;
	WalkTemplate(
	    function.sql_template, [&](std::string_view text) { out += text; },
	    [&](const Placeholder &placeholder) {
		    if (placeholder.all) {
			    if (placeholder.kind == "named") {
				    out += NamedPairs(function, arguments);
			    } else if (placeholder.kind == "round") {
				    out += RoundCall(function, arguments);
			    } else if (placeholder.kind == "python_findall") {
				    out += PythonFindall(function, arguments);
			    } else if (placeholder.kind == "python_strftime" || placeholder.kind == "python_strptime") {
				    out += PythonTimeCall(function, arguments, placeholder.kind == "python_strftime");
			    } else {
				    throw LibraryCallError(Describe(function) + " has a template with an unknown placeholder kind.");
			    }
			    return;
		    }
		    if (placeholder.fallback && static_cast<size_t>(placeholder.index) >= arguments.size()) {
			    out += *placeholder.fallback;
			    return;
		    }
		    const LibraryCallArgument &argument = ArgumentAt(function, arguments, placeholder.index);
		    if (placeholder.kind.empty()) {
			    out += argument.sql;
		    } else if (placeholder.kind == "type") {
			    out += TypeName(function, argument, placeholder.index);
		    } else if (placeholder.kind == "int") {
			    out += IntegerConstant(function, argument, placeholder.index);
		    } else if (placeholder.kind == "lambda") {
			    out += Lambda(function, argument, placeholder.index);
		    } else if (placeholder.kind == "int32") {
			    out += Int32Argument(function, argument, placeholder.index);
		    } else if (placeholder.kind == "int32_constant") {
			    out += Int32ConstantArgument(function, argument, placeholder.index);
		    } else if (placeholder.kind == "python_regex") {
			    out += PythonRegexArgument(function, arguments, argument);
		    } else if (placeholder.kind.rfind("interval:", 0) == 0) {
			    out += IntervalArgument(function, argument, placeholder.index, placeholder.kind);
		    } else {
			    throw LibraryCallError(Describe(function) + " has a template with an unknown placeholder kind.");
		    }
	    });
	return out;
}

std::vector<int> TemplatePlaceholderIndexes(const std::string &sql_template) {
	std::vector<int> indexes;
	WalkTemplate(
	    sql_template, [](std::string_view) {},
	    [&](const Placeholder &placeholder) {
		    if (!placeholder.all) {
			    indexes.push_back(placeholder.index);
		    }
	    });
	return indexes;
}

} // namespace vesk::library_functions
