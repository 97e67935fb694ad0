// One ONNX model loaded into ONNX Runtime through its C API, run on the CPU: the session component
// that native inference shares. The runtime library is the one the probe opened (dlopen), never a
// link-time dependency. Every failure is a thrown InferenceError with a full sentence; nothing
// here aborts the process.
#pragma once

#include "inference/inference_error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::inference {

// The runtime cannot serve: no library at the configured path, or an engine built without the header.
class OnnxRuntimeUnavailable : public InferenceError {
public:
	using InferenceError::InferenceError;
};

enum class TensorType { Float32, Int64, Other };

// A model input or output as the file declares it; a dynamic dimension reads as -1.
struct TensorDeclaration {
	std::string name;
	TensorType type = TensorType::Other;
	std::vector<int64_t> shape;
};

// An input tensor handed to run(); the data stays owned by the caller until run() returns.
struct InputTensor {
	TensorType type = TensorType::Float32;
	std::vector<int64_t> shape;
	const void *data = nullptr;
};

// A float32 output, copied out of the runtime.
struct OutputTensor {
	std::vector<int64_t> shape;
	std::vector<float> values;
};

// True when the engine was built with ONNX Runtime's C API header.
bool OnnxruntimeCompiledIn();

class OnnxSession {
public:
	// Loads `model_path` with the runtime at `library_path`, with `intra_op_threads` threads per
	// operator. Throws OnnxRuntimeUnavailable when the runtime cannot serve, InferenceError when
	// the file is missing or not a model the runtime accepts.
	OnnxSession(const std::string &library_path, const std::string &model_path, int intra_op_threads = 1);
	~OnnxSession();
	OnnxSession(const OnnxSession &) = delete;
	OnnxSession &operator=(const OnnxSession &) = delete;

	const std::vector<TensorDeclaration> &Inputs() const;
	const std::vector<TensorDeclaration> &Outputs() const;

	// The value of the model file's own metadata entry `key`, or nullopt when the file has none.
	std::optional<std::string> Metadata(const std::string &key) const;

	// Runs the model with one tensor per declared input, in declaration order, and returns every
	// output. Each output must be float32.
	std::vector<OutputTensor> Run(const std::vector<InputTensor> &inputs);

private:
	struct State;
	std::unique_ptr<State> state_;
};

} // namespace vesk::inference
