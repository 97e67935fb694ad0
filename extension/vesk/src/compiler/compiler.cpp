#include "compiler/compiler.hpp"

namespace vesk::compiler {

CompileResult CompileAst(std::string_view, const catalog::SemanticCatalog &, const CompileOptions &) {
	throw CompileError("The query compiler is not built yet.");
}

} // namespace vesk::compiler
