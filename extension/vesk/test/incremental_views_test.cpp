// The incremental-view store at its door and under failure: values its columns cannot hold are refused and
// change nothing; a propagation that fails part way (an allocation refused at any point) leaves the view as it
// was and the next row works; hostile column lists and rules are refused with a sentence naming what is wrong.

#include "incremental_views/rule_parser.hpp"
#include "incremental_views/view_store.hpp"
#include "test_harness.hpp"

#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// -- allocations that fail on demand ------------------------------------------------------------------------
// `g_allocations_left` counts down on every allocation while it is positive; the allocation that takes it to
// zero throws std::bad_alloc. Negative: no failures.

namespace {
// Tests a store of views that are kept up to date row by row. `Views` builds a store over
// `kTables`, `Propagate` writes one row, and `ContentsOf` and `BasesOf` take ordered snapshots to
// compare. The global allocation operators are replaced with ones that `g_allocations_left` can
// make fail once, so that a write can be broken off at each allocation in turn. That counter is
// shared by the whole program and must be back at -1 before a test runs its checks. Other tests
// cover refused column lists and rules, and views loaded with finished rows.
long g_allocations_left = -1;

void *Allocate(std::size_t size) {
	// With 3, two allocations succeed and the third throws. The count then rests at 0, where the
	// test `> 0` no longer holds, so later allocations go through and the clean-up after the
	// failure can allocate.
	if (g_allocations_left > 0 && --g_allocations_left == 0) {
		throw std::bad_alloc();
	}
	// `malloc(0)` may return null, which would be taken for a failure, so an empty request asks
	// for one byte.
	void *memory = std::malloc(size == 0 ? 1 : size);
	if (memory == nullptr) {
		throw std::bad_alloc();
	}
	return memory;
}
} // namespace

// Replacing the global operator sends the allocations of standard strings and containers through
// the countdown too.
void *operator new(std::size_t size) {
	return Allocate(size);
}
void *operator new[](std::size_t size) {
	return Allocate(size);
}
void operator delete(void *memory) noexcept {
	std::free(memory);
}
void operator delete[](void *memory) noexcept {
	std::free(memory);
}
void operator delete(void *memory, std::size_t) noexcept {
	std::free(memory);
}
void operator delete[](void *memory, std::size_t) noexcept {
	std::free(memory);
}

