// The native graph algorithms on small graphs whose answers are worked out by hand, and the
// refusals of bad input.
#include "graph/graph_algorithms.hpp"
#include "graph/graph_options.hpp"
#include "test_harness.hpp"

#include <cmath>
#include <algorithm>
#include <map>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

using vesk::graph::Edge;
using vesk::graph::GraphError;
using vesk::graph::Options;
using vesk::graph::ResultRow;
using vesk::graph::RunAlgorithm;

namespace {

// Runs `RunAlgorithm` by name on small edge lists and compares its rows with known answers.
// `Edges` builds the input, and `PerNode`, `PairsOf` and `Single` turn the rows into a map by
// node, a map by pair or one number, so those checks do not depend on row order. The two flags
// after the edge list say whether edges are directed and whether weights are read. Calls with bad
// input are expected to throw with a message that names the problem.
std::vector<Edge> Edges(std::initializer_list<std::tuple<int64_t, int64_t, double>> list) {
	std::vector<Edge> out;
	for (const auto &[s, d, w] : list) {
		out.push_back({s, d, w});
	}
	return out;
}

// Value of each node of a per-node result.
std::map<int64_t, double> PerNode(const std::vector<ResultRow> &rows) {
	// A node without a row later reads as 0 through operator[], and a second row for a node
	// replaces the first.
	std::map<int64_t, double> out;
	for (const auto &row : rows) {
		out[row.a] = row.value;
	}
	return out;
}

double Single(const std::vector<ResultRow> &rows) {
	// The -999 stands for "not exactly one row" and differs from the answers the tests expect, so
	// a wrong row count fails the check.
	return rows.size() == 1 ? rows[0].value : -999;
}

bool Near(double a, double b) {
	return std::fabs(a - b) < 1e-6;
}

// A directed path 0 -> 1 -> 2 -> 3 and a lone node 4.
const auto kPath = Edges({{0, 1, 1}, {1, 2, 1}, {2, 3, 1}});

// K4 on 0..3.
const auto kClique = Edges({{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 2, 1}, {1, 3, 1}, {2, 3, 1}});

} // namespace

TEST(DistancesFollowDirectionAndWeights) {
	std::map<std::pair<int64_t, int64_t>, double> directed;
	for (const auto &row : RunAlgorithm("distance", 5, kPath, true, false, {})) {
		directed[{row.a, row.b}] = row.value;
	}
	CHECK_EQ(directed.size(), 11u); // 4 + 3 + 2 + 1 pairs along the path, and (4, 4)
	CHECK_EQ(directed[std::make_pair(int64_t(0), int64_t(3))], 3.0);
	CHECK_EQ(directed.count({3, 0}), 0u);
	CHECK_EQ(directed[std::make_pair(int64_t(4), int64_t(4))], 0.0);
	// Weighted: the two-hop road 0-1-2 (1 + 1) beats the direct edge 0-2 of weight 5.
	auto weighted = Edges({{0, 1, 1}, {1, 2, 1}, {0, 2, 5}});
	// Edges are undirected here, so 2 reaches 0 against the listed direction at cost 1 + 1 = 2.
	for (const auto &row : RunAlgorithm("distance", 3, weighted, false, true, {})) {
		if (row.a == 2 && row.b == 0) {
			CHECK_EQ(row.value, 2.0);
		}
	}
	CHECK_THROWS_WITH(RunAlgorithm("distance", 2, Edges({{0, 1, -1}}), true, true, {}), GraphError, "at least 0");
}

// Pairs of a pair result as (start, end) -> value.
std::map<std::pair<int64_t, int64_t>, double> PairsOf(const std::vector<ResultRow> &rows) {
	std::map<std::pair<int64_t, int64_t>, double> out;
	for (const auto &row : rows) {
		CHECK_EQ(out.count({row.a, row.b}), 0u); // each pair once
		out[{row.a, row.b}] = row.value;
	}
	return out;
}

