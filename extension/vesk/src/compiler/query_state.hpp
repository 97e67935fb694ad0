// The compiler's working state for one query block: the aliases in scope (the binder's result), the
// extra tables the planner must join, the conditions collected from the filters, and the flags the
// compile reports. Internal to compiler/.
#pragma once

#include "ast/ast.hpp"
#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk::compiler {

// One compiled SQL expression and what it reads.
struct Sql {
	std::string text;
	bool aggregate = false;
	bool window = false;
	// A window over values of the block's groups (an aggregate inside its argument, partition or sort keys): a filter
	// that holds one tests the groups, after the grouping, where any other window filter chooses rows before it.
	bool over_groups = false;
	// Compares with an aggregate over all the rows that the block's other filters keep (a scalar subquery): tested
	// beside the window filters, after the block's windows, as the window over all rows it stands for would be.
	bool whole_comparison = false;
	// A window over the order of the rows (a rank, a row's place, a running total, a neighbour's value, a top-k per
	// group): a filter that holds one chooses among the rows every other filter keeps, comparisons with aggregates
	// among them, and a column that holds one reads those rows.
	bool orders_rows = false;
	// Holds a subquery correlated with the block's row: a condition that does is tested in WHERE, after the joins,
	// where the database plans such a subquery best (in a join's ON it is evaluated before later joins narrow the
	// rows).
	bool subquery = false;
	// Aliases of this query block that the expression reads.
	std::set<std::string> deps;
	// The value as the user wrote it, where the text above is SQL the user never wrote (a library call implemented
	// by other SQL, a count of entities): an unaliased result column is named by it. Empty otherwise.
	std::string shown;
	// The text reads what the engine made for itself (a subquery or a derived table standing for an aggregate, the
	// window form of a grouped aggregate, a computed member's definition): an expression over it is named by its
	// parts as shown, never by that text.
	bool engine_text = false;
};

enum class AliasKind { Concept, Frame };

struct AliasEntry {
	std::string alias;
	AliasKind kind = AliasKind::Concept;
	std::string concept_name;
	// The concept name that qualifies the entity's key in bridges holding "<Concept>:<key>": the concept's key owner
	// (see catalog::Concept), else the concept itself.
	std::string key_owner;
	std::string table;
	std::vector<std::string> key_columns;
	bool optional = false;
	// Rows of a query-made concept: each row is one entity.
	bool synthetic = false;
	// Each row of the concept's table is one entity, its key never NULL (see catalog::Concept).
	bool rows_keyed = false;
	// `table` is a subquery's text (a derived table), written as it stands.
	bool derived = false;
	// The derived table's column naming each row's own concept, which qualifies its key; empty when the
	// alias's concept names every row.
	std::string concept_column;
	size_t offset = 0;
	// An entity reached by navigation from another (`emp.dept`): the path as the user wrote it, which names the
	// values read through it inside an expression (`max(emp.dept.dname)`); empty for a scan of the user's own.
	std::string read_as;
	// The alias that navigation started from (empty for a scan of the user's own): a hop from an optional
	// reference is outer-joined with it.
	std::string reached_from;
	// Reads of the alias by expressions (columns, keys); relationship links do not count.
	int uses = 0;
};

// A table the planner joins besides the FROM list: bridge rows of a relationship hop, value bridges,
// the target table of a member read through a key on the target.
struct JoinItem {
	std::string alias;
	// What the join stands for, so that a second read of the same member reuses it.
	std::string identity;
	std::string table;
	std::vector<std::string> on;
	std::set<std::string> deps;
	bool left = false;
	// The optional alias this bridge links its source to: the bridge and that alias are outer-joined together,
	// so that a bridge row naming no partner row links none.
	std::string optional_partner;
	// `table` is a subquery's text (a derived table), written as it stands.
	bool derived = false;
	// The derived table's value columns, one per aggregate it computes per key.
	std::vector<std::string> value_columns;
};

