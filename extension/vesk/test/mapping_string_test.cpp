// Mapping-string parser cases from the shared table tests/data/mapping_strings.json.
#include "catalog/mapping_string.hpp"
#include "json_reader.hpp"
#include "test_harness.hpp"

#include <iostream>

using vesk::catalog::MappingStringError;
using vesk::catalog::ParseMappingString;
using vesk::testing::JsonValue;

namespace {

// Filled by main before RunAll, because the tests read it while they run and have no other source
// of cases.
JsonValue cases;

// JSON null turns into the same marker the tests use for a field that doesn't apply, so null and
// an empty string stay distinct.
std::string OptionalText(const JsonValue &value) {
	return value.IsNull() ? std::string("<null>") : value.string;
}

std::string Joined(const std::vector<std::string> &names) {
	std::string out;
	for (const auto &name : names) {
		out += (out.empty() ? "" : ",") + name;
	}
	return out;
}

std::string JoinedJson(const JsonValue &names) {
	std::vector<std::string> out;
	for (const auto &name : names.array) {
		out.push_back(name.string);
	}
	// Both sides of the comparison go through the same joining, so order and number of names
	// count.
	return Joined(out);
}

} // namespace

TEST(ValidMappingsReadBackAsListed) {
	// Without this check an empty list would skip the loop and pass with nothing tested.
	CHECK(!cases.at("valid").array.empty());
	for (const auto &entry : cases.at("valid").array) {
		const std::string text = entry.at("mapping").string;
		auto mapping = ParseMappingString(text);
		// The two foreign key kinds are compared by column, the rest by table and both keys.
		// Fields outside a mapping's kind are replaced by the marker, whatever the parser left in
		// them.
		bool is_fk = mapping.kind == vesk::catalog::MappingKind::ForeignKey ||
		             mapping.kind == vesk::catalog::MappingKind::ForeignKeyOnTarget;
		// The mapping text is added to both sides so that a failure shows which entry it came
		// from; it can't change the outcome.
		CHECK_EQ(std::string(vesk::catalog::MappingKindPrefix(mapping.kind)) + " " + text,
		         entry.at("kind").string + " " + text);
		CHECK_EQ((is_fk ? mapping.column : "<null>") + " " + text, OptionalText(entry.at("column")) + " " + text);
		CHECK_EQ((is_fk ? "<null>" : mapping.table) + " " + text, OptionalText(entry.at("table")) + " " + text);
		CHECK_EQ((is_fk ? "<null>" : mapping.source_key) + " " + text,
		         OptionalText(entry.at("source_key")) + " " + text);
		CHECK_EQ((is_fk ? "<null>" : mapping.target_key) + " " + text,
		         OptionalText(entry.at("target_key")) + " " + text);
		CHECK_EQ(Joined(mapping.index_keys) + " " + text, JoinedJson(entry.at("index_keys")) + " " + text);
		CHECK_EQ(mapping.value_column.value_or("<null>") + " " + text,
		         OptionalText(entry.at("value_column")) + " " + text);
		CHECK_EQ(std::to_string(mapping.source_qualified) + " " + text,
		         std::to_string(entry.at("source_qualified").boolean) + " " + text);
		CHECK_EQ(std::to_string(mapping.target_qualified) + " " + text,
		         std::to_string(entry.at("target_qualified").boolean) + " " + text);
	}
}

TEST(InvalidMappingsAreRefusedWithTheirReason) {
	CHECK(!cases.at("invalid").array.empty());
	for (const auto &entry : cases.at("invalid").array) {
		const std::string text = entry.at("mapping").string;
		// Parsed twice to check two parts of one message: the listed reason, and the opening that
		// quotes the whole string.
		CHECK_THROWS_WITH(ParseMappingString(text), MappingStringError, entry.at("error").string);
		CHECK_THROWS_WITH(ParseMappingString(text), MappingStringError, "Invalid mapping string '" + text + "'");
	}
}

TEST(StringWithoutSuffixesReadsAsPlainFourPartForm) {
	auto plain = ParseMappingString("JT:t:s:t");
	CHECK(plain.index_keys.empty());
	CHECK(!plain.value_column.has_value());
	CHECK(!plain.source_qualified && !plain.target_qualified);
}

int main(int argc, char **argv) {
	// argv[0] is the program itself, so exactly one path gives 2.
	if (argc != 2) {
		std::cerr << "usage: vesk_mapping_string_test <mapping_strings.json>\n";
		return 2;
	}
	cases = vesk::testing::ReadJsonFile(argv[1]);
	return vesk::testing::RunAll();
}
