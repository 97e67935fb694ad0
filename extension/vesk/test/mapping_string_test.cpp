// Mapping-string parser cases from the shared table tests/data/mapping_strings.json.
#include "catalog/mapping_string.hpp"
#include "json_reader.hpp"
#include "test_harness.hpp"

#include <iostream>

using vesk::catalog::MappingStringError;
using vesk::catalog::parse_mapping_string;
using vesk::testing::JsonValue;

namespace {

JsonValue cases;

std::string optional_text(const JsonValue &value) {
	return value.is_null() ? std::string("<null>") : value.string;
}

std::string joined(const std::vector<std::string> &names) {
	std::string out;
	for (const auto &name : names) {
		out += (out.empty() ? "" : ",") + name;
	}
	return out;
}

std::string joined_json(const JsonValue &names) {
	std::vector<std::string> out;
	for (const auto &name : names.array) {
		out.push_back(name.string);
	}
	return joined(out);
}

} // namespace

TEST(valid_mappings_read_back_as_listed) {
	CHECK(!cases.at("valid").array.empty());
	for (const auto &entry : cases.at("valid").array) {
		const std::string text = entry.at("mapping").string;
		auto mapping = parse_mapping_string(text);
		bool is_fk = mapping.kind == vesk::catalog::MappingKind::ForeignKey ||
		             mapping.kind == vesk::catalog::MappingKind::ForeignKeyOnTarget;
		CHECK_EQ(std::string(vesk::catalog::mapping_kind_prefix(mapping.kind)) + " " + text,
		         entry.at("kind").string + " " + text);
		CHECK_EQ((is_fk ? mapping.column : "<null>") + " " + text, optional_text(entry.at("column")) + " " + text);
		CHECK_EQ((is_fk ? "<null>" : mapping.table) + " " + text, optional_text(entry.at("table")) + " " + text);
		CHECK_EQ((is_fk ? "<null>" : mapping.source_key) + " " + text,
		         optional_text(entry.at("source_key")) + " " + text);
		CHECK_EQ((is_fk ? "<null>" : mapping.target_key) + " " + text,
		         optional_text(entry.at("target_key")) + " " + text);
		CHECK_EQ(joined(mapping.index_keys) + " " + text, joined_json(entry.at("index_keys")) + " " + text);
		CHECK_EQ(mapping.value_column.value_or("<null>") + " " + text,
		         optional_text(entry.at("value_column")) + " " + text);
		CHECK_EQ(std::to_string(mapping.source_qualified) + " " + text,
		         std::to_string(entry.at("source_qualified").boolean) + " " + text);
		CHECK_EQ(std::to_string(mapping.target_qualified) + " " + text,
		         std::to_string(entry.at("target_qualified").boolean) + " " + text);
	}
}

TEST(invalid_mappings_are_refused_with_their_reason) {
	CHECK(!cases.at("invalid").array.empty());
	for (const auto &entry : cases.at("invalid").array) {
		const std::string text = entry.at("mapping").string;
		CHECK_THROWS_WITH(parse_mapping_string(text), MappingStringError, entry.at("error").string);
		CHECK_THROWS_WITH(parse_mapping_string(text), MappingStringError, "Invalid mapping string '" + text + "'");
	}
}

TEST(string_without_suffixes_reads_as_plain_four_part_form) {
	auto plain = parse_mapping_string("JT:t:s:t");
	CHECK(plain.index_keys.empty());
	CHECK(!plain.value_column.has_value());
	CHECK(!plain.source_qualified && !plain.target_qualified);
}

int main(int argc, char **argv) {
	if (argc != 2) {
		std::cerr << "usage: vesk_mapping_string_test <mapping_strings.json>\n";
		return 2;
	}
	cases = vesk::testing::read_json_file(argv[1]);
	return vesk::testing::run_all();
}
