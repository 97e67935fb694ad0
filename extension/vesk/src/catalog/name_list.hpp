// Comma-joined name lists as the registration functions receive them ("a,b"; empty text is none).
#pragma once

#include <string>
#include <vector>

namespace vesk::catalog {

// Splits on ','. Returns an empty list for empty text; an empty item yields an empty string,
// which callers reject.
std::vector<std::string> SplitNameList(const std::string &text);

} // namespace vesk::catalog
