#include "catalog/catalog_functions.hpp"

#include "capi/caller.hpp"
#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"
#include "catalog/foreign_key_check.hpp"

#include <array>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Arguments = std::vector<std::string>;

// What a registration needs besides its arguments: the database's state and the calling connection.
struct Call {
	DatabaseState &state;
	uint64_t caller_id;
};
using RowAction = void (*)(const Call &call, const Arguments &arguments);

DatabaseState &StateOf(duckdb_function_info info) {
	return *capi::FunctionExtraInfo<DatabaseStatePtr>(info);
}

// The chunk's first `count` columns, read as VARCHAR arguments.
std::vector<capi::StringInput> StringColumns(duckdb_data_chunk input, idx_t count) {
	std::vector<capi::StringInput> columns;
	for (idx_t column = 0; column < count; column++) {
		columns.emplace_back(input, column);
	}
	return columns;
}

// Reads the row's arguments into `arguments`; a NULL, or a text past its bound, is refused.
template <std::size_t Arity>
void ReadRow(const std::vector<capi::StringInput> &columns, idx_t row, const std::array<capi::Argument, Arity> &described,
             Arguments &arguments) {
	for (std::size_t i = 0; i < Arity; i++) {
		arguments[i] = columns[i].Required(row, described[i]);
	}
}

// Runs `action` once per row of the chunk with the row's VARCHAR arguments and answers true. Every
// row's arguments are read before any row runs, so a refused argument registers nothing; the first
// failure of an action fails the call, the rows before it staying registered.
template <std::size_t Arity, const std::array<capi::Argument, Arity> &Described, RowAction Action>
void Registration(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const Call call {StateOf(info), capi::CallerOf(info).connection_id};
	const auto columns = StringColumns(input, Arity);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::vector<Arguments> read(rows, Arguments(Arity));
	for (idx_t row = 0; row < rows; row++) {
		ReadRow(columns, row, Described, read[row]);
	}
	for (idx_t row = 0; row < rows; row++) {
		Action(call, read[row]);
		result.Set(row, true);
	}
}

// Each registration's arguments, as its refusals name them.
constexpr std::array<capi::Argument, 0> kNoArguments {};
constexpr std::array<capi::Argument, 4> kConceptArguments {{
    capi::Name("vesk_register_concept", "concept name"), capi::Name("vesk_register_concept", "table name"),
    capi::Name("vesk_register_concept", "key column list"), capi::Name("vesk_register_concept", "parent list")}};
constexpr std::array<capi::Argument, 1> kSyntheticArguments {{capi::Name("vesk_mark_concept_synthetic", "concept name")}};
constexpr std::array<capi::Argument, 1> kRowsKeyedArguments {{
    capi::Name("vesk_mark_concept_rows_keyed", "concept name")}};
constexpr std::array<capi::Argument, 2> kKeyOwnerArguments {{capi::Name("vesk_set_concept_key_owner", "concept name"),
                                                  capi::Name("vesk_set_concept_key_owner", "key owner name")}};
constexpr std::array<capi::Argument, 3> kPropertyArguments {{capi::Name("vesk_register_property", "concept name"),
                                                  capi::Name("vesk_register_property", "property name"),
                                                  capi::Name("vesk_register_property", "column name")}};
constexpr std::array<capi::Argument, 4> kRelationshipArguments {{
    capi::Name("vesk_register_relationship", "concept name"),
    capi::Name("vesk_register_relationship", "relationship name"),
    capi::Name("vesk_register_relationship", "target concept name"),
    capi::Name("vesk_register_relationship", "mapping string")}};
constexpr std::array<capi::Argument, 2> kRelationshipPropertyArguments {{
    capi::Name("vesk_register_relationship_property", "relationship name"),
    capi::Name("vesk_register_relationship_property", "property")}};
constexpr std::array<capi::Argument, 4> kForeignKeyArguments {{
    capi::Name("vesk_register_fk", "table name"), capi::Name("vesk_register_fk", "column name"),
    capi::Name("vesk_register_fk", "referenced table name"), capi::Name("vesk_register_fk", "referenced column name")}};
