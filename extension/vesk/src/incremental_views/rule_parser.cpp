#include "incremental_views/rule_parser.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::incremental_views {
namespace {

enum class TokenKind { Word, QuotedName, String, Number, Symbol, End };

struct Token {
	TokenKind kind;
	std::string text;
};

std::string upper(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

std::vector<Token> tokenize(const std::string &sql) {
	std::vector<Token> tokens;
	std::size_t i = 0;
	while (i < sql.size()) {
		unsigned char c = sql[i];
		if (std::isspace(c)) {
			i++;
		} else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
			throw RuleSyntaxError("a comment");
		} else if (c == '"' || c == '\'') {
			std::string text;
			std::size_t j = i + 1;
			for (;; j++) {
				if (j >= sql.size()) {
					throw RuleSyntaxError(c == '"' ? "an unterminated quoted name" : "an unterminated string");
				}
				if (sql[j] == static_cast<char>(c)) {
					if (j + 1 < sql.size() && sql[j + 1] == static_cast<char>(c)) {
						text += sql[j++];
						continue;
					}
					break;
				}
				text += sql[j];
			}
			tokens.push_back({c == '"' ? TokenKind::QuotedName : TokenKind::String, text});
			i = j + 1;
		} else if (std::isalpha(c) || c == '_') {
			std::size_t j = i;
			while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) {
				j++;
			}
			tokens.push_back({TokenKind::Word, sql.substr(i, j - i)});
			i = j;
		} else if (std::isdigit(c) || (c == '-' && i + 1 < sql.size() && std::isdigit((unsigned char)sql[i + 1]))) {
			std::size_t j = i + 1;
			while (j < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) {
				j++;
			}
			tokens.push_back({TokenKind::Number, sql.substr(i, j - i)});
			i = j;
		} else {
			std::string symbol(1, static_cast<char>(c));
			if ((c == '<' || c == '>' || c == '!' || c == '|' || c == ':') && i + 1 < sql.size() &&
			    std::string("=>|:").find(sql[i + 1]) != std::string::npos) {
				symbol += sql[i + 1];
			}
			tokens.push_back({TokenKind::Symbol, symbol});
			i += symbol.size();
		}
	}
	tokens.push_back({TokenKind::End, ""});
	return tokens;
}

const std::vector<std::string> kReserved {
    "SELECT", "FROM",  "WHERE", "JOIN",   "INNER", "ON",     "AND",    "AS",     "DISTINCT", "LEFT",  "RIGHT",
    "FULL",   "OUTER", "CROSS", "NATURAL", "GROUP", "ORDER", "HAVING", "LIMIT",  "OFFSET",   "UNION", "EXCEPT",
    "INTERSECT", "WITH", "OR",  "NOT",    "IN",    "EXISTS", "LIKE",   "ILIKE",  "BETWEEN",  "CASE",  "IS",
    "USING",  "WINDOW", "QUALIFY", "LATERAL", "ASOF", "POSITIONAL", "SEMI", "ANTI", "NULL", "TRUE", "FALSE"};

bool is_reserved(const Token &token) {
	return token.kind == TokenKind::Word &&
	       std::find(kReserved.begin(), kReserved.end(), upper(token.text)) != kReserved.end();
}

std::string describe(const Token &token) {
	switch (token.kind) {
	case TokenKind::End:
		return "an unexpected end of the statement";
	case TokenKind::Symbol:
		if (token.text == "*") {
			return "a star (*) instead of named columns";
		}
		if (token.text == "(") {
			return "a parenthesis (a function call, subquery or expression)";
		}
		if (token.text == "<" || token.text == ">" || token.text == "<=" || token.text == ">=" || token.text == "<>" ||
		    token.text == "!=") {
			return "the comparison '" + token.text + "' (only equalities are supported)";
		}
		return "'" + token.text + "'";
	case TokenKind::Word: {
		std::string word = upper(token.text);
		if (word == "LEFT" || word == "RIGHT" || word == "FULL" || word == "OUTER" || word == "NATURAL" ||
		    word == "ASOF" || word == "POSITIONAL" || word == "SEMI" || word == "ANTI" || word == "LATERAL") {
			return "a " + word + " join (only inner joins are supported)";
		}
		if (word == "GROUP" || word == "HAVING") {
			return "aggregation (" + word + ")";
		}
		if (word == "UNION" || word == "EXCEPT" || word == "INTERSECT") {
			return "a set operation (" + word + "); add each branch as a rule of its own";
		}
		if (word == "OR" || word == "NOT") {
			return "the operator " + word + " (only conjunctions of equalities are supported)";
		}
		return "the keyword " + word;
	}
	default:
		return "'" + token.text + "'";
	}
}

class Parser {
public:
	explicit Parser(const std::string &sql) : tokens_(tokenize(sql)) {
	}

