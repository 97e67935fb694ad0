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

// Reads the row's arguments into `arguments`; false when one of them is NULL.
bool ReadRow(const std::vector<capi::StringInput> &columns, idx_t row, Arguments &arguments) {
	for (std::size_t i = 0; i < columns.size(); i++) {
		if (columns[i].IsNull(row)) {
			return false;
		}
		arguments[i] = columns[i].get(row);
	}
	return true;
}

// Runs `action` once per row of the chunk with the row's VARCHAR arguments and answers true.
// A row with a NULL argument answers NULL and runs nothing. The first failure fails the call.
template <std::size_t Arity, RowAction Action>
void Registration(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const Call call {StateOf(info), capi::CallerOf(info).connection_id};
	const auto columns = StringColumns(input, Arity);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	Arguments arguments(Arity);
	for (idx_t row = 0; row < rows; row++) {
		if (!ReadRow(columns, row, arguments)) {
			result.SetNull(row);
			continue;
		}
		Action(call, arguments);
		result.Set(row, true);
	}
}

void ClearCatalog(const Call &call, const Arguments &) {
	call.state.Catalog().clear();
}

void RegisterConcept(const Call &call, const Arguments &a) {
	call.state.Catalog().RegisterConcept(a[0], a[1], a[2], a[3]);
}

void MarkConceptSynthetic(const Call &call, const Arguments &a) {
	call.state.Catalog().MarkConceptSynthetic(a[0]);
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
// judged; the first refused key (or key with an empty name) fails the call, the keys before it stay
// registered. A row with a NULL argument answers NULL and registers nothing.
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
		if (!ReadRow(columns, row, arguments)) {
			result.SetNull(row);
			continue;
		}
		catalog::ForeignKey foreign_key {arguments[0], arguments[1], arguments[2], arguments[3]};
		unnamed = EmptyNameError(foreign_key);
		if (!unnamed) {
			foreign_keys.push_back(std::move(foreign_key));
			key_rows.push_back(row);
		}
	}
	if (!foreign_keys.empty()) {
		call.state.GetEngineConnection().Run(call.caller_id, "vesk_register_fk", [&](capi::Connection &connection) {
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
// then the two ids. A row with a NULL argument answers NULL and records nothing; the others answer true.
// The chunk's edges go to the store together, one batch per run of rows naming the same relation.
void AddEdges(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &store = StateOf(info).Edges();
	const auto columns = StringColumns(input, 5);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::optional<edges::EdgeRelation> relation;
	std::vector<std::pair<std::string, std::string>> pairs;
	for (idx_t row = 0; row < rows; row++) {
		bool has_null = false;
		for (const auto &column : columns) {
			has_null = has_null || column.IsNull(row);
		}
		if (has_null) {
			result.SetNull(row);
			continue;
		}
		edges::EdgeRelation here {columns[0].get(row), columns[1].get(row), columns[2].get(row)};
		if (relation && (relation->table != here.table || relation->from_column != here.from_column ||
		                 relation->to_column != here.to_column)) {
			store.AddAll(*relation, std::move(pairs));
			pairs.clear();
		}
		relation = std::move(here);
		pairs.emplace_back(columns[3].get(row), columns[4].get(row));
		result.Set(row, true);
	}
	if (relation) {
		store.AddAll(*relation, std::move(pairs));
	}
}

struct FunctionSpec {
	const char *name;
	std::size_t arity;
	capi::ScalarCallback callback;
	duckdb_type returns;
};

const std::array<FunctionSpec, 12> kFunctions {{
    {"vesk_clear_catalog", 0, capi::ScalarFunction<Registration<0, ClearCatalog>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_concept", 4, capi::ScalarFunction<Registration<4, RegisterConcept>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_mark_concept_synthetic", 1, capi::ScalarFunction<Registration<1, MarkConceptSynthetic>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_set_concept_key_owner", 2, capi::ScalarFunction<Registration<2, SetConceptKeyOwner>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_property", 3, capi::ScalarFunction<Registration<3, RegisterProperty>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_relationship", 4, capi::ScalarFunction<Registration<4, RegisterRelationship>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_relationship_property", 2, capi::ScalarFunction<Registration<2, RegisterRelationshipProperty>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_fk", 4, capi::ScalarFunction<RegisterForeignKeys>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_view", 2, capi::ScalarFunction<Registration<2, RegisterView>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_constraint", 2, capi::ScalarFunction<Registration<2, RegisterConstraint>>, DUCKDB_TYPE_BOOLEAN},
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
