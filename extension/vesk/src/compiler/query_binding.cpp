// The bind step of a query block: its FROM list bound to aliases, its shape read, the subqueries split
// off it compiled, and its filters made joins and conditions.
#include "compiler/query_block.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/expression_compiler.hpp"
#include "compiler/graph_call.hpp"
#include "compiler/walk_scan.hpp"
#include "common/sql_writer.hpp"

#include <algorithm>
#include <functional>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

std::string At(const Node &node) {
	return " (AST offset " + std::to_string(node.offset) + ")";
}

std::string Join(const std::vector<std::string> &parts, const std::string &separator) {
	std::string out;
	for (const auto &part : parts) {
		out += (out.empty() ? "" : separator) + part;
	}
	return out;
}

QueryParts SplitQuery(const Node &node) {
	QueryParts parts;
	for (const auto &child : node.children) {
		const Node **slot = nullptr;
		switch (child->code) {
		case NodeCode::Projections:
			slot = &parts.projections;
			break;
		case NodeCode::Filters:
			slot = &parts.filters;
			break;
		case NodeCode::Grouping:
			slot = &parts.grouping;
			break;
		case NodeCode::FromList:
			slot = &parts.from;
			break;
		case NodeCode::CommonTableExpressions:
			slot = &parts.ctes;
			break;
		case NodeCode::Options:
			slot = &parts.options;
			break;
		default:
			throw CompileError("The QUERY node holds a " + std::string(ast::NodeCodeName(child->code)) +
			                   " node where only its projection, filter, grouping, FROM, CTE and option lists may "
			                   "stand" +
			                   At(*child) + ".");
		}
		if (*slot != nullptr) {
			throw CompileError("The QUERY node has two " + std::string(ast::NodeCodeName(child->code)) + " lists" +
			                   At(*child) + ".");
		}
		*slot = child.get();
	}
	return parts;
}

namespace {

bool ReadsPrimitive(const Node &node, const std::string &name) {
	if (node.code == NodeCode::Scan && node.value == "Primitive" && node.name == name) {
		return true;
	}
	for (const auto &child : node.children) {
		if (ReadsPrimitive(*child, name)) {
			return true;
		}
	}
	return false;
}

bool IsEquality(const Node &node) {
	return node.code == NodeCode::InfixOperator && (node.name == "=" || node.name == "==") && node.size() == 2;
}

void CheckContradictions(QueryState &state, const std::vector<const Node *> &conjuncts) {
	std::map<std::string, std::string> pinned;
	for (const Node *conjunct : conjuncts) {
		if (conjunct->code == NodeCode::Constant && conjunct->name.empty() &&
		    (conjunct->value == "False" || conjunct->value == "false")) {
			state.contradiction = true;
			continue;
		}
		if (!IsEquality(*conjunct)) {
			continue;
		}
		const Node &left = conjunct->Child(0);
		const Node &right = conjunct->Child(1);
		if (left.code == NodeCode::Constant && right.code == NodeCode::Constant && left.name.empty() &&
		    right.name.empty()) {
			auto a = sql::RenderConstant(left.value);
			auto b = sql::RenderConstant(right.value);
			bool both_text = left.value.front() == '\'' && right.value.front() == '\'';
			bool both_integer = a && b && a->find_first_not_of("0123456789") == std::string::npos &&
			                    b->find_first_not_of("0123456789") == std::string::npos;
			if ((both_text || both_integer) && a != b) {
				state.contradiction = true;
			}
			continue;
		}
		const Node *column = left.code == NodeCode::Column ? &left : right.code == NodeCode::Column ? &right : nullptr;
		const Node *constant = left.code == NodeCode::Constant    ? &left
		                       : right.code == NodeCode::Constant ? &right
		                                                          : nullptr;
		if (column == nullptr || constant == nullptr || !constant->name.empty() || column->size() != 0) {
			continue;
		}
		auto literal = sql::RenderConstant(constant->value);
		if (!literal || *literal == "NULL") {
			continue;
		}
		std::string key = column->value + "\x01" + column->name;
		auto it = pinned.find(key);
		if (it == pinned.end()) {
			pinned.emplace(key, *literal);
		} else if (it->second != *literal) {
			state.contradiction = true;
		}
	}
}

} // namespace

