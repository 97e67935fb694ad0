/*
 * Turns node keys into row positions and network output into predictions, without touching the
 * database or the model. When a model file records its nodes, the parsed record goes to
 * RowsInFrozenOrder, and the caller reorders its rows by the result. That must happen before
 * ConceptEdgeIndex, whose edges are positions in the id list it is given. PredictRow then reads
 * one output row at a time.
 */
#include "inference/gnn_predictions.hpp"

#include "inference/inference_error.hpp"
#include "inference/json_value.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace vesk::inference {
namespace {

std::string NodeText(const std::optional<std::string> &key) {
	return key ? "the node '" + *key + "'" : "a node without a key";
}

} // namespace

FrozenNodes ParseFrozenNodes(const std::string &json_text) {
	const std::string refused = "the ONNX model's record of its nodes is not an object with a \"concept\" text and "
	                            "a \"keys\" list of texts";
	JsonValue record;
	try {
		record = ParseJson(json_text);
	} catch (const JsonError &error) {
		throw InferenceError(refused + ": " + error.what());
	}
	const JsonValue *concept_name = record.find("concept");
	const JsonValue *keys = record.find("keys");
	if (!concept_name || concept_name->kind != JsonValue::Kind::String || !keys ||
	    keys->kind != JsonValue::Kind::Array) {
		throw InferenceError(refused + ".");
	}
	FrozenNodes frozen;
	frozen.concept_name = concept_name->text;
	frozen.keys.reserve(keys->items.size());
	for (const auto &key : keys->items) {
		if (key.kind == JsonValue::Kind::Null) {
			// A null key keeps its place in the list; dropping it would shift every later node by
			// one row.
			frozen.keys.emplace_back(std::nullopt);
		} else if (key.kind == JsonValue::Kind::String) {
			frozen.keys.emplace_back(key.text);
		} else {
			throw InferenceError(refused + ".");
		}
	}
	return frozen;
}

std::vector<size_t> RowsInFrozenOrder(const FrozenNodes &frozen, const TextCells &node_ids,
                                      const std::string &concept_name) {
	// Checked before the keys, because two concepts can share key texts such as '1' and would then
	// match by accident.
	if (frozen.concept_name != concept_name) {
		throw InferenceError("the ONNX model was exported for the nodes of '" + frozen.concept_name + "', not of '" +
		                     concept_name + "'.");
	}
	// Each key's rows in read order, and how many of them the file has claimed so far.
	std::unordered_map<std::optional<std::string>, std::pair<std::vector<size_t>, size_t>> rows_of;
	rows_of.reserve(node_ids.size());
	for (size_t row = 0; row < node_ids.size(); row++) {
		// Rows without a key form one group, since two empty optionals compare equal.
		rows_of[node_ids[row]].first.push_back(row);
	}
	std::vector<size_t> order;
	order.reserve(node_ids.size());
	std::vector<bool> placed(node_ids.size(), false);
	for (const auto &key : frozen.keys) {
		auto found = rows_of.find(key);
		// Also refuses a key the file lists more often than it was read: for keys [a, a] and a
		// single row a, the second a finds 1 claimed of 1.
		if (found == rows_of.end() || found->second.second == found->second.first.size()) {
			throw InferenceError("the ONNX model was exported with " + NodeText(key) + " of '" +
			                     concept_name + "', which its table no longer holds: export the model again.");
		}
		// Takes the key's next unclaimed row. With ids [b, a, b] and frozen keys [b, b] the order
		// starts 0, 2, and the loop below appends 1.
		const size_t row = found->second.first[found->second.second++];
		placed[row] = true;
		order.push_back(row);
	}
	for (size_t row = 0; row < node_ids.size(); row++) {
		if (!placed[row]) {
			order.push_back(row);
		}
	}
	return order;
}

std::vector<int64_t> ConceptEdgeIndex(const std::vector<TextCells> &edge_rows,
                                      const std::vector<std::optional<std::string>> &node_ids) {
	std::unordered_map<std::string, int64_t> position;
	position.reserve(node_ids.size());
	for (size_t i = 0; i < node_ids.size(); i++) {
		if (node_ids[i]) {
			// A node without a key gets no entry, so no edge reaches it, but it still uses up its
			// position i.
			position[*node_ids[i]] = static_cast<int64_t>(i);
		}
	}
	std::vector<int64_t> sources;
	std::vector<int64_t> targets;
	for (const auto &row : edge_rows) {
		if (row.size() < 2 || !row[0] || !row[1]) {
			continue;
		}
		auto source = position.find(*row[0]);
		auto target = position.find(*row[1]);
		if (source == position.end() || target == position.end()) {
			continue;
		}
		sources.push_back(source->second);
		targets.push_back(target->second);
	}
	// Appending the targets gives the two matrix rows one after the other: edges 0→1 and 2→0
	// become [0, 2, 1, 0], with E being half the size.
	sources.insert(sources.end(), targets.begin(), targets.end());
	return sources;
}

Prediction PredictRow(const float *output, size_t width, bool regression) {
	Prediction prediction;
	if (width == 0) {
		return prediction;
	}
	if (regression) {
		const double value = output[0] > 0.0f ? static_cast<double>(output[0]) : 0.0;
		prediction.probability = 1.0;
		prediction.value = value;
		constexpr double kLimit = 9.2e18; // beyond int64; such a label is clipped
		// Clipped before the cast, since converting a double outside the int64 range is undefined.
		// In range the fraction is cut off: 3.7 gives label 3.
		prediction.label = static_cast<int64_t>(std::isinf(value) || value > kLimit ? kLimit : value);
		return prediction;
	}
	size_t best = 0;
	float largest = output[0];
	for (size_t c = 1; c < width; c++) {
		// The strict comparison keeps the lowest class on a tie.
		if (output[c] > largest) {
			largest = output[c];
			best = c;
		}
	}
	double total = 0.0;
	for (size_t c = 0; c < width; c++) {
		// Subtracting the largest output keeps finite exponents at or below 0, so exp cannot
		// overflow. Outputs [1, 3] give exp(-2) + exp(0), about 1.135.
		total += std::exp(static_cast<double>(output[c]) - largest);
	}
	// The reported class does not follow the label: outputs [3, 1] give label 0 with probability
	// 0.119, that of class 1.
	const size_t reported = width > 1 ? 1 : 0;
	prediction.probability = std::exp(static_cast<double>(output[reported]) - largest) / total;
	prediction.label = static_cast<int64_t>(best);
	return prediction;
}

} // namespace vesk::inference
