/*
 * Finds the aggregates, windows, existence tests and aliases in AST expressions, and builds the
 * nodes of new query blocks. The recursive searches stop at Query and UnionQuery nodes, whose
 * contents belong to another block. The collectors append pointers into the walked tree, so that
 * tree must outlive them, and skip sets match a node by its address, not its text.
 * CorrelatedAggregates() combines them: FilteredAggregates() picks the candidates,
 * AliasesReadOutside() finds aliases the block must keep, and ExistenceTests() finds the counts
 * that can become EXISTS.
 */
#include "compiler/ast_queries.hpp"

#include "compiler/expression_compiler.hpp"
#include "common/sql_writer.hpp"

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

bool IsAggregateCall(const Node &node) {
	if (node.code != NodeCode::FunctionCall) {
		return false;
	}
	return IsAggregateWord(sql::ToLower(node.name));
}

bool IsWindowCall(const Node &node) {
	if (node.code != NodeCode::FunctionCall) {
		return false;
	}
	static const char *const WORDS[] = {"rank",       "dense_rank", "percent_rank", "cume_dist",  "row_number",
	                                    "first_value", "last_value", "nth_value",    "cumsum_asc", "cummax_asc",
	                                    "cummin_asc", "sum_over",   "avg_over",     "min_over",   "max_over",
	                                    "count_over", "lag",        "lead",         "top",        "bottom",
	                                    "top_distinct", "bottom_distinct", "median_over", "mode_over",
	                                    "stddev_samp_over", "stddev_pop_over", "var_samp_over", "var_pop_over"};
	for (const char *word : WORDS) {
		// Compared exactly as written, case included, whereas IsAggregateCall() lower-cases the
		// name first.
		if (node.name == word) {
			return true;
		}
	}
	return false;
}

// The mark is a direct child of the aggregate, a named constant among its arguments, so code that
// reads the arguments has to pass over it.
bool IsScalarMarked(const Node &aggregate) {
	for (const auto &child : aggregate.children) {
		if (child->code == NodeCode::Constant && child->name == "vesk_scalar_agg" && child->value == "true") {
			return true;
		}
	}
	return false;
}

// Whether an aggregate stands in the expression outside any window or nested query; scalar-marked
// aggregates count only when `with_scalar`.
bool ContainsAggregate(const Node &node, bool with_scalar) {
	if (node.code == NodeCode::Query || node.code == NodeCode::UnionQuery || IsWindowCall(node)) {
		return false;
	}
	if (IsAggregateCall(node)) {
		// The answer is given at the outermost aggregate: with `with_scalar` false, a marked
		// aggregate yields false even if its arguments hold an unmarked one.
		return with_scalar || !IsScalarMarked(node);
	}
	for (const auto &child : node.children) {
		if (ContainsAggregate(*child, with_scalar)) {
			return true;
		}
	}
	return false;
}

// Unlike ContainsAggregate(), this also looks inside the arguments of aggregates.
bool ContainsWindow(const Node &node) {
	if (node.code == NodeCode::Query || node.code == NodeCode::UnionQuery) {
		return false;
	}
	if (IsWindowCall(node)) {
		return true;
	}
	for (const auto &child : node.children) {
		if (ContainsWindow(*child)) {
			return true;
		}
	}
	return false;
}

// Sees through alias wrappers only; an operator over constants, such as `1 + 2`, does not count.
bool IsConstantOnly(const Node &node) {
	if (node.code == NodeCode::Constant) {
		return true;
	}
	if (node.code == NodeCode::Alias && node.size() == 1) {
		return IsConstantOnly(node.Child(0));
	}
	return false;
}

// Splits nested ANDs from left to right: `a AND (b AND c)` gives a, b, c. Any other node, an OR
// included, is kept whole as one condition.
void FlattenConjuncts(const Node &node, std::vector<const Node *> &out) {
	if (node.code == NodeCode::Conjunction && node.size() == 2) {
		FlattenConjuncts(node.Child(0), out);
		FlattenConjuncts(node.Child(1), out);
		return;
	}
	out.push_back(&node);
}

// The aliases an expression reads, outside nested queries.
void AliasesRead(const Node &node, std::set<std::string> &out) {
	VisitAliasFields(node, [&](const std::string &alias) { out.insert(alias); });
}

// Aggregates of the filters (outside other aggregates and windows) without a grouping of their own.
void UngroupedAggregates(const Node &node, std::vector<const Node *> &out) {
	if (node.code == NodeCode::Query || node.code == NodeCode::UnionQuery || IsWindowCall(node)) {
		return;
	}
	if (IsAggregateCall(node)) {
		bool grouped = false;
		for (const auto &child : node.children) {
			// An empty Grouping node counts as no grouping.
			grouped = grouped || (child->code == NodeCode::Grouping && child->size() > 0);
		}
		if (!grouped && !IsScalarMarked(node)) {
			out.push_back(&node);
		}
		return;
	}
	for (const auto &child : node.children) {
		UngroupedAggregates(*child, out);
	}
}

