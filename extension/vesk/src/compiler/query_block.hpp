// One query block's compile steps and what each hands the next. CompileQuery (query_compiler.cpp) runs
// them in order:
//   bind  (query_binding.cpp)  the FROM list, the block's shape, the subqueries split off it
//                              (aggregate_subqueries.cpp) and its filters as joins and conditions;
//   plan  (query_planning.cpp) the output columns, GROUP BY, ORDER BY and the join plan;
//   emit  (query_emit.cpp)     the SQL text.
// Internal to compiler/.
#pragma once

#include "compiler/join_planner.hpp"
#include "compiler/query_state.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk::compiler {

// The lists of a QUERY node, each at most once.
struct QueryParts {
	const ast::Node *projections = nullptr;
	const ast::Node *filters = nullptr;
	const ast::Node *grouping = nullptr;
	const ast::Node *from = nullptr;
	const ast::Node *ctes = nullptr;
	const ast::Node *options = nullptr;
};

// The lists of a QUERY node; refuses any other child and a list given twice.
QueryParts SplitQuery(const ast::Node &node);

// What the bind step learns about a block, computed once and read by the later steps.
struct BoundQuery {
	QueryParts parts;
	// The filters split into conjuncts, and the aliases each conjunct reads.
	std::vector<const ast::Node *> conjuncts;
	std::map<const ast::Node *, std::set<std::string>> conjunct_reads;
	// Each conjunct and the place of the filter it came from.
	std::map<const ast::Node *, int> filter_origins;
	bool rollup = false;
	bool has_grouping = false;
	// An aggregate left in the block (not split off as a subquery) that is not over the whole query.
	bool has_grouped_aggregate = false;
	// A projection that is neither an aggregate nor a constant.
	bool has_plain_projection = false;
	// WITH items the block's graph calls need.
	std::vector<std::string> graph_with_items;
};

struct OutputColumn {
	std::string sql;
	std::string name;
	bool from_member = false;
	std::string source_alias;
	bool aggregate = false;
	bool window = false;
	// Holds a window over the order of the rows (see Sql::orders_rows).
	bool orders_rows = false;
	bool constant = false;
	std::set<std::string> deps;
};

// The block's limit options and sort keys.
struct TopK {
	std::string limit;
	std::string kind = "top";
	std::vector<const ast::Node *> keys;
	bool present = false;
};

// What the plan step decides: the select list, GROUP BY, ORDER BY, limit and the joined FROM.
struct PlannedQuery {
	std::vector<OutputColumn> columns;
	bool distinct = false;
	std::vector<std::string> group_by;
	std::vector<std::string> order_by;
	TopK top;
	// A distinct top-k: the limit is a QUALIFY on the dense rank of the sort keys, not a LIMIT.
	bool distinct_limit = false;
	// A top-k over values of the rows in a block that aggregates them: the limit chooses the rows the block's
	// aggregates run over, before any grouping.
	bool limit_chooses_rows = false;
	PlannedFrom planned;
};

// Names the columns of members: a member name read on two aliases is qualified by its alias.
void NameColumns(std::vector<OutputColumn> &columns);
// The block's limit options and sort keys; refuses an unknown option.
TopK ReadOptions(const ast::Node *options);

// The SQL of a grouped top-level block with aggregates at a coarser grain of their own, read from a derived table of
// its groups joined to one of each grain's aggregates (grain_joins.cpp); nullopt for any other block.
std::optional<std::string> CompileGrainJoins(CompileShared &shared, const ast::Node &query);

// The three steps.
BoundQuery BindQuery(QueryState &state, const ast::Node &node);
PlannedQuery PlanQuery(QueryState &state, const BoundQuery &bound);
std::string EmitQuery(const QueryState &state, const BoundQuery &bound, const PlannedQuery &plan);

// Helpers the steps share.

// " (AST offset N)", for messages.
std::string At(const ast::Node &node);
std::string Join(const std::vector<std::string> &parts, const std::string &separator);

// Binds each primitive variable to the other side of an equality that names it; the equality is
// then only a test that the bound value exists. Returns the conjuncts that bound a variable.
std::set<const ast::Node *> BindPrimitives(QueryState &state, const std::vector<const ast::Node *> &conjuncts);
// The navigation child of a SCAN (the relationship that reached it) as a join link.
void BindNavigation(QueryState &state, const ast::Node &scan);
// Filters become join links (relationship calls) or conditions of the block.
void AddConjuncts(QueryState &state, const std::vector<const ast::Node *> &conjuncts,
                  const std::set<const ast::Node *> &skip);

