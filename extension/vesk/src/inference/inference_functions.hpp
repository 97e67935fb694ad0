// SQL functions of native model inference: vesk_has_onnxruntime() tells whether the ONNX Runtime library that
// the setting vesk_onnxruntime_override_path names can serve the engine.
#pragma once

#include "capi/api.hpp"

namespace vesk {

void register_inference_functions(duckdb_connection connection);

} // namespace vesk
