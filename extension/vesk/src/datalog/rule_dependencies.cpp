/*
 * Turns a rule's AST into the lists of relations it writes and reads. DependenciesOf first maps
 * scan aliases to concepts, because the paths of heads and reads are built from those aliases,
 * then runs one DependencyWalk over the heads and the body's children. The walk hands a ReadScope
 * down the tree and changes only copies of it, so a change of polarity or folding holds for one
 * subtree and leaves its siblings alone. Results go straight into the RuleDependencies the walk
 * refers to, which must outlive it.
 */
#include "datalog/rule_dependencies.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace vesk::datalog {
namespace {

using ast::Node;
using ast::NodeCode;

// Alias -> concept, from every SCAN node of the body (nested queries included).
void CollectScans(const Node &node, std::map<std::string, std::string> &concepts) {
	// emplace keeps the first entry, so an alias scanned twice keeps the concept met first,
	// parents before children.
	if (node.code == NodeCode::Scan && !node.name.empty() && !node.value.empty()) {
		concepts.emplace(node.name, node.value);
	}
	for (const auto &child : node.children) {
		CollectScans(*child, concepts);
	}
}

// How the reads below a node count: the kind of a relationship check and of a column of a test's subject
// (`rows`), the kind of any other column (`values`), and whether an aggregate folds them.
struct ReadScope {
	ReadKind rows = ReadKind::Plain;
	ReadKind values = ReadKind::Plain;
	bool aggregate = false;
	bool in_test = false;
	std::set<std::string> subjects;
};

ReadKind Flipped(ReadKind kind) {
	return kind == ReadKind::Negated ? ReadKind::Plain : ReadKind::Negated;
}

// Whether `node` is an existence test as the library writes one, count(...) = 0 or count(...) != 0; sets `none`
// for the first.
bool IsExistenceTest(const Node &node, bool &none) {
	// Only this operand order and these operators match: 0 = count(...) or count(...) > 0 is
	// walked as an ordinary aggregate instead.
	if (node.code != NodeCode::InfixOperator || node.size() != 2) {
		return false;
	}
	const Node &count = node.Child(0);
	const Node &zero = node.Child(1);
	if (count.code != NodeCode::FunctionCall || sql::ToLower(count.name) != "count" ||
	    zero.code != NodeCode::Constant || zero.value != "0" || zero.size() != 0) {
		return false;
	}
	if (node.name == "=" || node.name == "==") {
		none = true;
		return true;
	}
	if (node.name == "!=" || node.name == "<>") {
		none = false;
		return true;
	}
	return false;
}

class DependencyWalk {
public:
	DependencyWalk(const std::map<std::string, std::string> &concepts, RuleDependencies &out)
	    : concepts_(concepts), out_(out) {
	}

	std::string Path(const std::string &alias, const std::string &member) const {
		// A name that is no scan alias stands for itself, so a concept named directly still yields
		// a path.
		auto found = concepts_.find(alias);
		return (found == concepts_.end() ? alias : found->second) + "." + member;
	}

	void Write(const std::string &relation) {
		if (std::find(out_.writes.begin(), out_.writes.end(), relation) == out_.writes.end()) {
			out_.writes.push_back(relation);
		}
	}

	void Read(const std::string &relation, const ReadScope &scope, ReadKind kind) {
		// Folding overrides polarity: a negated read inside sum(...) is recorded as Aggregate, not
		// Negated.
		if (scope.aggregate) {
			kind = ReadKind::Aggregate;
		}
		for (const auto &existing : out_.reads) {
			if (existing.relation == relation && existing.kind == kind && existing.in_test == scope.in_test) {
				return;
			}
		}
		out_.reads.push_back({relation, kind, scope.in_test});
	}

	void Walk(const Node &node, ReadKind kind) {
		ReadScope scope;
		scope.rows = scope.values = kind;
		scope.aggregate = kind == ReadKind::Aggregate;
		Walk(node, scope);
	}

