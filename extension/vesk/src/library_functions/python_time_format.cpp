#include "library_functions/python_time_format.hpp"

#include "common/sql_writer.hpp"

#include <string_view>

namespace vesk::library_functions {

namespace {

// The offsets Python's %z reads: Z, or a sign, hours, minutes and perhaps seconds and their fraction.
constexpr const char *kPythonOffset = "Z|[+-]([01][0-9]|2[0-3]):?[0-5][0-9](:?[0-5][0-9](\\.[0-9]{1,6})?)?";

// Directives written as a sequence of others, as the C library Python calls on Linux writes them.
const char *Expansion(char directive) {
	switch (directive) {
	case 'c':
		return "%a %b %e %H:%M:%S %Y";
	case 'x':
	case 'D':
		return "%m/%d/%y";
	case 'F':
		return "%Y-%m-%d";
	case 'r':
		return "%I:%M:%S %p";
	case 'R':
		return "%H:%M";
	case 'n':
		return "\n";
	case 't':
		return "\t";
	default:
		return nullptr;
	}
}

// The SQL of a directive DuckDB's strftime lacks or reads otherwise, over the value `x`; empty when DuckDB's own
// strftime writes it as Python does.
std::string OwnDirective(char directive, const std::string &x) {
	auto padded = [](const std::string &number, const char *pad) {
		return "lpad(CAST(" + number + " AS VARCHAR), 2, '" + pad + "')";
	};
	const std::string is_date = "typeof(" + x + ") = 'DATE'";
	switch (directive) {
	case 'z':
		return "CASE WHEN " + is_date + " THEN '' ELSE '+0000' END";
	case 'Z':
		return "CASE WHEN " + is_date + " THEN '' ELSE 'UTC' END";
	case 'e':
		return padded("day(" + x + ")", " ");
	case 'k':
		return padded("hour(" + x + ")", " ");
	case 'l':
		return padded("(hour(" + x + ") + 11) % 12 + 1", " ");
	case 'C':
		return "CAST(year(" + x + ") // 100 AS VARCHAR)";
	case 'g':
		return padded("isoyear(" + x + ") % 100", "0");
	case 'P':
		return "lower(strftime(" + x + ", '%p'))";
	default:
		return "";
	}
}

// `format` with its composite directives written out.
std::string Expanded(const std::string &format) {
	std::string out;
	for (size_t at = 0; at < format.size(); at++) {
		if (format[at] == '%' && at + 1 < format.size()) {
			const char *expansion = Expansion(format[at + 1]);
			if (expansion != nullptr) {
				out += expansion;
			} else {
				out.append(format, at, 2);
			}
			at++;
			continue;
		}
		out.push_back(format[at]);
	}
	return out;
}

// Whether `format` holds the directive %`directive` (a "%%" is a literal percent sign).
bool HasDirective(const std::string &format, char directive) {
	for (size_t at = 0; at + 1 < format.size(); at++) {
		if (format[at] == '%') {
			if (format[at + 1] == directive) {
				return true;
			}
			at++;
		}
	}
	return false;
}

// A regular expression matching the texts `format` reads, with one group around the text its %z reads; empty when
// the format holds a directive this does not know the text of (its offsets are then left to DuckDB's reading).
std::string OffsetFieldPattern(const std::string &format) {
	std::string pattern = "^";
	bool offset_seen = false;
	for (size_t at = 0; at < format.size(); at++) {
		const char c = format[at];
		if (c != '%') {
			if (c == ' ' || c == '\t' || c == '\n') {
				pattern += "\\s+";
			} else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
				pattern += std::string("\\") + c;
			} else {
				pattern.push_back(c);
			}
			continue;
		}
		if (at + 1 >= format.size()) {
			return "";
		}
		const char directive = format[++at];
		switch (directive) {
		case 'z':
			if (offset_seen) {
				return "";
			}
			offset_seen = true;
			pattern += "([+-][0-9:.]+|Z)";
			break;
		case 'Y':
		case 'G':
			pattern += "[+-]?[0-9]+";
			break;
		case 'm':
		case 'd':
		case 'e':
		case 'H':
		case 'I':
		case 'M':
		case 'S':
		case 'j':
		case 'y':
		case 'f':
		case 'U':
		case 'W':
		case 'V':
		case 'u':
		case 'w':
			pattern += "\\s*[0-9]+";
			break;
		case 'a':
		case 'A':
		case 'b':
		case 'B':
		case 'h':
		case 'p':
			pattern += "[A-Za-z]+";
			break;
		case '%':
			pattern += "%";
			break;
		default:
			return "";
		}
	}
	return offset_seen ? pattern + "$" : "";
}

} // namespace

