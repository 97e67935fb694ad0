// Aggregates over aliases that nothing relates to the rest of a block. Joined with the other aliases, each
// aggregate would run over the cross product and count or sum every row once per row of the others. Each
// group of related aliases that only such aggregates read is compiled apart instead: a block of its own
// (its aliases, the filters among them, its aggregates) that gives one row, cross joined to the block. In a
// block of aggregates alone, aggregates with different filters of their own are grouped apart too, each group
// with its filters as its WHERE.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/expression_compiler.hpp"
#include "compiler/query_compiler.hpp"
#include "compiler/relatedness.hpp"
#include "compiler/walk_scan.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

namespace {

// The aliases and primitive variables an expression reads (primitives marked by a leading NUL, which no
// alias holds).
void ReadsOf(const Node &node, std::set<std::string> &out) {
	AliasesRead(node, out);
	std::function<void(const Node &)> primitives = [&](const Node &n) {
		if (n.code == NodeCode::Scan && n.value == "Primitive") {
			out.insert(std::string(1, '\0') + n.name);
		}
		for (const auto &child : n.children) {
			primitives(*child);
		}
	};
	primitives(node);
}

bool HoldsNestedQuery(const Node &node) {
	if (node.code == NodeCode::Query || node.code == NodeCode::UnionQuery) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [](const std::unique_ptr<Node> &c) { return HoldsNestedQuery(*c); });
}

// An aggregate in a filter that is not the count of an existence test: a condition on the block's groups.
bool HoldsGroupCondition(const Node &node) {
	if (IsExistenceTest(node)) {
		return false;
	}
	if (IsAggregateCall(node)) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [](const std::unique_ptr<Node> &c) { return HoldsGroupCondition(*c); });
}

bool HasOwnGrouping(const Node &aggregate) {
	return std::any_of(aggregate.children.begin(), aggregate.children.end(), [](const std::unique_ptr<Node> &c) {
		return c->code == NodeCode::Grouping && c->size() > 0;
	});
}

// What the block reads, sorted into the aggregates that may move and the reads that stay with the block.
struct BlockReads {
	// Top-level aggregates of the projections without a grouping of their own, and what each reads.
	std::vector<const Node *> movable;
	std::map<const Node *, std::set<std::string>> movable_reads;
	// Reads of everything else: plain values, grouping keys, sort keys, windows, grouped aggregates.
	std::set<std::string> anchored;
	bool refused = false;
};

void SortProjectionReads(const Node &node, BlockReads &reads) {
	if (IsWindowCall(node)) {
		ReadsOf(node, reads.anchored);
		return;
	}
	if (IsAggregateCall(node)) {
		if (HasOwnGrouping(node)) {
			ReadsOf(node, reads.anchored);
			return;
		}
		auto &own = reads.movable_reads[&node];
		ReadsOf(node, own);
		reads.movable.push_back(&node);
		// A count of the block's rows reads nothing of its own: it belongs to no one group.
		reads.refused = reads.refused || own.empty();
		return;
	}
	switch (node.code) {
	case NodeCode::Scan:
	case NodeCode::Column:
	case NodeCode::RelationshipCall:
	case NodeCode::ValueRelationshipCall: {
		// The node's own reads; its children are sorted below.
		std::set<std::string> all, below;
		ReadsOf(node, all);
		for (const auto &child : node.children) {
			ReadsOf(*child, below);
		}
		for (const auto &item : all) {
			if (below.count(item) == 0) {
				reads.anchored.insert(item);
			}
		}
		break;
	}
	default:
		break;
	}
	for (const auto &child : node.children) {
		SortProjectionReads(*child, reads);
	}
}

// The filters of an aggregate's own, or nullptr.
const Node *OwnFilters(const Node &aggregate) {
	for (const auto &child : aggregate.children) {
		if (child->code == NodeCode::Filters && child->size() > 0) {
			return child.get();
		}
	}
	return nullptr;
}

