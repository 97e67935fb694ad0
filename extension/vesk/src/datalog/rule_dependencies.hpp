// What a rule writes and reads, as relation paths "Concept.member", found from its parsed AST: the
// members its head sets, the relationships and members its body and head values read, each read marked
// plain, under negation (NOT) or under an aggregate. An existence test (count(...) = 0 for none, != 0 for
// some) reads the rows it scans negated or plain: whichever argument its subject fills in a relationship
// check, that check is read with the test's polarity, as are the members of the subject itself; a member of
// another reference of the enclosing query keeps the enclosing kind.
#pragma once

#include "datalog/datalog_rule.hpp"

#include <string>
#include <vector>

namespace vesk::datalog {

enum class ReadKind { Plain, Negated, Aggregate };

struct RelationRead {
	std::string relation;
	ReadKind kind = ReadKind::Plain;
	// Read inside an existence test (count(...) compared with 0): its kind is the test's polarity, and the
	// planners fold it as they fold an aggregate.
	bool in_test = false;
};

struct RuleDependencies {
	std::string rule;
	// Every relation the rule writes; never empty for a parsed rule.
	std::vector<std::string> writes;
	// Distinct (relation, kind) pairs, in the order first met.
	std::vector<RelationRead> reads;
	bool has_semiring = false;
};

RuleDependencies DependenciesOf(const DatalogRule &rule);

// Whether `name` is an aggregate the query compiler folds rows with (count, sum, min, ...), in any case.
bool IsAggregateName(const std::string &name);

} // namespace vesk::datalog
