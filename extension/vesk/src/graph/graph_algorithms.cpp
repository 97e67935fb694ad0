#include "graph/graph_algorithms.hpp"
#include "common/stop_poll.hpp"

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

#include <sys/resource.h>
#include <unistd.h>

namespace vesk::graph {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Bytes this process may still hope to hold: the machine's memory, or the address-space cap when lower.
double memory_ceiling() {
	double ceiling = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
	struct rlimit limit {};
	if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
		ceiling = std::min(ceiling, static_cast<double>(limit.rlim_cur));
	}
	return ceiling;
}

// No bound on either end: a static object, so that a Runner may keep a reference to it.
const Bounds kFree {};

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

Csr build_csr(int64_t n, const std::vector<Edge> &edges, bool forward, bool backward) {
	Csr csr;
	csr.offsets.assign(n + 1, 0);
	for (const auto &e : edges) {
		if (forward) {
			csr.offsets[e.src + 1]++;
		}
		if (backward && e.src != e.dst) {
			csr.offsets[e.dst + 1]++;
		}
	}
	for (int64_t u = 0; u < n; u++) {
		csr.offsets[u + 1] += csr.offsets[u];
	}
	std::vector<int64_t> fill(csr.offsets.begin(), csr.offsets.end() - 1);
	csr.targets.resize(csr.offsets[n]);
	csr.weights.resize(csr.offsets[n]);
	for (const auto &e : edges) {
		if (forward) {
			csr.targets[fill[e.src]] = e.dst;
			csr.weights[fill[e.src]++] = e.weight;
		}
		if (backward && e.src != e.dst) {
			csr.targets[fill[e.dst]] = e.src;
			csr.weights[fill[e.dst]++] = e.weight;
		}
	}
	return csr;
}

// The simple undirected neighbour sets (no self-loops, no repeats), sorted.
std::vector<std::vector<int64_t>> simple_neighbours(int64_t n, const std::vector<Edge> &edges) {
	std::vector<std::vector<int64_t>> out(n);
	for (const auto &e : edges) {
		if (e.src != e.dst) {
			out[e.src].push_back(e.dst);
			out[e.dst].push_back(e.src);
		}
	}
	for (auto &list : out) {
		std::sort(list.begin(), list.end());
		list.erase(std::unique(list.begin(), list.end()), list.end());
	}
	return out;
}

// Numbers the modules of `assign` densely in order of first appearance and moves every original
// node's `community` onto the new numbers; returns module -> dense number.
std::map<int64_t, int64_t> renumber(const std::vector<int64_t> &assign, std::vector<int64_t> &community) {
	std::map<int64_t, int64_t> dense;
	for (int64_t module : assign) {
		dense.emplace(module, static_cast<int64_t>(dense.size()));
	}
	for (auto &c : community) {
		c = dense[assign[c]];
	}
	return dense;
}

// Union-find over n elements, joining toward the smaller root.
class DisjointSets {
public:
	explicit DisjointSets(int64_t n) : parent_(n) {
		std::iota(parent_.begin(), parent_.end(), 0);
	}
	int64_t find(int64_t x) {
		while (parent_[x] != x) {
			parent_[x] = parent_[parent_[x]];
			x = parent_[x];
		}
		return x;
	}
	// Whether a and b were apart before.
	bool join(int64_t a, int64_t b) {
		a = find(a);
		b = find(b);
		if (a == b) {
			return false;
		}
		parent_[std::max(a, b)] = std::min(a, b);
		return true;
	}

private:
	std::vector<int64_t> parent_;
};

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
	void set_bounds(const Bounds &bounds) {
		bounds_ = &bounds;
	}

	std::vector<ResultRow> run(const std::string &algorithm) {
		static const std::map<std::string, std::vector<ResultRow> (Runner::*)()> table = {
		    {"reachable", &Runner::reachable},
		    {"distance", &Runner::distance},
		    {"weakly_connected_component", &Runner::weakly_connected_component},
		    {"is_connected", &Runner::is_connected},
		    {"is_acyclic", &Runner::is_acyclic},
		    {"min_bound", &Runner::min_bound},
		    {"max_bound", &Runner::max_bound},
		    {"pagerank", &Runner::pagerank},
		    {"eigenvector_centrality", &Runner::eigenvector_centrality},
		    {"betweenness_centrality", &Runner::betweenness_centrality},
		    {"triangle", &Runner::triangle},
		    {"unique_triangle", &Runner::unique_triangle},
		    {"num_triangles", &Runner::num_triangles},
		    {"triangle_count", &Runner::triangle_count},
		    {"local_clustering_coefficient", &Runner::local_clustering_coefficient},
		    {"average_clustering_coefficient", &Runner::average_clustering_coefficient},
		    {"label_propagation", &Runner::label_propagation},
		    {"louvain", &Runner::louvain},
		    {"leiden", &Runner::leiden},
		    {"infomap", &Runner::infomap},
		};
		auto found = table.find(algorithm);
		if (found == table.end()) {
			throw GraphError("The graph algorithm \"" + algorithm + "\" is not computed by the engine.");
		}
		return (this->*found->second)();
	}

