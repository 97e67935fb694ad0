// What native inference may open for a caller: the ONNX Runtime library that the caller's setting
// vesk_onnxruntime_override_path names, and the model files its calls pass. Both are files of the
// machine, so both stay shut while the database's enable_external_access is false: loading the
// library runs its code, and even asking whether a model file exists would tell a caller that DuckDB
// keeps from the file system what lies there.
#pragma once

#include "capi/client_context.hpp"

#include <string>

namespace vesk::inference {

// The library path the caller's setting names ("" when unset).
std::string RuntimeLibraryPath(const capi::ClientContext &context);

// Whether the caller's database lets the engine reach files of the machine; a setting that cannot be
// read counts as no.
bool ExternalAccessAllowed(const capi::ClientContext &context);

// The refusal of `function` when external access is forbidden. It is the same for every call,
// whatever path the call names, so it tells nothing about the file system.
std::string ExternalAccessRefusal(const char *function);

} // namespace vesk::inference
