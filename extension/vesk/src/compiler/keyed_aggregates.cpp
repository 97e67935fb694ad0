// Correlated aggregates that meet their block only through foreign keys of their own aliases to keys of the
// block's entities. Each is computed once per key in a grouped derived table joined to the block on those keys,
// rather than as a subquery per row, and aggregates over the same rows with the same keys share one table. When a
// filter of the block holds for no row where such an aggregate is missing, and the aggregate keys on entities that
// nothing else in the block relates, its table is inner joined: the block's combinations of those entities then come
// from the aggregate's groups instead of from every combination of the entities.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/expression_compiler.hpp"
#include "compiler/relatedness.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>
#include <map>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

namespace {

// The value the aggregate's subquery gives for a row with no rows to aggregate, which a left join that finds no group
// must give too: "0" for a count, "" for NULL (the database gives NULL for every other aggregate of a correlated
// subquery over no rows). Nullopt for an aggregate not listed, which keeps its subquery.
std::optional<std::string> ValueOverNoRows(const Node &aggregate) {
	static const std::pair<const char *, const char *> ROWS[] = {
	    {"count", "0"},    {"approx_count_distinct", ""}, {"entropy", ""},  {"sum", ""},
	    {"min", ""},       {"max", ""},                   {"avg", ""},      {"product", ""},
	    {"stddev_samp", ""}, {"stddev_pop", ""},          {"var_samp", ""}, {"var_pop", ""},
	    {"median", ""},    {"mode", ""},                  {"string_join", ""},
	};
	std::string word = sql::ToLower(aggregate.name);
	for (const auto &row : ROWS) {
		if (word == row.first) {
			return std::string(row.second);
		}
	}
	return std::nullopt;
}

bool IsNullPropagating(const std::string &op) {
	static const char *const OPS[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">=", "+", "-", "*", "/", "%", "//",
	                                  "**", "^"};
	return std::any_of(std::begin(OPS), std::end(OPS), [&](const char *o) { return op == o; });
}

// Whether `node` is NULL wherever `aggregate` is: the aggregate itself, or a comparison or arithmetic over it.
bool MissingWith(const Node &node, const Node &aggregate) {
	if (&node == &aggregate) {
		return true;
	}
	if (node.code != NodeCode::InfixOperator || node.size() != 2 || !IsNullPropagating(node.name)) {
		return false;
	}
	return MissingWith(node.Child(0), aggregate) || MissingWith(node.Child(1), aggregate);
}

// Whether no row where `aggregate` is NULL passes `filter`, as the filter compiles (a negation of a comparison
// stays NULL; a default after "|" or a test for a missing value may hold).
bool RejectsMissing(const Node &filter, const Node &aggregate) {
	if (MissingWith(filter, aggregate)) {
		return true;
	}
	switch (filter.code) {
	case NodeCode::Conjunction:
		return filter.size() == 2 &&
		       (RejectsMissing(filter.Child(0), aggregate) || RejectsMissing(filter.Child(1), aggregate));
	case NodeCode::FunctionCall:
		return filter.name == "NOT" && filter.size() == 1 && MissingWith(filter.Child(0), aggregate);
	default:
		return false;
	}
}

// Whether the only aggregates `filter` holds are among `keyed`: a filter of the block's rows, not of its groups.
bool OnlyKeyedAggregates(const Node &filter, const std::set<const Node *> &keyed) {
	if (filter.code == NodeCode::Query || filter.code == NodeCode::UnionQuery || IsWindowCall(filter)) {
		return false;
	}
	if (IsAggregateCall(filter)) {
		return keyed.count(&filter) != 0;
	}
	return std::all_of(filter.children.begin(), filter.children.end(),
	                   [&](const std::unique_ptr<Node> &c) { return OnlyKeyedAggregates(*c, keyed); });
}

// Whether anything of the block besides the keyed aggregates relates all of `aliases`: its filters that read more
// than one alias, and the navigation of its FROM items.
bool RelatedWithout(const std::set<std::string> &aliases, const Node *from, const std::vector<const Node *> &filters,
                    const std::set<const Node *> &keyed) {
	Relatedness related;
	for (const Node *filter : filters) {
		std::vector<const Node *> inside;
		FilteredAggregates(*filter, {}, inside);
		if (std::none_of(inside.begin(), inside.end(), [&](const Node *a) { return keyed.count(a) != 0; })) {
			std::set<std::string> read;
			AliasesRead(*filter, read);
			related.Relate(read);
		}
	}
	if (from != nullptr) {
		for (const auto &scan : from->children) {
			std::set<std::string> read {scan->name};
			for (const auto &child : scan->children) {
				AliasesRead(*child, read);
			}
			related.Relate(read);
		}
	}
	std::string first = related.Find(*aliases.begin());
	return std::all_of(aliases.begin(), aliases.end(), [&](const std::string &a) { return related.Find(a) == first; });
}

const Node *ScanOf(const Node *from, const std::string &alias) {
	if (from != nullptr) {
		for (const auto &scan : from->children) {
			if (scan->name == alias) {
				return scan.get();
			}
		}
	}
	return nullptr;
}

// Renames aliases in the fields that name one.
void RenameAliases(Node &node, const std::map<std::string, std::string> &renaming) {
	VisitAliasFields(node, [&](std::string &field) {
		auto it = renaming.find(field);
		if (it != renaming.end()) {
			field = it->second;
		}
	});
}

std::string RenamedText(const Node &node, const std::map<std::string, std::string> &renaming) {
	auto copy = ast::CopyTree(node);
	RenameAliases(*copy, renaming);
	return ast::PrintAst(*copy);
}

// What `plan` reads, its aliases renamed onto `leader`'s: the scans of its own aliases, and its filters as a sorted
// list (the order they were written in does not change the rows).
std::vector<std::string> RowsText(const KeyedAggregate &plan, const Node *from,
                                  const std::map<std::string, std::string> &renaming) {
	std::vector<std::string> filters;
	for (const Node *filter : plan.body) {
		filters.push_back(RenamedText(*filter, renaming));
	}
	std::sort(filters.begin(), filters.end());
	std::vector<std::string> scans;
	for (const auto &alias : plan.local) {
		const Node *scan = ScanOf(from, alias);
		scans.push_back(scan == nullptr ? alias : RenamedText(*scan, renaming));
	}
	std::sort(scans.begin(), scans.end());
	filters.insert(filters.end(), scans.begin(), scans.end());
	return filters;
}

// The renaming of `plan`'s own aliases onto `leader`'s under which both read the same rows with the same keys.
// Aliases of one concept are matched only when each side has one of them; nullopt when no renaming fits.
std::optional<std::map<std::string, std::string>> SameRows(const KeyedAggregate &leader, const KeyedAggregate &plan,
                                                           const Node *from) {
	if (plan.local.size() != leader.local.size() || plan.body.size() != leader.body.size()) {
		return std::nullopt;
	}
	std::map<std::string, std::string> renaming;
	if (plan.local != leader.local) {
		std::map<std::string, std::vector<std::string>> by_concept;
		auto concept_of = [&](const std::string &alias) {
			const Node *scan = ScanOf(from, alias);
			return scan == nullptr ? std::string() : scan->value;
		};
		for (const auto &alias : leader.local) {
			by_concept[concept_of(alias)].push_back(alias);
		}
		for (const auto &alias : plan.local) {
			auto &candidates = by_concept[concept_of(alias)];
			if (concept_of(alias).empty() || candidates.size() != 1) {
				return std::nullopt;
			}
			renaming[alias] = candidates.front();
			candidates.clear();
		}
	}
	std::map<std::string, std::string> identity;
	if (RowsText(plan, from, renaming) != RowsText(leader, from, identity)) {
		return std::nullopt;
	}
	return renaming;
}

// Aggregates computed in one derived table: the first one's aliases and filters, the others renamed onto them.
struct SharedTable {
	std::vector<const KeyedAggregate *> members;
	std::vector<std::map<std::string, std::string>> renamings;
	bool inner = false;
};

void JoinSharedTable(QueryState &state, const Node *from, const SharedTable &table) {
	const KeyedAggregate &leader = *table.members.front();
	QueryState child(state.shared, &state);
	BindLocalScans(child, from, leader.local);
	BindLocalNavigation(child, from, leader.local);
	auto bindings = BindPrimitives(child, leader.own);
	AddConjuncts(child, leader.own, bindings);
	std::string alias = state.FreshAlias("per");
	JoinItem join;
	std::vector<std::string> select, group_by;
	for (size_t i = 0; i < leader.keys.size(); i++) {
		std::string key = "k" + std::to_string(i);
		select.push_back(leader.keys[i].first + " AS " + sql::Ident(key));
		group_by.push_back(leader.keys[i].first);
		join.on.push_back(sql::QualifiedColumn(alias, key) + " = " + leader.keys[i].second);
	}
	// Each aggregate written alike (once in a column and once in a filter, say) is computed once.
	std::map<std::string, std::string> column_of;
	for (size_t m = 0; m < table.members.size(); m++) {
		const Node &aggregate = *table.members[m]->aggregate;
		auto renamed = ast::CopyTree(aggregate);
		RenameAliases(*renamed, table.renamings[m]);
		auto known = column_of.find(ast::PrintAst(*renamed));
		if (known == column_of.end()) {
			// The first value keeps the name a table of one aggregate has always had.
			std::string column = join.value_columns.empty() ? "v" : "v" + std::to_string(join.value_columns.size());
			child.filters_in_where = renamed.get();
			select.push_back(CompileExpression(child, *renamed, Context::Value).text + " AS " + sql::Ident(column));
			join.value_columns.push_back(column);
			known = column_of.emplace(ast::PrintAst(*renamed), column).first;
		}
		std::string read = sql::QualifiedColumn(alias, known->second);
		const std::string &empty = table.members[m]->value_over_no_rows;
		// No group for the row: the aggregate over no rows, as the subquery it stands for would give.
		state.replaced[&aggregate] = empty.empty() ? read : "coalesce(" + read + ", " + empty + ")";
		state.replaced_deps[&aggregate] = {alias};
	}
	for (const auto &source : leader.key_sources) {
		// The key columns are read from the row: the join that reaches it stays.
		if (AliasEntry *entry = child.FindAlias(source)) {
			entry->uses++;
		}
	}
	EliminateAssertedKeyJoins(child);
	PlannedFrom planned = PlanJoins(child);
	std::string text = "(SELECT " + Join(select, ", ");
	if (!planned.from.empty()) {
		text += " FROM " + planned.from;
	}
	if (!planned.where.empty()) {
		text += " WHERE " + Join(planned.where, " AND ");
	}
	text += " GROUP BY " + Join(group_by, ", ") + ")";
	join.alias = alias;
	join.table = ResolveCountMarkers(text, child);
	join.derived = true;
	join.left = !table.inner;
	join.deps = leader.outer_aliases;
	state.AddJoin(std::move(join));
}

} // namespace

