/*
 * Keeps compile results in one map under a mutex and counts the bytes they take. Lookup and store
 * build the same key, then pass their generation through MoveTo(), which decides whether the map
 * still serves them. The byte count is reset with every clearing of the map.
 */
#include "compile_service/compiled_sql_cache.hpp"

namespace vesk::compile_service {

// Both flags take one fixed character ahead of the AST, so different options never share a key:
// `x` with default joins on and no_asserted_key_elimination off gives `Jnx`.
std::string CompiledSqlCache::KeyOf(std::string_view ast, const compiler::CompileOptions &options) {
	std::string key;
	key.reserve(ast.size() + 2);
	key += options.join_optimisations ? 'J' : 'j';
	key += options.no_asserted_key_elimination ? 'N' : 'n';
	key.append(ast);
	return key;
}

// The caller must hold mutex_.
bool CompiledSqlCache::MoveTo(uint64_t generation) {
	if (generation < generation_) {
		return false;
	}
	if (generation > generation_) {
		entries_.clear();
		bytes_ = 0;
		generation_ = generation;
	}
	return true;
}

std::optional<compiler::CompileResult>
CompiledSqlCache::find(std::string_view ast, const compiler::CompileOptions &options, uint64_t generation) {
	std::lock_guard<std::mutex> lock(mutex_);
	if (!MoveTo(generation)) {
		return std::nullopt;
	}
	auto found = entries_.find(KeyOf(ast, options));
	if (found == entries_.end()) {
		return std::nullopt;
	}
	return found->second;
}

void CompiledSqlCache::Store(std::string_view ast, const compiler::CompileOptions &options, uint64_t generation,
                             const compiler::CompileResult &result) {
	auto key = KeyOf(ast, options);
	const std::size_t cost = key.size() + result.sql.size();
	std::lock_guard<std::mutex> lock(mutex_);
	// Refused before the clearing below, so one oversized result does not push out the others.
	if (!MoveTo(generation) || cost > byte_budget_) {
		return;
	}
	if (bytes_ + cost > byte_budget_) {
		entries_.clear();
		bytes_ = 0;
	}
	auto [entry, inserted] = entries_.insert_or_assign(std::move(key), result);
	if (inserted) {
		bytes_ += cost;
	}
	(void)entry;
}

std::size_t CompiledSqlCache::size() const {
	std::lock_guard<std::mutex> lock(mutex_);
	return entries_.size();
}

} // namespace vesk::compile_service
