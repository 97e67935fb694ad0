// vesk_gnn_infer(onnx_path, concept, edges_sql, transformer_json, task_type): runs an exported graph
// network over the concept's committed rows and returns one prediction per row:
// id VARCHAR (the key as text), probs DOUBLE, predicted_labels BIGINT, predicted_value DOUBLE.
// The edges query gives (src, src_type, dst, dst_type, weight) rows; those between two nodes of the
// concept form the network's edge_index.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk::inference {

void RegisterGnnInferFunction(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk::inference
