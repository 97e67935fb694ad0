// The text AST parser: decoding, layouts with and without the comma before children, round trips
// through the printer, and refusals that name the node and the offset.
#include "ast/ast.hpp"
#include "test_harness.hpp"

using vesk::ast::NodeCode;
using vesk::ast::ParseAst;
using vesk::ast::ParseError;
using vesk::ast::PrintAst;

// The escapes stand for an underscore, a comma, both brackets and the two bytes of "é". Delimiters
// written this way must stay part of the field and not end it.
TEST(FieldsArePercentDecoded) {
	auto node = ParseAst("[1,a%20b,Person%5F1%2C%5B%5D%C3%A9]");
	CHECK(node->code == NodeCode::Column);
	CHECK_EQ(node->name, std::string("a b"));
	CHECK_EQ(node->value, std::string("Person_1,[]\xC3\xA9"));
	CHECK(node->children.empty());
}

TEST(LayoutsWithAndWithoutTheCommaBeforeChildren) {
	struct Case {
		const char *text;
		NodeCode code;
		const char *name;
		const char *value;
		size_t children;
		// Whether a comma follows the value field. "[26,,,]" has it even with no children, while
		// "[16,,]" ends right after the value.
		bool comma;
	};
	const Case cases[] = {
	    {"[26,,,]", NodeCode::List, "", "", 0, true},
	    {"[0,Person_3,Person[5,optional,true]]", NodeCode::Scan, "Person_3", "Person", 1, false},
	    {"[7,years,[1,age,Person_1]]", NodeCode::Alias, "years", "", 1, false},
	    {"[7,total,,[5,,1]]", NodeCode::Alias, "total", "", 1, true},
	    {"[2,%3D,,[1,age,P][5,,30]]", NodeCode::InfixOperator, "=", "", 2, true},
	    {"[8,IS NOT NULL,,[1,age,P]]", NodeCode::PostfixOperator, "IS NOT NULL", "", 1, true},
	    {"[16,,]", NodeCode::Options, "", "", 0, false},
	    {"[6,top,3,[12,,,][6,sort_keys,,]]", NodeCode::FunctionCall, "top", "3", 2, true},
	    {"[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]", NodeCode::Query, "", "", 5, true},
	};
	for (const auto &c : cases) {
		auto node = ParseAst(c.text);
		CHECK(node->code == c.code);
		CHECK_EQ(node->name, std::string(c.name));
		CHECK_EQ(node->value, std::string(c.value));
		CHECK_EQ(node->children.size(), c.children);
		CHECK_EQ(node->comma_before_children, c.comma);
	}
}

// Compares the first printing with the printing of its own parse, so a printer that loses part of
// a tree consistently would go unnoticed here; the fixed texts at the end are compared exactly.
TEST(PrintingAParsedTreeGivesTextThatParsesToTheSameTree) {
	const char *texts[] = {
	    "[9,,,[10,,,[7,n,,[1,name,Person_1]]][11,,,[2,%3E,,[1,age,Person_1][5,,30]]][12,,,][13,,,[0,Person_1,Person]][15,,,]]",
	    "[17,,UNION%20ALL,[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]][9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]]",
	    "[14,knows,Person_1,[5,,Person_2][5,optional,true]]",
	    "[5,,%27O%27%27Brien%27]",
	};
	for (const char *text : texts) {
		auto once = ParseAst(text);
		std::string printed = PrintAst(*once);
		auto twice = ParseAst(printed);
		CHECK_EQ(PrintAst(*twice), printed);
	}
	CHECK_EQ(PrintAst(*ParseAst("[1,a%20b,P]")), std::string("[1,a%20b,P]"));
	CHECK_EQ(PrintAst(*ParseAst("[26,,,[5,,1][5,,2]]")), std::string("[26,,,[5,,1][5,,2]]"));
}

TEST(ACopiedTreePrintsAsTheOriginalAndKeepsItsOffsets) {
	auto original = ParseAst("[9,,,[10,,,[7,n,,[1,name,Person_1]]][11,,,[2,%3E,,[1,age,Person_1][5,,30]]][13,,,]]");
	auto copy = vesk::ast::CopyTree(*original);
	CHECK_EQ(PrintAst(*copy), PrintAst(*original));
	// The copy must carry the offsets of the original text, so that errors raised on a copied tree
	// still point to the right place.
	CHECK_EQ(copy->Child(1).Child(0).offset, original->Child(1).Child(0).offset);
	// Different addresses show that the children were copied and are not shared.
	CHECK(&copy->Child(0) != &original->Child(0));
}

// Offsets count bytes of the undecoded text: "[3,%26,," is 8 bytes, with the escape counting as
// three, and the first child's 6 bytes put the second at 14.
TEST(OffsetsPointAtEachNode) {
	auto node = ParseAst("[3,%26,,[5,,1][5,,2]]");
	CHECK_EQ(node->offset, size_t(0));
	CHECK_EQ(node->Child(0).offset, size_t(8));
	CHECK_EQ(node->Child(1).offset, size_t(14));
}

TEST(BadTextIsRefusedWithTheNodeAndOffset) {
	struct Case {
		const char *text;
		const char *fragment;
	};
	// Each fragment is the part of the message that must appear. Where an offset is given it is
	// that of the fault, such as 4 for the percent sign in "[1,a%2,P]", or of the enclosing node,
	// such as 0 for the stray "x".
	const Case cases[] = {
	    {"", "empty"},
	    {"[1,age,P", "ends inside a field"},
	    {"[2,%3D,,[1,age,P][5,,30]", "ends before the closing"},
	    {"[1,a%2,P]", "Bad percent escape at AST offset 4"},
	    {"[1,a%zz,P]", "Bad percent escape"},
	    {"[1,a%00,P]", "NUL"},
	    {"[99,x,y]", "Unknown node type code 99"},
	    {"[x,y,z]", "Expected a decimal node type code"},
	    {"[1,age,P]extra", "Unexpected text after the top node at AST offset 9"},
	    {"1,age,P]", "Expected \"[\""},
	    {"[2,%3D,,[1,age,P]x]", "in the INFIX_OPERATOR node at AST offset 0"},
	    {"[5]", "after the type code"},
	};
	for (const auto &c : cases) {
		CHECK_THROWS_WITH(ParseAst(c.text), ParseError, c.fragment);
	}
}

// The 5000 levels are all closed properly, which leaves the depth as the reason for refusal. The
// parser must stop at its own limit, since running out of stack would end the whole test program.
TEST(DeepNestingIsRefusedWithoutExhaustingTheStack) {
	std::string text;
	for (int i = 0; i < 5000; i++) {
		text += "[6,NOT,,";
	}
	text += "[5,,1]";
	for (int i = 0; i < 5000; i++) {
		text += "]";
	}
	CHECK_THROWS_WITH(ParseAst(text), ParseError, "deeper than");
}

int main() {
	return vesk::testing::RunAll();
}
