// The linearizer over a fake data road: which queries it asks for, how their rows become columns and
// rows, and the problem texts and model faults it refuses.
#include "ast/ast.hpp"
#include "catalog/catalog.hpp"
#include "solver/key_index.hpp"
#include "solver/linearizer.hpp"
#include "test_harness.hpp"

#include <cmath>
#include <map>
#include <string>

using namespace vesk::solver;

namespace {

void RegisterItem(vesk::catalog::SemanticCatalog &catalog) {
	catalog.RegisterConcept("Item", "item", "id", "");
	catalog.RegisterProperty("Item", "qty", "qty");
	catalog.RegisterProperty("Item", "w", "w");
}

using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// `rows` as text columns, the way a result whose every column is VARCHAR arrives.
vesk::ResultColumns TextColumns(const TextRows &rows) {
	vesk::ResultColumns out;
	const size_t width = rows.empty() ? 0 : rows.front().size();
	out.numeric.assign(width, false);
	out.texts.resize(width);
	out.numbers.resize(width);
	for (const auto &row : rows) {
		for (size_t column = 0; column < width; column++) {
			out.texts[column].push_back(row[column]);
		}
	}
	out.rows = rows.size();
	return out;
}

// Answers each query by the first registered fragment its SQL contains; records every SQL. A statement
// that reads several terms at once (their queries joined by UNION ALL, each tagged with its place) gets
// each part's rows, tagged; a constraint's row keys read with them are tagged -1.
struct FakeData {
	std::vector<std::pair<std::string, TextRows>> answers;
	std::vector<std::string> asked;

	TextRows Answer(const std::string &sql) const {
		for (const auto &[fragment, rows] : answers) {
			if (sql.find(fragment) != std::string::npos) {
				return rows;
			}
		}
		return {};
	}

	DataAccess Access() {
		DataAccess data;
		data.compile = [](const std::string &ast) { return ast; };
		data.query = [this](const std::string &sql) {
			asked.push_back(sql);
			if (sql.rfind("SELECT CAST(0 AS DOUBLE), ", 0) != 0) {
				return TextColumns(Answer(sql));
			}
			TextRows tagged;
			size_t start = 0;
			for (int part = 0; start != std::string::npos; part++) {
				size_t end = sql.find(" UNION ALL ", start);
				const std::string text = sql.substr(start, end == std::string::npos ? end : end - start);
				for (auto row : Answer(text)) {
					if (text.rfind("SELECT CAST(-1 AS DOUBLE), ", 0) == 0) {
						// The constraint's row keys, read with its terms: one key per row.
						tagged.push_back({"-1", row[0], "", "", std::nullopt});
						continue;
					}
					row.insert(row.begin(), std::to_string(part));
					tagged.push_back(std::move(row));
				}
				start = end == std::string::npos ? end : end + 11;
			}
			return TextColumns(tagged);
		};
		return data;
	}
};

const std::string kVariable = "[6,Variable_1,int,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]";
const std::string kReferences = "[12,,,[0,item,Item]]";

std::string Problem(const std::string &constraints, const std::string &objective = "") {
	return "[18,,,[19,,," + kVariable + "][20,,," + constraints + "][21,,," + objective + "]" + kReferences + "]";
}

LinearizedProblem Run(const std::string &text, FakeData &data) {
	vesk::catalog::SemanticCatalog catalog;
	RegisterItem(catalog);
	auto root = vesk::ast::ParseAst(text);
	return Linearize(*root, catalog, data.Access());
}

FakeData ItemData() {
	FakeData data;
	// Variable instances: key, lower, upper (NULL = unbounded).
	data.answers.push_back({"[10,,,[1,id,item][5,,0][5,,null]]", {{"1", "0", std::nullopt}, {"2", "0", std::nullopt}}});
	// Term of w * qty: row key '', variable key, second variable key (none), coefficient.
	data.answers.push_back({"[1,w,item]", {{"", "1", "", "2"}, {"", "2", "", "3"}}});
	// Term of qty alone.
	data.answers.push_back({"[10,,,[1,id,item][5,,1]]", {{"", "1", "", "1"}, {"", "2", "", "1"}}});
	// Term of qty * qty (objectives only): both variable keys.
	data.answers.push_back({"[10,,,[1,id,item][1,id,item][5,,1]]", {{"", "1", "1", "1"}, {"", "2", "2", "1"}}});
	return data;
}

} // namespace

