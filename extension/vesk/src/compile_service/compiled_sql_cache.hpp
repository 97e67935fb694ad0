// Compiled SQL of one database, keyed by the AST text and the compile options, valid for one
// generation of the semantic catalog: the first lookup under a newer generation empties it.
//
// Thread-safe. Bounded by a byte budget: a store that would pass it empties the cache first.
#pragma once

#include "compiler/compiler.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::compile_service {

class CompiledSqlCache {
public:
	static constexpr std::size_t kDefaultByteBudget = std::size_t(64) << 20;

	explicit CompiledSqlCache(std::size_t byte_budget = kDefaultByteBudget) : byte_budget_(byte_budget) {
	}

	// The result stored for `ast` and `options` under `generation`, if any.
	std::optional<compiler::CompileResult> find(std::string_view ast, const compiler::CompileOptions &options,
	                                            uint64_t generation);
	// Keeps `result` for `ast` and `options`; a store under an older generation than the cache's is dropped.
	void Store(std::string_view ast, const compiler::CompileOptions &options, uint64_t generation,
	           const compiler::CompileResult &result);

	std::size_t size() const;

private:
	static std::string KeyOf(std::string_view ast, const compiler::CompileOptions &options);
	// Empties the cache when `generation` is newer than its own; false when `generation` is older.
	bool MoveTo(uint64_t generation);

	const std::size_t byte_budget_;
	mutable std::mutex mutex_;
	uint64_t generation_ = 0;
	std::size_t bytes_ = 0;
	std::unordered_map<std::string, compiler::CompileResult> entries_;
};

} // namespace vesk::compile_service
