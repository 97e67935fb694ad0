// Whether an ONNX Runtime shared library can serve the engine's native inference: the library at a path
// loads, exports OrtGetApiBase, and answers the C API version the engine is written against.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::inference {

// The ONNX Runtime C API version the engine uses.
constexpr uint32_t kOrtApiVersion = 21;

// True iff `path` names a library that loads and whose OrtGetApiBase()->GetApi(kOrtApiVersion) is non-null.
// The answer is cached per path; never throws. An empty path is false.
bool OnnxruntimeAvailable(const std::string &path);

// The library's OrtApi table for kOrtApiVersion (opaque here), or nullptr when onnxruntime_available
// is false. Cached with the same answer; the library is never unloaded, so the table stays valid.
const void *OnnxruntimeApi(const std::string &path);

} // namespace vesk::inference
