// Graph algorithms over a compressed adjacency of dense node ids 0..n-1. Pure C++: the engine's
// graph function feeds it the node count and edge lists that the compiled SQL gathers, and maps
// the dense ids of the result rows back to node keys in SQL.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::graph {

struct Edge {
	int64_t src;
	int64_t dst;
	double weight;
};

// One result row: up to three nodes (-1 when unused) and a value.
struct ResultRow {
	int64_t a = -1;
	int64_t b = -1;
	int64_t c = -1;
	double value = 0;
};

// Numeric options of one call by name ("damping_factor" -> 0.85); a missing name takes its default.
using Options = std::map<std::string, double>;

// Refusals of bad input (unknown algorithm, edge ends out of range, bad option values).
class GraphError : public Error {
public:
	using Error::Error;
};

// The run stopped because `interrupted` said so.
class GraphInterrupted : public GraphError {
public:
	GraphInterrupted() : GraphError("The graph algorithm was interrupted.") {
	}
};

// The nodes a pair result may start from and end at (dense ids); nullopt leaves that end free.
// Reachability and distance run one search per allowed start node and keep only allowed end nodes.
struct Bounds {
	std::optional<std::vector<int64_t>> sources;
	std::optional<std::vector<int64_t>> targets;
};

// Runs `algorithm` over `node_count` nodes and `edges`; `directed` false lets every edge count both
// ways; `weighted` false lets every edge weigh 1. `interrupted` is asked at least every few
// milliseconds of work and stops the run with GraphError when it returns true. A node count the
// edges cannot justify that would not fit in memory is refused before anything is allocated.
std::vector<ResultRow> RunAlgorithm(const std::string &algorithm, int64_t node_count, const std::vector<Edge> &edges,
                                    bool directed, bool weighted, const Options &options,
                                    bool (*interrupted)(void *) = nullptr, void *interrupt_state = nullptr,
                                    const Bounds &bounds = {});

// One graph made ready for `algorithm` once and run as often as needed, each run with its own bounds:
// a pair result computed a few start nodes at a time reads and indexes the edges only once. The
// refusals of run_algorithm apply: the node count at construction, the bounds at each run.
class PreparedGraph {
public:
	// `edges` is taken over: pass a temporary (or std::move) to spare a copy of a large graph.
	PreparedGraph(const std::string &algorithm, int64_t node_count, std::vector<Edge> edges, bool directed,
	              bool weighted, const Options &options, bool (*interrupted)(void *) = nullptr,
	              void *interrupt_state = nullptr);
	~PreparedGraph();
	PreparedGraph(const PreparedGraph &) = delete;
	PreparedGraph &operator=(const PreparedGraph &) = delete;

	std::vector<ResultRow> Run(const Bounds &bounds);

private:
	struct State;
	std::unique_ptr<State> state_;
};

// Whether `algorithm` reads edge weights on a weighted graph (the others answer from the edges alone).
bool ReadsWeights(const std::string &algorithm);

// Whether the engine computes `algorithm` with run_algorithm (the others are plain SQL).
bool IsNativeAlgorithm(const std::string &algorithm);

} // namespace vesk::graph
