// The engine's rule AST parser, rule dependencies, stratifier and evaluation plan, on small programs
// whose answers are worked out by hand, and the refusals of malformed rules and unstratifiable programs.
#include "datalog/evaluation_plan.hpp"
#include "datalog/rule_sql.hpp"
#include "test_harness.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

using vesk::datalog::DatalogRule;
using vesk::datalog::DependenciesOf;
using vesk::datalog::ParseRule;
using vesk::datalog::ReadKind;
using vesk::datalog::RuleError;

namespace {

// The last bracket closes the QUERY node opened in Rule, so text placed after this string becomes
// a child of the rule and not of the query. The string constants below are built from this one,
// and objects in one source file are initialised in order of definition, so it has to stay above
// them.
const std::string kScans = "[13,,,[0,Node_1,Node][0,Node_2,Node][0,Node_3,Node]][15,,,]]";
// Values are combined with + (%2B) along a derivation and with MIN between derivations. Infinity
// is the zero because MIN with it changes nothing: min(5, Infinity) is 5.
const std::string kTropical =
    "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]";

std::string Rule(const std::string &name, const std::string &head, const std::string &filters,
                 const std::string &semiring = "") {
	// The rule holds the head, then the query, then the optional semiring. The name is written
	// into the RULE node, and ParseRule compares it with the name it is given, so both must match.
	return "[22," + name + ",," + head + "[9,,,[10,,,][11,,," + filters + "][12,,,]" + kScans + semiring + "]";
}

std::string Link(const char *relationship, const char *from, const char *to) {
	// The first end is a bare alias field, while the second is wrapped in a constant node, as in
	// the links of the compiler tests.
	return std::string("[14,") + relationship + "," + from + ",[5,," + to + "]]";
}

const std::string kBase = Rule("rule_1", Link("reaches", "Node_1", "Node_2"), Link("links_to", "Node_1", "Node_2"));
// Together with kBase this defines the transitive closure: reaches(1, 3) holds if reaches(1, 2)
// and links_to(2, 3) hold. Links a to b and b to c therefore give reaches(a, c) as well. The rule
// reads the relation it writes, which makes it recursive.
const std::string kStep = Rule("rule_2", Link("reaches", "Node_1", "Node_3"),
                               Link("reaches", "Node_1", "Node_2") + Link("links_to", "Node_2", "Node_3"));
// misses holds where reaches does not, so it can be evaluated only once reaches is complete.
const std::string kMisses =
    Rule("rule_3", Link("misses", "Node_1", "Node_2"), "[6,NOT,," + Link("reaches", "Node_1", "Node_2") + "]");

std::vector<vesk::datalog::RuleDependencies>
Dependencies(const std::vector<std::pair<std::string, std::string>> &rules) {
	// The result keeps the order of the input rules, so a test can pass rules in an awkward order
	// on purpose.
	std::vector<vesk::datalog::RuleDependencies> out;
	for (const auto &[name, text] : rules) {
		out.push_back(DependenciesOf(ParseRule(name, text)));
	}
	return out;
}

} // namespace

