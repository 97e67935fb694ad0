#include "inference/onnxruntime_probe.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace vesk::inference {
namespace {

// The first members of ONNX Runtime's OrtApiBase, the one structure the probe needs; the library keeps
// this layout stable across versions so that callers can ask it for any API version.
struct OrtApiBaseLayout {
	const void *(*GetApi)(uint32_t version);
	const char *(*GetVersionString)();
};
using GetApiBase = const OrtApiBaseLayout *(*)();

const void *Probe(const std::string &path) {
	// The library stays loaded: a later inference call reuses it, and unloading ONNX Runtime is unsafe.
	void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!library) {
		return nullptr;
	}
	auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
	if (!get_api_base) {
		return nullptr;
	}
	const OrtApiBaseLayout *base = get_api_base();
	return base && base->GetApi ? base->GetApi(kOrtApiVersion) : nullptr;
}

} // namespace

const void *OnnxruntimeApi(const std::string &path) {
	if (path.empty()) {
		return nullptr;
	}
	static std::mutex lock;
	static std::map<std::string, const void *> answers;
	std::lock_guard<std::mutex> guard(lock);
	auto found = answers.find(path);
	if (found != answers.end()) {
		return found->second;
	}
	const void *api = nullptr;
	try {
		api = Probe(path);
	} catch (...) {
		api = nullptr;
	}
	answers.emplace(path, api);
	return api;
}

bool OnnxruntimeAvailable(const std::string &path) {
	return OnnxruntimeApi(path) != nullptr;
}

} // namespace vesk::inference