std::optional<KeyedAggregate> PlanKeyedAggregate(QueryState &state, const Node *from, const Node &aggregate,
                                                 const std::set<std::string> &local) {
	auto empty = ValueOverNoRows(aggregate);
	if (!empty) {
		return std::nullopt;
	}
	KeyedAggregate plan;
	plan.aggregate = &aggregate;
	plan.local = local;
	plan.value_over_no_rows = *empty;
	const Node *argument = nullptr;
	for (const auto &part : aggregate.children) {
		if (part->code == NodeCode::Filters) {
			for (const auto &filter : part->children) {
				FlattenConjuncts(*filter, plan.body);
			}
		} else if (part->code != NodeCode::Grouping && part->code != NodeCode::Constant && argument == nullptr) {
			argument = part.get();
		}
	}
	auto own_only = [&](const Node &node) {
		std::set<std::string> reads;
		AliasesRead(node, reads);
		return std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return local.count(a) != 0; });
	};
	// An aggregate inside the argument or the filters keeps the subquery, which compiles it in its own scope.
	if ((argument != nullptr && (!own_only(*argument) || ContainsAggregate(*argument))) ||
	    std::any_of(plan.body.begin(), plan.body.end(), [](const Node *c) { return ContainsAggregate(*c); })) {
		return std::nullopt;
	}
	QueryState child(state.shared, &state);
	BindLocalScans(child, from, local);
	for (const Node *conjunct : plan.body) {
		if (own_only(*conjunct)) {
			plan.own.push_back(conjunct);
			continue;
		}
		bool link = conjunct->code == NodeCode::RelationshipCall && conjunct->size() == 1 &&
		            conjunct->Child(0).code == NodeCode::Constant && local.count(conjunct->value) != 0 &&
		            state.FindAlias(conjunct->Child(0).value) != nullptr;
		if (!link) {
			return std::nullopt;
		}
		const std::string &target_alias = conjunct->Child(0).value;
		auto resolved = ResolveLink(child, conjunct->name, conjunct->value, target_alias, *conjunct);
		const AliasEntry *target = state.FindAlias(target_alias);
		// A key column that an ancestor of the source keeps in its own row is read through that row, which the
		// subquery joins.
		const AliasEntry *source = child.FindAlias(conjunct->value);
		if (resolved.relationship.mapping.kind != catalog::MappingKind::ForeignKey || target->key_columns.size() != 1 ||
		    target->kind != AliasKind::Concept || source == nullptr ||
		    resolved.relationship.source != source->concept_name) {
			return std::nullopt;
		}
		plan.keys.emplace_back(sql::QualifiedColumn(conjunct->value, resolved.relationship.mapping.column),
		                       sql::QualifiedColumn(target_alias, target->key_columns.front()));
		plan.outer_aliases.insert(target_alias);
		plan.key_sources.insert(conjunct->value);
	}
	if (plan.keys.empty()) {
		return std::nullopt;
	}
	return plan;
}

