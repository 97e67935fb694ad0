// Reachability, distances, components, acyclicity and eccentricity bounds.
#include "graph/graph_runner.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <queue>
#include <random>
#include <set>
#include <unordered_map>

namespace vesk::graph {

namespace {

// Union-find over n elements, joining toward the smaller root.
class DisjointSets {
public:
	// Makes each element the root of its own set.
	explicit DisjointSets(int64_t n) : parent_(n) {
		std::iota(parent_.begin(), parent_.end(), 0);
	}
	int64_t find(int64_t x) {
		while (parent_[x] != x) {
			// Path halving: x is hung on its grandparent, which shortens later lookups. With the
			// chain 3 to 2 to 1 to 0, find(3) points 3 at 1, steps to 1, and ends at 0.
			parent_[x] = parent_[parent_[x]];
			x = parent_[x];
		}
		return x;
	}
	// Whether a and b were apart before.
	bool Join(int64_t a, int64_t b) {
		a = find(a);
		b = find(b);
		if (a == b) {
			return false;
		}
		// Parents never have a larger index than their children, so the links cannot form a loop
		// and find() ends.
		parent_[std::max(a, b)] = std::min(a, b);
		return true;
	}

private:
	std::vector<int64_t> parent_;
};

} // namespace

template <class Visit>
void Runner::Search(const Csr &adjacency, int64_t source, std::vector<double> &dist, Visit visit) {
	// Doubles as the breadth-first queue and, in both modes, as the list of entries to reset in
	// `dist` at the end.
	std::vector<int64_t> reached {source};
	dist[source] = 0;
	if (!weighted_) {
		// Walked by index because push_back grows the vector during the loop and may move its
		// storage.
		for (size_t head = 0; head < reached.size(); head++) {
			int64_t u = reached[head];
			visit(u, dist[u]);
			for (int64_t k = adjacency.begin(u); k < adjacency.end(u); k++) {
				int64_t v = adjacency.targets[k];
				// Breadth-first order makes the first distance found the shortest, so a node is
				// set and queued once.
				if (dist[v] == kInfinity) {
					dist[v] = dist[u] + 1;
					reached.push_back(v);
				}
			}
			Poll();
		}
	} else {
		using Item = std::pair<double, int64_t>;
		std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
		heap.push({0.0, source});
		while (!heap.empty()) {
			auto [d, u] = heap.top();
			heap.pop();
			// The heap has no way to lower an entry, so a node may sit in it several times. If v
			// was pushed at 5 and then at 3, the 3 is visited and the later 5 exceeds dist[v] and
			// is dropped.
			if (d > dist[u]) {
				continue;
			}
			visit(u, d);
			for (int64_t k = adjacency.begin(u); k < adjacency.end(u); k++) {
				int64_t v = adjacency.targets[k];
				double w = adjacency.weights[k];
				if (d + w < dist[v]) {
					// An infinite distance means first contact; later improvements must not list
					// the node again.
					if (dist[v] == kInfinity) {
						reached.push_back(v);
					}
					dist[v] = d + w;
					heap.push({dist[v], v});
				}
			}
			Poll();
		}
	}
	// Resets only what was touched, so a small search on a large graph stays cheap. An exception
	// skips this, but EachPair's array is then discarded too.
	for (int64_t x : reached) {
		dist[x] = kInfinity;
	}
}

template <class Emit>
void Runner::EachPair(Emit emit) {
	std::vector<double> dist(n_, kInfinity);
	// With one end node and 1000 possible starts, this takes one search instead of 1000.
	if (!bounds_->sources && bounds_->targets) {
		Csr reversed = directed_ ? BuildCsr(n_, edges_, false, true) : Csr {};
		// An undirected `out_` already holds each edge both ways, so it needs no reversed copy.
		const Csr &against = directed_ ? reversed : out_;
		for (int64_t end : *bounds_->targets) {
			// Searching backwards swaps the roles: the visited node is the start. Pairs therefore
			// come out grouped by end node.
			Search(against, end, dist, [&](int64_t start, double d) { emit(start, end, d); });
		}
		return;
	}
	auto ends = EndMask();
	for (int64_t start : StartNodes()) {
		Search(out_, start, dist, [&](int64_t end, double d) {
			// The mask filters only what is emitted; the search still passes through other nodes,
			// since paths to allowed ends may cross them.
			if (ends[end]) {
				emit(start, end, d);
			}
		});
	}
}

void Runner::CheckPairs(const std::vector<ResultRow> &rows) const {
	// True only when the count is a multiple of 1,048,576, so the ceiling is not consulted for
	// each pair.
	if ((rows.size() & 0xfffff) != 0) {
		return;
	}
	double held = 2.0 * static_cast<double>(rows.size()) * sizeof(ResultRow);
	if (held > 0.8 * MemoryCeiling()) {
		throw GraphError("The result outgrew the memory this process can hold after " + std::to_string(rows.size()) +
		                 " node pairs of the graph's " + std::to_string(n_) +
		                 " nodes; bound its start or end nodes (from_, to, between, or a filter on them).");
	}
}

std::vector<ResultRow> Runner::Reachable() {
	std::vector<ResultRow> rows;
	EachPair([&](int64_t start, int64_t end, double) {
		// The search visits its source first, so a node is paired with itself even without a
		// self-loop.
		rows.push_back({start, end, -1, 0});
		CheckPairs(rows);
	});
	return rows;
}

std::vector<ResultRow> Runner::Distance() {
	RequireNonNegativeWeights();
	std::vector<ResultRow> rows;
	EachPair([&](int64_t start, int64_t end, double d) {
		rows.push_back({start, end, -1, d});
		CheckPairs(rows);
	});
	return rows;
}

std::vector<int64_t> Runner::Components() {
	DisjointSets sets(n_);
	for (const auto &e : edges_) {
		sets.Join(e.src, e.dst);
	}
	std::vector<int64_t> label(n_, 0);
	std::vector<int64_t> number(n_, 0);
	int64_t next = 0;
	for (int64_t u = 0; u < n_; u++) {
		int64_t root = sets.find(u);
		// 0 means not numbered yet. With three nodes and the single edge 0-2, the labels become 1,
		// 2, 1.
		if (number[root] == 0) {
			number[root] = ++next;
		}
		label[u] = number[root];
	}
	return label;
}

std::vector<ResultRow> Runner::WeaklyConnectedComponent() {
	auto label = Components();
	std::vector<ResultRow> rows;
	for (int64_t u = 0; u < n_; u++) {
		rows.push_back({u, -1, -1, static_cast<double>(label[u])});
	}
	return rows;
}

std::vector<ResultRow> Runner::Truth(bool value) {
	return {ResultRow {-1, -1, -1, value ? 1.0 : 0.0}};
}

std::vector<ResultRow> Runner::IsConnected() {
	auto label = Components();
	// Labels run from 1 without gaps, so a maximum of 1 means one component. The size test comes
	// first because an empty range has no maximum to dereference; an empty graph is not connected.
	return Truth(n_ > 0 && *std::max_element(label.begin(), label.end()) == 1);
}

std::vector<ResultRow> Runner::IsAcyclic() {
	if (directed_) {
		// Kahn's order: a cycle leaves nodes that never reach in-degree 0.
		std::vector<int64_t> indegree(n_, 0);
		for (const auto &e : edges_) {
			indegree[e.dst]++;
		}
		std::vector<int64_t> queue;
		for (int64_t u = 0; u < n_; u++) {
			if (indegree[u] == 0) {
				queue.push_back(u);
			}
		}
		for (size_t head = 0; head < queue.size(); head++) {
			int64_t u = queue[head];
			for (int64_t k = out_.begin(u); k < out_.end(u); k++) {
				if (--indegree[out_.targets[k]] == 0) {
					queue.push_back(out_.targets[k]);
				}
			}
		}
		// For 0→1, 1→2, 2→1 only node 0 is ever queued, and 1 differs from 3, so the graph is
		// cyclic.
		return Truth(static_cast<int64_t>(queue.size()) == n_);
	}
	// Undirected: a forest; a self-loop or a parallel edge is a cycle.
	DisjointSets sets(n_);
	for (const auto &e : edges_) {
		if (!sets.Join(e.src, e.dst)) {
			return Truth(false);
		}
	}
	return Truth(true);
}

std::vector<int64_t> Runner::Eccentricities() {
	std::vector<int64_t> ecc(n_, 0);
	for (int64_t u = 0; u < n_; u++) {
		std::vector<int64_t> dist(n_, -1);
		std::vector<int64_t> queue {u};
		dist[u] = 0;
		for (size_t head = 0; head < queue.size(); head++) {
			int64_t x = queue[head];
			// Unreachable nodes never enter the queue, so they do not count; a node without
			// outgoing edges keeps 0.
			ecc[u] = std::max(ecc[u], dist[x]);
			for (int64_t k = out_.begin(x); k < out_.end(x); k++) {
				int64_t v = out_.targets[k];
				if (dist[v] < 0) {
					dist[v] = dist[x] + 1;
					queue.push_back(v);
				}
			}
			Poll();
		}
	}
	return ecc;
}

std::vector<ResultRow> Runner::MinBound() {
	auto ecc = Eccentricities();
	// A graph without nodes reports 0.
	int64_t diameter = ecc.empty() ? 0 : *std::max_element(ecc.begin(), ecc.end());
	return {ResultRow {-1, -1, -1, static_cast<double>(diameter)}};
}

std::vector<ResultRow> Runner::MaxBound() {
	return MinBound();
}

} // namespace vesk::graph
