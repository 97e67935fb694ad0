#include "compile_service/query_compilation.hpp"

namespace vesk::compile_service {

compiler::CompileResult QueryCompilation::compile(std::string_view ast, const catalog::SemanticCatalog &catalog,
                                                  const compiler::CompileOptions &options) {
	// Read before compiling: a change made meanwhile leaves the stored entry under an older generation.
	const uint64_t generation = catalog.generation();
	if (auto cached = cache_.find(ast, options, generation)) {
		return *cached;
	}
	auto result = compile_(ast, catalog, options);
	if (!result.rested_on_asserted_key) {
		cache_.store(ast, options, generation, result);
	}
	return result;
}

compiler::CompileResult QueryCompilation::compile_for(uint64_t connection_id, std::string_view ast,
                                                      const catalog::SemanticCatalog &catalog,
                                                      const compiler::CompileOptions &options) {
	compiler::CompileResult result;
	try {
		result = compile(ast, catalog, options);
	} catch (...) {
		std::lock_guard<std::mutex> lock(records_mutex_);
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

bool QueryCompilation::last_compile_was_contradiction(uint64_t connection_id) const {
	std::lock_guard<std::mutex> lock(records_mutex_);
	auto found = records_.find(connection_id);
	return found != records_.end() && found->second.last_contradiction;
}

int64_t QueryCompilation::asserted_key_compile_count(uint64_t connection_id) const {
	std::lock_guard<std::mutex> lock(records_mutex_);
	auto found = records_.find(connection_id);
	return found == records_.end() ? 0 : found->second.asserted_key_compiles;
}

} // namespace vesk::compile_service
