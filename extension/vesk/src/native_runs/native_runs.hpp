// The engine's long native loops (graph algorithms) by the connection whose statement runs them, so
// that an interrupt asked from another connection reaches a loop that DuckDB's own interrupt cannot
// stop: a scalar function is never told of it until it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vesk {

class NativeRuns {
public:
	// One running loop; it leaves the registry when destroyed.
	class Run {
	public:
		Run(NativeRuns &runs, uint64_t connection_id);
		~Run();
		Run(const Run &) = delete;
		Run &operator=(const Run &) = delete;

		bool interrupted() const {
			return flag_->load(std::memory_order_relaxed);
		}
		// The form run_algorithm polls: `state` is a Run.
		static bool poll(void *state) {
			return static_cast<const Run *>(state)->interrupted();
		}

	private:
		NativeRuns &runs_;
		uint64_t connection_id_;
		std::shared_ptr<std::atomic<bool>> flag_;
	};

	// Marks every loop now running for the connection as interrupted; returns how many there were.
	int64_t interrupt(uint64_t connection_id);

private:
	std::mutex mutex_;
	std::multimap<uint64_t, std::shared_ptr<std::atomic<bool>>> running_;
};

} // namespace vesk
