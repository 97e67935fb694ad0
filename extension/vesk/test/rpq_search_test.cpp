// The label regex and the path search over small graphs whose answers are worked out by hand.
#include "paths/rpq_limits.hpp"
#include "paths/rpq_search.hpp"
#include "test_harness.hpp"

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using vesk::paths::FoundPath;
using vesk::paths::LabelAutomaton;
using vesk::paths::LabelledEdge;
using vesk::paths::RpqError;
using vesk::paths::SearchPaths;

namespace {

const std::vector<std::string> kLabels = {"road", "rail"};

// 0 -road-> 1 -road-> 2 -rail-> 3, 0 -rail-> 2, and a road cycle 2 -road-> 0.
const std::vector<LabelledEdge> kEdges = {{0, 1, 0}, {1, 2, 0}, {2, 3, 1}, {0, 2, 1}, {2, 0, 0}};

std::vector<FoundPath> Run(const std::string &regex, const std::string &selector, int64_t k,
                           const std::string &restrictor = "WALK") {
	LabelAutomaton automaton(regex, kLabels);
	return SearchPaths(automaton, 4, kEdges, {0}, selector, k, restrictor);
}

std::set<int64_t> Ends(const std::vector<FoundPath> &paths) {
	std::set<int64_t> out;
	for (const auto &p : paths) {
		out.insert(p.nodes.back());
	}
	return out;
}

} // namespace

TEST(StarMatchesTheEmptyPathAndPlusDoesNot) {
	auto star = Run("(`road`)*", "ANY_SHORTEST", 0);
	CHECK(Ends(star) == std::set<int64_t>({0, 1, 2}));
	for (const auto &p : star) {
		if (p.nodes.back() == 0) {
			CHECK_EQ(p.nodes.size(), 1u);
		}
	}
	auto plus = Run("(`road`)+", "ANY_SHORTEST", 0);
	CHECK(Ends(plus) == std::set<int64_t>({0, 1, 2}));
	for (const auto &p : plus) {
		if (p.nodes.back() == 0) {
			CHECK_EQ(p.nodes.size(), 4u); // round the cycle 0-1-2-0
		}
	}
}

TEST(SequencesAlternationsAndCountedRepeats) {
	auto rail_after_roads = Run("((`road`){2,2}) . (`rail`)", "ANY_SHORTEST", 0);
	CHECK_EQ(rail_after_roads.size(), 1u);
	CHECK(rail_after_roads[0].nodes == std::vector<int64_t>({0, 1, 2, 3}));
	CHECK(rail_after_roads[0].labels == std::vector<int64_t>({0, 0, 1}));
	auto either = Run("(`rail`)|((`road`) . (`road`))", "ALL_SHORTEST", 0);
	// To 2: road.road (2 hops) and rail (1 hop): only the shortest is kept.
	for (const auto &p : either) {
		if (p.nodes.back() == 2) {
			CHECK_EQ(p.labels.size(), 1u);
		}
	}
	CHECK(Ends(Run("(`road`){0,1}", "REACHABLE", 0)) == std::set<int64_t>({0, 1}));
}

TEST(KSelectorsCountPathsPerEndNode) {
	// Road walks from 0 back to 0: lengths 0, 3, 6, ...
	auto k = Run("(`road`)*", "SHORTEST_K", 3);
	std::vector<size_t> lengths;
	for (const auto &p : k) {
		if (p.nodes.back() == 0) {
			lengths.push_back(p.labels.size());
		}
	}
	CHECK(lengths == std::vector<size_t>({0, 3, 6}));
	auto groups = Run("(`road`|`rail`)*", "SHORTEST_K_GROUPS", 2);
	for (const auto &p : groups) {
		if (p.nodes.back() == 2) {
			// To 2: length 1 (rail) is group 1, length 2 (road.road) group 2.
			CHECK_EQ(p.group, static_cast<int64_t>(p.labels.size()));
			CHECK_EQ(p.rank, 1);
		}
	}
}