void MarkRowDrivingAggregates(std::vector<KeyedAggregate> &plans, const Node *from,
                              const std::vector<const Node *> &filters) {
	std::set<const Node *> keyed;
	for (const auto &plan : plans) {
		keyed.insert(plan.aggregate);
	}
	for (auto &plan : plans) {
		if (!plan.value_over_no_rows.empty() || plan.outer_aliases.size() < 2 ||
		    RelatedWithout(plan.outer_aliases, from, filters, keyed)) {
			continue;
		}
		plan.drives_rows = std::any_of(filters.begin(), filters.end(), [&](const Node *filter) {
			return OnlyKeyedAggregates(*filter, keyed) && RejectsMissing(*filter, *plan.aggregate);
		});
	}
}

void JoinKeyedAggregates(QueryState &state, const Node *from, const std::vector<KeyedAggregate> &plans) {
	std::vector<SharedTable> tables;
	for (const auto &plan : plans) {
		bool shared = false;
		for (auto &table : tables) {
			auto renaming = SameRows(*table.members.front(), plan, from);
			if (renaming) {
				table.members.push_back(&plan);
				table.renamings.push_back(*renaming);
				table.inner = table.inner || plan.drives_rows;
				shared = true;
				break;
			}
		}
		if (!shared) {
			tables.push_back(SharedTable {{&plan}, {{}}, plan.drives_rows});
		}
	}
	for (const auto &table : tables) {
		JoinSharedTable(state, from, table);
	}
}

} // namespace vesk::compiler