std::set<const Node *> BindPrimitives(QueryState &state, const std::vector<const Node *> &conjuncts) {
	std::set<const Node *> used;
	bool progress = true;
	while (progress) {
		progress = false;
		for (const Node *conjunct : conjuncts) {
			if (used.count(conjunct) != 0 || !IsEquality(*conjunct)) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				const Node &variable = conjunct->Child(side);
				const Node &other = conjunct->Child(1 - side);
				if (variable.code != NodeCode::Scan || variable.value != "Primitive" ||
				    state.BlockBindingPrimitive(variable.name) != nullptr || ReadsPrimitive(other, variable.name)) {
					continue;
				}
				try {
					Sql bound = CompileExpression(state, other, Context::Value);
					if (bound.aggregate || bound.window) {
						continue;
					}
					state.primitive_bindings[variable.name] = bound;
				} catch (const CompileError &) {
					// The other side reads a variable that a later equality binds; try again then.
					continue;
				}
				used.insert(conjunct);
				progress = true;
				Condition exists;
				exists.sql = state.primitive_bindings[variable.name];
				exists.sql.text = "(" + exists.sql.text + " IS NOT NULL)";
				state.conditions.push_back(exists);
				break;
			}
		}
	}
	return used;
}

void BindNavigation(QueryState &state, const Node &scan) {
	bool optional = false;
	const Node *path = nullptr;
	for (const auto &child : scan.children) {
		if (child->code == NodeCode::Constant && child->name == "optional") {
			optional = child->value == "true";
		} else if (child->code == NodeCode::Column || child->code == NodeCode::Alias) {
			path = child.get();
		}
	}
	if (path == nullptr) {
		return;
	}
	const Node *column = path;
	if (column->code == NodeCode::Alias) {
		if (column->size() != 1 || column->Child(0).code != NodeCode::Column) {
			return;
		}
		column = &column->Child(0);
	}
	// A subquery's navigation may start at an alias of an enclosing block (a path inside an existence test).
	AliasEntry *source = nullptr;
	for (QueryState *s = &state; s != nullptr && source == nullptr; s = s->parent) {
		source = s->FindAlias(column->value);
	}
	if (source == nullptr || source->kind != AliasKind::Concept ||
	    !FindInheritedRelationship(state.shared.catalog, source->concept_name, column->name)) {
		// A navigation through something other than a declared relationship of a scanned alias adds no join.
		return;
	}
	if (AliasEntry *reached = state.FindAlias(scan.name); reached != nullptr && reached->read_as.empty()) {
		reached->read_as = (source->read_as.empty() ? source->alias : source->read_as) + "." + column->name;
		reached->reached_from = source->alias;
	}
	auto link = ResolveLink(state, column->name, column->value, scan.name, scan);
	ReachSubtypeTables(state, link);
	AddLinkToJoins(state, link, optional);
}

