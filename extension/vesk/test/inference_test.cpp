// Native inference's plain parts: the JSON reader, the node feature rebuild (word buckets and white
// space as Python computes them), the nodes placed where their model file froze them, the concept's edge
// list and the prediction rules.
#include "inference/gnn_predictions.hpp"
#include "inference/json_value.hpp"
#include "inference/node_features.hpp"
#include "test_harness.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace vesk::inference;

namespace {

using TextCells = std::vector<std::optional<std::string>>;

// A query result as the engine reads it, from rows of text: the columns flagged numeric parsed as numbers.
vesk::ResultColumns ColumnsOf(const std::vector<TextCells> &rows, const std::vector<bool> &numeric) {
	vesk::ResultColumns result;
	result.numeric = numeric;
	result.texts.resize(numeric.size());
	result.numbers.resize(numeric.size());
	result.rows = rows.size();
	for (const auto &row : rows) {
		for (size_t c = 0; c < numeric.size(); c++) {
			if (!numeric[c]) {
				result.texts[c].push_back(row[c]);
			} else {
				result.numbers[c].push_back(row[c] ? std::optional<double>(std::strtod(row[c]->c_str(), nullptr))
				                                   : std::nullopt);
			}
		}
	}
	return result;
}

bool Throws(const std::function<void()> &body, const std::string &fragment) {
	try {
		body();
	} catch (const std::exception &error) {
		return std::string(error.what()).find(fragment) != std::string::npos;
	}
	return false;
}

} // namespace

TEST(JsonReadsPythonDocumentsAndRefusesBrokenOnes) {
	JsonValue doc = ParseJson(R"({"a": [1, -2.5e1, NaN, Infinity, -Infinity], "b": {"x\u00e9\"": true}, "c": null})");
	const JsonValue *a = doc.find("a");
	CHECK(a != nullptr);
	CHECK_EQ(a->items.size(), 5u);
	CHECK_EQ(a->items[1].number, -25.0);
	CHECK(std::isnan(a->items[2].number));
	CHECK(std::isinf(a->items[4].number) && a->items[4].number < 0);
	CHECK(doc.find("b")->find("x\xc3\xa9\"")->boolean);
	CHECK(doc.find("c")->kind == JsonValue::Kind::Null);
	for (const char *bad : {"{", "{\"a\" 1}", "[1,]", "\"open", "{} x", "[1e]", ""}) {
		CHECK(Throws([&] { ParseJson(bad); }, "Invalid JSON"));
	}
}

TEST(WordBucketsAndWordsMatchPython) {
	// Buckets as the library's djb2 hash gives them (signed bytes, modulo 16).
	const std::vector<std::pair<std::string, int64_t>> buckets = {
	    {"hello", 9}, {"world", 13}, {"caf\xc3\xa9", 11}, {"na\xc3\xafve", 1}, {"\xe6\x97\xa5\xe6\x9c\xac", 5},
	    {"a", 6},     {"", 5}};
	for (const auto &entry : buckets) {
		CHECK_EQ(WordHashBucket(entry.first), entry.second);
	}
	// str.split(): no-break space, em space, ideographic space and the file separator all split.
	const auto words = SplitWords("a\xc2\xa0"
	                              "b\xe2\x80\x83"
	                              "c\xe3\x80\x80"
	                              "d\x1c"
	                              "e  f ");
	CHECK_EQ(words.size(), 6u);
	CHECK_EQ(words[0], "a");
	CHECK_EQ(words[5], "f");
	CHECK(SplitWords("  \t ").empty());
}