TEST(ASumOfDataTimesVariableBecomesOneRow) {
	FakeData data = ItemData();
	// sum(item.w * item.qty) <= 10 ; minimize sum(item.qty) + 4
	auto result = Run(Problem("[6,cap,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,w,item][1,qty,item]]][5,,10]][12,,,]]",
	                          "[6,minimize,,[2,%2B,,[6,sum,,[1,qty,item]][5,,4]]]"),
	                  data);
	const auto &model = result.model;
	CHECK_EQ(model.columns.size(), 2u);
	CHECK_EQ(model.columns[1].key, std::string("2"));
	CHECK(model.columns[0].kind == VariableKind::INTEGER);
	CHECK(model.columns[0].lower == 0 && std::isinf(model.columns[0].upper));
	CHECK_EQ(model.constraints.size(), 1u);
	const auto &row = model.constraints[0].rows.at(0);
	CHECK(row.comparison == Comparison::LESS_EQUAL);
	CHECK_EQ(row.expression.constant, -10.0);
	CHECK_EQ(row.expression.terms.size(), 2u);
	CHECK(row.expression.terms[0] == std::make_pair(0, 2.0) && row.expression.terms[1] == std::make_pair(1, 3.0));
	CHECK(model.objective && !model.objective->maximize);
	CHECK_EQ(model.objective->linear.constant, 4.0);
	CHECK_EQ(model.objective->linear.terms.size(), 2u);
	// One query per variable and one per constraint and objective: no query per instance.
	CHECK_EQ(data.asked.size(), 3u);
}

TEST(TheTermsOfAConstraintAreReadInOneStatement) {
	FakeData data = ItemData();
	// sum(item.w * item.qty) + sum(item.qty) <= 10: two terms over the same variable, added per column.
	auto result = Run(Problem("[6,cap,,[2,%3C%3D,,[2,%2B,,[6,sum,,[2,%2A,,[1,w,item][1,qty,item]]][6,sum,,[1,qty,"
	                          "item]]][5,,10]][12,,,]]"),
	                  data);
	const auto &row = result.model.constraints.at(0).rows.at(0);
	CHECK_EQ(row.expression.terms.size(), 2u);
	CHECK(row.expression.terms[0] == std::make_pair(0, 3.0) && row.expression.terms[1] == std::make_pair(1, 4.0));
	CHECK_EQ(row.expression.constant, -10.0);
	CHECK_EQ(data.asked.size(), 2u);
	CHECK(data.asked[1].find(" UNION ALL ") != std::string::npos);
}

TEST(AProductOfVariablesInTheObjectiveIsAQuadraticTerm) {
	FakeData data = ItemData();
	auto result = Run(Problem("", "[6,minimize,,[6,sum,,[2,%2A,,[1,qty,item][1,qty,item]]]]"), data);
	const auto &objective = *result.model.objective;
	CHECK_EQ(objective.quadratic.size(), 2u);
	CHECK(objective.quadratic[0].column_a == 0 && objective.quadratic[0].column_b == 0);
	CHECK_EQ(objective.quadratic[1].coefficient, 1.0);
	CHECK(objective.linear.terms.empty());
}

TEST(RefusalsNameTheConstraintAndTheTerm) {
	struct Case {
		std::string text;
		const char *fragment;
	};
	std::vector<Case> cases = {
	    {Problem("[6,sq,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,qty,item][1,qty,item]]][5,,1]][12,,,]]"),
	     "Constraint 'sq': the term *(...) multiplies two decision variables"},
	    {Problem("[6,dv,,[2,%3C%3D,,[6,sum,,[2,%2F,,[1,w,item][1,qty,item]]][5,,1]][12,,,]]"),
	     "Constraint 'dv': a decision variable stands in the divisor of item.qty"},
	    {Problem("[6,mx,,[2,%3C%3D,,[6,max,,[1,qty,item]][5,,1]][12,,,]]"),
	     "Constraint 'mx': a decision variable stands inside max(...)"},
	    {Problem("[6,nc,,[2,%2B,,[1,qty,item][5,,1]][12,,,]]"), "Constraint 'nc': its expression must compare"},
	    {Problem("[6,al,,[2,%3C%3D,,[6,sum,,[1,qty,other]][5,,1]][12,,,]]"),
	     "Constraint 'al': the term other.qty reads the alias 'other', which is not among"},
	    {Problem("[6,so,,[6,sos1,,[1,w,item]][12,,,]]"), "Constraint 'so': sos1(...) takes one decision variable"},
	    {Problem("", "[6,minimize,,[6,sum,,[1,qty,item]]][6,maximize,,[6,sum,,[1,qty,item]]]"),
	     "at most one objective"},
	    {"[18,,,[19,,,[6,Variable_1,real,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]][20,,,][21,,,]" + kReferences +
	         "]",
	     "Variable 'Variable_1': unknown kind 'real'"},
	    {"[18,,,[19,,,][20,,,][21,,,]]", "must be one problem node"},
	    {"[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]", "must be one problem node"},
	};
	for (const auto &test_case : cases) {
		FakeData data = ItemData();
		std::cout << "  case: " << test_case.fragment << "\n";
		CHECK_THROWS_WITH(Run(test_case.text, data), ModelError, test_case.fragment);
	}
}

