/*
 * Turns the bracketed AST text into an owned tree of Node objects by recursive descent. ParseAst
 * and ParseRuleAst each build a short-lived Parser whose single cursor, pos_, moves forward
 * through ParseWhole, ParseNode, ReadField and ParseChildren; the last calls ParseNode again for
 * each nested "[". Nothing backtracks, so each step must leave pos_ exactly where the next expects
 * it. Bad input ends in a ParseError, and the unique_ptr ownership then frees the partly built
 * tree. Names and values are decoded into strings of their own, so the tree does not refer to the
 * text afterwards.
 */
#include "ast/ast.hpp"
#include "common/stack_room.hpp"
#include "common/utf8.hpp"

#include <algorithm>

namespace vesk::ast {

namespace {

// Codes 22 and 24 are left out because ParseNode admits them only when rule_codes_ is set; 23 has
// no enumerator and is refused in both modes. A new NodeCode must be added here too, or the parser
// rejects it.
bool IsKnownCode(int64_t code) {
	switch (code) {
	case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
	case 11: case 12: case 13: case 14: case 15: case 16: case 17: case 25: case 26: case 27:
	case 18: case 19: case 20: case 21:
		return true;
	default:
		return false;
	}
}

// Returns -1 for a character that is not a hexadecimal digit; both letter cases count, so 'a' and
// 'A' each give 10.
int HexValue(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	return -1;
}

class Parser {
public:
	Parser(std::string_view text, bool rule_codes)
	    : text_(text), max_depth_(DepthTheStackAllows()), rule_codes_(rule_codes) {
	}

	// A successful ParseNode leaves pos_ just past the closing "]", so any other position than the
	// end means there is trailing text, even a single space.
	std::unique_ptr<Node> ParseWhole() {
		if (text_.empty()) {
			throw ParseError("The AST text is empty; expected a node starting with \"[\".");
		}
		auto node = ParseNode(0);
		if (pos_ != text_.size()) {
			throw ParseError("Unexpected text after the top node at AST offset " + std::to_string(pos_) + ".");
		}
		return node;
	}

private:
	// The deepest nesting that parsing, binding and compiling can take on the rest of this thread's
	// stack (DuckDB runs them on its worker threads, whose stacks may be small), at most MAX_NODE_DEPTH.
	static size_t DepthTheStackAllows() {
		size_t room = StackRoom();
		// Without this test the unsigned subtraction below would wrap to a huge depth. A limit of
		// 0 still admits the top node, since ParseNode refuses only depths greater than the limit:
		// a limit of 300 allows depths 0 to 300.
		if (room <= STACK_RESERVE) {
			return 0;
		}
		return std::min(MAX_NODE_DEPTH, (room - STACK_RESERVE) / STACK_PER_NODE_LEVEL);
	}

	// With a kind, the message points at the start of that node; with a null kind, node_offset is
	// ignored and the cursor's offset is reported.
	[[noreturn]] void Fail(const std::string &what, size_t node_offset, const char *kind) const {
		std::string message = what;
		if (kind != nullptr) {
			message += " in the " + std::string(kind) + " node at AST offset " + std::to_string(node_offset);
		} else {
			message += " at AST offset " + std::to_string(pos_);
		}
		message += ".";
		throw ParseError(message);
	}

	// The whole character at the current offset, quoted; a byte that starts no UTF-8 character by its value.
	std::string Found() const {
		// Reads text_[pos_], so callers must first have ruled out the end of the text.
		size_t length = Utf8CharacterLength(text_, pos_);
		if (length == 0) {
			return "the byte " + HexByte(static_cast<unsigned char>(text_[pos_])) + ", which is not valid UTF-8,";
		}
		return "\"" + std::string(text_.substr(pos_, length)) + "\"";
	}

	// Gives NUL at the end of the text, which a real NUL byte would also give; where that
	// difference matters, callers compare pos_ with the size.
	char Peek() const {
		return pos_ < text_.size() ? text_[pos_] : '\0';
	}

