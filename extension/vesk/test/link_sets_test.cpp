// Keyless link tables read as sets in the statements the solver runs.
#include "solver/link_sets.hpp"
#include "test_harness.hpp"

#include <stdexcept>
#include <string>

using namespace vesk::solver;

TEST(QuotedNamesAreReadOneAfterTheOther) {
	// Unescaped, the input is "marks","a""b""". A doubled quote inside a name is one quote
	// character and doesn't end it, so the last name closes only at the final quote. Names come
	// back with their outer quotes and doubling untouched.
	auto names = QuotedNames("\"marks\",\"a\"\"b\"\"\"");
	CHECK_EQ(names.size(), 2u);
	CHECK_EQ(names[0], std::string("\"marks\""));
	CHECK_EQ(names[1], std::string("\"a\"\"b\"\"\""));
	CHECK(QuotedNames("").empty());
	CHECK_THROWS_WITH(QuotedNames("marks"), std::invalid_argument, "outside double quotes");
	CHECK_THROWS_WITH(QuotedNames("\"marks"), std::invalid_argument, "ends inside a quoted name");
	CHECK_THROWS_WITH(QuotedNames("\"a\" \"b\""), std::invalid_argument, "not parted by one comma");
	// A trailing comma promises another name, so it's refused just as a space between two names
	// is.
	CHECK_THROWS_WITH(QuotedNames("\"a\","), std::invalid_argument, "not parted by one comma");
}

TEST(OnlyTheTablesReadAfterFromOrJoinAreReadAsSets) {
	struct Case {
		std::string sql;
		std::string expected;
	};
	// Only the quoted name is swapped for this subquery, so an alias after it stays valid.
	const std::string set = "(SELECT DISTINCT * FROM \"marks\")";
	for (const Case &test_case : std::vector<Case> {
	         {"SELECT 1 FROM \"marks\" AS m", "SELECT 1 FROM " + set + " AS m"},
	         {"SELECT 1 FROM a JOIN \"marks\" AS m ON true", "SELECT 1 FROM a JOIN " + set + " AS m ON true"},
	         {"SELECT 1 FROM (SELECT * FROM \"marks\")", "SELECT 1 FROM (SELECT * FROM " + set + ")"},
	         {"select 1 from\n\"marks\"", "select 1 from\n" + set},
	         // A column or an alias of that name, another table whose name starts so, a word ending in FROM.
	         {"SELECT m.\"marks\" FROM t AS \"marks\"", "SELECT m.\"marks\" FROM t AS \"marks\""},
	         {"SELECT 1 FROM \"marks2\" AS m", "SELECT 1 FROM \"marks2\" AS m"},
	         {"SELECT xfrom \"marks\" AS m", "SELECT xfrom \"marks\" AS m"}}) {
		std::cout << "  case: " << test_case.sql << "\n";
		// The name is passed with its quotes, and the closing quote is what keeps "marks2" from
		// matching "marks".
		CHECK_EQ(ReadTablesAsSets(test_case.sql, {"\"marks\""}), test_case.expected);
	}
}

int main() {
	return vesk::testing::RunAll();
}
