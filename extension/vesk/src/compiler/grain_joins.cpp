// A grouped block with aggregates at a coarser grain of their own (some of the block's grouping keys). The block's
// groups are computed first, as a derived table of their keys, their aggregates and the values the block's columns
// read; each grain's aggregates are computed together in one grouped derived table over the block's rows, left
// joined to the groups on the grain's keys. The block's columns, group conditions and sort keys then read those
// tables. Each grain thus reads the block's rows once for all its aggregates, where a subquery per aggregate would
// read them once each and be matched back to every group.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/expression_compiler.hpp"
#include "compiler/query_compiler.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>
#include <map>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

namespace {

// The aggregates of one coarser grain (each written alike once, `aggregate_of` giving the place of every node read)
// and its keys' places among the block's grouping keys.
struct Grain {
	const Node *keys = nullptr;
	std::string keys_text;
	std::vector<const Node *> aggregates;
	std::map<const Node *, size_t> aggregate_of;
	std::vector<size_t> key_positions;
};

// What the block's columns, group conditions and sort keys read: the block's aggregates and the values of its rows
// they show, each written alike once (`*_of` gives the place of every node read), and the coarser grains.
struct GroupReads {
	std::vector<const Node *> aggregates;
	std::map<const Node *, size_t> aggregate_of;
	std::vector<const Node *> values;
	std::map<const Node *, size_t> value_of;
	std::vector<Grain> grains;
};

const Node *GroupingOf(const Node &aggregate) {
	for (const auto &child : aggregate.children) {
		if (child->code == NodeCode::Grouping) {
			return child.get();
		}
	}
	return nullptr;
}

// Adds `node` to `list` unless a node written alike is there, and notes its place.
void AddOnce(std::vector<const Node *> &list, std::map<const Node *, size_t> &place_of, const Node &node) {
	std::string text = ast::PrintAst(node);
	auto same = std::find_if(list.begin(), list.end(), [&](const Node *n) { return ast::PrintAst(*n) == text; });
	place_of[&node] = static_cast<size_t>(same - list.begin());
	if (same == list.end()) {
		list.push_back(&node);
	}
}

// Sorts what `node` reads into `reads`; false for a shape this plan does not take (windows, nested queries, filtered
// or whole-query aggregates, relationship tests, variables), which the block's ordinary compile then handles.
bool ReadGroupLevel(const Node &node, GroupReads &reads) {
	if (IsWindowCall(node)) {
		return false;
	}
	if (IsAggregateCall(node)) {
		if (HasOwnFilters(node) || IsExistenceTest(node)) {
			return false;
		}
		if (!IsScalarMarked(node)) {
			AddOnce(reads.aggregates, reads.aggregate_of, node);
			return true;
		}
		const Node *keys = GroupingOf(node);
		if (keys == nullptr || keys->size() == 0) {
			return false;
		}
		std::string text = ast::PrintAst(*keys);
		auto grain = std::find_if(reads.grains.begin(), reads.grains.end(),
		                          [&](const Grain &g) { return g.keys_text == text; });
		if (grain == reads.grains.end()) {
			reads.grains.push_back(Grain {keys, text, {}, {}, {}});
			grain = reads.grains.end() - 1;
		}
		AddOnce(grain->aggregates, grain->aggregate_of, node);
		return true;
	}
	switch (node.code) {
	case NodeCode::Constant:
		return node.name.empty();
	case NodeCode::Column:
		AddOnce(reads.values, reads.value_of, node);
		return true;
	case NodeCode::Scan:
		if (node.value == "Primitive") {
			return false;
		}
		AddOnce(reads.values, reads.value_of, node);
		return true;
	case NodeCode::Alias:
	case NodeCode::InfixOperator:
	case NodeCode::Conjunction:
	case NodeCode::Disjunction:
	case NodeCode::PostfixOperator:
	case NodeCode::List:
		break;
	case NodeCode::FunctionCall:
		if (node.name == "distinct") {
			return false;
		}
		break;
	default:
		return false;
	}
	return std::all_of(node.children.begin(), node.children.end(),
	                   [&](const std::unique_ptr<Node> &c) { return ReadGroupLevel(*c, reads); });
}

std::unique_ptr<Node> Named(const std::string &name, const Node &node) {
	return AliasNode(name, node.offset, ast::CopyTree(node));
}

// A block over the original FROM list and row filters that selects `columns` per group of `grouping`.
std::unique_ptr<Node> GroupsBlock(const QueryParts &parts, const std::vector<const Node *> &row_filters,
                                  const Node &grouping, std::unique_ptr<Node> columns) {
	std::vector<const Node *> scans;
	for (const auto &scan : parts.from->children) {
		scans.push_back(scan.get());
	}
	return BlockNode(parts.from->offset, std::move(columns), row_filters, &grouping, scans);
}

// A copy of a coarser aggregate as an ordinary grouped one: its own keys group its block.
std::unique_ptr<Node> AsGroupedAggregate(const Node &aggregate) {
	auto copy = ast::CopyTree(aggregate);
	auto &children = copy->children;
	children.erase(std::remove_if(children.begin(), children.end(),
	                              [](const std::unique_ptr<Node> &c) {
		                              return c->code == NodeCode::Constant && c->name == "vesk_scalar_agg";
	                              }),
	               children.end());
	return copy;
}

struct Shape {
	QueryParts parts;
	std::vector<const Node *> row_filters;
	std::vector<const Node *> group_filters;
	TopK top;
	GroupReads reads;
};

// The block's shape when it takes this plan: a plain grouped block with at least one coarser grain, every grain key
// one of the block's grouping keys.
std::optional<Shape> ReadShape(const Node &query) {
	Shape shape;
	try {
		shape.parts = SplitQuery(query);
	} catch (const CompileError &) {
		// The ordinary compile refuses the block in its own words.
		return std::nullopt;
	}
	const QueryParts &parts = shape.parts;
	if (parts.ctes != nullptr && parts.ctes->size() != 0) {
		return std::nullopt;
	}
	if (parts.projections == nullptr || parts.grouping == nullptr || parts.grouping->size() == 0 ||
	    parts.grouping->name == "rollup" || parts.from == nullptr || parts.from->size() == 0) {
		return std::nullopt;
	}
	for (const auto &projection : parts.projections->children) {
		if (projection->code == NodeCode::Scan || !ReadGroupLevel(*projection, shape.reads)) {
			return std::nullopt;
		}
	}
	if (parts.filters != nullptr) {
		std::vector<const Node *> conjuncts;
		for (const auto &filter : parts.filters->children) {
			FlattenConjuncts(*filter, conjuncts);
		}
		for (const Node *conjunct : conjuncts) {
			std::vector<const Node *> tests;
			ExistenceTests(*conjunct, tests);
			if (!tests.empty()) {
				return std::nullopt;
			}
			if (!ContainsAggregate(*conjunct)) {
				shape.row_filters.push_back(conjunct);
			} else if (ReadGroupLevel(*conjunct, shape.reads)) {
				shape.group_filters.push_back(conjunct);
			} else {
				return std::nullopt;
			}
		}
	}
	try {
		shape.top = ReadOptions(parts.options);
	} catch (const CompileError &) {
		// The ordinary compile refuses the options in its own words.
		return std::nullopt;
	}
	if (shape.top.kind.find("distinct") != std::string::npos) {
		return std::nullopt;
	}
	for (const Node *key : shape.top.keys) {
		if (key->size() != 1 || !ReadGroupLevel(key->Child(0), shape.reads)) {
			return std::nullopt;
		}
	}
	if (shape.reads.grains.empty()) {
		return std::nullopt;
	}
	std::vector<std::string> grouping_keys;
	for (const auto &key : parts.grouping->children) {
		grouping_keys.push_back(ast::PrintAst(*key));
	}
	for (auto &grain : shape.reads.grains) {
		for (const auto &key : grain.keys->children) {
			auto at = std::find(grouping_keys.begin(), grouping_keys.end(), ast::PrintAst(*key));
			if (at == grouping_keys.end()) {
				return std::nullopt;
			}
			grain.key_positions.push_back(static_cast<size_t>(at - grouping_keys.begin()));
		}
	}
	return shape;
}

std::string Numbered(const char *stem, size_t i) {
	return stem + std::to_string(i);
}

} // namespace

