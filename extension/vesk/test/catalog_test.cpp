// The semantic catalog: registration, replacement, clearing and the JSON of constraints.
#include "catalog/catalog.hpp"
#include "catalog/json_text.hpp"
#include "test_harness.hpp"

#include <thread>

using vesk::catalog::CatalogError;
using vesk::catalog::ForeignKey;
using vesk::catalog::MappingKind;
using vesk::catalog::MappingStringError;
using vesk::catalog::SemanticCatalog;

TEST(ConceptRegistrationSplitsListsAndReplaces) {
	SemanticCatalog catalog;
	// Key columns and parents arrive as comma-separated text and are stored as lists in the given
	// order: \"company,number\" gives two key columns, with number at index 1.
	catalog.RegisterConcept("Employee", "employee", "company,number", "Person,Worker");
	auto employee = catalog.FindConcept("Employee");
	CHECK(employee.has_value());
	CHECK_EQ(employee->table, "employee");
	CHECK_EQ(employee->key_columns.size(), 2u);
	CHECK_EQ(employee->key_columns[1], "number");
	CHECK_EQ(employee->parents.size(), 2u);
	CHECK_EQ(employee->parents[0], "Person");

	// The second registration replaces the whole record and merges nothing: the two old parents
	// are gone because the new list is empty, and the catalog still holds one concept.
	catalog.RegisterConcept("Employee", "staff", "id", "");
	employee = catalog.FindConcept("Employee");
	CHECK_EQ(employee->table, "staff");
	CHECK_EQ(employee->key_columns.size(), 1u);
	CHECK(employee->parents.empty());
	CHECK_EQ(catalog.Concepts().size(), 1u);
}

TEST(ConceptRegistrationRefusesEmptyNames) {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(catalog.RegisterConcept("", "t", "id", ""), CatalogError, "concept name must not be empty");
	CHECK_THROWS_WITH(catalog.RegisterConcept("A", "", "id", ""), CatalogError, "table name");
	// The list splits into id, an empty name and x, and the empty middle part is refused. An
	// entirely empty parent list, as passed here, means no parents and is accepted.
	CHECK_THROWS_WITH(catalog.RegisterConcept("A", "a", "id,,x", ""), CatalogError, "has an empty name");
	// Each refusal must come before anything is stored, so three failed calls leave the catalog
	// empty.
	CHECK(catalog.Concepts().empty());
}

TEST(SyntheticMarkNeedsTheConceptAndResetsOnReregistration) {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(catalog.MarkConceptSynthetic("Missing"), CatalogError, "not registered");
	catalog.RegisterConcept("Cte_1", "cte_1", "id", "");
	CHECK(!catalog.FindConcept("Cte_1")->synthetic);
	catalog.MarkConceptSynthetic("Cte_1");
	CHECK(catalog.FindConcept("Cte_1")->synthetic);
	// Registering a concept again, even with identical arguments, drops its synthetic mark. A
	// caller that re-registers a concept has to mark it again afterwards.
	catalog.RegisterConcept("Cte_1", "cte_1", "id", "");
	CHECK(!catalog.FindConcept("Cte_1")->synthetic);
}

TEST(KeyOwnerNeedsTheConceptAndNamesAnotherConcept) {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(catalog.SetConceptKeyOwner("Rider", "Member"), CatalogError, "not registered");
	catalog.RegisterConcept("Rider", "rider", "member_id", "Member");
	CHECK_THROWS_WITH(catalog.SetConceptKeyOwner("Rider", ""), CatalogError, "key owner");
	catalog.SetConceptKeyOwner("Rider", "Member");
	CHECK(catalog.FindConcept("Rider")->key_owner == "Member");
	// Naming the concept itself as its key owner is stored as no owner, so an empty key_owner is
	// the single form for a concept that owns its own key.
	catalog.SetConceptKeyOwner("Rider", "Rider");
	CHECK(catalog.FindConcept("Rider")->key_owner.empty());
	// The owner is set again first, because the previous step cleared it. Otherwise the check
	// after re-registration would pass without showing that registration resets the field.
	catalog.SetConceptKeyOwner("Rider", "Member");
	catalog.RegisterConcept("Rider", "rider", "member_id", "Member");
	CHECK(catalog.FindConcept("Rider")->key_owner.empty());
}

TEST(MembersAreKeyedByConceptAndNameAndSurviveConceptReplacement) {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(catalog.RegisterProperty("Person", "age", "age"), CatalogError,
	                  "concept 'Person': the concept is not registered");
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterProperty("Person", "age", "age");
	// The same concept and member name replaces the earlier property, so one property remains and
	// its column is age_years.
	catalog.RegisterProperty("Person", "age", "age_years");
	// The @qq suffix carries one flag for each end of the join table, and both are expected to
	// come out as qualified.
	catalog.RegisterRelationship("Person", "knows", "Person", "JT:knows:src:tgt@qq");
	catalog.RegisterRelationship("Person", "tags", "", "JV:person_tags:source_id:tag");
	// Replacing the concept must not drop the members registered under its name. The checks below
	// would find nothing if registration also cleared them.
	catalog.RegisterConcept("Person", "person", "id", "");

	CHECK_EQ(catalog.PropertiesOf("Person").size(), 1u);
	CHECK_EQ(catalog.FindProperty("Person", "age")->column, "age_years");
	auto knows = catalog.FindRelationship("Person", "knows");
	CHECK(knows.has_value());
	CHECK(knows->mapping.kind == MappingKind::JoinTable);
	CHECK(knows->mapping.source_qualified && knows->mapping.target_qualified);
	CHECK_EQ(catalog.FindRelationship("Person", "tags")->target, "");
	CHECK_EQ(catalog.RelationshipsOf("Person").size(), 2u);
}

