/*
 * Checks a graph and its options, then runs one algorithm, chosen by name, over it. RunAlgorithm
 * prepares a graph and runs it once; a PreparedGraph can be kept and run again with other bounds.
 * The constructor checks the node count, edge ends and weights, and PreparedGraph::Run checks the
 * bounds, before the Runner looks the algorithm up in its table. Those checks come first because
 * BuildCsr and EndMask index arrays by node number without testing it.
 */
#include "graph/graph_algorithms.hpp"

#include "graph/graph_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <random>
#include <set>
#include <unordered_map>

namespace vesk::graph {

// Builds the adjacency arrays by a counting sort: count each node's entries, turn the counts into
// start offsets, then place the entries. With 3 nodes, edges 0-1 and 1-2 and both directions on,
// offsets become 0, 1, 3, 4 and targets 1, 0, 2, 1, so node 1's neighbours are at positions 1 and
// 2. Every edge end must lie in 0 to n - 1.
Csr BuildCsr(int64_t n, const std::vector<Edge> &edges, bool forward, bool backward) {
	Csr csr;
	csr.offsets.assign(n + 1, 0);
	for (const auto &e : edges) {
		if (forward) {
			csr.offsets[e.src + 1]++;
		}
		// A self-loop is entered by the forward branch only, so a graph read both ways lists it
		// once, not twice. The placing loop below must use the same condition, or the entries
		// would not fit the counts.
		if (backward && e.src != e.dst) {
			csr.offsets[e.dst + 1]++;
		}
	}
	// Counts were stored one place to the right, so after this running sum offsets[u] is where
	// node u's entries start and offsets[u + 1] where they end.
	for (int64_t u = 0; u < n; u++) {
		csr.offsets[u + 1] += csr.offsets[u];
	}
	// A separate cursor per node moves forward as entries are placed, which leaves the offsets
	// themselves intact.
	std::vector<int64_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
	csr.targets.resize(csr.offsets[n]);
	csr.weights.resize(csr.offsets[n]);
	for (const auto &e : edges) {
		if (forward) {
			csr.targets[fill[e.src]] = e.dst;
			// The cursor advances here, after the target was written, so a target and its weight
			// share one position.
			csr.weights[fill[e.src]++] = e.weight;
		}
		if (backward && e.src != e.dst) {
			csr.targets[fill[e.dst]] = e.src;
			csr.weights[fill[e.dst]++] = e.weight;
		}
	}
	return csr;
}

// Only the address is kept, so the bounds must outlive their use by the runner.
void Runner::SetBounds(const Bounds &bounds) {
	bounds_ = &bounds;
}

std::vector<ResultRow> Runner::Run(const std::string &algorithm) {
	// The names here must stay the same as those in IsNativeAlgorithm: one listed only there would
	// be reported as native and then refused by this lookup.
	static const std::map<std::string, std::vector<ResultRow> (Runner::*)()> table = {
	    {"reachable", &Runner::Reachable},
	    {"distance", &Runner::Distance},
	    {"weakly_connected_component", &Runner::WeaklyConnectedComponent},
	    {"is_connected", &Runner::IsConnected},
	    {"is_acyclic", &Runner::IsAcyclic},
	    {"min_bound", &Runner::MinBound},
	    {"max_bound", &Runner::MaxBound},
	    {"pagerank", &Runner::Pagerank},
	    {"eigenvector_centrality", &Runner::EigenvectorCentrality},
	    {"betweenness_centrality", &Runner::BetweennessCentrality},
	    {"triangle", &Runner::Triangle},
	    {"unique_triangle", &Runner::UniqueTriangle},
	    {"num_triangles", &Runner::NumTriangles},
	    {"triangle_count", &Runner::TriangleCount},
	    {"local_clustering_coefficient", &Runner::LocalClusteringCoefficient},
	    {"average_clustering_coefficient", &Runner::AverageClusteringCoefficient},
	    {"label_propagation", &Runner::LabelPropagation},
	    {"louvain", &Runner::Louvain},
	    {"leiden", &Runner::Leiden},
	    {"infomap", &Runner::Infomap},
	};
	auto found = table.find(algorithm);
	if (found == table.end()) {
		throw GraphError("The graph algorithm \"" + algorithm + "\" is not computed by the engine.");
	}
	return (this->*found->second)();
}

double Runner::Option(const std::string &name, double fallback) const {
	auto found = options_.find(name);
	return found == options_.end() ? fallback : found->second;
}

int64_t Runner::CountOption(const std::string &name, int64_t fallback, int64_t minimum) const {
	// Past 2^53 a double no longer holds every whole number, and past 2^63 the count would not fit.
	constexpr double kLargestCount = 9007199254740992.0;
	double value = Option(name, static_cast<double>(fallback));
	// Written as a negated comparison so that NaN fails it too; 2.5 fails the floor test, and
	// infinity the upper limit. The fallback goes through the same checks as a given value.
	if (!(value >= static_cast<double>(minimum)) || value != std::floor(value) || value > kLargestCount) {
		throw GraphError("The graph option \"" + name + "\" must be a whole number of at least " +
		                 std::to_string(minimum) + " and at most 9007199254740992.");
	}
	return static_cast<int64_t>(value);
}

void Runner::RequireNonNegativeWeights() const {
	// Weights of an unweighted run are ignored, so a negative one is no reason to refuse it.
	if (!weighted_) {
		return;
	}
	for (const auto &e : edges_) {
		if (e.weight < 0) {
			throw GraphError("Shortest-path distances need edge weights of at least 0; an edge weighs " +
			                 std::to_string(e.weight) + ".");
		}
	}
}

void Runner::RequireNonNegativeStrengths(const char *algorithm) const {
	if (!weighted_) {
		return;
	}
	for (const auto &e : edges_) {
		if (e.weight < 0) {
			throw GraphError(std::string(algorithm) + " reads edge weights as the strengths of ties, which cannot be " +
			                 "negative; an edge weighs " + std::to_string(e.weight) +
			                 ". Give every edge a weight of at least 0, or use an unweighted graph.");
		}
	}
}

// Without a source bound every node from 0 to n_ - 1 is a start; a bound that is present but empty
// yields no starts at all.
std::vector<int64_t> Runner::StartNodes() const {
	if (bounds_->sources) {
		return *bounds_->sources;
	}
	std::vector<int64_t> all(n_);
	std::iota(all.begin(), all.end(), 0);
	return all;
}

std::vector<char> Runner::EndMask() const {
	// As with the starts, an absent bound admits every node while an empty one admits none. A node
	// named twice just sets its mark again.
	if (!bounds_->targets) {
		return std::vector<char>(n_, 1);
	}
	std::vector<char> mask(n_, 0);
	for (int64_t v : *bounds_->targets) {
		mask[v] = 1;
	}
	return mask;
}

std::vector<ResultRow> Runner::PerNode(const std::vector<double> &values) {
	std::vector<ResultRow> rows;
	for (int64_t u = 0; u < n_; u++) {
		// The two other node fields do not apply to a per-node value and are filled with -1, which
		// is no valid node number. `values` needs an entry for each of the n_ nodes.
		rows.push_back({u, -1, -1, values[u]});
	}
	return rows;
}

bool IsNativeAlgorithm(const std::string &algorithm) {
	static const std::set<std::string> names = {"reachable",
	                                            "distance",
	                                            "weakly_connected_component",
	                                            "is_connected",
	                                            "is_acyclic",
	                                            "min_bound",
	                                            "max_bound",
	                                            "pagerank",
	                                            "eigenvector_centrality",
	                                            "betweenness_centrality",
	                                            "triangle",
	                                            "unique_triangle",
	                                            "num_triangles",
	                                            "triangle_count",
	                                            "local_clustering_coefficient",
	                                            "average_clustering_coefficient",
	                                            "label_propagation",
	                                            "louvain",
	                                            "leiden",
	                                            "infomap"};
	return names.count(algorithm) != 0;
}

namespace {

// A node count is checked before any array of that size is made: nodes beyond the edges' ends are
// isolated nodes, which are legitimate, but not so many that their per-node arrays cannot fit.
void CheckNodeCount(int64_t node_count, const std::vector<Edge> &edges) {
	if (node_count < 0) {
		throw GraphError("A graph cannot have a negative number of nodes (" + std::to_string(node_count) + " given).");
	}
	constexpr double kBytesPerNode = 96;
	// Multiplied as a double, so a huge count cannot overflow before it is compared; 10 million
	// nodes come to 960 MB.
	double needed = static_cast<double>(node_count) * kBytesPerNode;
	double ceiling = MemoryCeiling();
	if (needed > ceiling) {
		throw GraphError("The graph was given " + std::to_string(node_count) + " nodes for " +
		                 std::to_string(edges.size()) + " edges; working over that many nodes needs about " +
		                 std::to_string(static_cast<int64_t>(needed / 1e6)) + " MB, more than the " +
		                 std::to_string(static_cast<int64_t>(ceiling / 1e6)) + " MB this process can hold.");
	}
	// Runs for unweighted graphs too, since the ends are used as array positions whatever the
	// algorithm. With zero nodes, any edge is refused.
	for (const auto &e : edges) {
		if (e.src < 0 || e.src >= node_count || e.dst < 0 || e.dst >= node_count) {
			throw GraphError("An edge of the graph leads to a node outside the graph's " + std::to_string(node_count) +
			                 " nodes.");
		}
	}
}

// NaN or an infinity in one weight spreads through every sum it enters: a centrality would come back
// NaN for every node. Parallel edges merged by their sum can overflow to an infinity too.
void CheckFiniteWeights(const std::vector<Edge> &edges) {
	for (const auto &e : edges) {
		if (!std::isfinite(e.weight)) {
			throw GraphError("Edge weights must be finite numbers; an edge weighs " + std::to_string(e.weight) + ".");
		}
	}
}

void CheckBound(const std::optional<std::vector<int64_t>> &nodes, int64_t node_count, const char *end) {
	// An absent bound leaves that end of the search free, so there is nothing to check.
	if (!nodes) {
		return;
	}
	for (int64_t v : *nodes) {
		if (v < 0 || v >= node_count) {
			throw GraphError(std::string("A bound ") + end + " node lies outside the graph's " +
			                 std::to_string(node_count) + " nodes.");
		}
	}
}

} // namespace

// Decides whether weights count at all: for a name not listed here the runner is built as
// unweighted and the finite-weight check is skipped.
bool ReadsWeights(const std::string &algorithm) {
	static const std::set<std::string> names = {"distance",
	                                            "betweenness_centrality",
	                                            "pagerank",
	                                            "eigenvector_centrality",
	                                            "label_propagation",
	                                            "louvain",
	                                            "leiden",
	                                            "infomap",
	                                            "weighted_degree",
	                                            "weighted_indegree",
	                                            "weighted_outdegree"};
	return names.count(algorithm) != 0;
}

namespace {

// Never returns, which lets the handlers in PreparedGraph::Run end with this call although that
// method must return rows.
[[noreturn]] void RefuseSize(int64_t node_count, size_t edge_count, bool result) {
	std::string graph =
	    "The graph of " + std::to_string(node_count) + " nodes and " + std::to_string(edge_count) + " edges ";
	throw GraphError(graph + (result ? "gives this algorithm a result too large to hold."
	                                 : "needs more memory for this algorithm than the process could get."));
}

} // namespace

struct PreparedGraph::State {
	std::string algorithm;
	Options options;
	int64_t node_count;
	// Members are initialised in the order declared, so this must stay above `runner`: the size
	// has to be read before the edges are moved away. `options` must precede it as well, because
	// the runner is given the stored copy.
	size_t edge_count;
	Runner runner;