namespace {

// A comparison of an entity's foreign-key member with another entity (`d.region == r`) matches one row of the other
// entity to each row of the first, as the link `d.region(r)` does: the first entity determines the second.
void NoteForeignKeyComparison(QueryState &state, const Node &conjunct, Condition &condition) {
	if (!IsEquality(conjunct)) {
		return;
	}
	for (size_t side = 0; side < 2; side++) {
		const Node &member = conjunct.Child(side);
		const Node &entity = conjunct.Child(1 - side);
		if (member.code != NodeCode::Column || member.size() != 0 || entity.code != NodeCode::Scan) {
			continue;
		}
		const AliasEntry *source = state.FindAlias(member.value);
		const AliasEntry *target = state.FindAlias(entity.name);
		if (source == nullptr || target == nullptr || source == target || source->kind != AliasKind::Concept ||
		    target->kind != AliasKind::Concept || target->derived || target->synthetic ||
		    target->key_columns.size() != 1) {
			continue;
		}
		auto relationship = FindInheritedRelationship(state.shared.catalog, source->concept_name, member.name);
		if (relationship && relationship->mapping.kind == catalog::MappingKind::ForeignKey) {
			condition.fk_comparison = true;
			condition.fk_source_alias = source->alias;
			condition.fk_target_alias = target->alias;
			return;
		}
	}
}

// `e.dept == d` where `dept` is a relationship of e's concept kept in e's foreign key to d's concept: the
// (column, scan) of the equality, which then links e to d as `e.dept(d)` does; nullopt for any other condition.
std::optional<std::pair<const Node *, const Node *>> MemberIsEntity(QueryState &state, const Node &conjunct) {
	if (conjunct.code != NodeCode::InfixOperator || conjunct.size() != 2 ||
	    (conjunct.name != "=" && conjunct.name != "==")) {
		return std::nullopt;
	}
	for (size_t side = 0; side < 2; side++) {
		const Node &column = conjunct.Child(side);
		const Node &scan = conjunct.Child(1 - side);
		if (column.code != NodeCode::Column || column.size() != 0 || scan.code != NodeCode::Scan ||
		    scan.size() != 0 || scan.value == "Primitive") {
			continue;
		}
		const AliasEntry *source = state.FindAlias(column.value);
		const AliasEntry *target = state.FindAlias(scan.name);
		if (source == nullptr || target == nullptr || source == target || source->kind != AliasKind::Concept ||
		    target->kind != AliasKind::Concept || source->optional || target->optional) {
			continue;
		}
		auto found = FindInheritedRelationship(state.shared.catalog, source->concept_name, column.name);
		if (found && found->mapping.kind == catalog::MappingKind::ForeignKey && found->target == target->concept_name) {
			return std::make_pair(&column, &scan);
		}
	}
	return std::nullopt;
}

} // namespace

void AddConjuncts(QueryState &state, const std::vector<const Node *> &conjuncts, const std::set<const Node *> &skip) {
	for (const Node *conjunct : conjuncts) {
		if (skip.count(conjunct) != 0) {
			continue;
		}
		if (auto ends = MemberIsEntity(state, *conjunct)) {
			// A link counts its source's rows once each, as the call form does.
			auto link = ResolveLink(state, ends->first->name, ends->first->value, ends->second->name, *conjunct);
			AddLinkToJoins(state, link, false);
			continue;
		}
		if (conjunct->code == NodeCode::Constant && conjunct->name.empty() &&
		    (conjunct->value == "True" || conjunct->value == "true")) {
			continue;
		}
		if (conjunct->code == NodeCode::RelationshipCall && conjunct->size() >= 1 &&
		    conjunct->Child(0).code == NodeCode::Constant) {
			bool optional = false;
			bool graph = false;
			for (const auto &child : conjunct->children) {
				optional = optional ||
				           (child->code == NodeCode::Constant && child->name == "optional" && child->value == "true");
				graph = graph || child->code == NodeCode::Options;
			}
			if (!graph) {
				auto link = ResolveLink(state, conjunct->name, conjunct->value, conjunct->Child(0).value, *conjunct);
				AddLinkToJoins(state, link, optional);
				continue;
			}
		}
		if (conjunct->code == NodeCode::ValueRelationshipCall) {
			JoinValueRelationshipCall(state, *conjunct);
			continue;
		}
		Condition condition;
		condition.sql = CompileExpression(state, *conjunct, Context::Condition);
		if (auto origin = state.filter_origins.find(conjunct); origin != state.filter_origins.end()) {
			condition.filter_origin = origin->second;
		}
		NoteForeignKeyComparison(state, *conjunct, condition);
		state.conditions.push_back(std::move(condition));
	}
}