TEST(BadMappingStringRegistersNothing) {
	SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	// The flags after @ are not valid here, so the mapping is refused with its full text in the
	// message. The refusal must leave no relationship behind, not even one without a mapping.
	CHECK_THROWS_WITH(catalog.RegisterRelationship("Person", "knows", "Person", "JT:t:s:t@--"), MappingStringError,
	                  "Invalid mapping string 'JT:t:s:t@--'");
	CHECK(!catalog.FindRelationship("Person", "knows").has_value());
}

TEST(RelationshipPropertiesKeepOrderWithoutDuplicates) {
	SemanticCatalog catalog;
	catalog.RegisterRelationshipProperty("knows", "symmetric");
	catalog.RegisterRelationshipProperty("knows", "transitive");
	// The repeated name is ignored and keeps its first position, so symmetric stays ahead of
	// transitive.
	catalog.RegisterRelationshipProperty("knows", "symmetric");
	auto names = catalog.RelationshipProperties("knows");
	CHECK_EQ(names.size(), 2u);
	CHECK_EQ(names[0], "symmetric");
	CHECK_EQ(names[1], "transitive");
}

TEST(ClearEmptiesTheCatalogButKeepsForeignKeys) {
	SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterProperty("Person", "age", "age");
	catalog.RegisterRelationship("Person", "manager", "Person", "FK:manager_id");
	catalog.RegisterRelationshipProperty("manager", "irreflexive");
	catalog.RegisterView("Adult", "SELECT * FROM person WHERE age >= 18");
	catalog.RegisterConstraint("age_positive", "SELECT * FROM person WHERE age < 0");
	catalog.RegisterForeignKey(ForeignKey {"orders", "customer_id", "customers", "id"});

	// One entry of each kind was registered above, so each check below covers a separate store.
	// Foreign keys are the exception and must outlive clear(), so code that refills the catalog
	// still finds them.
	catalog.clear();

	CHECK(catalog.Concepts().empty());
	CHECK(!catalog.FindProperty("Person", "age").has_value());
	CHECK(!catalog.FindRelationship("Person", "manager").has_value());
	CHECK(catalog.RelationshipProperties("manager").empty());
	CHECK(!catalog.FindView("Adult").has_value());
	CHECK_EQ(catalog.ConstraintsJson(), "{}");
	auto foreign_key = catalog.FindForeignKey("orders", "customer_id");
	CHECK(foreign_key.has_value());
	CHECK_EQ(foreign_key->referenced_table, "customers");
}

TEST(ForeignKeysAreReplacedPerTableAndColumn) {
	SemanticCatalog catalog;
	catalog.RegisterForeignKey(ForeignKey {"orders", "customer_id", "customers", "id"});
	// The pair of table and column identifies a foreign key. This call therefore replaces the
	// customers entry, while the key on product_id in the same table stands beside it.
	catalog.RegisterForeignKey(ForeignKey {"orders", "customer_id", "clients", "code"});
	catalog.RegisterForeignKey(ForeignKey {"orders", "product_id", "products", "id"});
	CHECK_EQ(catalog.FindForeignKey("orders", "customer_id")->referenced_table, "clients");
	CHECK_EQ(catalog.FindForeignKey("orders", "product_id")->referenced_column, "id");
}

TEST(ConstraintsJsonEscapesAndKeepsRegistrationOrder) {
	SemanticCatalog catalog;
	catalog.RegisterConstraint("second", "x");
	catalog.RegisterConstraint("quote\"name", "SELECT 'a\\b'\n\tFROM t WHERE c = \"q\"\x01");
	// Registering the name again replaces its SQL but keeps its place, so second is still written
	// first in the expected JSON.
	catalog.RegisterConstraint("second", "SELECT 2");
	CHECK_EQ(
	    catalog.ConstraintsJson(),
	    "{\"second\": \"SELECT 2\", \"quote\\\"name\": \"SELECT 'a\\\\b'\\n\\tFROM t WHERE c = \\\"q\\\"\\u0001\"}");
	CHECK_EQ(vesk::catalog::JsonQuote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(ConcurrentRegistrationsAllLand) {
	SemanticCatalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		// t is captured by value because the loop changes it while threads run. The catalog is
		// captured by reference and outlives the threads, since all of them are joined below.
		threads.emplace_back([&catalog, t] {
			for (int i = 0; i < 200; i++) {
				catalog.RegisterProperty("Person", "p" + std::to_string(t) + "_" + std::to_string(i), "c");
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	// Eight threads with 200 distinct names each make 1600 properties. A lost update would lower
	// the count.
	CHECK_EQ(catalog.PropertiesOf("Person").size(), 1600u);
}

int main() {
	return vesk::testing::RunAll();
}