// A copy of `aggregate` without its own filters, which its block's WHERE then holds.
std::unique_ptr<Node> CopyWithoutFilters(const Node &aggregate) {
	auto copy = ast::CopyTree(aggregate);
	auto &children = copy->children;
	children.erase(std::remove_if(children.begin(), children.end(),
	                              [](const std::unique_ptr<Node> &c) { return c->code == NodeCode::Filters; }),
	               children.end());
	return copy;
}

// Aggregates computed together in one block of their own, and how.
struct AggregateGroup {
	std::string root;
	std::vector<const Node *> aggregates;
	// The aggregates share these filters of their own, moved into the group's WHERE: the database then reads
	// only the rows they keep, where FILTER clauses of different aggregates would all read every row.
	const Node *shared_filters = nullptr;
};

// One group's block: its scans, the filters among them, and its aggregates, each under its name in `names`
// (an empty name leaves the column the name the database gives the aggregate).
std::unique_ptr<Node> GroupBlock(const AggregateGroup &group, const std::vector<const Node *> &scans,
                                 const std::vector<const Node *> &filters, const std::vector<std::string> &names) {
	auto projections = ListNode(NodeCode::Projections);
	for (size_t i = 0; i < group.aggregates.size(); i++) {
		const Node &aggregate = *group.aggregates[i];
		auto copy = group.shared_filters != nullptr ? CopyWithoutFilters(aggregate) : ast::CopyTree(aggregate);
		if (names[i].empty()) {
			projections->children.push_back(std::move(copy));
			continue;
		}
		projections->children.push_back(AliasNode(names[i], aggregate.offset, std::move(copy)));
	}
	std::vector<const Node *> all_filters(filters);
	if (group.shared_filters != nullptr) {
		for (const auto &filter : group.shared_filters->children) {
			all_filters.push_back(filter.get());
		}
	}
	return BlockNode(group.aggregates.front()->offset, std::move(projections), all_filters, nullptr, scans);
}

// How the block's aliases relate, and which aggregates may leave it.
struct BlockAnalysis {
	Relatedness related;
	BlockReads reads;
	// The root of the aliases the block's own columns read; empty when only movable aggregates read any.
	std::string anchor;
};

// Nullopt when the block keeps its aggregates: a walk, a nested query, a condition on groups, a read of an
// enclosing block's alias or a count of the block's rows.
std::optional<BlockAnalysis> AnalyseBlock(const BoundQuery &bound) {
	const QueryParts &parts = bound.parts;
	BlockAnalysis analysis;
	auto &related = analysis.related;
	auto &reads = analysis.reads;
	std::set<std::string> from_aliases;
	for (const auto &scan : parts.from->children) {
		if (WalkOptions(*scan) != nullptr) {
			return std::nullopt;
		}
		from_aliases.insert(scan->name);
	}
	auto all_own = [&](const std::set<std::string> &read) {
		return std::all_of(read.begin(), read.end(),
		                   [&](const std::string &r) { return r.front() == '\0' || from_aliases.count(r) != 0; });
	};
	for (const auto &scan : parts.from->children) {
		std::set<std::string> read {scan->name};
		for (const auto &child : scan->children) {
			ReadsOf(*child, read);
		}
		if (!all_own(read)) {
			return std::nullopt;
		}
		related.Relate(read);
	}
	for (const Node *conjunct : bound.conjuncts) {
		std::set<std::string> read;
		ReadsOf(*conjunct, read);
		if (HoldsNestedQuery(*conjunct) || HoldsGroupCondition(*conjunct) || !all_own(read)) {
			return std::nullopt;
		}
		related.Relate(read);
	}
	for (const auto &projection : parts.projections->children) {
		if (HoldsNestedQuery(*projection)) {
			return std::nullopt;
		}
		SortProjectionReads(*projection, reads);
	}
	for (const Node *list : {parts.grouping, parts.options}) {
		if (list != nullptr) {
			ReadsOf(*list, reads.anchored);
		}
	}
	if (reads.refused || reads.movable.empty() || !all_own(reads.anchored)) {
		return std::nullopt;
	}
	for (const Node *aggregate : reads.movable) {
		if (!all_own(reads.movable_reads[aggregate])) {
			return std::nullopt;
		}
		related.Relate(reads.movable_reads[aggregate]);
	}
	related.Relate(reads.anchored);
	analysis.anchor = reads.anchored.empty() ? std::string() : related.Find(*reads.anchored.begin());
	return analysis;
}