struct Condition {
	Sql sql;
	// The place of the user's filter it was compiled from (the parts a comparison of links brings along share
	// it), or -1 when it comes from no filter of the block.
	int filter_origin = -1;
	// Set for a foreign-key link src.fk = target.key that an asserted key may make redundant.
	bool fk_link = false;
	// Set for a comparison src.member == target whose member is a foreign key: one target row per source row,
	// as for a link, though no asserted key makes it redundant.
	bool fk_comparison = false;
	std::string fk_source_alias;
	std::string fk_column;
	std::string fk_target_alias;
};

// An aggregate of a grouped block computed over the block's rows apart from its groups: over all of them
// (no keys), or at a coarser grain of its own, its groups matched to the block's on `keys`.
struct BlockAggregate {
	std::string call;
	std::vector<std::string> keys;
	// The alias of the grain's derived table; empty when there are no keys.
	std::string alias;
	// The whole's aggregate a filter of the block compares its rows with: over the rows the block's other row
	// filters keep, not over its groups.
	bool in_row_filter = false;
};

struct CompileShared {
	const catalog::SemanticCatalog &catalog;
	const CompileOptions &options;
	bool contradiction = false;
	bool rested_on_asserted_key = false;
	// Registered views read by any block, emitted once as WITH items.
	// (table name, view name) pairs.
	std::vector<std::pair<std::string, std::string>> views_used;
	int fresh_counter = 0;
	// Path queries that can leave out their node and label lists: WITH item table -> that item's SQL. The
	// tables whose lists some expression reads keep the full item.
	std::map<std::string, std::string> walk_ends_sql;
	std::set<std::string> walk_lists_read;
};

class QueryState {
public:
	QueryState(CompileShared &shared, QueryState *parent) : shared(shared), parent(parent) {
	}

	CompileShared &shared;
	QueryState *parent;
	std::vector<std::string> from_order;
	std::map<std::string, AliasEntry> aliases;
	std::vector<JoinItem> joins;
	// Index of each join by its alias and by its identity.
	std::map<std::string, size_t> join_by_alias;
	std::map<std::string, size_t> join_by_identity;
	std::vector<Condition> conditions;
	std::map<std::string, Sql> primitive_bindings;
	// WITH items the block's walks need, emitted before its SELECT.
	std::vector<std::string> with_items;
	// Aggregates of a grouped block computed apart from its groups: placeholder index -> aggregate.
	std::vector<BlockAggregate> scalar_aggregates;
	bool grouped = false;
	// The block's own filters contradict each other: it has no rows, whatever other blocks of the query hold.
	bool contradiction = false;
	// Nodes compiled ahead of the block (independent aggregates) and their SQL.
	std::map<const ast::Node *, std::string> replaced;
	// The aliases a replaced node's SQL reads (a derived table joined to the block, or those a subquery correlates
	// with).
	std::map<const ast::Node *, std::set<std::string>> replaced_deps;
	// Replaced nodes that are subqueries correlated with the block's row.
	std::set<const ast::Node *> replaced_subqueries;
	// How a replaced node reads as the user wrote it, where its compile said so (see Sql::shown).
	std::map<const ast::Node *, std::string> replaced_shown;
	// One-row derived tables ("(SELECT ...) AS alias") of the aggregates over aliases nothing relates to the
	// block's, cross joined to it, and those aggregates whose value the block's groups carry along.
	std::vector<std::string> unrelated_groups;
	std::set<const ast::Node *> beside_groups;
	// The block's filters are being compiled: a window over all of its rows (an aggregate of the whole compared with
	// each row) is then the scalar subquery of that aggregate over the rows the other filters keep.
	bool compiling_filters = false;
	// Each conjunct of the block's filters and the place of the filter it came from.
	std::map<const ast::Node *, int> filter_origins;
	// An aggregate compiled as its own subquery: its filters are the subquery's WHERE, not a FILTER clause.
	const ast::Node *filters_in_where = nullptr;
	// Columns of this block's aliases that its subqueries read (column SQL -> alias): a grouped block must group
	// by those its keys determine, or the database refuses the correlated reference.
	std::map<std::string, std::string> read_by_subqueries;
	// Aliases of enclosing blocks that this block, or a block inside it, reads: what a subquery made of this block
	// needs of the block around it before it can be evaluated there.
	std::set<std::string> outer_reads;

