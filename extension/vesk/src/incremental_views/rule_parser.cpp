/*
 * Turns the text of a view's rule, or of its column list, into plain structures by recursive
 * descent. Tokenize splits the whole text first and closes it with an End token; Parser then walks
 * the tokens of a SELECT, and SchemaParser those of a column list, moving forward only as tokens
 * are accepted. Anything outside the small grammar throws RuleSyntaxError with Describe's wording
 * of the token that is out of place. Names are not resolved here: tables, aliases and columns come
 * out as text.
 */
#include "incremental_views/rule_parser.hpp"

#include "common/utf8.hpp"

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

std::string Upper(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
	return text;
}

std::vector<Token> Tokenize(const std::string &sql) {
	std::vector<Token> tokens;
	std::size_t i = 0;
	while (i < sql.size()) {
		// Unsigned because the character tests below are undefined for negative values, which
		// bytes from 0x80 up would be where char is signed.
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
					// A doubled quote stands for one quote inside the text: 'it''s' yields it's.
					// The j++ here and the loop's own step together skip both characters.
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
			// A minus sign joins the number only when a digit follows at once, so -5 is one token.
			// A lone minus becomes a symbol, which neither parser accepts.
			std::size_t j = i + 1;
			while (j < sql.size() && (std::isdigit(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) {
				j++;
			}
			tokens.push_back({TokenKind::Number, sql.substr(i, j - i)});
			i = j;
		} else if (c >= 0x80) {
			// A character outside ASCII is one symbol, whole, so that a refusal quotes all of it.
			tokens.push_back({TokenKind::Symbol, std::string(CharacterAt(sql, i))});
			i += tokens.back().text.size();
		} else {
			std::string symbol(1, static_cast<char>(c));
			// Operators of two characters stay together, so a refusal of a <= b names the
			// comparison '<=' and not just '<'.
			if ((c == '<' || c == '>' || c == '!' || c == '|' || c == ':') && i + 1 < sql.size() &&
			    std::string("=>|:").find(sql[i + 1]) != std::string::npos) {
				symbol += sql[i + 1];
			}
			tokens.push_back({TokenKind::Symbol, symbol});
			i += symbol.size();
		}
	}
	// The closing End token lets the parsers look at the current token without a bounds check: no
	// accepting step moves past it.
	tokens.push_back({TokenKind::End, ""});
	return tokens;
}

// Unquoted words that cannot serve as names in a rule, in upper case to match IsReserved's
// comparison. Without them, the WHERE in FROM edges WHERE would be read as an alias of edges. A
// quoted name is exempt, so "order" in double quotes still names a column.
const std::vector<std::string> kReserved {
    "SELECT", "FROM",  "WHERE", "JOIN",   "INNER", "ON",     "AND",    "AS",     "DISTINCT", "LEFT",  "RIGHT",
    "FULL",   "OUTER", "CROSS", "NATURAL", "GROUP", "ORDER", "HAVING", "LIMIT",  "OFFSET",   "UNION", "EXCEPT",
    "INTERSECT", "WITH", "OR",  "NOT",    "IN",    "EXISTS", "LIKE",   "ILIKE",  "BETWEEN",  "CASE",  "IS",
    "USING",  "WINDOW", "QUALIFY", "LATERAL", "ASOF", "POSITIONAL", "SEMI", "ANTI", "NULL", "TRUE", "FALSE"};

bool IsReserved(const Token &token) {
	return token.kind == TokenKind::Word &&
	       std::find(kReserved.begin(), kReserved.end(), Upper(token.text)) != kReserved.end();
}

// Words a token as a phrase that fits after "uses" in ParseRule's message and after "has" in
// SchemaParser's. Constructs that users are likely to try get an explanation; other tokens are
// simply quoted.
std::string Describe(const Token &token) {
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
		std::string word = Upper(token.text);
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
	explicit Parser(const std::string &sql) : tokens_(Tokenize(sql)) {
	}

	ParsedRule Parse() {
		ParsedRule rule;
		ExpectWord("SELECT");
		// Optional and not recorded: the parsed rule is the same with or without it.
		AcceptWord("DISTINCT");
		do {
			rule.items.push_back(ParseItem());
		} while (AcceptSymbol(","));
		ExpectWord("FROM");
		rule.tables.push_back(ParseTable());
		// Commas and joins may be mixed, as in FROM a, b JOIN c ON b.x = c.x. A JOIN must have its
		// ON, while tables after a comma are tied together by WHERE, if at all.
		for (;;) {
			if (AcceptSymbol(",")) {
				rule.tables.push_back(ParseTable());
			} else if (PeekWord("JOIN") || PeekWord("INNER")) {
				AcceptWord("INNER");
				ExpectWord("JOIN");
				rule.tables.push_back(ParseTable());
				ExpectWord("ON");
				// ON conditions go into the same list as those of WHERE; with inner joins only,
				// the two mean the same.
				ParseConjunction(rule);
			} else {
				break;
			}
		}
		if (AcceptWord("WHERE")) {
			ParseConjunction(rule);
		}
		while (AcceptSymbol(";")) {
		}
		// Whatever the grammar did not consume is refused here, such as GROUP BY, a LEFT join or a
		// second statement after the semicolon.
		if (Current().kind != TokenKind::End) {
			Refuse(Current());
		}
		return rule;
	}

private:
	const Token &Current() const {
		return tokens_[position_];
	}
	[[noreturn]] void Refuse(const Token &token) const {
		throw RuleSyntaxError(Describe(token));
	}
	bool PeekWord(const char *word) const {
		return Current().kind == TokenKind::Word && Upper(Current().text) == word;
	}
	bool AcceptWord(const char *word) {
		if (PeekWord(word)) {
			position_++;
			return true;
		}
		return false;
	}
	void ExpectWord(const char *word) {
		if (!AcceptWord(word)) {
			Refuse(Current());
		}
	}
	bool AcceptSymbol(const char *symbol) {
		if (Current().kind == TokenKind::Symbol && Current().text == symbol) {
			position_++;
			return true;
		}
		return false;
	}
	bool IsName() const {
		return Current().kind == TokenKind::QuotedName || (Current().kind == TokenKind::Word && !IsReserved(Current()));
	}
	// Returns the name as written: quotes are already gone and the case is kept, for quoted and
	// unquoted names alike.
	std::string Name() {
		if (!IsName()) {
			Refuse(Current());
		}
		return tokens_[position_++].text;
	}

	// Reads a literal, a column, or a column qualified by a table or alias. The result holds
	// whether it is a literal, then the qualifier (empty when none is given), then the literal's
	// text or the column's name.
	ParsedOperand ParseOperand() {
		// This reference outlives the position_++ below, because the token list does not change
		// during parsing.
		const Token &token = Current();
		if (token.kind == TokenKind::String || token.kind == TokenKind::Number) {
			position_++;
			return {true, "", token.text};
		}
		if (PeekWord("TRUE") || PeekWord("FALSE")) {
			position_++;
			// Normalized to lower case, so TRUE and True both give the text true.
			return {true, "", Upper(token.text) == "TRUE" ? "true" : "false"};
		}
		std::string first = Name();
		// Caught here so that the message can name the function; otherwise the parenthesis would
		// be refused later without it.
		if (Current().kind == TokenKind::Symbol && Current().text == "(") {
			throw RuleSyntaxError("a function call (" + first + ")");
		}
		if (AcceptSymbol(".")) {
			std::string second = Name();
			// At most one qualifier: a.b.c is refused at its second dot.
			if (Current().kind == TokenKind::Symbol && Current().text == ".") {
				Refuse(Current());
			}
			return {false, first, second};
		}
		return {false, "", first};
	}

	ParsedItem ParseItem() {
		ParsedItem item {ParseOperand(), ""};
		if (AcceptWord("AS")) {
			item.alias = Name();
		} else if (IsName()) {
			item.alias = Name();
		}
		return item;
	}

	ParsedTable ParseTable() {
		ParsedTable table;
		table.name = Name();
		if (AcceptSymbol(".")) {
			table.name = Name(); // a schema qualifier: the engine keys base tables by table name
		}
		if (Current().kind == TokenKind::Symbol && Current().text == "(") {
			throw RuleSyntaxError("a table function (" + table.name + ")");
		}
		// A table without an alias answers to its own name, with any schema qualifier already
		// dropped: main.edges gets the alias edges.
		table.alias = table.name;
		if (AcceptWord("AS")) {
			table.alias = Name();
		} else if (IsName()) {
			table.alias = Name();
		}
		return table;
	}

	// Parentheses may enclose a single equality, to any depth: ((a = b)) passes. A group such as
	// (a = b AND c = d) is refused at the AND, because the closing parenthesis is expected right
	// after the first equality.
	void ParseConjunction(ParsedRule &rule) {
		do {
			int open = 0;
			while (AcceptSymbol("(")) {
				open++;
			}
			ParsedOperand left = ParseOperand();
			if (!AcceptSymbol("=")) {
				Refuse(Current());
			}
			ParsedOperand right = ParseOperand();
			for (; open > 0; open--) {
				if (!AcceptSymbol(")")) {
					Refuse(Current());
				}
			}
			// Operands keep their written order, and either side may be a literal.
			rule.equalities.emplace_back(left, right);
		} while (AcceptWord("AND"));
	}

	std::vector<Token> tokens_;
	std::size_t position_ = 0;
};

} // namespace

