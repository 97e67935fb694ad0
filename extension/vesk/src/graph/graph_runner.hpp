// The runner of the graph algorithms (graph_algorithms.hpp says what they compute): one graph's adjacency,
// options and bounds, and one member function per algorithm, grouped by job:
//   graph_algorithms.cpp    the dispatch by name, options, polling, bounds, and the prepared graph;
//   graph_connectivity.cpp  reachability, distances, components, acyclicity, eccentricity bounds;
//   graph_centrality.cpp    pagerank, eigenvector and betweenness centrality;
//   graph_triangles.cpp     triangles and clustering coefficients;
//   graph_communities.cpp   label propagation, Louvain, Leiden and Infomap communities.
// Internal to graph/.
#pragma once

#include "common/memory_ceiling.hpp"
#include "common/stop_poll.hpp"
#include "graph/graph_algorithms.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vesk::graph {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// No bound on either end: one object, so that a Runner may keep a reference to it.
inline const Bounds kFree {};

// Compressed adjacency: the targets of node u are targets[offsets[u] .. offsets[u + 1]).
struct Csr {
	std::vector<int64_t> offsets;
	std::vector<int64_t> targets;
	std::vector<double> weights;

	int64_t size() const {
		return static_cast<int64_t>(offsets.size()) - 1;
	}
	int64_t begin(int64_t u) const {
		return offsets[u];
	}
	int64_t end(int64_t u) const {
		return offsets[u + 1];
	}
};

Csr BuildCsr(int64_t n, const std::vector<Edge> &edges, bool forward, bool backward);

class Runner {
public:
	Runner(int64_t n, std::vector<Edge> edges, bool directed, bool weighted, const Options &options,
	       bool (*interrupted)(void *), void *interrupt_state, const Bounds &bounds = kFree)
	    : n_(n), edges_(std::move(edges)), directed_(directed), weighted_(weighted), options_(options),
	      stop_poll_(interrupted, interrupt_state), bounds_(&bounds) {
		if (!weighted_) {
			for (auto &e : edges_) {
				e.weight = 1.0;
			}
		}
		out_ = BuildCsr(n_, edges_, true, !directed_);
	}

	// The bounds of the next run; the Runner keeps a reference, so they must outlive it or the next call.
	void SetBounds(const Bounds &bounds);

	std::vector<ResultRow> Run(const std::string &algorithm);

private:
	int64_t n_;
	std::vector<Edge> edges_;
	bool directed_;
	bool weighted_;
	const Options &options_;
	StopPoll stop_poll_;
	const Bounds *bounds_;
	Csr out_;

	double Option(const std::string &name, double fallback) const;
	int64_t CountOption(const std::string &name, int64_t fallback, int64_t minimum) const;
	// Called in every inner loop; asks whether the run was interrupted every 10 ms or so. Defined here, so
	// that it inlines into the algorithms of every file.
	void Poll() {
		if (stop_poll_.StopAsked()) {
			throw GraphInterrupted();
		}
	}

	// Shortest paths by Dijkstra's method are only right without negative weights: refuse them.
	void RequireNonNegativeWeights() const;

	// PageRank, eigenvector centrality and the community searches read a weight as the strength of a tie, a share of
	// a walk or of a modularity: a negative one has no meaning there and would give scores that look like answers.
	void RequireNonNegativeStrengths(const char *algorithm) const;

	// The allowed start nodes: the bound ones, or every node.
	std::vector<int64_t> StartNodes() const;

	// 1 for every allowed end node.
	std::vector<char> EndMask() const;

	// Visits every node reached from `source` along `adjacency` once, with its hop count (or weighted
	// length): breadth-first, or Dijkstra's method on a weighted graph. `dist` holds kInfinity for
	// every node on entry and again on return, so one array serves all searches.
	template <class Visit>
	void Search(const Csr &adjacency, int64_t source, std::vector<double> &dist, Visit visit);

	// The pairs of reachability and distance, each given to `emit(start, end, length)`: one search
	// per allowed start node along the edges; when only the end nodes are bound, one search per
	// allowed end node against the edges instead.
	template <class Emit>
	void EachPair(Emit emit);

	// Every million pairs: the pairs are held twice (here and in the function's result), so refuse
	// before they outgrow the memory the process can have rather than be killed for it.
	void CheckPairs(const std::vector<ResultRow> &rows) const;

	std::vector<ResultRow> Reachable();

	std::vector<ResultRow> Distance();

	// Component of each node by union-find over all edges regardless of direction; components are
	// numbered from 1 in the order of their smallest node.
	std::vector<int64_t> Components();

	std::vector<ResultRow> WeaklyConnectedComponent();

	static std::vector<ResultRow> Truth(bool value);

	std::vector<ResultRow> IsConnected();

	std::vector<ResultRow> IsAcyclic();

	// Eccentricity in hops of every node over out_ (finite distances only), exact.
	std::vector<int64_t> Eccentricities();

