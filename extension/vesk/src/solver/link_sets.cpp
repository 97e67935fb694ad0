/*
 * Makes the SQL of a solve read chosen tables through their distinct rows. One function splits a
 * comma-separated list of double-quoted names, keeping the quotes on each; the other takes names
 * in that quoted form and replaces them in the SQL as plain text, without parsing it. Both work on
 * their arguments alone and keep no state.
 */
#include "solver/link_sets.hpp"

#include <cctype>
#include <stdexcept>

namespace vesk::solver {

std::vector<std::string> QuotedNames(const std::string &quoted) {
	std::vector<std::string> out;
	size_t at = 0;
	while (at < quoted.size()) {
		if (quoted[at] != '"') {
			throw std::invalid_argument("a list of link tables holds text outside double quotes");
		}
		size_t end = at + 1;
		while (true) {
			end = quoted.find('"', end);
			if (end == std::string::npos) {
				throw std::invalid_argument("a list of link tables ends inside a quoted name");
			}
			// A doubled quote belongs to the name, so the scan steps over both: in "a""b","c" the
			// quote at index 2 is skipped and the first name ends at index 5.
			if (end + 1 < quoted.size() && quoted[end + 1] == '"') {
				end += 2;
				continue;
			}
			break;
		}
		out.push_back(quoted.substr(at, end + 1 - at));
		at = end + 1;
		if (at < quoted.size()) {
			if (quoted[at] != ',' || at + 1 == quoted.size()) {
				throw std::invalid_argument("a list of link tables holds names not parted by one comma");
			}
			at++;
		}
	}
	return out;
}

namespace {

bool IsSpace(char c) {
	return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsWordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether the text before `at` ends with the keyword FROM or JOIN (any case) and whitespace.
bool AfterFromOrJoin(const std::string &sql, size_t at) {
	size_t end = at;
	while (end > 0 && IsSpace(sql[end - 1])) {
		end--;
	}
	if (end == at || end < 4) {
		return false;
	}
	std::string word;
	for (size_t i = end - 4; i < end; i++) {
		word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
	}
	if (word != "FROM" && word != "JOIN") {
		return false;
	}
	// The character before the keyword must not continue a word, or a name ending in from would
	// count as FROM.
	return end == 4 || !IsWordChar(sql[end - 5]);
}

} // namespace

std::string ReadTablesAsSets(const std::string &sql, const std::vector<std::string> &quoted_tables) {
	std::string text = sql;
	for (const auto &table : quoted_tables) {
		if (table.empty()) {
			continue;
		}
		const std::string replacement = "(SELECT DISTINCT * FROM " + table + ")";
		std::string out;
		size_t from = 0;
		while (true) {
			size_t found = text.find(table, from);
			if (found == std::string::npos) {
				out.append(text, from, std::string::npos);
				break;
			}
			const size_t after = found + table.size();
			// A name followed by a dot only qualifies another one, as in "t"."id", and stays as it
			// is.
			const bool ends = after == text.size() || IsSpace(text[after]) || text[after] == ')';
			out.append(text, from, found - from);
			if (ends && AfterFromOrJoin(text, found)) {
				out += replacement;
			} else {
				out += table;
			}
			// The search goes on in the old text, so the name inside the replacement is not
			// matched again in this pass.
			from = after;
		}
		text = std::move(out);
	}
	return text;
}

} // namespace vesk::solver
