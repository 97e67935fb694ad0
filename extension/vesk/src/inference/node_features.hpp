// The node feature matrix of a graph network, rebuilt in the engine from the configuration that the
// library's feature transformer fitted (its JSON text): numbers standardised by the fitted mean and
// standard deviation, categories coded by the fitted map, dates split into four scaled parts, texts
// counted into 16 word-hash buckets. Features are ordered by name (byte order); rows come in key order.
// Plain C++: the engine runs the query this plans and hands its text rows back.
#pragma once

#include "common/result_columns.hpp"
#include "inference/inference_error.hpp"
#include "inference/json_value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::inference {

enum class FeatureKind { Numeric, Category, Date, Text };

// One column the node query reads, and how it turns into features.
struct FeatureSource {
	std::string name;   // the property name the transformer knows
	std::string column; // its column in the concept's table
	FeatureKind kind = FeatureKind::Numeric;
	double mean = 0.0;
	double deviation = 1.0;
	std::map<std::string, int64_t> codes;
};

// Where each output feature comes from: a source and, for dates and texts, which part of it.
struct FeatureSlot {
	size_t source = 0;
	size_t part = 0;
};

struct NodeFeaturePlan {
	std::vector<FeatureSource> sources;
	std::vector<FeatureSlot> slots; // in output column order
};

// A property of the concept: its name and its column.
using PropertyColumn = std::pair<std::string, std::string>;

// Plans the features of `concept_name` from the transformer's JSON. `properties` are the concept's
// properties, and `key_column` its key (a feature may encode the key column itself). Throws
// InferenceError on a malformed document, a feature the concept has no column for, or a text
// feature that is not a 16-bucket word hash.
NodeFeaturePlan PlanNodeFeatures(const JsonValue &transformer, const std::string &concept_name,
                                 const std::vector<PropertyColumn> &properties, const std::string &key_column);

// The node query: the key as text, then one column per source (DOUBLE for numbers, text for the
// rest), from `table` in key order.
std::string NodeFeaturesSql(const NodeFeaturePlan &plan, const std::string &table, const std::string &key_column);

struct NodeFeatures {
	std::vector<std::optional<std::string>> ids;
	std::vector<float> values; // row-major, rows x width
	size_t width = 0;
};

// Builds the matrix from the result of node_features_sql. With no feature at all every row gets one
// zero feature.
NodeFeatures BuildNodeFeatures(const NodeFeaturePlan &plan, const ResultColumns &result);

// The nodes `rows` of `features`, in that order (each index below the row count).
NodeFeatures SelectNodeRows(const NodeFeatures &features, const std::vector<size_t> &rows);

// The word-hash bucket of one word: djb2 over its bytes read as signed, as a signed 32-bit value,
// taken modulo 16 (non-negative).
int64_t WordHashBucket(const std::string &word);

// The words of a text as Python's str.split() with no argument finds them (Unicode white space).
std::vector<std::string> SplitWords(const std::string &text);

} // namespace vesk::inference
