// Compiling text ASTs for one database: through its compiled-SQL cache, and, for a connection's
// compile, recording what the connection asks about afterwards (whether the last compile proved a
// contradiction, how many compiles rested on an asserted foreign key).
//
// Thread-safe. A result that rested on an asserted key depends on the data, so it is never cached.
#pragma once

#include "catalog/catalog.hpp"
#include "compile_service/compiled_sql_cache.hpp"
#include "compiler/compiler.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vesk::compile_service {

using Compile = std::function<compiler::CompileResult(std::string_view, const catalog::SemanticCatalog &,
                                                      const compiler::CompileOptions &)>;

class QueryCompilation {
public:
	explicit QueryCompilation(Compile compile = compiler::CompileAst) : compile_(std::move(compile)) {
	}

	// Compiles `ast` against `catalog`, from the cache when it can. Throws what the compiler throws.
	compiler::CompileResult CompileCached(std::string_view ast, const catalog::SemanticCatalog &catalog,
	                                      const compiler::CompileOptions &options);

	// As CompileCached(), then records the result for `connection_id`.
	compiler::CompileResult CompileFor(uint64_t connection_id, std::string_view ast,
	                                   const catalog::SemanticCatalog &catalog,
	                                   const compiler::CompileOptions &options);

	// False for a connection that has not compiled yet.
	bool LastCompileWasContradiction(uint64_t connection_id) const;
	int64_t AssertedKeyCompileCount(uint64_t connection_id) const;

private:
	struct ConnectionRecord {
		bool last_contradiction = false;
		int64_t asserted_key_compiles = 0;
	};

	Compile compile_;
	CompiledSqlCache cache_;
	mutable std::mutex records_mutex_;
	std::unordered_map<uint64_t, ConnectionRecord> records_;
};

} // namespace vesk::compile_service
