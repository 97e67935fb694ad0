// The one place where SQL tokens are made: quoted identifiers, literals rendered from parsed values,
// and the allow-lists of operators, set operators, sort directions and fixed function words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::sql {

// `name` double-quoted, inner quotes doubled.
std::string Ident(std::string_view name);
// `alias`.`column`, both quoted.
std::string QualifiedColumn(std::string_view alias, std::string_view column);
// A single-quoted SQL string literal of `value`.
std::string StringLiteral(std::string_view value);

// The SQL literal of a CONSTANT node's value text: True/False, null, a quoted text ('...' with
// doubled quotes), an integer, a decimal or float, inf/nan. nullopt when the text is none of these.
std::optional<std::string> RenderConstant(std::string_view text);

// The SQL of a comparison or arithmetic operator of the AST, or nullopt when it is not allowed.
std::optional<std::string> InfixOperatorSql(std::string_view op);
bool IsComparisonOperator(std::string_view op);

// "UNION", "UNION ALL", "INTERSECT", "EXCEPT" (and their ALL forms), upper-cased; nullopt otherwise.
std::optional<std::string> SetOperatorSql(std::string_view op);

// "ASC" or "DESC" for a sort direction in any case; nullopt otherwise.
std::optional<std::string> SortDirectionSql(std::string_view direction);

// A non-negative decimal integer, as written for limits and hop counts; nullopt otherwise.
std::optional<std::string> RenderCount(std::string_view text);

// A limit as SQL: a whole number as RenderCount gives it, or a bound parameter's marker ('__VESK_PARAM_<name>__',
// which the library turns into $<name>) as that string literal; nullopt for anything else.
std::optional<std::string> RenderLimit(std::string_view text);

std::string ToLower(std::string_view text);

} // namespace vesk::sql
