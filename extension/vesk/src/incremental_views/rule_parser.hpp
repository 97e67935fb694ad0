// Reads the conjunctive SELECT that an incremental view's rule is written in:
//   SELECT [DISTINCT] item, ... FROM t [AS] a [, u b | [INNER] JOIN u b ON eq AND ...] ... [WHERE eq AND ...]
// where an item is a column or a literal (optionally AS name) and an equality compares two columns or a
// column and a literal. Every other construct is refused with a RuleSyntaxError naming it.
#pragma once

#include "common/error.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::incremental_views {

class RuleSyntaxError : public Error {
public:
	using Error::Error;
};

struct ParsedOperand {
	bool is_literal = false;
	std::string qualifier; // the alias or table before the dot; empty when the column stands alone
	std::string name;      // the column name, or the literal's text
};

struct ParsedItem {
	ParsedOperand value;
	std::string alias; // empty when none was given
};

struct ParsedTable {
	std::string name;
	std::string alias; // the table's own name when no alias was given
};

struct ParsedRule {
	std::vector<ParsedItem> items;
	std::vector<ParsedTable> tables;
	std::vector<std::pair<ParsedOperand, ParsedOperand>> equalities;
};

ParsedRule ParseRule(const std::string &sql);

// The column list of a view: `"name" TYPE, "other" TYPE`; pairs of (name, type text).
std::vector<std::pair<std::string, std::string>> ParseSchema(const std::string &schema);

} // namespace vesk::incremental_views
