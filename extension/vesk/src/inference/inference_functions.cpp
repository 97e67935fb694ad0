#include "inference/inference_functions.hpp"

#include "capi/client_context.hpp"
#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"
#include "inference/gnn_infer_function.hpp"
#include "inference/onnx_session.hpp"
#include "inference/onnxruntime_probe.hpp"
#include "inference/quantile_regress_function.hpp"

namespace vesk {
namespace {

constexpr const char *kRuntimePathSetting = "vesk_onnxruntime_override_path";

struct RuntimeCall {
	bool available = false;
};

void bind_runtime_call(duckdb_bind_info info) {
	auto context = capi::ClientContext::of_bind(info);
	RuntimeCall call;
	// An engine built without ONNX Runtime's header cannot run models even with the library present.
	call.available = inference::onnxruntime_compiled_in() &&
	                 inference::onnxruntime_available(context.text_setting(kRuntimePathSetting, ""));
	capi::set_bind_data(info, call);
}

void has_onnxruntime(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	const bool available = capi::bind_data<RuntimeCall>(info).available;
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		result.set(row, available);
	}
}

} // namespace

void register_inference_functions(duckdb_connection connection, const DatabaseStatePtr &state) {
	capi::ScalarFunctionBuilder("vesk_has_onnxruntime")
	    .parameters({})
	    .returns(DUCKDB_TYPE_BOOLEAN)
	    .callback(capi::scalar_function<has_onnxruntime>)
	    .bind(capi::scalar_bind<bind_runtime_call>)
	    .make_volatile()
	    .register_on(connection);
	inference::register_gnn_infer_function(connection, state);
	inference::register_quantile_regress_function(connection, state);
}

} // namespace vesk