namespace {

// The subqueries split off a block, found by the bind step's analyses.
struct SplitOff {
	// Ungrouped aggregates in filters that read none of the block's other aliases, and their aliases.
	std::set<const Node *> independent;
	std::set<std::string> independent_aliases;
	// Existence tests among the filters, and each one's own aliases.
	std::vector<const Node *> existence_tests;
	std::set<const Node *> existence_set;
	std::map<const Node *, std::set<std::string>> existence_locals;
	std::set<std::string> existence_aliases;
	// Aliases of filtered aggregates compiled as correlated subqueries.
	std::set<std::string> correlated_aliases;
};

void BindFromList(QueryState &state, const QueryParts &parts) {
	if (parts.from != nullptr) {
		for (const auto &item : parts.from->children) {
			if (item->code != NodeCode::Scan) {
				throw CompileError("The FROM list holds a " + std::string(ast::NodeCodeName(item->code)) +
				                   " node where a SCAN node was expected" + At(*item) + ".");
			}
			BindScan(state, *item);
		}
	}
}

// Grouping and aggregates of the block, its filters as conjuncts and the aliases each conjunct reads.
void ReadShape(BoundQuery &bound) {
	const QueryParts &parts = bound.parts;
	bound.rollup = parts.grouping != nullptr && parts.grouping->name == "rollup";
	bound.has_grouping = parts.grouping != nullptr && parts.grouping->size() > 0;
	if (parts.projections != nullptr) {
		for (const auto &projection : parts.projections->children) {
			if (ContainsAggregate(*projection)) {
				bound.has_grouped_aggregate = bound.has_grouped_aggregate || ContainsAggregate(*projection, false);
			} else if (!IsConstantOnly(*projection)) {
				bound.has_plain_projection = true;
			}
		}
	}
	if (parts.filters != nullptr) {
		for (const auto &filter : parts.filters->children) {
			size_t first = bound.conjuncts.size();
			FlattenConjuncts(*filter, bound.conjuncts);
			for (size_t i = first; i < bound.conjuncts.size(); i++) {
				bound.filter_origins.emplace(bound.conjuncts[i], static_cast<int>(&filter - &parts.filters->children[0]));
			}
			bound.has_grouped_aggregate = bound.has_grouped_aggregate || ContainsAggregate(*filter, false);
		}
	}
	for (const Node *conjunct : bound.conjuncts) {
		AliasesRead(*conjunct, bound.conjunct_reads[conjunct]);
	}
}

// An ungrouped aggregate in a filter that reads none of the block's other aliases is computed
// on its own: a subquery over its aliases and their filters, which leave the block.
void FindIndependentAggregates(const BoundQuery &bound, SplitOff &split) {
	const QueryParts &parts = bound.parts;
	const auto &conjuncts = bound.conjuncts;
	auto &existence_tests = split.existence_tests;
	for (const Node *conjunct : conjuncts) {
		ExistenceTests(*conjunct, existence_tests);
	}
	split.existence_set.insert(existence_tests.begin(), existence_tests.end());
	if (!bound.has_grouping && !bound.rollup && parts.from != nullptr) {
		std::vector<const Node *> candidates;
		for (const Node *conjunct : conjuncts) {
			if (split.existence_set.count(conjunct) == 0) {
				UngroupedAggregates(*conjunct, candidates);
			}
		}
		candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
		                                [&](const Node *c) {
			                                for (const Node *test : existence_tests) {
				                                if (&test->Child(0) == c) {
					                                return true;
				                                }
			                                }
			                                return false;
		                                }),
		                 candidates.end());
		std::set<const Node *> candidate_set(candidates.begin(), candidates.end());
		candidate_set.insert(split.existence_set.begin(), split.existence_set.end());
		std::set<std::string> outside;
		for (const Node *conjunct : conjuncts) {
			AliasesReadOutside(*conjunct, candidate_set, outside);
		}
		if (parts.projections != nullptr) {
			for (const auto &projection : parts.projections->children) {
				AliasesReadOutside(*projection, candidate_set, outside);
			}
		}
		AddHopsOfPaths(parts.from, outside);
		for (const Node *aggregate : candidates) {
			std::set<std::string> inner;
			AliasesRead(*aggregate, inner);
			AddHopsOfPaths(parts.from, inner);
			bool disjoint =
			    !inner.empty() && !outside.empty() &&
			    std::none_of(inner.begin(), inner.end(), [&](const std::string &a) { return outside.count(a) != 0; });
			if (disjoint) {
				split.independent.insert(aggregate);
				split.independent_aliases.insert(inner.begin(), inner.end());
			}
		}
	}
}

