/*
 * Turns the text of a rule AST into a checked DatalogRule or throws a RuleError that names the
 * rule. ParseRule walks the children of the RULE node from left to right, expecting heads, one
 * body query and an optional semiring, and leaves the checks of heads and semiring to RuleChecker.
 * The heads and body of the result are plain pointers into the tree, which the rule keeps alive
 * through its shared pointer.
 */
#include "datalog/datalog_rule.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vesk::datalog {
namespace {

using ast::Node;
using ast::NodeCode;

std::string Upper(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		// The cast to unsigned char is needed because toupper is undefined for negative char
		// values, which non-ASCII bytes can give.
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return out;
}

std::string Describe(const Node &node) {
	return std::string(ast::NodeCodeName(node.code)) + " node (code " + std::to_string(static_cast<int>(node.code)) +
	       ") at offset " + std::to_string(node.offset);
}

// Holds only the rule's name, for its messages. A check either returns normally or throws through
// Refuse, so callers need not test a result.
class RuleChecker {
public:
	explicit RuleChecker(std::string name) : name_(std::move(name)) {
	}

	[[noreturn]] void Refuse(const std::string &what) const {
		throw RuleError("Datalog rule '" + name_ + "' is malformed: " + what + ".");
	}

	void CheckHead(const Node &head) const {
		switch (head.code) {
		case NodeCode::RelationshipCall:
		case NodeCode::ValueRelationshipCall:
			if (head.name.empty() || head.value.empty()) {
				Refuse("its head " + Describe(head) + " names no relationship or no subject");
			}
			return;
		case NodeCode::EntityCreation:
			if (head.name.empty()) {
				Refuse("its head " + Describe(head) + " names no concept");
			}
			// An entity creation without fields passes, as the loop then has nothing to check.
			for (const auto &field : head.children) {
				if (field->code != NodeCode::Alias || field->name.empty() || field->size() != 1) {
					Refuse("its head " + Describe(head) + " holds the " + Describe(*field) +
					       ", where each field must be an ALIAS node with a name and one value");
				}
			}
			return;
		case NodeCode::InfixOperator:
			// The size is tested before Child(0) is touched. Only the left operand is restricted;
			// the value on the right may be any node.
			if (head.name != "=" || head.size() != 2 || head.Child(0).code != NodeCode::Column ||
			    head.Child(0).name.empty() || head.Child(0).value.empty()) {
				Refuse("its head " + Describe(head) + " is not a member set \"=\" of a COLUMN node and a value");
			}
			return;
		default:
			Refuse("its head holds the " + Describe(head) +
			       ", which is not a relationship call, a value relationship call, an entity creation or a member set");
		}
	}

