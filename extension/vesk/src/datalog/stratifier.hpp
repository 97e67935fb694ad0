// Strata of a rule program from its dependencies: the strongly connected components of the relation
// graph (an edge from each relation a rule reads to each relation it writes), each stratum after the
// strata it reads. A program whose recursion runs through negation, or through an aggregate of a rule
// without a semiring, is refused.
#pragma once

#include "datalog/rule_dependencies.hpp"

#include <string>
#include <vector>

namespace vesk::datalog {

struct Stratum {
	// The relations written in this stratum, and the rules that write them, in registration order.
	std::vector<std::string> relations;
	std::vector<std::string> rules;
	// Some relation of the stratum depends on itself.
	bool recursive = false;
};

// Throws RuleError for a cycle through negation or an aggregate without a semiring.
std::vector<Stratum> Stratify(const std::vector<RuleDependencies> &rules);

} // namespace vesk::datalog
