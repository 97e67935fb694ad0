// Compiling through the compiled-SQL cache: hits, what invalidates an entry, what is never cached,
// and the per-connection records. The compiler is replaced by a counting function here.
#include "compile_service/query_compilation.hpp"
#include "test_harness.hpp"

#include <string>
#include <vector>

using vesk::catalog::SemanticCatalog;
using vesk::compile_service::CompiledSqlCache;
using vesk::compile_service::QueryCompilation;
using vesk::compiler::CompileError;
using vesk::compiler::CompileOptions;
using vesk::compiler::CompileResult;

namespace {

// Answers "SQL <n> <ast>" for the n-th compile; ASTs starting "contradiction" or "asserted" set the
// matching flag, "bad" is refused.
struct CountingCompiler {
	// Points at the test's own counter, which must outlive the compiler. Copies of this struct go
	// on counting into the same int, and the const call operator can still raise it.
	int *compiles;
	CompileResult operator()(std::string_view ast, const SemanticCatalog &, const CompileOptions &) const {
		// Thrown before the counter moves, so a refused AST leaves the count as it was.
		if (ast.substr(0, 3) == "bad") {
			throw CompileError("The AST is refused.");
		}
		CompileResult result;
		// The number makes each compile's SQL unique: equal texts mean a cached answer, a higher
		// number a fresh compile.
		result.sql = "SQL " + std::to_string(++*compiles) + " " + std::string(ast);
		// The lengths must match the words, 13 letters here and 8 for "asserted"; "contradiction
		// q" sets this flag and leaves the other false.
		result.contradiction = ast.substr(0, 13) == "contradiction";
		result.rested_on_asserted_key = ast.substr(0, 8) == "asserted";
		return result;
	}
};

CompileOptions Options(bool join, bool no_asserted) {
	CompileOptions result;
	result.join_optimisations = join;
	result.no_asserted_key_elimination = no_asserted;
	return result;
}

} // namespace

TEST(ARepeatedCompileIsServedFromTheCacheUntilTheCatalogChanges) {
	using Change = void (*)(SemanticCatalog &);
	// The lambdas capture nothing, so they convert to plain function pointers.
	struct Case {
		const char *name;
		Change change;
	};
	const std::vector<Case> cases {
	    {"concept", [](SemanticCatalog &c) { c.RegisterConcept("B", "b", "id", ""); }},
	    {"property", [](SemanticCatalog &c) { c.RegisterProperty("A", "name", "name"); }},
	    {"relationship", [](SemanticCatalog &c) { c.RegisterRelationship("A", "to", "A", "FK:a_id"); }},
	    {"view", [](SemanticCatalog &c) { c.RegisterView("V", "SELECT 1"); }},
	    {"constraint", [](SemanticCatalog &c) { c.RegisterConstraint("k", "SELECT 1"); }},
	    {"foreign key",
	     [](SemanticCatalog &c) {
		     c.RegisterForeignKey({"a", "b_id", "b", "id"});
	     }},
	    {"synthetic mark", [](SemanticCatalog &c) { c.MarkConceptSynthetic("A"); }},
	    {"clear", [](SemanticCatalog &c) { c.clear(); }},
	};
	for (const auto &change : cases) {
		int compiles = 0;
		// Each case gets its own counter, cache and catalog, so a second compile can only come
		// from that case's change.
		QueryCompilation compilation(CountingCompiler {&compiles});
		SemanticCatalog catalog;
		// Registered before the first compile because several of the changes refer to "A".
		catalog.RegisterConcept("A", "a", "id", "");
		auto first = compilation.CompileCached("q", catalog, Options(true, false));
		auto second = compilation.CompileCached("q", catalog, Options(true, false));
		CHECK_EQ(second.sql, first.sql);
		CHECK_EQ(compiles, 1);
		change.change(catalog);
		auto third = compilation.CompileCached("q", catalog, Options(true, false));
		// Recorded by hand so that the failure carries the name of the change.
		if (compiles != 2) {
			::vesk::testing::RecordFailure(change.name, __LINE__, "the change did not invalidate the cache");
		}
		// A stale hit would still read "SQL 1 q".
		CHECK_EQ(third.sql, std::string("SQL 2 q"));
	}
}

