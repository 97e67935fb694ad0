// Query blocks and set operations to SQL: the FROM list, filters (WHERE, HAVING, QUALIFY),
// grouping (GROUP BY, ROLLUP), projections, CTEs, ORDER BY and LIMIT. Internal to compiler/.
#pragma once

#include "compiler/query_state.hpp"

#include <string>

namespace vesk::compiler {

// The SQL of a QUERY or UNION_QUERY node. `parent` is the enclosing block of a nested query, or
// nullptr at the top.
std::string CompileQueryBlock(CompileShared &shared, QueryState *parent, const ast::Node &node);

} // namespace vesk::compiler