TEST(ARuleParsesIntoHeadsBodyAndSemiringWithItsZeroAsAValue) {
	auto plain = ParseRule("rule_1", kBase);
	CHECK_EQ(plain.heads.size(), 1u);
	CHECK(plain.body->code == vesk::ast::NodeCode::Query);
	CHECK(!plain.semiring.has_value());
	// Decoded, this head says that dist of Node_2 is the minimum of dist of Node_1 plus w of
	// Node_2.
	const std::string head = "[2,%3D,,[1,dist,Node_2][6,min,,[2,%2B,,[1,dist,Node_1][1,w,Node_2]]]]";
	auto valued = ParseRule("rule_9", Rule("rule_9", head, Link("links_to", "Node_1", "Node_2"), kTropical));
	CHECK(valued.semiring.has_value());
	CHECK_EQ(valued.semiring->add_op, std::string("MIN"));
	CHECK_EQ(valued.semiring->mult_op, std::string("+"));
	// The zero is parsed into a value and rendered again, so the SQL is a CAST rather than a copy
	// of the :: text in the rule.
	CHECK_EQ(valued.semiring->zero->Sql(), std::string("CAST('Infinity' AS DOUBLE)"));
	// The fallback -1 differs from the expected 1, so a missing p_stable shows up as a failed
	// comparison instead of an exception.
	CHECK_EQ(valued.semiring->p_stable.value_or(-1), 1);
	CHECK_EQ(valued.semiring->FoldAggregate(), std::string("MIN"));
	// The spelling decides the type: 0 stays a plain integer, while 0.0 becomes a DOUBLE through a
	// cast. These semirings leave p_stable empty, which must be read as absent and not as 0.
	const std::vector<std::pair<std::string, std::string>> zeros {
	    {"0", "0"}, {"0.0", "CAST(0.0 AS DOUBLE)"}, {"FALSE", "FALSE"}, {"%27-Infinity%27%3A%3ADOUBLE", "CAST('-Infinity' AS DOUBLE)"}};
	for (const auto &[zero, sql] : zeros) {
		std::string semiring = "[24,s,SUM,[6,%2A,weight][5,zero_literal," + zero + "][5,p_stable,][5,absorptive,0]]";
		auto parsed = ParseRule("rule_9", Rule("rule_9", head, "", semiring));
		CHECK_EQ(parsed.semiring->zero->Sql(), sql);
		CHECK(!parsed.semiring->p_stable.has_value());
	}
}

TEST(MalformedRulesAreRefusedWithASentenceNamingTheNode) {
	// kScans closes this query, so each case below adds just the rule's own closing bracket after
	// it.
	const std::string body = "[9,,,[10,,,][11,,,][12,,,]" + kScans;
	// Each case is parsed under the name rule_1, which is why the node named rule_7 is refused.
	// Offset 12 is the length of \"[22,rule_1,,\", the text before the first child. A zero is
	// accepted only in a recognised literal form: inf is refused, although the quoted and cast
	// Infinity of kTropical is accepted.
	const std::vector<std::pair<std::string, std::string>> cases {
	    {"[22,rule_1,,", "does not parse"},
	    {"[9,,,[10,,,]]", "where a rule is a RULE node (code 22)"},
	    {"[22,rule_7,," + Link("r", "Node_1", "Node_2") + body + "]", "its RULE node is named 'rule_7'"},
	    {"[22,rule_1,," + body + "]", "has no head node before the body"},
	    {"[22,rule_1,," + Link("r", "Node_1", "Node_2") + "]", "has no body QUERY node"},
	    {"[22,rule_1,,[5,,1]" + body + "]", "CONSTANT node (code 5) at offset 12"},
	    {"[22,rule_1,,[2,%3E,,[1,a,Node_1][5,,1]]" + body + "]", "is not a member set"},
	    {"[22,rule_1,," + Link("r", "Node_1", "Node_2") + body + "[5,,1]]", "where only a SEMIRING node"},
	    {"[22,rule_1,," + Link("r", "Node_1", "Node_2") + body +
	         "[24,x,DROP,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]]",
	     "adds with 'DROP'"},
	    {"[22,rule_1,," + Link("r", "Node_1", "Node_2") + body +
	         "[24,x,MIN,[6,%2A,weight][5,zero_literal,1%29%3B%20DROP%20TABLE%20t%3B][5,p_stable,][5,absorptive,0]]]",
	     "zero_literal of its semiring node is '1); DROP TABLE t;'"},
	    {"[22,rule_1,," + Link("r", "Node_1", "Node_2") + body +
	         "[24,x,MIN,[6,%2A,weight][5,zero_literal,inf][5,p_stable,][5,absorptive,0]]]",
	     "zero_literal of its semiring node is 'inf'"},
	    {"[22,rule_1,," + Link("r", "Node_1", "Node_2") + body + "[24,x,MIN,[6,%2A,weight]]]", "has 1 children"},
	    {"[22,rule_1,," + Link("r", "Node_1", "Node_2") + body +
	         "[24,x,MIN,[6,%2A,weight][5,zero_literal,0][5,p_stable,x][5,absorptive,0]]]",
	     "p_stable of its semiring node is 'x'"},
	};
	for (const auto &[text, fragment] : cases) {
		// The fixed opening names the rule for the reader, and the fragment names the node at
		// fault; the text is parsed twice because each check looks for one string.
		CHECK_THROWS_WITH(ParseRule("rule_1", text), RuleError, "Datalog rule 'rule_1' is malformed: ");
		CHECK_THROWS_WITH(ParseRule("rule_1", text), RuleError, fragment);
	}
}