	std::unique_ptr<Node> ParseNode(size_t depth) {
		if (depth > max_depth_) {
			Fail("The AST nests nodes deeper than " + std::to_string(max_depth_) + " levels", pos_, nullptr);
		}
		if (pos_ >= text_.size()) {
			Fail("The AST text ends where a node was expected", pos_, nullptr);
		}
		if (text_[pos_] != '[') {
			Fail("Expected \"[\" to start a node but found " + Found(), pos_, nullptr);
		}
		auto node = std::make_unique<Node>();
		node->offset = pos_;
		pos_++;
		size_t code_start = pos_;
		int64_t code = 0;
		// Stopping after six digits keeps the code at 999999 or less, so it cannot overflow. A
		// seventh digit stays unread and is refused either by the code check or by ExpectComma.
		while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - code_start < 6) {
			code = code * 10 + (text_[pos_] - '0');
			pos_++;
		}
		if (pos_ == code_start) {
			Fail("Expected a decimal node type code after \"[\"", pos_, nullptr);
		}
		const bool rule_code = code == static_cast<int64_t>(NodeCode::Rule) ||
		                       code == static_cast<int64_t>(NodeCode::Semiring);
		// The number must be checked before the cast below, so that the tree holds only codes that
		// have an enumerator.
		if (!IsKnownCode(code) && !(rule_codes_ && rule_code)) {
			Fail("Unknown node type code " + std::to_string(code) + " of the node", node->offset, nullptr);
		}
		node->code = static_cast<NodeCode>(code);
		const char *kind = NodeCodeName(node->code);
		ExpectComma(*node, kind, "after the type code");
		node->name = ReadField(*node, kind);
		if (Peek() == '[') {
			// A layout with no value field, its child right after the name ("[7,name,[1,...]]").
			ParseChildren(*node, depth, kind);
			return node;
		}
		ExpectComma(*node, kind, "after the name field");
		// The value may be empty: in "[7,a,[1,b,]]" ReadField stops at once on the inner "[" and
		// returns an empty string.
		node->value = ReadField(*node, kind);
		// "[5,a,b,]" and "[5,a,b]" give the same fields and no children; the flag keeps them apart
		// so that Print can write the comma back. Just one comma is taken, and a second one fails
		// in ParseChildren.
		if (Peek() == ',') {
			node->comma_before_children = true;
			pos_++;
		}
		ParseChildren(*node, depth, kind);
		return node;
	}

	// Children follow one another with no separator, and the "]" consumed here belongs to the node
	// passed in. The end-of-text test comes before Found(), which needs a character to read.
	void ParseChildren(Node &node, size_t depth, const char *kind) {
		while (true) {
			char c = Peek();
			if (c == ']') {
				pos_++;
				return;
			}
			if (c == '[') {
				node.children.push_back(ParseNode(depth + 1));
				continue;
			}
			if (pos_ >= text_.size()) {
				Fail("The AST text ends before the closing \"]\"", node.offset, kind);
			}
			Fail("Unexpected character " + Found() + " where a child node or \"]\" was expected", node.offset, kind);
		}
	}

	void ExpectComma(const Node &node, const char *kind, const char *where) {
		if (pos_ >= text_.size()) {
			Fail("The AST text ends before the \",\" " + std::string(where), node.offset, kind);
		}
		if (text_[pos_] != ',') {
			Fail(std::string("Expected \",\" ") + where + " but found " + Found(), node.offset, kind);
		}
		pos_++;
	}

