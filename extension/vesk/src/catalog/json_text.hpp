// JSON text helpers for the values the catalog hands back as JSON.
#pragma once

#include <string>
#include <string_view>

namespace vesk::catalog {

// `text` as a JSON string literal, quotes included; control characters are escaped, other UTF-8
// bytes are kept as they are.
std::string JsonQuote(std::string_view text);

} // namespace vesk::catalog
