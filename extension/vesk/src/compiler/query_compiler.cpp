#include "compiler/query_compiler.hpp"

#include "compiler/query_block.hpp"
#include "common/sql_writer.hpp"
#include "common/stack_room.hpp"

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

std::string ScalarPlaceholder(size_t index) {
	return std::string("\0S", 2) + std::to_string(index) + std::string("\0", 1);
}

std::string CountDistinctMarker(const std::string &alias) {
	return std::string("\0D", 2) + alias + std::string("\0", 1);
}

std::string KeepCountDistinct(std::string sql) {
	const std::string start("\0D", 2);
	size_t pos = 0;
	while ((pos = sql.find(start, pos)) != std::string::npos) {
		size_t end = sql.find('\0', pos + start.size());
		sql.replace(pos, end - pos + 1, "DISTINCT ");
	}
	return sql;
}

namespace {

std::string CompileSetOperation(CompileShared &shared, QueryState *parent, const Node &node) {
	auto op = sql::SetOperatorSql(node.value);
	if (!op) {
		throw CompileError("The UNION_QUERY node has the set operator \"" + node.value +
		                   "\"; expected UNION, UNION ALL, INTERSECT or EXCEPT" + At(node) + ".");
	}
	std::vector<std::string> members;
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Projections) {
			continue;
		}
		if (child->code != NodeCode::Query && child->code != NodeCode::UnionQuery) {
			throw CompileError("The UNION_QUERY node holds a " + std::string(ast::NodeCodeName(child->code)) +
			                   " node where a member query was expected" + At(*child) + ".");
		}
		members.push_back("(" + CompileQueryBlock(shared, parent, *child) + ")");
	}
	if (members.empty()) {
		throw CompileError("The UNION_QUERY node has no member query" + At(node) + ".");
	}
	if (members.size() == 1) {
		// A lone member has no operator to write, but the operator's meaning still holds: without ALL, each
		// row once, as beside other members.
		bool keeps_repeats = op->find(" ALL") != std::string::npos;
		return std::string(keeps_repeats ? "SELECT * FROM " : "SELECT DISTINCT * FROM ") + members.front();
	}
	for (auto &member : members) {
		member = "SELECT * FROM " + member;
	}
	return Join(members, " " + *op + " ");
}

// One query block, step by step. The bind step's analyses are read by the later steps, not redone.
std::string CompileQuery(CompileShared &shared, QueryState *parent, const Node &node) {
	if (parent == nullptr) {
		if (auto joined = CompileGrainJoins(shared, node)) {
			return *joined;
		}
	}
	QueryState state(shared, parent);
	BoundQuery bound = BindQuery(state, node);
	PlannedQuery plan = PlanQuery(state, bound);
	return EmitQuery(state, bound, plan);
}

} // namespace

std::string CompileQueryBlock(CompileShared &shared, QueryState *parent, const Node &node) {
	RefuseWhenStackIsNearlyFull();
	if (node.code == NodeCode::UnionQuery) {
		return CompileSetOperation(shared, parent, node);
	}
	if (node.code != NodeCode::Query) {
		throw CompileError("The AST's top node is a " + std::string(ast::NodeCodeName(node.code)) +
		                   " node; expected a QUERY or UNION_QUERY node" + At(node) + ".");
	}
	return CompileQuery(shared, parent, node);
}

} // namespace vesk::compiler