ParsedRule ParseRule(const std::string &sql) {
	try {
		return Parser(sql).Parse();
	} catch (const RuleSyntaxError &error) {
		// The inner error holds only Describe's phrase; the full sentence and the rule's text are
		// added here, where both are at hand.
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

	std::vector<std::pair<std::string, std::string>> Parse() {
		std::vector<std::pair<std::string, std::string>> columns;
		do {
			const Token &token = tokens_[position_];
			// Unlike in a rule, reserved words are accepted as column names here, since the name's
			// place in the list already tells it apart.
			if (token.kind != TokenKind::QuotedName && token.kind != TokenKind::Word) {
				Refuse(columns.empty() ? "where the first column's name belongs"
				                       : "where a column's name belongs after '" + columns.back().first + "'");
			}
			std::string name = tokens_[position_++].text;
			columns.emplace_back(name, TypeOf(name));
		} while (Accept(","));
		if (tokens_[position_].kind != TokenKind::End) {
			Refuse("after the type of column '" + columns.back().first +
			       "', where a comma or the end of the list "
			       "belongs");
		}
		return columns;
	}

private:
	// Reads a type and returns it in one spelling: decimal(10, 2)[] becomes DECIMAL(10,2)[]. Words
	// are put in upper case and joined by single spaces, so double precision becomes DOUBLE
	// PRECISION. The column's name is needed only for messages.
	std::string TypeOf(const std::string &column) {
		std::string type;
		while (tokens_[position_].kind == TokenKind::Word) {
			type += (type.empty() ? "" : " ") + Upper(tokens_[position_++].text);
		}
		if (type.empty()) {
			throw RuleSyntaxError("The incremental view's column '" + column + "' has no type in '" + schema_ +
			                      "': it has " + Describe(tokens_[position_]) + " where its type belongs" +
			                      kSchemaExample);
		}
		if (Accept("(")) {
			type += "(";
			do {
				if (tokens_[position_].kind != TokenKind::Number) {
					Refuse("in the sizes of column '" + column + "''s type, where a number belongs");
				}
				// No comma goes in right after the opening parenthesis, so 10 is appended bare and
				// 2 as ",2".
				type += (type.back() == '(' ? "" : ",") + tokens_[position_++].text;
			} while (Accept(","));
			if (!Accept(")")) {
				Refuse("in the sizes of column '" + column + "''s type, where ')' belongs");
			}
			type += ")";
		}
		// Each pair adds one list level, as in INTEGER[][]. A size between the brackets, as in
		// INTEGER[3], is refused.
		while (Accept("[")) {
			if (!Accept("]")) {
				Refuse("in the type of column '" + column + "', where ']' belongs");
			}
			type += "[]";
		}
		return type;
	}

	bool Accept(const char *symbol) {
		if (tokens_[position_].kind == TokenKind::Symbol && tokens_[position_].text == symbol) {
			position_++;
			return true;
		}
		return false;
	}

	[[noreturn]] void Refuse(const std::string &where) const {
		throw RuleSyntaxError("The incremental view's column list '" + schema_ + "' has " +
		                      Describe(tokens_[position_]) + " " + where + kSchemaExample);
	}

	// Only a reference, read when an error is worded, so the text must outlive the parser;
	// ParseSchema's argument does.
	const std::string &schema_;
	std::vector<Token> tokens_;
	std::size_t position_ = 0;
};

} // namespace

std::vector<std::pair<std::string, std::string>> ParseSchema(const std::string &schema) {
	std::vector<Token> tokens;
	try {
		// Tokenize throws a bare phrase, which needs the sentence around it. SchemaParser words
		// its own errors in full, so it runs outside this try and is not wrapped twice.
		tokens = Tokenize(schema);
	} catch (const RuleSyntaxError &error) {
		throw RuleSyntaxError("The incremental view's column list '" + schema + "' has " + error.what() +
		                      kSchemaExample);
	}
	return SchemaParser(schema, std::move(tokens)).Parse();
}

} // namespace vesk::incremental_views
