// The runner of the graph algorithms (graph_algorithms.hpp says what they compute): one graph's adjacency,
// options and bounds, and one member function per algorithm, grouped by job:
//   graph_algorithms.cpp    the dispatch by name, options, polling, bounds, and the prepared graph;
//   graph_connectivity.cpp  reachability, distances, components, acyclicity, eccentricity bounds;
//   graph_centrality.cpp    pagerank, eigenvector and betweenness centrality;
//   graph_triangles.cpp     triangles and clustering coefficients;
//   graph_communities.cpp   label propagation, Louvain, Leiden and Infomap communities.
// Internal to graph/.
#pragma once

#include "common/stop_poll.hpp"
#include "graph/graph_algorithms.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vesk::graph {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Bytes this process may still hope to hold: the machine's memory, or the address-space cap when lower.
double memory_ceiling();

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

Csr build_csr(int64_t n, const std::vector<Edge> &edges, bool forward, bool backward);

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
		out_ = build_csr(n_, edges_, true, !directed_);
	}

	// The bounds of the next run; the Runner keeps a reference, so they must outlive it or the next call.
	void set_bounds(const Bounds &bounds);

	std::vector<ResultRow> run(const std::string &algorithm);

private:
	int64_t n_;
	std::vector<Edge> edges_;
	bool directed_;
	bool weighted_;
	const Options &options_;
	StopPoll stop_poll_;
	const Bounds *bounds_;
	Csr out_;

	double option(const std::string &name, double fallback) const;
	int64_t count_option(const std::string &name, int64_t fallback, int64_t minimum) const;
	// Called in every inner loop; asks whether the run was interrupted every 10 ms or so. Defined here, so
	// that it inlines into the algorithms of every file.
	void poll() {
		if (stop_poll_.stop_asked()) {
			throw GraphInterrupted();
		}
	}

	// Shortest paths by Dijkstra's method are only right without negative weights: refuse them.
	void require_non_negative_weights() const;

	// The allowed start nodes: the bound ones, or every node.
	std::vector<int64_t> start_nodes() const;

	// 1 for every allowed end node.
	std::vector<char> end_mask() const;

	// Visits every node reached from `source` along `adjacency` once, with its hop count (or weighted
	// length): breadth-first, or Dijkstra's method on a weighted graph. `dist` holds kInfinity for
	// every node on entry and again on return, so one array serves all searches.
	template <class Visit>
	void search(const Csr &adjacency, int64_t source, std::vector<double> &dist, Visit visit);

	// The pairs of reachability and distance, each given to `emit(start, end, length)`: one search
	// per allowed start node along the edges; when only the end nodes are bound, one search per
	// allowed end node against the edges instead.
	template <class Emit>
	void each_pair(Emit emit);

	// Every million pairs: the pairs are held twice (here and in the function's result), so refuse
	// before they outgrow the memory the process can have rather than be killed for it.
	void check_pairs(const std::vector<ResultRow> &rows) const;

	std::vector<ResultRow> reachable();

	std::vector<ResultRow> distance();

	// Component of each node by union-find over all edges regardless of direction; components are
	// numbered from 1 in the order of their smallest node.
	std::vector<int64_t> components();

	std::vector<ResultRow> weakly_connected_component();

	static std::vector<ResultRow> truth(bool value);

	std::vector<ResultRow> is_connected();

	std::vector<ResultRow> is_acyclic();

	// Eccentricity in hops of every node over out_ (finite distances only), exact.
	std::vector<int64_t> eccentricities();

	// The diameter (largest finite hop distance) is computed exactly, so both bounds meet.
	std::vector<ResultRow> min_bound();
	std::vector<ResultRow> max_bound();

	std::vector<ResultRow> per_node(const std::vector<double> &values);

	std::vector<ResultRow> pagerank();

	std::vector<ResultRow> eigenvector_centrality();

	// Brandes' accumulation from every node (or from `num_pivots` evenly spaced ones, scaled up).
	std::vector<ResultRow> betweenness_centrality();

	// Triangles of the simple undirected graph, each once with a < b < c.
	template <class Visit>
	void each_triangle(Visit visit);

	std::vector<ResultRow> unique_triangle();

	std::vector<ResultRow> triangle();

	std::vector<double> triangles_per_node();

	std::vector<ResultRow> num_triangles();

	std::vector<ResultRow> triangle_count();

	std::vector<double> clustering();

	std::vector<ResultRow> local_clustering_coefficient();

	std::vector<ResultRow> average_clustering_coefficient();

	// Undirected weighted adjacency without self-loops, parallel edges summed, for communities.
	std::vector<std::vector<std::pair<int64_t, double>>> undirected_weights() const;

	// Community labels numbered from 1 in the order of each community's smallest node.
	std::vector<ResultRow> labelled(const std::vector<int64_t> &community);

	std::vector<ResultRow> label_propagation();

	// One Louvain run: local moves in node order, then aggregation, up to `levels` levels. Returns the
	// community of every original node. Deterministic: no random visiting order.
	std::vector<int64_t> louvain_communities(int64_t levels, int64_t sweeps, double resolution);

	std::vector<ResultRow> louvain();

	// Louvain at the given resolution, then every community split into its connected parts, so that
	// each community returned is internally connected.
	std::vector<ResultRow> leiden();

	static double plogp(double p);

	// Two-level Infomap: node visit rates and link flows (PageRank with teleportation on a directed
	// graph, strengths on an undirected one), then greedy moves of nodes between modules that lower
	// the map equation, swept in a seeded order, then modules merged as nodes, until nothing improves.
	std::vector<ResultRow> infomap();
};

} // namespace vesk::graph
