// The binder: concept scans to catalog tables and aliases, members to columns through the catalog
// (properties, foreign keys, bridge tables, value bridges, parents), relationships to join links.
// Internal to compiler/.
#pragma once

#include "compiler/query_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::compiler {

// The relationship `name` of `concept_name`, registered on the concept or on the nearest concept it extends.
std::optional<catalog::Relationship> FindInheritedRelationship(const catalog::SemanticCatalog &catalog,
                                                               const std::string &concept_name,
                                                               const std::string &name);

// The property `name` of `concept_name`, registered on the concept or on the nearest concept it extends.
std::optional<catalog::Property> FindInheritedProperty(const catalog::SemanticCatalog &catalog,
                                                       const std::string &concept_name, const std::string &name);

// Reads `table` from its registered view (named by the table or by `concept_name`), emitted once as a WITH item
// under the table's name, when there is one; a table without a view is read as it stands.
void NoteView(QueryState &state, const std::string &table, const std::string &concept_name = "");

// Adds the FROM item of a SCAN node (concept or frame) to the block; refuses unknown concepts.
void BindScan(QueryState &state, const ast::Node &scan);

// The alias entry for `alias`, counting one read; refuses an alias that no FROM item declares.
AliasEntry &UseAlias(QueryState &state, const std::string &alias, const ast::Node &at);

// The key expression of an alias (its identity column, or a row of them).
Sql AliasKey(QueryState &state, const std::string &alias, const ast::Node &at);

// The key of an alias as a bridge end qualified by the concept's name stores it: '<Concept>:' || key.
Sql QualifiedAliasKey(QueryState &state, const std::string &alias, const ast::Node &at);

// Whether member `member` of `alias` is an entity relationship whose bridge stores qualified target keys.
bool MemberHoldsQualifiedKeys(QueryState &state, const std::string &alias, const std::string &member);

// The value of member `member` read on `alias`, with optional index values of a value bridge.
Sql MemberColumn(QueryState &state, const std::string &alias, const std::string &member,
                 const std::vector<Sql> &index_values, const ast::Node &at);

// A relationship between two aliases, as the planner needs it. A relationship of more than two ends also names the
// aliases of its middle ends, matched to the bridge columns "field_1", "field_2", ... in order.
struct RelationshipLink {
	catalog::Relationship relationship;
	std::string source_alias;
	std::string target_alias;
	std::vector<std::string> middle_aliases;
};

// When `at` is the relationship call itself, its constants named "middle" give the middle ends.
RelationshipLink ResolveLink(QueryState &state, const std::string &relationship, const std::string &source_alias,
                             const std::string &target_alias, const ast::Node &at);

// Widens the target of a navigation over a bridge of concept-qualified target keys to the tables of the target's
// subtypes that keep their own rows, so the navigation reaches every entity a bridge row may name.
void ReachSubtypeTables(QueryState &state, const RelationshipLink &link);

// Adds the link as join conditions or a bridge join; `optional` leaves the target outer-joined.
void AddLinkToJoins(QueryState &state, const RelationshipLink &link, bool optional);

// The link as one two-valued condition (EXISTS for bridge tables), for use under OR and NOT.
Sql LinkCondition(QueryState &state, const RelationshipLink &link, const std::vector<Sql> &extra_bridge_conditions);

// The value column of the one bridge row of a bridge-table link (with the extra conditions), as a scalar subquery.
Sql LinkValue(QueryState &state, const RelationshipLink &link, const std::vector<Sql> &extra_bridge_conditions);

// Joins the distinct rows of a bridge-table link's table (a table without a key may hold one link twice, which is
// one fact), with the extra conditions on the joined row; returns its value column, or nullopt when the hop is joined
// already.
std::optional<Sql> AddValueLinkToJoins(QueryState &state, const RelationshipLink &link,
                                       const std::vector<Sql> &extra_bridge_conditions);

// The bridge-row alias of one relationship hop, as the library writes it for relationship properties.
std::string HopAlias(const std::string &source_alias, const std::string &relationship, const std::string &target_alias);

} // namespace vesk::compiler
