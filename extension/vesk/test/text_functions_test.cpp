// Python's case mappings and Python's strict JSON reading, as the engine's text functions apply them.
#include "test_harness.hpp"
#include "text_functions/python_case.hpp"
#include "text_functions/python_json_check.hpp"

#include <string>
#include <utility>
#include <vector>

using namespace vesk::text_functions;

TEST(UpperWritesFullMappingsAsPythonDoes) {
	// A mapping may lengthen the text, as "ß" becoming "SS" does, so a character-for-character
	// swap would fail here. Text without case, and empty text, must come back unchanged.
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {"straße", "STRASSE"}, {"ﬁx", "FIX"}, {"ŉ", "ʼN"}, {"ǆemo", "ǄEMO"}, {"café", "CAFÉ"}, {"", ""},
	    {"ΐ", "\xce\x99\xcc\x88\xcc\x81"}, {"abc 123", "ABC 123"}, {"日本語", "日本語"}, {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"}};
	for (const auto &[text, upper] : cases) {
		CHECK_EQ(PythonUpper(text), upper);
	}
}

TEST(LowerWritesAFinalSigmaAtTheEndOfAWord) {
	// Sigma becomes "ς" only with a letter before it in the word and none after. The apostrophe is
	// looked through both ways: "Α'Σ" ends in "ς", while "ΑΣ'Α" keeps "σ". A lone sigma has no
	// letter before it and stays "σ".
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {"ΟΔΟΣ", "οδος"}, {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"}, {"Σ", "σ"}, {"ΑΣΑ", "ασα"}, {"ΑΣ.", "ας."},
	    {"Α'Σ", "α'ς"}, {"ΑΣ'Α", "ασ'α"}, {" Σ", " σ"}, {"İ", "i\xcc\x87"}, {"ABC", "abc"}, {"Ǆ", "ǆ"}};
	for (const auto &[text, lower] : cases) {
		CHECK_EQ(PythonLower(text), lower);
	}
}

TEST(JsonIsReadStrictlyAsPythonsJsonLoads) {
	// "1e999" passes because Python reads it as infinity instead of failing, yet the bare words
	// NaN and Infinity are refused, though json.loads takes them by default. The literal before
	// "1" is split so that the digit is not read as part of the hex escape.
	const std::vector<std::pair<std::string, bool>> cases = {
	    {"[1, 2]", true}, {"{\"a\": [1, {}]}", true}, {" 1 ", true}, {"\"\\ud800\"", true}, {"1e999", true},
	    {"-0", true}, {"[]", true}, {"{}", true}, {"\"\\u00e9\\n\\/\"", true}, {"true", true}, {"[null, false]", true},
	    {"", false}, {"  ", false}, {"[1, 2,]", false}, {"{\"a\": 1,}", false}, {"01", false}, {"-01", false},
	    {"NaN", false}, {"Infinity", false}, {"-Infinity", false}, {"\"a\tb\"", false}, {"\"a\x01\"", false},
	    {"\xef\xbb\xbf" "1", false}, {"[1] [2]", false}, {"{\"a\" 1}", false}, {"{1: 2}", false}, {"1.", false},
	    {".5", false}, {"1e", false}, {"-", false}, {"\"\\x\"", false}, {"\"\\u12\"", false}, {"\"abc", false},
	    {"[1,,2]", false}, {"\f1", false}, {"tru", false}, {"nul", false}};
	for (const auto &[text, valid] : cases) {
		// Bools print as 1 and 0, so a text wrongly accepted shows as got '1', expected '0'.
		CHECK_EQ(IsPythonJson(text), valid);
	}
}

TEST(JsonRefusesWhatPythonCannotConvertOrNest) {
	CHECK(IsPythonJson(std::string(kPythonIntegerDigits, '7')));
	// The sign does not count toward the digit limit.
	CHECK(IsPythonJson("-" + std::string(kPythonIntegerDigits, '7')));
	CHECK(!IsPythonJson(std::string(kPythonIntegerDigits + 1, '7')));
	// A fraction or an exponent makes the number a float, which the integer digit limit does not
	// cover.
	CHECK(IsPythonJson(std::string(kPythonIntegerDigits + 1, '7') + ".5"));
	CHECK(IsPythonJson(std::string(kPythonIntegerDigits + 1, '7') + "e1"));
	CHECK(IsPythonJson(std::string(50, '[') + std::string(50, ']')));
	CHECK(IsPythonJson(std::string(kPythonJsonDepth, '[') + std::string(kPythonJsonDepth, ']')));
	// The depth limit is inclusive: kPythonJsonDepth nested arrays pass and one more is refused.
	CHECK(!IsPythonJson(std::string(kPythonJsonDepth + 1, '[') + std::string(kPythonJsonDepth + 1, ']')));
	// Nesting far past the limit must give a plain false, not exhaust the call stack.
	CHECK(!IsPythonJson(std::string(100000, '[') + std::string(100000, ']')));
}

int main() {
	return vesk::testing::RunAll();
}