TEST(MalformedProblemTextIsRefusedByTheParser) {
	for (const char *text : {"[18,,,[19,,,]", "[18,,,[22,,,]]", "[18,,,[19,,,]]]", "[18,,%ZZ]", ""}) {
		FakeData data = ItemData();
		CHECK_THROWS_WITH(Run(text, data), vesk::ast::ParseError, "");
	}
}

TEST(ReadsThroughASubtypeAndThroughABridgeCallAreTheVariable) {
	vesk::catalog::SemanticCatalog catalog;
	RegisterItem(catalog);
	catalog.RegisterConcept("Special", "special", "id", "Item");
	catalog.RegisterProperty("Special", "qty", "qty");
	catalog.RegisterConcept("Worker", "worker", "id", "");
	catalog.RegisterConcept("Task", "task", "id", "");
	catalog.RegisterRelationship("Worker", "share", "Task", "JT:ledger:worker_id:task_id#share");
	catalog.RegisterConcept("Variable_2_domain", "ledger", "worker_id,task_id", "");
	catalog.RegisterProperty("Variable_2_domain", "value", "share");
	FakeData data;
	data.answers.push_back({"[10,,,[1,id,item][5,,0][5,,null]]", {{"1", "0", std::nullopt}, {"2", "0", std::nullopt}}});
	data.answers.push_back({"[10,,,[1,worker_id,ledger][1,task_id,ledger][5,,null][5,,null]]",
	                        {{"1_1", std::nullopt, std::nullopt}, {"1_2", std::nullopt, std::nullopt}}});
	data.answers.push_back({"[10,,,[1,id,special][5,,1]]", {{"", "2", "", "1"}}});
	data.answers.push_back({"[10,,,[1,id,worker][1,id,task][5,,1]]", {{"", "1_1", "", "1"}, {"", "1_2", "", "1"}}});
	const std::string text =
	    "[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]"
	    "[6,Variable_2,bin,[5,,NULL][5,,NULL][0,Variable_2_domain,Concept][1,value,Variable_2_domain]]]"
	    "[20,,,[6,sub,,[2,%3C%3D,,[6,sum,,[1,qty,special]][5,,1]][12,,,]]"
	    "[6,bridge,,[2,%3D,,[6,sum,,[0,v,Primitive][11,,,[27,share,worker,[5,,task][0,v,Primitive]]]][5,,1]][12,,,]]]"
	    "[21,,,][12,,,[0,item,Item][0,special,Special][0,ledger,Variable_2_domain][0,worker,Worker][0,task,Task]]]";
	auto root = vesk::ast::ParseAst(text);
	auto result = Linearize(*root, catalog, data.Access());
	const auto &model = result.model;
	CHECK_EQ(model.columns.size(), 4u);
	CHECK_EQ(model.columns[3].key, std::string("1_2"));
	CHECK_EQ(model.constraints.size(), 2u);
	// The subtype's read is the base variable's instance 2.
	const auto &sub = model.constraints[0].rows.at(0).expression;
	CHECK_EQ(sub.terms.size(), 1u);
	CHECK(sub.terms[0] == std::make_pair(1, 1.0));
	// The bridge call's value is the domain variable, keyed by the two ends' identities.
	const auto &bridge = model.constraints[1].rows.at(0).expression;
	CHECK_EQ(bridge.terms.size(), 2u);
	CHECK(bridge.terms[0] == std::make_pair(2, 1.0) && bridge.terms[1] == std::make_pair(3, 1.0));
	bool composite_key_asked = false;
	for (const auto &sql : data.asked) {
		composite_key_asked = composite_key_asked || (sql.find("[1,id,worker][1,id,task]") != std::string::npos &&
		                                              sql.find("CONCAT_WS('_'") != std::string::npos);
	}
	CHECK(composite_key_asked);
	// A bridge that stores hierarchy-qualified keys holds other key texts than the domain's: refused.
	catalog.RegisterRelationship("Worker", "share", "Task", "JT:ledger:worker_id:task_id#share@qq");
	FakeData again = data;
	CHECK_THROWS_WITH(Linearize(*root, catalog, again.Access()), ModelError,
	                  "Constraint 'bridge': the bridge member worker.share stores qualified keys");
}