TEST(BoundedSearchesGiveThePairsOfTheFullResultWithinTheBounds) {
	// Every combination of bounds, forward and against the edges, matches the unbounded result filtered.
	auto graph = Edges({{0, 1, 2}, {1, 2, 1}, {2, 0, 4}, {2, 3, 1}, {3, 4, 3}, {1, 3, 7}, {5, 4, 1}});
	using Ids = std::optional<std::vector<int64_t>>;
	// No value means unbounded, while an empty list allows no node and so must give an empty
	// result. With 5 choices for each end and 8 settings of algorithm, direction and weights, 200
	// bounded runs are compared.
	const std::vector<Ids> choices = {std::nullopt, std::vector<int64_t> {}, std::vector<int64_t> {0},
	                                  std::vector<int64_t> {4, 5}, std::vector<int64_t> {1, 3, 5}};
	for (const char *algorithm : {"distance", "reachable"}) {
		for (bool directed : {true, false}) {
			for (bool weighted : {false, true}) {
				// The unbounded run is made once per setting and serves as the reference for its
				// 25 bounded runs.
				auto full = PairsOf(RunAlgorithm(algorithm, 6, graph, directed, weighted, {}));
				for (const auto &sources : choices) {
					for (const auto &targets : choices) {
						vesk::graph::Bounds bounds {sources, targets};
						auto got = PairsOf(
						    RunAlgorithm(algorithm, 6, graph, directed, weighted, {}, nullptr, nullptr, bounds));
						auto allowed = [](const Ids &ids, int64_t v) {
							return !ids || std::find(ids->begin(), ids->end(), v) != ids->end();
						};
						std::map<std::pair<int64_t, int64_t>, double> expected;
						for (const auto &[pair, value] : full) {
							if (allowed(sources, pair.first) && allowed(targets, pair.second)) {
								expected[pair] = value;
							}
						}
						CHECK(got == expected);
					}
				}
			}
		}
	}
	// Six nodes have the ids 0 to 5, so 6 is the first id out of range.
	vesk::graph::Bounds outside {std::vector<int64_t> {6}, std::nullopt};
	CHECK_THROWS_WITH(RunAlgorithm("distance", 6, graph, true, false, {}, nullptr, nullptr, outside), GraphError,
	                  "outside the graph");
}

TEST(BetweennessRefusesNegativeWeightsAndCountsAreChecked) {
	CHECK_THROWS_WITH(RunAlgorithm("betweenness_centrality", 3, Edges({{0, 1, 1}, {1, 2, -1}}), true, true, {}),
	                  GraphError, "at least 0");
	// Unweighted, the weights are not read.
	CHECK_EQ(RunAlgorithm("betweenness_centrality", 3, Edges({{0, 1, 1}, {1, 2, -1}}), true, false, {}).size(), 3u);
	CHECK_THROWS_WITH(RunAlgorithm("pagerank", 2000000000000LL, kPath, true, false, {}), GraphError,
	                  "MB this process can hold");
	CHECK_THROWS_WITH(RunAlgorithm("pagerank", -5, {}, true, false, {}), GraphError, "negative number of nodes");
}

TEST(WeightsThatAreNotFiniteAreRefusedWhereTheyAreRead) {
	double nan = std::numeric_limits<double>::quiet_NaN();
	double inf = std::numeric_limits<double>::infinity();
	for (double bad : {nan, inf, -inf}) {
		// The bad weight sits between two valid ones, so looking at the first or last edge alone
		// would not find it.
		auto graph = Edges({{0, 1, 1}, {1, 2, bad}, {2, 0, 1}});
		for (const char *algorithm : {"pagerank", "eigenvector_centrality", "louvain", "distance"}) {
			CHECK_THROWS_WITH(RunAlgorithm(algorithm, 3, graph, true, true, {}), GraphError, "must be finite numbers");
		}
		// Unweighted, or for an algorithm that reads no weights, the weights do not matter.
		CHECK_EQ(RunAlgorithm("pagerank", 3, graph, true, false, {}).size(), 3u);
		CHECK_EQ(RunAlgorithm("triangle_count", 3, graph, false, true, {}).size(), 3u);
	}
}

TEST(AnInterruptStopsTheRun) {
	int calls = 0;
	// The prefix increment makes the first call return true, asking for a stop at once. The
	// counter travels through the `void *` state, as the lambda captures nothing.
	auto stop = [](void *state) { return ++*static_cast<int *>(state) > 0; };
	std::vector<Edge> many;
	// The successor edges close a ring through the 3000 nodes, and 3000 pivots ask for one per
	// node, so the run has plenty of work in which to call `stop`.
	for (int64_t i = 0; i < 3000; i++) {
		many.push_back({i, (i + 1) % 3000, 1});
		many.push_back({i, (i * 7 + 3) % 3000, 1});
	}
	CHECK_THROWS_WITH(
	    RunAlgorithm("betweenness_centrality", 3000, many, true, false, {{"num_pivots", 3000}}, stop, &calls),
	    vesk::graph::GraphInterrupted, "interrupted");
	CHECK(calls >= 1);
}

TEST(ReachabilityIsReflexiveAndDirected) {
	std::set<std::pair<int64_t, int64_t>> pairs;
	for (const auto &row : RunAlgorithm("reachable", 5, kPath, true, false, {})) {
		pairs.insert({row.a, row.b});
	}
	// Nodes 0 to 3 reach 4, 3, 2 and 1 nodes counting themselves, and the lone node 4 reaches
	// itself, which makes 11.
	CHECK_EQ(pairs.size(), 11u);
	CHECK(pairs.count({1, 3}) == 1 && pairs.count({3, 1}) == 0 && pairs.count({4, 4}) == 1);
}

