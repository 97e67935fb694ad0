// The words of DuckDB's SQL grammar, which the database quotes when it names a column after an expression that
// reads a column of that name (`max(proj."cost")`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::sql {

// Keeps `words` (the database's keywords, any category) for IsKeyword; called once the engine loads.
void RememberKeywords(const std::vector<std::string> &words);

// Whether `name`, in lower case, is one of the remembered keywords.
bool IsKeyword(std::string_view name);

} // namespace vesk::sql
