// Triangles and clustering coefficients.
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

// The simple undirected neighbour sets (no self-loops, no repeats), sorted.
std::vector<std::vector<int64_t>> SimpleNeighbours(int64_t n, const std::vector<Edge> &edges) {
	// Edge ends index this vector directly, so both must be node ids from 0 to n - 1.
	std::vector<std::vector<int64_t>> out(n);
	for (const auto &e : edges) {
		if (e.src != e.dst) {
			out[e.src].push_back(e.dst);
			out[e.dst].push_back(e.src);
		}
	}
	// Sorting must come first: unique drops only adjacent repeats, and EachTriangle's binary
	// search and merge rely on ascending lists.
	for (auto &list : out) {
		std::sort(list.begin(), list.end());
		list.erase(std::unique(list.begin(), list.end()), list.end());
	}
	return out;
}

} // namespace

// Visits each triangle once as a < b < c, whatever the direction or number of its edges. For edges
// 0-1, 1-2 and 0-2, the pair (0, 1) yields c = 2, while (0, 2) and (1, 2) find no larger common
// neighbour.
template <class Visit>
void Runner::EachTriangle(Visit visit) {
	auto nbrs = SimpleNeighbours(n_, edges_);
	for (int64_t a = 0; a < n_; a++) {
		for (int64_t b : nbrs[a]) {
			if (b <= a) {
				continue;
			}
			// Common neighbours c > b of a and b.
			auto ia = std::upper_bound(nbrs[a].begin(), nbrs[a].end(), b);
			auto ib = std::upper_bound(nbrs[b].begin(), nbrs[b].end(), b);
			// A merge of the two sorted tails: the smaller head cannot be in the other list, so it
			// is skipped.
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
		Poll();
	}
}

std::vector<ResultRow> Runner::UniqueTriangle() {
	std::vector<ResultRow> rows;
	EachTriangle([&](int64_t a, int64_t b, int64_t c) { rows.push_back({a, b, c, 0}); });
	return rows;
}

std::vector<ResultRow> Runner::Triangle() {
	std::vector<ResultRow> rows;
	EachTriangle([&](int64_t a, int64_t b, int64_t c) {
		int64_t t[3] = {a, b, c};
		// The ids arrive ascending and distinct, so next_permutation runs through all six orders
		// before it returns false.
		do {
			rows.push_back({t[0], t[1], t[2], 0});
		} while (std::next_permutation(t, t + 3));
	});
	return rows;
}

std::vector<double> Runner::TrianglesPerNode() {
	std::vector<double> count(n_, 0);
	EachTriangle([&](int64_t a, int64_t b, int64_t c) {
		count[a]++;
		count[b]++;
		count[c]++;
	});
	return count;
}

std::vector<ResultRow> Runner::NumTriangles() {
	double total = 0;
	EachTriangle([&](int64_t, int64_t, int64_t) { total++; });
	return {ResultRow {-1, -1, -1, total}};
}

std::vector<ResultRow> Runner::TriangleCount() {
	return PerNode(TrianglesPerNode());
}

std::vector<double> Runner::Clustering() {
	auto triangles = TrianglesPerNode();
	auto nbrs = SimpleNeighbours(n_, edges_);
	std::vector<double> out(n_, 0);
	for (int64_t u = 0; u < n_; u++) {
		double d = static_cast<double>(nbrs[u].size());
		// The share of neighbour pairs that are themselves linked: with 3 neighbours and 1
		// triangle, 2 * 1 / (3 * 2) = 1/3. Below two neighbours there is no pair and the divisor
		// could be zero.
		out[u] = d < 2 ? 0.0 : 2.0 * triangles[u] / (d * (d - 1));
	}
	return out;
}

std::vector<ResultRow> Runner::LocalClusteringCoefficient() {
	return PerNode(Clustering());
}

std::vector<ResultRow> Runner::AverageClusteringCoefficient() {
	auto values = Clustering();
	double sum = std::accumulate(values.begin(), values.end(), 0.0);
	// Nodes with fewer than two neighbours stay in the mean as zeros.
	return {ResultRow {-1, -1, -1, n_ == 0 ? 0.0 : sum / static_cast<double>(n_)}};
}

} // namespace vesk::graph