TEST(ComponentsConnectivityAndAcyclicity) {
	auto component = PerNode(RunAlgorithm("weakly_connected_component", 5, kPath, true, false, {}));
	CHECK(component[0] == 1 && component[3] == 1 && component[4] == 2);
	// With 5 nodes the lone node 4 breaks connectivity; with 4 nodes the same edges connect the
	// whole graph.
	CHECK_EQ(Single(RunAlgorithm("is_connected", 5, kPath, true, false, {})), 0.0);
	CHECK_EQ(Single(RunAlgorithm("is_connected", 4, kPath, false, false, {})), 1.0);
	CHECK_EQ(Single(RunAlgorithm("is_acyclic", 4, kPath, true, false, {})), 1.0);
	auto cycle = Edges({{0, 1, 1}, {1, 2, 1}, {2, 0, 1}});
	CHECK_EQ(Single(RunAlgorithm("is_acyclic", 3, cycle, true, false, {})), 0.0);
	// Undirected: a tree is acyclic, a parallel edge or a self-loop is a cycle.
	CHECK_EQ(Single(RunAlgorithm("is_acyclic", 4, kPath, false, false, {})), 1.0);
	CHECK_EQ(Single(RunAlgorithm("is_acyclic", 2, Edges({{0, 1, 1}, {1, 0, 1}}), false, false, {})), 0.0);
	CHECK_EQ(Single(RunAlgorithm("is_acyclic", 1, Edges({{0, 0, 1}}), false, false, {})), 0.0);
}

TEST(DiameterBoundsMeetAtTheLongestShortestPath) {
	// The lone node 4 does not make the diameter infinite: both bounds give the 3 steps from 0 to
	// 3.
	CHECK_EQ(Single(RunAlgorithm("min_bound", 5, kPath, false, false, {})), 3.0);
	CHECK_EQ(Single(RunAlgorithm("max_bound", 5, kPath, false, false, {})), 3.0);
	CHECK_EQ(Single(RunAlgorithm("min_bound", 4, kClique, false, false, {})), 1.0);
}

TEST(PagerankOfACycleIsUniformAndDanglingMassSpreads) {
	auto cycle = PerNode(RunAlgorithm("pagerank", 3, Edges({{0, 1, 1}, {1, 2, 1}, {2, 0, 1}}), true, false, {}));
	for (int64_t u = 0; u < 3; u++) {
		CHECK(Near(cycle[u], 1.0 / 3));
	}
	// 0 -> 1 with 1 dangling: sums to 1 and 1 ranks above 0.
	auto dangling = PerNode(RunAlgorithm("pagerank", 2, Edges({{0, 1, 1}}), true, false, {}));
	// Node 1 has no outgoing edge, so the sum stays 1 only if its rank is passed on rather than
	// lost.
	CHECK(Near(dangling[0] + dangling[1], 1.0));
	CHECK(dangling[1] > dangling[0]);
	CHECK_THROWS_WITH(RunAlgorithm("pagerank", 2, {}, true, false, {{"damping_factor", 2}}), GraphError,
	                  "damping_factor");
}

TEST(BetweennessOfAStarCentreIsOne) {
	auto star = Edges({{0, 1, 1}, {0, 2, 1}, {0, 3, 1}});
	auto centrality = PerNode(RunAlgorithm("betweenness_centrality", 4, star, false, false, {}));
	// The 3 pairs of leaves all have their shortest path through the centre, and scaling by the
	// number of pairs gives 3 / 3 = 1.
	CHECK(Near(centrality[0], 1.0));
	CHECK(Near(centrality[1], 0.0));
}

TEST(TrianglesAndClusteringOfACliqueWithATail) {
	auto graph = kClique;
	graph.push_back({3, 4, 1});
	// The four clique nodes give 4 triples. The edges run from lower to higher ids and so form no
	// directed cycle, yet the directed call still counts these triangles.
	CHECK_EQ(Single(RunAlgorithm("num_triangles", 5, graph, true, false, {})), 4.0);
	auto count = PerNode(RunAlgorithm("triangle_count", 5, graph, false, false, {}));
	CHECK(count[0] == 3 && count[3] == 3 && count[4] == 0);
	auto clustering = PerNode(RunAlgorithm("local_clustering_coefficient", 5, graph, false, false, {}));
	// Node 3 has the neighbours 0, 1, 2 and 4; 3 of their 6 pairs are linked, which gives 0.5.
	CHECK(Near(clustering[0], 1.0) && Near(clustering[3], 0.5) && Near(clustering[4], 0.0));
	CHECK_EQ(RunAlgorithm("unique_triangle", 5, graph, false, false, {}).size(), 4u);
	// `triangle` gives each triangle in its 6 node orders, so 4 * 6 = 24 rows, where
	// `unique_triangle` gives 4.
	CHECK_EQ(RunAlgorithm("triangle", 5, graph, false, false, {}).size(), 24u);
}

