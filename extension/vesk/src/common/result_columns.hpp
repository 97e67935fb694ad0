// A query result read column by column: text columns as text, number columns as doubles, NULL as
// nullopt. Plain C++, so code that consumes results stays free of DuckDB types.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct ResultColumns {
	std::vector<bool> numeric;                                  // per column
	std::vector<std::vector<std::optional<std::string>>> texts; // per column; empty for a number column
	std::vector<std::vector<std::optional<double>>> numbers;    // per column; empty for a text column
	size_t rows = 0;
};

} // namespace vesk
