/*
 * Measures how deeply a SQL text nests, counting parentheses and CASE ... END on one shared depth.
 * Quoted text is skipped by the same helper in both passes, so brackets or keywords inside strings
 * and quoted names don't count. A first pass pairs the parentheses and marks the redundant ones;
 * the second walks the text and keeps the greatest depth reached.
 */
#include "compiler/compiler.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace vesk::compiler {
namespace {

bool IsWordChar(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool IsKeyword(std::string_view word, std::string_view keyword) {
	if (word.size() != keyword.size()) {
		return false;
	}
	for (std::size_t i = 0; i < word.size(); i++) {
		// Only `word` is folded, so `keyword` must be given in upper case.
		if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) {
			return false;
		}
	}
	return true;
}

// The offset just past the quoted text that starts at `pos` (a doubled quote stands for itself).
std::size_t AfterQuoted(std::string_view sql, std::size_t pos) {
	const char quote = sql[pos];
	for (std::size_t i = pos + 1; i < sql.size(); i++) {
		if (sql[i] == quote) {
			if (i + 1 < sql.size() && sql[i + 1] == quote) {
				i++;
				continue;
			}
			return i + 1;
		}
	}
	// An unclosed quote runs to the end of the text, which also ends the callers' loops.
	return sql.size();
}

// The offsets of the parentheses of `sql` outside quoted text, and for each the offset of its partner.
std::vector<std::pair<std::size_t, std::size_t>> Parentheses(std::string_view sql) {
	std::vector<std::pair<std::size_t, std::size_t>> pairs;
	std::vector<std::size_t> open;
	for (std::size_t pos = 0; pos < sql.size();) {
		const char c = sql[pos];
		if (c == '\'' || c == '"') {
			pos = AfterQuoted(sql, pos);
			continue;
		}
		if (c == '(') {
			open.push_back(pos);
		} else if (c == ')' && !open.empty()) {
			// Pairs come out in order of their closing bracket, inner before outer.
			pairs.emplace_back(open.back(), pos);
			open.pop_back();
		}
		pos++;
	}
	return pairs;
}

std::size_t SkipSpace(std::string_view sql, std::size_t pos) {
	while (pos < sql.size() && std::isspace(static_cast<unsigned char>(sql[pos])) != 0) {
		pos++;
	}
	return pos;
}

// The parentheses that only repeat the pair right around them, "((...))": they add no expression.
std::vector<bool> RepeatedParentheses(std::string_view sql) {
	std::vector<bool> repeated(sql.size(), false);
	std::vector<std::size_t> partner(sql.size(), sql.size());
	const auto pairs = Parentheses(sql);
	for (const auto &[open, close] : pairs) {
		partner[open] = close;
	}
	// Needs `partner` complete, since an inner pair is visited before the pair around it.
	for (const auto &[open, close] : pairs) {
		std::size_t before = open;
		while (before > 0 && std::isspace(static_cast<unsigned char>(sql[before - 1])) != 0) {
			before--;
		}
		// In "((a))" the inner pair closes at 3 and the next character, at 4, is the outer
		// partner, so the inner is marked and the depth is 1. In "((a)+(b))" a '+' follows the
		// first inner pair, so both levels count.
		if (before == 0 || sql[before - 1] != '(' || partner[before - 1] != SkipSpace(sql, close + 1)) {
			continue;
		}
		repeated[open] = true;
		repeated[close] = true;
	}
	return repeated;
}

} // namespace

std::size_t ExpressionNesting(std::string_view sql) {
	const auto repeated = RepeatedParentheses(sql);
	std::size_t depth = 0;
	std::size_t deepest = 0;
	for (std::size_t pos = 0; pos < sql.size();) {
		const char c = sql[pos];
		if (c == '\'' || c == '"') {
			pos = AfterQuoted(sql, pos);
		} else if (IsWordChar(c)) {
			// Takes the whole word, so the END in "APPEND" or "end_date" closes nothing.
			std::size_t end = pos;
			while (end < sql.size() && IsWordChar(sql[end])) {
				end++;
			}
			const std::string_view word = sql.substr(pos, end - pos);
			if (IsKeyword(word, "CASE")) {
				deepest = std::max(deepest, ++depth);
			} else if (IsKeyword(word, "END") && depth > 0) {
				depth--;
			}
			pos = end;
		} else {
			if (c == '(' && !repeated[pos]) {
				deepest = std::max(deepest, ++depth);
			} else if (c == ')' && !repeated[pos] && depth > 0) {
				depth--;
			}
			pos++;
		}
	}
	return deepest;
}

} // namespace vesk::compiler