TEST(CommunitiesSplitTwoCliquesJoinedByOneEdge) {
	auto graph = Edges({{0, 1, 1}, {0, 2, 1}, {1, 2, 1}, {3, 4, 1}, {3, 5, 1}, {4, 5, 1}, {2, 3, 1}});
	for (const char *algorithm : {"louvain", "leiden", "label_propagation", "infomap"}) {
		auto label = PerNode(RunAlgorithm(algorithm, 6, graph, false, false, {}));
		CHECK(label[0] == label[1] && label[1] == label[2]);
		CHECK(label[3] == label[4] && label[4] == label[5]);
		CHECK(label[0] != label[3]);
	}
}

// A clique 0..3, node 4 tied to 0 and a self-loop of weight 5 on 4: the loop is weight inside 4, so 4 stands
// alone (modularity 0.413) rather than joining 0 (0.219), as networkx and igraph count it.
TEST(ModularityCommunitiesCountSelfLoops) {
	// Undirected, the total weight is 6 + 1 + 5 = 12. The clique scores 6/12 - (13/24)^2 and node
	// 4 alone 5/12 - (11/24)^2, each about 0.207, which add up to the 0.413 above.
	auto graph = kClique;
	graph.push_back({4, 0, 1});
	graph.push_back({4, 4, 5});
	for (const char *algorithm : {"louvain", "leiden"}) {
		for (bool directed : {false, true}) {
			auto label = PerNode(RunAlgorithm(algorithm, 5, graph, directed, true, {{"max_levels", 10}}));
			CHECK(label[0] == label[1] && label[1] == label[2] && label[2] == label[3]);
			CHECK(label[4] != label[0]);
		}
	}
}

// A ring of 30 five-node cliques, each tied to the next by one edge: a first level of moves finds the cliques
// (modularity 0.8758), and folding them finds the pairs of neighbouring cliques that modularity prefers (0.8879):
// the default options go on to the pairs, for Louvain as for Leiden, and give the same labels on every run.
TEST(CommunitiesFoldLevelsUntilTheModularityStopsRising) {
	std::vector<Edge> ring;
	// There are 30 * 10 + 30 = 330 edges. Separate cliques score 300/330 - 30 * (22/660)^2 =
	// 0.8758, and pairs score 315/330 - 15 * (44/660)^2 = 0.8879.
	const int64_t cliques = 30;
	for (int64_t c = 0; c < cliques; c++) {
		for (int64_t a = 0; a < 5; a++) {
			for (int64_t b = a + 1; b < 5; b++) {
				ring.push_back({5 * c + a, 5 * c + b, 1});
			}
		}
		// The modulo closes the ring: for c = 29 it ties node 149 to node 150 % 150 = 0.
		ring.push_back({5 * c + 4, (5 * (c + 1)) % (5 * cliques), 1});
	}
	for (const char *algorithm : {"louvain", "leiden"}) {
		auto rows = RunAlgorithm(algorithm, 5 * cliques, ring, false, false, {});
		auto label = PerNode(rows);
		std::map<double, std::set<int64_t>> groups;
		for (const auto &[node, community] : label) {
			groups[community].insert(node / 5);
		}
		CHECK_EQ(groups.size(), static_cast<size_t>(cliques / 2));
		for (const auto &[community, members] : groups) {
			// Fifteen groups of 2 leave 30 places for 30 cliques, so a clique split between groups
			// would break one of the counts.
			CHECK_EQ(members.size(), 2u);
		}
		auto again = RunAlgorithm(algorithm, 5 * cliques, ring, false, false, {});
		// The labels themselves must match, not just the grouping, so the numbering has to be
		// repeatable too.
		CHECK(PerNode(again) == label);
	}
}

TEST(BadInputIsRefused) {
	CHECK_THROWS_WITH(RunAlgorithm("distance", 2, Edges({{0, 2, 1}}), true, false, {}), GraphError, "outside");
	CHECK_THROWS_WITH(RunAlgorithm("no_such", 1, {}, true, false, {}), GraphError, "no_such");
	CHECK_THROWS_WITH(RunAlgorithm("louvain", 1, {}, true, false, {{"max_levels", 0.5}}), GraphError, "max_levels");
	CHECK_THROWS_WITH(vesk::graph::ParseOptions("a=1;b"), GraphError, "name=value");
	CHECK_THROWS_WITH(vesk::graph::ParseOptions("a=x"), GraphError, "not a finite number");
	auto parsed = vesk::graph::ParseOptions("damping_factor=0.9;max_iter=10;");
	CHECK(parsed.size() == 2 && parsed["damping_factor"] == 0.9);
}

int main() {
	return vesk::testing::RunAll();
}