private:
	int64_t n_;
	std::vector<Edge> edges_;
	bool directed_;
	bool weighted_;
	const Options &options_;
	StopPoll stop_poll_;
	const Bounds *bounds_;
	Csr out_;

	double option(const std::string &name, double fallback) const {
		auto found = options_.find(name);
		return found == options_.end() ? fallback : found->second;
	}
	int64_t count_option(const std::string &name, int64_t fallback, int64_t minimum) const {
		double value = option(name, static_cast<double>(fallback));
		if (!(value >= static_cast<double>(minimum)) || value != std::floor(value)) {
			throw GraphError("The graph option \"" + name + "\" must be a whole number of at least " +
			                 std::to_string(minimum) + ".");
		}
		return static_cast<int64_t>(value);
	}
	// Called in every inner loop; asks whether the run was interrupted every 10 ms or so.
	void poll() {
		if (stop_poll_.stop_asked()) {
			throw GraphInterrupted();
		}
	}

	// Shortest paths by Dijkstra's method are only right without negative weights: refuse them.
	void require_non_negative_weights() const {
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

	// The allowed start nodes: the bound ones, or every node.
	std::vector<int64_t> start_nodes() const {
		if (bounds_->sources) {
			return *bounds_->sources;
		}
		std::vector<int64_t> all(n_);
		std::iota(all.begin(), all.end(), 0);
		return all;
	}

	// 1 for every allowed end node.
	std::vector<char> end_mask() const {
		if (!bounds_->targets) {
			return std::vector<char>(n_, 1);
		}
		std::vector<char> mask(n_, 0);
		for (int64_t v : *bounds_->targets) {
			mask[v] = 1;
		}
		return mask;
	}

	// Visits every node reached from `source` along `adjacency` once, with its hop count (or weighted
	// length): breadth-first, or Dijkstra's method on a weighted graph. `dist` holds kInfinity for
	// every node on entry and again on return, so one array serves all searches.
	template <class Visit>
	void search(const Csr &adjacency, int64_t source, std::vector<double> &dist, Visit visit) {
		std::vector<int64_t> reached{source};
		dist[source] = 0;
		if (!weighted_) {
			for (size_t head = 0; head < reached.size(); head++) {
				int64_t u = reached[head];
				visit(u, dist[u]);
				for (int64_t k = adjacency.begin(u); k < adjacency.end(u); k++) {
					int64_t v = adjacency.targets[k];
					if (dist[v] == kInfinity) {
						dist[v] = dist[u] + 1;
						reached.push_back(v);
					}
				}
				poll();
			}
		} else {
			using Item = std::pair<double, int64_t>;
			std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
			heap.push({0.0, source});
			while (!heap.empty()) {
				auto [d, u] = heap.top();
				heap.pop();
				if (d > dist[u]) {
					continue;
				}
				visit(u, d);
				for (int64_t k = adjacency.begin(u); k < adjacency.end(u); k++) {
					int64_t v = adjacency.targets[k];
					double w = adjacency.weights[k];
					if (d + w < dist[v]) {
						if (dist[v] == kInfinity) {
							reached.push_back(v);
						}
						dist[v] = d + w;
						heap.push({dist[v], v});
					}
				}
				poll();
			}
		}
		for (int64_t x : reached) {
			dist[x] = kInfinity;
		}
	}

	// The pairs of reachability and distance, each given to `emit(start, end, length)`: one search
	// per allowed start node along the edges; when only the end nodes are bound, one search per
	// allowed end node against the edges instead.
	template <class Emit>
	void each_pair(Emit emit) {
		std::vector<double> dist(n_, kInfinity);
		if (!bounds_->sources && bounds_->targets) {
			Csr reversed = directed_ ? build_csr(n_, edges_, false, true) : Csr {};
			const Csr &against = directed_ ? reversed : out_;
			for (int64_t end : *bounds_->targets) {
				search(against, end, dist, [&](int64_t start, double d) { emit(start, end, d); });
			}
			return;
		}
		auto ends = end_mask();
		for (int64_t start : start_nodes()) {
			search(out_, start, dist, [&](int64_t end, double d) {
				if (ends[end]) {
					emit(start, end, d);
				}
			});
		}
	}

	// Every million pairs: the pairs are held twice (here and in the function's result), so refuse
	// before they outgrow the memory the process can have rather than be killed for it.
	void check_pairs(const std::vector<ResultRow> &rows) const {
		if ((rows.size() & 0xfffff) != 0) {
			return;
		}
		double held = 2.0 * static_cast<double>(rows.size()) * sizeof(ResultRow);
		if (held > 0.8 * memory_ceiling()) {
			throw GraphError("The result outgrew the memory this process can hold after " + std::to_string(rows.size()) +
			                 " node pairs of the graph's " + std::to_string(n_) +
			                 " nodes; bound its start or end nodes (from_, to, between, or a filter on them).");
		}
	}

	std::vector<ResultRow> reachable() {
		std::vector<ResultRow> rows;
		each_pair([&](int64_t start, int64_t end, double) {
			rows.push_back({start, end, -1, 0});
			check_pairs(rows);
		});
		return rows;
	}

	std::vector<ResultRow> distance() {
		require_non_negative_weights();
		std::vector<ResultRow> rows;
		each_pair([&](int64_t start, int64_t end, double d) {
			rows.push_back({start, end, -1, d});
			check_pairs(rows);
		});
		return rows;
	}

	// Component of each node by union-find over all edges regardless of direction; components are
	// numbered from 1 in the order of their smallest node.
	std::vector<int64_t> components() {
		DisjointSets sets(n_);
		for (const auto &e : edges_) {
			sets.join(e.src, e.dst);
		}
		std::vector<int64_t> label(n_, 0);
		std::vector<int64_t> number(n_, 0);
		int64_t next = 0;
		for (int64_t u = 0; u < n_; u++) {
			int64_t root = sets.find(u);
			if (number[root] == 0) {
				number[root] = ++next;
			}
			label[u] = number[root];
		}
		return label;
	}

	std::vector<ResultRow> weakly_connected_component() {
		auto label = components();
		std::vector<ResultRow> rows;
		for (int64_t u = 0; u < n_; u++) {
			rows.push_back({u, -1, -1, static_cast<double>(label[u])});
		}
		return rows;
	}

	static std::vector<ResultRow> truth(bool value) {
		return {ResultRow{-1, -1, -1, value ? 1.0 : 0.0}};
	}

	std::vector<ResultRow> is_connected() {
		auto label = components();
		return truth(n_ > 0 && *std::max_element(label.begin(), label.end()) == 1);
	}

	std::vector<ResultRow> is_acyclic() {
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
			return truth(static_cast<int64_t>(queue.size()) == n_);
		}
		// Undirected: a forest; a self-loop or a parallel edge is a cycle.
		DisjointSets sets(n_);
		for (const auto &e : edges_) {
			if (!sets.join(e.src, e.dst)) {
				return truth(false);
			}
		}
		return truth(true);
	}

	// Eccentricity in hops of every node over out_ (finite distances only), exact.
	std::vector<int64_t> eccentricities() {
		std::vector<int64_t> ecc(n_, 0);
		for (int64_t u = 0; u < n_; u++) {
			std::vector<int64_t> dist(n_, -1);
			std::vector<int64_t> queue{u};
			dist[u] = 0;
			for (size_t head = 0; head < queue.size(); head++) {
				int64_t x = queue[head];
				ecc[u] = std::max(ecc[u], dist[x]);
				for (int64_t k = out_.begin(x); k < out_.end(x); k++) {
					int64_t v = out_.targets[k];
					if (dist[v] < 0) {
						dist[v] = dist[x] + 1;
						queue.push_back(v);
					}
				}
				poll();
			}
		}
		return ecc;
	}

	// The diameter (largest finite hop distance) is computed exactly, so both bounds meet.
	std::vector<ResultRow> min_bound() {
		auto ecc = eccentricities();
		int64_t diameter = ecc.empty() ? 0 : *std::max_element(ecc.begin(), ecc.end());
		return {ResultRow{-1, -1, -1, static_cast<double>(diameter)}};
	}
	std::vector<ResultRow> max_bound() {
		return min_bound();
	}

	std::vector<ResultRow> per_node(const std::vector<double> &values) {
		std::vector<ResultRow> rows;
		for (int64_t u = 0; u < n_; u++) {
			rows.push_back({u, -1, -1, values[u]});
		}
		return rows;
	}

	std::vector<ResultRow> pagerank() {
		double alpha = option("damping_factor", 0.85);
		double tolerance = option("tolerance", 1e-6);
		int64_t max_iter = count_option("max_iter", 200, 1);
		if (!(alpha >= 0 && alpha <= 1)) {
			throw GraphError("The PageRank damping_factor must lie between 0 and 1.");
		}
		if (n_ == 0) {
			return {};
		}
		std::vector<double> out_weight(n_, 0);
		for (int64_t u = 0; u < n_; u++) {
			for (int64_t k = out_.begin(u); k < out_.end(u); k++) {
				out_weight[u] += out_.weights[k];
			}
		}
		double n = static_cast<double>(n_);
		std::vector<double> rank(n_, 1.0 / n);
		std::vector<double> next(n_);
		for (int64_t iteration = 0; iteration < max_iter; iteration++) {
			double dangling = 0;
			for (int64_t u = 0; u < n_; u++) {
				if (out_weight[u] == 0) {
					dangling += rank[u];
				}
			}
			std::fill(next.begin(), next.end(), (1.0 - alpha) / n + alpha * dangling / n);
			for (int64_t u = 0; u < n_; u++) {
				if (out_weight[u] == 0) {
					continue;
				}
				double share = alpha * rank[u] / out_weight[u];
				for (int64_t k = out_.begin(u); k < out_.end(u); k++) {
					next[out_.targets[k]] += share * out_.weights[k];
				}
				poll();
			}
			double change = 0;
			for (int64_t u = 0; u < n_; u++) {
				change += std::fabs(next[u] - rank[u]);
			}
			rank.swap(next);
			if (change < n * tolerance) {
				break;
			}
		}
		return per_node(rank);
	}

	std::vector<ResultRow> eigenvector_centrality() {
		double tolerance = option("tolerance", 1e-6);
		int64_t max_iter = count_option("max_iter", 200, 1);
		if (n_ == 0) {
			return {};
		}
		double n = static_cast<double>(n_);
		std::vector<double> x(n_, 1.0 / n);
		for (int64_t iteration = 0; iteration < max_iter; iteration++) {
			std::vector<double> last = x;
			// (A + I)^T x: the shift keeps the iteration from oscillating on bipartite graphs.
			for (int64_t u = 0; u < n_; u++) {
				for (int64_t k = out_.begin(u); k < out_.end(u); k++) {
					x[out_.targets[k]] += last[u] * out_.weights[k];
				}
				poll();
			}
			double norm = 0;
			for (double v : x) {
				norm += v * v;
			}
			norm = std::sqrt(norm);
			if (norm == 0) {
				norm = 1;
			}
			double change = 0;
			for (int64_t u = 0; u < n_; u++) {
				x[u] /= norm;
				change += std::fabs(x[u] - last[u]);
			}
			if (change < n * tolerance) {
				return per_node(x);
			}
			poll();
		}
		throw GraphError("Eigenvector centrality did not converge within max_iter=" +
		                 std::to_string(static_cast<int64_t>(option("max_iter", 200))) + " iterations.");
	}

	// Brandes' accumulation from every node (or from `num_pivots` evenly spaced ones, scaled up).
	std::vector<ResultRow> betweenness_centrality() {
		require_non_negative_weights();
		int64_t pivots = count_option("num_pivots", 100, 1);
		std::vector<double> centrality(n_, 0);
		std::vector<int64_t> sources(n_);
		std::iota(sources.begin(), sources.end(), 0);
		if (pivots < n_) {
			std::vector<int64_t> chosen;
			for (int64_t i = 0; i < pivots; i++) {
				chosen.push_back(i * n_ / pivots);
			}
			sources = chosen;
		}
		for (int64_t s : sources) {
			std::vector<int64_t> order;
			std::vector<std::vector<int64_t>> preds(n_);
			std::vector<double> sigma(n_, 0);
			std::vector<double> dist(n_, kInfinity);
			sigma[s] = 1;
			dist[s] = 0;
			using Item = std::pair<double, int64_t>;
			std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
			std::vector<char> done(n_, 0);
			heap.push({0.0, s});
			while (!heap.empty()) {
				auto [d, u] = heap.top();
				heap.pop();
				if (done[u]) {
					continue;
				}
				done[u] = 1;
				order.push_back(u);
				for (int64_t k = out_.begin(u); k < out_.end(u); k++) {
					int64_t v = out_.targets[k];
					double nd = d + out_.weights[k];
					if (nd < dist[v] - 1e-12) {
						dist[v] = nd;
						sigma[v] = sigma[u];
						preds[v] = {u};
						heap.push({nd, v});
					} else if (std::fabs(nd - dist[v]) <= 1e-12 && !done[v]) {
						sigma[v] += sigma[u];
						preds[v].push_back(u);
					}
				}
				poll();
			}
			std::vector<double> delta(n_, 0);
			for (auto it = order.rbegin(); it != order.rend(); ++it) {
				int64_t w = *it;
				for (int64_t v : preds[w]) {
					delta[v] += sigma[v] / sigma[w] * (1 + delta[w]);
				}
				if (w != s) {
					centrality[w] += delta[w];
				}
				poll();
			}
		}
		double scale = n_ > 2 ? 1.0 / static_cast<double>((n_ - 1) * (n_ - 2)) : 1.0;
		scale *= static_cast<double>(n_) / static_cast<double>(std::max<int64_t>(1, sources.size()));
		for (auto &c : centrality) {
			c *= scale;
		}
		return per_node(centrality);
	}

	// Triangles of the simple undirected graph, each once with a < b < c.
	template <class Visit>
	void each_triangle(Visit visit) {
		auto nbrs = simple_neighbours(n_, edges_);
		for (int64_t a = 0; a < n_; a++) {
			for (int64_t b : nbrs[a]) {
				if (b <= a) {
					continue;
				}
				// Common neighbours c > b of a and b.
				auto ia = std::upper_bound(nbrs[a].begin(), nbrs[a].end(), b);
				auto ib = std::upper_bound(nbrs[b].begin(), nbrs[b].end(), b);
				while (ia != nbrs[a].end() && ib != nbrs[b].end()) {
					if (*ia < *ib) {
						++ia;
					} else if (*ib < *ia) {
						++ib;
					} else {
						visit(a, b, *ia);
						++ia;
						++ib;
					}
				}
			}
			poll();
		}
	}

	std::vector<ResultRow> unique_triangle() {
		std::vector<ResultRow> rows;
		each_triangle([&](int64_t a, int64_t b, int64_t c) { rows.push_back({a, b, c, 0}); });
		return rows;
	}

	std::vector<ResultRow> triangle() {
		std::vector<ResultRow> rows;
		each_triangle([&](int64_t a, int64_t b, int64_t c) {
			int64_t t[3] = {a, b, c};
			do {
				rows.push_back({t[0], t[1], t[2], 0});
			} while (std::next_permutation(t, t + 3));
		});
		return rows;
	}

	std::vector<double> triangles_per_node() {
		std::vector<double> count(n_, 0);
		each_triangle([&](int64_t a, int64_t b, int64_t c) {
			count[a]++;
			count[b]++;
			count[c]++;
		});
		return count;
	}

	std::vector<ResultRow> num_triangles() {
		double total = 0;
		each_triangle([&](int64_t, int64_t, int64_t) { total++; });
		return {ResultRow{-1, -1, -1, total}};
	}

	std::vector<ResultRow> triangle_count() {
		return per_node(triangles_per_node());
	}

	std::vector<double> clustering() {
		auto triangles = triangles_per_node();
		auto nbrs = simple_neighbours(n_, edges_);
		std::vector<double> out(n_, 0);
		for (int64_t u = 0; u < n_; u++) {
			double d = static_cast<double>(nbrs[u].size());
			out[u] = d < 2 ? 0.0 : 2.0 * triangles[u] / (d * (d - 1));
		}
		return out;
	}

	std::vector<ResultRow> local_clustering_coefficient() {
		return per_node(clustering());
	}

	std::vector<ResultRow> average_clustering_coefficient() {
		auto values = clustering();
		double sum = std::accumulate(values.begin(), values.end(), 0.0);
		return {ResultRow{-1, -1, -1, n_ == 0 ? 0.0 : sum / static_cast<double>(n_)}};
	}

	// Undirected weighted adjacency without self-loops, parallel edges summed, for communities.
	std::vector<std::vector<std::pair<int64_t, double>>> undirected_weights() const {
		std::vector<std::map<int64_t, double>> merged(n_);
		for (const auto &e : edges_) {
			if (e.src == e.dst) {
				continue;
			}
			merged[e.src][e.dst] += e.weight;
			merged[e.dst][e.src] += e.weight;
		}
		std::vector<std::vector<std::pair<int64_t, double>>> out(n_);
		for (int64_t u = 0; u < n_; u++) {
			out[u].assign(merged[u].begin(), merged[u].end());
		}
		return out;
	}

	// Community labels numbered from 1 in the order of each community's smallest node.
	std::vector<ResultRow> labelled(const std::vector<int64_t> &community) {
		std::map<int64_t, int64_t> number;
		std::vector<double> values(n_);
		for (int64_t u = 0; u < n_; u++) {
			auto found = number.find(community[u]);
			if (found == number.end()) {
				found = number.emplace(community[u], static_cast<int64_t>(number.size()) + 1).first;
			}
			values[u] = static_cast<double>(found->second);
		}
		return per_node(values);
	}

	std::vector<ResultRow> label_propagation() {
		int64_t sweeps = count_option("max_sweeps", 10, 0);
		auto seed = static_cast<uint64_t>(option("randomization_seed", 8675309));
		auto adjacency = undirected_weights();
		std::vector<int64_t> label(n_);
		std::iota(label.begin(), label.end(), 0);
		std::vector<int64_t> order(n_);
		std::iota(order.begin(), order.end(), 0);
		std::mt19937_64 random(seed);
		for (int64_t sweep = 0; sweep < sweeps; sweep++) {
			std::shuffle(order.begin(), order.end(), random);
			bool changed = false;
			for (int64_t u : order) {
				if (adjacency[u].empty()) {
					continue;
				}
				std::map<int64_t, double> votes;
				for (const auto &[v, w] : adjacency[u]) {
					votes[label[v]] += w;
				}
				// The heaviest label; ties go to the current label, else the smallest.
				int64_t best = label[u];
				double best_weight = votes.count(label[u]) ? votes[label[u]] : -1;
				for (const auto &[candidate, weight] : votes) {
					if (weight > best_weight + 1e-12) {
						best = candidate;
						best_weight = weight;
					}
				}
				if (best != label[u]) {
					label[u] = best;
					changed = true;
				}
				poll();
			}
			poll();
			if (!changed) {
				break;
			}
		}
		return labelled(label);
	}

	// One Louvain run: local moves in node order, then aggregation, up to `levels` levels. Returns the
	// community of every original node. Deterministic: no random visiting order.
	std::vector<int64_t> louvain_communities(int64_t levels, int64_t sweeps, double resolution) {
		std::vector<int64_t> community(n_);
		std::iota(community.begin(), community.end(), 0);
		auto adjacency = undirected_weights();
		int64_t size = n_;
		// Weight inside each folded node (both directions of its inner edges), part of its strength.
		std::vector<double> inner(size, 0);
		for (int64_t level = 0; level < levels && size > 0; level++) {
			double total = 0;
			std::vector<double> strength(size, 0);
			for (int64_t u = 0; u < size; u++) {
				strength[u] += inner[u];
				total += inner[u];
				for (const auto &[v, w] : adjacency[u]) {
					strength[u] += w;
					total += w;
				}
			}
			if (total == 0) {
				break;
			}
			std::vector<int64_t> assign(size);
			std::iota(assign.begin(), assign.end(), 0);
			std::vector<double> community_strength = strength;
			bool moved_any = false;
			for (int64_t sweep = 0; sweep < sweeps; sweep++) {
				bool moved = false;
				for (int64_t u = 0; u < size; u++) {
					std::map<int64_t, double> links;
					for (const auto &[v, w] : adjacency[u]) {
						links[assign[v]] += w;
					}
					int64_t current = assign[u];
					community_strength[current] -= strength[u];
					double best_gain = links[current] - resolution * strength[u] * community_strength[current] / total;
					int64_t best = current;
					for (const auto &[c, w] : links) {
						double gain = w - resolution * strength[u] * community_strength[c] / total;
						if (gain > best_gain + 1e-12) {
							best_gain = gain;
							best = c;
						}
					}
					community_strength[best] += strength[u];
					if (best != current) {
						assign[u] = best;
						moved = true;
						moved_any = true;
					}
					poll();
				}
				poll();
				if (!moved) {
					break;
				}
			}
			if (!moved_any) {
				break;
			}
			// Renumber the communities densely and fold the graph.
			auto dense = renumber(assign, community);
			int64_t folded = static_cast<int64_t>(dense.size());
			std::vector<std::map<int64_t, double>> merged(folded);
			std::vector<double> folded_inner(folded, 0);
			for (int64_t u = 0; u < size; u++) {
				folded_inner[dense[assign[u]]] += inner[u];
				for (const auto &[v, w] : adjacency[u]) {
					int64_t a = dense[assign[u]];
					int64_t b = dense[assign[v]];
					if (a != b) {
						merged[a][b] += w;
					} else {
						folded_inner[a] += w;
					}
				}
			}
			inner.swap(folded_inner);
			adjacency.assign(folded, {});
			for (int64_t u = 0; u < folded; u++) {
				adjacency[u].assign(merged[u].begin(), merged[u].end());
			}
			size = folded;
		}
		return community;
	}

	std::vector<ResultRow> louvain() {
		int64_t levels = count_option("max_levels", 1, 1);
		int64_t sweeps = count_option("max_sweeps", 10, 1);
		return labelled(louvain_communities(levels, sweeps, 1.0));
	}

	// Louvain at the given resolution, then every community split into its connected parts, so that
	// each community returned is internally connected.
	std::vector<ResultRow> leiden() {
		double resolution = option("resolution", 1.0);
		if (!(resolution > 0)) {
			throw GraphError("The Leiden resolution must be greater than 0.");
		}
		int64_t levels = count_option("max_levels", 100, 1);
		auto community = louvain_communities(levels, 100, resolution);
		auto adjacency = undirected_weights();
		std::vector<int64_t> part(n_, -1);
		int64_t next = 0;
		for (int64_t u = 0; u < n_; u++) {
			if (part[u] >= 0) {
				continue;
			}
			part[u] = next;
			std::vector<int64_t> stack{u};
			while (!stack.empty()) {
				int64_t x = stack.back();
				stack.pop_back();
				for (const auto &[v, w] : adjacency[x]) {
					if (part[v] < 0 && community[v] == community[u]) {
						part[v] = next;
						stack.push_back(v);
					}
				}
			}
			next++;
		}
		return labelled(part);
	}

	static double plogp(double p) {
		return p > 0 ? p * std::log2(p) : 0.0;
	}

	// Two-level Infomap: node visit rates and link flows (PageRank with teleportation on a directed
	// graph, strengths on an undirected one), then greedy moves of nodes between modules that lower
	// the map equation, swept in a seeded order, then modules merged as nodes, until nothing improves.
	std::vector<ResultRow> infomap() {
		int64_t sweeps = count_option("max_sweeps", 10, 1);
		double tau = option("teleportation_rate", 0.15);
		double sweep_tolerance = option("sweep_tolerance", 1e-4);
		auto seed = static_cast<uint64_t>(option("randomization_seed", 8675309));
		if (!(tau >= 0 && tau < 1)) {
			throw GraphError("The Infomap teleportation_rate must lie in [0, 1).");
		}
		if (n_ == 0) {
			return {};
		}
		// Flow on each arc (a, b), self-loops left out.
		std::vector<std::map<int64_t, double>> flow(n_);
		std::vector<double> visit(n_, 0);
		if (directed_) {
			Options rank_options = {{"damping_factor", 1 - tau}, {"max_iter", 1000}, {"tolerance", 1e-12}};
			Runner ranker(n_, edges_, true, weighted_, rank_options, stop_poll_.stopped(), stop_poll_.state());
			auto rank = ranker.pagerank();
			std::vector<double> out_weight(n_, 0);
			for (const auto &e : edges_) {
				out_weight[e.src] += e.weight;
			}
			for (int64_t u = 0; u < n_; u++) {
				visit[u] = rank[u].value;
			}
			for (const auto &e : edges_) {
				if (e.src != e.dst && out_weight[e.src] > 0) {
					flow[e.src][e.dst] += (1 - tau) * visit[e.src] * e.weight / out_weight[e.src];
				}
			}
		} else {
			double total = 0;
			for (const auto &e : edges_) {
				if (e.src != e.dst) {
					total += 2 * e.weight;
				}
			}
			for (const auto &e : edges_) {
				if (e.src != e.dst && total > 0) {
					flow[e.src][e.dst] += e.weight / total;
					flow[e.dst][e.src] += e.weight / total;
				}
			}
			for (int64_t u = 0; u < n_; u++) {
				for (const auto &[v, f] : flow[u]) {
					visit[u] += f;
				}
				if (total == 0) {
					visit[u] = 1.0 / static_cast<double>(n_);
				}
			}
		}
		std::vector<int64_t> community(n_);
		std::iota(community.begin(), community.end(), 0);
		// Level graph: nodes are modules of the level below.
		std::vector<std::map<int64_t, double>> level_flow = flow;
		std::vector<double> level_visit = visit;
		std::mt19937_64 random(seed);
		double node_entropy = 0;
		for (double p : visit) {
			node_entropy += plogp(p);
		}
		while (true) {
			int64_t size = static_cast<int64_t>(level_visit.size());
			std::vector<std::map<int64_t, double>> in_flow(size);
			std::vector<double> out_total(size, 0);
			std::vector<double> in_total(size, 0);
			for (int64_t u = 0; u < size; u++) {
				for (const auto &[v, f] : level_flow[u]) {
					in_flow[v][u] += f;
					out_total[u] += f;
					in_total[v] += f;
				}
			}
			std::vector<int64_t> module(size);
			std::iota(module.begin(), module.end(), 0);
			std::vector<double> exit(out_total);
			std::vector<double> module_flow(level_visit);
			double exit_sum = std::accumulate(exit.begin(), exit.end(), 0.0);
			double exit_terms = 0;
			double module_terms = 0;
			for (int64_t m = 0; m < size; m++) {
				exit_terms += plogp(exit[m]);
				module_terms += plogp(exit[m] + module_flow[m]);
			}
			auto codelength = [&]() { return plogp(exit_sum) - 2 * exit_terms - node_entropy + module_terms; };
			bool moved_any = false;
			std::vector<int64_t> order(size);
			std::iota(order.begin(), order.end(), 0);
			for (int64_t sweep = 0; sweep < sweeps; sweep++) {
				double before = codelength();
				std::shuffle(order.begin(), order.end(), random);
				for (int64_t a : order) {
					poll();
					std::map<int64_t, std::pair<double, double>> links; // module -> (out to it, in from it)
					for (const auto &[b, f] : level_flow[a]) {
						links[module[b]].first += f;
					}
					for (const auto &[b, f] : in_flow[a]) {
						links[module[b]].second += f;
					}
					int64_t from = module[a];
					auto own = links[from];
					double from_exit = exit[from] - (out_total[a] - own.first) + own.second;
					double from_flow = module_flow[from] - level_visit[a];
					int64_t best = from;
					double best_delta = 0;
					for (const auto &[to, link] : links) {
						if (to == from) {
							continue;
						}
						double to_exit = exit[to] + (out_total[a] - link.first) - link.second;
						double to_flow = module_flow[to] + level_visit[a];
						double new_exit_sum = exit_sum - exit[from] - exit[to] + from_exit + to_exit;
						double delta = plogp(new_exit_sum) - plogp(exit_sum) -
						               2 * (plogp(from_exit) + plogp(to_exit) - plogp(exit[from]) - plogp(exit[to])) +
						               plogp(from_exit + from_flow) + plogp(to_exit + to_flow) -
						               plogp(exit[from] + module_flow[from]) - plogp(exit[to] + module_flow[to]);
						if (delta < best_delta - 1e-12) {
							best_delta = delta;
							best = to;
						}
					}
					if (best == from) {
						continue;
					}
					auto link = links[best];
					double to_exit = exit[best] + (out_total[a] - link.first) - link.second;
					exit_terms += plogp(from_exit) + plogp(to_exit) - plogp(exit[from]) - plogp(exit[best]);
					module_terms += plogp(from_exit + from_flow) + plogp(to_exit + module_flow[best] + level_visit[a]) -
					                plogp(exit[from] + module_flow[from]) - plogp(exit[best] + module_flow[best]);
					exit_sum += from_exit + to_exit - exit[from] - exit[best];
					exit[from] = from_exit;
					exit[best] = to_exit;
					module_flow[from] = from_flow;
					module_flow[best] += level_visit[a];
					module[a] = best;
					moved_any = true;
				}
				poll();
				if (before - codelength() < sweep_tolerance * std::max(1e-12, std::fabs(before))) {
					break;
				}
			}
			if (!moved_any) {
				break;
			}
			auto dense = renumber(module, community);
			int64_t folded = static_cast<int64_t>(dense.size());
			if (folded == size) {
				break;
			}
			std::vector<std::map<int64_t, double>> next_flow(folded);
			std::vector<double> next_visit(folded, 0);
			for (int64_t u = 0; u < size; u++) {
				next_visit[dense[module[u]]] += level_visit[u];
				for (const auto &[v, f] : level_flow[u]) {
					if (dense[module[u]] != dense[module[v]]) {
						next_flow[dense[module[u]]][dense[module[v]]] += f;
					}
				}
			}
			level_flow.swap(next_flow);
			level_visit.swap(next_visit);
		}
		return labelled(community);
	}
};

} // namespace

