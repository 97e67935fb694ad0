// Questions asked of AST subtrees by the query compiler: aggregate and window shapes, existence
// tests, the aliases an expression reads, conjunct splitting. Pure functions; and the query nodes the compiler
// builds for blocks it compiles apart. Internal to compiler/.
#pragma once

#include "ast/ast.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vesk::compiler {

bool IsAggregateCall(const ast::Node &node);
bool IsWindowCall(const ast::Node &node);
// The aggregate carries the library's mark of an aggregate over the whole query.
bool IsScalarMarked(const ast::Node &aggregate);
// An aggregate outside any window or nested query; scalar-marked ones count only when `with_scalar`.
bool ContainsAggregate(const ast::Node &node, bool with_scalar = true);
bool ContainsWindow(const ast::Node &node);
bool IsConstantOnly(const ast::Node &node);
void FlattenConjuncts(const ast::Node &node, std::vector<const ast::Node *> &out);
// Calls `visit` on each field of `node` and its descendants, outside nested queries, that names an alias: a
// scan's alias, a member read's owner, a relationship call's ends. `NodeT` is `ast::Node` or `const ast::Node`.
template <typename NodeT, typename Visit>
void VisitAliasFields(NodeT &node, Visit &&visit) {
	switch (node.code) {
	case ast::NodeCode::Query:
	case ast::NodeCode::UnionQuery:
		return;
	case ast::NodeCode::Scan:
		if (node.value != "Primitive") {
			visit(node.name);
		}
		break;
	case ast::NodeCode::Column:
		visit(node.value);
		break;
	case ast::NodeCode::RelationshipCall:
	case ast::NodeCode::ValueRelationshipCall:
		visit(node.value);
		if (node.size() > 0 && node.children[0]->code == ast::NodeCode::Constant) {
			visit(node.children[0]->value);
		}
		for (size_t i = 1; i < node.size(); i++) {
			if (node.children[i]->code == ast::NodeCode::Constant && node.children[i]->name == "middle") {
				visit(node.children[i]->value);
			}
		}
		break;
	default:
		break;
	}
	for (auto &child : node.children) {
		VisitAliasFields(static_cast<NodeT &>(*child), visit);
	}
}

// The aliases an expression reads, outside nested queries.
void AliasesRead(const ast::Node &node, std::set<std::string> &out);
// Aggregates outside other aggregates and windows without a grouping of their own.
void UngroupedAggregates(const ast::Node &node, std::vector<const ast::Node *> &out);
// Aliases read outside the given subtrees.
void AliasesReadOutside(const ast::Node &node, const std::set<const ast::Node *> &skip, std::set<std::string> &out);
// The aggregate has a non-empty filter list of its own (`.where(...)`).
bool HasOwnFilters(const ast::Node &aggregate);
// Aggregates with filters of their own, outside windows, nested queries and the `skip` subtrees.
void FilteredAggregates(const ast::Node &node, const std::set<const ast::Node *> &skip,
                        std::vector<const ast::Node *> &out);
// count(<condition>) compared with 0: a test that some binding of the condition exists.
bool IsExistenceTest(const ast::Node &node);
void ExistenceTests(const ast::Node &node, std::vector<const ast::Node *> &out);

// An empty list node (projections, filters, FROM list).
std::unique_ptr<ast::Node> ListNode(ast::NodeCode code);
// `value` under the column name `name`.
std::unique_ptr<ast::Node> AliasNode(const std::string &name, size_t offset, std::unique_ptr<ast::Node> value);
// A QUERY node selecting `projections` over copies of `scans` (its FROM list) and `filters`, grouped by a copy of
// `grouping` when there is one: a block the compiler builds to compile apart.
std::unique_ptr<ast::Node> BlockNode(size_t offset, std::unique_ptr<ast::Node> projections,
                                     const std::vector<const ast::Node *> &filters, const ast::Node *grouping,
                                     const std::vector<const ast::Node *> &scans);

} // namespace vesk::compiler