	// Stops at an unescaped ",", "[" or "]" and leaves it for the caller. An escaped delimiter is
	// plain data: "%2C" gives 2 * 16 + 12 = 44, a comma inside the field.
	std::string ReadField(const Node &node, const char *kind) {
		std::string out;
		while (pos_ < text_.size()) {
			char c = text_[pos_];
			if (c == ',' || c == '[' || c == ']') {
				RequireUtf8(out, node, kind);
				return out;
			}
			if (c == '%') {
				// A missing digit counts as -1, so a "%" within the last two characters of the
				// text is refused without reading past the end.
				int hi = pos_ + 1 < text_.size() ? HexValue(text_[pos_ + 1]) : -1;
				int lo = pos_ + 2 < text_.size() ? HexValue(text_[pos_ + 2]) : -1;
				if (hi < 0 || lo < 0) {
					Fail("Bad percent escape at AST offset " + std::to_string(pos_) +
					         "; \"%\" must be followed by two hexadecimal digits",
					     node.offset, kind);
				}
				char decoded = static_cast<char>(hi * 16 + lo);
				if (decoded == '\0') {
					Fail("A field holds the escape %00; fields may not contain NUL characters", node.offset, kind);
				}
				out.push_back(decoded);
				pos_ += 3;
				continue;
			}
			out.push_back(c);
			pos_++;
		}
		// Fail never returns, so no return statement is needed after the loop. A field always
		// needs a delimiter after it, even the last one.
		Fail("The AST text ends inside a field", node.offset, kind);
	}

	// Checks the decoded field as a whole because one character may span several escapes: "%C3%A9"
	// is valid although neither byte is valid alone. The reported byte is indexed in the decoded
	// field, while the offset is that of the delimiter in the text.
	void RequireUtf8(const std::string &field, const Node &node, const char *kind) const {
		size_t bad = FirstInvalidUtf8(field);
		if (bad != std::string_view::npos) {
			Fail("The field ending at AST offset " + std::to_string(pos_) + " does not decode to valid UTF-8 text (byte " +
			         HexByte(static_cast<unsigned char>(field[bad])) + ")",
			     node.offset, kind);
		}
	}

	std::string_view text_;
	// Measured once, at construction, so parsing has to happen on the same thread and near the
	// same stack level.
	const size_t max_depth_;
	// Whether the rule codes are known (the text of a registered rule).
	const bool rule_codes_;
	size_t pos_ = 0;
};

} // namespace

// The results are string literals, so the parser can hold the pointer while it reads a node. The
// final return serves values outside the enumeration.
const char *NodeCodeName(NodeCode code) {
	switch (code) {
	case NodeCode::Scan:
		return "SCAN";
	case NodeCode::Column:
		return "COLUMN";
	case NodeCode::InfixOperator:
		return "INFIX_OPERATOR";
	case NodeCode::Conjunction:
		return "CONJUNCTION";
	case NodeCode::Disjunction:
		return "DISJUNCTION";
	case NodeCode::Constant:
		return "CONSTANT";
	case NodeCode::FunctionCall:
		return "FUNCTION_CALL";
	case NodeCode::Alias:
		return "ALIAS";
	case NodeCode::PostfixOperator:
		return "POSTFIX_OPERATOR";
	case NodeCode::Query:
		return "QUERY";
	case NodeCode::Projections:
		return "PROJECTIONS";
	case NodeCode::Filters:
		return "FILTERS";
	case NodeCode::Grouping:
		return "GROUPING";
	case NodeCode::FromList:
		return "FROM";
	case NodeCode::RelationshipCall:
		return "RELATIONSHIP_CALL";
	case NodeCode::CommonTableExpressions:
		return "CTE";
	case NodeCode::Options:
		return "OPTIONS";
	case NodeCode::UnionQuery:
		return "UNION_QUERY";
	case NodeCode::Problem:
		return "PROBLEM";
	case NodeCode::ProblemVariables:
		return "PROBLEM_VARIABLES";
	case NodeCode::ProblemConstraints:
		return "PROBLEM_CONSTRAINTS";
	case NodeCode::ProblemObjectives:
		return "PROBLEM_OBJECTIVES";
	case NodeCode::Rule:
		return "RULE";
	case NodeCode::Semiring:
		return "SEMIRING";
	case NodeCode::EntityCreation:
		return "ENTITY_CREATION";
	case NodeCode::List:
		return "LIST";
	case NodeCode::ValueRelationshipCall:
		return "VALUE_RELATIONSHIP_CALL";
	}
	return "UNKNOWN";
}

std::unique_ptr<Node> ParseAst(std::string_view text) {
	return Parser(text, false).ParseWhole();
}

std::unique_ptr<Node> ParseRuleAst(std::string_view text) {
	return Parser(text, true).ParseWhole();
}

} // namespace vesk::ast
