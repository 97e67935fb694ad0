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

TEST(edges_are_kept_once_per_relation_and_orientation) {
	EdgeStore store;
	const EdgeRelation forward {"person_visited", "person", "city"};
	const EdgeRelation reverse {"person_visited", "city", "person"};
	store.add(forward, "1", "AMS");
	store.add(forward, "1", "BER");
	store.add(forward, "1", "AMS");
	store.add(reverse, "AMS", "1");

	CHECK_EQ(store.edge_count(forward), 2u);
	CHECK_EQ(store.edge_count(reverse), 1u);
	auto targets = store.targets(forward, "1");
	CHECK_EQ(targets.size(), 2u);
	CHECK_EQ(targets[0], "AMS");
	CHECK_EQ(targets[1], "BER");
	CHECK(store.targets(forward, "2").empty());
	CHECK(store.targets(EdgeRelation {"other", "person", "city"}, "1").empty());
	CHECK_EQ(store.relations().size(), 2u);
}

TEST(names_and_ids_are_taken_verbatim) {
	EdgeStore store;
	const EdgeRelation quoted {"t\"q", "a b", ""};
	store.add(quoted, "", "x'y");
	store.add(quoted, "Ünï", "x'y");
	CHECK_EQ(store.edge_count(quoted), 2u);
	CHECK_EQ(store.targets(quoted, "")[0], "x'y");
	CHECK_EQ(store.edge_count(EdgeRelation {"t\"Q", "a b", ""}), 0u);
}

TEST(concurrent_adds_lose_no_edge) {
	EdgeStore store;
	const EdgeRelation relation {"t", "a", "b"};
	std::vector<std::thread> workers;
	for (int worker = 0; worker < 4; worker++) {
		workers.emplace_back([&store, &relation, worker] {
			for (int i = 0; i < 500; i++) {
				store.add(relation, std::to_string(worker), std::to_string(i));
			}
		});
	}
	for (auto &thread : workers) {
		thread.join();
	}
	CHECK_EQ(store.edge_count(relation), 2000u);
}

TEST(batches_and_repeated_notices_keep_one_sorted_entry_per_edge) {
	EdgeStore store;
	const EdgeRelation relation {"t", "a", "b"};
	std::vector<std::pair<std::string, std::string>> batch;
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < 6000; i++) {
			batch.emplace_back(std::to_string(i % 7), std::to_string(6000 - i));
		}
		store.add_all(relation, batch);
		batch.clear();
	}
	store.add(relation, "0", "6000");
	store.add_all(relation, {});
	CHECK_EQ(store.edge_count(relation), 6000u);
	auto targets = store.targets(relation, "3");
	CHECK(std::is_sorted(targets.begin(), targets.end()));
	CHECK(std::adjacent_find(targets.begin(), targets.end()) == targets.end());
	CHECK_EQ(targets.size(), 857u);
	CHECK_EQ(store.relations().size(), 1u);
}

int main() {
	return vesk::testing::run_all();
}
