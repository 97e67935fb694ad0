// The engine's connections: one opened for each piece of work and closed after it, none once the
// database has closed, and no engine work started from SQL that engine work runs.
#include "engine_connection/engine_connection.hpp"
#include "test_harness.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using vesk::BasicEngineConnection;
using vesk::EngineConnectionError;

namespace {

constexpr uint64_t kCaller = 1;

// What the fake database has seen: connections open now, the most open at once, ids handed out.
struct Counters {
	std::atomic<int> open {0};
	std::atomic<int> most_open {0};
	std::atomic<uint64_t> next_id {100};
	std::atomic<bool> closed {false};
};

struct FakeConnection {
	explicit FakeConnection(Counters &counters) : counters(counters), own_id(counters.next_id++) {
		int now = ++counters.open;
		int most = counters.most_open.load();
		while (now > most && !counters.most_open.compare_exchange_weak(most, now)) {
		}
	}
	~FakeConnection() {
		counters.open--;
	}
	uint64_t Id() const {
		return own_id;
	}
	Counters &counters;
	const uint64_t own_id;
};

struct FakeDatabase {
	std::unique_ptr<FakeConnection> Connect() const {
		if (counters->closed) {
			return nullptr;
		}
		return std::make_unique<FakeConnection>(*counters);
	}
	Counters *counters;
};

using EngineConnection = BasicEngineConnection<FakeDatabase>;

} // namespace

TEST(EachPieceOfWorkGetsAConnectionThatClosesWhenItEnds) {
	Counters counters;
	EngineConnection engine(FakeDatabase {&counters});
	CHECK_EQ(counters.open.load(), 0);
	std::set<uint64_t> ids;
	for (int i = 0; i < 3; i++) {
		auto open_inside = engine.Run(kCaller, "the check", [&](FakeConnection &connection) {
			ids.insert(connection.Id());
			return counters.open.load();
		});
		CHECK_EQ(open_inside, 1);
		CHECK_EQ(counters.open.load(), 0);
	}
	CHECK_EQ(ids.size(), static_cast<std::size_t>(3));
}

TEST(WorkThatFailsStillClosesItsConnectionAndPassesTheErrorOn) {
	Counters counters;
	EngineConnection engine(FakeDatabase {&counters});
	CHECK_THROWS_WITH(
	    engine.Run(kCaller, "the check", [](FakeConnection &) -> int { throw std::runtime_error("the query failed"); }),
	    std::runtime_error, "the query failed");
	CHECK_EQ(counters.open.load(), 0);
}

TEST(WorkAfterTheDatabaseClosedRaisesAClearError) {
	Counters counters;
	EngineConnection engine(FakeDatabase {&counters});
	counters.closed = true;
	CHECK_THROWS_WITH(engine.Run(kCaller, "the check", [](FakeConnection &) { return 0; }), EngineConnectionError,
	                  "Cannot run the check: its database has closed.");
}

TEST(WorkStartedFromTheEnginesOwnConnectionIsRefused) {
	Counters counters;
	EngineConnection engine(FakeDatabase {&counters});
	engine.Run(kCaller, "the outer check", [&](FakeConnection &outer) {
		CHECK_THROWS_WITH(engine.Run(outer.Id(), "the inner check", [](FakeConnection &) { return 0; }),
		                  EngineConnectionError,
		                  "Cannot run the inner check from a statement of the vesk engine's own");
		// Another caller is not refused while the outer work runs, and gets a connection of its own.
		CHECK_EQ(engine.Run(kCaller, "a second check", [&](FakeConnection &inner) { return inner.Id() != outer.Id(); }),
		         true);
		return 0;
	});
	// Once the outer work ended its connection's id is no longer the engine's.
	CHECK_EQ(engine.Run(100, "the check", [](FakeConnection &) { return 7; }), 7);
	CHECK_EQ(counters.open.load(), 0);
}

TEST(CallsFromManyThreadsEachGetAConnectionAndLeaveNoneOpen) {
	Counters counters;
	EngineConnection engine(FakeDatabase {&counters});
	std::atomic<int> done {0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 200; i++) {
				done += engine.Run(kCaller, "the check", [&](FakeConnection &) { return 1; });
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	CHECK_EQ(done.load(), 800);
	CHECK_EQ(counters.open.load(), 0);
	CHECK(counters.most_open.load() >= 1 && counters.most_open.load() <= 4);
	CHECK_EQ(counters.next_id.load(), static_cast<uint64_t>(900));
}

int main() {
	return vesk::testing::RunAll();
}