// Each existence test's own aliases: those no other part of the block reads.
void FindExistenceLocals(const BoundQuery &bound, SplitOff &split) {
	const QueryParts &parts = bound.parts;
	if (split.existence_tests.empty()) {
		return;
	}
	std::set<const Node *> skip(split.existence_set);
	skip.insert(split.independent.begin(), split.independent.end());
	// An aggregate with filters of its own reads its rows apart from the block (its keys aside), as the test
	// does: an alias both read is each one's own.
	std::vector<const Node *> filtered;
	for (const Node *conjunct : bound.conjuncts) {
		FilteredAggregates(*conjunct, skip, filtered);
	}
	for (const Node *list : {parts.projections, parts.grouping, parts.options}) {
		if (list != nullptr) {
			FilteredAggregates(*list, skip, filtered);
		}
	}
	std::set<std::string> outside;
	for (const Node *aggregate : filtered) {
		for (const auto &part : aggregate->children) {
			if (part->code == NodeCode::Grouping) {
				AliasesRead(*part, outside);
			}
		}
	}
	skip.insert(filtered.begin(), filtered.end());
	for (const Node *conjunct : bound.conjuncts) {
		AliasesReadOutside(*conjunct, skip, outside);
	}
	for (const Node *list : {parts.projections, parts.grouping, parts.options}) {
		if (list != nullptr) {
			AliasesReadOutside(*list, skip, outside);
		}
	}
	AddHopsOfPaths(parts.from, outside);
	for (const Node *test : split.existence_tests) {
		std::set<std::string> inner;
		AliasesRead(*test, inner);
		AddWalkEnds(parts.from, inner);
		AddHopsOfPaths(parts.from, inner);
		auto &local = split.existence_locals[test];
		for (const auto &alias : inner) {
			if (outside.count(alias) == 0 && split.independent_aliases.count(alias) == 0) {
				local.insert(alias);
				split.existence_aliases.insert(alias);
			}
		}
	}
}

void SplitCorrelatedAggregates(QueryState &state, const BoundQuery &bound, SplitOff &split) {
	const QueryParts &parts = bound.parts;
	const auto &conjuncts = bound.conjuncts;
	std::vector<const Node *> roots(conjuncts);
	for (const Node *list : {parts.projections, parts.grouping, parts.options}) {
		if (list != nullptr) {
			roots.push_back(list);
		}
	}
	std::set<const Node *> skip(split.existence_set);
	skip.insert(split.independent.begin(), split.independent.end());
	// The aliases of existence tests and independent aggregates count as read outside. When the block's
	// own filters only relate its aliases, the aggregate is wanted for nearly every row: computing it
	// once per key in a derived table beats a subquery evaluated per row.
	bool only_links = std::all_of(conjuncts.begin(), conjuncts.end(), [&](const Node *c) {
		return c->code == NodeCode::RelationshipCall || ContainsAggregate(*c) || bound.conjunct_reads.at(c).empty();
	});
	split.correlated_aliases =
	    CorrelatedAggregates(state, parts.from, roots, skip, only_links, conjuncts, split.existence_aliases);
}

// With subqueries split off, whether an aggregate that groups the block is left in it.
void RecountGroupedAggregates(const QueryState &state, BoundQuery &bound, const SplitOff &split) {
	if (split.independent.empty() && split.existence_tests.empty() && split.correlated_aliases.empty()) {
		return;
	}
	bound.has_grouped_aggregate = false;
	std::function<bool(const Node &)> grouped_left = [&](const Node &n) {
		if (split.independent.count(&n) != 0 || split.existence_set.count(&n) != 0 || state.replaced.count(&n) != 0 ||
		    n.code == NodeCode::Query || n.code == NodeCode::UnionQuery || IsWindowCall(n)) {
			return false;
		}
		if (state.beside_groups.count(&n) != 0) {
			return true;
		}
		if (IsAggregateCall(n)) {
			return !IsScalarMarked(n);
		}
		return std::any_of(n.children.begin(), n.children.end(),
		                   [&](const std::unique_ptr<Node> &c) { return grouped_left(*c); });
	};
	if (bound.parts.projections != nullptr) {
		for (const auto &projection : bound.parts.projections->children) {
			bound.has_grouped_aggregate = bound.has_grouped_aggregate || grouped_left(*projection);
		}
	}
	for (const Node *conjunct : bound.conjuncts) {
		bound.has_grouped_aggregate = bound.has_grouped_aggregate || grouped_left(*conjunct);
	}
}