	ParsedRule parse() {
		ParsedRule rule;
		expect_word("SELECT");
		accept_word("DISTINCT");
		do {
			rule.items.push_back(parse_item());
		} while (accept_symbol(","));
		expect_word("FROM");
		rule.tables.push_back(parse_table());
		for (;;) {
			if (accept_symbol(",")) {
				rule.tables.push_back(parse_table());
			} else if (peek_word("JOIN") || peek_word("INNER")) {
				accept_word("INNER");
				expect_word("JOIN");
				rule.tables.push_back(parse_table());
				expect_word("ON");
				parse_conjunction(rule);
			} else {
				break;
			}
		}
		if (accept_word("WHERE")) {
			parse_conjunction(rule);
		}
		while (accept_symbol(";")) {
		}
		if (current().kind != TokenKind::End) {
			refuse(current());
		}
		return rule;
	}

private:
	const Token &current() const {
		return tokens_[position_];
	}
	[[noreturn]] void refuse(const Token &token) const {
		throw RuleSyntaxError(describe(token));
	}
	bool peek_word(const char *word) const {
		return current().kind == TokenKind::Word && upper(current().text) == word;
	}
	bool accept_word(const char *word) {
		if (peek_word(word)) {
			position_++;
			return true;
		}
		return false;
	}
	void expect_word(const char *word) {
		if (!accept_word(word)) {
			refuse(current());
		}
	}
	bool accept_symbol(const char *symbol) {
		if (current().kind == TokenKind::Symbol && current().text == symbol) {
			position_++;
			return true;
		}
		return false;
	}
	bool is_name() const {
		return current().kind == TokenKind::QuotedName || (current().kind == TokenKind::Word && !is_reserved(current()));
	}
	std::string name() {
		if (!is_name()) {
			refuse(current());
		}
		return tokens_[position_++].text;
	}

	ParsedOperand parse_operand() {
		const Token &token = current();
		if (token.kind == TokenKind::String || token.kind == TokenKind::Number) {
			position_++;
			return {true, "", token.text};
		}
		if (peek_word("TRUE") || peek_word("FALSE")) {
			position_++;
			return {true, "", upper(token.text) == "TRUE" ? "true" : "false"};
		}
		std::string first = name();
		if (current().kind == TokenKind::Symbol && current().text == "(") {
			throw RuleSyntaxError("a function call (" + first + ")");
		}
		if (accept_symbol(".")) {
			std::string second = name();
			if (current().kind == TokenKind::Symbol && current().text == ".") {
				refuse(current());
			}
			return {false, first, second};
		}
		return {false, "", first};
	}

	ParsedItem parse_item() {
		ParsedItem item {parse_operand(), ""};
		if (accept_word("AS")) {
			item.alias = name();
		} else if (is_name()) {
			item.alias = name();
		}
		return item;
	}

	ParsedTable parse_table() {
		ParsedTable table;
		table.name = name();
		if (accept_symbol(".")) {
			table.name = name(); // a schema qualifier: the engine keys base tables by table name
		}
		if (current().kind == TokenKind::Symbol && current().text == "(") {
			throw RuleSyntaxError("a table function (" + table.name + ")");
		}
		table.alias = table.name;
		if (accept_word("AS")) {
			table.alias = name();
		} else if (is_name()) {
			table.alias = name();
		}
		return table;
	}

	void parse_conjunction(ParsedRule &rule) {
		do {
			int open = 0;
			while (accept_symbol("(")) {
				open++;
			}
			ParsedOperand left = parse_operand();
			if (!accept_symbol("=")) {
				refuse(current());
			}
			ParsedOperand right = parse_operand();
			for (; open > 0; open--) {
				if (!accept_symbol(")")) {
					refuse(current());
				}
			}
			rule.equalities.emplace_back(left, right);
		} while (accept_word("AND"));
	}

	std::vector<Token> tokens_;
	std::size_t position_ = 0;
};

} // namespace

ParsedRule parse_rule(const std::string &sql) {
	try {
		return Parser(sql).parse();
	} catch (const RuleSyntaxError &error) {
		throw RuleSyntaxError("The incremental view's rule uses " + std::string(error.what()) +
		                      ", which incremental views do not support; write SELECT columns FROM tables joined "
		                      "by equalities, with WHERE equalities and literals. Rule: " +
		                      sql);
	}
}

std::vector<std::pair<std::string, std::string>> parse_schema(const std::string &schema) {
	std::vector<std::pair<std::string, std::string>> columns;
	auto tokens = tokenize(schema);
	std::size_t i = 0;
	while (tokens[i].kind != TokenKind::End) {
		if (tokens[i].kind != TokenKind::QuotedName && tokens[i].kind != TokenKind::Word) {
			throw RuleSyntaxError("The incremental view's column list '" + schema +
			                      "' is not a list of column names with types, such as \"src\" INTEGER, \"dst\" "
			                      "INTEGER.");
		}
		std::string name = tokens[i++].text;
		std::string type;
		int depth = 0;
		while (tokens[i].kind != TokenKind::End && !(depth == 0 && tokens[i].kind == TokenKind::Symbol &&
		                                             tokens[i].text == ",")) {
			if (tokens[i].text == "(") {
				depth++;
			} else if (tokens[i].text == ")") {
				depth--;
			}
			type += (type.empty() || tokens[i].text == "(" || tokens[i].text == ")" || type.back() == '(' ? "" : " ") +
			        tokens[i].text;
			i++;
		}
		if (type.empty()) {
			throw RuleSyntaxError("The incremental view's column '" + name + "' has no type in '" + schema + "'.");
		}
		columns.emplace_back(name, upper(type));
		if (tokens[i].kind == TokenKind::Symbol) {
			i++;
		}
	}
	if (columns.empty()) {
		throw RuleSyntaxError("The incremental view's column list is empty.");
	}
	return columns;
}

} // namespace vesk::incremental_views