bool is_native_algorithm(const std::string &algorithm) {
	static const std::set<std::string> names = {
	    "reachable",     "distance",          "weakly_connected_component",
	    "is_connected",  "is_acyclic",        "min_bound",
	    "max_bound",     "pagerank",          "eigenvector_centrality",
	    "betweenness_centrality", "triangle", "unique_triangle",
	    "num_triangles", "triangle_count",    "local_clustering_coefficient",
	    "average_clustering_coefficient",     "label_propagation",
	    "louvain",       "leiden",            "infomap"};
	return names.count(algorithm) != 0;
}

namespace {

// A node count is checked before any array of that size is made: nodes beyond the edges' ends are
// isolated nodes, which are legitimate, but not so many that their per-node arrays cannot fit.
void check_node_count(int64_t node_count, const std::vector<Edge> &edges) {
	if (node_count < 0) {
		throw GraphError("A graph cannot have a negative number of nodes (" + std::to_string(node_count) + " given).");
	}
	constexpr double kBytesPerNode = 96;
	double needed = static_cast<double>(node_count) * kBytesPerNode;
	double ceiling = memory_ceiling();
	if (needed > ceiling) {
		throw GraphError("The graph was given " + std::to_string(node_count) + " nodes for " +
		                 std::to_string(edges.size()) + " edges; working over that many nodes needs about " +
		                 std::to_string(static_cast<int64_t>(needed / 1e6)) + " MB, more than the " +
		                 std::to_string(static_cast<int64_t>(ceiling / 1e6)) + " MB this process can hold.");
	}
	for (const auto &e : edges) {
		if (e.src < 0 || e.src >= node_count || e.dst < 0 || e.dst >= node_count) {
			throw GraphError("An edge of the graph leads to a node outside the graph's " +
			                 std::to_string(node_count) + " nodes.");
		}
	}
}

void check_bound(const std::optional<std::vector<int64_t>> &nodes, int64_t node_count, const char *end) {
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

bool reads_weights(const std::string &algorithm) {
	static const std::set<std::string> names = {
	    "distance", "betweenness_centrality", "pagerank", "eigenvector_centrality", "label_propagation",
	    "louvain",  "leiden",                 "infomap",  "weighted_degree",        "weighted_indegree",
	    "weighted_outdegree"};
	return names.count(algorithm) != 0;
}

namespace {

[[noreturn]] void refuse_size(int64_t node_count, size_t edge_count, bool result) {
	std::string graph = "The graph of " + std::to_string(node_count) + " nodes and " + std::to_string(edge_count) + " edges ";
	throw GraphError(graph + (result ? "gives this algorithm a result too large to hold."
	                                 : "needs more memory for this algorithm than the process could get."));
}

} // namespace

struct PreparedGraph::State {
	std::string algorithm;
	Options options;
	int64_t node_count;
	size_t edge_count;
	Runner runner;

	State(const std::string &algorithm, int64_t node_count, std::vector<Edge> edges, bool directed, bool weighted,
	      const Options &options, bool (*interrupted)(void *), void *interrupt_state)
	    : algorithm(algorithm), options(options), node_count(node_count), edge_count(edges.size()),
	      runner(node_count, std::move(edges), directed, weighted && reads_weights(algorithm), this->options, interrupted,
	             interrupt_state) {
	}
};

PreparedGraph::PreparedGraph(const std::string &algorithm, int64_t node_count, std::vector<Edge> edges,
                             bool directed, bool weighted, const Options &options, bool (*interrupted)(void *),
                             void *interrupt_state) {
	check_node_count(node_count, edges);
	size_t edge_count = edges.size();
	try {
		state_ = std::make_unique<State>(algorithm, node_count, std::move(edges), directed, weighted, options, interrupted,
		                                 interrupt_state);
	} catch (const std::bad_alloc &) {
		refuse_size(node_count, edge_count, false);
	}
}

PreparedGraph::~PreparedGraph() = default;

std::vector<ResultRow> PreparedGraph::run(const Bounds &bounds) {
	check_bound(bounds.sources, state_->node_count, "start");
	check_bound(bounds.targets, state_->node_count, "end");
	// The runner refers to the caller's bounds during this run only.
	struct Bound {
		Runner &runner;
		~Bound() {
			runner.set_bounds(kFree);
		}
	} bound {state_->runner};
	state_->runner.set_bounds(bounds);
	try {
		return state_->runner.run(state_->algorithm);
	} catch (const std::bad_alloc &) {
		refuse_size(state_->node_count, state_->edge_count, false);
	} catch (const std::length_error &) {
		refuse_size(state_->node_count, state_->edge_count, true);
	}
}

std::vector<ResultRow> run_algorithm(const std::string &algorithm, int64_t node_count, const std::vector<Edge> &edges,
                                     bool directed, bool weighted, const Options &options,
                                     bool (*interrupted)(void *), void *interrupt_state, const Bounds &bounds) {
	return PreparedGraph(algorithm, node_count, edges, directed, weighted, options, interrupted, interrupt_state)
	    .run(bounds);
}

} // namespace vesk::graph
