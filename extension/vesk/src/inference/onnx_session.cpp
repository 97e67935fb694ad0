/*
 * Runs ONNX models through ONNX Runtime's C API, whose function table is obtained from a library
 * path at run time. Construction does the costly work once: it checks the library and the model
 * file, creates the session and caches the declared inputs and outputs. Each run then wraps the
 * caller's buffers by position, lets the runtime allocate the results and copies them out. Runtime
 * errors pass through one status check that throws, so handles are either owned by a destructor or
 * released before that check. Without the runtime's header a second set of definitions is built
 * that refuses to create sessions.
 */
#include "inference/onnx_session.hpp"

#include "inference/onnxruntime_probe.hpp"

#ifdef VESK_WITH_ONNXRUNTIME
#include <onnxruntime_c_api.h>
#include <sys/stat.h>

#include <mutex>
#endif

namespace vesk::inference {

#ifdef VESK_WITH_ONNXRUNTIME

namespace {

// stat follows symbolic links, so a link to a regular file passes while a directory does not.
void RequireModelFile(const std::string &model_path) {
	struct stat info {};
	if (model_path.empty() || stat(model_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
		throw InferenceError("No ONNX model file exists at '" + model_path + "'.");
	}
}

// The reference points at the library's own function table, and SharedEnvironment later uses its
// address to tell libraries apart.
const OrtApi &RequireRuntime(const std::string &library_path) {
	const void *api = OnnxruntimeApi(library_path);
	if (!api) {
		throw OnnxRuntimeUnavailable(
		    "onnxruntime is not available: the setting vesk_onnxruntime_override_path names no ONNX Runtime "
		    "library that answers C API version " +
		    std::to_string(kOrtApiVersion) + " ('" + library_path + "').");
	}
	return *static_cast<const OrtApi *>(api);
}

// The function table only grows at its end between versions, so a header at least this new lays
// out the members used here correctly.
static_assert(ORT_API_VERSION >= kOrtApiVersion, "The ONNX Runtime header is older than the API the engine uses.");

// Throws the runtime's message when `status` is an error, releasing it first.
void Check(const OrtApi &api, OrtStatus *status, const char *doing) {
	if (!status) {
		return;
	}
	// The message belongs to the status, so it is copied before the status is released.
	std::string message = api.GetErrorMessage(status);
	api.ReleaseStatus(status);
	throw InferenceError(std::string("ONNX Runtime failed to ") + doing + ": " + message);
}

// One runtime environment per library for the whole process; ONNX Runtime wants a single one.
OrtEnv *SharedEnvironment(const OrtApi &api) {
	// The lock covers both the search and the insertion, so two sessions opened at once cannot
	// each create an environment for the same library.
	static std::mutex lock;
	static std::vector<std::pair<const OrtApi *, OrtEnv *>> environments;
	std::lock_guard<std::mutex> guard(lock);
	for (const auto &entry : environments) {
		if (entry.first == &api) {
			return entry.second;
		}
	}
	OrtEnv *env = nullptr;
	// If creation fails, this throws before anything is stored, and the next session tries again.
	Check(api, api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "vesk", &env), "create its environment");
	environments.emplace_back(&api, env);
	return env;
}

// Other element types are recorded as Other and not refused, so a model that declares them can
// still be opened and inspected.
TensorType GetTensorType(ONNXTensorElementDataType type) {
	switch (type) {
	case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
		return TensorType::Float32;
	case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
		return TensorType::Int64;
	default:
		return TensorType::Other;
	}
}

} // namespace

// Owns the handles of one session. The shared environment is not among them, because other
// sessions may be using it.
struct OnnxSession::State {
	const OrtApi *api = nullptr;
	OrtSessionOptions *options = nullptr;
	OrtSession *session = nullptr;
	OrtMemoryInfo *memory = nullptr;
	std::vector<TensorDeclaration> inputs;
	std::vector<TensorDeclaration> outputs;

	// The constructor can throw halfway, so handles may still be null here. The api pointer is set
	// before the first handle is created, so it is valid whenever there is something to release.
	~State() {
		if (memory) {
			api->ReleaseMemoryInfo(memory);
		}
		if (session) {
			api->ReleaseSession(session);
		}
		if (options) {
			api->ReleaseSessionOptions(options);
		}
	}