	AliasEntry *FindAlias(const std::string &alias) {
		auto it = aliases.find(alias);
		return it == aliases.end() ? nullptr : &it->second;
	}
	JoinItem *FindJoin(const std::string &alias) {
		auto it = join_by_alias.find(alias);
		return it == join_by_alias.end() ? nullptr : &joins[it->second];
	}
	JoinItem *FindJoinByIdentity(const std::string &identity) {
		auto it = join_by_identity.find(identity);
		return it == join_by_identity.end() ? nullptr : &joins[it->second];
	}
	void AddJoin(JoinItem join) {
		join_by_alias[join.alias] = joins.size();
		if (!join.identity.empty()) {
			join_by_identity[join.identity] = joins.size();
		}
		joins.push_back(std::move(join));
	}
	// Notes that this block reads `alias` of the enclosing block `owner`: so do the blocks between them.
	// The block, this one or one it is compiled inside, whose equalities or calls bind primitive variable `name`;
	// null when none does.
	const QueryState *BlockBindingPrimitive(const std::string &name) const {
		for (const QueryState *s = this; s != nullptr; s = s->parent) {
			if (s->primitive_bindings.count(name) != 0) {
				return s;
			}
		}
		return nullptr;
	}
	void NoteOuterRead(const QueryState *owner, const std::string &alias) {
		for (QueryState *s = this; s != nullptr && s != owner; s = s->parent) {
			s->outer_reads.insert(alias);
		}
	}
	// The aliases of this block that `inner`, a block compiled inside it, reads.
	std::set<std::string> ReadBy(const QueryState &inner) {
		std::set<std::string> read;
		for (const auto &alias : inner.outer_reads) {
			if (FindAlias(alias) != nullptr || FindJoin(alias) != nullptr) {
				read.insert(alias);
			}
		}
		return read;
	}
	std::string FreshAlias(const std::string &stem) {
		return "__vesk_" + stem + "_" + std::to_string(shared.fresh_counter++);
	}
};

// Text that stands for scalar aggregate i until the block's FROM and WHERE are known. NUL never
// occurs in compiled SQL otherwise: the parser refuses it in fields.
std::string ScalarPlaceholder(size_t index);

// Text that stands for the DISTINCT of a count of `alias`'s entities in a top-level block until its
// joins are known: it is dropped when no join can repeat the alias's rows (see ResolveCountMarkers).
std::string CountDistinctMarker(const std::string &alias);

// Text that stands for the argument of a count of `alias`'s entities (`argument`, its key) when the alias's table
// keeps one entity per row: once the block's joins are known it becomes "*" where the block scans that table alone,
// else the argument with or without DISTINCT as CountDistinctMarker decides.
std::string CountEntitiesMarker(const std::string &alias, const std::string &argument);

// Turns every CountEntitiesMarker in `sql` back into a count of the entities' keys (CountDistinctMarker then the
// key): the text of a column that the database names by its expression.
std::string CountEntitiesByKey(std::string sql);

// Replaces every count marker left in `sql` by "DISTINCT " (the answer that holds for any joins).
std::string KeepCountDistinct(std::string sql);

// Replaces the CountEntitiesMarkers in `sql`: by "*" where `quantifier` of its alias answers "*", else by its
// argument after that answer ("" or "DISTINCT "); a marker whose alias it answers nothing for stays.
std::string ResolveCountEntities(std::string sql,
                                 const std::function<std::optional<std::string>(const std::string &)> &quantifier);

} // namespace vesk::compiler
