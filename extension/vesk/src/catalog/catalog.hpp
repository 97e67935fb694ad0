// The semantic catalog of one database: concepts, their properties and relationships (with parsed
// mapping strings), relationship properties, views, constraints and the foreign-key store.
//
// Plain C++ with no DuckDB types. Every operation takes the catalog's own lock, so DuckDB worker
// threads may call it concurrently. Registering an existing key replaces the earlier entry. clear()
// empties everything except the foreign keys, which survive it.
#pragma once

#include "catalog/insertion_ordered_map.hpp"
#include "catalog/mapping_string.hpp"
#include "common/error.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::catalog {

// A registration that the catalog refuses; the message is a full sentence for the SQL caller.
class CatalogError : public Error {
public:
	using Error::Error;
};

struct Concept {
	std::string name;
	std::string table;
	std::vector<std::string> key_columns;
	std::vector<std::string> parents;
	bool synthetic = false;
	// The concept's table keeps its key columns as its primary key (never NULL, never repeated): each of its rows
	// is one entity, so counting the rows of a scan of the table alone counts the entities.
	bool rows_keyed = false;
	// The ancestor whose table gave this concept's entities their keys, when each of them is that ancestor's
	// entity of the same key; empty when the concept's own table gives them. Bridge ends that qualify keys by
	// concept name use this ancestor's name.
	std::string key_owner;
};

// A primitive-valued member stored in a column of the concept's table.
struct Property {
	std::string concept_name;
	std::string name;
	std::string column;
};

// A member whose rows live in a foreign-key column, a bridge table or a value bridge.
// `target` is empty for a value bridge.
struct Relationship {
	std::string source;
	std::string name;
	std::string target;
	MappingString mapping;
};

struct ForeignKey {
	std::string table;
	std::string column;
	std::string referenced_table;
	std::string referenced_column;
};

class SemanticCatalog {
public:
	// `key_columns` and `parents` are comma-joined lists; empty text means none.
	void RegisterConcept(const std::string &name, const std::string &table, const std::string &key_columns,
	                     const std::string &parents);
	void MarkConceptSynthetic(const std::string &name);
	void MarkConceptRowsKeyed(const std::string &name);
	void SetConceptKeyOwner(const std::string &name, const std::string &owner);
	void RegisterProperty(const std::string &concept_name, const std::string &property, const std::string &column);
	// Parses and validates `mapping`; a bad string raises MappingStringError.
	void RegisterRelationship(const std::string &source, const std::string &name, const std::string &target,
	                          const std::string &mapping);
	void RegisterRelationshipProperty(const std::string &relationship, const std::string &property);
	void RegisterView(const std::string &name, const std::string &sql);
	void RegisterConstraint(const std::string &name, const std::string &violation_sql);
	// Stores a foreign key that the caller has already verified against the data.
	void RegisterForeignKey(const ForeignKey &foreign_key);

	// Empties the semantic catalog; foreign keys stay registered.
	void clear();

	// One JSON object mapping each constraint name to its violation SQL, in registration order.
	std::string ConstraintsJson() const;

	// Moves on with every change to the catalog (a clear included); what was derived from the catalog
	// under one generation is stale under another.
	uint64_t Generation() const {
		return generation_.load();
	}
	// Moves on with every clear(); what is registered alongside the catalog is dropped with it.
	uint64_t Clears() const {
		return clears_.load();
	}

	std::optional<Concept> FindConcept(const std::string &name) const;
	std::optional<Property> FindProperty(const std::string &concept_name, const std::string &property) const;
	std::optional<Relationship> FindRelationship(const std::string &source, const std::string &name) const;
	std::vector<std::string> RelationshipProperties(const std::string &relationship) const;
	std::optional<std::string> FindView(const std::string &name) const;
	std::optional<ForeignKey> FindForeignKey(const std::string &table, const std::string &column) const;
	std::vector<Concept> Concepts() const;
	std::vector<Property> PropertiesOf(const std::string &concept_name) const;
	std::vector<Relationship> RelationshipsOf(const std::string &source) const;

private:
	using MemberKey = std::pair<std::string, std::string>;

	void RequireConcept(const std::string &concept_name, const char *what, const std::string &member) const;

	mutable std::mutex mutex_;
	std::atomic<uint64_t> generation_ {0};
	std::atomic<uint64_t> clears_ {0};
	InsertionOrderedMap<std::string, Concept> concepts_;
	InsertionOrderedMap<MemberKey, Property> properties_;
	InsertionOrderedMap<MemberKey, Relationship> relationships_;
	InsertionOrderedMap<std::string, std::vector<std::string>> relationship_properties_;
	InsertionOrderedMap<std::string, std::string> views_;
	InsertionOrderedMap<std::string, std::string> constraints_;
	InsertionOrderedMap<MemberKey, ForeignKey> foreign_keys_;
};

} // namespace vesk::catalog
