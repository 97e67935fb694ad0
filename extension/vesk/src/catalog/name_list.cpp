/*
 * Cuts the text at each comma without trimming, so "a,,b" gives three items and a trailing comma
 * adds an empty last one.
 */
#include "catalog/name_list.hpp"

namespace vesk::catalog {

std::vector<std::string> SplitNameList(const std::string &text) {
	std::vector<std::string> names;
	if (text.empty()) {
		return names;
	}
	std::string::size_type start = 0;
	while (true) {
		auto comma = text.find(',', start);
		if (comma == std::string::npos) {
			names.push_back(text.substr(start));
			return names;
		}
		names.push_back(text.substr(start, comma - start));
		start = comma + 1;
	}
}

} // namespace vesk::catalog
