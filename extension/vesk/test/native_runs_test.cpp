// The registry of the engine's long work by calling connection: an interrupt reaches the work its
// connection started before the interrupt was asked, a native loop through its flag, and work on a
// connection of the engine's own through that connection's interrupt as well.
#include "native_runs/native_runs.hpp"
#include "test_harness.hpp"

#include <cstdint>

using vesk::NativeRuns;

namespace {

// A time strictly after every run started so far, and before every run started later.
int64_t NextTick() {
	const int64_t now = NativeRuns::NowNs();
	while (NativeRuns::NowNs() <= now) {
	}
	const int64_t tick = NativeRuns::NowNs();
	while (NativeRuns::NowNs() <= tick) {
	}
	return tick;
}

} // namespace

TEST(AnInterruptReachesTheCallersEarlierRunsAndTheirStatements) {
	NativeRuns runs;
	int statement_interrupts = 0;
	NativeRuns::Run loop(runs, 7);
	NativeRuns::Run other(runs, 8);
	{
		NativeRuns::Run work(runs, 7, [&] { statement_interrupts++; });
		const int64_t asked = NextTick();
		NativeRuns::Run later(runs, 7, [&] { statement_interrupts += 100; });
		CHECK_EQ(runs.Interrupt(7, asked), int64_t {2});
		CHECK(loop.Interrupted() && work.Interrupted());
		CHECK(!other.Interrupted() && !later.Interrupted());
		CHECK_EQ(statement_interrupts, 1);
	}
	// The work has ended: a later interrupt reaches no statement of it.
	CHECK_EQ(runs.Interrupt(7, NextTick()), int64_t {1});
	CHECK_EQ(statement_interrupts, 1);
}

int main() {
	return vesk::testing::RunAll();
}