TEST(FeaturesFollowTheFittedConfigurationInNameOrder) {
	const JsonValue transformer = ParseJson(R"({
	    "category": ["colour"], "continuous": ["size"], "datetime": ["born"], "integer": ["rank"], "text": ["bio"],
	    "category_maps": {"Item.colour": {"blue": 0, "missing": 1, "red": 2}, "Other.colour": {"x": 0}},
	    "continuous_stats": {"Item.size": [10.0, 2.0], "Item.rank": [1.0, 1.0]},
	    "text_dims": {"Item.bio": 16}})");
	const std::vector<PropertyColumn> properties = {
	    {"colour", "colour_col"}, {"size", "size"}, {"rank", "rank"}, {"born", "born"}, {"bio", "bio"}};
	const NodeFeaturePlan plan = PlanNodeFeatures(transformer, "Item", properties, "id");
	CHECK_EQ(plan.sources.size(), 5u);
	// bio_dim_0..15 (sorted as text: 0, 1, 10, ..., 15, 2, ...), born_*, colour, rank, size.
	CHECK_EQ(plan.slots.size(), 16u + 4u + 3u);
	const std::string sql = NodeFeaturesSql(plan, "items", "id");
	CHECK(sql.find("\"colour_col\"") != std::string::npos);
	CHECK(sql.rfind("SELECT CAST(\"id\" AS VARCHAR)", 0) == 0);

	// Source order: size, rank, colour, born, bio.
	const std::vector<TextCells> rows = {
	    {std::string("1"), std::string("12"), std::string("3"), std::string("red"), std::string("2024-03-10-0"),
	     std::string("hello hello world")},
	    {std::string("2"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
	    {std::string("3"), std::string("nan"), std::string("1"), std::string("green"), std::string("1990-12-31-1"),
	     std::string("")}};
	const NodeFeatures features = BuildNodeFeatures(plan, ColumnsOf(rows, {false, true, true, false, false, false}));
	CHECK_EQ(features.width, 23u);
	CHECK_EQ(*features.ids[2], "3");
	auto at = [&](size_t row, size_t column) { return features.values[row * features.width + column]; };
	// Columns 0..15 bio buckets in name order: bio_dim_0, _1, _10.._15, _2.._9; bucket 9 is column 15,
	// bucket 13 is column 5.
	CHECK_EQ(at(0, 15), 2.0f);
	CHECK_EQ(at(0, 5), 1.0f);
	// born: _day, _dayofweek, _month, _year (columns 16..19); 2024-03-10 is a Sunday (code 6).
	CHECK(std::fabs(at(0, 16) - 9.0f / 31.0f) < 1e-7);
	CHECK(std::fabs(at(0, 17) - 6.0f / 7.0f) < 1e-7);
	CHECK(std::fabs(at(0, 18) - 2.0f / 12.0f) < 1e-7);
	CHECK(std::fabs(at(0, 19) - 2.4f) < 1e-6);
	CHECK_EQ(at(1, 19), 0.0f); // NULL date: 2000-01-01 parts
	CHECK_EQ(at(1, 17), 0.0f);
	CHECK_EQ(at(2, 17), 0.0f); // 1990-12-31 is a Monday: code 0
	// colour (column 20): red 2, NULL -> "missing" 1, unseen -> 0.
	CHECK_EQ(at(0, 20), 2.0f);
	CHECK_EQ(at(1, 20), 1.0f);
	CHECK_EQ(at(2, 20), 0.0f);
	// rank (21) and size (22): standardised; NULL reads 0 before standardising; NaN stays NaN.
	CHECK_EQ(at(0, 21), 2.0f);
	CHECK_EQ(at(1, 22), -5.0f);
	CHECK(std::isnan(at(2, 22)));
}

TEST(FeaturePlansRefuseWhatTheEngineCannotRebuild) {
	const JsonValue embedding = ParseJson(R"({"text": ["bio"], "text_dims": {"Item.bio": 384}})");
	CHECK(Throws([&] { PlanNodeFeatures(embedding, "Item", {{"bio", "bio"}}, "id"); }, "cannot compute"));
	const JsonValue missing = ParseJson(R"({"continuous": ["size"], "continuous_stats": {"Item.size": [0, 1]}})");
	CHECK(Throws([&] { PlanNodeFeatures(missing, "Item", {}, "id"); }, "has no property 'size'"));
	CHECK(Throws([&] { PlanNodeFeatures(ParseJson("[1]"), "Item", {}, "id"); }, "not a JSON object"));
	// No feature at all: one zero column per row.
	const NodeFeaturePlan empty = PlanNodeFeatures(ParseJson("{}"), "Item", {}, "id");
	const NodeFeatures features =
	    BuildNodeFeatures(empty, ColumnsOf({{std::string("a")}, {std::string("b")}}, {false}));
	CHECK_EQ(features.width, 1u);
	CHECK_EQ(features.values.size(), 2u);
}

TEST(EdgesBecomeRowPositionsOfKnownNodes) {
	const std::vector<std::optional<std::string>> ids = {std::string("a"), std::string("b"), std::string("c"),
	                                                     std::string("b")};
	const std::vector<TextCells> edges = {{std::string("a"), std::string("b")},
	                                      {std::string("c"), std::string("a")},
	                                      {std::string("a"), std::string("x")}, // unknown node
	                                      {std::nullopt, std::string("b")}};
	// "b" repeats: its last row position (3) answers, as the library's node index does.
	const std::vector<int64_t> index = ConceptEdgeIndex(edges, ids);
	CHECK((index == std::vector<int64_t> {0, 2, 3, 0}));
}

TEST(NodesTakeTheRowsTheirFileFroze) {
	const TextCells read = {std::string("a"), std::string("b"), std::string("a"), std::string("x"),
	                        std::nullopt,     std::string("c"), std::nullopt};
	// A repeated key pairs its k-th frozen place with its k-th read row; nodes the file lacks follow in read order.
	const FrozenNodes frozen {
	    "P", {std::string("c"), std::string("a"), std::nullopt, std::string("b"), std::string("a")}};
	CHECK((RowsInFrozenOrder(frozen, read, "P") == std::vector<size_t> {5, 0, 4, 1, 2, 3, 6}));
	CHECK((RowsInFrozenOrder(FrozenNodes {"P", {}}, read, "P") == std::vector<size_t> {0, 1, 2, 3, 4, 5, 6}));
	CHECK(Throws([&] { RowsInFrozenOrder(FrozenNodes {"P", {std::string("a"), std::string("z")}}, read, "P"); },
	             "exported with the node 'z' of 'P', which its table no longer holds: export the model again."));
	CHECK(Throws([&] { RowsInFrozenOrder(FrozenNodes {"P", {std::nullopt, std::nullopt, std::nullopt}}, read, "P"); },
	             "exported with a node without a key of 'P'"));
	CHECK(Throws([&] { RowsInFrozenOrder(FrozenNodes {"P", {std::string("c"), std::string("c")}}, read, "P"); },
	             "the node 'c' of 'P'"));
	CHECK(Throws([&] { RowsInFrozenOrder(frozen, read, "Q"); }, "exported for the nodes of 'P', not of 'Q'."));
}

TEST(FrozenNodeRecordsAreReadOrRefused) {
	const FrozenNodes frozen = ParseFrozenNodes(R"({"concept": "P\u00e9", "keys": ["1", null, "caf\u00e9 \"x\""]})");
	CHECK_EQ(frozen.concept_name, std::string("P\xc3\xa9"));
	CHECK((frozen.keys == TextCells {std::string("1"), std::nullopt, std::string("caf\xc3\xa9 \"x\"")}));
	for (const char *text : {"{", "[]", R"({"keys": []})", R"({"concept": "P"})", R"({"concept": 1, "keys": []})",
	                         R"({"concept": "P", "keys": [1]})", R"({"concept": "P", "keys": "a"})"}) {
		CHECK(Throws([&] { ParseFrozenNodes(text); }, "record of its nodes"));
	}
}