std::string PythonStrftimeSql(const std::string &value_sql, const std::string &format) {
	const std::string x = "(" + value_sql + ")";
	const std::string expanded = Expanded(format);
	std::string pieces;
	std::string run; // a DuckDB format of directives it writes as Python does, and literal text
	auto add = [&](const std::string &piece) { pieces += (pieces.empty() ? "" : " || ") + piece; };
	auto flush = [&] {
		if (!run.empty()) {
			add("strftime(" + x + ", " + sql::StringLiteral(run) + ")");
			run.clear();
		}
	};
	for (size_t at = 0; at < expanded.size(); at++) {
		const char c = expanded[at];
		if (c != '%' || at + 1 >= expanded.size()) {
			run.push_back(c);
			continue;
		}
		const char directive = expanded[++at];
		if (directive == 's') {
			throw LibraryCallError("The library function strftime cannot write %s, which Python reads in the "
			                       "machine's time zone: use epoch() for the seconds since 1970 in UTC.");
		}
		const std::string own = OwnDirective(directive, x);
		if (own.empty()) {
			run.push_back('%');
			run.push_back(directive);
			continue;
		}
		flush();
		add(own);
	}
	flush();
	if (pieces.empty()) {
		pieces = "''";
	}
	return "CASE WHEN " + x + " IS NULL THEN NULL ELSE " + pieces + " END";
}

std::string PythonStrptimeSql(const std::string &text_sql, const std::string &format) {
	const std::string text = "(" + text_sql + ")";
	const std::string literal = sql::StringLiteral(format);
	if (!HasDirective(format, 'z')) {
		return "strptime(" + text + ", " + literal + ")";
	}
	// An offset is read by DuckDB's %z; "Z" by the same format with a literal Z there, as a UTC wall time. A text
	// neither reads is refused by DuckDB's own strptime, in its words.
	std::string with_z;
	for (size_t at = 0; at < format.size(); at++) {
		if (format[at] == '%' && at + 1 < format.size()) {
			with_z += format[at + 1] == 'z' ? std::string("Z") : format.substr(at, 2);
			at++;
			continue;
		}
		with_z.push_back(format[at]);
	}
	const std::string offset = "CAST(try_strptime(" + text + ", " + literal + ") AS TIMESTAMP)";
	const std::string zulu = "try_strptime(" + text + ", " + sql::StringLiteral(with_z) + ")";
	// DuckDB's %z also reads hours of 24 and more and minutes of 60 and more, which Python refuses: such an offset
	// is refused here, before DuckDB reads it.
	std::string refused_offset;
	const std::string field_pattern = OffsetFieldPattern(format);
	if (!field_pattern.empty()) {
		const std::string field = "regexp_extract(" + text + ", " + sql::StringLiteral(field_pattern) + ", 1)";
		refused_offset = " WHEN regexp_matches(" + text + ", " + sql::StringLiteral(field_pattern) +
		                 ") AND NOT regexp_full_match(" + field + ", " + sql::StringLiteral(kPythonOffset) +
		                 ") THEN error('strptime cannot read the UTC offset \"' || " + field + " || '\" of \"' || " +
		                 text + " || '\": Python reads Z, or a sign, hours 00 to 23 and minutes 00 to 59, then perhaps " +
		                 "seconds, with colons between or none.')";
	}
	return "CASE WHEN " + text + " IS NULL THEN NULL" + refused_offset + " WHEN " + offset + " IS NOT NULL THEN " +
	       offset + " WHEN " + zulu + " IS NOT NULL THEN " + zulu + " ELSE CAST(strptime(" + text + ", " + literal +
	       ") AS TIMESTAMP) END";
}

} // namespace vesk::library_functions
