// The allow-list's rows and the SQL the renderer writes for them.
#include "library_functions/library_call_sql.hpp"
#include "library_functions/library_function_table.hpp"
#include "library_functions/library_functions.hpp"
#include "test_harness.hpp"

#include <set>

using namespace vesk::library_functions;

namespace {

// With both optional members empty, the renderer sees an expression whose value is unknown until
// the query runs, such as a column.
LibraryCallArgument Sql(std::string sql) {
	return {std::move(sql), std::nullopt, std::nullopt};
}
// A text constant carries its SQL literal and its bare value. Quotes inside the value are not
// doubled, so a case whose expected SQL repeats the literal needs a value without them.
LibraryCallArgument Text(std::string value) {
	return {"'" + value + "'", value, std::nullopt};
}
// The digits stay a string, so spellings such as "2.0" or "2147483648" reach the renderer exactly
// as written and its range and whole-number checks can be tested.
LibraryCallArgument Number(std::string digits) {
	return {digits, std::nullopt, digits};
}

// The lookup's optional is dereferenced unchecked, so the name must be on the allow-list; test an
// absent name through FindLibraryFunction instead.
std::string Render(const std::string &name, const std::vector<LibraryCallArgument> &arguments) {
	return RenderLibraryCall(*FindLibraryFunction(name), arguments);
}

// Turns a refusal into its message and a successful rendering into an empty string. An exception
// of another type passes through to the caller.
std::string ErrorOf(const std::string &name, const std::vector<LibraryCallArgument> &arguments) {
	try {
		Render(name, arguments);
	} catch (const LibraryCallError &error) {
		return error.what();
	}
	return "";
}

} // namespace

TEST(NamesAreUniqueAndRowsWellFormed) {
	std::set<std::string> seen;
	for (const auto &row : LibraryFunctionTable()) {
		CHECK(seen.insert(row.name).second);
		// On two booleans, != is an exclusive or: a row names a function or gives a template, not
		// both and not neither.
		CHECK(row.sql_function.empty() != row.sql_template.empty());
		CHECK(row.min_arity >= 0);
		// A maximum of -1 stands for no upper limit, so it is exempt from the comparison with the
		// minimum.
		CHECK(row.max_arity == -1 || row.max_arity >= row.min_arity);
		CHECK(!(row.aggregate && row.window));
		CHECK(!((row.aggregate || row.window) && !row.sql_template.empty()));
	}
	// Guards the loop above, which would pass without checking anything if the table came back
	// empty.
	CHECK(seen.size() > 200);
}

TEST(TemplatePlaceholdersLieWithinArity) {
	for (const auto &row : LibraryFunctionTable()) {
		if (row.sql_template.empty()) {
			continue;
		}
		for (int index : TemplatePlaceholderIndexes(row.sql_template)) {
			// Placeholders count from zero, so a maximum arity of 2 admits 0 and 1. The bound is
			// the maximum, not the minimum, because a template may mention an optional argument.
			bool within = index >= 0 && (row.max_arity < 0 || index < row.max_arity);
			if (!within) {
				std::cerr << row.name << ": placeholder " << index << " beyond arity\n";
			}
			CHECK(within);
		}
	}
}

TEST(UnknownNamesAreNotFound) {
	for (const char *name : {"", "COUNT", "drop_table", "acot", "coth", "acoth", "raw_source", "read_csv"}) {
		CHECK(!FindLibraryFunction(name).has_value());
	}
}