	// Needs an open session, since it asks the runtime for the name, element type and shape of one
	// input or output.
	TensorDeclaration Declaration(size_t index, bool input) {
		OrtAllocator *allocator = nullptr;
		Check(*api, api->GetAllocatorWithDefaultOptions(&allocator), "give its allocator");
		char *name = nullptr;
		Check(*api,
		      input ? api->SessionGetInputName(session, index, allocator, &name)
		            : api->SessionGetOutputName(session, index, allocator, &name),
		      "name a model tensor");
		TensorDeclaration out;
		// The runtime allocated the name with this allocator, so it is copied and then given back
		// to the same allocator.
		out.name = name;
		Check(*api, api->AllocatorFree(allocator, name), "free a tensor name");
		OrtTypeInfo *type_info = nullptr;
		Check(*api,
		      input ? api->SessionGetInputTypeInfo(session, index, &type_info)
		            : api->SessionGetOutputTypeInfo(session, index, &type_info),
		      "describe a model tensor");
		const OrtTensorTypeAndShapeInfo *tensor = nullptr;
		// For a model value that is not a tensor the cast succeeds but leaves a null pointer; the
		// declaration then keeps its default type and shape. The result points into type_info and
		// is not released separately.
		OrtStatus *status = api->CastTypeInfoToTensorInfo(type_info, &tensor);
		if (!status && tensor) {
			ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
			size_t rank = 0;
			status = api->GetTensorElementType(tensor, &element);
			if (!status) {
				status = api->GetDimensionsCount(tensor, &rank);
			}
			if (!status) {
				out.shape.resize(rank);
				// A dimension without a fixed size is reported as -1, so the shape cannot be
				// multiplied out blindly.
				status = api->GetDimensions(tensor, out.shape.data(), rank);
			}
			out.type = GetTensorType(element);
		}
		api->ReleaseTypeInfo(type_info);
		// The status is checked only after type_info is released, because Check may throw.
		Check(*api, status, "describe a model tensor");
		return out;
	}
};

bool OnnxruntimeCompiledIn() {
	return true;
}

// The state exists before any step that can fail, so an exception partway destroys it and releases
// whatever handles were created. The library is checked before the model file, so a missing
// runtime is reported first.
OnnxSession::OnnxSession(const std::string &library_path, const std::string &model_path, int intra_op_threads)
    : state_(std::make_unique<State>()) {
	const OrtApi &api = RequireRuntime(library_path);
	RequireModelFile(model_path);
	state_->api = &api;
	OrtEnv *env = SharedEnvironment(api);
	Check(api, api.CreateSessionOptions(&state_->options), "create session options");
	// ONNX Runtime reads 0 as leave the number of threads to the runtime.
	Check(api, api.SetIntraOpNumThreads(state_->options, intra_op_threads), "set its thread count");
	Check(api, api.SetInterOpNumThreads(state_->options, 1), "set its thread count");
	Check(api, api.SetSessionGraphOptimizationLevel(state_->options, ORT_ENABLE_ALL), "set its optimisation level");
	Check(api, api.CreateSession(env, model_path.c_str(), state_->options, &state_->session),
	      ("load the model '" + model_path + "'").c_str());
	// Describes ordinary CPU memory, which Run needs to wrap the caller's input buffers.
	Check(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &state_->memory), "describe CPU memory");
	size_t count = 0;
	Check(api, api.SessionGetInputCount(state_->session, &count), "count the model inputs");
	// The declarations are read in the model's own order, which is the order Run expects its
	// inputs in.
	for (size_t i = 0; i < count; i++) {
		state_->inputs.push_back(state_->Declaration(i, true));
	}
	Check(api, api.SessionGetOutputCount(state_->session, &count), "count the model outputs");
	for (size_t i = 0; i < count; i++) {
		state_->outputs.push_back(state_->Declaration(i, false));
	}
}

// Defined here because State must be a complete type where its owning pointer is destroyed.
OnnxSession::~OnnxSession() = default;

const std::vector<TensorDeclaration> &OnnxSession::Inputs() const {
	return state_->inputs;
}

const std::vector<TensorDeclaration> &OnnxSession::Outputs() const {
	return state_->outputs;
}

std::optional<std::string> OnnxSession::Metadata(const std::string &key) const {
	const OrtApi &api = *state_->api;
	OrtModelMetadata *metadata = nullptr;
	Check(api, api.SessionGetModelMetadata(state_->session, &metadata), "read the model's metadata");
	OrtAllocator *allocator = nullptr;
	char *value = nullptr;
	OrtStatus *status = api.GetAllocatorWithDefaultOptions(&allocator);
	if (!status) {
		status = api.ModelMetadataLookupCustomMetadataMap(metadata, allocator, key.c_str(), &value);
	}
	// The value was allocated separately, so it outlives the metadata handle, which is released
	// before the check can throw.
	api.ReleaseModelMetadata(metadata);
	Check(api, status, "read the model's metadata");
	// A null value means the model has no such key; a key with empty text returns an empty string
	// instead.
	if (!value) {
		return std::nullopt;
	}
	std::string text(value);
	Check(api, api.AllocatorFree(allocator, value), "free a metadata value");
	return text;
}