	State(const std::string &algorithm, int64_t node_count, std::vector<Edge> edges, bool directed, bool weighted,
	      const Options &options, bool (*interrupted)(void *), void *interrupt_state)
	    : algorithm(algorithm), options(options), node_count(node_count), edge_count(edges.size()),
	      runner(node_count, std::move(edges), directed, weighted && ReadsWeights(algorithm), this->options,
	             interrupted, interrupt_state) {
	}
};

PreparedGraph::PreparedGraph(const std::string &algorithm, int64_t node_count, std::vector<Edge> edges, bool directed,
                             bool weighted, const Options &options, bool (*interrupted)(void *),
                             void *interrupt_state) {
	CheckNodeCount(node_count, edges);
	if (weighted && ReadsWeights(algorithm)) {
		CheckFiniteWeights(edges);
	}
	// Read before the move, because the handler below still needs the number for its message.
	size_t edge_count = edges.size();
	try {
		state_ = std::make_unique<State>(algorithm, node_count, std::move(edges), directed, weighted, options,
		                                 interrupted, interrupt_state);
	} catch (const std::bad_alloc &) {
		RefuseSize(node_count, edge_count, false);
	}
}

// Defined here, where State is complete, as the owning pointer needs the full type to delete it.
PreparedGraph::~PreparedGraph() = default;

std::vector<ResultRow> PreparedGraph::Run(const Bounds &bounds) {
	CheckBound(bounds.sources, state_->node_count, "start");
	CheckBound(bounds.targets, state_->node_count, "end");
	// The runner refers to the caller's bounds during this run only.
	struct Bound {
		// The destructor puts the free bounds back on normal return and on a throw alike, so the
		// runner is not left pointing at bounds the caller may have destroyed. As the bounds sit
		// in the shared runner, two runs of one prepared graph must not overlap.
		Runner &runner;
		~Bound() {
			runner.SetBounds(kFree);
		}
	} bound {state_->runner};
	state_->runner.SetBounds(bounds);
	try {
		// A failed allocation and a container asked to exceed its maximum length arrive as
		// different exceptions, and each gets its own message; a GraphError passes through
		// unchanged.
		return state_->runner.Run(state_->algorithm);
	} catch (const std::bad_alloc &) {
		RefuseSize(state_->node_count, state_->edge_count, false);
	} catch (const std::length_error &) {
		RefuseSize(state_->node_count, state_->edge_count, true);
	}
}

std::vector<ResultRow> RunAlgorithm(const std::string &algorithm, int64_t node_count, const std::vector<Edge> &edges,
                                    bool directed, bool weighted, const Options &options, bool (*interrupted)(void *),
                                    void *interrupt_state, const Bounds &bounds) {
	// The edges are copied here, since the constructor takes them by value and the caller keeps
	// its own. Callers with several bounds for one graph avoid repeating the copy and checks by
	// holding a PreparedGraph.
	return PreparedGraph(algorithm, node_count, edges, directed, weighted, options, interrupted, interrupt_state)
	    .Run(bounds);
}

} // namespace vesk::graph