constexpr std::array<capi::Argument, 2> kViewArguments {{capi::Name("vesk_register_view", "view name"),
                                              capi::Text("vesk_register_view", "view SQL")}};
constexpr std::array<capi::Argument, 2> kConstraintArguments {{capi::Name("vesk_register_constraint", "constraint name"),
                                                    capi::Text("vesk_register_constraint", "violation SQL")}};
constexpr std::array<capi::Argument, 5> kEdgeArguments {{
    capi::Name("vesk_add_edge", "table name"), capi::Name("vesk_add_edge", "source column name"),
    capi::Name("vesk_add_edge", "target column name"), capi::Name("vesk_add_edge", "source id"),
    capi::Name("vesk_add_edge", "target id")}};

void ClearCatalog(const Call &call, const Arguments &) {
	call.state.Catalog().clear();
}

void RegisterConcept(const Call &call, const Arguments &a) {
	call.state.Catalog().RegisterConcept(a[0], a[1], a[2], a[3]);
}

void MarkConceptSynthetic(const Call &call, const Arguments &a) {
	call.state.Catalog().MarkConceptSynthetic(a[0]);
}

void MarkConceptRowsKeyed(const Call &call, const Arguments &a) {
	call.state.Catalog().MarkConceptRowsKeyed(a[0]);
}

void SetConceptKeyOwner(const Call &call, const Arguments &a) {
	call.state.Catalog().SetConceptKeyOwner(a[0], a[1]);
}

void RegisterProperty(const Call &call, const Arguments &a) {
	call.state.Catalog().RegisterProperty(a[0], a[1], a[2]);
}

void RegisterRelationship(const Call &call, const Arguments &a) {
	call.state.Catalog().RegisterRelationship(a[0], a[1], a[2], a[3]);
}

void RegisterRelationshipProperty(const Call &call, const Arguments &a) {
	call.state.Catalog().RegisterRelationshipProperty(a[0], a[1]);
}

std::optional<catalog::CatalogError> EmptyNameError(const catalog::ForeignKey &foreign_key) {
	for (const auto *part :
	     {&foreign_key.table, &foreign_key.column, &foreign_key.referenced_table, &foreign_key.referenced_column}) {
		if (part->empty()) {
			return catalog::CatalogError("Cannot register foreign key " + foreign_key.table + "." + foreign_key.column +
			                             " -> " + foreign_key.referenced_table + "." + foreign_key.referenced_column +
			                             ": every name must be non-empty.");
		}
	}
	return std::nullopt;
}

// Arguments: the child table and column, then the referenced table and column. The chunk's keys are
// checked together on one engine connection and registered in row order, each before the next is
// judged; the first refused key (or key with an empty or NULL name) fails the call, the keys before
// it stay registered.
void RegisterForeignKeys(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const Call call {StateOf(info), capi::CallerOf(info).connection_id};
	const auto columns = StringColumns(input, 4);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::vector<catalog::ForeignKey> foreign_keys;
	std::vector<idx_t> key_rows;
	std::optional<catalog::CatalogError> unnamed;
	Arguments arguments(4);
	for (idx_t row = 0; row < rows && !unnamed; row++) {
		ReadRow(columns, row, kForeignKeyArguments, arguments);
		catalog::ForeignKey foreign_key {arguments[0], arguments[1], arguments[2], arguments[3]};
		unnamed = EmptyNameError(foreign_key);
		if (!unnamed) {
			foreign_keys.push_back(std::move(foreign_key));
			key_rows.push_back(row);
		}
	}
	if (!foreign_keys.empty()) {
		call.state.RunForCaller(call.caller_id, "vesk_register_fk", [&](capi::Connection &connection) {
			VerifyForeignKeys(connection, foreign_keys, [&](std::size_t i) {
				call.state.Catalog().RegisterForeignKey(foreign_keys[i]);
				result.Set(key_rows[i], true);
			});
		});
	}
	if (unnamed) {
		throw *unnamed;
	}
}

void RegisterView(const Call &call, const Arguments &a) {
	call.state.Catalog().RegisterView(a[0], a[1]);
}

void RegisterConstraint(const Call &call, const Arguments &a) {
	call.state.Catalog().RegisterConstraint(a[0], a[1]);
}