namespace {

using vesk::incremental_views::ParseSchema;
using vesk::incremental_views::RuleSyntaxError;
using vesk::incremental_views::Semiring;
using vesk::incremental_views::TableColumns;
using vesk::incremental_views::ViewError;
using vesk::incremental_views::ViewStore;
using Values = std::vector<std::optional<std::string>>;
// A view's rows with their payloads, ordered, for comparison.
using Contents = std::map<std::vector<std::string>, double>;

// The rows are copied, so the snapshot stays as it was when the store changes later. Sorting them
// in a map makes two stores comparable whatever order `GetRows` gives.
Contents ContentsOf(const ViewStore &store, const std::string &view) {
	const auto &rows = store.GetView(view).contents.GetRows();
	return Contents(rows.begin(), rows.end());
}

// Every base row a view holds, by table, ordered.
std::map<std::string, Contents> BasesOf(const ViewStore &store, const std::string &view) {
	std::map<std::string, Contents> bases;
	for (auto &base : store.GetView(view).bases) {
		const auto &rows = base.second.relation.GetRows();
		bases[base.first] = Contents(rows.begin(), rows.end());
	}
	return bases;
}

// Column order matters: rows are given by position, and `ValueCase::column` counts along `typed`,
// from 0 for `i` to 7 for `s`.
const std::map<std::string, TableColumns> kTables {
    {"t", {{"a", "INTEGER"}, {"b", "INTEGER"}}},
    {"e", {{"src", "VARCHAR"}, {"dst", "VARCHAR"}, {"w", "DOUBLE"}}},
    {"typed", {{"i", "INTEGER"}, {"big", "BIGINT"}, {"tiny", "TINYINT"}, {"u", "UTINYINT"}, {"d", "DOUBLE"},
               {"f", "FLOAT"}, {"flag", "BOOLEAN"}, {"s", "VARCHAR"}}},
};

// A store with one view of each semiring over the tables above.
struct Views {
	ViewStore store;
	Views() {
		store.Create("pairs", {}, "SELECT t.a, t.b FROM t WHERE t.a = 1", Semiring::Boolean, kTables);
		store.Create("reach", {{"src", "VARCHAR"}, {"dst", "VARCHAR"}}, "SELECT e.src, e.dst FROM e", Semiring::Boolean,
		             kTables);
		// The rule reads the view it belongs to, so the view has to exist first: `Create` gives
		// the direct links, and this rule extends a link by one edge until nothing new appears.
		store.AddRule("reach", "SELECT r.src, e.dst FROM reach r JOIN e ON r.dst = e.src", kTables);
		store.Create("dist", {{"dst", "VARCHAR"}}, "SELECT e.dst FROM e WHERE e.src = 'A'", Semiring::Tropical,
		             kTables);
		store.AddRule("dist", "SELECT e.dst FROM dist d JOIN e ON d.dst = e.src", kTables);
		store.Create("counts", {}, "SELECT t.b FROM t", Semiring::Natural, kTables);
		store.Create("typed_view", {}, "SELECT typed.i, typed.s FROM typed", Semiring::Boolean, kTables);
	}
};

// One write to a view: `op` is 1 to add the row and -1 to remove it. A value without content is
// SQL NULL, and `payload` is the row's weight in the view's semiring, left out in the steps on
// Boolean views.
struct Step {
	std::string view;
	std::string table;
	int op;
	Values values;
	std::optional<std::string> payload;
};

// -- values at the door ---------------------------------------------------------------------------------------

struct ValueCase {
	std::size_t column; // of table "typed"
	std::string value;
	bool accepted;
	const char *refusal; // a fragment of the message when refused
};

// Range limits are tried on both sides: TINYINT takes 127 and refuses 128. Integer columns accept
// other spellings of a whole number, such as "3.0", "1e3" and "0x10", and refuse "3.5". Twenty
// nines are refused as out of range, but "1e30" as not an integer. The VARCHAR column takes a NUL
// byte and invalid UTF-8; the explicit length 3 keeps the NUL in the literal.
const std::vector<ValueCase> kValueCases {
    {0, "42", true, ""},
    {0, " -7 ", true, ""},
    {0, "3.0", true, ""},
    {0, "abc", false, "is not an integer"},
    {0, "", false, "is not an integer"},
    {0, "3.5", false, "is not an integer"},
    {0, "0x10", true, ""},
    {0, "1e3", true, ""},
    {0, "+5", true, ""},
    {0, "-0", true, ""},
    {0, "007", true, ""},
    {0, "-2147483648", true, ""},
    {0, "-", false, "is not an integer"},
    {0, "2147483647", true, ""},
    {0, "2147483648", false, "outside the column's range (-2147483648 to 2147483647)"},
    {0, "-2147483649", false, "outside the column's range"},
    {0, "99999999999999999999", false, "outside the column's range"},
    {0, "1e30", false, "is not an integer"},
    {0, "nan", false, "is not an integer"},
    {1, "9223372036854775807", true, ""},
    {1, "-9223372036854775808", true, ""},
    {1, "999999999999999999", true, ""},
    {1, "9223372036854775808", false, "outside the column's range"},
    {1, "-9223372036854775809", false, "outside the column's range"},
    {2, "127", true, ""},
    {2, "128", false, "outside the column's range (-128 to 127)"},
    {3, "255", true, ""},
    {3, "-1", false, "outside the column's range (0 to 255)"},
    {4, "1.5", true, ""},
    {4, "-inf", true, ""},
    {4, "abc", false, "is not a number"},
    {4, "1e999", false, "is not a number"},
    {5, "1e39", true, ""},
    {5, "one", false, "is not a number"},
    {6, "yes", true, ""},
    {6, "FALSE", true, ""},
    {6, "maybe", false, "is not true or false"},
    {7, "abc", true, ""},
    {7, std::string("a\0b", 3), true, ""},
    {7, "\xff\xfe", true, ""},
    {7, std::string(100000, 'x'), true, ""},
};

Values TypedRow(std::size_t column, const std::string &value) {
	// Each default suits its column, so a refusal can come only from the value put in at `column`.
	Values row {"1", "1", "1", "1", "1", "1", "true", "s"};
	row[column] = value;
	return row;
}

TEST(ValuesAColumnCannotHoldAreRefusedAndChangeNothing) {
	for (auto &entry : kValueCases) {
		Views views;
		views.store.Propagate("typed_view", "typed", 1, TypedRow(7, "before"), std::nullopt);
		Contents before = ContentsOf(views.store, "typed_view");
		if (entry.accepted) {
			CHECK(views.store.Propagate("typed_view", "typed", 1, TypedRow(entry.column, entry.value), std::nullopt));
			continue;
		}
		CHECK_THROWS_WITH(
		    views.store.Propagate("typed_view", "typed", 1, TypedRow(entry.column, entry.value), std::nullopt),
		    ViewError, entry.refusal);
		// The same write is repeated to check another part of the message, which also shows that
		// it is refused again after the first refusal.
		CHECK_THROWS_WITH(
		    views.store.Propagate("typed_view", "typed", 1, TypedRow(entry.column, entry.value), std::nullopt),
		    ViewError, "of table 'typed'");
		CHECK(ContentsOf(views.store, "typed_view") == before);
		// The refusal must not block later writes: "before" and "after" differ in column `s`,
		// which the view selects, so it ends with 2 rows.
		CHECK(views.store.Propagate("typed_view", "typed", 1, TypedRow(7, "after"), std::nullopt));
		CHECK_EQ(ContentsOf(views.store, "typed_view").size(), std::size_t(2));
	}
}

TEST(ARefusedValueNamesTheValueAndTheColumn) {
	Views views;
	CHECK_THROWS_WITH(views.store.Propagate("pairs", "t", 1, {"1", "abc"}, std::nullopt), ViewError,
	                  "The value 'abc' for column 'b' of table 't', which is INTEGER, is not an integer");
	CHECK_THROWS_WITH(views.store.Propagate("reach", "reach", 1, {"A"}, std::nullopt), ViewError,
	                  "got 1 values for the view 'reach', which has 2 columns");
	std::string huge(4 << 20, '9');
	CHECK_THROWS_WITH(views.store.Propagate("pairs", "t", 1, {"1", huge}, std::nullopt), ViewError, "(4194304 bytes)");
	CHECK(views.store.GetView("pairs").contents.GetRows().empty());
}

TEST(ALiteralATypedViewColumnCannotHoldIsRefusedWithTheRule) {
	ViewStore store;
	store.Create("v", {{"a", "INTEGER"}, {"b", "INTEGER"}}, "SELECT t.a, t.b FROM t", Semiring::Boolean, kTables);
	// Column `b` is INTEGER, so the literal can be checked when the rule is added, before a row
	// arrives. The refused rule must leave the first one in place and working.
	CHECK_THROWS_WITH(store.AddRule("v", "SELECT t.a, 'abc' FROM t", kTables), ViewError, "is not an integer");
	CHECK_EQ(store.GetView("v").rules.size(), std::size_t(1));
	CHECK(store.Propagate("v", "t", 1, {"1", "2"}, std::nullopt));
	CHECK_EQ(ContentsOf(store, "v").size(), std::size_t(1));
}

// -- failures part way ------------------------------------------------------------------------------------------

// Writes that grow, shrink and re-derive each view; the last of each group is the one made to fail.
const std::vector<std::vector<Step>> kScripts {
    {{"pairs", "t", 1, {"1", "2"}, std::nullopt},
     {"pairs", "t", 1, {"1", "3"}, std::nullopt},
     {"pairs", "t", -1, {"1", "2"}, std::nullopt},
     {"pairs", "t", 1, {"1", "4"}, std::nullopt}},
    {{"reach", "e", 1, {"A", "B", "1"}, std::nullopt},
     {"reach", "e", 1, {"B", "C", "1"}, std::nullopt},
     {"reach", "e", 1, {"C", "D", "1"}, std::nullopt},
     {"reach", "e", -1, {"B", "C", "1"}, std::nullopt}},
    {{"reach", "e", 1, {"A", "B", "1"}, std::nullopt},
     {"reach", "reach", 1, {"X", "A"}, std::nullopt},
     {"reach", "e", 1, {"B", "A", "1"}, std::nullopt}},
    {{"dist", "e", 1, {"A", "B", "2"}, "2"},
     {"dist", "e", 1, {"B", "C", "2"}, "2"},
     {"dist", "e", 1, {"A", "C", "1"}, "1"},
     {"dist", "e", 1, {"A", "C", "7"}, "7"}},
    {{"counts", "t", 1, {"1", "2"}, "1"},
     {"counts", "t", 1, {"5", "2"}, "1"},
     {"counts", "t", -1, {"1", "2"}, "1"}},
};

void Run(ViewStore &store, const Step &step) {
	store.Propagate(step.view, step.table, step.op, step.values, step.payload);
}

TEST(APropagationThatFailsAtAnyAllocationLeavesTheViewAsItWas) {
	for (auto &script : kScripts) {
		const std::string &view = script.back().view;
		// What each view holds when every step but the last ran, and when all ran.
		Views reference;
		for (std::size_t i = 0; i + 1 < script.size(); i++) {
			Run(reference.store, script[i]);
		}
		Contents before = ContentsOf(reference.store, view);
		// Base rows are compared as well, since a failed write could leave one behind without a
		// change in the view's contents.
		auto bases_before = BasesOf(reference.store, view);
		Run(reference.store, script.back());
		Contents after = ContentsOf(reference.store, view);
		bool completed = false;
		long failures = 0;
		// The failing allocation moves one further each time until the step finishes without
		// reaching it. If the step makes N allocations, rounds 1 to N fail and round N + 1
		// completes; the limit of 100000 ends the loop if that does not happen.
		for (long failing = 1; !completed && failing < 100000; failing++) {
			Views views;
			for (std::size_t i = 0; i + 1 < script.size(); i++) {
				Run(views.store, script[i]);
			}
			// Set after the preparation, so that just the last step's allocations are counted.
			g_allocations_left = failing;
			try {
				Run(views.store, script.back());
				completed = true;
			} catch (const std::bad_alloc &) {
			}
			// Switched off before the checks, as they allocate and a count still above zero could
			// make one of them throw.
			g_allocations_left = -1;
			if (completed) {
				CHECK(ContentsOf(views.store, view) == after);
				continue;
			}
			failures++;
			CHECK(ContentsOf(views.store, view) == before);
			CHECK(BasesOf(views.store, view) == bases_before);
			// The same row again, now with memory to spare, gives what the run without a failure gave.
			Run(views.store, script.back());
			CHECK(ContentsOf(views.store, view) == after);
		}
		CHECK(completed);
		CHECK(failures > 5); // the refused allocations did reach the store
	}
}

TEST(ABatchWhoseRowHasNoFixpointIsRefusedAndTheViewKept) {
	ViewStore store;
	// No edge in this test starts at 'Z', so this rule yields nothing and the starting row A comes
	// from the direct write to `paths` below.
	store.Create("paths", {{"id", "VARCHAR"}}, "SELECT e.dst FROM e WHERE e.src = 'Z'", Semiring::Real, kTables);
	store.AddRule("paths", "SELECT e.dst FROM paths p JOIN e ON p.id = e.src", kTables);
	store.Propagate("paths", "paths", 1, {"A"}, "1");
	store.Propagate("paths", "e", 1, {"A", "B", "2"}, "2");
	Contents before = ContentsOf(store, "paths");
	// A has weight 1 and the cycle multiplies by 2 * 1 = 2 on each turn, so A would sum 1 + 2 + 4
	// + ... without end.
	CHECK_THROWS_WITH(store.Propagate("paths", "e", 1, {"B", "A", "1"}, "1"), ViewError, "has no fixpoint");
	CHECK(ContentsOf(store, "paths") == before);
	store.Propagate("paths", "e", 1, {"B", "C", "3"}, "3");
	// B kept its 2, so the new edge of weight 3 gives C 2 * 3 = 6.
	CHECK_EQ(ContentsOf(store, "paths").at({"C"}), 6.0);
}

// -- hostile column lists and rules -----------------------------------------------------------------------------

struct SchemaCase {
	std::string schema;
	std::vector<std::pair<std::string, std::string>> columns; // empty: refused
	const char *refusal;
};

// Accepted types come back in upper case with the blanks inside the parentheses dropped, so
// `decimal(18, 3)` gives `DECIMAL(18,3)`. In a quoted name a doubled quote stands for one, and
// `--` is part of the name, not a comment. The long run of '(' must be refused where the first
// name was due, however much follows.
const std::vector<SchemaCase> kSchemaCases {
    {R"("src" INTEGER, "dst" INTEGER)", {{"src", "INTEGER"}, {"dst", "INTEGER"}}, ""},
    {"a decimal(18, 3), b double precision, c varchar[]",
     {{"a", "DECIMAL(18,3)"}, {"b", "DOUBLE PRECISION"}, {"c", "VARCHAR[]"}},
     ""},
    {R"("we""ird -- name" TIMESTAMP WITH TIME ZONE)", {{"we\"ird -- name", "TIMESTAMP WITH TIME ZONE"}}, ""},
    {"a INTEGER); DROP TABLE t; --", {}, "has ')' after the type of column 'a'"},
    {"a INTEGER; DROP TABLE t", {}, "has ';' after the type of column 'a'"},
    {"a INTEGER -- the key", {}, "has a comment after the type of column 'a'"},
    {"-- a INTEGER", {}, "has a comment where the first column's name belongs"},
    {"a", {}, "column 'a' has no type in 'a': it has an unexpected end of the statement where its type belongs"},
    {"a INTEGER,", {}, "where a column's name belongs after 'a'"},
    {"", {}, "where the first column's name belongs"},
    {",", {}, "has ',' where the first column's name belongs"},
    {"a DECIMAL(18", {}, "where ')' belongs"},
    {"a DECIMAL(x)", {}, "where a number belongs"},
    {"a DECIMAL((1))", {}, "where a number belongs"},
    {"a VARCHAR[", {}, "where ']' belongs"},
    {"\"a INTEGER", {}, "an unterminated quoted name"},
    {"a 'INTEGER'", {}, "has no type"},
    {"a INTEGER DEFAULT (SELECT 1)", {}, "where a number belongs"},
    {"a INTEGER @", {}, "has '@' after the type of column 'a'"},
    {std::string(100000, '('), {}, "where the first column's name belongs"},
};

TEST(ColumnListsAreReadOrRefusedNamingWhatIsWrong) {
	for (auto &entry : kSchemaCases) {
		if (!entry.columns.empty()) {
			CHECK(ParseSchema(entry.schema) == entry.columns);
			continue;
		}
		// Two fragments of one message are checked: what is wrong and where, then the general rule
		// on what a column list may hold.
		CHECK_THROWS_WITH(ParseSchema(entry.schema), RuleSyntaxError, entry.refusal);
		CHECK_THROWS_WITH(ParseSchema(entry.schema), RuleSyntaxError, "give column names with types only");
	}
}

TEST(AViewOverARefusedColumnListIsNeverMade) {
	ViewStore store;
	// `ParseSchema` throws while the arguments are being evaluated, so `Create` is never entered,
	// and the lookup below finds no view.
	CHECK_THROWS_WITH(
	    store.Create("v", ParseSchema("a INTEGER); DROP TABLE t; --"), "SELECT t.a FROM t", Semiring::Boolean, kTables),
	    RuleSyntaxError, "has ')'");
	CHECK_THROWS_WITH(store.GetView("v"), ViewError, "There is no incremental view named 'v'");
}

// Each fragment names the construct that led to the refusal. For `; DROP TABLE t` that is the
// keyword DROP and not the semicolon.
const std::vector<std::pair<std::string, std::string>> kRuleCases {
    {"SELECT t.a FROM t -- WHERE t.b = 1", "uses a comment"},
    {"SELECT t.a FROM t; DROP TABLE t", "the keyword DROP"},
    {"SELECT t.a FROM t WHERE t.b = 1 OR 1 = 1", "the operator OR"},
    {"SELECT t.a FROM read_text('/etc/passwd')", "a table function (read_text)"},
    {"SELECT t.a FROM t WHERE t.b = 'unterminated", "an unterminated string"},
    {std::string(20000, '(') + "SELECT", "a parenthesis"},
    {"", "an unexpected end of the statement"},
};

TEST(HostileRulesAreRefusedWithTheConstructNamed) {
	for (auto &entry : kRuleCases) {
		ViewStore store;
		CHECK_THROWS_WITH(store.Create("v", {}, entry.first, Semiring::Boolean, kTables), RuleSyntaxError,
		                  entry.second);
	}
}

} // namespace