	// The diameter (largest finite hop distance) is computed exactly, so both bounds meet.
	std::vector<ResultRow> MinBound();
	std::vector<ResultRow> MaxBound();

	std::vector<ResultRow> PerNode(const std::vector<double> &values);

	std::vector<ResultRow> Pagerank();

	std::vector<ResultRow> EigenvectorCentrality();

	// Brandes' accumulation from every node; from `num_pivots` evenly spaced ones, scaled up, only when given.
	std::vector<ResultRow> BetweennessCentrality();

	// Triangles of the simple undirected graph, each once with a < b < c.
	template <class Visit>
	void EachTriangle(Visit visit);

	std::vector<ResultRow> UniqueTriangle();

	std::vector<ResultRow> Triangle();

	std::vector<double> TrianglesPerNode();

	std::vector<ResultRow> NumTriangles();

	std::vector<ResultRow> TriangleCount();

	std::vector<double> Clustering();

	std::vector<ResultRow> LocalClusteringCoefficient();

	std::vector<ResultRow> AverageClusteringCoefficient();

	// Undirected weighted adjacency without self-loops, parallel edges summed, for communities.
	std::vector<std::vector<std::pair<int64_t, double>>> UndirectedWeights() const;

	// Community labels numbered from 1 in the order of each community's smallest node.
	std::vector<ResultRow> Labelled(const std::vector<int64_t> &community);

	std::vector<ResultRow> LabelPropagation();

	// The moves of one Louvain level: each node, visited in an order drawn from `random`, joins the neighbouring
	// community that raises the modularity most, sweep after sweep until a sweep raises it by no more than
	// `tolerance` or `max_sweeps` are made. `inner` is the weight inside each node (both ends of its self-loops, or of a folded community's edges),
	// which counts in its strength as networkx and igraph count a self-loop. `assign` holds each node's community.
	struct MovePhase {
		int64_t sweeps = 0;
		bool moved = false;
		bool settled = false;
	};
	MovePhase MoveNodes(const std::vector<std::vector<std::pair<int64_t, double>>> &adjacency,
	                    const std::vector<double> &inner, std::vector<int64_t> &assign, int64_t max_sweeps,
	                    double resolution, double tolerance, std::mt19937_64 &random);

	// One Louvain run of up to `levels` levels: each level moves nodes (up to `sweeps` sweeps, until settled), then
	// folds each community into a node, until a level moves no node; after a fold, the original nodes move once
	// more from the communities found. `nodes` and `loops` are the graph's UndirectedWeights() and the weight inside
	// each node (both ends of its self-loops). The visiting orders are drawn from `random`, as networkx draws them:
	// in key order, the nodes of one group visited one after another pull their neighbours in other groups after
	// them. Returns the community of every original node.
	std::vector<int64_t> LouvainCommunities(const std::vector<std::vector<std::pair<int64_t, double>>> &nodes,
	                                        const std::vector<double> &loops, int64_t levels, int64_t sweeps,
	                                        double resolution, double tolerance, std::mt19937_64 &random);

	// Modularity of `community` (one entry per original node) as networkx defines it, at `resolution`.
	double Modularity(const std::vector<std::vector<std::pair<int64_t, double>>> &nodes,
	                  const std::vector<double> &loops, const std::vector<int64_t> &community,
	                  double resolution) const;

	// The best of up to kLouvainRuns Louvain runs by modularity, their visiting orders drawn one after another from
	// `seed`: as many runs as fit in kLouvainRunBudget nodes and arcs, so small graphs take several and large ones
	// one. Deterministic for a given graph and seed.
	std::vector<int64_t> BestLouvainCommunities(int64_t levels, int64_t sweeps, double resolution, double tolerance,
	                                            uint64_t seed);
	static constexpr int64_t kLouvainRuns = 32;
	static constexpr int64_t kLouvainRunBudget = 400000;
	// Every fold leaves fewer nodes, so the levels end by themselves; the sweeps of a level end when one moves
	// no node, and the bound only guards against moves that trade tiny gains for ever.
	static constexpr int64_t kUnboundedLevels = std::numeric_limits<int64_t>::max();
	static constexpr int64_t kSweepsPerLevel = 1000;

	// Louvain to convergence; `max_levels` and `max_sweeps` are checked but do not stop it early.
	std::vector<ResultRow> Louvain();

	// Louvain at the given resolution with at most `max_levels` levels, then every community split into its
	// connected parts, so that each community returned is internally connected.
	std::vector<ResultRow> Leiden();

	static double Plogp(double p);

	// Two-level Infomap: node visit rates and link flows (PageRank with teleportation on a directed
	// graph, strengths on an undirected one), then greedy moves of nodes between modules that lower
	// the map equation, swept in a seeded order, then modules merged as nodes, until nothing improves.
	std::vector<ResultRow> Infomap();
};

} // namespace vesk::graph