TEST(SelectedNodeRowsKeepTheirIdsAndFeatures) {
	NodeFeatures features;
	features.ids = {std::string("a"), std::nullopt, std::string("c")};
	features.values = {1, 2, 3, 4, 5, 6};
	features.width = 2;
	const NodeFeatures picked = SelectNodeRows(features, {2, 0, 1});
	CHECK((picked.ids == TextCells {std::string("c"), std::string("a"), std::nullopt}));
	CHECK((picked.values == std::vector<float> {5, 6, 1, 2, 3, 4}));
	CHECK_EQ(picked.width, 2u);
}

TEST(PredictionsFollowTheOutputRules) {
	const float two[] = {0.0f, std::log(3.0f)};
	Prediction p = PredictRow(two, 2, false);
	CHECK(std::fabs(p.probability - 0.75) < 1e-6);
	CHECK_EQ(p.label, 1);
	CHECK_EQ(p.value, 0.0);
	const float tie[] = {1.0f, 1.0f, 0.5f};
	CHECK_EQ(PredictRow(tie, 3, false).label, 0);
	const float one[] = {-4.0f};
	CHECK_EQ(PredictRow(one, 1, false).probability, 1.0);
	const float regression[] = {2.75f};
	p = PredictRow(regression, 1, true);
	CHECK_EQ(p.probability, 1.0);
	CHECK_EQ(p.label, 2);
	CHECK_EQ(p.value, 2.75);
	const float negative[] = {-1.5f};
	CHECK_EQ(PredictRow(negative, 1, true).value, 0.0);
	const float nan[] = {std::nanf("")};
	CHECK_EQ(PredictRow(nan, 1, true).value, 0.0);
}

int main() {
	return vesk::testing::RunAll();
}