TEST(DependenciesNameWritesAndReadsWithTheirKind) {
	auto step = DependenciesOf(ParseRule("rule_2", kStep));
	CHECK_EQ(step.writes.size(), 1u);
	// A relation is named by the concept its alias scans and the member, not by the alias. Node_1
	// and Node_2 therefore give the same Node.reaches, which is how a rule is seen to read what it
	// writes.
	CHECK_EQ(step.writes[0], std::string("Node.reaches"));
	CHECK_EQ(step.reads.size(), 2u);
	CHECK_EQ(step.reads[0].relation, std::string("Node.reaches"));
	CHECK_EQ(step.reads[1].relation, std::string("Node.links_to"));
	auto misses = DependenciesOf(ParseRule("rule_3", kMisses));
	// The link itself is written as usual; the NOT around it makes the read negated.
	CHECK(misses.reads[0].kind == ReadKind::Negated);
	const std::string head = "[2,%3D,,[1,dist,Node_2][6,min,,[2,%2B,,[1,dist,Node_1][1,w,Node_2]]]]";
	auto valued = DependenciesOf(ParseRule("rule_4", Rule("rule_4", head, Link("links_to", "Node_1", "Node_2"))));
	CHECK_EQ(valued.writes[0], std::string("Node.dist"));
	// Reads in the head are listed before those of the body, so index 0 is dist inside min, and
	// links_to comes later.
	CHECK_EQ(valued.reads[0].relation, std::string("Node.dist")); // the head value's own read
	CHECK(valued.reads[0].kind == ReadKind::Aggregate);
	auto created =
	    DependenciesOf(ParseRule("rule_5", Rule("rule_5", "[25,Pair,,[7,a,,[1,nid,Node_1]][7,b,,[1,nid,Node_2]]]",
	                                            Link("links_to", "Node_1", "Node_2"))));
	// A head that creates an entity writes one relation for each member it sets, here Pair.a and
	// Pair.b.
	CHECK_EQ(created.writes.size(), 2u);
	CHECK_EQ(created.writes[1], std::string("Pair.b"));
}

TEST(StrataPutEachRelationAfterWhatItReads) {
	// The rules are passed with the dependent one first, so the expected order can come only from
	// what they read. Both reaches rules land in one stratum because they write the same relation.
	// links_to is written by no rule and gets no stratum, which leaves two.
	auto strata = vesk::datalog::Stratify(Dependencies({{"rule_3", kMisses}, {"rule_2", kStep}, {"rule_1", kBase}}));
	CHECK_EQ(strata.size(), 2u);
	CHECK_EQ(strata[0].relations[0], std::string("Node.reaches"));
	CHECK(strata[0].recursive);
	CHECK_EQ(strata[0].rules.size(), 2u);
	CHECK_EQ(strata[1].relations[0], std::string("Node.misses"));
	CHECK(!strata[1].recursive);
}

