/*
 * Turns option text into numbers by name, refusing items it cannot read in full.
 */
#include "graph/graph_options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vesk::graph {

Options ParseOptions(const std::string &text) {
	Options options;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find(';', start);
		if (end == std::string::npos) {
			end = text.size();
		}
		std::string item = text.substr(start, end - start);
		// After the last item this passes the text's end, which stops the loop.
		start = end + 1;
		if (item.empty()) {
			continue;
		}
		size_t eq = item.find('=');
		if (eq == std::string::npos || eq == 0) {
			throw GraphError("The graph option \"" + item + "\" is not of the form name=value.");
		}
		std::string value = item.substr(eq + 1);
		errno = 0;
		char *stop = nullptr;
		double number = std::strtod(value.c_str(), &stop);
		// The whole value must be consumed, so "1x" fails; errno catches overflow such as "1e999".
		if (value.empty() || stop != value.c_str() + value.size() || errno != 0 || !std::isfinite(number)) {
			throw GraphError("The graph option \"" + item.substr(0, eq) + "\" has the value \"" + value +
			                 "\", which is not a finite number.");
		}
		// A repeated name keeps its last value.
		options[item.substr(0, eq)] = number;
	}
	return options;
}

} // namespace vesk::graph