std::optional<std::string> CompileGrainJoins(CompileShared &shared, const Node &query) {
	auto shape = ReadShape(query);
	if (!shape) {
		return std::nullopt;
	}
	const QueryParts &parts = shape->parts;
	const GroupReads &reads = shape->reads;
	QueryState outer(shared, nullptr);
	std::string groups = outer.FreshAlias("groups");

	auto columns = ListNode(NodeCode::Projections);
	for (size_t j = 0; j < parts.grouping->size(); j++) {
		columns->children.push_back(Named(Numbered("k", j), parts.grouping->Child(j)));
	}
	for (size_t m = 0; m < reads.aggregates.size(); m++) {
		columns->children.push_back(Named(Numbered("a", m), *reads.aggregates[m]));
	}
	for (const auto &read : reads.aggregate_of) {
		outer.replaced[read.first] = sql::QualifiedColumn(groups, Numbered("a", read.second));
	}
	for (size_t n = 0; n < reads.values.size(); n++) {
		columns->children.push_back(Named(Numbered("c", n), *reads.values[n]));
	}
	for (const auto &read : reads.value_of) {
		outer.replaced[read.first] = sql::QualifiedColumn(groups, Numbered("c", read.second));
	}
	auto inner = GroupsBlock(parts, shape->row_filters, *parts.grouping, std::move(columns));
	std::string from = "(" + CompileQueryBlock(shared, nullptr, *inner) + ") AS " + sql::Ident(groups);

	for (const auto &grain : reads.grains) {
		std::string alias = outer.FreshAlias("grain");
		auto grain_columns = ListNode(NodeCode::Projections);
		std::vector<std::string> match;
		for (size_t j = 0; j < grain.keys->size(); j++) {
			grain_columns->children.push_back(Named(Numbered("k", j), grain.keys->Child(j)));
			// A missing key value matches a missing one, as grouping puts them together.
			match.push_back(sql::QualifiedColumn(alias, Numbered("k", j)) + " IS NOT DISTINCT FROM " +
			                sql::QualifiedColumn(groups, Numbered("k", grain.key_positions[j])));
		}
		for (size_t i = 0; i < grain.aggregates.size(); i++) {
			grain_columns->children.push_back(
			    AliasNode(Numbered("v", i), grain.aggregates[i]->offset, AsGroupedAggregate(*grain.aggregates[i])));
		}
		for (const auto &read : grain.aggregate_of) {
			outer.replaced[read.first] = sql::QualifiedColumn(alias, Numbered("v", read.second));
		}
		auto block = GroupsBlock(parts, shape->row_filters, *grain.keys, std::move(grain_columns));
		from += " LEFT JOIN (" + CompileQueryBlock(shared, nullptr, *block) + ") AS " + sql::Ident(alias) + " ON " +
		        Join(match, " AND ");
	}

	std::vector<OutputColumn> output;
	for (const auto &projection : parts.projections->children) {
		OutputColumn column;
		Sql compiled = CompileExpression(outer, *projection, Context::Value);
		column.sql = compiled.text;
		if (projection->code == NodeCode::Alias) {
			column.name = projection->name;
		} else if (projection->code == NodeCode::Column) {
			column.name = projection->name;
			column.from_member = true;
			column.source_alias = projection->value;
		} else {
			column.name = compiled.shown;
		}
		output.push_back(std::move(column));
	}
	NameColumns(output);
	std::vector<std::string> select;
	for (const auto &column : output) {
		select.push_back(column.name.empty() ? CountEntitiesByKey(column.sql)
		                                     : column.sql + " AS " + sql::Ident(column.name));
	}
	std::string sql = "SELECT " + Join(select, ", ") + " FROM " + from;
	std::vector<std::string> where;
	for (const Node *filter : shape->group_filters) {
		where.push_back(CompileExpression(outer, *filter, Context::Condition).text);
	}
	if (!where.empty()) {
		sql += " WHERE " + Join(where, " AND ");
	}
	const TopK &top = shape->top;
	std::vector<std::string> order;
	for (const auto &key : CompileSortKeys(outer, top.keys, top.kind.rfind("bottom", 0) == 0)) {
		order.push_back(key.text);
	}
	if (!order.empty()) {
		sql += " ORDER BY " + Join(order, ", ");
	}
	if (!top.limit.empty()) {
		sql += " LIMIT " + top.limit;
	}
	return sql;
}

} // namespace vesk::compiler