TEST(RestrictorsPruneRepeats) {
	auto trail = Run("(`road`)*", "ALL_SHORTEST", 0, "TRAIL");
	CHECK(Ends(trail) == std::set<int64_t>({0, 1, 2}));
	auto acyclic = Run("(`road`)+", "ANY", 0, "ACYCLIC");
	CHECK(Ends(acyclic) == std::set<int64_t>({1, 2}));
	auto simple = Run("(`road`)+", "ANY", 0, "SIMPLE");
	CHECK(Ends(simple) == std::set<int64_t>({0, 1, 2}));
}

TEST(BadPatternsAndSettingsAreRefused) {
	CHECK_THROWS_WITH(LabelAutomaton("", kLabels), RpqError, "empty");
	CHECK_THROWS_WITH(LabelAutomaton("`ship`", kLabels), RpqError, "ship");
	CHECK_THROWS_WITH(LabelAutomaton("(`road`){3,1}", kLabels), RpqError, "reversed");
	CHECK_THROWS_WITH(LabelAutomaton("(`road`", kLabels), RpqError, "parenthesis");
	CHECK_THROWS_WITH(Run("`road`", "SHORTEST_K", 0), RpqError, "k of at least 1");
	CHECK_THROWS_WITH(Run("`road`", "FASTEST", 1), RpqError, "FASTEST");
	CHECK_THROWS_WITH(Run("`road`", "ANY", 1, "LOOSE"), RpqError, "LOOSE");
}

TEST(SizesFromTheCallerAreCheckedBeforeAnythingOfThatSizeIsMade) {
	LabelAutomaton automaton("(`road`)*", kLabels);
	CHECK_THROWS_WITH(SearchPaths(automaton, -5, {}, {0}, "ANY", 0, "WALK"), RpqError,
	                  "cannot have a negative number of nodes (-5 given)");
	CHECK_THROWS_WITH(SearchPaths(automaton, int64_t(1) << 52, {}, {0}, "ANY", 0, "WALK"), RpqError,
	                  "nodes; walking over that many needs about");
	CHECK_THROWS_WITH(vesk::paths::CheckResultItems(size_t(vesk::paths::kMaxResultItems) + 1), RpqError,
	                  "more than one walk can return");
	vesk::paths::CheckResultItems(1000);
}

TEST(DeepNestingIsRefusedBeforeTheStackRunsOut) {
	const size_t levels = 20000;
	std::string parentheses = std::string(levels, '(') + "`road`" + std::string(levels, ')');
	std::string repeats = "`road`";
	for (size_t i = 0; i < levels; i++) {
		repeats += "?";
	}
	for (const std::string &pattern : {parentheses, repeats}) {
		CHECK_THROWS_WITH(LabelAutomaton(pattern, kLabels), RpqError, "levels deep");
		// Another thread measures its own stack and refuses too.
		std::string message;
		std::thread worker([&] {
			try {
				LabelAutomaton automaton(pattern, kLabels);
			} catch (const RpqError &error) {
				message = error.what();
			}
		});
		worker.join();
		CHECK(message.find("levels deep") != std::string::npos);
	}
	auto nested = Run(std::string(50, '(') + "`road`" + std::string(50, ')'), "ANY_SHORTEST", 0);
	CHECK(Ends(nested) == std::set<int64_t>({1}));
}

// Every pair of 9 nodes joined both ways: more trails than memory could hold, yet the shortest one
// to each node is a single hop (and a round trip back to the start).
TEST(RestrictedShortestPathsDoNotListEveryTrail) {
	std::vector<LabelledEdge> edges;
	const int64_t n = 9;
	for (int64_t u = 0; u < n; u++) {
		for (int64_t v = 0; v < n; v++) {
			if (u != v) {
				edges.push_back({u, v, 0});
			}
		}
	}
	LabelAutomaton automaton("(`road`)+", kLabels);
	for (const std::string restrictor : {"TRAIL", "SIMPLE"}) {
		for (const std::string selector : {"ANY_SHORTEST", "ALL_SHORTEST"}) {
			auto found = SearchPaths(automaton, n, edges, {0}, selector, 0, restrictor);
			std::set<int64_t> lengths_to_start;
			size_t to_start = 0;
			for (const auto &p : found) {
				CHECK_EQ(p.labels.size(), p.nodes.back() == 0 ? 2u : 1u);
				to_start += p.nodes.back() == 0 ? 1 : 0;
			}
			CHECK_EQ(Ends(found).size(), static_cast<size_t>(n));
			CHECK_EQ(to_start, selector == "ALL_SHORTEST" ? static_cast<size_t>(n - 1) : 1u);
		}
	}
	auto groups = SearchPaths(automaton, n, edges, {0}, "SHORTEST_K_GROUPS", 3, "TRAIL");
	std::set<std::pair<int64_t, size_t>> seen;
	for (const auto &p : groups) {
		if (p.nodes.back() == 1) {
			seen.insert({p.group, p.labels.size()});
		}
	}
	const std::set<std::pair<int64_t, size_t>> expected = {{1, 1}, {2, 2}, {3, 3}};
	CHECK(seen == expected);
}