// Aliases that the block reads outside the given aggregates.
void AliasesReadOutside(const Node &node, const std::set<const Node *> &aggregates, std::set<std::string> &out) {
	if (aggregates.count(&node) != 0 || node.code == NodeCode::Query || node.code == NodeCode::UnionQuery) {
		return;
	}
	std::set<std::string> own;
	switch (node.code) {
	case NodeCode::Scan:
	case NodeCode::Column:
	case NodeCode::RelationshipCall:
	case NodeCode::ValueRelationshipCall: {
		// Only the node's own fields: children are walked below.
		std::set<std::string> all;
		// AliasesRead() covers the whole subtree, so what the children read is taken off again. If
		// the node names A and a child names B, {A, B} less {B} leaves A; B is added by the walk
		// below only if it stands outside the given aggregates.
		AliasesRead(node, all);
		std::set<std::string> below;
		for (const auto &child : node.children) {
			AliasesRead(*child, below);
		}
		for (const auto &alias : all) {
			if (below.count(alias) == 0) {
				out.insert(alias);
			}
		}
		break;
	}
	default:
		break;
	}
	for (const auto &child : node.children) {
		AliasesReadOutside(*child, aggregates, out);
	}
}

// An empty Filters node does not count, so such an aggregate is not split off by
// FilteredAggregates().
bool HasOwnFilters(const Node &aggregate) {
	for (const auto &child : aggregate.children) {
		if (child->code == NodeCode::Filters && child->size() > 0) {
			return true;
		}
	}
	return false;
}

// A filtered aggregate is taken whole, and filtered ones nested in it are left for the subquery
// compiled from it. An aggregate without filters is walked through, so a filtered one in its
// arguments is still found.
void FilteredAggregates(const Node &node, const std::set<const Node *> &skip, std::vector<const Node *> &out) {
	if (skip.count(&node) != 0 || node.code == NodeCode::Query || node.code == NodeCode::UnionQuery ||
	    IsWindowCall(node)) {
		return;
	}
	if (IsAggregateCall(node) && HasOwnFilters(node)) {
		out.push_back(&node);
		return;
	}
	for (const auto &child : node.children) {
		FilteredAggregates(*child, skip, out);
	}
}

// count(<condition>) compared with 0: a test that some binding of the condition exists.
bool IsExistenceTest(const Node &node) {
	// The count must stand on the left: `0 = count(...)` is not matched. Callers rely on this and
	// read the count as Child(0) of the test.
	if (node.code != NodeCode::InfixOperator || node.size() != 2 ||
	    (node.name != "=" && node.name != "==" && node.name != "!=")) {
		return false;
	}
	const Node &count = node.Child(0);
	const Node &zero = node.Child(1);
	// The zero is compared as text, so a constant written `0.0` does not match.
	if (count.code != NodeCode::FunctionCall || sql::ToLower(count.name) != "count" || count.size() == 0 ||
	    zero.code != NodeCode::Constant || !zero.name.empty() || zero.value != "0") {
		return false;
	}
	const Node &body = count.Child(0);
	switch (body.code) {
	case NodeCode::Scan:
		// exists(x).where(...): some entity of x meets the test's own filters.
		return body.value != "Primitive" && HasOwnFilters(count);
	case NodeCode::RelationshipCall:
	case NodeCode::ValueRelationshipCall:
	case NodeCode::Conjunction:
	case NodeCode::Disjunction:
	case NodeCode::PostfixOperator:
		return true;
	case NodeCode::InfixOperator:
		// `count(x.a > 1)` tests a condition, while `count(x.a + 1)` counts values and stays an
		// ordinary count.
		return sql::IsComparisonOperator(body.name);
	case NodeCode::FunctionCall:
		return body.name == "NOT";
	default:
		return false;
	}
}

// Collects the comparison node, not the count inside it, because the whole comparison is replaced
// by EXISTS or NOT EXISTS.
void ExistenceTests(const Node &node, std::vector<const Node *> &out) {
	if (node.code == NodeCode::Query || node.code == NodeCode::UnionQuery) {
		return;
	}
	if (IsExistenceTest(node)) {
		out.push_back(&node);
		return;
	}
	for (const auto &child : node.children) {
		ExistenceTests(*child, out);
	}
}

std::unique_ptr<Node> ListNode(NodeCode code) {
	auto list = std::make_unique<Node>();
	list->code = code;
	return list;
}

std::unique_ptr<Node> AliasNode(const std::string &name, size_t offset, std::unique_ptr<Node> value) {
	auto alias = std::make_unique<Node>();
	alias->code = NodeCode::Alias;
	alias->name = name;
	alias->offset = offset;
	alias->children.push_back(std::move(value));
	return alias;
}

// Takes over `projections` but copies the filters, the grouping and the scans, so the tree they
// come from stays intact and the block can outlive it.
std::unique_ptr<Node> BlockNode(size_t offset, std::unique_ptr<Node> projections,
                                const std::vector<const Node *> &filters, const Node *grouping,
                                const std::vector<const Node *> &scans) {
	auto block = std::make_unique<Node>();
	block->code = NodeCode::Query;
	block->offset = offset;
	auto filter_list = ListNode(NodeCode::Filters);
	for (const Node *filter : filters) {
		filter_list->children.push_back(ast::CopyTree(*filter));
	}
	auto from = ListNode(NodeCode::FromList);
	for (const Node *scan : scans) {
		from->children.push_back(ast::CopyTree(*scan));
	}
	block->children.push_back(std::move(projections));
	block->children.push_back(std::move(filter_list));
	// Without a grouping no placeholder is added: the FromList is child 2 then, and child 3
	// otherwise.
	if (grouping != nullptr) {
		block->children.push_back(ast::CopyTree(*grouping));
	}
	block->children.push_back(std::move(from));
	return block;
}

} // namespace vesk::compiler