	// Reads the four children by fixed position, so their count is checked before the first
	// access. The semiring's name and weight are taken over unchecked and may be empty.
	Semiring CheckSemiring(const Node &node) const {
		Semiring semiring;
		semiring.name = node.name;
		semiring.add_op = Upper(node.value);
		if (!FoldAggregateOf(semiring.add_op)) {
			Refuse("its semiring " + Describe(node) + " adds with '" + node.value +
			       "', which is not one of MIN, MAX, SUM, +, OR, AND, LEAST, GREATEST");
		}
		if (node.size() != 4) {
			Refuse("its semiring " + Describe(node) + " has " + std::to_string(node.size()) +
			       " children, where it needs four (multiplication, zero_literal, p_stable, absorptive)");
		}
		const Node &mult = node.Child(0);
		if (mult.code != NodeCode::FunctionCall || mult.name.empty() || mult.size() != 0) {
			Refuse("the first child of its semiring node is the " + Describe(mult) +
			       ", where it must be a FUNCTION_CALL node naming the multiplication");
		}
		semiring.mult_op = mult.name;
		semiring.weight = mult.value;
		const std::array<const char *, 3> names {"zero_literal", "p_stable", "absorptive"};
		for (size_t i = 0; i < names.size(); i++) {
			// Child 0 is the multiplication, so field i sits at i + 1; the message counts from one
			// and therefore says i + 2.
			const Node &field = node.Child(i + 1);
			if (field.code != NodeCode::Constant || field.name != names[i] || field.size() != 0) {
				Refuse("child " + std::to_string(i + 2) + " of its semiring node is the " + Describe(field) +
				       ", where it must be a CONSTANT node named " + names[i]);
			}
		}
		const std::string &zero = node.Child(1).value;
		// An empty zero is allowed and leaves `semiring.zero` unset; only text that is present
		// must parse.
		if (!zero.empty()) {
			semiring.zero = ParseZeroLiteral(zero);
			if (!semiring.zero) {
				Refuse("the zero_literal of its semiring node is '" + zero +
				       "', which is not a number, TRUE, FALSE, 'Infinity'::DOUBLE or '-Infinity'::DOUBLE");
			}
		}
		const std::string &p_stable = node.Child(2).value;
		if (!p_stable.empty()) {
			int64_t value = 0;
			auto parsed = std::from_chars(p_stable.data(), p_stable.data() + p_stable.size(), value);
			// from_chars stops at the first character it cannot use, so the end pointer is
			// compared too: "3x" yields 3 but is refused. Overflow shows up in `ec`, and zero is
			// accepted.
			if (parsed.ec != std::errc() || parsed.ptr != p_stable.data() + p_stable.size() || value < 0) {
				Refuse("the p_stable of its semiring node is '" + p_stable + "', which is not a whole number");
			}
			semiring.p_stable = value;
		}
		const std::string &absorptive = node.Child(3).value;
		if (absorptive != "0" && absorptive != "1") {
			Refuse("the absorptive flag of its semiring node is '" + absorptive + "', where it must be 0 or 1");
		}
		semiring.absorptive = absorptive == "1";
		return semiring;
	}

private:
	std::string name_;
};

} // namespace

std::string ZeroLiteral::Sql() const {
	switch (kind) {
	case Kind::Integer:
		return std::to_string(integer);
	case Kind::Decimal: {
		std::array<char, 64> buffer {};
		// Seventeen significant digits are enough for a double to read back unchanged.
		std::snprintf(buffer.data(), buffer.size(), "%.17g", decimal);
		std::string text(buffer.data());
		// A whole value prints without a point, so 5 becomes 5.0, while 1e+20 already has an
		// exponent and stays as it is.
		if (text.find_first_of(".eE") == std::string::npos) {
			text += ".0";
		}
		return "CAST(" + text + " AS DOUBLE)";
	}
	case Kind::Boolean:
		return boolean ? "TRUE" : "FALSE";
	case Kind::PositiveInfinity:
		return "CAST('Infinity' AS DOUBLE)";
	case Kind::NegativeInfinity:
		return "CAST('-Infinity' AS DOUBLE)";
	}
	return "NULL";
}

// Tries the fixed words first, then a whole integer, then a decimal. `kind` says which field
// counts; for "5.0" the integer attempt leaves 5 in `integer`, but the result is a Decimal.
std::optional<ZeroLiteral> ParseZeroLiteral(std::string_view text) {
	ZeroLiteral literal;
	std::string upper = Upper(text);
	if (upper == "TRUE" || upper == "FALSE") {
		literal.kind = ZeroLiteral::Kind::Boolean;
		literal.boolean = upper == "TRUE";
		return literal;
	}
	if (upper == "'INFINITY'::DOUBLE") {
		literal.kind = ZeroLiteral::Kind::PositiveInfinity;
		return literal;
	}
	if (upper == "'-INFINITY'::DOUBLE") {
		literal.kind = ZeroLiteral::Kind::NegativeInfinity;
		return literal;
	}
	if (text.empty()) {
		return std::nullopt;
	}
	const char *begin = text.data();
	const char *end = begin + text.size();
	auto integer = std::from_chars(begin, end, literal.integer);
	// Text that is not wholly an int64 falls through to the decimal branch: "99999999999999999999"
	// overflows, and "+5" fails because from_chars takes no plus sign.
	if (integer.ec == std::errc() && integer.ptr == end) {
		literal.kind = ZeroLiteral::Kind::Integer;
		return literal;
	}
	// Only digits, one sign, one point and an exponent: strtod alone would also take "inf", "nan" and hex.
	for (char c : text) {
		if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') {
			return std::nullopt;
		}
	}
	// strtod needs a terminated string, which a string_view does not promise.
	std::string copy(text);
	char *stop = nullptr;
	double value = std::strtod(copy.c_str(), &stop);
	// Refuses leftovers such as "1-2", which pass the character test, and values such as "1e999"
	// that overflow to infinity.
	if (stop != copy.c_str() + copy.size() || !std::isfinite(value)) {
		return std::nullopt;
	}
	literal.kind = ZeroLiteral::Kind::Decimal;
	literal.decimal = value;
	return literal;
}

