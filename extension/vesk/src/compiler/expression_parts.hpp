// What the expression compiler's files share: refusals of malformed nodes, compiled child lists, and
// the aggregate and window calls (window_aggregate_calls.cpp) that expression_compiler.cpp dispatches
// function calls to. Internal to compiler/.
#pragma once

#include "compiler/expression_compiler.hpp"

#include <string>
#include <vector>

namespace vesk::compiler {

// Throws CompileError: "The <KIND> node <what> (AST offset N)."
[[noreturn]] void Refuse(const ast::Node &node, const std::string &what);
void ExpectChildren(const ast::Node &node, size_t count);
// The nodes' SQL joined by `separator`, their flags merged.
Sql Joined(QueryState &state, const std::vector<const ast::Node *> &nodes, const std::string &separator,
           Context context);
std::vector<const ast::Node *> Children(const ast::Node &node);

// A window function call; `matched` is false when `word` names no window function.
Sql CompileWindow(QueryState &state, const ast::Node &node, const std::string &word, bool &matched);
// An aggregate call named `word`.
Sql CompileAggregate(QueryState &state, const ast::Node &node, const std::string &word);

} // namespace vesk::compiler
