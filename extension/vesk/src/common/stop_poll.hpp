// The question a long native loop asks in every inner loop: was its run interrupted? Cheap enough to
// call per step: every 64 calls it reads the clock, and once 10 ms have passed since the last
// question it asks the run's stop flag through `stopped(state)` (NativeRuns::Run::poll for a run in
// the registry; none for a loop that nothing can interrupt).
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk {

class StopPoll {
public:
	explicit StopPoll(bool (*stopped)(void *) = nullptr, void *state = nullptr)
	    : stopped_(stopped), state_(state), last_check_(std::chrono::steady_clock::now()) {
	}

	// Whether the run was asked to stop, as last seen.
	bool StopAsked() {
		if (stopped_ == nullptr || (++calls_ & 0x3f) != 0) {
			return false;
		}
		auto now = std::chrono::steady_clock::now();
		if (now - last_check_ < std::chrono::milliseconds(10)) {
			return false;
		}
		last_check_ = now;
		return stopped_(state_);
	}

	bool (*Stopped() const)(void *) {
		return stopped_;
	}
	void *State() const {
		return state_;
	}

private:
	bool (*stopped_)(void *);
	void *state_;
	int64_t calls_ = 0;
	std::chrono::steady_clock::time_point last_check_;
};

} // namespace vesk
