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

DatabaseState &state_of(duckdb_function_info info) {
	return *capi::function_extra_info<DatabaseStatePtr>(info);
}

// The chunk's first `count` columns, read as VARCHAR arguments.
std::vector<capi::StringInput> string_columns(duckdb_data_chunk input, idx_t count) {
	std::vector<capi::StringInput> columns;
	for (idx_t column = 0; column < count; column++) {
		columns.emplace_back(input, column);
	}
	return columns;
}

// Reads the row's arguments into `arguments`; false when one of them is NULL.
bool read_row(const std::vector<capi::StringInput> &columns, idx_t row, Arguments &arguments) {
	for (std::size_t i = 0; i < columns.size(); i++) {
		if (columns[i].is_null(row)) {
			return false;
		}
		arguments[i] = columns[i].get(row);
	}
	return true;
}

// Runs `action` once per row of the chunk with the row's VARCHAR arguments and answers true.
// A row with a NULL argument answers NULL and runs nothing. The first failure fails the call.
template <std::size_t Arity, RowAction Action>
void registration(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const Call call {state_of(info), capi::caller_of(info).connection_id};
	const auto columns = string_columns(input, Arity);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	Arguments arguments(Arity);
	for (idx_t row = 0; row < rows; row++) {
		if (!read_row(columns, row, arguments)) {
			result.set_null(row);
			continue;
		}
		Action(call, arguments);
		result.set(row, true);
	}
}

void clear_catalog(const Call &call, const Arguments &) {
	call.state.catalog().clear();
}

void register_concept(const Call &call, const Arguments &a) {
	call.state.catalog().register_concept(a[0], a[1], a[2], a[3]);
}

void mark_concept_synthetic(const Call &call, const Arguments &a) {
	call.state.catalog().mark_concept_synthetic(a[0]);
}

void register_property(const Call &call, const Arguments &a) {
	call.state.catalog().register_property(a[0], a[1], a[2]);
}

void register_relationship(const Call &call, const Arguments &a) {
	call.state.catalog().register_relationship(a[0], a[1], a[2], a[3]);
}

void register_relationship_property(const Call &call, const Arguments &a) {
	call.state.catalog().register_relationship_property(a[0], a[1]);
}

std::optional<catalog::CatalogError> empty_name_error(const catalog::ForeignKey &foreign_key) {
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
void register_foreign_keys(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const Call call {state_of(info), capi::caller_of(info).connection_id};
	const auto columns = string_columns(input, 4);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::vector<catalog::ForeignKey> foreign_keys;
	std::vector<idx_t> key_rows;
	std::optional<catalog::CatalogError> unnamed;
	Arguments arguments(4);
	for (idx_t row = 0; row < rows && !unnamed; row++) {
		if (!read_row(columns, row, arguments)) {
			result.set_null(row);
			continue;
		}
		catalog::ForeignKey foreign_key {arguments[0], arguments[1], arguments[2], arguments[3]};
		unnamed = empty_name_error(foreign_key);
		if (!unnamed) {
			foreign_keys.push_back(std::move(foreign_key));
			key_rows.push_back(row);
		}
	}
	if (!foreign_keys.empty()) {
		call.state.engine_connection().run(call.caller_id, "vesk_register_fk", [&](capi::Connection &connection) {
			verify_foreign_keys(connection, foreign_keys, [&](std::size_t i) {
				call.state.catalog().register_foreign_key(foreign_keys[i]);
				result.set(key_rows[i], true);
			});
		});
	}
	if (unnamed) {
		throw *unnamed;
	}
}

void register_view(const Call &call, const Arguments &a) {
	call.state.catalog().register_view(a[0], a[1]);
}

void register_constraint(const Call &call, const Arguments &a) {
	call.state.catalog().register_constraint(a[0], a[1]);
}

void get_constraints(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto json = state_of(info).catalog().constraints_json();
	capi::VarcharOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.set(row, json);
	}
}

// Arguments: the table that holds the link, the column the edge starts from, the column it leads to,
// then the two ids. A row with a NULL argument answers NULL and records nothing; the others answer true.
// The chunk's edges go to the store together, one batch per run of rows naming the same relation.
void add_edges(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &store = state_of(info).edges();
	const auto columns = string_columns(input, 5);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	std::optional<edges::EdgeRelation> relation;
	std::vector<std::pair<std::string, std::string>> pairs;
	for (idx_t row = 0; row < rows; row++) {
		bool has_null = false;
		for (const auto &column : columns) {
			has_null = has_null || column.is_null(row);
		}
		if (has_null) {
			result.set_null(row);
			continue;
		}
		edges::EdgeRelation here {columns[0].get(row), columns[1].get(row), columns[2].get(row)};
		if (relation && (relation->table != here.table || relation->from_column != here.from_column ||
		                 relation->to_column != here.to_column)) {
			store.add_all(*relation, std::move(pairs));
			pairs.clear();
		}
		relation = std::move(here);
		pairs.emplace_back(columns[3].get(row), columns[4].get(row));
		result.set(row, true);
	}
	if (relation) {
		store.add_all(*relation, std::move(pairs));
	}
}

struct FunctionSpec {
	const char *name;
	std::size_t arity;
	capi::ScalarCallback callback;
	duckdb_type returns;
};

const std::array<FunctionSpec, 11> kFunctions {{
    {"vesk_clear_catalog", 0, capi::scalar_function<registration<0, clear_catalog>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_concept", 4, capi::scalar_function<registration<4, register_concept>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_mark_concept_synthetic", 1, capi::scalar_function<registration<1, mark_concept_synthetic>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_property", 3, capi::scalar_function<registration<3, register_property>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_relationship", 4, capi::scalar_function<registration<4, register_relationship>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_relationship_property", 2, capi::scalar_function<registration<2, register_relationship_property>>,
     DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_fk", 4, capi::scalar_function<register_foreign_keys>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_view", 2, capi::scalar_function<registration<2, register_view>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_register_constraint", 2, capi::scalar_function<registration<2, register_constraint>>, DUCKDB_TYPE_BOOLEAN},
    {"vesk_get_constraints", 0, capi::scalar_function<get_constraints>, DUCKDB_TYPE_VARCHAR},
    {"vesk_add_edge", 5, capi::scalar_function<add_edges>, DUCKDB_TYPE_BOOLEAN},
}};

} // namespace

void register_catalog_functions(duckdb_connection connection, const DatabaseStatePtr &state) {
	for (const auto &spec : kFunctions) {
		capi::ScalarFunctionBuilder(spec.name)
		    .parameters(std::vector<duckdb_type>(spec.arity, DUCKDB_TYPE_VARCHAR))
		    .returns(spec.returns)
		    .callback(spec.callback)
		    .bind(capi::scalar_bind<capi::bind_caller>)
		    .extra_info(new DatabaseStatePtr(state), capi::delete_object<DatabaseStatePtr>)
		    .make_volatile()
		    .register_on(connection);
	}
}

} // namespace vesk
