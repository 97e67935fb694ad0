#include "native_runs/native_runs.hpp"

namespace vesk {

NativeRuns::Run::Run(NativeRuns &runs, uint64_t connection_id)
    : runs_(runs), connection_id_(connection_id), flag_(std::make_shared<std::atomic<bool>>(false)) {
	std::lock_guard<std::mutex> lock(runs_.mutex_);
	runs_.running_.emplace(connection_id_, flag_);
}

NativeRuns::Run::~Run() {
	std::lock_guard<std::mutex> lock(runs_.mutex_);
	auto range = runs_.running_.equal_range(connection_id_);
	for (auto it = range.first; it != range.second; ++it) {
		if (it->second == flag_) {
			runs_.running_.erase(it);
			break;
		}
	}
}

int64_t NativeRuns::interrupt(uint64_t connection_id) {
	std::lock_guard<std::mutex> lock(mutex_);
	int64_t count = 0;
	auto range = running_.equal_range(connection_id);
	for (auto it = range.first; it != range.second; ++it) {
		it->second->store(true, std::memory_order_relaxed);
		count++;
	}
	return count;
}

} // namespace vesk