TEST(TheCacheKeyIsTheAstTextAndBothOptions) {
	int compiles = 0;
	QueryCompilation compilation(CountingCompiler {&compiles});
	SemanticCatalog catalog;
	const std::vector<std::pair<std::string, CompileOptions>> keys {
	    {"q", Options(true, false)}, {"q", Options(false, false)}, {"q", Options(true, true)},
	    {"q", Options(false, true)}, {"q ", Options(true, false)}, {"Q", Options(true, false)}};
	// The first round compiles all six keys and the second must add nothing. Two keys taken for
	// one would give fewer than 6, and no caching would give 12. "q " and "Q" show that the text
	// is neither trimmed nor case-folded.
	for (int round = 0; round < 2; round++) {
		for (const auto &[ast, opts] : keys) {
			compilation.CompileCached(ast, catalog, opts);
		}
	}
	CHECK_EQ(compiles, static_cast<int>(keys.size()));
}

TEST(AResultRestingOnAnAssertedKeyOrARefusalIsNeverCached) {
	int compiles = 0;
	QueryCompilation compilation(CountingCompiler {&compiles});
	SemanticCatalog catalog;
	compilation.CompileCached("asserted q", catalog, Options(true, false));
	compilation.CompileCached("asserted q", catalog, Options(true, false));
	// Same text, options and catalog, yet the second call compiles again.
	CHECK_EQ(compiles, 2);
	CHECK_THROWS_WITH(compilation.CompileCached("bad", catalog, Options(true, false)), CompileError, "refused");
	CHECK_THROWS_WITH(compilation.CompileCached("bad", catalog, Options(true, false)), CompileError, "refused");
}

TEST(ConnectionRecordsFollowEachConnectionsOwnCompiles) {
	int compiles = 0;
	QueryCompilation compilation(CountingCompiler {&compiles});
	SemanticCatalog catalog;
	const auto opts = Options(true, false);
	// The expected values describe both connections after the step, so a compile that leaks into
	// the other connection's record shows up too.
	struct Step {
		uint64_t connection;
		const char *ast;
		bool refused;
		bool contradiction_1, contradiction_2;
		int64_t asserted_1, asserted_2;
	};
	const std::vector<Step> steps {
	    {1, "contradiction q", false, true, false, 0, 0},
	    {2, "plain", false, true, false, 0, 0},
	    {2, "asserted q", false, true, false, 0, 1},
	    {2, "asserted q", false, true, false, 0, 2},      // not cached: counted again
	    {1, "contradiction q", false, true, false, 0, 2}, // a cache hit keeps its flag
	    {1, "bad", true, false, false, 0, 2},             // a refusal clears the flag
	    {2, "contradiction q", false, false, true, 0, 2},
	};
	// Connection 9 never compiles anything, so it reads as no contradiction and a count of zero.
	CHECK(!compilation.LastCompileWasContradiction(9));
	CHECK_EQ(compilation.AssertedKeyCompileCount(9), int64_t(0));
	for (const auto &step : steps) {
		try {
			compilation.CompileFor(step.connection, step.ast, catalog, opts);
			// Reached only when nothing was thrown; a step marked as refused fails here.
			CHECK(!step.refused);
		} catch (const CompileError &) {
			CHECK(step.refused);
		}
		CHECK_EQ(compilation.LastCompileWasContradiction(1), step.contradiction_1);
		CHECK_EQ(compilation.LastCompileWasContradiction(2), step.contradiction_2);
		CHECK_EQ(compilation.AssertedKeyCompileCount(1), step.asserted_1);
		CHECK_EQ(compilation.AssertedKeyCompileCount(2), step.asserted_2);
	}
}

TEST(TheCacheStaysWithinItsByteBudgetAndDropsStoresOfAnOlderGeneration) {
	// The budget is 100 bytes. Two results of 40 characters fit with their keys, while a third
	// brings the SQL alone to 120.
	CompiledSqlCache cache(100);
	CompileResult result;
	result.sql = std::string(40, 'x');
	const auto opts = Options(true, false);
	cache.Store("a", opts, 1, result);
	cache.Store("b", opts, 1, result);
	CHECK_EQ(cache.size(), std::size_t(2));
	cache.Store("c", opts, 1, result); // would pass 100 bytes: the cache starts over
	CHECK_EQ(cache.size(), std::size_t(1));
	CHECK(cache.find("c", opts, 1).has_value());
	// Larger than the whole budget by itself, so it isn't stored, and "c" must survive the
	// attempt.
	result.sql = std::string(200, 'y');
	cache.Store("huge", opts, 1, result);
	CHECK(!cache.find("huge", opts, 1).has_value());
	CHECK(cache.find("c", opts, 1).has_value());
	CHECK(!cache.find("c", opts, 2).has_value()); // a newer generation empties it
	// The lookup above has already moved the cache to generation 2, which is what makes the
	// following store at generation 1 too late. The order of these calls matters.
	result.sql = "old";
	cache.Store("late", opts, 1, result); // compiled before the change: dropped
	CHECK(!cache.find("late", opts, 2).has_value());
}

int main() {
	return vesk::testing::RunAll();
}
