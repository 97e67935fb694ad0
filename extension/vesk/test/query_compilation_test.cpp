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
	int *compiles;
	CompileResult operator()(std::string_view ast, const SemanticCatalog &, const CompileOptions &) const {
		if (ast.substr(0, 3) == "bad") {
			throw CompileError("The AST is refused.");
		}
		CompileResult result;
		result.sql = "SQL " + std::to_string(++*compiles) + " " + std::string(ast);
		result.contradiction = ast.substr(0, 13) == "contradiction";
		result.rested_on_asserted_key = ast.substr(0, 8) == "asserted";
		return result;
	}
};

CompileOptions options(bool join, bool no_asserted) {
	CompileOptions result;
	result.join_optimisations = join;
	result.no_asserted_key_elimination = no_asserted;
	return result;
}

} // namespace

TEST(a_repeated_compile_is_served_from_the_cache_until_the_catalog_changes) {
	using Change = void (*)(SemanticCatalog &);
	struct Case {
		const char *name;
		Change change;
	};
	const std::vector<Case> cases {
	    {"concept", [](SemanticCatalog &c) { c.register_concept("B", "b", "id", ""); }},
	    {"property", [](SemanticCatalog &c) { c.register_property("A", "name", "name"); }},
	    {"relationship", [](SemanticCatalog &c) { c.register_relationship("A", "to", "A", "FK:a_id"); }},
	    {"view", [](SemanticCatalog &c) { c.register_view("V", "SELECT 1"); }},
	    {"constraint", [](SemanticCatalog &c) { c.register_constraint("k", "SELECT 1"); }},
	    {"foreign key",
	     [](SemanticCatalog &c) {
		     c.register_foreign_key({"a", "b_id", "b", "id"});
	     }},
	    {"synthetic mark", [](SemanticCatalog &c) { c.mark_concept_synthetic("A"); }},
	    {"clear", [](SemanticCatalog &c) { c.clear(); }},
	};
	for (const auto &change : cases) {
		int compiles = 0;
		QueryCompilation compilation(CountingCompiler {&compiles});
		SemanticCatalog catalog;
		catalog.register_concept("A", "a", "id", "");
		auto first = compilation.compile("q", catalog, options(true, false));
		auto second = compilation.compile("q", catalog, options(true, false));
		CHECK_EQ(second.sql, first.sql);
		CHECK_EQ(compiles, 1);
		change.change(catalog);
		auto third = compilation.compile("q", catalog, options(true, false));
		if (compiles != 2) {
			::vesk::testing::record_failure(change.name, __LINE__, "the change did not invalidate the cache");
		}
		CHECK_EQ(third.sql, std::string("SQL 2 q"));
	}
}

TEST(the_cache_key_is_the_ast_text_and_both_options) {
	int compiles = 0;
	QueryCompilation compilation(CountingCompiler {&compiles});
	SemanticCatalog catalog;
	const std::vector<std::pair<std::string, CompileOptions>> keys {
	    {"q", options(true, false)}, {"q", options(false, false)}, {"q", options(true, true)},
	    {"q", options(false, true)}, {"q ", options(true, false)}, {"Q", options(true, false)}};
	for (int round = 0; round < 2; round++) {
		for (const auto &[ast, opts] : keys) {
			compilation.compile(ast, catalog, opts);
		}
	}
	CHECK_EQ(compiles, static_cast<int>(keys.size()));
}

TEST(a_result_resting_on_an_asserted_key_or_a_refusal_is_never_cached) {
	int compiles = 0;
	QueryCompilation compilation(CountingCompiler {&compiles});
	SemanticCatalog catalog;
	compilation.compile("asserted q", catalog, options(true, false));
	compilation.compile("asserted q", catalog, options(true, false));
	CHECK_EQ(compiles, 2);
	CHECK_THROWS_WITH(compilation.compile("bad", catalog, options(true, false)), CompileError, "refused");
	CHECK_THROWS_WITH(compilation.compile("bad", catalog, options(true, false)), CompileError, "refused");
}

TEST(connection_records_follow_each_connections_own_compiles) {
	int compiles = 0;
	QueryCompilation compilation(CountingCompiler {&compiles});
	SemanticCatalog catalog;
	const auto opts = options(true, false);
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
	CHECK(!compilation.last_compile_was_contradiction(9));
	CHECK_EQ(compilation.asserted_key_compile_count(9), int64_t(0));
	for (const auto &step : steps) {
		try {
			compilation.compile_for(step.connection, step.ast, catalog, opts);
			CHECK(!step.refused);
		} catch (const CompileError &) {
			CHECK(step.refused);
		}
		CHECK_EQ(compilation.last_compile_was_contradiction(1), step.contradiction_1);
		CHECK_EQ(compilation.last_compile_was_contradiction(2), step.contradiction_2);
		CHECK_EQ(compilation.asserted_key_compile_count(1), step.asserted_1);
		CHECK_EQ(compilation.asserted_key_compile_count(2), step.asserted_2);
	}
}

TEST(the_cache_stays_within_its_byte_budget_and_drops_stores_of_an_older_generation) {
	CompiledSqlCache cache(100);
	CompileResult result;
	result.sql = std::string(40, 'x');
	const auto opts = options(true, false);
	cache.store("a", opts, 1, result);
	cache.store("b", opts, 1, result);
	CHECK_EQ(cache.size(), std::size_t(2));
	cache.store("c", opts, 1, result); // would pass 100 bytes: the cache starts over
	CHECK_EQ(cache.size(), std::size_t(1));
	CHECK(cache.find("c", opts, 1).has_value());
	result.sql = std::string(200, 'y');
	cache.store("huge", opts, 1, result);
	CHECK(!cache.find("huge", opts, 1).has_value());
	CHECK(cache.find("c", opts, 1).has_value());
	CHECK(!cache.find("c", opts, 2).has_value()); // a newer generation empties it
	result.sql = "old";
	cache.store("late", opts, 1, result); // compiled before the change: dropped
	CHECK(!cache.find("late", opts, 2).has_value());
}

int main() {
	return vesk::testing::run_all();
}
