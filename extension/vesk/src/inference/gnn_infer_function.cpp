#include "inference/gnn_infer_function.hpp"

#include "common/sql_writer.hpp"
#include "inference/engine_select.hpp"
#include "inference/gnn_predictions.hpp"
#include "inference/json_value.hpp"
#include "inference/node_features.hpp"
#include "inference/onnx_session.hpp"
#include "inference/table_functions.hpp"

#include <stdexcept>

namespace vesk::inference {
namespace {

constexpr const char *kName = "vesk_gnn_infer";
// The model file's metadata entry naming, by key, the node of each row of its input x.
constexpr const char *kNodeKeysEntry = "vesk_node_keys";

struct PredictionRow {
	std::optional<std::string> id;
	Prediction prediction;
};
using PredictionRows = std::vector<PredictionRow>;

// The concept's table, key column and properties, from the semantic catalog.
struct NodeSource {
	std::string table;
	std::string key_column;
	std::vector<PropertyColumn> properties;
};

NodeSource GetNodeSource(const catalog::SemanticCatalog &catalog, const std::string &concept_name) {
	auto found = catalog.FindConcept(concept_name);
	if (!found) {
		throw InferenceError("unknown concept '" + concept_name + "'.");
	}
	if (found->key_columns.size() > 1) {
		throw InferenceError("concept '" + concept_name +
		                     "' has a composite key; graph inference needs a single-column key.");
	}
	NodeSource source;
	source.table = found->table;
	source.key_column = found->key_columns.empty() ? "id" : found->key_columns[0];
	for (const auto &property : catalog.PropertiesOf(concept_name)) {
		source.properties.emplace_back(property.name, property.column);
	}
	return source;
}

// Whether an edge end belongs to the concept, as the library types the ends when it builds the graph: by its type
// text without single quotes, or, for an untyped end (NULL, "", "None", "Node"), by the concept owning its id; such
// an end is kept here and then dropped unless its id is one of the concept's nodes.
std::string EdgeEndFilter(const std::string &type_column, const std::string &concept_name) {
	const std::string type = "trim(CAST(" + type_column + " AS VARCHAR), '''')";
	return "(" + type_column + " IS NULL OR " + type + " IN (" + sql::StringLiteral(concept_name) +
	       ", '', 'None', 'Node'))";
}

// Which declared input is the edge list: the one named "edge_index", else the int64 one.
size_t EdgeInput(const std::vector<TensorDeclaration> &inputs) {
	for (size_t i = 0; i < inputs.size(); i++) {
		if (inputs[i].name == "edge_index") {
			return i;
		}
	}
	for (size_t i = 0; i < inputs.size(); i++) {
		if (inputs[i].type == TensorType::Int64) {
			return i;
		}
	}
	return inputs.size();
}

PredictionRows Infer(InferenceCall &call, const std::string &model_path, const std::string &concept_name,
                     const std::string &edges_sql, const std::string &transformer_json, bool regression) {
	const NodeSource source = GetNodeSource(call.state.Catalog(), concept_name);
	JsonValue transformer;
	try {
		transformer = ParseJson(transformer_json);
	} catch (const JsonError &error) {
		throw InferenceError(std::string("the transformer JSON cannot be read: ") + error.what());
	}
	const NodeFeaturePlan plan = PlanNodeFeatures(transformer, concept_name, source.properties, source.key_column);
	OnnxSession session(call.runtime_path, model_path);
	const auto &inputs = session.Inputs();
	const size_t edges_at = EdgeInput(inputs);
	if (inputs.empty() || inputs.size() > 2 || (inputs.size() == 2 && edges_at == inputs.size())) {
		throw InferenceError("the ONNX model must take node features x [N, F] and, optionally, an int64 "
		                     "edge_index [2, E].");
	}
	const size_t features_at = edges_at == 0 ? 1 : 0;
	const TensorDeclaration &x_declared = inputs[features_at];
	if (x_declared.type != TensorType::Float32 || x_declared.shape.size() != 2) {
		throw InferenceError("the ONNX model's input '" + x_declared.name + "' is not a float32 matrix.");
	}

	NodeFeatures features =
	    BuildNodeFeatures(plan, RunEngineSelectColumns(call.state, call.caller_id, std::string(kName) + " node query",
	                                                   "*", NodeFeaturesSql(plan, source.table, source.key_column)));
	// A file that froze edges to these nodes reaches them by row position: each node goes to the row the file
	// holds it at, found by key, so neither the scan order nor a later write can pair an edge with another node.
	if (const auto frozen = session.Metadata(kNodeKeysEntry)) {
		features = SelectNodeRows(features, RowsInFrozenOrder(ParseFrozenNodes(*frozen), features.ids, concept_name));
	}
	const int64_t declared_width = x_declared.shape[1];
	if (declared_width > 0 && static_cast<size_t>(declared_width) != features.width) {
		throw InferenceError("the transformer encodes " + std::to_string(features.width) + " features for '" +
		                     concept_name + "', but the ONNX model takes " + std::to_string(declared_width) +
		                     ".");
	}
	const auto edge_rows = RunEngineSelect(
	    call.state, call.caller_id, std::string(kName) + " edge query", "CAST(src AS VARCHAR), CAST(dst AS VARCHAR)",
	    edges_sql, EdgeEndFilter("src_type", concept_name) + " AND " + EdgeEndFilter("dst_type", concept_name));
	PredictionRows rows;
	const size_t nodes = features.ids.size();
	if (nodes == 0) {
		return rows;
	}
	const std::vector<int64_t> edge_index = ConceptEdgeIndex(edge_rows, features.ids);

	std::vector<InputTensor> tensors(inputs.size());
	tensors[features_at] = {TensorType::Float32, {static_cast<int64_t>(nodes), static_cast<int64_t>(features.width)},
	                        features.values.data()};
	if (inputs.size() == 2) {
		tensors[edges_at] = {TensorType::Int64, {2, static_cast<int64_t>(edge_index.size() / 2)}, edge_index.data()};
	}
	const auto outputs = session.Run(tensors);
	if (outputs.empty() || outputs[0].shape.size() != 2 || outputs[0].shape[0] != static_cast<int64_t>(nodes)) {
		throw InferenceError("the ONNX model's first output is not one row per node.");
	}
	const size_t width = static_cast<size_t>(outputs[0].shape[1]);
	rows.reserve(nodes);
	for (size_t i = 0; i < nodes; i++) {
		rows.push_back({features.ids[i], PredictRow(outputs[0].values.data() + i * width, width, regression)});
	}
	return rows;
}

void Bind(duckdb_bind_info info) {
	GuardedBind(info, kName, [&](InferenceCall &call) {
		const std::string model_path = capi::TextParameter(info, 0, capi::Text(kName, "ONNX model path"));
		const std::string concept_name = capi::TextParameter(info, 1, capi::Name(kName, "concept name"));
		const std::string edges_sql = capi::TextParameter(info, 2, capi::Text(kName, "edges query"));
		const std::string transformer_json = capi::TextParameter(info, 3, capi::Text(kName, "transformer JSON"));
		const std::string task_type = capi::TextParameter(info, 4, capi::Name(kName, "task type"));
		PredictionRows rows =
		    Infer(call, model_path, concept_name, edges_sql, transformer_json, task_type == "regression");
		AddResultColumn(info, "id", DUCKDB_TYPE_VARCHAR);
		AddResultColumn(info, "probs", DUCKDB_TYPE_DOUBLE);
		AddResultColumn(info, "predicted_labels", DUCKDB_TYPE_BIGINT);
		AddResultColumn(info, "predicted_value", DUCKDB_TYPE_DOUBLE);
		SetComputedRows(info, std::move(rows));
	});
}

void Scan(duckdb_function_info info, duckdb_data_chunk output) {
	ScanComputed<PredictionRows>(
	    info, output, [](const PredictionRows &rows, size_t first, size_t count, duckdb_data_chunk chunk) {
		    duckdb_vector ids = duckdb_data_chunk_get_vector(chunk, 0);
		    auto *probs = static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
		    auto *labels = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 2)));
		    auto *values = static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 3)));
		    for (size_t i = 0; i < count; i++) {
			    const PredictionRow &row = rows[first + i];
			    WriteText(ids, i, row.id);
			    probs[i] = row.prediction.probability;
			    labels[i] = row.prediction.label;
			    values[i] = row.prediction.value;
		    }
	    });
}

} // namespace

void RegisterGnnInferFunction(duckdb_connection connection, const DatabaseStatePtr &state) {
	RegisterInferenceTableFunction(connection, state, kName, 5, Bind, Scan);
}

} // namespace vesk::inference
