// The engine's long native loops (graph algorithms, path searches) by the connection whose statement
// runs them, so that an interrupt asked from another connection reaches a loop that DuckDB's own
// interrupt cannot stop: a scalar function is never told of it until it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vesk {

class NativeRuns {
	struct Entry;

public:
	// One running loop; it leaves the registry when destroyed.
	class Run {
	public:
		Run(NativeRuns &runs, uint64_t connection_id);
		// A run whose work is a statement of another connection: an interrupt of the run calls
		// `on_interrupt` (which interrupts that statement), under the registry's lock, while the run lives.
		Run(NativeRuns &runs, uint64_t connection_id, std::function<void()> on_interrupt);
		~Run();
		Run(const Run &) = delete;
		Run &operator=(const Run &) = delete;

		bool Interrupted() const {
			return entry_->interrupted.load(std::memory_order_relaxed);
		}
		// The form run_algorithm polls: `state` is a Run.
		static bool Poll(void *state) {
			return static_cast<const Run *>(state)->Interrupted();
		}

	private:
		NativeRuns &runs_;
		uint64_t connection_id_;
		std::shared_ptr<Entry> entry_;
	};

	// The monotonic clock (CLOCK_MONOTONIC, as Python's time.monotonic_ns reads it) in nanoseconds.
	static int64_t NowNs();

	// Marks the connection's loops that started before `before_ns` as interrupted; returns how many.
	// A loop started later belongs to a statement begun after the interrupt was asked, which DuckDB's
	// interrupt does not stop either, so it must not be stopped here.
	int64_t Interrupt(uint64_t connection_id, int64_t before_ns);

private:
	struct Entry {
		int64_t started_ns;
		std::atomic<bool> interrupted {false};
		std::function<void()> on_interrupt;
	};
	std::mutex mutex_;
	std::multimap<uint64_t, std::shared_ptr<Entry>> running_;
};

} // namespace vesk