TEST(RecursionThroughNegationOrAnUnfoldedAggregateIsRefused) {
	// This closes a cycle: reaches reads misses, and misses reads reaches under NOT. No order can
	// finish either relation before the other needs it.
	const std::string back = Rule("rule_4", Link("reaches", "Node_1", "Node_2"), Link("misses", "Node_1", "Node_2"));
	CHECK_THROWS_WITH(vesk::datalog::Stratify(Dependencies({{"rule_1", kBase}, {"rule_3", kMisses}, {"rule_4", back}})),
	                  RuleError, "negation inside recursion cycle involving property/relationship 'Node.reaches'");
	// dist is computed from a sum over dist itself. Without a semiring the rule has no way to fold
	// values that arrive in later rounds, so the cycle is refused.
	const std::string head = "[2,%3D,,[1,dist,Node_2][6,sum,,[1,dist,Node_1]]]";
	const std::string sums = Rule("rule_5", head, Link("links_to", "Node_1", "Node_2"));
	CHECK_THROWS_WITH(vesk::datalog::Stratify(Dependencies({{"rule_5", sums}})), RuleError,
	                  "aggregation inside recursion cycle involving property/relationship 'Node.dist'");
	// The head is the same as in rule_5, and the semiring alone makes the recursion acceptable.
	const std::string folded = Rule("rule_6", head, Link("links_to", "Node_1", "Node_2"), kTropical);
	auto strata = vesk::datalog::Stratify(Dependencies({{"rule_6", folded}}));
	CHECK_EQ(strata.size(), 1u);
	CHECK(strata[0].recursive);
}

// count(...) = 0 (none) or != 0 (some) over Node_3, the test's subject, with `filters` inside.
std::string ExistenceTest(const char *op, const std::string &filters) {
	// The count scans Node_3, with the filters in its own node 11, and is compared with the
	// constant 0. op must already be percent-encoded: %3D%3D is == and %21%3D is !=.
	return std::string("[2,") + op + ",,[6,count,,[0,Node_3,Node][11,,," + filters + "]][5,,0]]";
}

TEST(AnExistenceTestReadsWhatItScansWithItsPolarity) {
	// reaches(1, 2) :- links_to(1, 2), (not) exists 3: reaches(<ends>) -- the subject in either argument.
	for (const bool subject_first : {true, false}) {
		// The subject Node_3 is tried as the first and as the second argument of the link, since
		// both must be read with the same kind.
		const std::string check =
		    subject_first ? Link("reaches", "Node_3", "Node_2") : Link("reaches", "Node_2", "Node_3");
		const std::string value = "[2,%3E,,[1,w,Node_3][1,v,Node_1]]"; // the subject's value, a correlated one
		for (const auto &[op, kind] : {std::make_pair("%3D%3D", ReadKind::Negated),
		                               std::make_pair("%21%3D", ReadKind::Plain)}) {
			auto rule = ParseRule("rule_7", Rule("rule_7", Link("reaches", "Node_1", "Node_2"),
			                                     Link("links_to", "Node_1", "Node_2") + ExistenceTest(op, check + value)));
			auto dependencies = DependenciesOf(rule);
			// The four reads follow the order of the text: links_to from the body, then reaches, w
			// and v from inside the test. The indexes below depend on that order.
			CHECK_EQ(dependencies.reads.size(), 4u);
			CHECK_EQ(dependencies.reads[1].relation, std::string("Node.reaches"));
			CHECK(dependencies.reads[1].kind == kind);
			CHECK(dependencies.reads[1].in_test);
			CHECK_EQ(dependencies.reads[2].relation, std::string("Node.w"));
			CHECK(dependencies.reads[2].kind == kind); // the subject's own member
			CHECK_EQ(dependencies.reads[3].relation, std::string("Node.v"));
			CHECK(dependencies.reads[3].kind == ReadKind::Plain); // Node_1's member keeps the enclosing kind
			// The second argument decides whether reads inside existence tests are tolerated. With
			// false the rule is not plain, even for the test for some, whose reads are of kind
			// Plain; with true it is plain in both polarities.
			CHECK(!vesk::datalog::ReadsArePlain(rule, false));
			CHECK(vesk::datalog::ReadsArePlain(rule, true));
			// The correlated values are left out here, so the rule's one cycle is reaches reading
			// itself inside the test. A test for none makes that negation in a cycle and is
			// refused; a test for some is ordinary recursion.
			const std::string text = Rule("rule_7", Link("reaches", "Node_1", "Node_2"),
			                              Link("links_to", "Node_1", "Node_2") + ExistenceTest(op, check));
			if (kind == ReadKind::Negated) {
				CHECK_THROWS_WITH(vesk::datalog::Stratify(Dependencies({{"rule_7", text}})), RuleError,
				                  "negation inside recursion cycle involving property/relationship 'Node.reaches'");
			} else {
				auto strata = vesk::datalog::Stratify(Dependencies({{"rule_7", text}}));
				CHECK_EQ(strata.size(), 1u);
				CHECK(strata[0].recursive);
			}
		}
	}
	// A test for none under NOT is a test for some: what it scans is read plain.
	auto twice = DependenciesOf(ParseRule(
	    "rule_8", Rule("rule_8", Link("reaches", "Node_1", "Node_2"),
	                   "[6,NOT,," + ExistenceTest("%3D%3D", Link("reaches", "Node_2", "Node_3")) + "]")));
	// The existence test is the sole filter of this rule, so its read of reaches is at index 0.
	CHECK(twice.reads[0].kind == ReadKind::Plain);
}

