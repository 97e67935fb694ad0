#include "compiler/graph_call.hpp"

#include "compiler/binder.hpp"
#include "common/sql_writer.hpp"
#include "graph/graph_algorithms.hpp"
#include "graph/graph_sql.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>

namespace vesk::compiler {

namespace {

using ast::Node;
using ast::NodeCode;

std::string Join(const std::vector<std::string> &parts, const std::string &separator) {
	std::string out;
	for (const auto &part : parts) {
		out += (out.empty() ? "" : separator) + part;
	}
	return out;
}

std::string At(const Node &node) {
	return " (AST offset " + std::to_string(node.offset) + ")";
}

[[noreturn]] void Refuse(const Node &call, const std::string &what) {
	throw CompileError("The RELATIONSHIP_CALL node of the graph algorithm \"" + call.name + "\" " + what + At(call) +
	                   ".");
}

const Node &OptionsOf(const Node &call) {
	for (const auto &child : call.children) {
		if (child->code == NodeCode::Options) {
			return *child;
		}
	}
	Refuse(call, "has no OPTIONS child");
}

// Options that name query aliases, and the result column each restricts (-1: both ends).
const std::map<std::string, int> &RestrictionColumns() {
	static const std::map<std::string, int> columns = {{"of", 0}, {"from_", 0}, {"to", 1}, {"between", -1}};
	return columns;
}

bool IsFiniteNumber(const std::string &text) {
	if (text.empty()) {
		return false;
	}
	errno = 0;
	char *stop = nullptr;
	double value = std::strtod(text.c_str(), &stop);
	return stop == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

struct CallSettings {
	std::map<std::string, std::string> graph;
	std::vector<std::pair<std::string, std::string>> params;
	std::vector<std::string> result_columns;
};

CallSettings ReadSettings(const Node &call, const Node &options) {
	CallSettings settings;
	for (const auto &item : options.children) {
		if (item->code != NodeCode::Constant) {
			Refuse(call, "has an OPTIONS item that is not a CONSTANT");
		}
		if (item->name.empty()) {
			settings.result_columns.push_back(item->value);
		} else if (item->name.rfind("param_", 0) == 0) {
			settings.params.emplace_back(item->name.substr(6), item->value);
		} else {
			settings.graph[item->name] = item->value;
		}
	}
	for (const char *required : {"node_concept", "edge_concept", "src_rel", "dst_rel", "directed", "weighted"}) {
		if (settings.graph.count(required) == 0) {
			Refuse(call, "lacks the graph option \"" + std::string(required) + "\"");
		}
	}
	return settings;
}

std::string SingleKey(const Node &call, const catalog::Concept &concept) {
	if (concept.key_columns.size() > 1) {
		Refuse(call, "reads the concept \"" + concept.name +
		                 "\", whose identity has several columns; graphs need a single-column identity");
	}
	return concept.key_columns.empty() ? "id" : concept.key_columns.front();
}

// `name` and its ancestors, through any number of parents.
std::set<std::string> Lineage(const catalog::SemanticCatalog &catalog, const std::string &name) {
	std::vector<std::string> pending {name};
	std::set<std::string> seen;
	while (!pending.empty()) {
		std::string next = pending.back();
		pending.pop_back();
		if (!seen.insert(next).second) {
			continue;
		}
		if (auto concept_entry = catalog.FindConcept(next)) {
			pending.insert(pending.end(), concept_entry->parents.begin(), concept_entry->parents.end());
		}
	}
	return seen;
}

// The concept whose table gives the entities of `name` their keys: the farthest ancestor whose entities they are, or
// `name` itself when it keeps entities of its own (a subtype with an identity of its own, a concept without parents).
std::string KeyOwnerOf(const catalog::SemanticCatalog &catalog, const std::string &name) {
	auto concept_entry = catalog.FindConcept(name);
	if (!concept_entry || concept_entry->key_owner.empty()) {
		return name;
	}
	return concept_entry->key_owner;
}

bool IsViewConcept(const catalog::SemanticCatalog &catalog, const std::string &name) {
	auto concept_entry = catalog.FindConcept(name);
	return concept_entry && (catalog.FindView(concept_entry->table) || catalog.FindView(concept_entry->name));
}

// Whether a key of the concept `name` names a node of `node_concept`: the two take their keys from one table (the
// node concept, its subtypes and parents of the same identity), or one of them is a view concept, whose rows are
// the keys its query selects. A concept of another identity (an unrelated concept, or a subtype or sibling with an
// identity of its own) keeps other entities, whatever their keys.
bool KeysNameNodes(const catalog::SemanticCatalog &catalog, const std::string &name, const std::string &node_concept) {
	if (!catalog.FindConcept(name) || IsViewConcept(catalog, name) || IsViewConcept(catalog, node_concept)) {
		return true;
	}
	return KeyOwnerOf(catalog, name) == KeyOwnerOf(catalog, node_concept);
}

// Refuses a node set of the concept `name` whose entities are not the graph's nodes: one outside the node concept's
// family (the node concept, its subtypes, its parents and their subtypes) that is no view concept, and one of the
// family that keeps entities of its own (see KeysNameNodes). A concept passed itself (`whole_concept`) that the node
// concept extends stands for every node, whatever its identity.
void RefuseForeignNodeSet(const QueryState &state, const Node &call, const std::string &given,
                          const std::string &target, const std::string &name, const std::string &node_concept,
                          bool whole_concept = false) {
	const auto &catalog = state.shared.catalog;
	if (!catalog.FindConcept(name) || IsViewConcept(catalog, name)) {
		return;
	}
	bool related = false;
	auto family = Lineage(catalog, node_concept);
	for (const auto &ancestor : Lineage(catalog, name)) {
		related = related || family.count(ancestor) != 0;
	}
	if (related && (KeyOwnerOf(catalog, name) == KeyOwnerOf(catalog, node_concept) ||
	                (whole_concept && family.count(name) != 0))) {
		return;
	}
	Refuse(call, "is given " + given + ", a node set of the concept \"" + name +
	                 "\", which is neither the graph's node concept \"" + node_concept +
	                 "\" nor a subtype, parent or view concept" +
	                 (related ? " of its identity (one of them is identified by keys of its own)" : "") +
	                 ": its entities are not the graph's nodes, even where their keys match. Give " + target +
	                 " the node concept, a subtype of it, a view concept, or a reference to one of them");
}

// Whether `name` is `ancestor` or extends it, through any number of parents.
bool IsOrExtends(const catalog::SemanticCatalog &catalog, const std::string &name, const std::string &ancestor) {
	return Lineage(catalog, name).count(ancestor) > 0;
}

// The concept a restriction option names by its table (a concept passed itself travels as its table's name).
std::optional<catalog::Concept> ConceptOfTable(const catalog::SemanticCatalog &catalog, const std::string &table) {
	for (const auto &concept_entry : catalog.Concepts()) {
		if (concept_entry.table == table) {
			return concept_entry;
		}
	}
	for (const auto &concept_entry : catalog.Concepts()) {
		if (sql::ToLower(concept_entry.table) == sql::ToLower(table)) {
			return concept_entry;
		}
	}
	return std::nullopt;
}

// The keys of the nodes a concept given as a restriction option stands for: empty for the graph's node concept or
// one it extends (every node); otherwise the keys of the concept's own rows (a subtype's, a view concept's), as a
// reference to the concept would keep them.
//
// `referenced` is the concept the call names beside the option's value, when it is a concept or a reference to one:
// a reference that no part of the query reads has no alias in any block, and ranges over every entity of its
// concept, as the concept itself does.
std::string ConceptNodeKeys(QueryState &state, const Node &call, const std::string &option, const std::string &table,
                            const std::string &node_concept, const std::string &referenced) {
	const auto &catalog = state.shared.catalog;
	auto named = referenced.empty() ? ConceptOfTable(catalog, table) : catalog.FindConcept(referenced);
	if (!named && referenced.empty() && !table.empty()) {
		// An alias no block scans, sent without a concept: a reference to the graph's node concept (the library
		// names the concept of any other), which ranges over every node.
		return "";
	}
	if (!named) {
		Refuse(call, "is given " + option + "=" + table + ", which names no alias of the query and no concept; give " +
		                 option + "= a concept or a reference to one");
	}
	RefuseForeignNodeSet(state, call, option + "=" + named->name, option + "=", named->name, node_concept, true);
	if (IsOrExtends(catalog, node_concept, named->name)) {
		return "";
	}
	NoteView(state, named->table, named->name);
	std::string key = SingleKey(call, *named);
	return "SELECT " + sql::Ident(key) + " FROM " + sql::Ident(named->table) + " WHERE " + sql::Ident(key) +
	       " IS NOT NULL";
}

// The columns of the edge rows "e" that the graph reads, each with the concept whose table holds it: the edge
// concept, or an ancestor of the same key whose row keeps a member the edge concept inherits.
struct EdgeColumns {
	const catalog::Concept &edge;
	std::vector<std::pair<std::string, std::string>> read; // (column, holding concept)

	void Note(const std::string &column, const std::string &holder) {
		read.emplace_back(column, holder);
	}

	// The edge rows as a derived table when some column is held by an ancestor; empty otherwise.
	std::string Rows(const catalog::SemanticCatalog &catalog) const {
		std::map<std::string, std::string> aliases; // holder table -> alias
		std::string columns, joins;
		for (const auto &key : edge.key_columns) {
			columns += (columns.empty() ? "" : ", ") + sql::QualifiedColumn("own", key);
		}
		std::set<std::string> listed(edge.key_columns.begin(), edge.key_columns.end());
		for (const auto &[column, holder_name] : read) {
			if (!listed.insert(column).second) {
				continue;
			}
			auto holder = holder_name == edge.name ? std::nullopt : catalog.FindConcept(holder_name);
			if (!holder || holder->table.empty() || holder->table == edge.table || holder->key_columns.empty() ||
			    holder->key_columns != edge.key_columns) {
				columns += ", " + sql::QualifiedColumn("own", column);
				continue;
			}
			auto found = aliases.find(holder->table);
			if (found == aliases.end()) {
				std::string alias = "held" + std::to_string(aliases.size());
				found = aliases.emplace(holder->table, alias).first;
				std::string on;
				for (const auto &key : edge.key_columns) {
					on += (on.empty() ? "" : " AND ") + sql::QualifiedColumn(alias, key) + " = " +
					      sql::QualifiedColumn("own", key);
				}
				joins += " LEFT JOIN " + sql::Ident(holder->table) + " AS " + sql::Ident(alias) + " ON " + on;
			}
			columns += ", " + sql::QualifiedColumn(found->second, column) + " AS " + sql::Ident(column);
		}
		if (aliases.empty()) {
			return std::string();
		}
		return "(SELECT " + columns + " FROM " + sql::Ident(edge.table) + " AS own" + joins + ")";
	}
};

// The rows of a bridge that keeps concept-qualified keys ("Party:3"), as a bridge of the entities' own keys: each
// qualified end is matched to the entity of its concept's key owner that it names ("Party:" and a key of Party's
// table). An end naming an entity of another concept of the hierarchy (a subtype with keys of its own, "Person:3")
// names no entity there, so its edge drops out, as an edge to a missing node does.
std::string PlainKeyBridgeRows(const Node &call, QueryState &state, const catalog::MappingString &mapping,
                               const std::string &source_concept, const std::string &target_concept) {
	const auto &catalog = state.shared.catalog;
	std::string joins;
	auto own_key = [&](bool qualified, const std::string &concept_name, const std::string &alias,
	                   const std::string &column) {
		std::string stored = sql::QualifiedColumn("b", column);
		if (!qualified) {
			return stored;
		}
		auto owner = catalog.FindConcept(KeyOwnerOf(catalog, concept_name));
		if (!owner) {
			Refuse(call, "reads a bridge with concept-qualified keys of the concept \"" + concept_name +
			                 "\", which is not registered");
		}
		std::string key = sql::QualifiedColumn(alias, SingleKey(call, *owner));
		NoteView(state, owner->table, owner->name);
		joins += " JOIN " + sql::Ident(owner->table) + " AS " + alias + " ON " + stored + " = (" +
		         sql::StringLiteral(owner->name + ":") + " || CAST(" + key + " AS VARCHAR))";
		return key;
	};
	std::string source = own_key(mapping.source_qualified, source_concept, "qs", mapping.source_key);
	std::string target = own_key(mapping.target_qualified, target_concept, "qt", mapping.target_key);
	return "(SELECT " + source + " AS " + sql::Ident(mapping.source_key) + ", " + target + " AS " +
	       sql::Ident(mapping.target_key) + " FROM " + sql::Ident(mapping.table) + " AS b" + joins + ")";
}

// The SQL of one edge end (the node key it leads to), adding the join it needs.
std::string EndSql(const Node &call, QueryState &state, EdgeColumns &columns, const std::string &edge_key,
                   const std::string &member, const std::string &end, std::string &joins, graph::EdgeEnd &place,
                   const std::string &node_concept) {
	const catalog::SemanticCatalog &catalog = state.shared.catalog;
	const std::string &edge_concept = columns.edge.name;
	auto relationship = FindInheritedRelationship(catalog, edge_concept, member);
	if (!relationship) {
		Refuse(call, "names the edge member \"" + member + "\", which the edge concept \"" + edge_concept +
		                 "\" does not have");
	}
	const auto &mapping = relationship->mapping;
	bool qualified = mapping.source_qualified || mapping.target_qualified;
	if (qualified && mapping.kind != catalog::MappingKind::JoinTable) {
		Refuse(call, "reads the edge member \"" + member +
		                 "\", stored with concept-qualified keys outside a bridge, which graphs do not read; map the edge "
		                 "member with ForeignKey(...), which keeps the node's own key in the edge's row");
	}
	if (!relationship->target.empty() && !KeysNameNodes(catalog, relationship->target, node_concept)) {
		Refuse(call, "reads the edge member \"" + member + "\" of \"" + edge_concept + "\", which leads to the concept \"" +
		                 relationship->target + "\": its entities are not the graph's nodes (\"" + node_concept +
		                 "\"), even where their keys match. Give the graph a node concept whose keys both ends' concepts "
		                 "share (a parent they take their identity from), or edge members that lead to the node concept, a "
		                 "subtype or parent of its identity, or a view concept");
	}
	std::string alias = "e_" + end;
	switch (mapping.kind) {
	case catalog::MappingKind::ForeignKey:
		columns.Note(mapping.column, relationship->source);
		place = {"", "", sql::Ident(mapping.column)};
		return sql::QualifiedColumn("e", mapping.column);
	case catalog::MappingKind::JoinTable: {
		NoteView(state, mapping.table);
		std::string rows = qualified ? PlainKeyBridgeRows(call, state, mapping, edge_concept, relationship->target)
		                             : sql::Ident(mapping.table);
		place = {rows, sql::Ident(mapping.source_key), sql::Ident(mapping.target_key)};
		joins += " JOIN " + rows + " AS " + sql::Ident(alias) + " ON " +
		         sql::QualifiedColumn(alias, mapping.source_key) + " = " + sql::QualifiedColumn("e", edge_key);
		return sql::QualifiedColumn(alias, mapping.target_key);
	}
	case catalog::MappingKind::ForeignKeyOnTarget: {
		auto target = catalog.FindConcept(relationship->target);
		if (!target) {
			Refuse(call, "reads the edge member \"" + member + "\", whose target concept is not registered");
		}
		NoteView(state, target->table, target->name);
		place = {sql::Ident(target->table), sql::Ident(mapping.column), sql::Ident(SingleKey(call, *target))};
		joins += " JOIN " + sql::Ident(target->table) + " AS " + sql::Ident(alias) + " ON " +
		         sql::QualifiedColumn(alias, mapping.column) + " = " + sql::QualifiedColumn("e", edge_key);
		return sql::QualifiedColumn(alias, SingleKey(call, *target));
	}
	case catalog::MappingKind::ValueBridge:
		break;
	}
	Refuse(call, "reads the edge member \"" + member + "\", which holds values, not nodes");
}

graph::GraphSource ResolveSource(QueryState &state, const Node &call, const CallSettings &settings) {
	const catalog::SemanticCatalog &catalog = state.shared.catalog;
	const auto &g = settings.graph;
	auto node_concept = catalog.FindConcept(g.at("node_concept"));
	if (!node_concept) {
		Refuse(call, "names the node concept \"" + g.at("node_concept") + "\", which is not registered");
	}
	auto edge_concept = catalog.FindConcept(g.at("edge_concept"));
	if (!edge_concept) {
		Refuse(call, "names the edge concept \"" + g.at("edge_concept") + "\", which is not registered");
	}
	if (g.at("src_rel").empty() || g.at("dst_rel").empty()) {
		Refuse(call, "has no source or destination member for its edges");
	}
	graph::GraphSource source;
	source.node_table = node_concept->table;
	source.node_key = SingleKey(call, *node_concept);
	source.edge_table = edge_concept->table;
	std::string edge_key = SingleKey(call, *edge_concept);
	EdgeColumns columns {*edge_concept, {}};
	source.src_sql = EndSql(call, state, columns, edge_key, g.at("src_rel"), "src", source.edge_joins, source.src_end,
	                        node_concept->name);
	source.dst_sql = EndSql(call, state, columns, edge_key, g.at("dst_rel"), "dst", source.edge_joins, source.dst_end,
	                        node_concept->name);
	source.directed = g.at("directed") != "0";
	if (g.at("weighted") != "0") {
		auto weight = g.count("weight_rel") ? g.at("weight_rel") : std::string();
		auto property = weight.empty() ? std::nullopt : FindInheritedProperty(catalog, edge_concept->name, weight);
		if (!property) {
			Refuse(call, "is over a weighted graph whose weight member \"" + weight +
			                 "\" is no property of the edge concept \"" + edge_concept->name + "\"");
		}
		std::string column = property->column.empty() ? weight : property->column;
		columns.Note(column, property->concept_name);
		source.weight_sql = sql::QualifiedColumn("e", column);
		source.weight_member = weight;
	}
	source.edge_rows = columns.Rows(catalog);
	// The tables the graph reads may be view concepts' faces, read through their views as every scan reads them.
	NoteView(state, node_concept->table, node_concept->name);
	NoteView(state, edge_concept->table, edge_concept->name);
	for (const auto &[column, holder_name] : columns.read) {
		if (auto holder = catalog.FindConcept(holder_name)) {
			NoteView(state, holder->table, holder->name);
		}
	}
	source.edge_concept = edge_concept->name;
	source.edge_key_sql = sql::QualifiedColumn("e", edge_key);
	source.aggregator = g.count("aggregator") ? sql::ToLower(g.at("aggregator")) : std::string();
	for (const auto &[name, value] : settings.params) {
		if (RestrictionColumns().count(name) != 0 || name == "full") {
			continue;
		}
		if (!IsFiniteNumber(value)) {
			// Extra keywords travel with any value; the engine reads numbers only.
			continue;
		}
		source.options += name + "=" + value + ";";
	}
	return source;
}

// The alias entry of `alias` in this block or, for a call inside a subquery (an existence test, a count), in an
// enclosing block; nullptr when no block declares it.
const AliasEntry *FindNodeAlias(QueryState &state, const std::string &alias) {
	for (QueryState *s = &state; s != nullptr; s = s->parent) {
		if (const AliasEntry *entry = s->FindAlias(alias)) {
			return entry;
		}
	}
	return nullptr;
}

// The key of a node alias, counting one read; an enclosing block's alias is read correlated.
std::string NodeKey(QueryState &state, const std::string &alias, const Node &call) {
	const AliasEntry *entry = FindNodeAlias(state, alias);
	if (entry != nullptr && entry->key_columns.size() > 1) {
		Refuse(call, "binds the alias \"" + alias + "\", whose concept has several identity columns");
	}
	return AliasKey(state, alias, call).text;
}

// Whether `text` reads a column of an alias of an enclosing block.
bool ReadsEnclosingBlock(const QueryState &state, const std::string &text) {
	for (const QueryState *s = state.parent; s != nullptr; s = s->parent) {
		for (const auto &[alias, entry] : s->aliases) {
			if (text.find(sql::Ident(alias) + ".") != std::string::npos) {
				return true;
			}
		}
		for (const auto &join : s->joins) {
			if (text.find(sql::Ident(join.alias) + ".") != std::string::npos) {
				return true;
			}
		}
	}
	return false;
}

// The keys of the rows alias `alias` can take by the conditions that read it alone (through the
// joins that hang on it alone): a superset of the keys it takes in the block's answers. Empty when
// nothing narrows the alias: no condition, and it scans the graph's node table `node_table` itself (the alias of a
// subtype keeps to the subtype's rows). `coupled` is set when some other condition or join reads the alias
// too, so that the set is not exact.
std::string StandaloneKeys(QueryState &state, const std::string &alias, const std::string &node_table,
                           const std::set<std::string> &graph_joins, bool &coupled) {
	const AliasEntry *entry = state.FindAlias(alias);
	coupled = false;
	if (entry == nullptr || entry->key_columns.size() > 1) {
		return "";
	}
	std::set<std::string> inside {alias};
	std::string from = (entry->derived ? entry->table : sql::Ident(entry->table)) + " AS " + sql::Ident(alias);
	std::vector<bool> taken(state.joins.size(), false);
	for (bool grew = true; grew;) {
		grew = false;
		for (size_t j = 0; j < state.joins.size(); j++) {
			const JoinItem &join = state.joins[j];
			if (taken[j] || graph_joins.count(join.alias) != 0 || join.deps.empty() ||
			    !std::all_of(join.deps.begin(), join.deps.end(), [&](const std::string &d) { return inside.count(d); })) {
				continue;
			}
			taken[j] = grew = true;
			inside.insert(join.alias);
			from += std::string(join.left ? " LEFT JOIN " : " JOIN ") + (join.derived ? join.table : sql::Ident(join.table)) +
			        " AS " + sql::Ident(join.alias) + " ON " + (join.on.empty() ? "TRUE" : Join(join.on, " AND "));
		}
	}
	for (size_t j = 0; j < state.joins.size(); j++) {
		const JoinItem &join = state.joins[j];
		if (!taken[j] && graph_joins.count(join.alias) == 0 &&
		    std::any_of(join.deps.begin(), join.deps.end(), [&](const std::string &d) { return inside.count(d); })) {
			coupled = true;
		}
	}
	std::vector<std::string> where;
	for (const auto &condition : state.conditions) {
		const Sql &sql = condition.sql;
		bool reads_inside =
		    std::any_of(sql.deps.begin(), sql.deps.end(), [&](const std::string &d) { return inside.count(d); });
		bool only_inside = !sql.deps.empty() && std::all_of(sql.deps.begin(), sql.deps.end(),
		                                                    [&](const std::string &d) { return inside.count(d); });
		// A scalar aggregate's placeholder stands for a subquery over the whole block: not alone.
		bool placeholder = sql.text.find('\0') != std::string::npos;
		// A condition correlated with an enclosing block's row cannot narrow the call's rows, computed apart.
		if (only_inside && !sql.aggregate && !sql.window && !placeholder && !ReadsEnclosingBlock(state, sql.text)) {
			where.push_back(sql.text);
		} else if (reads_inside) {
			coupled = true;
		}
	}
	if (where.empty() && inside.size() == 1 && !entry->derived && entry->table == node_table) {
		return "";
	}
	std::string key = sql::QualifiedColumn(alias, entry->key_columns.empty() ? "id" : entry->key_columns.front());
	return "SELECT " + key + " FROM " + from + (where.empty() ? "" : " WHERE " + Join(where, " AND "));
}

// The keys every alias of `aliases` allows: the intersection of their standalone sets; empty when
// none narrows its end.
std::string BoundKeys(QueryState &state, const std::set<std::string> &aliases, const std::string &node_table,
                      const std::set<std::string> &graph_joins, std::vector<std::string> sets) {
	for (auto &keys : sets) {
		keys = "(" + keys + ")";
	}
	for (const auto &alias : aliases) {
		bool coupled = false;
		std::string keys = StandaloneKeys(state, alias, node_table, graph_joins, coupled);
		if (!keys.empty()) {
			sets.push_back("(" + keys + ")");
		}
	}
	return Join(sets, " INTERSECT ");
}

void BindCall(QueryState &state, const Node &call, std::vector<GraphCallPlan> &plans) {
	const Node &options = OptionsOf(call);
	CallSettings settings = ReadSettings(call, options);
	graph::AlgorithmShape shape;
	if (!graph::GetAlgorithmShape(call.name, shape)) {
		Refuse(call, "names no algorithm the engine computes");
	}
	size_t columns = shape.nodes + (shape.value == graph::ValueKind::None ? 0 : 1);
	std::vector<std::string> args{call.value};
	for (const auto &child : call.children) {
		if (child->code == NodeCode::Constant && child->name.empty()) {
			args.push_back(child->value);
		}
	}
	if (args.size() != columns) {
		Refuse(call, "gives " + std::to_string(args.size()) + " arguments, but the algorithm returns " +
		                 std::to_string(columns) + " columns");
	}
	GraphCallPlan plan;
	plan.call = &call;
	try {
		plan.source = ResolveSource(state, call, settings);
	} catch (const graph::GraphError &error) {
		Refuse(call, std::string("cannot be compiled: ") + error.what());
	}
	if (settings.result_columns.size() != columns) {
		Refuse(call, "lists " + std::to_string(settings.result_columns.size()) + " result columns, but the algorithm returns " +
		                 std::to_string(columns));
	}
	// The rows under the algorithm's own column names, which a selected value then carries.
	for (size_t i = 0; i < columns; i++) {
		plan.renamed.push_back("c" + std::to_string(i) + " AS " + sql::Ident(settings.result_columns[i]));
	}
	auto column_of = [&](size_t i) { return settings.result_columns[i]; };
	plan.table = state.FreshAlias("graph");
	std::string alias = plan.table + "_rows";
	plan.join_alias = alias;
	JoinItem join;
	join.alias = alias;
	join.table = plan.table;
	auto restrict = [&](size_t column, const std::string &node_alias) {
		join.on.push_back(sql::QualifiedColumn(alias, column_of(column)) + " = " +
		                  NodeKey(state, node_alias, call));
		if (state.FindAlias(node_alias) == nullptr) {
			return; // an enclosing block's row, matched correlated
		}
		join.deps.insert(node_alias);
		if (column < 2 && !state.FindAlias(node_alias)->optional) {
			plan.end_aliases[column].insert(node_alias);
		}
	};
	for (size_t i = 0; i < args.size(); i++) {
		std::string column = sql::QualifiedColumn(alias, column_of(i));
		if (i < shape.nodes) {
			const AliasEntry *node = FindNodeAlias(state, args[i]);
			if (node == nullptr) {
				Refuse(call, "gives \"" + args[i] + "\" for a node column, but no SCAN of the block declares it");
			}
			if (node->kind == AliasKind::Concept) {
				RefuseForeignNodeSet(state, call, "\"" + args[i] + "\" for a node column", "a node column",
				                     node->concept_name, settings.graph.at("node_concept"));
			}
			restrict(i, args[i]);
			continue;
		}
		// A variable bound already, in this block or in one it is nested in, is compared with the call's column.
		if (const QueryState *owner = state.BlockBindingPrimitive(args[i]); owner != nullptr) {
			Sql bound = owner->primitive_bindings.at(args[i]);
			if (owner != &state) {
				for (const auto &dep : bound.deps) {
					state.NoteOuterRead(owner, dep);
				}
				bound.deps.clear();
			}
			Condition equal;
			equal.sql = bound;
			equal.sql.text = "(" + bound.text + " = " + column + ")";
			equal.sql.deps.insert(alias);
			state.conditions.push_back(equal);
			continue;
		}
		Sql value;
		value.text = column;
		value.deps = {alias};
		state.primitive_bindings[args[i]] = value;
	}
	for (const auto &[name, value] : settings.params) {
		auto found = RestrictionColumns().find(name);
		if (found == RestrictionColumns().end()) {
			continue;
		}
		const AliasEntry *given = FindNodeAlias(state, value);
		if (given != nullptr && given->kind == AliasKind::Concept) {
			RefuseForeignNodeSet(state, call, name + "=" + value, name + "=", given->concept_name,
			                     settings.graph.at("node_concept"));
		}
		if (state.FindAlias(value) == nullptr && FindNodeAlias(state, value) != nullptr) {
			if (found->second < 0) {
				Refuse(call, "is given between=" + value + ", an alias of the query around the one the call stands "
				             "in; give between= an alias of the call's own part of the query");
			}
			if (static_cast<size_t>(found->second) < shape.nodes) {
				restrict(static_cast<size_t>(found->second), value);
			}
			continue;
		}
		if (state.FindAlias(value) == nullptr) {
			// A concept passed itself: its nodes, whatever the query says of them.
			std::string referenced;
			for (const auto &[other, concept_name] : settings.params) {
				if (other == name + "_concept") {
					referenced = concept_name;
				}
			}
			std::string keys = ConceptNodeKeys(state, call, name, value, settings.graph.at("node_concept"), referenced);
			for (size_t column = 0; column < 2 && !keys.empty(); column++) {
				if ((found->second < 0 || static_cast<size_t>(found->second) == column) && column < shape.nodes) {
					plan.concept_keys[column].push_back(keys);
				}
			}
			continue;
		}
		if (found->second < 0) {
			// Both ends within the alias's node set: the first end is the alias's row, the second any row the
			// alias may take, which the conditions on the alias alone must describe.
			if (shape.nodes > 0) {
				restrict(0, value);
			}
			if (shape.nodes > 1) {
				plan.between_alias = value;
			}
		} else if (static_cast<size_t>(found->second) < shape.nodes) {
			restrict(static_cast<size_t>(found->second), value);
		}
	}
	state.AddJoin(std::move(join));
	plans.push_back(std::move(plan));
}

} // namespace

std::set<const Node *> BindGraphCalls(QueryState &state, const std::vector<const Node *> &conjuncts,
                                      std::vector<GraphCallPlan> &plans) {
	std::set<const Node *> bound;
	for (const Node *conjunct : conjuncts) {
		if (IsGraphCall(*conjunct)) {
			BindCall(state, *conjunct, plans);
			bound.insert(conjunct);
		}
	}
	return bound;
}

std::vector<std::string> GraphWithItems(QueryState &state, std::vector<GraphCallPlan> &plans) {
	// Graph rows never narrow another call's ends: their WITH items cannot read each other.
	std::set<std::string> graph_joins;
	for (const auto &plan : plans) {
		graph_joins.insert(plan.join_alias);
	}
	std::vector<std::string> items;
	for (auto &plan : plans) {
		std::string between_keys;
		if (!plan.between_alias.empty()) {
			bool coupled = false;
			between_keys = StandaloneKeys(state, plan.between_alias, plan.source.node_table, graph_joins, coupled);
			if (coupled) {
				Refuse(*plan.call, "is given between=" + plan.between_alias +
				                       ", whose rows are also bound by conditions on other aliases; describe the node "
				                       "set by conditions on that alias alone");
			}
			plan.end_aliases[1].insert(plan.between_alias);
		}
		const std::string &nodes = plan.source.node_table;
		plan.source.start_keys_sql = BoundKeys(state, plan.end_aliases[0], nodes, graph_joins, plan.concept_keys[0]);
		plan.source.end_keys_sql = BoundKeys(state, plan.end_aliases[1], nodes, graph_joins, plan.concept_keys[1]);
		std::string sql;
		try {
			sql = graph::AlgorithmSql(plan.call->name, plan.source);
		} catch (const graph::GraphError &error) {
			Refuse(*plan.call, std::string("cannot be compiled: ") + error.what());
		}
		sql = "SELECT " + Join(plan.renamed, ", ") + " FROM (" + sql + ")";
		std::vector<std::string> where;
		for (size_t column = 0; column < 2; column++) {
			for (const auto &keys : plan.concept_keys[column]) {
				where.push_back("c" + std::to_string(column) + " IN (" + keys + ")");
			}
		}
		if (!between_keys.empty()) {
			where.push_back("c1 IN (" + between_keys + ")");
		}
		if (!where.empty()) {
			sql += " WHERE " + Join(where, " AND ");
		}
		items.push_back(sql::Ident(plan.table) + " AS (" + sql + ")");
	}
	return items;
}

bool IsGraphCall(const Node &node) {
	if (node.code != NodeCode::RelationshipCall) {
		return false;
	}
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Options) {
			return true;
		}
	}
	return false;
}

} // namespace vesk::compiler
