// The join planner: orders the FROM items and the extra joined tables, puts each condition into the
// first join that can evaluate it (when join optimisations are on) and outer-joins optional aliases
// with every condition that reads them. Internal to compiler/.
#pragma once

#include "compiler/query_state.hpp"

#include <string>
#include <vector>

namespace vesk::compiler {

struct PlannedFrom {
	// "FROM ..." text without the keyword; empty when the block reads no table.
	std::string from;
	// Row conditions left for WHERE, aggregate ones for HAVING, window ones over the groups for QUALIFY.
	std::vector<std::string> where;
	std::vector<std::string> having;
	std::vector<std::string> qualify;
	// Window conditions over the rows: they choose the rows that the block's groups, aggregates and windows are
	// computed over. Those over the rows' aggregates (a row compared with its group's) read the rows the plain
	// filters keep; those over the order of the rows (a top-k per group, a rank) choose among the rows every other
	// filter keeps, the comparisons with aggregates among them.
	std::vector<std::string> row_windows;
	std::vector<std::string> ordering_windows;
	// Conditions that compare a row with an aggregate over all the rows the other filters keep: tested with the
	// window filters over the rows (in WHERE when the block has none).
	std::vector<std::string> whole_comparisons;
};

PlannedFrom PlanJoins(QueryState &state);

// Removes FROM items that are only the target of a foreign-key link whose key is registered: the
// link becomes a test that the foreign-key column is set.
void EliminateAssertedKeyJoins(QueryState &state);

} // namespace vesk::compiler