TEST(AReferenceReachedThroughAPathJoinsAlongIt) {
	// c ranges over the items some order's buyer member reaches: every query that reads c brings in o, the
	// constraint's rows are c's distinct instances and the objective's sum reads a row per order.
	vesk::catalog::SemanticCatalog catalog;
	RegisterItem(catalog);
	catalog.RegisterConcept("Order", "order", "id", "");
	catalog.RegisterRelationship("Order", "buyer", "Item", "FK:buyer_id");
	const std::string references = "[12,,,[0,item,Item][0,c,Item[1,buyer,o]][0,o,Order]]";
	auto problem = [&](const std::string &constraints, const std::string &objective, const std::string &scan = "") {
		std::string refs = references;
		if (!scan.empty()) {
			refs = "[12,,,[0,item,Item]" + scan + "[0,o,Order]]";
		}
		return "[18,,,[19,,," + kVariable + "][20,,," + constraints + "][21,,," + objective + "]" + refs + "]";
	};
	FakeData data = ItemData();
	// The constraint's rows (item 1, reached by two orders), its two terms per row, the objective's sum.
	data.answers.insert(data.answers.begin(), {"[10,,,[1,id,c]]", {{"1"}}});
	data.answers.insert(data.answers.begin(), {"[10,,,[1,id,c][1,id,c][5,,1]]", {{"1", "1", "", "1"}}});
	data.answers.insert(data.answers.begin(), {"[10,,,[1,id,c][1,w,c]]", {{"1", "", "", "-3"}}});
	data.answers.insert(data.answers.begin(), {"[10,,,[1,id,c][5,,1]]", {{"", "1", "", "1"}, {"", "1", "", "1"}}});
	auto parsed = vesk::ast::ParseAst(problem("[6,cap,,[2,%3C%3D,,[1,qty,c][1,w,c]][12,,,]]",
	                                          "[6,maximize,,[6,sum,,[1,qty,c]]]"));
	auto result = Linearize(*parsed, catalog, data.Access());
	bool row_query_joins = false;
	bool sum_query_joins = false;
	for (const auto &sql : data.asked) {
		const bool joins = sql.find("[0,c,Item[1,buyer,o]][0,o,Order]") != std::string::npos;
		const bool distinct = sql.find("SELECT DISTINCT") != std::string::npos;
		row_query_joins = row_query_joins || (joins && distinct && sql.find("[1,w,c]") != std::string::npos);
		sum_query_joins = sum_query_joins || (joins && !distinct && sql.find("[1,w,c]") == std::string::npos);
	}
	CHECK(row_query_joins);
	CHECK(sum_query_joins);
	// The order's alias is a path source, not a key of the constraint's rows: one row, qty - 3 <= 0.
	const auto &rows = result.model.constraints.at(0).rows;
	CHECK_EQ(rows.size(), 1u);
	CHECK(rows.at(0).expression.terms.size() == 1u && rows.at(0).expression.terms[0] == std::make_pair(0, 1.0));
	CHECK_EQ(rows.at(0).expression.constant, -3.0);
	// Two orders reach item 1: its term counts twice in the sum.
	CHECK_EQ(result.model.objective->linear.terms.size(), 1u);
	CHECK(result.model.objective->linear.terms[0] == std::make_pair(0, 2.0));

	struct Case {
		std::string scan;
		const char *fragment;
	};
	for (const Case &test_case : std::vector<Case> {
	         {"[0,c,Item[1,buyer,o][5,optional,true]]", "the reference 'c' reached through o.buyer is optional"},
	         {"[0,c,Item[1,seller,o]]", "follows 'seller', which is not a relationship of Order registered"},
	         {"[0,c,Item[1,buyer,p]]", "starts at the alias 'p', which is not among the problem's concept"}}) {
		FakeData refused = ItemData();
		auto text = vesk::ast::ParseAst(problem("[6,cap,,[2,%3C%3D,,[1,qty,c][1,w,c]][12,,,]]", "", test_case.scan));
		std::cout << "  case: " << test_case.fragment << "\n";
		CHECK_THROWS_WITH(Linearize(*text, catalog, refused.Access()), ModelError, test_case.fragment);
	}
}

