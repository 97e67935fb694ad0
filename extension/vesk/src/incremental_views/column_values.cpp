/*
 * Brings column values that arrive as text into one spelling per kind, so that equal values
 * compare equal as strings, and refuses those their column cannot hold. ColumnOfType derives a
 * column's kind and integer range from its SQL type; CheckedValue then uses both. Normalise never
 * fails: text it cannot read comes back trimmed, and CheckedValue turns that into a ViewError.
 */
#include "incremental_views/column_values.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vesk::incremental_views {
namespace {

// Both bounds are inclusive.
struct IntegerType {
	const char *name;
	int64_t least;
	int64_t most;
};

// The integer types a column may have, with the values each holds (UBIGINT and HUGEINT are kept as text).
const std::vector<IntegerType> &IntegerTypes() {
	static const std::vector<IntegerType> types {
	    {"tinyint", -128, 127},
	    {"int1", -128, 127},
	    {"smallint", -32768, 32767},
	    {"int2", -32768, 32767},
	    {"short", -32768, 32767},
	    {"integer", INT32_MIN, INT32_MAX},
	    {"int", INT32_MIN, INT32_MAX},
	    {"int4", INT32_MIN, INT32_MAX},
	    {"signed", INT32_MIN, INT32_MAX},
	    {"bigint", INT64_MIN, INT64_MAX},
	    {"int8", INT64_MIN, INT64_MAX},
	    {"long", INT64_MIN, INT64_MAX},
	    {"utinyint", 0, 255},
	    {"usmallint", 0, 65535},
	    {"uinteger", 0, UINT32_MAX},
	};
	return types;
}

// Drops the parameters and everything after them: "DECIMAL (18,3)" becomes "decimal", the second
// Trim removing the blank before the bracket. Without a bracket, find gives npos and substr keeps
// the whole name.
std::string BaseType(const std::string &sql_type) {
	std::string base = Lower(Trim(sql_type));
	return Trim(base.substr(0, base.find('(')));
}

std::string Refusal(const std::string &text, const Column &column, const std::string &owner, const std::string &why) {
	std::string shown = text;
	if (text.size() > 60) {
		shown = std::string(Utf8Prefix(text, 60)) + "... (" + std::to_string(text.size()) + " bytes)";
	}
	std::string type = column.type.empty() ? "" : ", which is " + column.type;
	return "The value '" + shown + "' for column '" + column.name + "' of " + owner + type + ", " + why +
	       "; the row was not propagated.";
}

} // namespace

std::string Lower(std::string text) {
	// The unsigned char parameter matters: tolower is undefined for the negative values that bytes
	// above 127 take where char is signed.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
	return text;
}

std::string Trim(const std::string &text) {
	std::size_t begin = text.find_first_not_of(" \t\r\n");
	if (begin == std::string::npos) {
		return "";
	}
	std::size_t end = text.find_last_not_of(" \t\r\n");
	return text.substr(begin, end - begin + 1);
}

std::optional<double> ParseNumber(const std::string &text) {
	std::string trimmed = Trim(text);
	if (trimmed.empty()) {
		return std::nullopt;
	}
	char *end = nullptr;
	// strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
	// refuse a good number.
	errno = 0;
	double value = std::strtod(trimmed.c_str(), &end);
	// The whole text must be consumed, so "12abc" is no number, and "1e999" fails by ERANGE. The
	// spellings "inf" and "nan" do parse.
	if (end != trimmed.c_str() + trimmed.size() || errno == ERANGE) {
		return std::nullopt;
	}
	return value;
}

// Matches whole base names only; a type found in no list, such as "date" or "hugeint", is Text and
// its values are kept exactly as given.
ValueKind KindOfSqlType(const std::string &sql_type) {
	std::string base = BaseType(sql_type);
	static const std::vector<std::string> floats {"double", "decimal", "numeric", "float8", "double precision"};
	static const std::vector<std::string> singles {"float", "real", "float4"};
	static const std::vector<std::string> timestamps {"timestamp", "datetime", "time", "timestamp_s",
	                                                   "timestamp_ms", "timestamp_ns", "timestamp with time zone",
	                                                   "timestamptz", "time with time zone", "timetz"};
	if (std::find(singles.begin(), singles.end(), base) != singles.end()) {
		return ValueKind::Single;
	}
	if (std::find(timestamps.begin(), timestamps.end(), base) != timestamps.end()) {
		return ValueKind::Timestamp;
	}
	for (auto &type : IntegerTypes()) {
		if (base == type.name) {
			return ValueKind::Integer;
		}
	}
	if (std::find(floats.begin(), floats.end(), base) != floats.end()) {
		return ValueKind::Float;
	}
	if (base == "boolean" || base == "bool" || base == "logical") {
		return ValueKind::Boolean;
	}
	return ValueKind::Text;
}

Column ColumnOfType(const std::string &name, const std::string &sql_type) {
	Column column;
	column.name = name;
	column.kind = KindOfSqlType(sql_type);
	column.type = sql_type;
	std::string base = BaseType(sql_type);
	// Only integer types set a range; other kinds keep the defaults of Column.
	for (auto &type : IntegerTypes()) {
		if (base == type.name) {
			column.least = type.least;
			column.most = type.most;
		}
	}
	return column;
}