// Inputs are matched to the model by position and take its declared names, so the caller must
// follow the order of Inputs(). Only their number is checked here; the runtime judges types and
// shapes.
std::vector<OutputTensor> OnnxSession::Run(const std::vector<InputTensor> &inputs) {
	const OrtApi &api = *state_->api;
	if (inputs.size() != state_->inputs.size()) {
		throw InferenceError("The ONNX model takes " + std::to_string(state_->inputs.size()) + " inputs, not " +
		                     std::to_string(inputs.size()) + ".");
	}
	// Values are released on every path, also when a later input or the run fails.
	struct Values {
		const OrtApi &api;
		std::vector<OrtValue *> items;
		~Values() {
			for (OrtValue *value : items) {
				if (value) {
					api.ReleaseValue(value);
				}
			}
		}
	};
	Values in {api, {}};
	std::vector<const char *> input_names;
	for (size_t i = 0; i < inputs.size(); i++) {
		const InputTensor &tensor = inputs[i];
		// Starting at 1 makes a shape without dimensions a single value. A shape of 2 by 3 gives 6
		// elements: 24 bytes as float, 48 as int64.
		size_t elements = 1;
		for (int64_t dim : tensor.shape) {
			elements *= static_cast<size_t>(dim);
		}
		// Everything that is not Float32 is wrapped as int64, so callers must pass only those two
		// types.
		const bool is_float = tensor.type == TensorType::Float32;
		// An empty tensor still needs a non-null buffer.
		static int64_t empty_buffer = 0;
		// The runtime wraps this buffer without copying it, so the caller's data must stay alive
		// until the run ends. The cast is there because the C API takes a non-const pointer.
		void *data = elements == 0 ? &empty_buffer : const_cast<void *>(tensor.data);
		OrtValue *value = nullptr;
		Check(api,
		      api.CreateTensorWithDataAsOrtValue(
		          state_->memory, data, elements * (is_float ? sizeof(float) : sizeof(int64_t)), tensor.shape.data(),
		          tensor.shape.size(),
		          is_float ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value),
		      "wrap an input tensor");
		in.items.push_back(value);
		input_names.push_back(state_->inputs[i].name.c_str());
	}
	std::vector<const char *> output_names;
	for (const auto &output : state_->outputs) {
		output_names.push_back(output.name.c_str());
	}
	// Null entries ask the runtime to allocate the outputs itself, and the destructor then
	// releases them.
	Values out {api, std::vector<OrtValue *>(output_names.size(), nullptr)};
	Check(api,
	      api.Run(state_->session, nullptr, input_names.data(), in.items.data(), in.items.size(), output_names.data(),
	              output_names.size(), out.items.data()),
	      "run the model");
	std::vector<OutputTensor> results;
	for (size_t i = 0; i < out.items.size(); i++) {
		OrtTensorTypeAndShapeInfo *info = nullptr;
		Check(api, api.GetTensorTypeAndShape(out.items[i], &info), "describe an output");
		ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
		size_t rank = 0;
		size_t count = 0;
		OutputTensor result;
		OrtStatus *status = api.GetTensorElementType(info, &element);
		if (!status) {
			status = api.GetDimensionsCount(info, &rank);
		}
		if (!status) {
			result.shape.resize(rank);
			status = api.GetDimensions(info, result.shape.data(), rank);
		}
		if (!status) {
			status = api.GetTensorShapeElementCount(info, &count);
		}
		// Released before the check so that a failed query does not leak it.
		api.ReleaseTensorTypeAndShapeInfo(info);
		Check(api, status, "describe an output");
		// The copy below reads the buffer as floats, so another element type must be refused
		// first.
		if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
			throw InferenceError("The ONNX model's output '" + state_->outputs[i].name + "' is not float32.");
		}
		float *data = nullptr;
		Check(api, api.GetTensorMutableData(out.items[i], reinterpret_cast<void **>(&data)), "read an output");
		// The buffer belongs to the output value, which is released when this function returns, so
		// the numbers are copied out.
		result.values.assign(data, data + count);
		results.push_back(std::move(result));
	}
	return results;
}

#else // built without ONNX Runtime's header: every session refuses

// Holds only what the accessors below need in order to compile, as there are no runtime handles in
// this build.
struct OnnxSession::State {
	std::vector<TensorDeclaration> inputs;
	std::vector<TensorDeclaration> outputs;
};

bool OnnxruntimeCompiledIn() {
	return false;
}

namespace {

// Returns the exception so that the throw stands in the caller, which then needs no return value.
OnnxRuntimeUnavailable NotBuiltIn() {
	return OnnxRuntimeUnavailable("onnxruntime is not available: this vesk engine was built without ONNX Runtime's "
	                              "C API header, so it cannot run ONNX models.");
}

} // namespace

// This constructor refuses before looking at the library or the model, so the error is the same
// whatever paths are given.
OnnxSession::OnnxSession(const std::string &, const std::string &, int) {
	throw NotBuiltIn();
}

OnnxSession::~OnnxSession() = default;

const std::vector<TensorDeclaration> &OnnxSession::Inputs() const {
	return state_->inputs;
}

const std::vector<TensorDeclaration> &OnnxSession::Outputs() const {
	return state_->outputs;
}

std::optional<std::string> OnnxSession::Metadata(const std::string &) const {
	return std::nullopt;
}

std::vector<OutputTensor> OnnxSession::Run(const std::vector<InputTensor> &) {
	throw NotBuiltIn();
}

#endif

} // namespace vesk::inference
