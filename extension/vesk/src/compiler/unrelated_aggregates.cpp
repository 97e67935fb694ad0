// Aggregates over aliases that nothing relates to the rest of a block. Joined with the other aliases, each
// aggregate would run over the cross product and count or sum every row once per row of the others. Each
// group of related aliases that only such aggregates read is compiled apart instead: a block of its own
// (its aliases, the filters among them, its aggregates) that gives one row, cross joined to the block.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/query_compiler.hpp"
#include "compiler/walk_scan.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

namespace {

// Union-find over the block's aliases and the primitive variables that tie filters together.
class Relatedness {
public:
	std::string Find(const std::string &item) {
		auto it = parent.find(item);
		if (it == parent.end()) {
			parent.emplace(item, item);
			return item;
		}
		std::string root = item;
		while (parent.at(root) != root) {
			root = parent.at(root);
		}
		for (std::string at = item; parent.at(at) != root;) {
			std::string next = parent.at(at);
			parent[at] = root;
			at = next;
		}
		return root;
	}
	void Relate(const std::set<std::string> &items) {
		if (items.empty()) {
			return;
		}
		std::string first = Find(*items.begin());
		for (const auto &item : items) {
			std::string root = Find(item);
			if (root != first) {
				parent[root] = first;
			}
		}
	}

private:
	std::map<std::string, std::string> parent;
};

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

std::unique_ptr<Node> ListNode(NodeCode code) {
	auto list = std::make_unique<Node>();
	list->code = code;
	return list;
}

// One group's block: its scans, the filters among them, and its aggregates, each under its name in `names`
// (an empty name leaves the column the name the database gives the aggregate).
std::unique_ptr<Node> GroupBlock(const std::vector<const Node *> &scans, const std::vector<const Node *> &filters,
                                 const std::vector<const Node *> &aggregates, const std::vector<std::string> &names) {
	auto block = std::make_unique<Node>();
	block->code = NodeCode::Query;
	block->offset = aggregates.front()->offset;
	auto projections = ListNode(NodeCode::Projections);
	for (size_t i = 0; i < aggregates.size(); i++) {
		auto copy = ast::CopyTree(*aggregates[i]);
		if (names[i].empty()) {
			projections->children.push_back(std::move(copy));
			continue;
		}
		auto named = std::make_unique<Node>();
		named->code = NodeCode::Alias;
		named->name = names[i];
		named->offset = aggregates[i]->offset;
		named->children.push_back(std::move(copy));
		projections->children.push_back(std::move(named));
	}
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
	block->children.push_back(std::move(from));
	return block;
}

} // namespace

void SplitUnrelatedAggregates(QueryState &state, BoundQuery &bound) {
	const QueryParts &parts = bound.parts;
	if (parts.from == nullptr || parts.from->size() < 2 || parts.projections == nullptr) {
		return;
	}
	Relatedness related;
	std::set<std::string> from_aliases;
	for (const auto &scan : parts.from->children) {
		if (WalkOptions(*scan) != nullptr) {
			return;
		}
		from_aliases.insert(scan->name);
	}
	// A read of an alias that is not the block's own correlates it with an enclosing block: left as it is.
	auto all_own = [&](const std::set<std::string> &reads) {
		return std::all_of(reads.begin(), reads.end(),
		                   [&](const std::string &r) { return r.front() == '\0' || from_aliases.count(r) != 0; });
	};
	for (const auto &scan : parts.from->children) {
		std::set<std::string> reads {scan->name};
		for (const auto &child : scan->children) {
			ReadsOf(*child, reads);
		}
		if (!all_own(reads)) {
			return;
		}
		related.Relate(reads);
	}
	for (const Node *conjunct : bound.conjuncts) {
		std::set<std::string> reads;
		ReadsOf(*conjunct, reads);
		if (HoldsNestedQuery(*conjunct) || HoldsGroupCondition(*conjunct) || !all_own(reads)) {
			return;
		}
		related.Relate(reads);
	}
	BlockReads reads;
	for (const auto &projection : parts.projections->children) {
		if (HoldsNestedQuery(*projection)) {
			return;
		}
		SortProjectionReads(*projection, reads);
	}
	for (const Node *list : {parts.grouping, parts.options}) {
		if (list != nullptr) {
			ReadsOf(*list, reads.anchored);
		}
	}
	if (reads.refused || reads.movable.empty() || !all_own(reads.anchored)) {
		return;
	}
	for (const Node *aggregate : reads.movable) {
		if (!all_own(reads.movable_reads[aggregate])) {
			return;
		}
		related.Relate(reads.movable_reads[aggregate]);
	}
	related.Relate(reads.anchored);
	std::string anchor = reads.anchored.empty() ? std::string() : related.Find(*reads.anchored.begin());

	// The groups that only movable aggregates read, in the order of their first aggregate.
	std::vector<std::string> groups;
	std::map<std::string, std::vector<const Node *>> aggregates_of;
	for (const Node *aggregate : reads.movable) {
		std::string root = related.Find(*reads.movable_reads[aggregate].begin());
		if (root == anchor) {
			continue;
		}
		if (aggregates_of.count(root) == 0) {
			groups.push_back(root);
		}
		aggregates_of[root].push_back(aggregate);
	}
	std::map<std::string, std::vector<const Node *>> scans_of;
	for (const auto &scan : parts.from->children) {
		scans_of[related.Find(scan->name)].push_back(scan.get());
	}
	for (const auto &entry : scans_of) {
		// Aliases that neither an aggregate nor the block's own columns read only filter the rows: a group
		// of those is left to the block as it is.
		if (entry.first != anchor && aggregates_of.count(entry.first) == 0) {
			return;
		}
	}
	if (groups.empty() || (anchor.empty() && groups.size() < 2)) {
		return;
	}

	std::set<std::string> moved_aliases;
	std::set<const Node *> moved_conjuncts;
	size_t position = 0;
	for (const auto &root : groups) {
		std::vector<const Node *> filters;
		for (const Node *conjunct : bound.conjuncts) {
			std::set<std::string> conjunct_reads;
			ReadsOf(*conjunct, conjunct_reads);
			// A filter that reads nothing (a constant, a parameter) holds for every group.
			if (conjunct_reads.empty() || related.Find(*conjunct_reads.begin()) == root) {
				filters.push_back(conjunct);
				if (!conjunct_reads.empty()) {
					moved_conjuncts.insert(conjunct);
				}
			}
		}
		const auto &aggregates = aggregates_of[root];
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
				// Beside the block's own groups the one row's value is the same in every group.
				state.replaced[aggregates[i]] = "any_value(" + sql::QualifiedColumn(alias, names.back()) + ")";
				state.beside_groups.insert(aggregates[i]);
			}
		}
		auto block = GroupBlock(scans_of[root], filters, aggregates, names);
		state.unrelated_groups.push_back("(" + CompileQueryBlock(state.shared, state.parent, *block) + ") AS " +
		                                 sql::Ident(alias));
		for (const Node *scan : scans_of[root]) {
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