TEST(RendersCallsAndTemplates) {
	struct Case {
		std::string name;
		std::vector<LibraryCallArgument> arguments;
		std::string sql;
	};
	// Some cases pin a rewriting rather than a copy: a type name is upper-cased, a quote inside a
	// field name is doubled (b"c becomes "b""c"), and an arrow lambda becomes the lambda keyword
	// form with its parentheses dropped.
	const std::vector<Case> cases = {
	    {"abs", {Sql("x")}, "abs(x)"},
	    {"log", {Sql("x")}, "ln(x)"},
	    {"pi", {}, "pi()"},
	    {"coalesce", {Sql("a"), Sql("b"), Sql("0")}, "coalesce(a, b, 0)"},
	    {"modulo", {Sql("a"), Sql("b")}, "(a % b)"},
	    {"cast", {Sql("x"), Text("integer")}, "CAST(x AS INTEGER)"},
	    {"try_cast", {Sql("x"), Text("Decimal(10, 2)")}, "try(TRY_CAST(x AS DECIMAL(10, 2)))"},
	    {"decimal", {Sql("x"), Number("10"), Number("2")}, "CAST(x AS DECIMAL(10, 2))"},
	    {"trim", {Sql("s"), Text("xy")}, "trim(s, 'xy')"},
	    {"struct_pack", {Text("a"), Sql("1"), Text("b\"c"), Sql("x")}, "struct_pack(\"a\" := 1, \"b\"\"c\" := x)"},
	    {"struct_pack", {}, "struct_pack()"},
	    {"union_value", {Text("num"), Sql("2")}, "union_value(\"num\" := 2)"},
	    {"list_filter", {Sql("l"), Text("x -> x > 1")}, "list_filter(l, lambda x: x > 1)"},
	    {"list_reduce", {Sql("l"), Text("(acc, x) -> acc + x")}, "list_reduce(l, lambda acc, x: acc + x)"},
	    {"list_transform", {Sql("l"), Text("lambda p: p.name || 'z'")},
	     "list_transform(l, lambda p: p.\"name\" || 'z')"},
	    {"list_filter", {Sql("l"), Text("x -> NOT (x > 1) AND(x < 5) OR x IN (1, 2)")},
	     "list_filter(l, lambda x: NOT (x > 1) AND(x < 5) OR x IN (1, 2))"},
	    {"list_filter", {Sql("l"), Text("x -> CASE WHEN (x > 1) THEN (x) ELSE (0) END > x[1]")},
	     "list_filter(l, lambda x: CASE WHEN (x > 1) THEN (x) ELSE (0) END > x[1])"},
	};
	for (const auto &test : cases) {
		CHECK_EQ(Render(test.name, test.arguments), test.sql);
	}
	// With one argument, trim spells out its characters, starting with tab and line feed. rfind at
	// position 0 is a starts-with test, so the rest of the list is left open.
	CHECK(Render("trim", {Sql("s")}).rfind("trim(s, (chr(9) || chr(10)", 0) == 0);
}

