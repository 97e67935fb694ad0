// A registered Datalog rule: the rule AST (code 22) parsed and checked at registration, its head nodes,
// its body query and its semiring (code 24) with the zero parsed into a literal value.
//
// Rule node:     [22,<name>,,<head nodes><body query (9)>[<semiring (24)>]]
// Semiring node: [24,<name>,<add op>,[6,<mult op>,<weight>][5,zero_literal,<zero>][5,p_stable,<n>][5,absorptive,<0|1>]]
// A head node is a relationship call (14), a value relationship call (27), an entity creation (25) or a
// member set "=" (2) whose first operand is a column (1).
#pragma once

#include "ast/ast.hpp"
#include "common/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::datalog {

// A refusal of a rule or of a program; the message is a full sentence naming the rule and the node.
class RuleError : public Error {
public:
	using Error::Error;
};

// A semiring's zero: a number, a truth value or an infinity, never text from the AST as it stands.
struct ZeroLiteral {
	enum class Kind { Integer, Decimal, Boolean, PositiveInfinity, NegativeInfinity };
	Kind kind = Kind::Integer;
	int64_t integer = 0;
	double decimal = 0.0;
	bool boolean = false;

	// The SQL literal rendered from the parsed value.
	std::string Sql() const;
};

// Parses a zero literal: an integer, a decimal, TRUE/FALSE, 'Infinity'::DOUBLE or '-Infinity'::DOUBLE.
std::optional<ZeroLiteral> ParseZeroLiteral(std::string_view text);

struct Semiring {
	std::string name;
	std::string add_op;
	std::string mult_op;
	std::string weight;
	std::optional<ZeroLiteral> zero;
	std::optional<int64_t> p_stable;
	bool absorptive = false;

	// The aggregate that folds derivations by the add operation (MIN, MAX, SUM, BOOL_OR, BOOL_AND).
	std::string FoldAggregate() const;
};

// The add operations a semiring may fold by, and the aggregate of each; nullopt for any other.
std::optional<std::string> FoldAggregateOf(std::string_view add_op);

struct DatalogRule {
	std::string name;
	std::shared_ptr<const ast::Node> tree;
	std::vector<const ast::Node *> heads;
	const ast::Node *body = nullptr;
	std::optional<Semiring> semiring;
};

// Parses and checks one rule registered under `name`; throws RuleError naming the node at fault.
DatalogRule ParseRule(const std::string &name, std::string_view text);

} // namespace vesk::datalog
