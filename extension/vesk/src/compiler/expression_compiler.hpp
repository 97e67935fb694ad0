// Expressions of the AST to SQL: operators, constants, members, aggregates, windows, library
// function calls, case arms and nested queries. Internal to compiler/.
#pragma once

#include "compiler/query_state.hpp"

namespace vesk::compiler {

// Where an expression stands: a condition (filters, NOT, AND/OR operands) or a value.
enum class Context { Value, Condition };

Sql CompileExpression(QueryState &state, const ast::Node &node, Context context);

// A value link standing as a filter of its own: joins the distinct rows of its bridge, binding a primitive variable
// in the value place to the joined row's value.
void JoinValueRelationshipCall(QueryState &state, const ast::Node &node);

// "expr DIR NULLS LAST" for each sort key of a sort_keys node (or a list of sort_key_ nodes);
// `invert` flips every direction (bottom-k).
std::vector<Sql> CompileSortKeys(QueryState &state, const std::vector<const ast::Node *> &keys, bool invert);

// The SQL of a nested query or set operation, in the scope of `state` (correlated reads allowed).
std::string CompileNestedQuery(QueryState &state, const ast::Node &query);

// An aggregate function word of the AST (lower case): the aggregate node's words and the allow-list's
// aggregate rows.
bool IsAggregateWord(const std::string &lower);

// Merges `from` into `into`: text aside, flags and dependencies.
void MergeFlags(Sql &into, const Sql &from);

// How `compiled`, the SQL of `node`, reads in the name of a result column: as the user wrote it where that differs
// from its SQL, a library call without the brackets its SQL stands in, anything else as its SQL.
std::string ShownText(const ast::Node &node, const Sql &compiled);

// `node` (a member, an aggregate or a library call over such values) as the user wrote it, read from the AST and
// the navigations `state` binds ("sum(E.salary)", "count(E)", "max(emp.dept.dname)"); "" for a node it cannot tell.
std::string WrittenText(const ast::Node &node, QueryState *state = nullptr);

// WrittenText for a node of the block whose FROM list is `from`, its navigations read as paths.
std::string WrittenTextOver(const ast::Node &node, const ast::Node &from);

// The member read `column` as the user wrote it through the navigation its alias stands for ("emp.dept.dname");
// "" when the alias is a reference of the user's own.
std::string PathReadAs(QueryState &state, const ast::Node &column);

} // namespace vesk::compiler
