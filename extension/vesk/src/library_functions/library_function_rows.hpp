// The rows of the allow-list, one function per standard-library module, and the builders the row files use.
#pragma once

#include "library_functions/library_functions.hpp"

#include <string>
#include <vector>

namespace vesk::library_functions {

constexpr int kAnyArity = -1;

// A call of the DuckDB function `sql_function` with the arguments in order.
inline LibraryFunction CallRow(std::string name, std::string sql_function, int min_arity, int max_arity) {
	LibraryFunction row;
	row.name = std::move(name);
	row.sql_function = std::move(sql_function);
	row.min_arity = min_arity;
	row.max_arity = max_arity;
	return row;
}

// A call written by a template; placeholders are described in library_call_sql.hpp.
inline LibraryFunction TemplateRow(std::string name, std::string sql_template, int min_arity, int max_arity) {
	LibraryFunction row;
	row.name = std::move(name);
	row.sql_template = std::move(sql_template);
	row.min_arity = min_arity;
	row.max_arity = max_arity;
	return row;
}

// A row whose call is a condition (its SQL value is BOOLEAN).
inline LibraryFunction ConditionRow(LibraryFunction row) {
	row.condition = true;
	return row;
}

// A collapsing aggregate: the compiler adds FILTER, grouping and the separator of string_join.
inline LibraryFunction AggregateRow(std::string name, std::string sql_function, int min_arity, int max_arity) {
	LibraryFunction row = CallRow(std::move(name), std::move(sql_function), min_arity, max_arity);
	row.aggregate = true;
	return row;
}

// A window function: the compiler adds the OVER clause from the node's grouping and sort keys.
inline LibraryFunction WindowRow(std::string name, std::string sql_function, int min_arity, int max_arity) {
	LibraryFunction row = CallRow(std::move(name), std::move(sql_function), min_arity, max_arity);
	row.window = true;
	return row;
}

std::vector<LibraryFunction> AggregateRows();
std::vector<LibraryFunction> MathRows();
std::vector<LibraryFunction> NumberRows();
std::vector<LibraryFunction> StringRows();
std::vector<LibraryFunction> DatetimeRows();
std::vector<LibraryFunction> ListRows();
std::vector<LibraryFunction> MapRows();
std::vector<LibraryFunction> StructRows();
std::vector<LibraryFunction> UnionRows();
std::vector<LibraryFunction> JsonRows();
std::vector<LibraryFunction> RegexRows();
std::vector<LibraryFunction> GeometryRows();
std::vector<LibraryFunction> BlobRows();
std::vector<LibraryFunction> BitstringRows();
std::vector<LibraryFunction> EnumRows();
std::vector<LibraryFunction> SystemRows();

} // namespace vesk::library_functions
