// The edge store: one entry per distinct edge, relations kept apart, and concurrent adds.
#include "edges/edge_store.hpp"
#include "test_harness.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <thread>
#include <vector>

using vesk::edges::EdgeRelation;
using vesk::edges::EdgeStore;

// Exercises an edge store through single adds, batches and concurrent adds, then reads it back
// through counts, target lists and the list of relations. An edge is identified by its relation
// together with its source and target ids, and the relation by its name and both end types, so
// swapping the ends makes another relation. Each test owns its store, so no state passes between
// them.
TEST(EdgesAreKeptOncePerRelationAndOrientation) {
	EdgeStore store;
	const EdgeRelation forward {"person_visited", "person", "city"};
	const EdgeRelation reverse {"person_visited", "city", "person"};
	store.Add(forward, "1", "AMS");
	store.Add(forward, "1", "BER");
	store.Add(forward, "1", "AMS");
	store.Add(reverse, "AMS", "1");

	CHECK_EQ(store.EdgeCount(forward), 2u);
	CHECK_EQ(store.EdgeCount(reverse), 1u);
	auto targets = store.Targets(forward, "1");
	CHECK_EQ(targets.size(), 2u);
	CHECK_EQ(targets[0], "AMS");
	CHECK_EQ(targets[1], "BER");
	CHECK(store.Targets(forward, "2").empty());
	CHECK(store.Targets(EdgeRelation {"other", "person", "city"}, "1").empty());
	CHECK_EQ(store.Relations().size(), 2u);
}

TEST(NamesAndIdsAreTakenVerbatim) {
	EdgeStore store;
	const EdgeRelation quoted {"t\"q", "a b", ""};
	store.Add(quoted, "", "x'y");
	store.Add(quoted, "Ünï", "x'y");
	CHECK_EQ(store.EdgeCount(quoted), 2u);
	CHECK_EQ(store.Targets(quoted, "")[0], "x'y");
	CHECK_EQ(store.EdgeCount(EdgeRelation {"t\"Q", "a b", ""}), 0u);
}

// Each worker uses its own number as the source id, so the four threads add 4 * 500 = 2000
// different edges and a lost add lowers the count.
TEST(ConcurrentAddsLoseNoEdge) {
	EdgeStore store;
	const EdgeRelation relation {"t", "a", "b"};
	std::vector<std::thread> workers;
	for (int worker = 0; worker < 4; worker++) {
		workers.emplace_back([&store, &relation, worker] {
			for (int i = 0; i < 500; i++) {
				store.Add(relation, std::to_string(worker), std::to_string(i));
			}
		});
	}
	for (auto &thread : workers) {
		thread.join();
	}
	CHECK_EQ(store.EdgeCount(relation), 2000u);
}

// The same 6000 edges arrive in each round, since the target 6000 - i differs for each i, so
// repeats must not raise the count.
TEST(BatchesAndRepeatedNoticesKeepOneSortedEntryPerEdge) {
	EdgeStore store;
	const EdgeRelation relation {"t", "a", "b"};
	std::vector<std::pair<std::string, std::string>> batch;
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < 6000; i++) {
			batch.emplace_back(std::to_string(i % 7), std::to_string(6000 - i));
		}
		store.AddAll(relation, batch);
		batch.clear();
	}
	store.Add(relation, "0", "6000");
	store.AddAll(relation, {});
	CHECK_EQ(store.EdgeCount(relation), 6000u);
	auto targets = store.Targets(relation, "3");
	CHECK(std::is_sorted(targets.begin(), targets.end()));
	CHECK(std::adjacent_find(targets.begin(), targets.end()) == targets.end());
	// Source 3 gets i = 3, 10, ..., 5995, which is (5995 - 3) / 7 + 1 = 857 targets.
	CHECK_EQ(targets.size(), 857u);
	CHECK_EQ(store.Relations().size(), 1u);
}

int main() {
	return vesk::testing::RunAll();
}
