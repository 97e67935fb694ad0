#include "datalog/rule_dependencies.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace vesk::datalog {
namespace {

using ast::Node;
using ast::NodeCode;

// Alias -> concept, from every SCAN node of the body (nested queries included).
void CollectScans(const Node &node, std::map<std::string, std::string> &concepts) {
	if (node.code == NodeCode::Scan && !node.name.empty() && !node.value.empty()) {
		concepts.emplace(node.name, node.value);
	}
	for (const auto &child : node.children) {
		CollectScans(*child, concepts);
	}
}

class DependencyWalk {
public:
	DependencyWalk(const std::map<std::string, std::string> &concepts, RuleDependencies &out)
	    : concepts_(concepts), out_(out) {
	}

	std::string Path(const std::string &alias, const std::string &member) const {
		auto found = concepts_.find(alias);
		return (found == concepts_.end() ? alias : found->second) + "." + member;
	}

	void Write(const std::string &relation) {
		if (std::find(out_.writes.begin(), out_.writes.end(), relation) == out_.writes.end()) {
			out_.writes.push_back(relation);
		}
	}

	void Read(const std::string &relation, ReadKind kind) {
		for (const auto &existing : out_.reads) {
			if (existing.relation == relation && existing.kind == kind) {
				return;
			}
		}
		out_.reads.push_back({relation, kind});
	}

	void Walk(const Node &node, ReadKind kind) {
		switch (node.code) {
		case NodeCode::Column:
			if (!node.name.empty() && !node.value.empty()) {
				Read(Path(node.value, node.name), kind);
			}
			break;
		case NodeCode::RelationshipCall:
		case NodeCode::ValueRelationshipCall:
			if (!node.name.empty() && !node.value.empty()) {
				Read(Path(node.value, node.name), kind);
			}
			break;
		case NodeCode::FunctionCall: {
			const std::string lower = sql::ToLower(node.name);
			if (lower == "not") {
				kind = kind == ReadKind::Aggregate ? kind : ReadKind::Negated;
			} else if (IsAggregateName(lower)) {
				kind = ReadKind::Aggregate;
			}
			break;
		}
		default:
			break;
		}
		for (const auto &child : node.children) {
			Walk(*child, kind);
		}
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
			const Node &member = node.Child(0);
			Write(Path(member.value, member.name));
			Walk(node.Child(1), ReadKind::Plain);
		}
		}
	}

private:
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