void GetConstraints(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto json = StateOf(info).Catalog().ConstraintsJson();
	capi::VarcharOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.Set(row, json);
	}
}

// Arguments: the table that holds the link, the column the edge starts from, the column it leads to,
// then the two ids. A NULL id is a link row without an end: it answers NULL and records nothing; the
// others answer true. The chunk's edges go to the store together, one batch per run of rows naming the
// same relation; every row is read before any edge goes to the store, so a refused row keeps none.
void AddEdges(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &store = StateOf(info).Edges();
	const auto columns = StringColumns(input, 5);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::vector<std::pair<edges::EdgeRelation, std::vector<std::pair<std::string, std::string>>>> runs;
	for (idx_t row = 0; row < rows; row++) {
		edges::EdgeRelation here {columns[0].Required(row, kEdgeArguments[0]),
		                          columns[1].Required(row, kEdgeArguments[1]),
		                          columns[2].Required(row, kEdgeArguments[2])};
		auto from = columns[3].Optional(row, kEdgeArguments[3]);
		auto to = columns[4].Optional(row, kEdgeArguments[4]);
		if (!from || !to) {
			result.SetNull(row);
			continue;
		}
		if (runs.empty() || runs.back().first.table != here.table ||
		    runs.back().first.from_column != here.from_column || runs.back().first.to_column != here.to_column) {
			runs.emplace_back(std::move(here), std::vector<std::pair<std::string, std::string>> {});
		}
		runs.back().second.emplace_back(std::move(*from), std::move(*to));
		result.Set(row, true);
	}
	for (auto &[relation, pairs] : runs) {
		store.AddAll(relation, std::move(pairs));
	}
}

struct FunctionSpec {
	const char *name;
	std::size_t arity;
	capi::ScalarCallback callback;
	duckdb_type returns;
};

const std::array<FunctionSpec, 13> kFunctions {{
    {"vesk_clear_catalog", 0, capi::ScalarFunction<Registration<0, kNoArguments, ClearCatalog>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_concept", 4, capi::ScalarFunction<Registration<4, kConceptArguments, RegisterConcept>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_mark_concept_synthetic", 1, capi::ScalarFunction<Registration<1, kSyntheticArguments, MarkConceptSynthetic>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_mark_concept_rows_keyed", 1,
     capi::ScalarFunction<Registration<1, kRowsKeyedArguments, MarkConceptRowsKeyed>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_set_concept_key_owner", 2, capi::ScalarFunction<Registration<2, kKeyOwnerArguments, SetConceptKeyOwner>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_property", 3, capi::ScalarFunction<Registration<3, kPropertyArguments, RegisterProperty>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_relationship", 4, capi::ScalarFunction<Registration<4, kRelationshipArguments, RegisterRelationship>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_relationship_property", 2, capi::ScalarFunction<Registration<2, kRelationshipPropertyArguments, RegisterRelationshipProperty>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_fk", 4, capi::ScalarFunction<RegisterForeignKeys>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_view", 2, capi::ScalarFunction<Registration<2, kViewArguments, RegisterView>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_constraint", 2, capi::ScalarFunction<Registration<2, kConstraintArguments, RegisterConstraint>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_get_constraints", 0, capi::ScalarFunction<GetConstraints>, DUCKDB_TYPE_VARCHAR},
    {"vesk_add_edge", 5, capi::ScalarFunction<AddEdges>, DUCKDB_TYPE_BOOLEAN},
}};

} // namespace

void RegisterCatalogFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	for (const auto &spec : kFunctions) {
		capi::ScalarFunctionBuilder(spec.name)
		    .Parameters(std::vector<duckdb_type>(spec.arity, DUCKDB_TYPE_VARCHAR))
		    .Returns(spec.returns)
		    .Callback(spec.callback)
		    .Bind(capi::ScalarBind<capi::BindCaller>)
		    .ExtraInfo(new DatabaseStatePtr(state), capi::DeleteObject<DatabaseStatePtr>)
		    .MakeVolatile()
		    .RegisterOn(connection);
	}
}

} // namespace vesk