// Replaces the count markers of the block's aliases by DISTINCT where its joins can repeat an entity's rows.
std::string ResolveCountMarkers(std::string sql, const QueryState &state);

// Compiles the aggregates over groups of aliases that nothing relates to the rest of the block as one-row
// blocks of their own (unrelated_aggregates.cpp), and takes those aliases and their filters out of it.
void SplitUnrelatedAggregates(QueryState &state, BoundQuery &bound);

// Subqueries split off a block (aggregate_subqueries.cpp).

void ForgetAliases(QueryState &state, const std::set<std::string> &aliases);
// Binds the FROM items of `local` (and their navigation) in a block of their own.
void BindLocalScans(QueryState &child, const ast::Node *from, const std::set<std::string> &local);
void BindLocalNavigation(QueryState &child, const ast::Node *from, const std::set<std::string> &local);
// The hops of a path a part of the block reads through: `x.member_of.sponsor.label` reads the sponsor, and reaches
// it through a club that is as much that part's as the sponsor is. Adds to `reads` the aliases the block's FROM
// navigates through to reach those already in it.
void AddHopsOfPaths(const ast::Node *from, std::set<std::string> &reads);
// The subquery of an aggregate that reads only aliases of its own, with their filters `inner`.
std::string IndependentAggregate(QueryState &state, const BoundQuery &bound, const ast::Node &aggregate,
                                 const std::set<const ast::Node *> &inner);
// Finds the filtered aggregates under `roots` that read aliases no other part of the block reads,
// compiles each as a correlated subquery (an existence test's count as its [NOT] EXISTS), and takes their
// aliases out of the block. Returns the aggregates' nodes' aliases that left the block.
// Per-key derived tables are used when `derived_allowed`, or when some aggregate's table gives the rows of the
// block, which `row_filters` (the block's own filters; empty for a nested block) decide. The aliases of `skip`
// count as read outside, but for those in `owned_by_skipped`, which the skipped nodes take along.
std::set<std::string> CorrelatedAggregates(QueryState &state, const ast::Node *from,
                                           const std::vector<const ast::Node *> &roots,
                                           const std::set<const ast::Node *> &skip, bool derived_allowed = false,
                                           const std::vector<const ast::Node *> &row_filters = {},
                                           const std::set<std::string> &owned_by_skipped = {});
// [NOT] EXISTS over the test's own aliases, correlated with the block's.
std::string ExistenceSubquery(QueryState &state, const ast::Node *from, const ast::Node &test,
                              const std::set<std::string> &local);

// Correlated aggregates computed per key of the block's entities (keyed_aggregates.cpp).

// A correlated aggregate whose filters meet the block only through foreign keys of its own aliases to one-column
// keys of the block's entities.
struct KeyedAggregate {
	const ast::Node *aggregate = nullptr;
	// Its own aliases, all its filters, and those among them that read only its own aliases.
	std::set<std::string> local;
	std::vector<const ast::Node *> body;
	std::vector<const ast::Node *> own;
	// (its own foreign-key column, the block's key column) per link, and the block's aliases it links to.
	std::vector<std::pair<std::string, std::string>> keys;
	std::set<std::string> outer_aliases;
	// Its own aliases whose foreign-key columns are the keys: the derived table reads them.
	std::set<std::string> key_sources;
	// Its value over no rows: "0" for the counting aggregates, empty for NULL.
	std::string value_over_no_rows;
	// Its groups give the block's rows: an inner join.
	bool drives_rows = false;
};

// The aggregate as a keyed aggregate, or nullopt when it correlates otherwise.
std::optional<KeyedAggregate> PlanKeyedAggregate(QueryState &state, const ast::Node *from,
                                                 const ast::Node &aggregate, const std::set<std::string> &local);
// Marks the aggregates whose groups give the block's rows: a filter among `filters` holds for no row where the
// aggregate is NULL, and nothing else in the block relates the entities it keys on.
void MarkRowDrivingAggregates(std::vector<KeyedAggregate> &plans, const ast::Node *from,
                              const std::vector<const ast::Node *> &filters);
// Joins the aggregates' derived tables to the block (one per set of rows and keys) and reads each from its table.
void JoinKeyedAggregates(QueryState &state, const ast::Node *from, const std::vector<KeyedAggregate> &plans);

} // namespace vesk::compiler
