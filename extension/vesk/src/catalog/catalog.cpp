/*
 * Keeps the catalog's entries in insertion-ordered maps that share one mutex. Names and mapping
 * strings are checked before the lock is taken; checks that need the maps, such as whether a
 * concept exists, run under it. Each change moves the generation on before it touches a map.
 * Lookups hand out copies made under the lock, so a caller's result stays as it was when a later
 * registration replaces the entry.
 */
#include "catalog/catalog.hpp"

#include "catalog/json_text.hpp"
#include "catalog/name_list.hpp"

namespace vesk::catalog {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Refuses empty text only; a name made of blanks passes. `what` is worded to complete the sentence
// of the error.
void RequireName(const std::string &value, const std::string &what) {
	if (value.empty()) {
		throw CatalogError("The " + what + " must not be empty.");
	}
}

// One empty name refuses the whole list, and since this runs before RegisterConcept takes the
// lock, the catalog is left as it was.
std::vector<std::string> ParseNames(const std::string &text, const std::string &what, const std::string &concept_name) {
	auto names = SplitNameList(text);
	for (const auto &name : names) {
		if (name.empty()) {
			throw CatalogError("The " + what + " list '" + text + "' of concept '" + concept_name +
			                   "' has an empty name.");
		}
	}
	return names;
}

} // namespace

// The caller must already hold mutex_. It is not recursive, so taking it again here would hang the
// registration.
void SemanticCatalog::RequireConcept(const std::string &concept_name, const char *what,
                                     const std::string &member) const {
	if (!concepts_.find(concept_name)) {
		throw CatalogError(std::string("Cannot register ") + what + " '" + member + "' on concept '" +
		                   concept_name + "': the concept is not registered.");
	}
}

void SemanticCatalog::RegisterConcept(const std::string &name, const std::string &table, const std::string &key_columns,
                                      const std::string &parents) {
	RequireName(name, "concept name");
	RequireName(table, "table name of concept '" + name + "'");
	Concept entry;
	entry.name = name;
	entry.table = table;
	// Neither list is compared with the catalog, so a parent may be registered after its child.
	entry.key_columns = ParseNames(key_columns, "key column", name);
	entry.parents = ParseNames(parents, "parent", name);
	Lock lock(mutex_);
	// Raised inside the lock and before the change: a reader that sees the new number and then
	// looks something up waits for the mutex and gets the finished entry. A call refused after
	// this point moves the number too, which at worst causes a needless refresh.
	generation_++;
	// Replaces the entry as a whole, so registering a concept again resets synthetic, rows_keyed
	// and key_owner to their defaults, and they must be set anew. Its properties and relationships
	// live in other maps and stay.
	concepts_.Put(name, std::move(entry));
}

void SemanticCatalog::MarkConceptSynthetic(const std::string &name) {
	Lock lock(mutex_);
	generation_++;
	// Points into the map itself, so the edit has to finish while the lock is held.
	auto *entry = concepts_.find(name);
	if (!entry) {
		throw CatalogError("Cannot mark concept '" + name + "' synthetic: the concept is not registered.");
	}
	entry->synthetic = true;
}

void SemanticCatalog::MarkConceptRowsKeyed(const std::string &name) {
	Lock lock(mutex_);
	generation_++;
	auto *entry = concepts_.find(name);
	if (!entry) {
		throw CatalogError("Cannot mark the rows of concept '" + name + "' keyed: the concept is not registered.");
	}
	entry->rows_keyed = true;
}

void SemanticCatalog::SetConceptKeyOwner(const std::string &name, const std::string &owner) {
	RequireName(owner, "key owner of concept '" + name + "'");
	Lock lock(mutex_);
	generation_++;
	auto *entry = concepts_.find(name);
	if (!entry) {
		throw CatalogError("Cannot set the key owner of concept '" + name + "': the concept is not registered.");
	}
	// A concept that owns its own keys is stored with an empty owner: for concept 'Dog', owner
	// 'Dog' becomes empty while 'Animal' is kept. The owner need not be registered.
	entry->key_owner = owner == name ? std::string() : owner;
}

void SemanticCatalog::RegisterProperty(const std::string &concept_name, const std::string &property,
                                       const std::string &column) {
	RequireName(property, "property name");
	RequireName(column, "column name of property '" + property + "'");
	Lock lock(mutex_);
	generation_++;
	RequireConcept(concept_name, "property", property);
	// Keyed by concept and property together, so two concepts can each have a property of the same
	// name.
	properties_.Put({concept_name, property}, Property {concept_name, property, column});
}

void SemanticCatalog::RegisterRelationship(const std::string &source, const std::string &name,
                                           const std::string &target, const std::string &mapping) {
	RequireName(name, "relationship name");
	// Parsed ahead of the lock, so a bad mapping throws with neither the maps nor the generation
	// changed.
	auto parsed = ParseMappingString(mapping);
	Lock lock(mutex_);
	generation_++;
	// Only the source has to exist. The target is stored unchecked, since it may be empty or name
	// a concept that is registered later.
	RequireConcept(source, "relationship", name);
	relationships_.Put({source, name}, Relationship {source, name, target, std::move(parsed)});
}

