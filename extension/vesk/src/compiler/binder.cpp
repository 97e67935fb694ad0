#include "compiler/binder.hpp"

#include "common/sql_writer.hpp"
#include "compiler/walk_scan.hpp"

#include <algorithm>

namespace vesk::compiler {

// A table that is a registered view (by its own name or by its concept's name) is read from the
// view's query, emitted once as a WITH item under the table's name.
void NoteView(QueryState &state, const std::string &table, const std::string &concept_name) {
	std::string key = table;
	if (!state.shared.catalog.FindView(key)) {
		key = concept_name;
		if (concept_name.empty() || !state.shared.catalog.FindView(key)) {
			return;
		}
	}
	for (const auto &used : state.shared.views_used) {
		if (used.first == table) {
			return;
		}
	}
	state.shared.views_used.emplace_back(table, key);
}

namespace {

std::string At(const ast::Node &node) {
	return " (AST offset " + std::to_string(node.offset) + ")";
}

std::string JoinNames(const std::vector<std::string> &names) {
	std::string out;
	for (const auto &name : names) {
		if (!out.empty()) {
			out += ", ";
		}
		out += "\"" + name + "\"";
	}
	return out.empty() ? "none" : out;
}

// Members are looked up on the concept, then on its parents, nearest first.
template <class Find>
auto FindOnHierarchy(const catalog::SemanticCatalog &catalog, const std::string &concept_name, Find find)
    -> decltype(find(concept_name)) {
	std::vector<std::string> pending {concept_name};
	std::set<std::string> seen;
	while (!pending.empty()) {
		std::string name = pending.front();
		pending.erase(pending.begin());
		if (!seen.insert(name).second) {
			continue;
		}
		if (auto found = find(name)) {
			return found;
		}
		if (auto concept_entry = catalog.FindConcept(name)) {
			for (const auto &parent : concept_entry->parents) {
				pending.push_back(parent);
			}
		}
	}
	return std::nullopt;
}

std::optional<catalog::Relationship> FindRelationship(const catalog::SemanticCatalog &catalog,
                                                      const std::string &concept_name, const std::string &name) {
	return FindOnHierarchy(catalog, concept_name,
	                       [&](const std::string &c) { return catalog.FindRelationship(c, name); });
}

std::optional<catalog::Property> FindProperty(const catalog::SemanticCatalog &catalog, const std::string &concept_name,
                                              const std::string &name) {
	return FindOnHierarchy(catalog, concept_name, [&](const std::string &c) { return catalog.FindProperty(c, name); });
}

std::string FirstKey(const AliasEntry &entry) {
	return entry.key_columns.empty() ? std::string("id") : entry.key_columns.front();
}

// The key a bridge end stores for the entity scanned by `entry`: its bare key, or "<Concept>:<key>"
// when the end holds keys qualified by the concept's name.
std::string QualifiedKeyText(const AliasEntry &entry, const std::string &key) {
	const std::string &owner = entry.key_owner.empty() ? entry.concept_name : entry.key_owner;
	std::string prefix = entry.concept_column.empty() ? sql::StringLiteral(owner + ":")
	                                                  : sql::QualifiedColumn(entry.alias, entry.concept_column) + " || ':'";
	return "(" + prefix + " || CAST(" + key + " AS VARCHAR))";
}

// The key other tables store for the entity scanned by `entry`: its one key column, or for an identity of several
// fields their text: each part cast to text with its backslashes doubled and its underscores escaped, joined by "_".
std::string EntityKeyText(const AliasEntry &entry) {
	if (entry.key_columns.size() <= 1) {
		return sql::QualifiedColumn(entry.alias, FirstKey(entry));
	}
	std::string text = "CONCAT_WS('_'";
	for (const auto &column : entry.key_columns) {
		text += ", replace(replace(CAST(" + sql::QualifiedColumn(entry.alias, column) +
		        " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}
	return text + ")";
}

std::string BridgeEndKey(const AliasEntry &entry, bool qualified) {
	std::string key = EntityKeyText(entry);
	if (!qualified) {
		return key;
	}
	return QualifiedKeyText(entry, key);
}

// The concepts below `concept_name` (children, their children, ...) whose entities live in tables other than
// `table`, nearest first, one per table. A subtype whose entities are its ancestor's entities of the same key
// (it has a key owner) adds none: they are that ancestor's rows.
std::vector<catalog::Concept> SubtypesWithOwnTables(const catalog::SemanticCatalog &catalog,
                                                    const std::string &concept_name, const std::string &table) {
	std::vector<catalog::Concept> found;
	std::set<std::string> tables {table};
	std::set<std::string> seen {concept_name};
	std::vector<std::string> pending {concept_name};
	while (!pending.empty()) {
		std::string name = pending.front();
		pending.erase(pending.begin());
		for (const auto &candidate : catalog.Concepts()) {
			bool child = std::find(candidate.parents.begin(), candidate.parents.end(), name) != candidate.parents.end();
			if (!child || !seen.insert(candidate.name).second) {
				continue;
			}
			pending.push_back(candidate.name);
			if (!candidate.synthetic && candidate.key_owner.empty() && !candidate.table.empty() &&
			    tables.insert(candidate.table).second) {
				found.push_back(candidate);
			}
		}
	}
	return found;
}

std::vector<std::string> DefinedMembers(const catalog::SemanticCatalog &catalog, const std::string &concept_name) {
	std::vector<std::string> names;
	for (const auto &property : catalog.PropertiesOf(concept_name)) {
		names.push_back(property.name);
	}
	for (const auto &relationship : catalog.RelationshipsOf(concept_name)) {
		names.push_back(relationship.name);
	}
	return names;
}

// Splits "jt_<source>\x01<relationship>\x01<target>".
bool SplitHopAlias(const std::string &alias, std::string &source, std::string &relationship, std::string &target) {
	if (alias.rfind("jt_", 0) != 0) {
		return false;
	}
	size_t first = alias.find('\x01', 3);
	if (first == std::string::npos) {
		return false;
	}
	size_t second = alias.find('\x01', first + 1);
	if (second == std::string::npos || alias.find('\x01', second + 1) != std::string::npos) {
		return false;
	}
	source = alias.substr(3, first - 3);
	relationship = alias.substr(first + 1, second - first - 1);
	target = alias.substr(second + 1);
	return true;
}

} // namespace

std::optional<catalog::Relationship> FindInheritedRelationship(const catalog::SemanticCatalog &catalog,
                                                               const std::string &concept_name,
                                                               const std::string &name) {
	return FindRelationship(catalog, concept_name, name);
}

std::optional<catalog::Property> FindInheritedProperty(const catalog::SemanticCatalog &catalog,
                                                       const std::string &concept_name, const std::string &name) {
	return FindProperty(catalog, concept_name, name);
}

std::string HopAlias(const std::string &source_alias, const std::string &relationship,
                     const std::string &target_alias) {
	return "jt_" + source_alias + "\x01" + relationship + "\x01" + target_alias;
}

void BindScan(QueryState &state, const ast::Node &scan) {
	const std::string &alias = scan.name;
	const std::string &concept_name = scan.value;
	if (concept_name == "Primitive") {
		return;
	}
	if (state.aliases.count(alias) != 0) {
		return;
	}
	AliasEntry entry;
	entry.alias = alias;
	entry.offset = scan.offset;
	auto concept_entry = state.shared.catalog.FindConcept(concept_name);
	if (concept_entry) {
		entry.kind = AliasKind::Concept;
		entry.concept_name = concept_name;
		entry.key_owner = concept_entry->key_owner.empty() ? concept_name : concept_entry->key_owner;
		entry.table = concept_entry->table;
		entry.key_columns = concept_entry->key_columns;
		entry.synthetic = concept_entry->synthetic;
		entry.rows_keyed = concept_entry->rows_keyed;
		if (entry.synthetic) {
			// A query-made concept names its key after a member; read the member's column.
			for (auto &key : entry.key_columns) {
				if (auto property = state.shared.catalog.FindProperty(concept_name, key)) {
					key = property->column.empty() ? key : property->column;
				}
			}
		}
	} else if (alias == concept_name && !alias.empty()) {
		// A registered data frame or table: alias and name are both the registered name.
		entry.kind = AliasKind::Frame;
		entry.table = alias;
	} else {
		std::string known;
		for (const auto &c : state.shared.catalog.Concepts()) {
			known += known.empty() ? "" : ", ";
			known += "\"" + c.name + "\"";
		}
		throw CompileError("Concept \"" + concept_name + "\" of the SCAN node with alias \"" + alias +
		                   "\" is not registered" + At(scan) + "; registered concepts are " +
		                   (known.empty() ? std::string("none") : known) + ".");
	}
	if (WalkOptions(scan) != nullptr) {
		BindWalkScan(state, scan);
		return;
	}
	for (const auto &child : scan.children) {
		if (child->code == ast::NodeCode::Constant && child->name == "optional") {
			entry.optional = child->value == "true";
		}
	}
	NoteView(state, entry.table, entry.concept_name);
	state.from_order.push_back(alias);
	state.aliases.emplace(alias, std::move(entry));
}

AliasEntry &UseAlias(QueryState &state, const std::string &alias, const ast::Node &at) {
	AliasEntry *entry = state.FindAlias(alias);
	if (entry == nullptr) {
		throw CompileError("Alias \"" + alias + "\" of the " + ast::NodeCodeName(at.code) +
		                   " node is declared by no SCAN node of the query's FROM list" + At(at) + ".");
	}
	entry->uses++;
	return *entry;
}

namespace {

// The block (this one or an enclosing one) that declares `alias`, or nullptr.
QueryState *OwnerOf(QueryState &state, const std::string &alias) {
	for (QueryState *s = &state; s != nullptr; s = s->parent) {
		if (s->FindAlias(alias) != nullptr || s->FindJoin(alias) != nullptr) {
			state.NoteOuterRead(s, alias);
			return s;
		}
	}
	return nullptr;
}

Sql Read(QueryState &state, QueryState &owner, const std::string &alias, const std::string &column) {
	Sql sql;
	sql.text = sql::QualifiedColumn(alias, column);
	if (&owner == &state) {
		sql.deps.insert(alias);
	} else {
		owner.read_by_subqueries.emplace(sql.text, alias);
	}
	return sql;
}

} // namespace

Sql AliasKey(QueryState &state, const std::string &alias, const ast::Node &at) {
	QueryState *owner = OwnerOf(state, alias);
	if (owner == nullptr || owner->FindAlias(alias) == nullptr) {
		UseAlias(state, alias, at);
	}
	AliasEntry &entry = UseAlias(*owner, alias, at);
	if (entry.kind == AliasKind::Frame) {
		throw CompileError("The frame \"" + alias + "\" has no identity to compare or count" + At(at) + ".");
	}
	if (entry.key_columns.size() <= 1) {
		return Read(state, *owner, alias, FirstKey(entry));
	}
	Sql sql;
	sql.text = "row(";
	for (size_t i = 0; i < entry.key_columns.size(); i++) {
		sql.text += (i == 0 ? "" : ", ") + sql::QualifiedColumn(alias, entry.key_columns[i]);
	}
	sql.text += ")";
	if (owner == &state) {
		sql.deps.insert(alias);
	}
	return sql;
}

Sql QualifiedAliasKey(QueryState &state, const std::string &alias, const ast::Node &at) {
	Sql sql = AliasKey(state, alias, at);
	QueryState *owner = OwnerOf(state, alias);
	sql.text = QualifiedKeyText(*owner->FindAlias(alias), sql.text);
	return sql;
}

void ReachSubtypeTables(QueryState &state, const RelationshipLink &link) {
	const auto &mapping = link.relationship.mapping;
	AliasEntry *target = state.FindAlias(link.target_alias);
	if (mapping.kind != catalog::MappingKind::JoinTable || !mapping.target_qualified || mapping.value_column ||
	    target == nullptr || target->kind != AliasKind::Concept || target->synthetic || target->derived ||
	    IsWalkTable(target->table)) {
		return;
	}
	auto subtypes = SubtypesWithOwnTables(state.shared.catalog, target->concept_name, target->table);
	if (subtypes.empty()) {
		return;
	}
	// Each table's rows carry their concept's name, so each matches the bridge rows qualified by it.
	const std::string concept_column = "vesk_row_concept";
	std::string text = "(SELECT *, " + sql::StringLiteral(target->concept_name) + " AS " + sql::Ident(concept_column) +
	                   " FROM " + sql::Ident(target->table);
	for (const auto &subtype : subtypes) {
		if (subtype.key_columns.size() != target->key_columns.size()) {
			continue;
		}
		// A subtype identified by other columns gives its key under the target's key names, in place of the
		// target's (inherited, empty) key columns.
		std::string renamed, replaced;
		for (size_t i = 0; i < subtype.key_columns.size(); i++) {
			if (subtype.key_columns[i] != target->key_columns[i]) {
				renamed += ", " + sql::Ident(subtype.key_columns[i]) + " AS " + sql::Ident(target->key_columns[i]);
				replaced += (replaced.empty() ? "" : ", ") + sql::StringLiteral(sql::ToLower(target->key_columns[i]));
			}
		}
		std::string columns = replaced.empty() ? "*" : "COLUMNS(lambda c: lower(c) NOT IN (" + replaced + "))";
		text += " UNION ALL BY NAME SELECT " + columns + renamed + ", " + sql::StringLiteral(subtype.name) + " AS " +
		        sql::Ident(concept_column) + " FROM " + sql::Ident(subtype.table);
		NoteView(state, subtype.table, subtype.name);
	}
	target->table = text + ")";
	target->derived = true;
	target->concept_column = concept_column;
}

bool MemberHoldsQualifiedKeys(QueryState &state, const std::string &alias, const std::string &member) {
	QueryState *owner = OwnerOf(state, alias);
	const AliasEntry *entry = owner == nullptr ? nullptr : owner->FindAlias(alias);
	if (entry == nullptr || entry->kind == AliasKind::Frame) {
		return false;
	}
	const auto &catalog = state.shared.catalog;
	if (FindProperty(catalog, entry->concept_name, member)) {
		return false;
	}
	auto relationship = FindRelationship(catalog, entry->concept_name, member);
	return relationship && relationship->mapping.kind == catalog::MappingKind::JoinTable &&
	       !relationship->mapping.value_column && relationship->mapping.target_qualified;
}

namespace {

// A left join of `table` on `alias`'s key, created once per (alias, member, index values).
Sql ViaJoinedTable(QueryState &state, const AliasEntry &entry, const std::string &member, const std::string &table,
                   const std::string &join_column, bool join_qualified, const std::string &value_column,
                   const std::vector<std::string> &index_columns, const std::vector<Sql> &index_values) {
	std::vector<std::string> on;
	std::string key = "member\x02" + entry.alias + "\x02" + member;
	for (size_t i = 0; i < index_columns.size() && i < index_values.size(); i++) {
		key += "\x02" + index_values[i].text;
	}
	if (JoinItem *existing = state.FindJoinByIdentity(key)) {
		Sql sql;
		sql.text = sql::QualifiedColumn(existing->alias, value_column);
		sql.deps.insert(existing->alias);
		return sql;
	}
	JoinItem join;
	join.alias = state.FreshAlias("member");
	join.table = table;
	join.left = true;
	join.on.push_back(sql::QualifiedColumn(join.alias, join_column) + " = " + BridgeEndKey(entry, join_qualified));
	// A member of an enclosing block's alias is joined inside this block, correlated.
	if (state.FindAlias(entry.alias) != nullptr) {
		join.deps.insert(entry.alias);
	}
	for (size_t i = 0; i < index_columns.size() && i < index_values.size(); i++) {
		join.on.push_back(sql::QualifiedColumn(join.alias, index_columns[i]) + " = " + index_values[i].text);
		for (const auto &dep : index_values[i].deps) {
			if (state.FindAlias(dep) != nullptr || state.FindJoin(dep) != nullptr) {
				join.deps.insert(dep);
			}
		}
	}
	join.identity = key;
	Sql sql;
	sql.text = sql::QualifiedColumn(join.alias, value_column);
	sql.deps.insert(join.alias);
	state.AddJoin(std::move(join));
	NoteView(state, table);
	return sql;
}

// The ancestor of `entry`'s concept named `holder` when that ancestor keeps a member for the entities of its
// subtypes: a concept of another table whose rows have the same key columns, each subtype entity being the
// ancestor's entity of the same key. The library registers an inherited member only where it is stored, so a member
// found on such an ancestor lives in the ancestor's row, not in the subtype's table. A subtype whose rows are a
// view's query (a view concept extending the ancestor) is read so too: its view gives which entities it holds, and
// what they inherit stays in the ancestor's row, whatever columns the view's query selects.
std::optional<catalog::Concept> AncestorHolding(QueryState &state, const AliasEntry &entry, const std::string &holder) {
	if (holder.empty() || holder == entry.concept_name || entry.kind != AliasKind::Concept || entry.synthetic ||
	    entry.derived || IsWalkTable(entry.table)) {
		return std::nullopt;
	}
	auto ancestor = state.shared.catalog.FindConcept(holder);
	if (!ancestor || ancestor->synthetic || ancestor->table.empty() || ancestor->table == entry.table ||
	    ancestor->key_columns.empty() || ancestor->key_columns != entry.key_columns) {
		return std::nullopt;
	}
	return ancestor;
}

// `column` of the ancestor's row of the same key as `entry`'s entity: a left join of the ancestor's table on the
// key, made once per (alias, ancestor table) and shared by every member read there. A subtype entity without an
// ancestor row reads missing values. The join belongs to the block that declares the entity, so that a subquery
// reading the member reads a column of the enclosing row: DuckDB refuses a left join correlated with an outer row.
Sql ViaAncestorRow(QueryState &state, QueryState &owner, const AliasEntry &entry, const catalog::Concept &ancestor,
                   const std::string &column) {
	std::string key = "ancestor\x02" + entry.alias + "\x02" + ancestor.table;
	JoinItem *join = owner.FindJoinByIdentity(key);
	if (join == nullptr) {
		JoinItem item;
		item.alias = owner.FreshAlias("ancestor");
		item.table = ancestor.table;
		item.left = true;
		item.identity = key;
		for (const auto &key_column : ancestor.key_columns) {
			Sql read = Read(owner, owner, entry.alias, key_column);
			item.on.push_back(sql::QualifiedColumn(item.alias, key_column) + " = " + read.text);
			item.deps.insert(read.deps.begin(), read.deps.end());
		}
		owner.AddJoin(std::move(item));
		NoteView(owner, ancestor.table, ancestor.name);
		join = owner.FindJoinByIdentity(key);
	}
	if (&owner != &state) {
		state.NoteOuterRead(&owner, join->alias);
	}
	return Read(state, owner, join->alias, column);
}

// `column` of the entity of `entry` (declared in `owner`), kept for the concept `holder` the member was found on.
Sql HeldColumn(QueryState &state, QueryState &owner, const AliasEntry &entry, const std::string &holder,
               const std::string &column) {
	if (auto ancestor = AncestorHolding(state, entry, holder)) {
		return ViaAncestorRow(state, owner, entry, *ancestor, column);
	}
	return Read(state, owner, entry.alias, column);
}

} // namespace

Sql MemberColumn(QueryState &state, const std::string &alias, const std::string &member,
                 const std::vector<Sql> &index_values, const ast::Node &at) {
	QueryState *owner = OwnerOf(state, alias);
	if (owner == nullptr) {
		std::string source, relationship, target;
		if (SplitHopAlias(alias, source, relationship, target)) {
			AddLinkToJoins(state, ResolveLink(state, relationship, source, target, at), false);
			owner = &state;
		}
	}
	if (owner == nullptr) {
		UseAlias(state, alias, at);
	}
	if (owner->FindAlias(alias) == nullptr) {
		// A bridge row of a relationship hop: its columns are the relationship's own properties.
		return Read(state, *owner, alias, member);
	}
	AliasEntry &entry = UseAlias(*owner, alias, at);
	if (entry.kind == AliasKind::Frame) {
		return Read(state, *owner, alias, member);
	}
	if (IsWalkTable(entry.table)) {
		return WalkColumn(state, *owner, alias, member, index_values, at);
	}
	const auto &catalog = state.shared.catalog;
	if (auto property = FindProperty(catalog, entry.concept_name, member)) {
		return HeldColumn(state, *owner, entry, property->concept_name,
		                  property->column.empty() ? member : property->column);
	}
	if (auto relationship = FindRelationship(catalog, entry.concept_name, member)) {
		const auto &mapping = relationship->mapping;
		switch (mapping.kind) {
		case catalog::MappingKind::ForeignKey:
			return HeldColumn(state, *owner, entry, relationship->source, mapping.column);
		case catalog::MappingKind::ForeignKeyOnTarget: {
			auto target = catalog.FindConcept(relationship->target);
			if (!target) {
				throw CompileError("Relationship \"" + member + "\" targets the unregistered concept \"" +
				                   relationship->target + "\"" + At(at) + ".");
			}
			std::string target_key = target->key_columns.empty() ? "id" : target->key_columns.front();
			return ViaJoinedTable(state, entry, member, target->table, mapping.column, false, target_key, {}, {});
		}
		case catalog::MappingKind::JoinTable:
			return ViaJoinedTable(state, entry, member, mapping.table, mapping.source_key, mapping.source_qualified,
			                      mapping.value_column ? *mapping.value_column : mapping.target_key, mapping.index_keys,
			                      index_values);
		case catalog::MappingKind::ValueBridge:
			return ViaJoinedTable(state, entry, member, mapping.table, mapping.source_key, mapping.source_qualified,
			                      mapping.target_key,
			                      mapping.index_keys, index_values);
		}
	}
	for (const auto &key : entry.key_columns) {
		if (key == member) {
			return Read(state, *owner, alias, member);
		}
	}
	throw CompileError("Member \"" + member + "\" is not defined on concept \"" + entry.concept_name + "\"" + At(at) +
	                   "; defined members are " + JoinNames(DefinedMembers(catalog, entry.concept_name)) + ".");
}

namespace {

std::vector<std::string> MiddleAliases(const ast::Node &call) {
	std::vector<std::string> aliases;
	if (call.code != ast::NodeCode::RelationshipCall) {
		return aliases;
	}
	for (size_t i = 1; i < call.size(); i++) {
		const ast::Node &child = call.Child(i);
		if (child.code == ast::NodeCode::Constant && child.name == "middle") {
			aliases.push_back(child.value);
		}
	}
	return aliases;
}

} // namespace

RelationshipLink ResolveLink(QueryState &state, const std::string &relationship, const std::string &source_alias,
                             const std::string &target_alias, const ast::Node &at) {
	QueryState *source_owner = OwnerOf(state, source_alias);
	if (source_owner == nullptr || source_owner->FindAlias(source_alias) == nullptr) {
		UseAlias(state, source_alias, at);
	}
	const AliasEntry &source = *source_owner->FindAlias(source_alias);
	if (source.kind == AliasKind::Frame) {
		throw CompileError("The frame \"" + source_alias + "\" has no relationship \"" + relationship + "\"" + At(at) +
		                   ".");
	}
	QueryState *target_owner = OwnerOf(state, target_alias);
	if (target_owner == nullptr || target_owner->FindAlias(target_alias) == nullptr) {
		UseAlias(state, target_alias, at);
	}
	// A link read from an inner block keeps the enclosing block's alias: its joins may not drop it.
	if (source_owner != &state) {
		source_owner->FindAlias(source_alias)->uses++;
	}
	if (target_owner != &state && target_owner->FindAlias(target_alias) != nullptr) {
		target_owner->FindAlias(target_alias)->uses++;
	}
	RelationshipLink link {{}, source_alias, target_alias, MiddleAliases(at)};
	for (const auto &middle : link.middle_aliases) {
		QueryState *middle_owner = OwnerOf(state, middle);
		if (middle_owner == nullptr || middle_owner->FindAlias(middle) == nullptr) {
			UseAlias(state, middle, at);
		} else if (middle_owner != &state) {
			middle_owner->FindAlias(middle)->uses++;
		}
	}
	auto found = FindRelationship(state.shared.catalog, source.concept_name, relationship);
	if (!found) {
		throw CompileError("Relationship \"" + relationship + "\" is not defined on concept \"" + source.concept_name +
		                   "\"" + At(at) + "; defined members are " +
		                   JoinNames(DefinedMembers(state.shared.catalog, source.concept_name)) + ".");
	}
	if (found->mapping.kind == catalog::MappingKind::ValueBridge) {
		throw CompileError("Relationship \"" + relationship + "\" of concept \"" + source.concept_name +
		                   "\" holds values, not entities, and cannot link two concepts" + At(at) + ".");
	}
	if (!link.middle_aliases.empty() && found->mapping.kind != catalog::MappingKind::JoinTable) {
		throw CompileError("Relationship \"" + relationship + "\" of concept \"" + source.concept_name +
		                   "\" is kept in a key column and cannot link " +
		                   std::to_string(link.middle_aliases.size() + 2) + " ends" + At(at) + ".");
	}
	link.relationship = *found;
	return link;
}

namespace {

// The entry of `alias`, in this block or an enclosing one; a link to an enclosing block's entity reads its key.
const AliasEntry &EntryIn(QueryState &state, const std::string &alias) {
	QueryState *owner = OwnerOf(state, alias);
	const AliasEntry &entry = *owner->FindAlias(alias);
	if (owner != &state && entry.kind == AliasKind::Concept) {
		owner->read_by_subqueries.emplace(EntityKeyText(entry), alias);
	}
	return entry;
}

std::set<std::string> LocalDeps(QueryState &state, std::initializer_list<std::string> aliases) {
	std::set<std::string> deps;
	for (const auto &alias : aliases) {
		if (state.FindAlias(alias) != nullptr || state.FindJoin(alias) != nullptr) {
			deps.insert(alias);
		}
	}
	return deps;
}

// The foreign-key column of a link whose source is a subtype entity and whose key column the ancestor that declares
// the relationship keeps in its own row; nullopt when the column is on the source's own table.
std::optional<Sql> SourceKeyHeldByAncestor(QueryState &state, const RelationshipLink &link, const AliasEntry &source) {
	auto ancestor = AncestorHolding(state, source, link.relationship.source);
	if (!ancestor) {
		return std::nullopt;
	}
	QueryState &owner = *OwnerOf(state, link.source_alias);
	return ViaAncestorRow(state, owner, source, *ancestor, link.relationship.mapping.column);
}

// Each middle end's key equals its column of the bridge row `bridge`: "field_1" for the first, and so on.
std::vector<Sql> MiddleEndConditions(QueryState &state, const RelationshipLink &link, const std::string &bridge) {
	std::vector<Sql> conditions;
	for (size_t i = 0; i < link.middle_aliases.size(); i++) {
		const std::string &alias = link.middle_aliases[i];
		Sql condition;
		condition.text = sql::QualifiedColumn(bridge, "field_" + std::to_string(i + 1)) + " = CAST(" +
		                 EntityKeyText(EntryIn(state, alias)) + " AS VARCHAR)";
		condition.deps = LocalDeps(state, {alias});
		conditions.push_back(std::move(condition));
	}
	return conditions;
}

} // namespace

void AddLinkToJoins(QueryState &state, const RelationshipLink &link, bool optional) {
	const AliasEntry &source = EntryIn(state, link.source_alias);
	const AliasEntry &target = EntryIn(state, link.target_alias);
	const auto &mapping = link.relationship.mapping;
	AliasEntry *local_target = state.FindAlias(link.target_alias);
	if (local_target != nullptr) {
		// An optional target (marked on the call or on its reference) keeps its source rows.
		local_target->optional = local_target->optional || optional;
		optional = local_target->optional;
	}
	if (mapping.kind == catalog::MappingKind::ForeignKey || mapping.kind == catalog::MappingKind::ForeignKeyOnTarget) {
		Condition condition;
		bool on_source = mapping.kind == catalog::MappingKind::ForeignKey;
		std::optional<Sql> held = on_source ? SourceKeyHeldByAncestor(state, link, source) : std::nullopt;
		std::string left = held ? held->text
		                        : on_source ? sql::QualifiedColumn(source.alias, mapping.column)
		                                    : sql::QualifiedColumn(target.alias, mapping.column);
		if (!held) {
			// The key column may be an enclosing block's (a path from a grouped entity inside a correlated
			// aggregate): that block groups by it too, as it does for the columns such a subquery reads.
			const std::string &holder = on_source ? link.source_alias : link.target_alias;
			QueryState *owner = OwnerOf(state, holder);
			if (owner != nullptr && owner != &state) {
				owner->read_by_subqueries.emplace(left, holder);
			}
		}
		std::string right = on_source ? EntityKeyText(target) : EntityKeyText(source);
		condition.sql.text = left + " = " + right;
		condition.sql.deps = LocalDeps(state, {link.source_alias, link.target_alias});
		if (held) {
			condition.sql.deps.insert(held->deps.begin(), held->deps.end());
		} else if (on_source && !optional) {
			condition.fk_link = true;
			condition.fk_source_alias = source.alias;
			condition.fk_column = mapping.column;
			condition.fk_target_alias = target.alias;
		}
		state.conditions.push_back(std::move(condition));
		return;
	}
	std::string hop = HopAlias(link.source_alias, link.relationship.name, link.target_alias);
	for (const auto &middle : link.middle_aliases) {
		hop += "\x02" + middle;
	}
	if (state.FindJoin(hop) != nullptr) {
		return;
	}
	JoinItem join;
	join.alias = hop;
	join.table = mapping.table;
	join.left = optional;
	if (optional && local_target != nullptr) {
		join.optional_partner = link.target_alias;
	}
	join.on.push_back(sql::QualifiedColumn(hop, mapping.source_key) + " = " + BridgeEndKey(source, mapping.source_qualified));
	join.deps = LocalDeps(state, {link.source_alias});
	Condition target_condition;
	target_condition.sql.text =
	    sql::QualifiedColumn(hop, mapping.target_key) + " = " + BridgeEndKey(target, mapping.target_qualified);
	target_condition.sql.deps = LocalDeps(state, {link.target_alias});
	target_condition.sql.deps.insert(hop);
	NoteView(state, mapping.table);
	state.AddJoin(std::move(join));
	state.conditions.push_back(std::move(target_condition));
	for (auto &middle : MiddleEndConditions(state, link, hop)) {
		Condition condition;
		condition.sql = std::move(middle);
		condition.sql.deps.insert(hop);
		state.conditions.push_back(std::move(condition));
	}
}

std::optional<Sql> AddValueLinkToJoins(QueryState &state, const RelationshipLink &link,
                                       const std::vector<Sql> &extra_bridge_conditions) {
	const AliasEntry &source = EntryIn(state, link.source_alias);
	const AliasEntry &target = EntryIn(state, link.target_alias);
	const auto &mapping = link.relationship.mapping;
	std::string hop = HopAlias(link.source_alias, link.relationship.name, link.target_alias);
	if (state.FindJoin(hop) != nullptr || !link.middle_aliases.empty()) {
		return std::nullopt;
	}
	JoinItem join;
	join.alias = hop;
	join.table = "(SELECT DISTINCT * FROM " + sql::Ident(mapping.table) + ")";
	join.derived = true;
	// An optional partner keeps the source rows without a link, its value missing there.
	if (const AliasEntry *local_target = state.FindAlias(link.target_alias);
	    local_target != nullptr && local_target->optional) {
		join.left = true;
		join.optional_partner = link.target_alias;
	}
	join.on.push_back(sql::QualifiedColumn(hop, mapping.source_key) + " = " + BridgeEndKey(source, mapping.source_qualified));
	join.deps = LocalDeps(state, {link.source_alias});
	NoteView(state, mapping.table);
	state.AddJoin(std::move(join));
	Condition target_condition;
	target_condition.sql.text =
	    sql::QualifiedColumn(hop, mapping.target_key) + " = " + BridgeEndKey(target, mapping.target_qualified);
	target_condition.sql.deps = LocalDeps(state, {link.target_alias});
	target_condition.sql.deps.insert(hop);
	state.conditions.push_back(std::move(target_condition));
	for (const auto &extra : extra_bridge_conditions) {
		Condition condition;
		condition.sql = extra;
		condition.sql.deps.insert(hop);
		state.conditions.push_back(std::move(condition));
	}
	Sql value;
	value.text = sql::QualifiedColumn(hop, *mapping.value_column);
	value.deps = {hop};
	// Selected alone, the value is named by the link's value column.
	value.shown = *mapping.value_column;
	return value;
}

Sql LinkCondition(QueryState &state, const RelationshipLink &link, const std::vector<Sql> &extra_bridge_conditions) {
	const AliasEntry &source = EntryIn(state, link.source_alias);
	const AliasEntry &target = EntryIn(state, link.target_alias);
	const auto &mapping = link.relationship.mapping;
	Sql sql;
	sql.deps = LocalDeps(state, {link.source_alias, link.target_alias});
	if (mapping.kind == catalog::MappingKind::ForeignKey) {
		std::optional<Sql> held = SourceKeyHeldByAncestor(state, link, source);
		std::string column = held ? held->text : sql::QualifiedColumn(source.alias, mapping.column);
		if (held) {
			sql.deps.insert(held->deps.begin(), held->deps.end());
		}
		sql.text = "coalesce(" + column + " = " + EntityKeyText(target) + ", FALSE)";
		return sql;
	}
	if (mapping.kind == catalog::MappingKind::ForeignKeyOnTarget) {
		sql.text = "coalesce(" + sql::QualifiedColumn(target.alias, mapping.column) + " = " + EntityKeyText(source) +
		           ", FALSE)";
		return sql;
	}
	std::string bridge = HopAlias(link.source_alias, link.relationship.name, link.target_alias);
	NoteView(state, mapping.table);
	sql.text = "EXISTS (SELECT 1 FROM " + sql::Ident(mapping.table) + " AS " + sql::Ident(bridge) + " WHERE " +
	           sql::QualifiedColumn(bridge, mapping.source_key) + " = " + BridgeEndKey(source, mapping.source_qualified) +
	           " AND " + sql::QualifiedColumn(bridge, mapping.target_key) + " = " +
	           BridgeEndKey(target, mapping.target_qualified);
	std::vector<Sql> conditions = MiddleEndConditions(state, link, bridge);
	conditions.insert(conditions.end(), extra_bridge_conditions.begin(), extra_bridge_conditions.end());
	for (const auto &extra : conditions) {
		sql.text += " AND " + extra.text;
		for (const auto &dep : extra.deps) {
			if (dep != bridge) {
				sql.deps.insert(dep);
			}
		}
	}
	sql.text += ")";
	return sql;
}

Sql LinkValue(QueryState &state, const RelationshipLink &link, const std::vector<Sql> &extra_bridge_conditions) {
	Sql exists = LinkCondition(state, link, extra_bridge_conditions);
	const auto &mapping = link.relationship.mapping;
	std::string bridge = HopAlias(link.source_alias, link.relationship.name, link.target_alias);
	// "EXISTS (SELECT 1 FROM ..." becomes "(SELECT DISTINCT <value column> FROM ...": a table without a key may hold
	// the same link twice, which is one fact.
	const std::string head = "EXISTS (SELECT 1 ";
	Sql value = exists;
	value.text = "(SELECT DISTINCT " + sql::QualifiedColumn(bridge, *mapping.value_column) + " " + exists.text.substr(head.size());
	// Selected alone, the value is named by the link's value column, never by the subquery's text.
	value.shown = *mapping.value_column;
	return value;
}

} // namespace vesk::compiler
