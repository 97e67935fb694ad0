// Centralities: pagerank, eigenvector and betweenness.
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

std::vector<ResultRow> Runner::Pagerank() {
	RequireNonNegativeStrengths("PageRank");
	double alpha = Option("damping_factor", 0.85);
	double tolerance = Option("tolerance", 1e-6);
	int64_t max_iter = CountOption("max_iter", 200, 1);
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
			Poll();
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
	return PerNode(rank);
}

std::vector<ResultRow> Runner::EigenvectorCentrality() {
	RequireNonNegativeStrengths("Eigenvector centrality");
	double tolerance = Option("tolerance", 1e-6);
	int64_t max_iter = CountOption("max_iter", 200, 1);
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
			Poll();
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
			return PerNode(x);
		}
		Poll();
	}
	throw GraphError("Eigenvector centrality did not converge within max_iter=" +
	                 std::to_string(static_cast<int64_t>(Option("max_iter", 200))) + " iterations.");
}

std::vector<ResultRow> Runner::BetweennessCentrality() {
	RequireNonNegativeWeights();
	// Exact unless the caller asks for a sample: an estimate from a few sources can be off by more than
	// the value itself on skewed graphs, and nothing in the result would say so.
	std::vector<double> centrality(n_, 0);
	std::vector<int64_t> sources(n_);
	std::iota(sources.begin(), sources.end(), 0);
	int64_t pivots = options_.count("num_pivots") != 0 ? CountOption("num_pivots", n_, 1) : n_;
	if (pivots < n_) {
		std::vector<int64_t> chosen;
		for (int64_t i = 0; i < pivots; i++) {
			chosen.push_back(i * n_ / pivots);
		}
		sources = chosen;
	}
	// The state of one source's search, allocated once: after each search only the nodes it reached (all of
	// them in `order`) are reset, so a source costs what its search visits, not the size of the graph.
	std::vector<int64_t> order;
	order.reserve(n_);
	std::vector<std::vector<int64_t>> preds(n_);
	std::vector<double> sigma(n_, 0);
	std::vector<double> dist(n_, kInfinity);
	std::vector<double> delta(n_, 0);
	std::vector<char> done(n_, 0);
	using Item = std::pair<double, int64_t>;
	std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
	for (int64_t s : sources) {
		sigma[s] = 1;
		dist[s] = 0;
		if (!weighted_) {
			// Every edge weighs 1: breadth-first order is the order of distance, and `order` is the queue.
			order.push_back(s);
			for (size_t head = 0; head < order.size(); head++) {
				int64_t u = order[head];
				for (int64_t k = out_.begin(u); k < out_.end(u); k++) {
					int64_t v = out_.targets[k];
					if (dist[v] == kInfinity) {
						dist[v] = dist[u] + 1;
						order.push_back(v);
					}
					if (dist[v] == dist[u] + 1) {
						sigma[v] += sigma[u];
						preds[v].push_back(u);
					}
				}
				Poll();
			}
		} else {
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
						preds[v].assign(1, u);
						heap.push({nd, v});
					} else if (std::fabs(nd - dist[v]) <= 1e-12 && !done[v]) {
						sigma[v] += sigma[u];
						preds[v].push_back(u);
					}
				}
				Poll();
			}
		}
		for (auto it = order.rbegin(); it != order.rend(); ++it) {
			int64_t w = *it;
			for (int64_t v : preds[w]) {
				delta[v] += sigma[v] / sigma[w] * (1 + delta[w]);
			}
			if (w != s) {
				centrality[w] += delta[w];
			}
		}
		for (int64_t v : order) {
			preds[v].clear();
			sigma[v] = 0;
			dist[v] = kInfinity;
			delta[v] = 0;
			done[v] = 0;
		}
		order.clear();
		Poll();
	}
	double scale = n_ > 2 ? 1.0 / static_cast<double>((n_ - 1) * (n_ - 2)) : 1.0;
	scale *= static_cast<double>(n_) / static_cast<double>(std::max<int64_t>(1, sources.size()));
	for (auto &c : centrality) {
		c *= scale;
	}
	return PerNode(centrality);
}

} // namespace vesk::graph