TEST(TableReadsAreReplacedOutsideLiteralsOnly) {
	// The callback receives the number of the read, counted from 0, so the two reads of \"t\"
	// become w0 and w1. The text inside the literal, the column alias \"t\" and the longer name
	// \"tt\" are not reads of that table and stay as they are.
	auto sql = vesk::datalog::ReplaceTableReads(
	    "SELECT 'FROM \"t\"' AS \"t\" FROM \"t\" AS a JOIN \"t\" AS b ON a.x = b.x JOIN \"tt\" AS c ON TRUE", "t",
	    [](size_t n) { return "w" + std::to_string(n); });
	CHECK_EQ(sql, std::string("SELECT 'FROM \"t\"' AS \"t\" FROM w0 AS a JOIN w1 AS b ON a.x = b.x JOIN \"tt\" AS c ON TRUE"));
}

TEST(ALinearClosureIsPlannedAsOneRecursiveStatementAndNegationIsLeftToTheLibrary) {
	vesk::catalog::SemanticCatalog catalog;
	catalog.RegisterConcept("Node", "node", "nid", "");
	catalog.RegisterProperty("Node", "nid", "nid");
	// The join tables are named after the relationship, so the target expected below,
	// rel_node_reaches_node, follows from this pattern.
	for (const char *name : {"links_to", "reaches", "misses"}) {
		catalog.RegisterRelationship("Node", name, "Node",
		                             std::string("JT:rel_node_") + name + "_node:source_id:target_id");
	}
	std::vector<std::shared_ptr<const DatalogRule>> rules;
	for (const auto &[name, text] : std::vector<std::pair<std::string, std::string>> {
	         {"rule_1", kBase}, {"rule_2", kStep}, {"rule_3", kMisses}}) {
		rules.push_back(std::make_shared<const DatalogRule>(ParseRule(name, text)));
	}
	auto steps = vesk::datalog::PlanEvaluation(rules, catalog, {});
	// Three rules give two steps because rule_1 and rule_2 define the same recursive relation and
	// share one statement.
	CHECK_EQ(steps.size(), 2u);
	CHECK_EQ(steps[0].action, std::string("rows"));
	CHECK_EQ(steps[0].rules, std::string("rule_1,rule_2"));
	CHECK_EQ(steps[0].table, std::string("rel_node_reaches_node"));
	// rfind with position 0 can match only at the start, so this is a test for a prefix.
	CHECK(steps[0].statement.rfind("WITH RECURSIVE \"vesk_datalog_closure\"", 0) == 0);
	// The recursion reads its own rows through vesk_datalog_closure, so the statement does not
	// mention the target table; that name is carried by the step's table field.
	CHECK(steps[0].statement.find("\"rel_node_reaches_node\"") == std::string::npos);
	CHECK_EQ(steps[1].action, std::string("library"));
	// A step marked library carries no SQL, so code that runs the steps must look at the action
	// before the statement.
	CHECK(steps[1].statement.empty());
}