TEST(RefusesBadCallsWithASentence) {
	struct Case {
		std::string name;
		std::vector<LibraryCallArgument> arguments;
		std::string message_part;
	};
	// Near misses matter here: 2147483648 is one past the 32-bit maximum, and 2.0 is refused for
	// its spelling although its value is whole. A lambda parameter named like a function does not
	// make a call to that name acceptable, even with a space before the bracket.
	const std::vector<Case> cases = {
	    {"abs", {}, "takes 1 arguments, but the call gives 0"},
	    {"substring", {Sql("s")}, "takes from 2 to 3 arguments"},
	    {"coalesce", {}, "takes at least 1 arguments"},
	    {"cast", {Sql("x"), Sql("t")}, "must be a text constant"},
	    {"cast", {Sql("x"), Text("INTEGER); DROP TABLE t; --")}, "refuses the type name"},
	    {"cast", {Sql("x"), Text("VARCHAR(10) x")}, "refuses the type name"},
	    {"cast", {Sql("x"), Text("")}, "refuses the type name"},
	    {"decimal", {Sql("x"), Number("1.5"), Number("2")}, "integer constant"},
	    {"decimal", {Sql("x"), Sql("p"), Number("2")}, "integer constant"},
	    {"round", {Sql("x"), Number("2.0")}, "whole number from -2147483648 to 2147483647"},
	    {"lpad", {Sql("s"), Number("2147483648"), Text(" ")}, "whole number from -2147483648"},
	    {"regexp_extract", {Sql("s"), Text("(a)"), Sql("k")}, "whole-number constant (such as 1) as its argument 3"},
	    {"struct_pack", {Text("a")}, "in pairs"},
	    {"struct_pack", {Sql("a"), Sql("1")}, "must be a text constant"},
	    {"list_filter", {Sql("l"), Text("x -> (SELECT 1)")}, "\"SELECT\" is neither"},
	    {"list_filter", {Sql("l"), Text("x -> getenv('HOME')")}, "\"getenv\" is neither"},
	    {"list_filter", {Sql("l"), Text("x -> x); DROP TABLE t; --")}, "brackets do not balance"},
	    {"list_filter", {Sql("l"), Text("x -> x > 1 -- c")}, "comments"},
	    {"list_filter", {Sql("l"), Text("x > 1")}, "\"->\""},
	    {"list_filter", {Sql("l"), Text("x -> 'open")}, "not closed"},
	    {"list_filter", {Sql("l"), Text("x -> x; 1")}, "';' is not allowed"},
	    {"list_transform", {Sql("l"), Text("(x, vesk_clear_catalog) -> vesk_clear_catalog()")},
	     "\"vesk_clear_catalog(\" would call a function"},
	    {"list_transform", {Sql("l"), Text("lambda x, current_setting: current_setting ('home_directory')")},
	     "\"current_setting(\" would call a function"},
	    {"list_reduce", {Sql("l"), Text("(acc, nextval) -> acc + nextval('s')")}, "\"nextval(\" would call"},
	    {"list_filter", {Sql("l"), Text("x -> x.lower() = 'a'")}, "\"lower(\" would call a function"},
	    {"list_filter", {Sql("l"), Text("x -> like(x, 'a')")}, "\"like(\" would call a function"},
	    {"list_filter", {Sql("l"), Text("x -> x IS(NULL)")}, "\"IS(\" would call a function"},
	    {"regexp_split_to_array", {Sql("s"), Text("a(b)")}, "non-capturing one, (?:...)"},
	    {"regexp_split_to_array", {Sql("s"), Text("[x](?P<n>b)")}, "cannot use a capturing group"},
	    {"regexp_split_to_array", {Sql("s"), Text("(")}, "cannot use a capturing group"},
	    {"strftime", {Sql("t"), Text("%Y %s")}, "cannot write %s"},
	    {"regex_findall", {Sql("s"), Text("(a)(b)")}, "two or more capturing groups"},
	    {"regex_findall", {Sql("s"), Text("(?P<x>a)[(](b)")}, "two or more capturing groups"},
	};
	for (const auto &test : cases) {
		std::string message = ErrorOf(test.name, test.arguments);
		if (message.find(test.message_part) == std::string::npos) {
			std::cerr << test.name << ": got \"" << message << "\"\n";
		}
		// A call that renders without error yields an empty message, which contains none of the
		// expected parts, so a missing refusal fails here.
		CHECK(message.find(test.message_part) != std::string::npos);
		CHECK(message.rfind("The library function " + test.name, 0) == 0);
	}
}

TEST(SplitTakesPatternsWithoutCapturingGroups) {
	// These hold brackets that open no capturing group: escaped, inside a character class (where a
	// leading ] is an ordinary member), or starting a (? form that does not capture.
	for (const std::string pattern : {"a(?:b)", "\\(b\\)", "[(]b[)]", "[]()]", "[[:alpha:](]", "(?i)a", "(?P=x"}) {
		CHECK_EQ(ErrorOf("regexp_split_to_array", {Sql("s"), Text(pattern)}), std::string());
	}
}

TEST(RegexPatternsKeepPythonsMeaningOrSayWhy) {
	// Group 1 is the text skipped before a match. For a(b) the wrapper does not capture, so group
	// 2 is b; for ab, which has no group, the wrapper captures and group 2 is the whole match.
	CHECK(Render("regex_findall", {Sql("s"), Text("a(b)")}).find("'(?s)(.*?)(?:' || 'a(b)' || ')', 2)") !=
	      std::string::npos);
	CHECK(Render("regex_findall", {Sql("s"), Text("ab")}).find("'(?s)(.*?)(' || 'ab' || ')', 2)") != std::string::npos);
	// Render returns normally here: the refusal is text inside the SQL, not a LibraryCallError.
	// Within a character class \b means backspace, hence \x08 in the checks that follow.
	CHECK(Render("regex_search", {Sql("s"), Text("\\bab")}).find("cannot use \\b or \\B") != std::string::npos);
	CHECK(Render("regex_search", {Sql("s"), Text("[\\b]ab")}).find("cannot use \\b") == std::string::npos);
	CHECK(Render("regex_search", {Sql("s"), Text("[\\b]")}).find("[\\x08]") != std::string::npos);
	// The non-word characters are written as ranges: \x00-/ ends just before 0, and :-@ fills the
	// gap between 9 and A.
	CHECK(Render("regex_search", {Sql("s"), Text("[^\\W\\d_]")}).find("\\x00-/:-@") != std::string::npos);
	// The pattern is no constant, so its groups cannot be counted while rendering and the refusal
	// is again carried in the SQL.
	CHECK(Render("regex_findall", {Sql("s"), Sql("p")}).find("cannot use a capturing group in a pattern that") !=
	      std::string::npos);
}

