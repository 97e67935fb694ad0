/*
 * Registers the SQL functions of native inference on a connection and implements the one that
 * reports whether ONNX Runtime is usable. That answer is worked out at bind time and kept as bind
 * data; the scalar callback then copies it into each output row, so the library is not probed
 * again for every row or chunk.
 */
#include "inference/inference_functions.hpp"

#include "capi/client_context.hpp"
#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"
#include "inference/gnn_infer_function.hpp"
#include "inference/inference_error.hpp"
#include "inference/onnx_session.hpp"
#include "inference/onnxruntime_probe.hpp"
#include "inference/quantile_regress_function.hpp"
#include "inference/runtime_access.hpp"

namespace vesk {
namespace {

struct RuntimeCall {
	bool available = false;
};

void BindRuntimeCall(duckdb_bind_info info) {
	auto context = capi::ClientContext::OfBind(info);
	RuntimeCall call;
	const std::string library = inference::RuntimeLibraryPath(context);
	// Access is checked only when a library path is set, and before the library is probed. With no
	// path the call does not throw here.
	if (!library.empty() && !inference::ExternalAccessAllowed(context)) {
		throw inference::InferenceError(inference::ExternalAccessRefusal("vesk_has_onnxruntime"));
	}
	// An engine built without ONNX Runtime's header cannot run models even with the library present.
	call.available = inference::OnnxruntimeCompiledIn() && inference::OnnxruntimeAvailable(library);
	capi::SetBindData(info, call);
}

void HasOnnxruntime(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const bool available = capi::BindData<RuntimeCall>(info).available;
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.Set(row, available);
	}
}

} // namespace

void RegisterInferenceFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	// Volatile keeps DuckDB from folding the call into a constant, although it has no arguments.
	capi::ScalarFunctionBuilder("vesk_has_onnxruntime")
	    .Parameters({})
	    .Returns(DUCKDB_TYPE_BOOLEAN)
	    .Callback(capi::ScalarFunction<HasOnnxruntime>)
	    .Bind(capi::ScalarBind<BindRuntimeCall>)
	    .MakeVolatile()
	    .RegisterOn(connection);
	inference::RegisterGnnInferFunction(connection, state);
	inference::RegisterQuantileRegressFunction(connection, state);
}

} // namespace vesk
