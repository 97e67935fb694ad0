// Questions asked of AST subtrees by the query compiler: aggregate and window shapes, existence
// tests, the aliases an expression reads, conjunct splitting. Pure functions. Internal to compiler/.
#pragma once

#include "ast/ast.hpp"

#include <set>
#include <string>
#include <vector>

namespace vesk::compiler {

bool IsAggregateCall(const ast::Node &node);
bool IsWindowCall(const ast::Node &node);
// The aggregate carries the library's mark of an aggregate over the whole query.
bool IsScalarMarked(const ast::Node &aggregate);
// An aggregate outside any window or nested query; scalar-marked ones count only when `with_scalar`.
bool ContainsAggregate(const ast::Node &node, bool with_scalar = true);
bool ContainsWindow(const ast::Node &node);
bool IsConstantOnly(const ast::Node &node);
void FlattenConjuncts(const ast::Node &node, std::vector<const ast::Node *> &out);
// The aliases an expression reads, outside nested queries.
void AliasesRead(const ast::Node &node, std::set<std::string> &out);
// Aggregates outside other aggregates and windows without a grouping of their own.
void UngroupedAggregates(const ast::Node &node, std::vector<const ast::Node *> &out);
// Aliases read outside the given subtrees.
void AliasesReadOutside(const ast::Node &node, const std::set<const ast::Node *> &skip, std::set<std::string> &out);
// The aggregate has a non-empty filter list of its own (`.where(...)`).
bool HasOwnFilters(const ast::Node &aggregate);
// Aggregates with filters of their own, outside windows, nested queries and the `skip` subtrees.
void FilteredAggregates(const ast::Node &node, const std::set<const ast::Node *> &skip,
                        std::vector<const ast::Node *> &out);
// count(<condition>) compared with 0: a test that some binding of the condition exists.
bool IsExistenceTest(const ast::Node &node);
void ExistenceTests(const ast::Node &node, std::vector<const ast::Node *> &out);

} // namespace vesk::compiler
