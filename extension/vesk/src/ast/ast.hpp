// The bracketed text AST that the library writes for the engine: node codes, the node tree, the
// percent-decoding parser and a printer that writes a tree back in the same syntax.
//
// A node is "[" code "," name "," value ["," ] children "]"; fields are percent-encoded by the
// writer and decoded here. The tree is immutable once parsed.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ast {

enum class NodeCode : int32_t {
	Scan = 0,
	Column = 1,
	InfixOperator = 2,
	Conjunction = 3,
	Disjunction = 4,
	Constant = 5,
	FunctionCall = 6,
	Alias = 7,
	PostfixOperator = 8,
	Query = 9,
	Projections = 10,
	Filters = 11,
	Grouping = 12,
	FromList = 13,
	RelationshipCall = 14,
	CommonTableExpressions = 15,
	Options = 16,
	UnionQuery = 17,
	// The problem AST of the solver: its envelope and its variable, constraint and objective sections.
	Problem = 18,
	ProblemVariables = 19,
	ProblemConstraints = 20,
	ProblemObjectives = 21,
	// A registered rule (head nodes, body query, optional semiring) and its semiring.
	Rule = 22,
	Semiring = 24,
	EntityCreation = 25,
	List = 26,
	ValueRelationshipCall = 27,
};

// The kind name of a code, for messages ("SCAN", "COLUMN", ...).
const char *NodeCodeName(NodeCode code);

// A refusal of the AST text; the message names what is wrong and the offset in the text.
class ParseError : public Error {
public:
	using Error::Error;
};

struct Node {
	NodeCode code = NodeCode::Constant;
	std::string name;
	std::string value;
	// The writer put a "," between the value field and the children.
	bool comma_before_children = false;
	std::vector<std::unique_ptr<Node>> children;
	// Offset of the node's "[" in the AST text.
	size_t offset = 0;

	Node() = default;
	Node(const Node &) = delete;
	Node &operator=(const Node &) = delete;

	const Node &Child(size_t i) const {
		return *children[i];
	}
	size_t size() const {
		return children.size();
	}
};

// Nodes nested deeper than this are refused rather than risking the stack.
constexpr size_t MAX_NODE_DEPTH = 2000;

// Parses one whole node; trailing text, truncation, bad escapes and unknown codes raise ParseError.
// The rule codes (RULE, SEMIRING) are unknown here: queries and problems never hold them.
std::unique_ptr<Node> ParseAst(std::string_view text);

// As ParseAst, also taking the rule codes: the text of a registered rule.
std::unique_ptr<Node> ParseRuleAst(std::string_view text);

// A copy of the tree, offsets included, for a compiler pass that builds a node of its own from parts of a parsed one.
std::unique_ptr<Node> CopyTree(const Node &node);

// Writes the tree back in the AST syntax, fields percent-encoded like the library's writer.
std::string PrintAst(const Node &node);

// The percent-encoding of one field: unreserved characters and "/" stay, every other byte is %XX.
std::string EncodeField(std::string_view text);

} // namespace vesk::ast