int main() {
	return vesk::testing::RunAll();
}

// -- a view loaded with rows computed elsewhere ---------------------------------------------------------------

// A whole row of a table, or of a view, as the store keeps it (each value checked against its column).
vesk::incremental_views::Row Stored(const ViewStore::LoadTarget &target, const Values &values) {
	vesk::incremental_views::Row row;
	// Values are matched to columns by position, and one without content becomes `kNull` instead
	// of being checked.
	for (std::size_t i = 0; i < values.size(); i++) {
		row.push_back(values[i] ? vesk::incremental_views::CheckedValue(*values[i], target.Columns()[i], "test")
		                        : vesk::incremental_views::kNull);
	}
	return row;
}

// Loaded with its base rows and its fixpoint, a view holds what one that derived them holds, and follows every
// later change as that one does: two rows giving one link (they differ in a column no rule reads) keep it until
// both are gone.
TEST(AViewLoadedWithItsFixpointFollowsChangesLikeOneThatDerivedIt) {
	// The rows hold the link A to B twice, a NULL weight, the cycle A, B, C and a self-loop on E,
	// so that some links have more than one derivation.
	const std::vector<Values> rows {
	    {"A", "B", "1"}, {"A", "B", "2"}, {"B", "C", "1"}, {"C", "A", "1"}, {"D", "E", std::nullopt}, {"E", "E", "1"}};
	Views derived, loaded;
	for (auto &row : rows) {
		derived.store.Propagate("reach", "e", 1, row, std::nullopt);
	}
	ViewStore::CheckLoadable(loaded.store.GetView("reach"));
	auto base = loaded.store.FindLoadTarget("reach", "e");
	for (auto &row : rows) {
		loaded.store.Load(base, Stored(base, row));
	}
	// The view's own rows are loaded as a table of the same name. They come from `derived` in
	// stored form already, so `Stored` is not needed.
	auto self = loaded.store.FindLoadTarget("reach", "reach");
	for (auto &entry : ContentsOf(derived.store, "reach")) {
		loaded.store.Load(self, entry.first);
	}
	CHECK(!loaded.store.FindLoadTarget("reach", "t").reaches);
	CHECK(ContentsOf(loaded.store, "reach") == ContentsOf(derived.store, "reach"));
	CHECK(BasesOf(loaded.store, "reach") == BasesOf(derived.store, "reach"));
	// The first removal leaves A to B in place through the row with weight 2; the fourth change
	// takes that away. In the end the edges are B to C, C to D, D to E and E to A, so B reaches D
	// and nothing leaves A.
	const std::vector<Step> changes {{"reach", "e", -1, {"A", "B", "1"}, std::nullopt},
	                                 {"reach", "e", -1, {"E", "E", "1"}, std::nullopt},
	                                 {"reach", "e", 1, {"E", "A", "3"}, std::nullopt},
	                                 {"reach", "e", -1, {"A", "B", "2"}, std::nullopt},
	                                 {"reach", "e", -1, {"C", "A", "1"}, std::nullopt},
	                                 {"reach", "e", 1, {"C", "D", "1"}, std::nullopt}};
	for (auto &change : changes) {
		Run(derived.store, change);
		Run(loaded.store, change);
		CHECK(ContentsOf(loaded.store, "reach") == ContentsOf(derived.store, "reach"));
	}
	CHECK(ContentsOf(loaded.store, "reach").count({"A", "B"}) == 0);
	CHECK(ContentsOf(loaded.store, "reach").count({"B", "D"}) == 1);
}

