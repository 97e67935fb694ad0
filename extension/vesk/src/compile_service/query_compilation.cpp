/*
 * Answers a compile from the cache or by running the compiler, then notes the outcome for the
 * connection. CompileFor() wraps CompileCached() and takes records_mutex_ only once the compile
 * has ended, so a slow compile does not hold up the records of other connections. The two readers
 * look a record up without creating one.
 */
#include "compile_service/query_compilation.hpp"

namespace vesk::compile_service {

compiler::CompileResult QueryCompilation::CompileCached(std::string_view ast, const catalog::SemanticCatalog &catalog,
                                                        const compiler::CompileOptions &options) {
	// Read before compiling: a change made meanwhile leaves the stored entry under an older generation.
	const uint64_t generation = catalog.Generation();
	if (auto cached = cache_.find(ast, options, generation)) {
		return *cached;
	}
	auto result = compile_(ast, catalog, options);
	// A result left out here is compiled again on every call, and CompileFor() counts each of
	// those compiles.
	if (!result.rested_on_asserted_key) {
		cache_.Store(ast, options, generation, result);
	}
	return result;
}

compiler::CompileResult QueryCompilation::CompileFor(uint64_t connection_id, std::string_view ast,
                                                     const catalog::SemanticCatalog &catalog,
                                                     const compiler::CompileOptions &options) {
	compiler::CompileResult result;
	try {
		result = CompileCached(ast, catalog, options);
	} catch (...) {
		std::lock_guard<std::mutex> lock(records_mutex_);
		// A failed compile is the connection's last one too: without this reset, a contradiction
		// proved before it would still be reported. The asserted-key count stays as it was.
		records_[connection_id].last_contradiction = false;
		throw;
	}
	std::lock_guard<std::mutex> lock(records_mutex_);
	auto &record = records_[connection_id];
	record.last_contradiction = result.contradiction;
	if (result.rested_on_asserted_key) {
		record.asserted_key_compiles++;
	}
	return result;
}

bool QueryCompilation::LastCompileWasContradiction(uint64_t connection_id) const {
	std::lock_guard<std::mutex> lock(records_mutex_);
	auto found = records_.find(connection_id);
	return found != records_.end() && found->second.last_contradiction;
}

int64_t QueryCompilation::AssertedKeyCompileCount(uint64_t connection_id) const {
	std::lock_guard<std::mutex> lock(records_mutex_);
	auto found = records_.find(connection_id);
	return found == records_.end() ? 0 : found->second.asserted_key_compiles;
}

} // namespace vesk::compile_service
