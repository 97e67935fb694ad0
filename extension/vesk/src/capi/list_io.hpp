// Reading LIST and scalar arguments of a scalar function's chunk, and sizing a LIST result.
#pragma once

#include "capi/api.hpp"
#include "capi/arguments.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::capi {

// Row `row` of a LIST<T> vector (T fixed-width); a NULL list reads as empty, a NULL item is refused.
template <class T>
std::vector<T> ReadList(duckdb_vector vector, idx_t row) {
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return {};
	}
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector));
	duckdb_vector child = duckdb_list_vector_get_child(vector);
	auto *data = static_cast<T *>(duckdb_vector_get_data(child));
	auto *child_validity = duckdb_vector_get_validity(child);
	std::vector<T> out;
	out.reserve(entries[row].length);
	for (idx_t i = entries[row].offset; i < entries[row].offset + entries[row].length; i++) {
		if (child_validity && !duckdb_validity_row_is_valid(child_validity, i)) {
			throw std::invalid_argument("A list argument holds a NULL item.");
		}
		out.push_back(data[i]);
	}
	return out;
}

// Row `row` of a LIST<VARCHAR> vector whose items are `argument`: a NULL list, a NULL item and an item
// past the argument's bound are refused.
inline std::vector<std::string> ReadStringList(duckdb_vector vector, idx_t row, const Argument &argument) {
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		RefuseNull(argument);
	}
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector));
	duckdb_vector child = duckdb_list_vector_get_child(vector);
	auto *data = static_cast<duckdb_string_t *>(duckdb_vector_get_data(child));
	auto *child_validity = duckdb_vector_get_validity(child);
	std::vector<std::string> out;
	for (idx_t i = entries[row].offset; i < entries[row].offset + entries[row].length; i++) {
		if (child_validity && !duckdb_validity_row_is_valid(child_validity, i)) {
			throw ArgumentError(std::string(argument.function) + ": the " + argument.what + " hold a NULL item.");
		}
		CheckLength(argument, duckdb_string_t_length(data[i]));
		out.emplace_back(duckdb_string_t_data(&data[i]), duckdb_string_t_length(data[i]));
	}
	return out;
}

// Row `row` of fixed-width column `column`, which is `argument`; NULL is refused.
template <class T>
T ReadScalar(duckdb_data_chunk input, idx_t column, idx_t row, const Argument &argument) {
	duckdb_vector vector = duckdb_data_chunk_get_vector(input, column);
	auto *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		RefuseNull(argument);
	}
	return static_cast<T *>(duckdb_vector_get_data(vector))[row];
}

// Sizes a LIST result to `total` items and returns its child vector.
inline duckdb_vector ReserveList(duckdb_vector output, idx_t total) {
	duckdb_list_vector_reserve(output, total);
	duckdb_list_vector_set_size(output, total);
	return duckdb_list_vector_get_child(output);
}

// A LIST<STRUCT(...)> type whose members have the given names and types.
inline duckdb_logical_type StructListType(const std::vector<const char *> &names,
                                          const std::vector<duckdb_type> &types) {
	std::vector<duckdb_logical_type> members;
	for (auto type : types) {
		members.push_back(duckdb_create_logical_type(type));
	}
	duckdb_logical_type item =
	    duckdb_create_struct_type(members.data(), const_cast<const char **>(names.data()), members.size());
	duckdb_logical_type list = duckdb_create_list_type(item);
	duckdb_destroy_logical_type(&item);
	for (auto &member : members) {
		duckdb_destroy_logical_type(&member);
	}
	return list;
}

// Adds a parameter of `type`, or of LIST<type> when `list` is set.
inline void AddParameter(duckdb_scalar_function function, duckdb_type type, bool list = false) {
	duckdb_logical_type element = duckdb_create_logical_type(type);
	if (!list) {
		duckdb_scalar_function_add_parameter(function, element);
		duckdb_destroy_logical_type(&element);
		return;
	}
	duckdb_logical_type list_type = duckdb_create_list_type(element);
	duckdb_scalar_function_add_parameter(function, list_type);
	duckdb_destroy_logical_type(&list_type);
	duckdb_destroy_logical_type(&element);
}

} // namespace vesk::capi