std::string Normalise(const std::string &text, ValueKind kind) {
	if (kind == ValueKind::Text) {
		return text;
	}
	std::string trimmed = Trim(text);
	if (kind == ValueKind::Boolean) {
		std::string key = Lower(trimmed);
		if (key == "true" || key == "t" || key == "1" || key == "yes" || key == "y") {
			return "true";
		}
		if (key == "false" || key == "f" || key == "0" || key == "no" || key == "n") {
			return "false";
		}
		return trimmed;
	}
	if (kind == ValueKind::Timestamp) {
		// Python writes "2024-01-02 03:04:05.120000", DuckDB's cast "2024-01-02 03:04:05.12", ISO text a "T".
		if (trimmed.size() > 10 && trimmed[10] == 'T') {
			trimmed[10] = ' ';
		}
		// Trailing zeros of the fraction go, and the dot too when no digit remains. In "2024-01-02
		// 03:04:05.120000" the dot is at 19, end is 26 and last is 22, so four zeros are erased.
		// The scan stops at the first non-digit, so "05.000+00" becomes "05+00" with its offset
		// kept.
		std::size_t dot = trimmed.find('.');
		if (dot != std::string::npos) {
			std::size_t end = dot + 1;
			while (end < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[end]))) {
				end++;
			}
			std::size_t last = end;
			while (last > dot + 1 && trimmed[last - 1] == '0') {
				last--;
			}
			trimmed.erase(last == dot + 1 ? dot : last, end - (last == dot + 1 ? dot : last));
		}
		return trimmed;
	}
	auto number = ParseNumber(trimmed);
	if (!number) {
		return trimmed;
	}
	if (kind == ValueKind::Single) {
		// A single-precision value reads back in Python as its exact double: compare at single precision.
		char buffer[32];
		// Nine significant digits tell any two floats apart: "0.1" and "0.10000000149011612" both
		// become "0.100000001".
		std::snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(static_cast<float>(*number)));
		return buffer;
	}
	if (kind == ValueKind::Integer) {
		char *end = nullptr;
		errno = 0;
		// Read as an integer first, because a double cannot hold every whole number above 2^53.
		// This also turns "+7" and "007" into "7".
		long long whole = std::strtoll(trimmed.c_str(), &end, 10);
		if (end == trimmed.c_str() + trimmed.size() && errno == 0) {
			return std::to_string(whole);
		}
		// Whole numbers in another notation, such as "5.0" or "1e3", become "5" and "1000". The
		// limit lies below 2^63 (about 9.223e18), so the cast cannot overflow; "1.5" falls through
		// unchanged.
		if (std::isfinite(*number) && std::floor(*number) == *number && std::fabs(*number) < 9.2e18) {
			return std::to_string(static_cast<long long>(*number));
		}
		return trimmed;
	}
	char buffer[40];
	// Seventeen significant digits bring a double back exactly, so "1.50" and "1.5" agree while
	// different doubles stay different.
	std::snprintf(buffer, sizeof(buffer), "%.17g", *number);
	return buffer;
}

namespace {

// The value of `text` when it is an integer in the one form Normalise gives it (no blanks, sign only for a negative
// number, no leading zero, at most 18 digits, so it cannot overflow); none otherwise.
std::optional<long long> CanonicalInteger(const std::string &text) {
	std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
	std::size_t digits = text.size() - first;
	// The test for no digits must precede the read of text[first], which an empty text or a lone
	// "-" would not have. "0" passes; "-0" and "007" do not, and take the slower path through
	// Normalise.
	if (digits == 0 || digits > 18 || (text[first] == '0' && (digits > 1 || first == 1))) {
		return std::nullopt;
	}
	long long whole = 0;
	for (std::size_t i = first; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return std::nullopt;
		}
		whole = whole * 10 + (text[i] - '0');
	}
	return first == 1 ? -whole : whole;
}

} // namespace

std::string CheckedValue(const std::string &text, const Column &column, const std::string &owner) {
	if (column.kind == ValueKind::Integer) {
		// The form DuckDB's casts write: already normal, only its range to check.
		auto whole = CanonicalInteger(text);
		// A value that fails here is not yet refused: it may be "+5" or "5.0", or be out of range,
		// and the steps below decide which.
		if (whole && *whole >= column.least && *whole <= column.most) {
			return text;
		}
	}
	std::string value = Normalise(text, column.kind);
	switch (column.kind) {
	case ValueKind::Integer: {
		char *end = nullptr;
		errno = 0;
		long long whole = std::strtoll(value.c_str(), &end, 10);
		// On overflow strtoll still consumes all the digits, so "99999999999999999999" counts as
		// an integer here and is then reported as out of range, not as malformed.
		bool is_integer = !value.empty() && end == value.c_str() + value.size();
		if (!is_integer) {
			throw ViewError(Refusal(text, column, owner, "is not an integer"));
		}
		if (errno == ERANGE || whole < column.least || whole > column.most) {
			// The message quotes the text as given, not its normal form; "300" for a tinyint names
			// the range -128 to 127.
			throw ViewError(Refusal(text, column, owner,
			                        "lies outside the column's range (" + std::to_string(column.least) + " to " +
			                            std::to_string(column.most) + ")"));
		}
		return value;
	}
	case ValueKind::Float:
	case ValueKind::Single:
		if (!ParseNumber(value)) {
			throw ViewError(Refusal(text, column, owner, "is not a number a DOUBLE can hold"));
		}
		return value;
	case ValueKind::Boolean:
		if (value != "true" && value != "false") {
			throw ViewError(Refusal(text, column, owner, "is not true or false"));
		}
		return value;
	// Text and timestamps have no check here: whatever Normalise returns is accepted.
	default:
		return value;
	}
}

} // namespace vesk::incremental_views
