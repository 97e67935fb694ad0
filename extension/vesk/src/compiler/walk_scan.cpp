#include "compiler/walk_scan.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/expression_compiler.hpp"
#include "compiler/join_planner.hpp"
#include "common/sql_writer.hpp"
#include "paths/path_sql.hpp"
#include "paths/rpq_search.hpp"

#include <algorithm>
#include <set>

namespace vesk::compiler {

namespace {

using ast::Node;
using ast::NodeCode;

constexpr const char *kWalkPrefix = "__vesk_walk_";
constexpr const char *kRpqMarker = "__vesk_rpq__";

std::string At(const Node &node) {
	return " (AST offset " + std::to_string(node.offset) + ")";
}

[[noreturn]] void Refuse(const Node &scan, const std::string &what) {
	throw CompileError("The SCAN node with alias \"" + scan.name + "\" " + what + At(scan) + ".");
}

bool IsRpq(const Node &options) {
	return options.name == kRpqMarker;
}

// The concept whose keys a walk's node of `concept_name` is a key of: the farthest ancestor whose entities the
// concept's are (its key owner), or the concept itself when it keeps entities of its own. So the entities of one
// identity meet by key, and those of concepts identified apart never do: unrelated concepts, and a subtype or
// sibling that declares an identity of its own, whose keys name other entities even where they are equal.
std::string RootOf(const catalog::SemanticCatalog &catalog, const std::string &concept_name) {
	auto concept = catalog.FindConcept(concept_name);
	if (!concept || concept->key_owner.empty()) {
		return concept_name;
	}
	return concept->key_owner;
}

// Whether `concept_name` is a view concept: its rows are its view query's.
bool IsViewConcept(const catalog::SemanticCatalog &catalog, const std::string &concept_name) {
	auto concept = catalog.FindConcept(concept_name);
	return concept && (catalog.FindView(concept->table) || catalog.FindView(concept->name));
}

// The concept whose entities a start or end of `concept_name` names in a walk whose node there is of one of
// `roots`. A view concept of another identity than all of them (one that extends none of the walk's concepts)
// selects keys of the walk's entities, as a graph's node set of a view concept does: its keys name the entities of
// the one concept the walk's node can be of there. Which concept they name cannot be told when there are several,
// and that is refused. `role` tells the refusal where the concept stands: "starts" (the start, `roots` being the
// concepts the first hops leave from) or "ends".
std::string NamedRoot(const Node &scan, const catalog::SemanticCatalog &catalog, const std::string &concept_name,
                      const std::set<std::string> &roots, const std::string &role) {
	std::string root = RootOf(catalog, concept_name);
	if (roots.empty() || roots.count(root) != 0 || !IsViewConcept(catalog, concept_name)) {
		return root;
	}
	if (roots.size() == 1) {
		return *roots.begin();
	}
	std::string names;
	size_t at = 0;
	for (const auto &name : roots) {
		names += (at == 0 ? "" : at + 1 == roots.size() ? " or " : ", ") + std::string("\"") + name + "\"";
		at++;
	}
	const bool starts = role == "starts";
	Refuse(scan, role + " its walk at the view concept \"" + concept_name + "\", whose keys could name entities of " +
	                 names + (starts ? ", which the walk's first hops leave from" : ", where the walk can end") +
	                 "; which of them a key names cannot be told. Make the view concept extend the concept its keys "
	                 "name, or " +
	                 (starts ? "start the walk at that concept with start_where=" : "end the walk at that concept"));
}

// Whether `concept_name` is `ancestor` or lies below it.
bool IsOrExtends(const catalog::SemanticCatalog &catalog, const std::string &concept_name,
                 const std::string &ancestor) {
	std::vector<std::string> pending = {concept_name};
	std::set<std::string> seen;
	while (!pending.empty()) {
		std::string name = pending.back();
		pending.pop_back();
		if (name == ancestor) {
			return true;
		}
		if (!seen.insert(name).second) {
			continue;
		}
		if (auto concept = catalog.FindConcept(name)) {
			pending.insert(pending.end(), concept->parents.begin(), concept->parents.end());
		}
	}
	return false;
}

// The (table, key column) pairs holding the entities of `concept_name`: its own table, then each distinct table
// of a concept below it. Empty when one of them has no single key column: any key may then be an entity.
std::vector<std::pair<std::string, std::string>> EntityTables(const catalog::SemanticCatalog &catalog,
                                                              const std::string &concept_name) {
	std::vector<std::pair<std::string, std::string>> tables;
	auto add = [&](const catalog::Concept &concept) {
		if (concept.table.empty() || concept.key_columns.size() > 1) {
			return false;
		}
		std::pair<std::string, std::string> entry {concept.table,
		                                           concept.key_columns.empty() ? "id" : concept.key_columns.front()};
		if (std::find(tables.begin(), tables.end(), entry) == tables.end()) {
			tables.push_back(entry);
		}
		return true;
	};
	auto own = catalog.FindConcept(concept_name);
	if (!own || !add(*own)) {
		return {};
	}
	for (const auto &concept : catalog.Concepts()) {
		if (concept.name != concept_name && concept.key_owner.empty() &&
		    IsOrExtends(catalog, concept.name, concept_name) && !add(concept)) {
			return {};
		}
	}
	return tables;
}

// The resolved edges of a relationship, through the catalog.
paths::EdgeSource EdgesOf(const Node &scan, const catalog::SemanticCatalog &catalog, const std::string &source,
                          const std::string &name) {
	std::optional<catalog::Relationship> relationship;
	// The member as the source concept holds it: its own, else an ancestor's it inherits, else one a concept
	// below it declares. A member of that name elsewhere is another relationship, never taken for this one.
	std::vector<std::string> pending;
	if (!source.empty()) {
		pending.push_back(source);
	}
	std::set<std::string> seen;
	for (size_t at = 0; at < pending.size() && !relationship; at++) {
		if (!seen.insert(pending[at]).second) {
			continue;
		}
		relationship = catalog.FindRelationship(pending[at], name);
		if (auto concept = catalog.FindConcept(pending[at])) {
			pending.insert(pending.end(), concept->parents.begin(), concept->parents.end());
		}
	}
	if (!relationship) {
		for (const auto &concept : catalog.Concepts()) {
			if (source.empty() || IsOrExtends(catalog, concept.name, source)) {
				relationship = catalog.FindRelationship(concept.name, name);
			}
			if (relationship) {
				break;
			}
		}
	}
	if (!relationship) {
		Refuse(scan, "walks the relationship \"" + name + "\", which is not registered" +
		                 (source.empty() ? std::string() : " on the concept \"" + source + "\""));
	}
	const auto &mapping = relationship->mapping;
	if (mapping.source_qualified || mapping.target_qualified) {
		Refuse(scan,
		       "walks the relationship \"" + name + "\", stored with concept-qualified keys, which walks do not read");
	}
	auto source_concept = catalog.FindConcept(relationship->source);
	auto target_concept = catalog.FindConcept(relationship->target);
	auto key_of = [&](const std::optional<catalog::Concept> &concept) {
		if (!concept) {
			Refuse(scan, "walks the relationship \"" + name + "\", one of whose concepts is not registered");
		}
		if (concept->key_columns.size() > 1) {
			Refuse(scan, "walks the relationship \"" + name + "\" between concepts with several identity columns");
		}
		return concept->key_columns.empty() ? std::string("id") : concept->key_columns.front();
	};
	paths::EdgeSource edges;
	edges.source_entities = EntityTables(catalog, relationship->source);
	edges.target_entities = EntityTables(catalog, relationship->target);
	edges.source_root = RootOf(catalog, relationship->source);
	edges.target_root = RootOf(catalog, relationship->target);
	switch (mapping.kind) {
	case catalog::MappingKind::ForeignKey:
		edges.table = source_concept ? source_concept->table : std::string();
		edges.source = key_of(source_concept);
		edges.target = mapping.column;
		return edges;
	case catalog::MappingKind::ForeignKeyOnTarget:
		edges.table = target_concept ? target_concept->table : std::string();
		edges.source = mapping.column;
		edges.target = key_of(target_concept);
		return edges;
	case catalog::MappingKind::JoinTable:
		edges.table = mapping.table;
		edges.source = mapping.source_key;
		edges.target = mapping.target_key;
		if (mapping.value_column) {
			edges.value = *mapping.value_column;
		}
		return edges;
	case catalog::MappingKind::ValueBridge:
		break;
	}
	Refuse(scan, "walks \"" + name + "\", which holds values, not entities");
}

// A whole number of hops, or nullopt for an absent bound.
std::optional<int64_t> Bound(const Node &scan, const std::string &text, const char *which) {
	if (text == "None" || text.empty()) {
		return std::nullopt;
	}
	auto rendered = sql::RenderCount(text);
	if (!rendered || rendered->size() > 9) {
		Refuse(scan, std::string("has the ") + which + " hop bound \"" + text +
		                 "\"; hop bounds are whole numbers from 0 to 999999999");
	}
	return std::stoll(*rendered);
}

std::string KeyColumn(const Node &scan, const catalog::SemanticCatalog &catalog, const std::string &concept_name,
                      std::string &table) {
	auto concept = catalog.FindConcept(concept_name);
	if (!concept) {
		Refuse(scan, "starts its walk at the concept \"" + concept_name + "\", which is not registered");
	}
	if (concept->key_columns.size() > 1) {
		Refuse(scan, "starts its walk at the concept \"" + concept_name + "\", whose identity has several columns");
	}
	table = concept->table;
	return concept->key_columns.empty() ? "id" : concept->key_columns.front();
}

// Whether `options` describes a path traversal: the upper bound, the start and end concepts and their aliases,
// then the concept declaring the repeated relationship (absent from older descriptions).
bool IsPathDescription(const Node &options) {
	return options.size() == 5 || options.size() == 6;
}

// The concept whose relationship a path traversal repeats: its declaring concept, else the start concept.
const std::string &RepeatedOwner(const Node &options) {
	return options.size() == 6 && !options.Child(5).value.empty() ? options.Child(5).value : options.Child(1).value;
}

std::string PathWalk(QueryState &state, const Node &scan, const Node &options, const std::string &start_rows = "") {
	if (!IsPathDescription(options)) {
		Refuse(scan, "has a path description with " + std::to_string(options.size()) +
		                 " items; it needs the upper bound, the start and end concepts and their aliases");
	}
	const auto &catalog = state.shared.catalog;
	paths::PathWalk walk;
	auto low = Bound(scan, options.value, "lower");
	auto high = Bound(scan, options.Child(0).value, "upper");
	if (!low) {
		Refuse(scan, "has no lower hop bound");
	}
	if (!high) {
		Refuse(scan,
		       "walks \"" + options.name + "\" without an upper hop bound; a walk may repeat nodes, so it needs one");
	}
	if (*high < *low) {
		Refuse(scan, "has the hop bounds " + std::to_string(*low) + " and " + std::to_string(*high) +
		                 "; the upper bound must not be below the lower one");
	}
	if (*high == 0) {
		Refuse(scan, "has the hop bounds 0 and 0, which match no hop at all");
	}
	walk.min_hops = *low;
	walk.max_hops = *high;
	const std::string &start_concept = options.Child(1).value;
	walk.edges = EdgesOf(scan, catalog, RepeatedOwner(options), options.name);
	walk.start_key = KeyColumn(scan, catalog, start_concept, walk.start_table);
	NoteView(state, walk.start_table, start_concept);
	walk.start_rows = start_rows;
	return paths::PathWalkSql(walk);
}

// The concept (named by its key owner) whose entities a regular path query started at `concept_name` starts from,
// `walk` holding the pattern and its relationships: the concept's own, or for a view concept of another identity
// than the relationships' concepts, the concept its first hops leave from (see NamedRoot).
std::string StartRoot(const Node &scan, const catalog::SemanticCatalog &catalog, const paths::RpqWalk &walk,
                      const std::string &concept_name) {
	std::string root = RootOf(catalog, concept_name);
	std::set<std::string> joined;
	for (const auto &label : walk.labels) {
		joined.insert(label.edges.source_root);
		joined.insert(label.edges.target_root);
	}
	if (joined.count(root) != 0 || !IsViewConcept(catalog, concept_name)) {
		return root;
	}
	std::set<std::string> first;
	try {
		first = paths::FirstSourceRoots(walk);
	} catch (const paths::RpqError &error) {
		Refuse(scan, std::string("describes a regular path query that cannot run: ") + error.what());
	}
	return NamedRoot(scan, catalog, concept_name, first, "starts");
}

// The concepts whose entities a regular path query's relationships join, named by their key owners, with the one
// its start concept's keys name.
std::set<std::string> RpqRoots(const catalog::SemanticCatalog &catalog, const Node &scan, const Node &options) {
	std::set<std::string> roots;
	paths::RpqWalk walk;
	walk.regex = options.value;
	for (size_t i = 6; i < options.size(); i++) {
		const Node &item = options.Child(i);
		if (item.code == NodeCode::Options && (item.size() == 1 || item.size() == 2)) {
			walk.labels.push_back({item.name, EdgesOf(scan, catalog, item.value, item.Child(0).value), ""});
			roots.insert(walk.labels.back().edges.source_root);
			roots.insert(walk.labels.back().edges.target_root);
		}
	}
	const Node &start = options.Child(4);
	if (!start.value.empty()) {
		roots.insert(StartRoot(scan, catalog, walk, start.value));
	}
	return roots;
}

std::string RpqWalk(QueryState &state, const Node &scan, const Node &options, bool ends_only = false) {
	// Marker layout: selector, k, restrictor constants; end and start OPTIONS; start query constant;
	// then start values (CONSTANT) and relationship specs (OPTIONS), told apart by their codes.
	if (options.size() < 6) {
		Refuse(scan, "has a regular path query marker with too few items");
	}
	const auto &catalog = state.shared.catalog;
	paths::RpqWalk walk;
	walk.regex = options.value;
	walk.selector = options.Child(0).value;
	walk.restrictor = options.Child(2).value;
	const std::string &k_text = options.Child(1).value;
	if (!sql::RenderCount(k_text) || k_text.size() > 9) {
		Refuse(scan, "has the path count k \"" + k_text + "\"; k is a whole number");
	}
	walk.k = std::stoll(k_text);
	const Node &start = options.Child(4);
	if (!start.value.empty()) {
		walk.start_key = KeyColumn(scan, catalog, start.value, walk.start_table);
		// A view concept has no table: its rows are its view's, read under the table's name.
		NoteView(state, walk.start_table, start.value);
	}
	walk.start_query = options.Child(5).value;
	walk.ends_only = ends_only;
	for (size_t i = 6; i < options.size(); i++) {
		const Node &item = options.Child(i);
		if (item.code == NodeCode::Constant) {
			walk.start_values.push_back(item.value);
		} else if (item.code == NodeCode::Options) {
			// The relationship's name, then the label its hops read when that is not the symbol's own text.
			if (item.size() != 1 && item.size() != 2) {
				Refuse(scan, "has a relationship spec without its relationship name");
			}
			walk.labels.push_back({item.name, EdgesOf(scan, catalog, item.value, item.Child(0).value),
			                       item.size() == 2 ? item.Child(1).value : std::string()});
		}
	}
	if (!start.value.empty()) {
		walk.start_root = StartRoot(scan, catalog, walk, start.value);
		if (walk.start_root != RootOf(catalog, start.value)) {
			walk.start_view = start.value;
		}
	}
	try {
		return paths::RpqWalkSql(walk);
	} catch (const paths::RpqError &error) {
		Refuse(scan, std::string("describes a regular path query that cannot run: ") + error.what());
	}
}

} // namespace

const Node *WalkOptions(const Node &scan) {
	for (const auto &child : scan.children) {
		if (child->code == NodeCode::Options) {
			return child.get();
		}
	}
	return nullptr;
}

bool IsWalkTable(const std::string &table) {
	return table.rfind(kWalkPrefix, 0) == 0;
}

void BindWalkScan(QueryState &state, const Node &scan) {
	const Node &options = *WalkOptions(scan);
	std::string sql = IsRpq(options) ? RpqWalk(state, scan, options) : PathWalk(state, scan, options);
	AliasEntry entry;
	entry.alias = scan.name;
	entry.kind = AliasKind::Concept;
	entry.concept_name = scan.value;
	entry.table = kWalkPrefix + std::to_string(state.shared.fresh_counter++);
	entry.key_columns = {"path_id"};
	for (const auto &child : scan.children) {
		if (child->code == NodeCode::Constant && child->name == "optional") {
			entry.optional = child->value == "true";
		}
	}
	state.with_items.push_back(sql::Ident(entry.table) + " AS (" + sql + ")");
	if (IsRpq(options)) {
		state.shared.walk_ends_sql[entry.table] = RpqWalk(state, scan, options, true);
	}
	state.from_order.push_back(scan.name);
	state.aliases.emplace(scan.name, std::move(entry));
}

namespace {

// The start keys of a walk: the start alias's rows under the conjuncts that read it alone, or "" when
// none applies. A conjunct that cannot be compiled on its own is left to the block.
std::string StartRows(QueryState &state, const Node &start_scan, const std::vector<const Node *> &conjuncts) {
	QueryState child(state.shared, nullptr);
	try {
		BindScan(child, start_scan);
	} catch (const CompileError &) {
		return "";
	}
	size_t applied = 0;
	for (const Node *conjunct : conjuncts) {
		std::set<std::string> read;
		AliasesRead(*conjunct, read);
		if (read.size() != 1 || *read.begin() != start_scan.name || ContainsAggregate(*conjunct) ||
		    ContainsWindow(*conjunct)) {
			continue;
		}
		try {
			Condition condition;
			condition.sql = CompileExpression(child, *conjunct, Context::Condition);
			child.conditions.push_back(condition);
			applied++;
		} catch (const CompileError &) {
			continue;
		}
	}
	if (applied == 0) {
		return "";
	}
	Sql key = AliasKey(child, start_scan.name, start_scan);
	PlannedFrom planned = PlanJoins(child);
	std::string sql =
	    "SELECT DISTINCT " + key.text + " AS k FROM " + planned.from + " WHERE " + key.text + " IS NOT NULL";
	for (const auto &condition : planned.where) {
		sql += " AND " + condition;
	}
	return sql;
}

} // namespace

void LinkWalks(QueryState &state, const Node *from, const std::vector<const Node *> &conjuncts) {
	if (from == nullptr) {
		return;
	}
	for (const auto &scan : from->children) {
		const Node *options = WalkOptions(*scan);
		AliasEntry *walk = state.FindAlias(scan->name);
		if (options == nullptr || IsRpq(*options) || walk == nullptr || !IsWalkTable(walk->table) ||
		    !IsPathDescription(*options)) {
			continue;
		}
		const std::string &start_alias = options->Child(3).value;
		for (const auto &candidate : from->children) {
			if (candidate->name != start_alias || WalkOptions(*candidate) != nullptr ||
			    state.FindAlias(start_alias) == nullptr) {
				continue;
			}
			std::string rows = StartRows(state, *candidate, conjuncts);
			if (rows.empty()) {
				break;
			}
			std::string prefix = sql::Ident(walk->table) + " AS (";
			for (auto &item : state.with_items) {
				if (item.rfind(prefix, 0) == 0) {
					item = prefix + PathWalk(state, *scan, *options, rows) + ")";
				}
			}
			break;
		}
	}
	for (const auto &scan : from->children) {
		const Node *options = WalkOptions(*scan);
		if (options == nullptr || state.FindAlias(scan->name) == nullptr ||
		    !IsWalkTable(state.FindAlias(scan->name)->table)) {
			continue;
		}
		const std::string &walk = scan->name;
		// A walk over several concepts compares keys as text: the concepts' keys may differ in type. So does an
		// end of a concept the walk never reaches, whose keys may differ in type from the walk's.
		std::set<std::string> roots;
		if (IsRpq(*options)) {
			roots = RpqRoots(state.shared.catalog, *scan, *options);
		} else {
			const auto edges = EdgesOf(*scan, state.shared.catalog, RepeatedOwner(*options), options->name);
			roots = {edges.source_root, edges.target_root};
		}
		const bool as_text = roots.size() > 1;
		// `at`: the concepts the walk's node there can be of.
		auto join = [&](const std::string &alias, const std::string &column, const std::string &root_column,
		                const std::set<std::string> &at) {
			// An end bound by an enclosing block (a walk inside an existence test) is matched there.
			const AliasEntry *end = nullptr;
			for (QueryState *s = &state; s != nullptr && end == nullptr; s = s->parent) {
				end = s->FindAlias(alias);
			}
			if (alias.empty() || alias == walk || end == nullptr) {
				return;
			}
			Sql key = AliasKey(state, alias, *scan);
			Condition condition;
			const std::string node = sql::QualifiedColumn(walk, column);
			const bool text = as_text || (end->concept_column.empty() &&
			                              roots.count(RootOf(state.shared.catalog, end->concept_name)) == 0);
			condition.sql.text = "(" + (text ? "CAST(" + node + " AS VARCHAR) = CAST(" + key.text + " AS VARCHAR)"
			                                 : node + " = " + key.text);
			if (end->concept_column.empty()) {
				// Equal keys of two concepts are two entities: the walk's node must be of the end's concept.
				condition.sql.text +=
				    " AND " + sql::QualifiedColumn(walk, root_column) + " = " +
				    sql::StringLiteral(NamedRoot(*scan, state.shared.catalog, end->concept_name, at, "ends"));
			}
			condition.sql.text += ")";
			condition.sql.deps = key.deps;
			condition.sql.deps.insert(walk);
			state.conditions.push_back(condition);
		};
		if (IsRpq(*options)) {
			join(options->Child(3).name, "dst", "__dst_root", roots);
			continue;
		}
		const auto edges = EdgesOf(*scan, state.shared.catalog, RepeatedOwner(*options), options->name);
		const auto low = Bound(*scan, options->value, "lower");
		const std::set<std::string> either = {edges.source_root, edges.target_root};
		join(options->Child(3).value, "__first_node", "__first_root", {edges.source_root});
		join(options->Child(4).value, "__last_node", "__last_root",
		     low && *low == 0 ? either : std::set<std::string> {edges.target_root});
		// Node references of the walk: "<var>_node" beside "<var>_tbl".
		const std::string suffix = "_tbl";
		if (walk.size() > suffix.size() && walk.compare(walk.size() - suffix.size(), suffix.size(), suffix) == 0) {
			join(walk.substr(0, walk.size() - suffix.size()) + "_node", "node_id", "__node_root", either);
		}
	}
}

void AddWalkEnds(const Node *from, std::set<std::string> &aliases) {
	if (from == nullptr) {
		return;
	}
	std::set<std::string> ends;
	for (const auto &scan : from->children) {
		const Node *options = WalkOptions(*scan);
		if (options == nullptr || aliases.count(scan->name) == 0 || options->size() < 4) {
			continue;
		}
		if (IsRpq(*options)) {
			ends.insert(options->Child(3).name);
			continue;
		}
		if (!IsPathDescription(*options)) {
			continue;
		}
		ends.insert(options->Child(3).value);
		ends.insert(options->Child(4).value);
		const std::string suffix = "_tbl";
		const std::string &walk = scan->name;
		if (walk.size() > suffix.size() && walk.compare(walk.size() - suffix.size(), suffix.size(), suffix) == 0) {
			ends.insert(walk.substr(0, walk.size() - suffix.size()) + "_node");
		}
	}
	for (const auto &scan : from->children) {
		if (ends.count(scan->name) != 0 && WalkOptions(*scan) == nullptr) {
			aliases.insert(scan->name);
		}
	}
}

Sql WalkColumn(QueryState &state, QueryState &owner, const std::string &alias, const std::string &member,
               const std::vector<Sql> &index_values, const Node &at) {
	static const std::set<std::string> columns = {"path_id", "step", "length", "node_id", "fidx",      "field_1",
	                                              "src",     "dst",  "nodes",  "labels",  "group_num", "rank_num"};
	std::string column = member == "group" ? "group_num" : member == "rank" ? "rank_num" : member;
	if (columns.count(column) == 0) {
		throw CompileError("The walk \"" + alias + "\" has no column \"" + member + "\"" + At(at) + ".");
	}
	UseAlias(owner, alias, at);
	if (column == "nodes" || column == "labels") {
		const AliasEntry *walk = owner.FindAlias(alias);
		if (walk != nullptr) {
			state.shared.walk_lists_read.insert(walk->table);
		}
	}
	Sql sql;
	if (&owner == &state) {
		sql.deps.insert(alias);
	}
	if (column == "node_id" && index_values.size() == 1) {
		sql.text = "list_extract(" + sql::QualifiedColumn(alias, "__nodes") + ", (" + index_values[0].text + ") + 1)";
		sql.deps.insert(index_values[0].deps.begin(), index_values[0].deps.end());
		return sql;
	}
	if (!index_values.empty()) {
		throw CompileError("The walk column \"" + member + "\" of \"" + alias + "\" takes no index" + At(at) + ".");
	}
	sql.text = sql::QualifiedColumn(alias, column);
	return sql;
}

void SettleWalkItems(const CompileShared &shared, std::vector<std::string> &items) {
	for (const auto &[table, ends_sql] : shared.walk_ends_sql) {
		if (shared.walk_lists_read.count(table) != 0) {
			continue;
		}
		const std::string prefix = sql::Ident(table) + " AS (";
		for (auto &item : items) {
			if (item.rfind(prefix, 0) == 0) {
				item = prefix + ends_sql + ")";
			}
		}
	}
}

} // namespace vesk::compiler
