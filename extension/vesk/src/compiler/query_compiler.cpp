/*
 * Turns a query node into SQL text: a set operation compiles its members one by one through
 * CompileQueryBlock again, and a single block goes through the bind, plan and emit steps. The rest
 * of the code writes and resolves markers, pieces of text between NUL characters that stand in the
 * SQL until the block's joins and filters are known. The emit step replaces them, so a marker must
 * keep its exact form until then. Whether a query is known to have no rows travels beside the
 * text, in the shared contradiction flag.
 */
#include "compiler/query_compiler.hpp"

#include "compiler/query_block.hpp"
#include "common/sql_writer.hpp"
#include "common/stack_room.hpp"

#include <algorithm>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

// The explicit length 2 keeps the leading NUL, where a plain C string would end at once. The
// closing NUL keeps the placeholder of index 1 from matching the start of that of index 12.
std::string ScalarPlaceholder(size_t index) {
	return std::string("\0S", 2) + std::to_string(index) + std::string("\0", 1);
}

std::string CountDistinctMarker(const std::string &alias) {
	return std::string("\0D", 2) + alias + std::string("\0", 1);
}

// Carries the argument as well as the alias, so that the whole of it can give way to a star.
std::string CountEntitiesMarker(const std::string &alias, const std::string &argument) {
	return std::string("\0E", 2) + alias + std::string("\0", 1) + argument + std::string("\0", 1);
}

// The quantifier's answer decides the text: for the argument x, "*" gives *, "DISTINCT " gives
// DISTINCT x, and an empty string gives x. With nullopt the marker stays as it is.
std::string ResolveCountEntities(std::string sql,
                                 const std::function<std::optional<std::string>(const std::string &)> &quantifier) {
	const std::string start("\0E", 2);
	size_t pos = 0;
	while ((pos = sql.find(start, pos)) != std::string::npos) {
		size_t alias_end = sql.find('\0', pos + start.size());
		size_t argument_end = sql.find('\0', alias_end + 1);
		std::string alias = sql.substr(pos + start.size(), alias_end - pos - start.size());
		std::string argument = sql.substr(alias_end + 1, argument_end - alias_end - 1);
		std::optional<std::string> how = quantifier(alias);
		if (!how) {
			// Step past the marker left in place, or the next search would find it again without
			// end.
			pos = argument_end + 1;
			continue;
		}
		std::string text = *how == "*" ? *how : *how + argument;
		sql.replace(pos, argument_end - pos + 1, text);
		pos += text.size();
	}
	return sql;
}

// Keeps the argument and leaves only DISTINCT open, so a star can no longer replace it.
std::string CountEntitiesByKey(std::string sql) {
	return ResolveCountEntities(std::move(sql), [](const std::string &alias) -> std::optional<std::string> {
		return CountDistinctMarker(alias);
	});
}

// Settles the markers of both kinds still in the text, whatever their alias, so it must run after
// those with a better answer.
std::string KeepCountDistinct(std::string sql) {
	sql = ResolveCountEntities(std::move(sql),
	                           [](const std::string &) -> std::optional<std::string> { return std::string("DISTINCT "); });
	const std::string start("\0D", 2);
	size_t pos = 0;
	while ((pos = sql.find(start, pos)) != std::string::npos) {
		size_t end = sql.find('\0', pos + start.size());
		sql.replace(pos, end - pos + 1, "DISTINCT ");
	}
	return sql;
}

namespace {

// Whether a set operation has no rows, given which of its members have none.
bool SetOperationIsEmpty(const std::string &op, const std::vector<bool> &empty_members) {
	// Matching the prefix covers the ALL forms too.
	if (op.rfind("INTERSECT", 0) == 0) {
		return std::find(empty_members.begin(), empty_members.end(), true) != empty_members.end();
	}
	if (op.rfind("EXCEPT", 0) == 0) {
		// Only the first member supplies rows; the caller has already refused an empty list.
		return empty_members.front();
	}
	return std::find(empty_members.begin(), empty_members.end(), false) == empty_members.end();
}

std::string CompileSetOperation(CompileShared &shared, QueryState *parent, const Node &node) {
	auto op = sql::SetOperatorSql(node.value);
	if (!op) {
		throw CompileError("The UNION_QUERY node has the set operator \"" + node.value +
		                   "\"; expected UNION, UNION ALL, INTERSECT or EXCEPT" + At(node) + ".");
	}
	std::vector<std::string> members;
	// Which members are known to have no rows: each member's filters are its own, so a contradiction in one
	// empties that member only.
	std::vector<bool> empty_members;
	const bool empty_before = shared.contradiction;
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Projections) {
			continue;
		}
		if (child->code != NodeCode::Query && child->code != NodeCode::UnionQuery) {
			throw CompileError("The UNION_QUERY node holds a " + std::string(ast::NodeCodeName(child->code)) +
			                   " node where a member query was expected" + At(*child) + ".");
		}
		// Cleared for each member, so that one member's contradiction is not read as the next
		// one's.
		shared.contradiction = false;
		members.push_back("(" + CompileQueryBlock(shared, parent, *child) + ")");
		empty_members.push_back(shared.contradiction);
	}
	if (members.empty()) {
		throw CompileError("The UNION_QUERY node has no member query" + At(node) + ".");
	}
	// With the first of two members empty, a UNION still may have rows, while an INTERSECT or
	// EXCEPT has none.
	shared.contradiction = empty_before || SetOperationIsEmpty(*op, empty_members);
	if (members.size() == 1) {
		// A lone member has no operator to write, but the operator's meaning still holds: without ALL, each
		// row once, as beside other members.
		bool keeps_repeats = op->find(" ALL") != std::string::npos;
		return std::string(keeps_repeats ? "SELECT * FROM " : "SELECT DISTINCT * FROM ") + members.front();
	}
	// The parentheses keep a member's own WITH, ORDER BY and LIMIT inside it.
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
	// A nested block without rows need not empty the query around it, so only a top-level block
	// reports this.
	if (parent == nullptr && state.contradiction) {
		shared.contradiction = true;
	}
	PlannedQuery plan = PlanQuery(state, bound);
	return EmitQuery(state, bound, plan);
}

} // namespace

std::string CompileQueryBlock(CompileShared &shared, QueryState *parent, const Node &node) {
	// Nested queries recurse through here, so the check runs at each level.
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
