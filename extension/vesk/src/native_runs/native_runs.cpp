/*
 * Keeps a multimap from connection id to running entries, guarded by one mutex. Constructing a Run
 * stamps its start and adds its entry, and destroying it removes that entry; Interrupt flags
 * matching entries, which the loops see by polling.
 */
#include "native_runs/native_runs.hpp"

#include <time.h>

#include <utility>

namespace vesk {

int64_t NativeRuns::NowNs() {
	struct timespec now {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

NativeRuns::Run::Run(NativeRuns &runs, uint64_t connection_id)
    : runs_(runs), connection_id_(connection_id), entry_(std::make_shared<Entry>()) {
	entry_->started_ns = NowNs();
	std::lock_guard<std::mutex> lock(runs_.mutex_);
	runs_.running_.emplace(connection_id_, entry_);
}

NativeRuns::Run::Run(NativeRuns &runs, uint64_t connection_id, std::function<void()> on_interrupt)
    : runs_(runs), connection_id_(connection_id), entry_(std::make_shared<Entry>()) {
	entry_->started_ns = NowNs();
	entry_->on_interrupt = std::move(on_interrupt);
	std::lock_guard<std::mutex> lock(runs_.mutex_);
	runs_.running_.emplace(connection_id_, entry_);
}

NativeRuns::Run::~Run() {
	std::lock_guard<std::mutex> lock(runs_.mutex_);
	auto range = runs_.running_.equal_range(connection_id_);
	for (auto it = range.first; it != range.second; ++it) {
		// One connection can have several runs, so the entry is found by pointer; erasing by key
		// would drop the others too.
		if (it->second == entry_) {
			runs_.running_.erase(it);
			break;
		}
	}
}

int64_t NativeRuns::Interrupt(uint64_t connection_id, int64_t before_ns) {
	std::lock_guard<std::mutex> lock(mutex_);
	int64_t count = 0;
	auto range = running_.equal_range(connection_id);
	for (auto it = range.first; it != range.second; ++it) {
		if (it->second->started_ns < before_ns) {
			it->second->interrupted.store(true, std::memory_order_relaxed);
			if (it->second->on_interrupt) {
				// The mutex is held and not recursive: a callback that creates or destroys a Run
				// of this registry would deadlock.
				it->second->on_interrupt();
			}
			count++;
		}
	}
	return count;
}

} // namespace vesk