// Trails of exactly 60 hops among 9 nodes joined both ways exist, but there are far too many shorter
// ones to try first: the search stops at its step budget with its own error, not out of memory.
// One node with a road and a rail self-loop: every walk of n hops is one of 2^n, yet the first length
// groups hold one path of no hop, then the two one-hop ones.
TEST(LengthGroupsOverABoundedRepetitionHoldOnlyTheirPaths) {
	const std::vector<LabelledEdge> loops = {{0, 0, 0}, {0, 0, 1}};
	LabelAutomaton automaton("((`road`)|(`rail`)){0,63}", kLabels);
	auto one = SearchPaths(automaton, 1, loops, {0}, "SHORTEST_K_GROUPS", 1, "WALK");
	CHECK_EQ(one.size(), 1u);
	CHECK_EQ(one[0].labels.size(), 0u);
	auto two = SearchPaths(automaton, 1, loops, {0}, "SHORTEST_K_GROUPS", 2, "WALK");
	CHECK_EQ(two.size(), 3u);
	for (const auto &p : two) {
		CHECK_EQ(p.group, static_cast<int64_t>(p.labels.size()) + 1);
	}
}

// A 6x6 grid walked both ways: the start is no end of an acyclic path of a hop or more, so the search for
// the other cells must not look for it at every length.
TEST(AcyclicShortestPathsOnATwoWayGrid) {
	std::vector<LabelledEdge> grid;
	for (int64_t i = 0; i < 6; i++) {
		for (int64_t j = 0; j < 6; j++) {
			if (i + 1 < 6) {
				grid.push_back({i * 6 + j, (i + 1) * 6 + j, 0});
				grid.push_back({(i + 1) * 6 + j, i * 6 + j, 0});
			}
			if (j + 1 < 6) {
				grid.push_back({i * 6 + j, i * 6 + j + 1, 0});
				grid.push_back({i * 6 + j + 1, i * 6 + j, 0});
			}
		}
	}
	LabelAutomaton automaton("(`road`)+", kLabels);
	for (const std::string selector : {"ANY_SHORTEST", "ALL_SHORTEST", "SHORTEST_K"}) {
		auto paths = SearchPaths(automaton, 36, grid, {0}, selector, 2, "ACYCLIC");
		std::set<int64_t> ends;
		for (const auto &p : paths) {
			const int64_t end = p.nodes.back();
			ends.insert(end);
			CHECK(end != 0);
			CHECK(std::set<int64_t>(p.nodes.begin(), p.nodes.end()).size() == p.nodes.size());
			if (selector != "SHORTEST_K") {
				CHECK_EQ(static_cast<int64_t>(p.labels.size()), end / 6 + end % 6);
			}
		}
		CHECK_EQ(ends.size(), 35u);
	}
}

TEST(AHopelessRestrictedSearchEndsAtItsStepBudget) {
	std::vector<LabelledEdge> edges;
	for (int64_t u = 0; u < 9; u++) {
		for (int64_t v = 0; v < 9; v++) {
			if (u != v) {
				edges.push_back({u, v, 0});
			}
		}
	}
	LabelAutomaton automaton("(`road`){60}", kLabels);
	CHECK_THROWS_WITH(SearchPaths(automaton, 9, edges, {0}, "ANY_SHORTEST", 0, "TRAIL"), RpqError,
	                  "more than 20000000 steps");
}

