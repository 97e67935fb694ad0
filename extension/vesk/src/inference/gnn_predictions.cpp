#include "inference/gnn_predictions.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace vesk::inference {

std::vector<int64_t> ConceptEdgeIndex(const std::vector<TextCells> &edge_rows,
                                      const std::vector<std::optional<std::string>> &node_ids) {
	std::unordered_map<std::string, int64_t> position;
	position.reserve(node_ids.size());
	for (size_t i = 0; i < node_ids.size(); i++) {
		if (node_ids[i]) {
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
		prediction.label = static_cast<int64_t>(std::isinf(value) || value > kLimit ? kLimit : value);
		return prediction;
	}
	size_t best = 0;
	float largest = output[0];
	for (size_t c = 1; c < width; c++) {
		if (output[c] > largest) {
			largest = output[c];
			best = c;
		}
	}
	double total = 0.0;
	for (size_t c = 0; c < width; c++) {
		total += std::exp(static_cast<double>(output[c]) - largest);
	}
	const size_t reported = width > 1 ? 1 : 0;
	prediction.probability = std::exp(static_cast<double>(output[reported]) - largest) / total;
	prediction.label = static_cast<int64_t>(best);
	return prediction;
}

} // namespace vesk::inference