std::optional<std::string> FoldAggregateOf(std::string_view add_op) {
	static const std::array<std::pair<const char *, const char *>, 8> table {{
	    {"MIN", "MIN"},
	    {"LEAST", "MIN"},
	    {"MAX", "MAX"},
	    {"GREATEST", "MAX"},
	    {"SUM", "SUM"},
	    {"+", "SUM"},
	    {"OR", "BOOL_OR"},
	    {"AND", "BOOL_AND"},
	}};
	std::string upper = Upper(add_op);
	for (const auto &[op, aggregate] : table) {
		if (upper == op) {
			return std::string(aggregate);
		}
	}
	return std::nullopt;
}

std::string Semiring::FoldAggregate() const {
	// CheckSemiring refuses an unknown add operation, so the fallback matters only for a Semiring
	// filled in another way.
	return FoldAggregateOf(add_op).value_or("MIN");
}

DatalogRule ParseRule(const std::string &name, std::string_view text) {
	RuleChecker checker(name);
	if (name.empty()) {
		throw RuleError("A Datalog rule needs a non-empty name.");
	}
	std::shared_ptr<const Node> tree;
	try {
		tree = ast::ParseRuleAst(text);
	} catch (const ast::ParseError &error) {
		// Rethrown as a RuleError so that the message also names the rule.
		checker.Refuse(std::string("its text does not parse (") + error.what() + ")");
	}
	if (tree->code != NodeCode::Rule) {
		checker.Refuse("its text is a " + Describe(*tree) + ", where a rule is a RULE node (code 22)");
	}
	if (tree->name != name) {
		checker.Refuse("its RULE node is named '" + tree->name + "'");
	}
	DatalogRule rule;
	rule.name = name;
	rule.tree = tree;
	size_t i = 0;
	// Each child before the first QUERY must pass as a head, so a semiring placed ahead of the
	// body is refused here. For head, head, QUERY, SEMIRING the loop stops at i = 2, the body
	// moves i to 3 and the semiring to 4, the end.
	for (; i < tree->size() && tree->Child(i).code != NodeCode::Query; i++) {
		checker.CheckHead(tree->Child(i));
		rule.heads.push_back(&tree->Child(i));
	}
	if (rule.heads.empty()) {
		checker.Refuse("its RULE node has no head node before the body");
	}
	if (i == tree->size()) {
		checker.Refuse("its RULE node has no body QUERY node (code 9)");
	}
	rule.body = &tree->Child(i++);
	if (i < tree->size()) {
		const Node &last = tree->Child(i++);
		if (last.code != NodeCode::Semiring) {
			checker.Refuse("its RULE node holds the " + Describe(last) +
			               " after the body, where only a SEMIRING node (code 24) may stand");
		}
		rule.semiring = checker.CheckSemiring(last);
	}
	if (i < tree->size()) {
		checker.Refuse("its RULE node holds the " + Describe(tree->Child(i)) + " after the semiring node");
	}
	return rule;
}

} // namespace vesk::datalog