// The groups of movable aggregates, in the order of their first aggregate: one per group of related aliases
// that only they read, and in a block of aggregates alone one per set of filters of their own as well.
std::vector<AggregateGroup> GroupAggregates(BlockAnalysis &analysis) {
	std::vector<AggregateGroup> groups;
	std::map<std::string, size_t> index;
	for (const Node *aggregate : analysis.reads.movable) {
		std::string root = analysis.related.Find(*analysis.reads.movable_reads[aggregate].begin());
		if (root == analysis.anchor) {
			continue;
		}
		const Node *filters = analysis.anchor.empty() ? OwnFilters(*aggregate) : nullptr;
		std::string key = root + std::string(1, '\0') + (filters == nullptr ? "" : ast::PrintAst(*filters));
		auto found = index.find(key);
		if (found == index.end()) {
			found = index.emplace(key, groups.size()).first;
			groups.push_back(AggregateGroup {root, {}, filters});
		}
		groups[found->second].aggregates.push_back(aggregate);
	}
	return groups;
}

// In a block of aggregates alone, the aliases one group's rows hold: those its aggregates read and those the
// block's scans and filters relate to them. An alias that only another group's own filters read is not one of
// them: joined in, it would repeat or, empty, remove the group's rows.
std::set<std::string> GroupRows(const BoundQuery &bound, const AggregateGroup &group, BlockAnalysis &analysis) {
	Relatedness related;
	for (const auto &scan : bound.parts.from->children) {
		std::set<std::string> read {scan->name};
		for (const auto &child : scan->children) {
			ReadsOf(*child, read);
		}
		related.Relate(read);
	}
	for (const Node *conjunct : bound.conjuncts) {
		std::set<std::string> read;
		ReadsOf(*conjunct, read);
		related.Relate(read);
	}
	std::set<std::string> own;
	for (const Node *aggregate : group.aggregates) {
		const auto &read = analysis.reads.movable_reads[aggregate];
		related.Relate(read);
		own.insert(read.begin(), read.end());
	}
	std::set<std::string> roots;
	for (const auto &read : own) {
		roots.insert(related.Find(read));
	}
	std::set<std::string> rows;
	for (const auto &scan : bound.parts.from->children) {
		if (roots.count(related.Find(scan->name)) != 0) {
			rows.insert(scan->name);
		}
	}
	return rows;
}

} // namespace

