// The engine connection's life: holders, release, work after release and calls from itself.
#include "engine_connection/engine_connection.hpp"
#include "test_harness.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using vesk::BasicEngineConnection;
using vesk::EngineConnectionError;

namespace {

constexpr uint64_t kOwnId = 7;
constexpr uint64_t kCaller = 1;

// Counts how many fake connections are open, so a test sees exactly when one closes.
struct FakeConnection {
	explicit FakeConnection(std::atomic<int> &open) : open(open) {
		open++;
	}
	~FakeConnection() {
		open--;
	}
	uint64_t id() const {
		return kOwnId;
	}
	std::atomic<int> &open;
	int uses = 0;
};

using EngineConnection = BasicEngineConnection<FakeConnection>;

std::unique_ptr<FakeConnection> open_fake(std::atomic<int> &open) {
	return std::make_unique<FakeConnection>(open);
}

int use(EngineConnection &engine) {
	return engine.run(kCaller, "the check", [](FakeConnection &connection) { return ++connection.uses; });
}

} // namespace

TEST(the_release_that_leaves_no_holder_closes_the_connection) {
	struct Step {
		bool hold;
		int64_t holders_after;
		int open_after;
	};
	// Two holders: the first release keeps it open, the second closes it; later steps change nothing.
	const std::vector<Step> steps {{true, 1, 1}, {true, 2, 1}, {false, 1, 1}, {false, 0, 0}, {false, 0, 0},
	                               {true, 1, 0}, {false, 0, 0}};
	std::atomic<int> open {0};
	EngineConnection engine(open_fake(open));
	for (const auto &step : steps) {
		auto holders = step.hold ? engine.hold(kCaller) : engine.release(kCaller);
		CHECK_EQ(holders, step.holders_after);
		CHECK_EQ(open.load(), step.open_after);
	}
}

TEST(a_release_without_any_holder_closes_the_connection) {
	std::atomic<int> open {0};
	EngineConnection engine(open_fake(open));
	CHECK_EQ(use(engine), 1);
	CHECK_EQ(engine.release(kCaller), 0);
	CHECK_EQ(open.load(), 0);
	CHECK(!engine.is_open());
}

TEST(work_after_release_raises_a_clear_error) {
	std::atomic<int> open {0};
	EngineConnection engine(open_fake(open));
	engine.hold(kCaller);
	CHECK_EQ(use(engine), 1);
	engine.release(kCaller);
	CHECK_THROWS_WITH(use(engine), EngineConnectionError, "Cannot run the check: the vesk engine has released");
	CHECK_THROWS_WITH(use(engine), EngineConnectionError, "Open the database again");
}

TEST(calls_from_the_connection_itself_are_refused_not_deadlocked) {
	std::atomic<int> open {0};
	EngineConnection engine(open_fake(open));
	engine.hold(kCaller);
	engine.run(kCaller, "the outer check", [&](FakeConnection &) {
		CHECK_THROWS_WITH(engine.run(kOwnId, "the inner check", [](FakeConnection &) { return 0; }),
		                  EngineConnectionError, "Cannot run the inner check from a statement of the vesk engine's own");
		CHECK_THROWS_WITH(engine.release(kOwnId), EngineConnectionError, "own connection");
		return 0;
	});
	CHECK_EQ(open.load(), 1);
}

TEST(a_release_waits_for_running_work_and_work_runs_one_at_a_time) {
	std::atomic<int> open {0};
	EngineConnection engine(open_fake(open));
	engine.hold(kCaller);
	std::atomic<int> inside {0};
	std::atomic<int> most_inside {0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 200; i++) {
				engine.run(kCaller, "the check", [&](FakeConnection &connection) {
					int now = ++inside;
					most_inside = std::max(most_inside.load(), now);
					connection.uses++;
					CHECK_EQ(open.load(), 1);
					--inside;
					return 0;
				});
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	CHECK_EQ(most_inside.load(), 1);
	CHECK_EQ(use(engine), 801);
	engine.release(kCaller);
	CHECK_EQ(open.load(), 0);
}

int main() {
	return vesk::testing::run_all();
}
