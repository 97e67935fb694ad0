// The option text of a graph call: "name=value;name=value" with numeric values, written by the
// query compiler from the call's parameters and read back by the graph function.
#pragma once

#include "graph/graph_algorithms.hpp"

#include <string>

namespace vesk::graph {

// Parses the text; throws GraphError for an item without "=" or a value that is not a number.
Options ParseOptions(const std::string &text);

} // namespace vesk::graph