	void Walk(const Node &node, const ReadScope &scope) {
		switch (node.code) {
		case NodeCode::Column:
			if (!node.name.empty() && !node.value.empty()) {
				Read(Path(node.value, node.name), scope, scope.subjects.count(node.value) > 0 ? scope.rows : scope.values);
			}
			break;
		case NodeCode::RelationshipCall:
		case NodeCode::ValueRelationshipCall:
			if (!node.name.empty() && !node.value.empty()) {
				Read(Path(node.value, node.name), scope, scope.rows);
			}
			break;
		case NodeCode::InfixOperator: {
			bool none = false;
			// Must be tried before the children are walked: otherwise the count would reach the
			// FunctionCall case and its reads would be marked Aggregate rather than plain or
			// negated. Only the count is walked, as the other operand is the constant 0.
			if (IsExistenceTest(node, none)) {
				WalkTest(node.Child(0), scope, none);
				return;
			}
			break;
		}
		case NodeCode::FunctionCall: {
			const std::string lower = sql::ToLower(node.name);
			if (lower == "not") {
				// NOT sets both kinds to Negated instead of flipping them, so NOT of NOT still
				// counts as negated. The subjects can be left out because rows and values are now
				// equal.
				ReadScope negated;
				negated.rows = negated.values = ReadKind::Negated;
				negated.aggregate = scope.aggregate;
				negated.in_test = scope.in_test;
				WalkChildren(node, negated);
				return;
			}
			if (IsAggregateName(lower)) {
				ReadScope folded = scope;
				folded.aggregate = true;
				WalkChildren(node, folded);
				return;
			}
			break;
		}
		default:
			break;
		}
		WalkChildren(node, scope);
	}

	void Head(const Node &node) {
		switch (node.code) {
		case NodeCode::RelationshipCall:
		case NodeCode::ValueRelationshipCall:
			Write(Path(node.value, node.name));
			for (const auto &child : node.children) {
				Walk(*child, ReadKind::Plain);
			}
			break;
		case NodeCode::EntityCreation:
			for (const auto &field : node.children) {
				Write(node.name + "." + field->name);
				Walk(*field, ReadKind::Plain);
			}
			break;
		default: {
			// Any other head is taken as an assignment, child 0 being the member set and child 1
			// the value read, so both must exist.
			const Node &member = node.Child(0);
			Write(Path(member.value, member.name));
			Walk(node.Child(1), ReadKind::Plain);
		}
		}
	}

private:
	void WalkChildren(const Node &node, const ReadScope &scope) {
		for (const auto &child : node.children) {
			Walk(*child, scope);
		}
	}

	// The count of an existence test: its subjects are the scans directly below it; the rows it scans are read
	// with the test's polarity, which a test for none flips.
	void WalkTest(const Node &count, const ReadScope &scope, bool none) {
		// For count(...) = 0 met in a plain scope, rows becomes Negated and values stays Plain.
		// Under NOT the same test starts from Negated, so rows flips back to Plain while values is
		// Negated. aggregate is inherited rather than set, although count is an aggregate: only a
		// fold around the whole test marks these reads as Aggregate.
		ReadScope inner;
		inner.aggregate = scope.aggregate;
		inner.in_test = true;
		inner.values = scope.rows;
		inner.rows = none ? Flipped(scope.rows) : scope.rows;
		for (const auto &child : count.children) {
			if (child->code == NodeCode::Scan && !child->name.empty()) {
				inner.subjects.insert(child->name);
			}
		}
		WalkChildren(count, inner);
	}

	const std::map<std::string, std::string> &concepts_;
	RuleDependencies &out_;
};

} // namespace

bool IsAggregateName(const std::string &name) {
	static const std::array<const char *, 16> names {"count", "sum", "min", "max", "avg", "mean", "median",
	                                                 "mode", "stddev", "variance", "string_agg", "list",
	                                                 "bool_or", "bool_and", "product", "count_distinct"};
	const std::string lower = sql::ToLower(name);
	return std::any_of(names.begin(), names.end(), [&](const char *n) { return lower == n; });
}

RuleDependencies DependenciesOf(const DatalogRule &rule) {
	RuleDependencies out;
	out.rule = rule.name;
	out.has_semiring = rule.semiring.has_value();
	std::map<std::string, std::string> concepts;
	CollectScans(*rule.body, concepts);
	DependencyWalk walk(concepts, out);
	for (const auto *head : rule.heads) {
		walk.Head(*head);
	}
	for (const auto &child : rule.body->children) {
		walk.Walk(*child, ReadKind::Plain);
	}
	return out;
}

} // namespace vesk::datalog