// Compiles the independent aggregates in place of their nodes and takes the aliases of every split-off subquery
// out of the block (the existence tests are compiled with the block's filters). Returns the filters that moved
// into independent aggregates.
std::set<const Node *> CompileSplitOff(QueryState &state, const BoundQuery &bound, SplitOff &split) {
	std::set<const Node *> inner_conjuncts;
	if (!split.independent.empty()) {
		for (const Node *conjunct : bound.conjuncts) {
			const std::set<std::string> &read = bound.conjunct_reads.at(conjunct);
			bool inner_only = !read.empty() && !ContainsAggregate(*conjunct) &&
			                  std::all_of(read.begin(), read.end(), [&](const std::string &a) {
				                  return split.independent_aliases.count(a) != 0;
			                  });
			if (inner_only) {
				inner_conjuncts.insert(conjunct);
			}
		}
		for (const Node *aggregate : split.independent) {
			state.replaced[aggregate] = IndependentAggregate(state, bound, *aggregate, inner_conjuncts);
		}
	}
	for (const auto *aliases : {&split.independent_aliases, &split.existence_aliases, &split.correlated_aliases}) {
		ForgetAliases(state, *aliases);
	}
	return inner_conjuncts;
}

// The navigation of the aliases left in the block, its graph calls, walks and primitive bindings, and its
// other filters as joins and conditions.
void BindFilters(QueryState &state, BoundQuery &bound, const SplitOff &split,
                 const std::set<const Node *> &inner_conjuncts) {
	const QueryParts &parts = bound.parts;
	const auto &conjuncts = bound.conjuncts;
	if (parts.from != nullptr) {
		for (const auto &item : parts.from->children) {
			if (split.independent_aliases.count(item->name) == 0 && split.existence_aliases.count(item->name) == 0 &&
			    split.correlated_aliases.count(item->name) == 0) {
				BindNavigation(state, *item);
			}
		}
	}
	std::vector<GraphCallPlan> graph_calls;
	auto graph_conjuncts = BindGraphCalls(state, conjuncts, graph_calls);
	LinkWalks(state, parts.from, conjuncts);
	auto binding_conjuncts = BindPrimitives(state, conjuncts);
	if (!split.existence_tests.empty()) {
		// The value a link carries, bound by its call, is read inside a test under `|` or `not_` as well.
		for (const Node *conjunct : conjuncts) {
			if (conjunct->code == NodeCode::ValueRelationshipCall && binding_conjuncts.count(conjunct) == 0) {
				JoinValueRelationshipCall(state, *conjunct);
				binding_conjuncts.insert(conjunct);
			}
		}
	}
	// Compiled once the block's own calls and equalities have bound their variables: a variable the block binds
	// is the same value inside its existence tests, which compare it rather than bind one of their own.
	for (const Node *test : split.existence_tests) {
		state.replaced[test] = ExistenceSubquery(state, parts.from, *test, split.existence_locals.at(test));
	}
	binding_conjuncts.insert(inner_conjuncts.begin(), inner_conjuncts.end());
	binding_conjuncts.insert(graph_conjuncts.begin(), graph_conjuncts.end());
	state.compiling_filters = true;
	state.filter_origins = bound.filter_origins;
	AddConjuncts(state, conjuncts, binding_conjuncts);
	state.filter_origins.clear();
	state.compiling_filters = false;
	bound.graph_with_items = GraphWithItems(state, graph_calls);
	if (state.contradiction) {
		Condition never;
		never.sql.text = "FALSE";
		state.conditions.push_back(never);
	}
}

} // namespace

BoundQuery BindQuery(QueryState &state, const Node &node) {
	BoundQuery bound;
	bound.parts = SplitQuery(node);
	BindFromList(state, bound.parts);
	ReadShape(bound);
	SplitUnrelatedAggregates(state, bound);
	SplitOff split;
	FindIndependentAggregates(bound, split);
	FindExistenceLocals(bound, split);
	SplitCorrelatedAggregates(state, bound, split);
	RecountGroupedAggregates(state, bound, split);
	// A scalar aggregate beside per-row or per-group columns is computed over the whole block.
	state.grouped = bound.has_grouping || bound.rollup || bound.has_plain_projection;
	CheckContradictions(state, bound.conjuncts);
	auto inner_conjuncts = CompileSplitOff(state, bound, split);
	BindFilters(state, bound, split, inner_conjuncts);
	return bound;
}

} // namespace vesk::compiler
