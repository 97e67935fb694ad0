#include "incremental_views/rule_parser.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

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
			// A comment: no rule or column list holds one, so the text after it is never read.
			tokens.push_back({TokenKind::Symbol, "--"});
			break;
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
		if (token.text == "--") {
			return "a comment";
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

namespace {

const char *const kSchemaExample = "; give column names with types only, such as \"src\" INTEGER, \"dst\" INTEGER.";

// Reads `"name" TYPE, ...`: a name, then a type of one or more words with an optional bracketed list of sizes
// and optional list brackets; anything else is refused with the token that is out of place.
class SchemaParser {
public:
	SchemaParser(const std::string &schema, std::vector<Token> tokens) : schema_(schema), tokens_(std::move(tokens)) {
	}

	std::vector<std::pair<std::string, std::string>> parse() {
		std::vector<std::pair<std::string, std::string>> columns;
		do {
			const Token &token = tokens_[position_];
			if (token.kind != TokenKind::QuotedName && token.kind != TokenKind::Word) {
				refuse(columns.empty() ? "where the first column's name belongs"
				                       : "where a column's name belongs after '" + columns.back().first + "'");
			}
			std::string name = tokens_[position_++].text;
			columns.emplace_back(name, type_of(name));
		} while (accept(","));
		if (tokens_[position_].kind != TokenKind::End) {
			refuse("after the type of column '" + columns.back().first + "', where a comma or the end of the list "
			       "belongs");
		}
		return columns;
	}

private:
	std::string type_of(const std::string &column) {
		std::string type;
		while (tokens_[position_].kind == TokenKind::Word) {
			type += (type.empty() ? "" : " ") + upper(tokens_[position_++].text);
		}
		if (type.empty()) {
			throw RuleSyntaxError("The incremental view's column '" + column + "' has no type in '" + schema_ +
			                      "': it has " + describe(tokens_[position_]) + " where its type belongs" +
			                      kSchemaExample);
		}
		if (accept("(")) {
			type += "(";
			do {
				if (tokens_[position_].kind != TokenKind::Number) {
					refuse("in the sizes of column '" + column + "''s type, where a number belongs");
				}
				type += (type.back() == '(' ? "" : ",") + tokens_[position_++].text;
			} while (accept(","));
			if (!accept(")")) {
				refuse("in the sizes of column '" + column + "''s type, where ')' belongs");
			}
			type += ")";
		}
		while (accept("[")) {
			if (!accept("]")) {
				refuse("in the type of column '" + column + "', where ']' belongs");
			}
			type += "[]";
		}
		return type;
	}

	bool accept(const char *symbol) {
		if (tokens_[position_].kind == TokenKind::Symbol && tokens_[position_].text == symbol) {
			position_++;
			return true;
		}
		return false;
	}

	[[noreturn]] void refuse(const std::string &where) const {
		throw RuleSyntaxError("The incremental view's column list '" + schema_ + "' has " +
		                      describe(tokens_[position_]) + " " + where + kSchemaExample);
	}

	const std::string &schema_;
	std::vector<Token> tokens_;
	std::size_t position_ = 0;
};

} // namespace

std::vector<std::pair<std::string, std::string>> parse_schema(const std::string &schema) {
	std::vector<Token> tokens;
	try {
		tokens = tokenize(schema);
	} catch (const RuleSyntaxError &error) {
		throw RuleSyntaxError("The incremental view's column list '" + schema + "' has " + error.what() +
		                      kSchemaExample);
	}
	return SchemaParser(schema, std::move(tokens)).parse();
}

} // namespace vesk::incremental_views