TEST(ABoundWithTwoValuesForOneInstanceIsRefused) {
	// Variable_1 <= item.w, read on two rows for instance 1 (as a join along a path would repeat it).
	FakeData data;
	data.answers.push_back({"[10,,,[1,id,item][5,,0][1,w,item]]", {{"1", "5", std::nullopt}, {"1", "0.5", std::nullopt}}});
	auto root = vesk::ast::ParseAst("[18,,,[19,,,[6,Variable_1,cont,[5,,0][1,w,item][0,Item,Concept][1,qty,Item]]][20,,,]"
	                                "[21,,,]" + kReferences + "]");
	vesk::catalog::SemanticCatalog catalog;
	RegisterItem(catalog);
	CHECK_THROWS_WITH(Linearize(*root, catalog, data.Access()), ModelError,
	                  "Variable 'Variable_1': the upper bound of instance 1 reads 5 on one row and 0.5 on another");
}

TEST(KeysThatReadAlikeAsNumbersStayApart) {
	// Integer texts, texts that parse to the same number, and texts beyond the array part: each its own
	// instance, each found again by its exact text only, against a plain map of texts.
	const std::vector<std::string> keys = {"0",   "1",   "007", "7",   "+7",        "-7",          "-0",
	                                       "1_2", "12",  "70000000", "999999999999", "9999999999999", "",
	                                       " 5",  "5",   "1e3", "1000", "00",       "65535",       "65536"};
	KeyIndex index;
	index.reserve(4);
	std::map<std::string, int> oracle;
	for (size_t i = 0; i < keys.size(); i++) {
		auto [column, added] = index.emplace(keys[i], static_cast<int>(i));
		CHECK(added);
		CHECK_EQ(column, static_cast<int>(i));
		oracle[keys[i]] = static_cast<int>(i);
	}
	// A repeated key keeps its first column.
	for (size_t i = 0; i < keys.size(); i++) {
		auto [column, added] = index.emplace(keys[i], 100 + static_cast<int>(i));
		CHECK(!added);
		CHECK_EQ(column, static_cast<int>(i));
	}
	for (const auto &probe : {"0", "7", "007", "+7", "-0", "00", "12", "2", "70000000", "65536", "65537", "x",
	                          "999999999999", "1000", "1e3", "5", " 5", "5 ", "", "1_2", "2_1"}) {
		auto expected = oracle.find(probe);
		CHECK_EQ(index.find(probe), expected == oracle.end() ? -1 : expected->second);
	}
	CHECK_EQ(index.Entries().size(), keys.size());
	for (size_t i = 0; i < keys.size(); i++) {
		CHECK_EQ(index.Entries()[i].first, keys[i]);
	}
}

TEST(AnExistenceTestsOwnEntityIsNoAliasOfTheRow) {
	// qty <= 1 where some existing tag the item links has tid >= 1: the rows are the items' (t is the test's own,
	// bound in the test), and every query reading the filter scans t for the query compiler to bind there.
	vesk::catalog::SemanticCatalog catalog;
	RegisterItem(catalog);
	catalog.RegisterConcept("Tag", "tag", "tid", "");
	const std::string test = "[2,%21%3D,,[6,count,,[0,t,Tag][11,,,[14,tags,item,[5,,t]][2,%3E%3D,,[0,t,Tag][5,,1]]]][5,,0]]";
	const std::string text = "[18,,,[19,,," + kVariable + "][20,,,[6,cap,,[2,%3C%3D,,[1,qty,item][5,,1]][11,,," + test +
	                         "][12,,,]]][21,,,][12,,,[0,item,Item][0,t,Tag]]]";
	FakeData data = ItemData();
	data.answers.insert(data.answers.begin(), {"[10,,,[1,id,item]][11,,,", {{"1"}}});
	data.answers.insert(data.answers.begin(), {"[10,,,[1,id,item][1,id,item][5,,1]][11,,,", {{"1", "1", "", "1"}}});
	auto result = Linearize(*vesk::ast::ParseAst(text), catalog, data.Access());
	bool scans_the_test = false;
	for (const auto &sql : data.asked) {
		CHECK(sql.find("[1,tid,t]") == std::string::npos);
		scans_the_test = scans_the_test || sql.find(test + "][12,,,][13,,,[0,item,Item][0,t,Tag]]") != std::string::npos;
	}
	CHECK(scans_the_test);
	CHECK_EQ(result.model.constraints.size(), 1u);
	CHECK_EQ(result.model.constraints.at(0).key, std::string("1"));
}

int main() {
	return vesk::testing::RunAll();
}