TEST(OnlyABooleanViewMatchingLikeSqlIsLoaded) {
	Views views;
	std::map<std::string, TableColumns> tables {{"m", {{"i", "BIGINT"}, {"s", "VARCHAR"}, {"d", "DOUBLE"}}}};
	using Rules = std::vector<std::string>;
	// This view and the next two are Boolean, so their refusal has to come from the column types:
	// BIGINT compared with VARCHAR, a join on DOUBLE, and a BIGINT stored in a VARCHAR column.
	views.store.Create("mixed", {{"i", "BIGINT"}}, Rules {"SELECT a.i FROM m AS a JOIN m AS b ON a.i = b.s"},
	                   Semiring::Boolean, tables);
	views.store.Create("floating", {{"d", "DOUBLE"}}, Rules {"SELECT a.d FROM m AS a JOIN m AS b ON a.d = b.d"},
	                   Semiring::Boolean, tables);
	views.store.Create("stored_as_text", {{"s", "VARCHAR"}}, Rules {"SELECT a.i FROM m AS a"}, Semiring::Boolean,
	                   tables);
	const std::vector<std::pair<std::string, bool>> cases {
	    {"reach", true}, {"pairs", true}, {"dist", false}, {"counts", false},
	    {"mixed", false}, {"floating", false}, {"stored_as_text", false}};
	for (auto &entry : cases) {
		bool accepted = true;
		try {
			ViewStore::CheckLoadable(views.store.GetView(entry.first));
		} catch (const ViewError &) {
			accepted = false;
		}
		CHECK(accepted == entry.second);
	}
}

TEST(AViewCreatedWithARefusedRuleAmongItsRulesIsNotMade) {
	ViewStore store;
	store.Create("reach", {{"src", "VARCHAR"}, {"dst", "VARCHAR"}}, "SELECT e.src, e.dst FROM e", Semiring::Boolean,
	             kTables);
	bool refused = false;
	try {
		// The first rule is valid and the second names a column that `e` lacks. The view of that
		// name from the earlier call must stand, with its single rule.
		store.Create("reach", {{"src", "VARCHAR"}, {"dst", "VARCHAR"}},
		             std::vector<std::string> {"SELECT e.src, e.dst FROM e", "SELECT e.src, e.nope FROM e"},
		             Semiring::Boolean, kTables);
	} catch (const ViewError &) {
		refused = true;
	}
	CHECK(refused);
	CHECK(store.GetView("reach").rules.size() == 1);
}
