// The query compiler without DuckDB: refusals of bad ASTs and unknown names, the contradiction and
// asserted-key flags. Results of compiled SQL are checked from the Python suite.
#include "compiler/compiler.hpp"
#include "test_harness.hpp"

using vesk::catalog::SemanticCatalog;
using vesk::compiler::CompileAst;
using vesk::compiler::CompileError;
using vesk::compiler::CompileOptions;

namespace {

// The three relationships cover three mapping forms: a foreign key column (FK), a join table (JT)
// and a value table (JV), whose target is empty because it holds plain values. The refusal
// messages checked below list these members, so adding one here can change the expected text.
void Shop(SemanticCatalog &catalog) {
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterConcept("Company", "company", "id", "");
	catalog.RegisterProperty("Person", "name", "name");
	catalog.RegisterProperty("Person", "age", "age");
	catalog.RegisterProperty("Company", "title", "title");
	catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
	catalog.RegisterRelationship("Person", "manages", "Company", "JT:manages:person_id:company_id");
	catalog.RegisterRelationship("Person", "nickname", "", "JV:rel_person_nickname:source_id:nickname");
}

std::string Query(const std::string &projections, const std::string &filters, const std::string &from,
                  const std::string &options = "") {
	// Projections go into node 10, filters into node 11 and scans into node 13. Options are
	// appended after node 15 but inside the outer bracket, so they become further children of the
	// query. Characters with a meaning of their own are percent-encoded in the fields, such as %3D
	// for an equals sign.
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,][13,,," + from + "][15,,,]" + options + "]";
}

const std::string PERSON = "[0,Person_1,Person]";
const std::string COMPANY = "[0,Company_2,Company]";

} // namespace

TEST(UnknownNamesAreRefusedWithASentenceNamingThem) {
	SemanticCatalog catalog;
	Shop(catalog);
	struct Case {
		std::string ast;
		const char *fragment;
	};
	// Each row breaks one thing against the Shop catalog, and its fragment must name the offending
	// part. The offset in the first row counts characters from 0: \"[9,,,[10,,,\" takes 11
	// characters, so the COLUMN node starts at offset 11. Changing the wrapper text in Query
	// shifts that number.
	const Case cases[] = {
	    {Query("[1,salary,Person_1]", "", PERSON),
	     "Member \"salary\" is not defined on concept \"Person\" (AST offset 11); defined members are \"name\", \"age\""},
	    {Query("[1,name,Person_1]", "", "[0,Person_1,Persn]"), "Concept \"Persn\" of the SCAN node"},
	    {Query("[1,name,Person_9]", "", PERSON), "Alias \"Person_9\" of the COLUMN node is declared by no SCAN"},
	    {Query("[1,name,Person_1]", "[14,likes,Person_1,[5,,Company_2]]", PERSON + COMPANY),
	     "Relationship \"likes\" is not defined on concept \"Person\""},
	    {Query("[6,frobnicate,,[1,name,Person_1]]", "", PERSON), "calls \"frobnicate\", which is not a library function"},
	    {Query("[1,name,Person_1]", "[2,LIKE,,[1,name,Person_1][5,,%27A%27]]", PERSON),
	     "has the operator \"LIKE\", which is not an allowed operator"},
	    {Query("[1,name,Person_1]", "", PERSON, "[16,,,[6,sort_key_SIDEWAYS,,[1,age,Person_1]]]"),
	     "sort direction \"SIDEWAYS\""},
	    {Query("[1,name,Person_1]", "", PERSON, "[16,,,[5,limit,1;DROP]]"), "neither a whole number nor a parameter"},
	    {Query("[5,,1%3B%20DROP]", "", PERSON), "which is not a literal"},
	    {Query("[1,name,Person_1]", "[2,%3D,,[1,age,Person_1][0,x,Primitive]][2,%3D,,[0,y,Primitive][0,z,Primitive]]",
	           PERSON),
	     "primitive variable"},
	    {"[17,,UNION%3B,[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]]", "set operator \"UNION;\""},
	    {"[1,name,Person_1]", "top node is a COLUMN node"},
	    {Query("[25,Person,,]", "", PERSON), "creates an entity"},
	    {Query("[1,name,Person_1]", "", "[0,p,Path_tbl[16,knows,1,[5,,2]]]"), "Concept \"Path_tbl\""},
	    {"[1,name", "ends inside a field"},
	};
	for (const auto &c : cases) {
		CHECK_THROWS_WITH(CompileAst(c.ast, catalog, CompileOptions {}), CompileError, c.fragment);
	}
}

TEST(ContradictoryFiltersAreReported) {
	SemanticCatalog catalog;
	Shop(catalog);
	struct Case {
		std::string filters;
		bool contradiction;
	};
	// Equalities that give one column two different constants conflict (30 and 31), as do a false
	// comparison of constants and a literal False. The same equality twice does not. Greater than
	// 30 with less than 10 can match no row either, but it is expected to stay unreported, so a
	// false flag does not prove that rows can exist.
	const Case cases[] = {
	    {"[2,%3D,,[1,age,Person_1][5,,30]][2,%3D,,[1,age,Person_1][5,,31]]", true},
	    {"[2,%3D,,[1,age,Person_1][5,,30]][2,%3D,,[1,age,Person_1][5,,30]]", false},
	    {"[2,%3D,,[5,,1][5,,0]]", true},
	    {"[5,,False]", true},
	    {"[2,%3E,,[1,age,Person_1][5,,30]][2,%3C,,[1,age,Person_1][5,,10]]", false},
	    {"[2,%3D,,[1,name,Person_1][5,,%27a%27]][2,%3D,,[1,name,Person_1][5,,%27b%27]]", true},
	};
	for (const auto &c : cases) {
		auto result = CompileAst(Query("[1,name,Person_1]", c.filters, PERSON), catalog, CompileOptions {});
		CHECK_EQ(result.contradiction, c.contradiction);
		// A contradiction is only a flag on the result; SQL is still produced for it.
		CHECK(!result.sql.empty());
	}
}

