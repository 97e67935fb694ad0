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

TEST(concept_registration_splits_lists_and_replaces) {
	SemanticCatalog catalog;
	catalog.register_concept("Employee", "employee", "company,number", "Person,Worker");
	auto employee = catalog.find_concept("Employee");
	CHECK(employee.has_value());
	CHECK_EQ(employee->table, "employee");
	CHECK_EQ(employee->key_columns.size(), 2u);
	CHECK_EQ(employee->key_columns[1], "number");
	CHECK_EQ(employee->parents.size(), 2u);
	CHECK_EQ(employee->parents[0], "Person");

	catalog.register_concept("Employee", "staff", "id", "");
	employee = catalog.find_concept("Employee");
	CHECK_EQ(employee->table, "staff");
	CHECK_EQ(employee->key_columns.size(), 1u);
	CHECK(employee->parents.empty());
	CHECK_EQ(catalog.concepts().size(), 1u);
}

TEST(concept_registration_refuses_empty_names) {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(catalog.register_concept("", "t", "id", ""), CatalogError, "concept name must not be empty");
	CHECK_THROWS_WITH(catalog.register_concept("A", "", "id", ""), CatalogError, "table name");
	CHECK_THROWS_WITH(catalog.register_concept("A", "a", "id,,x", ""), CatalogError, "has an empty name");
	CHECK(catalog.concepts().empty());
}

TEST(synthetic_mark_needs_the_concept_and_resets_on_reregistration) {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(catalog.mark_concept_synthetic("Missing"), CatalogError, "not registered");
	catalog.register_concept("Cte_1", "cte_1", "id", "");
	CHECK(!catalog.find_concept("Cte_1")->synthetic);
	catalog.mark_concept_synthetic("Cte_1");
	CHECK(catalog.find_concept("Cte_1")->synthetic);
	catalog.register_concept("Cte_1", "cte_1", "id", "");
	CHECK(!catalog.find_concept("Cte_1")->synthetic);
}

TEST(members_are_keyed_by_concept_and_name_and_survive_concept_replacement) {
	SemanticCatalog catalog;
	CHECK_THROWS_WITH(catalog.register_property("Person", "age", "age"), CatalogError,
	                  "concept 'Person': the concept is not registered");
	catalog.register_concept("Person", "person", "id", "");
	catalog.register_property("Person", "age", "age");
	catalog.register_property("Person", "age", "age_years");
	catalog.register_relationship("Person", "knows", "Person", "JT:knows:src:tgt@qq");
	catalog.register_relationship("Person", "tags", "", "JV:person_tags:source_id:tag");
	catalog.register_concept("Person", "person", "id", "");

	CHECK_EQ(catalog.properties_of("Person").size(), 1u);
	CHECK_EQ(catalog.find_property("Person", "age")->column, "age_years");
	auto knows = catalog.find_relationship("Person", "knows");
	CHECK(knows.has_value());
	CHECK(knows->mapping.kind == MappingKind::JoinTable);
	CHECK(knows->mapping.source_qualified && knows->mapping.target_qualified);
	CHECK_EQ(catalog.find_relationship("Person", "tags")->target, "");
	CHECK_EQ(catalog.relationships_of("Person").size(), 2u);
}

TEST(bad_mapping_string_registers_nothing) {
	SemanticCatalog catalog;
	catalog.register_concept("Person", "person", "id", "");
	CHECK_THROWS_WITH(catalog.register_relationship("Person", "knows", "Person", "JT:t:s:t@--"), MappingStringError,
	                  "Invalid mapping string 'JT:t:s:t@--'");
	CHECK(!catalog.find_relationship("Person", "knows").has_value());
}

TEST(relationship_properties_keep_order_without_duplicates) {
	SemanticCatalog catalog;
	catalog.register_relationship_property("knows", "symmetric");
	catalog.register_relationship_property("knows", "transitive");
	catalog.register_relationship_property("knows", "symmetric");
	auto names = catalog.relationship_properties("knows");
	CHECK_EQ(names.size(), 2u);
	CHECK_EQ(names[0], "symmetric");
	CHECK_EQ(names[1], "transitive");
}

TEST(clear_empties_the_catalog_but_keeps_foreign_keys) {
	SemanticCatalog catalog;
	catalog.register_concept("Person", "person", "id", "");
	catalog.register_property("Person", "age", "age");
	catalog.register_relationship("Person", "manager", "Person", "FK:manager_id");
	catalog.register_relationship_property("manager", "irreflexive");
	catalog.register_view("Adult", "SELECT * FROM person WHERE age >= 18");
	catalog.register_constraint("age_positive", "SELECT * FROM person WHERE age < 0");
	catalog.register_foreign_key(ForeignKey {"orders", "customer_id", "customers", "id"});

	catalog.clear();

	CHECK(catalog.concepts().empty());
	CHECK(!catalog.find_property("Person", "age").has_value());
	CHECK(!catalog.find_relationship("Person", "manager").has_value());
	CHECK(catalog.relationship_properties("manager").empty());
	CHECK(!catalog.find_view("Adult").has_value());
	CHECK_EQ(catalog.constraints_json(), "{}");
	auto foreign_key = catalog.find_foreign_key("orders", "customer_id");
	CHECK(foreign_key.has_value());
	CHECK_EQ(foreign_key->referenced_table, "customers");
}

TEST(foreign_keys_are_replaced_per_table_and_column) {
	SemanticCatalog catalog;
	catalog.register_foreign_key(ForeignKey {"orders", "customer_id", "customers", "id"});
	catalog.register_foreign_key(ForeignKey {"orders", "customer_id", "clients", "code"});
	catalog.register_foreign_key(ForeignKey {"orders", "product_id", "products", "id"});
	CHECK_EQ(catalog.find_foreign_key("orders", "customer_id")->referenced_table, "clients");
	CHECK_EQ(catalog.find_foreign_key("orders", "product_id")->referenced_column, "id");
}

TEST(constraints_json_escapes_and_keeps_registration_order) {
	SemanticCatalog catalog;
	catalog.register_constraint("second", "x");
	catalog.register_constraint("quote\"name", "SELECT 'a\\b'\n\tFROM t WHERE c = \"q\"\x01");
	catalog.register_constraint("second", "SELECT 2");
	CHECK_EQ(catalog.constraints_json(),
	         "{\"second\": \"SELECT 2\", \"quote\\\"name\": \"SELECT 'a\\\\b'\\n\\tFROM t WHERE c = \\\"q\\\"\\u0001\"}");
	CHECK_EQ(vesk::catalog::json_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(concurrent_registrations_all_land) {
	SemanticCatalog catalog;
	catalog.register_concept("Person", "person", "id", "");
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&catalog, t] {
			for (int i = 0; i < 200; i++) {
				catalog.register_property("Person", "p" + std::to_string(t) + "_" + std::to_string(i), "c");
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	CHECK_EQ(catalog.properties_of("Person").size(), 1600u);
}

int main() {
	return vesk::testing::run_all();
}
