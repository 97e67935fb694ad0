// The pure steps of graph network inference: the input rows placed where the model file froze its nodes,
// the edge list of the predicted concept as row positions, and the prediction triple of each node from the
// network's output.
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

// The nodes a model file was exported with, in the order of its input rows: the concept they belong to and
// each node's key as text (nullopt for a node without a key).
struct FrozenNodes {
	std::string concept_name;
	TextCells keys;
};

// Reads the file's record of its nodes, {"concept": <name>, "keys": [<text or null>, ...]}. Throws
// InferenceError when the text is not such a record.
FrozenNodes ParseFrozenNodes(const std::string &json_text);

// Which row of `node_ids` (the nodes as the engine read them) goes to each input row of a file exported with
// `frozen`: row i is the node the file froze at position i, matched by key (the k-th of a repeated key to its
// k-th read), then every node the file does not know, in read order. Throws InferenceError when `frozen` is of
// another concept than `concept_name` or names a node that `node_ids` lacks: the file's frozen edges would reach
// the wrong nodes.
std::vector<size_t> RowsInFrozenOrder(const FrozenNodes &frozen, const TextCells &node_ids,
                                      const std::string &concept_name);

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