void SplitUnrelatedAggregates(QueryState &state, BoundQuery &bound) {
	const QueryParts &parts = bound.parts;
	if (parts.from == nullptr || parts.from->size() == 0 || parts.projections == nullptr) {
		return;
	}
	auto analysis = AnalyseBlock(bound);
	if (!analysis) {
		return;
	}
	const std::string &anchor = analysis->anchor;
	auto &related = analysis->related;
	auto groups = GroupAggregates(*analysis);
	std::map<std::string, std::vector<const Node *>> scans_of;
	for (const auto &scan : parts.from->children) {
		scans_of[related.Find(scan->name)].push_back(scan.get());
	}
	for (const auto &entry : scans_of) {
		// Aliases that neither an aggregate nor the block's own columns read only filter the rows: a group
		// of those is left to the block as it is.
		bool read = entry.first == anchor || std::any_of(groups.begin(), groups.end(), [&](const AggregateGroup &g) {
			            return g.root == entry.first;
		            });
		if (!read) {
			return;
		}
	}
	if (groups.empty() || (anchor.empty() && groups.size() < 2)) {
		return;
	}

	std::set<std::string> moved_aliases;
	std::set<const Node *> moved_conjuncts;
	size_t position = 0;
	for (const auto &group : groups) {
		std::vector<const Node *> scans = scans_of[group.root];
		if (anchor.empty()) {
			auto rows = GroupRows(bound, group, *analysis);
			scans.erase(std::remove_if(scans.begin(), scans.end(),
			                           [&](const Node *scan) { return rows.count(scan->name) == 0; }),
			            scans.end());
		}
		std::vector<const Node *> filters;
		for (const Node *conjunct : bound.conjuncts) {
			std::set<std::string> conjunct_reads;
			ReadsOf(*conjunct, conjunct_reads);
			// A filter that reads nothing (a constant, a parameter) holds for every group.
			if (conjunct_reads.empty() || related.Find(*conjunct_reads.begin()) == group.root) {
				bool on_rows = std::all_of(conjunct_reads.begin(), conjunct_reads.end(), [&](const std::string &r) {
					return r.front() == '\0' || std::any_of(scans.begin(), scans.end(), [&](const Node *scan) {
						       return scan->name == r;
					       });
				});
				if (on_rows) {
					filters.push_back(conjunct);
				}
				if (!conjunct_reads.empty()) {
					moved_conjuncts.insert(conjunct);
				}
			}
		}
		const auto &aggregates = group.aggregates;
		std::string alias = state.FreshAlias("part");
		std::vector<std::string> names;
		for (size_t i = 0; i < aggregates.size(); i++) {
			if (anchor.empty()) {
				// Only the groups' columns are in the FROM list: a column read by its place keeps the name the
				// aggregate had in the block.
				names.emplace_back();
				state.replaced[aggregates[i]] = "#" + std::to_string(++position);
			} else {
				names.push_back("v" + std::to_string(i));
				// Named as written, not by the derived table's column; its paths are bound in that table.
				state.replaced_shown[aggregates[i]] = WrittenTextOver(*aggregates[i], *parts.from);
				if (IsScalarMarked(*aggregates[i]) && !bound.has_grouping && !bound.rollup &&
				    !bound.has_grouped_aggregate) {
					// One value beside rows the block keeps ungrouped (beside the windows of each row): the same
					// on every row.
					state.replaced[aggregates[i]] = sql::QualifiedColumn(alias, names.back());
					continue;
				}
				// Beside the block's own groups the one row's value is the same in every group.
				state.replaced[aggregates[i]] = "any_value(" + sql::QualifiedColumn(alias, names.back()) + ")";
				state.beside_groups.insert(aggregates[i]);
			}
		}
		auto block = GroupBlock(group, scans, filters, names);
		state.unrelated_groups.push_back("(" + CompileQueryBlock(state.shared, state.parent, *block) + ") AS " +
		                                 sql::Ident(alias));
		for (const Node *scan : scans_of[group.root]) {
			moved_aliases.insert(scan->name);
		}
	}
	ForgetAliases(state, moved_aliases);
	auto &conjuncts = bound.conjuncts;
	conjuncts.erase(std::remove_if(conjuncts.begin(), conjuncts.end(),
	                               [&](const Node *c) { return moved_conjuncts.count(c) != 0; }),
	                conjuncts.end());
	if (anchor.empty()) {
		// Nothing is left for a filter that reads no alias to hold on: each group applied it.
		conjuncts.clear();
	}
	for (auto it = bound.conjunct_reads.begin(); it != bound.conjunct_reads.end();) {
		bool kept = std::find(conjuncts.begin(), conjuncts.end(), it->first) != conjuncts.end();
		it = kept ? std::next(it) : bound.conjunct_reads.erase(it);
	}
}

} // namespace vesk::compiler
