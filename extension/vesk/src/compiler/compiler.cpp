/*
 * Parses the AST text, compiles its root query block and wraps the SQL in a WITH list when views
 * were noted. Nested blocks write to the same CompileShared, so its views and flags are read only
 * after the root block is compiled.
 */
#include "compiler/compiler.hpp"

#include "ast/ast.hpp"
#include "compiler/query_compiler.hpp"
#include "compiler/query_state.hpp"
#include "common/sql_writer.hpp"
#include "common/stack_room.hpp"

namespace vesk::compiler {

void RefuseWhenStackIsNearlyFull() {
	if (StackNearlyFull()) {
		throw CompileError("The AST nests nodes too deeply to compile on the stack of the thread running the query.");
	}
}

CompileResult CompileAst(std::string_view ast_text, const catalog::SemanticCatalog &catalog,
                         const CompileOptions &options) {
	std::unique_ptr<ast::Node> root;
	try {
		root = ast::ParseAst(ast_text);
	} catch (const ast::ParseError &error) {
		// Rethrown as CompileError, so a caller meets one refusal type for bad text and unknown
		// names.
		throw CompileError(error.what());
	}
	CompileShared shared {catalog, options, false, false, {}, 0};
	std::string body = KeepCountDistinct(CompileQueryBlock(shared, nullptr, *root));
	CompileResult result;
	if (!shared.views_used.empty()) {
		std::string with = "WITH ";
		for (size_t i = 0; i < shared.views_used.size(); i++) {
			const auto &used = shared.views_used[i];
			// `second` must name a registered view: the lookup is dereferenced at once.
			with += (i == 0 ? "" : ", ") + sql::Ident(used.first) + " AS (" + *catalog.FindView(used.second) + ")";
		}
		body = with + " SELECT * FROM (" + body + ")";
	}
	// Measured after the WITH wrap, whose parentheses count too, and before `body` is moved from.
	result.expression_nesting = ExpressionNesting(body);
	result.sql = std::move(body);
	result.contradiction = shared.contradiction;
	result.rested_on_asserted_key = shared.rested_on_asserted_key;
	return result;
}

} // namespace vesk::compiler