void SemanticCatalog::RegisterRelationshipProperty(const std::string &relationship, const std::string &property) {
	RequireName(relationship, "relationship name");
	RequireName(property, "relationship property name");
	Lock lock(mutex_);
	generation_++;
	// Keyed by the relationship name alone, so relationships of the same name on different
	// concepts share one list. The relationship itself need not be registered.
	auto *names = relationship_properties_.find(relationship);
	if (!names) {
		relationship_properties_.Put(relationship, {property});
		return;
	}
	// A name already in the list is not added again, which keeps the list free of duplicates and
	// in the order of first registration.
	for (const auto &existing : *names) {
		if (existing == property) {
			return;
		}
	}
	names->push_back(property);
}

void SemanticCatalog::RegisterView(const std::string &name, const std::string &sql) {
	RequireName(name, "view name");
	Lock lock(mutex_);
	generation_++;
	views_.Put(name, sql);
}

void SemanticCatalog::RegisterConstraint(const std::string &name, const std::string &violation_sql) {
	RequireName(name, "constraint name");
	Lock lock(mutex_);
	generation_++;
	constraints_.Put(name, violation_sql);
}

void SemanticCatalog::RegisterForeignKey(const ForeignKey &foreign_key) {
	Lock lock(mutex_);
	generation_++;
	// Holds one foreign key per table and column; a second one for the same column replaces the
	// first.
	foreign_keys_.Put({foreign_key.table, foreign_key.column}, foreign_key);
}

void SemanticCatalog::clear() {
	Lock lock(mutex_);
	generation_++;
	clears_++;
	concepts_.clear();
	properties_.clear();
	relationships_.clear();
	relationship_properties_.clear();
	views_.clear();
	constraints_.clear();
}

std::string SemanticCatalog::ConstraintsJson() const {
	Lock lock(mutex_);
	// With no constraints the result is {}; two constraints are joined by one comma, as `first`
	// holds back the separator only before the first pair.
	std::string out = "{";
	bool first = true;
	for (const auto &[name, sql] : constraints_) {
		if (!first) {
			out += ", ";
		}
		first = false;
		out += JsonQuote(name);
		out += ": ";
		out += JsonQuote(sql);
	}
	out += "}";
	return out;
}

std::optional<Concept> SemanticCatalog::FindConcept(const std::string &name) const {
	Lock lock(mutex_);
	auto *entry = concepts_.find(name);
	return entry ? std::optional<Concept>(*entry) : std::nullopt;
}

std::optional<Property> SemanticCatalog::FindProperty(const std::string &concept_name,
                                                      const std::string &property) const {
	Lock lock(mutex_);
	auto *entry = properties_.find({concept_name, property});
	return entry ? std::optional<Property>(*entry) : std::nullopt;
}

std::optional<Relationship> SemanticCatalog::FindRelationship(const std::string &source,
                                                              const std::string &name) const {
	Lock lock(mutex_);
	auto *entry = relationships_.find({source, name});
	return entry ? std::optional<Relationship>(*entry) : std::nullopt;
}

std::vector<std::string> SemanticCatalog::RelationshipProperties(const std::string &relationship) const {
	Lock lock(mutex_);
	// An unknown relationship gives an empty list. A stored list has at least one name, so empty
	// means that nothing was registered.
	auto *names = relationship_properties_.find(relationship);
	return names ? *names : std::vector<std::string>();
}

std::optional<std::string> SemanticCatalog::FindView(const std::string &name) const {
	Lock lock(mutex_);
	auto *sql = views_.find(name);
	// A view registered with empty SQL comes back as an empty string, which differs from nullopt
	// for an unknown view.
	return sql ? std::optional<std::string>(*sql) : std::nullopt;
}

std::optional<ForeignKey> SemanticCatalog::FindForeignKey(const std::string &table, const std::string &column) const {
	Lock lock(mutex_);
	auto *entry = foreign_keys_.find({table, column});
	return entry ? std::optional<ForeignKey>(*entry) : std::nullopt;
}

std::vector<Concept> SemanticCatalog::Concepts() const {
	Lock lock(mutex_);
	std::vector<Concept> out;
	for (const auto &entry : concepts_) {
		out.push_back(entry.second);
	}
	return out;
}

std::vector<Property> SemanticCatalog::PropertiesOf(const std::string &concept_name) const {
	Lock lock(mutex_);
	std::vector<Property> out;
	// Walks the properties of all concepts, so the cost grows with the whole catalog. Members of
	// parent concepts are not included, and an unknown concept gives an empty list.
	for (const auto &entry : properties_) {
		if (entry.second.concept_name == concept_name) {
			out.push_back(entry.second);
		}
	}
	return out;
}

std::vector<Relationship> SemanticCatalog::RelationshipsOf(const std::string &source) const {
	Lock lock(mutex_);
	std::vector<Relationship> out;
	for (const auto &entry : relationships_) {
		// Matches the source side only; relationships that point at this concept are left out.
		if (entry.second.source == source) {
			out.push_back(entry.second);
		}
	}
	return out;
}

} // namespace vesk::catalog
