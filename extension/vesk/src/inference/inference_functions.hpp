// SQL functions of native model inference: vesk_has_onnxruntime() tells whether the ONNX Runtime library that
// the setting vesk_onnxruntime_override_path names can serve the engine; the table functions
// vesk_gnn_infer (gnn_infer_function.hpp) and vesk_onnx_quantile_regress (quantile_regress_function.hpp)
// run ONNX models with it.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void RegisterInferenceFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
