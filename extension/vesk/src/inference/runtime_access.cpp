#include "inference/runtime_access.hpp"

namespace vesk::inference {

std::string RuntimeLibraryPath(const capi::ClientContext &context) {
	return context.TextSetting("vesk_onnxruntime_override_path", "");
}

bool ExternalAccessAllowed(const capi::ClientContext &context) {
	// The fence is DuckDB's, and opening past it is the one outcome to avoid: an answer that cannot be
	// read keeps it shut.
	return context.BooleanSetting("enable_external_access", false);
}

std::string ExternalAccessRefusal(const char *function) {
	return std::string(function) +
	       ": external access is disabled (enable_external_access is false), so the engine opens no ONNX Runtime "
	       "library and no model file; neither vesk_onnxruntime_override_path nor a model path can be used.";
}

} // namespace vesk::inference