TEST(StrftimeWritesPythonsDirectivesAroundDuckDBs) {
	// The format is cut at %z: the pieces around it go to DuckDB's strftime and the offset is
	// written separately. In %%z the percent is escaped, so that z stays literal.
	const std::string sql = Render("strftime", {Sql("t"), Text("%Y-%m-%d %z %%z")});
	CHECK(sql.find("strftime((t), '%Y-%m-%d ')") != std::string::npos);
	CHECK(sql.find("'+0000'") != std::string::npos);
	CHECK(sql.find("strftime((t), ' %%z')") != std::string::npos);
	CHECK_EQ(Render("strftime", {Sql("t"), Sql("f")}), std::string("strftime(t, f)"));
	CHECK_EQ(Render("strptime", {Sql("s"), Text("%Y")}), std::string("strptime((s), '%Y')"));
	CHECK(Render("strptime", {Sql("s"), Text("%Y %z")}).find("try_strptime((s), '%Y Z')") != std::string::npos);
	CHECK(Render("strptime", {Sql("s"), Text("%Y %%z")}).find("try_strptime") == std::string::npos);
}

TEST(NarrowsWholeNumberArgumentsThatDuckDBTakesAsInteger) {
	// A constant stays as written; any other value is cast when it is of an integer type, and refused otherwise.
	CHECK_EQ(Render("round", {Sql("x"), Number("2")}), "round((x), 2)");
	// The lowest 32-bit value is still accepted as a constant, sign included.
	CHECK_EQ(Render("chr", {Number("-2147483648")}), "chr(-2147483648)");
	// The type of k is unknown while rendering, so the SQL tests it with typeof when the query
	// runs and either casts or raises the error.
	std::string member = Render("lpad", {Sql("s"), Sql("k"), Text(" ")});
	CHECK(member.rfind("lpad(s, (CASE WHEN regexp_full_match(typeof((k)), ", 0) == 0);
	CHECK(member.find("THEN CAST((k) AS INTEGER) ELSE error(") != std::string::npos);
	CHECK(member.find("'The library function lpad takes a whole number as its argument 2") != std::string::npos);
	// A group number must be there when DuckDB binds the query: a constant, or a bound parameter.
	CHECK_EQ(Render("regexp_extract", {Sql("s"), Text("(a)"), Number("1")}), "regexp_extract(s, '(a)', 1)");
	// The placeholder of a bound parameter passes although it is a text and no number, whereas the
	// plain expression k is refused in the cases above.
	CHECK_EQ(Render("regexp_extract", {Sql("s"), Text("(a)"), Text("__VESK_PARAM_g__")}),
	         "regexp_extract(s, '(a)', '__VESK_PARAM_g__')");
}

TEST(IntervalsTakeWholeCountsAndFractions) {
	CHECK_EQ(Render("days", {Number("30")}), "to_days(30)");
	CHECK_EQ(Render("months", {Number("-2")}), "to_months(-2)");
	// For an expression both branches are written and the value picks one. A fraction counts a
	// month as 30 days, so 1.5 months is 45 days before normalizing.
	std::string fraction = Render("months", {Sql("n")});
	CHECK(fraction.find("THEN to_months(CAST((n) AS BIGINT))") != std::string::npos);
	CHECK(fraction.find("THEN normalized_interval(INTERVAL 30 DAY * CAST((n) AS DOUBLE))") != std::string::npos);
	// A fraction of a microsecond cannot be represented, so the SQL carries a message and no
	// interval arithmetic.
	std::string micros = Render("microseconds", {Number("1.5")});
	CHECK(micros.find("holds no finer step") != std::string::npos);
	CHECK(micros.find("INTERVAL") == std::string::npos);
}

int main() {
	return vesk::testing::RunAll();
}