// A ring of 100 road hops: a repetition bounded at 64 or 70 reaches only the nodes that many hops away,
// whether the bound is met (the answer is searched again copy by copy) or not.
TEST(LargeRepetitionBoundsHoldOnALongRing) {
	std::vector<LabelledEdge> ring;
	for (int64_t u = 0; u < 100; u++) {
		ring.push_back({u, (u + 1) % 100, 0});
	}
	for (const std::string restrictor : {"WALK", "TRAIL", "ACYCLIC"}) {
		for (int64_t high : {64, 70, 150}) {
			auto found = vesk::paths::FindPaths("(`road`){1," + std::to_string(high) + "}", kLabels, 100, ring, {0},
			                                    "ANY_SHORTEST", 0, restrictor);
			size_t expected = restrictor == "ACYCLIC" ? std::min<int64_t>(high, 99) : std::min<int64_t>(high, 100);
			CHECK_EQ(found.size(), expected);
			for (const auto &p : found) {
				CHECK_EQ(static_cast<int64_t>(p.labels.size()), p.nodes.back() == 0 ? 100 : p.nodes.back());
			}
		}
	}
	auto k = vesk::paths::FindPaths("(`road`){1,150}", kLabels, 100, ring, {0}, "SHORTEST_K", 2, "WALK");
	for (const auto &p : k) {
		CHECK(p.labels.size() <= 150u);
	}
	CHECK_EQ(k.size(), 100u + 50u);
}

// A stop question that counts its calls and says yes from the first one (`stop`) or never.
struct Asked {
	int calls = 0;
	bool stop = true;
	static bool Poll(void *state) {
		auto *asked = static_cast<Asked *>(state);
		asked->calls++;
		return asked->stop;
	}
};

// Searches that each run far longer than the 10 ms between questions: breadth first over a large
// product graph (one shortest walk, all of them), and a restricted search that would run to its step
// budget. A stop ends each; a question that never says yes leaves the answer as without one.
TEST(AnInterruptStopsTheRun) {
	std::vector<LabelledEdge> wide;
	const int64_t n = 400000;
	for (int64_t u = 0; u < n; u++) {
		wide.push_back({u, (u + 1) % n, 0});
		wide.push_back({u, (u * 7 + 3) % n, 0});
		wide.push_back({u, (u * 13 + 5) % n, 1});
	}
	std::vector<LabelledEdge> clique;
	for (int64_t u = 0; u < 9; u++) {
		for (int64_t v = 0; v < 9; v++) {
			if (u != v) {
				clique.push_back({u, v, 0});
			}
		}
	}
	const std::vector<std::tuple<std::string, int64_t, std::vector<LabelledEdge> *, std::string, std::string>> cases =
	    {{"(`road`|`rail`)*", n, &wide, "ANY_SHORTEST", "WALK"},
	     {"(`road`|`rail`)*", n, &wide, "ALL_SHORTEST", "WALK"},
	     {"(`road`){60}", 9, &clique, "ANY_SHORTEST", "TRAIL"}};
	for (const auto &[regex, nodes, edges, selector, restrictor] : cases) {
		Asked asked;
		CHECK_THROWS_WITH(
		    vesk::paths::FindPaths(regex, kLabels, nodes, *edges, {0}, selector, 0, restrictor, Asked::Poll, &asked),
		    vesk::paths::WalkInterrupted, "interrupted");
		CHECK_EQ(asked.calls, 1);
	}
	Asked never;
	never.stop = false;
	auto asked = vesk::paths::FindPaths("(`road`|`rail`)*", kLabels, n, wide, {0}, "ANY_SHORTEST", 0, "WALK",
	                                    Asked::Poll, &never);
	auto plain = vesk::paths::FindPaths("(`road`|`rail`)*", kLabels, n, wide, {0}, "ANY_SHORTEST", 0, "WALK");
	CHECK(never.calls >= 1);
	CHECK_EQ(asked.size(), plain.size());
	CHECK_EQ(asked.size(), static_cast<size_t>(n));
	for (size_t i = 0; i < asked.size(); i++) {
		CHECK(asked[i].nodes == plain[i].nodes && asked[i].labels == plain[i].labels);
	}
}

int main() {
	return vesk::testing::RunAll();
}