TEST(ARegisteredForeignKeyRemovesTheTargetJoinOnlyWhenAllowed) {
	SemanticCatalog catalog;
	Shop(catalog);
	catalog.RegisterForeignKey({"person", "employer_id", "company", "id"});
	// This query uses Company_2 solely as the far end of the link, so the key can stand in for the
	// join. The next one also projects its title, which needs the company row itself.
	std::string only_link = Query("[1,name,Person_1]", "[14,employer,Person_1,[5,,Company_2]]", PERSON + COMPANY);
	std::string reads_target =
	    Query("[1,name,Person_1][1,title,Company_2]", "[14,employer,Person_1,[5,,Company_2]]", PERSON + COMPANY);
	struct Case {
		std::string ast;
		CompileOptions options;
		bool rested;
	};
	// The first row alone allows the shortcut: the first option is on, the second is off, and
	// nothing reads the target. Each later row changes one of these conditions and must keep the
	// join.
	const Case cases[] = {
	    {only_link, CompileOptions {true, false}, true},
	    {only_link, CompileOptions {true, true}, false},
	    {only_link, CompileOptions {false, false}, false},
	    {reads_target, CompileOptions {true, false}, false},
	};
	for (const auto &c : cases) {
		auto result = CompileAst(c.ast, catalog, c.options);
		// The flag and the two SQL checks must agree: when the compile rested on the key, the
		// Company_2 alias is absent and the IN subquery is present, and otherwise the reverse
		// holds.
		CHECK_EQ(result.rested_on_asserted_key, c.rested);
		// The target's scan goes; its key stays as a semi-join, since rows written after the key was
		// registered may name no company.
		CHECK_EQ(result.sql.find("AS \"Company_2\"") == std::string::npos, c.rested);
		CHECK_EQ(result.sql.find("IN (SELECT \"id\" FROM \"company\")") != std::string::npos, c.rested);
	}
	// The FK mapping of employer is not enough by itself. Without a registered foreign key the
	// same query must not claim to rest on one.
	SemanticCatalog without_key;
	Shop(without_key);
	CHECK(!CompileAst(only_link, without_key, CompileOptions {}).rested_on_asserted_key);
}

TEST(IdentifiersAndLiteralsAreQuotedFromTheirValues) {
	SemanticCatalog catalog;
	catalog.RegisterConcept("Odd\"Name", "odd\"table", "id", "");
	catalog.RegisterProperty("Odd\"Name", "v", "we\"ird");
	// The AST fields are decoded before they are quoted: a%22b becomes a\"b, which is then written
	// as \"a\"\"b\" in the SQL. The literal decodes to 'it''s' and must appear with its quote
	// still doubled.
	auto result = CompileAst(Query("[1,v,a%22b]", "[2,%3D,,[1,v,a%22b][5,,%27it%27%27s%27]]", "[0,a%22b,Odd%22Name]"),
	                         catalog, CompileOptions {});
	CHECK(result.sql.find("\"odd\"\"table\" AS \"a\"\"b\"") != std::string::npos);
	CHECK(result.sql.find("\"a\"\"b\".\"we\"\"ird\"") != std::string::npos);
	CHECK(result.sql.find("'it''s'") != std::string::npos);
}

// DuckDB's parser counts one level per call, operator, CASE and subquery; the compiler writes each
// in parentheses, and sometimes a second pair right around the first, which adds no level.
TEST(ExpressionNestingCountsTheLevelsDuckDBsParserCounts) {
	using vesk::compiler::ExpressionNesting;
	CHECK_EQ(ExpressionNesting("SELECT 1"), std::size_t {0});
	// There are six opening parentheses, but two of them sit directly around another pair and add
	// nothing. The outer pair and the three upper calls give 4.
	CHECK_EQ(ExpressionNesting("SELECT (upper((upper((upper(\"p\".\"name\")))))) FROM \"p\""), std::size_t {4});
	// The parentheses open side by side but close at different places, so none is a redundant pair
	// and all three count.
	CHECK_EQ(ExpressionNesting("SELECT (((\"n\" + 1) * 2) - \"n\") FROM \"p\""), std::size_t {3});
	// The outer CASE is level 1, the CASE in its THEN branch is level 2, and (c + 1) inside that
	// is level 3.
	CHECK_EQ(ExpressionNesting("SELECT CASE WHEN (a > 1) THEN CASE WHEN b THEN (c + 1) END END"), std::size_t {3});
	// Parentheses inside string literals and quoted identifiers are text and add no level, even
	// after a doubled quote.
	CHECK_EQ(ExpressionNesting("SELECT '(((' || \"(((\" || 'it''s (' FROM t"), std::size_t {0});
	// The words end_date and case_id merely contain END and CASE and must not be counted as
	// keywords; the one level comes from (x).
	CHECK_EQ(ExpressionNesting("SELECT \"end_date\", case_id, (x) FROM t"), std::size_t {1});
	// The subquery's parentheses are level 1 and (a) inside them is level 2.
	CHECK_EQ(ExpressionNesting("SELECT * FROM (SELECT (a) FROM t)"), std::size_t {2});
}

int main() {
	return vesk::testing::RunAll();
}
