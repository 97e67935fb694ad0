// The allow-list of library functions the compiler may emit: each library name maps to a DuckDB SQL
// function or template and its arity. An unknown name is a compile error, never text passed to SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::library_functions {

struct LibraryFunction {
	std::string name;
	// Either a DuckDB function name (called as name(arg, ...)) or a template with placeholders
	// {0}, {1}, ... that the compiler substitutes with the compiled argument SQL.
	std::string sql_function;
	std::string sql_template;
	int min_arity = 0;
	int max_arity = 0; // -1: any number
	bool aggregate = false;
	bool window = false;
	// The call's SQL value is BOOLEAN whatever its arguments: the call is a condition.
	bool condition = false;
};

// nullopt for a name that is not on the allow-list.
std::optional<LibraryFunction> FindLibraryFunction(std::string_view name);

} // namespace vesk::library_functions