TEST(MemberValuesArePlannedAsOneFixpointForMinAndMaxAndAsRoundsOtherwise) {
	vesk::catalog::SemanticCatalog catalog;
	catalog.RegisterConcept("Node", "node", "nid", "");
	for (const char *member : {"nid", "dist", "w"}) {
		catalog.RegisterProperty("Node", member, member);
	}
	catalog.RegisterRelationship("Node", "links_to", "Node", "JT:rel_node_links_to_node:source_id:target_id");
	// This is the shortest-distance step: the value at Node_2 is the minimum over its incoming
	// links of dist at Node_1 plus w at Node_2. For distances 3 and 5 with w 2, it gives min(5, 7)
	// = 5.
	const std::string step_head = "[2,%3D,,[1,dist,Node_2][6,min,,[2,%2B,,[1,dist,Node_1][1,w,Node_2]]]]";
	const std::string edge = Link("links_to", "Node_1", "Node_2");
	// Each call parses its own rules but shares the catalog by reference, so the plans below
	// differ only through their rules.
	auto plan = [&](const std::vector<std::pair<std::string, std::string>> &texts) {
		std::vector<std::shared_ptr<const DatalogRule>> rules;
		for (const auto &[name, text] : texts) {
			rules.push_back(std::make_shared<const DatalogRule>(ParseRule(name, text)));
		}
		return vesk::datalog::PlanEvaluation(rules, catalog, {});
	};
	// rule_1 is the starting point: it has no filters and sets dist to 0.0. rule_2 extends it
	// along links. Both carry the same semiring and write the same member, so they are planned as
	// a single step.
	auto tropical = plan({{"rule_1", Rule("rule_1", "[2,%3D,,[1,dist,Node_1][5,,0.0]]", "", kTropical)},
	                      {"rule_2", Rule("rule_2", step_head, edge, kTropical)}});
	CHECK_EQ(tropical.size(), 1u);
	CHECK_EQ(tropical[0].action, std::string("values"));
	// USING KEY lets a recursive CTE replace the row of a key instead of adding another, which
	// suits a member that holds one value per node.
	CHECK(tropical[0].statement.find("USING KEY") != std::string::npos);
	// The first round's reads of the values see no key (a value not derived contributes nothing), not the zero.
	CHECK(tropical[0].statement.find("WHERE FALSE") != std::string::npos);
	CHECK(tropical[0].statement.find("CAST('Infinity' AS DOUBLE)") == std::string::npos);
	const std::string counting = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]";
	// This rule is recursive too, but it folds with SUM. Adding a contribution twice changes a
	// sum, while MIN is unaffected by repeats, so the single fixpoint of the MIN case does not
	// carry over, and the step is expected to be library.
	auto sums = plan({{"rule_3", Rule("rule_3", "[2,%3D,,[1,dist,Node_2][6,sum,,[1,dist,Node_1]]]", edge, counting)}});
	CHECK_EQ(sums[0].action, std::string("library"));
	// Here dist is copied from w of a linked node and never read, so there is no recursion.
	// Several links may reach one Node_2 and offer different values, and without a semiring one of
	// them is picked with ANY_VALUE.
	auto once = plan({{"rule_4", Rule("rule_4", "[2,%3D,,[1,dist,Node_2][1,w,Node_1]]", edge)}});
	std::vector<std::string> actions;
	for (const auto &step : once) {
		actions.push_back(step.action);
		// A rule that does not read its own result is complete after one pass, so no step may ask
		// to be repeated.
		CHECK(!step.repeat);
	}
	// The order matters as much as the set: setup comes before the two changes, and cleanup comes
	// last.
	CHECK(actions == std::vector<std::string>({"setup", "change", "change", "cleanup"}));
	CHECK(once[0].statement.find("ANY_VALUE(") != std::string::npos);
	// A member that carries a semiring folds the values of rules that do not recurse by it, not by any one value.
	auto folded = plan({{"rule_5", Rule("rule_5", "[2,%3D,,[1,dist,Node_2][1,w,Node_1]]", edge, kTropical)}});
	CHECK_EQ(folded[0].action, std::string("setup"));
	CHECK(!folded[0].repeat);
	CHECK(folded[0].statement.find("MIN(") != std::string::npos);
	CHECK(folded[0].statement.find("ANY_VALUE(") == std::string::npos);
}

int main() {
	return vesk::testing::RunAll();
}
