// The pure steps of graph network inference: the edge list of the predicted concept as row positions,
// and the prediction triple of each node from the network's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::inference {

using TextCells = std::vector<std::optional<std::string>>;

// Edges as a [2, E] int64 matrix (sources, then destinations) from (src, dst) rows of the concept's
// own edges: only rows whose two ids are nodes; an id maps to its row position in `node_ids` (the
// last one when an id repeats).
std::vector<int64_t> ConceptEdgeIndex(const std::vector<TextCells> &edge_rows,
                                      const std::vector<std::optional<std::string>> &node_ids);

struct Prediction {
	double probability = 0.0;
	int64_t label = 0;
	double value = 0.0;
};

// The prediction of one output row of `width` values. Classification: the softmax probability of
// class 1 (of class 0 when there is one output), the first arg-max, value 0. Regression: 1.0, the
// first output clipped below at 0 (NaN reads 0) truncated to an integer, and that value.
Prediction PredictRow(const float *output, size_t width, bool regression);

} // namespace vesk::inference
