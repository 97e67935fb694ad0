// Communities: label propagation, Louvain, Leiden and Infomap.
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

// Numbers the modules of `assign` densely in order of first appearance and moves every original
// node's `community` onto the new numbers; returns module -> dense number.
std::map<int64_t, int64_t> Renumber(const std::vector<int64_t> &assign, std::vector<int64_t> &community) {
	std::map<int64_t, int64_t> dense;
	for (int64_t module : assign) {
		// The size is read before the insertion, so a new module takes the next free number, while
		// emplace leaves a module already present alone: 5, 2, 5 gives 5 -> 0 and 2 -> 1.
		dense.emplace(module, static_cast<int64_t>(dense.size()));
	}
	for (auto &c : community) {
		// `community` holds indexes into `assign`, so each original node follows its node of this
		// level to that node's module, then to the module's dense number.
		c = dense[assign[c]];
	}
	return dense;
}

// Renumber over modules 0..assign.size()-1, in arrays: returns module -> dense number (-1 for an empty module)
// and sets `count` to the number of modules in use.
std::vector<int64_t> RenumberDense(const std::vector<int64_t> &assign, std::vector<int64_t> &community,
                                   int64_t &count) {
	std::vector<int64_t> dense(assign.size(), -1);
	count = 0;
	for (int64_t module : assign) {
		// The module number is itself the index here, so every value in `assign` must lie below
		// assign.size().
		if (dense[module] < 0) {
			dense[module] = count++;
		}
	}
	for (auto &c : community) {
		c = dense[assign[c]];
	}
	return dense;
}

} // namespace

// Merges parallel and opposite edges into one weight per pair, listed under both ends with
// neighbours ascending: 0->1 of weight 2 and 1->0 of weight 3 give 5 in both lists. Self-loops are
// dropped, so a caller that needs their weight has to add it separately.
std::vector<std::vector<std::pair<int64_t, double>>> Runner::UndirectedWeights() const {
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

// Turns arbitrary community ids into labels from 1 up, in order of first appearance by node id: 7,
// 3, 7 becomes 1, 2, 1. Ids may therefore be sparse when they arrive here.
std::vector<ResultRow> Runner::Labelled(const std::vector<int64_t> &community) {
	std::map<int64_t, int64_t> number;
	std::vector<double> values(n_);
	for (int64_t u = 0; u < n_; u++) {
		auto found = number.find(community[u]);
		if (found == number.end()) {
			found = number.emplace(community[u], static_cast<int64_t>(number.size()) + 1).first;
		}
		values[u] = static_cast<double>(found->second);
	}
	return PerNode(values);
}

// Each node in turn takes the label with the most edge weight among its neighbours. Labels change
// in place, so later nodes of a sweep already see the earlier moves. It ends after a sweep without
// a change or after max_sweeps; with 0 sweeps each node keeps its own label.
std::vector<ResultRow> Runner::LabelPropagation() {
	RequireNonNegativeStrengths("Label propagation");
	int64_t sweeps = CountOption("max_sweeps", 10, 0);
	auto seed = static_cast<uint64_t>(Option("randomization_seed", 8675309));
	auto adjacency = UndirectedWeights();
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
			// -1 lies below a vote of weight 0, so a node whose label no neighbour carries still
			// gives it up for such a vote.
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
			Poll();
		}
		Poll();
		if (!changed) {
			break;
		}
	}
	return Labelled(label);
}

// Greedy modularity moves of single nodes between neighbouring communities. `assign` is both the
// starting partition and the result, and its ids must lie below the node count because they index
// the per-community arrays. The phase tells the caller whether a node moved and whether the sweeps
// settled before max_sweeps.
Runner::MovePhase Runner::MoveNodes(const std::vector<std::vector<std::pair<int64_t, double>>> &adjacency,
                                     const std::vector<double> &inner, std::vector<int64_t> &assign,
                                     int64_t max_sweeps, double resolution, double tolerance,
                                     std::mt19937_64 &random) {
	auto size = static_cast<int64_t>(adjacency.size());
	MovePhase phase;
	double total = 0;
	std::vector<double> strength(size, 0);
	std::vector<double> community_strength(size, 0);
	for (int64_t u = 0; u < size; u++) {
		// `inner` already counts both ends of the edges inside the node, so it is added once, like
		// the neighbour weights that follow.
		strength[u] = inner[u];
		for (const auto &[v, w] : adjacency[u]) {
			strength[u] += w;
		}
		total += strength[u];
		community_strength[assign[u]] += strength[u];
	}
	if (total == 0) {
		// Without any weight the gains below would divide by zero, and no move could matter.
		phase.settled = true;
		return phase;
	}
	std::vector<int64_t> order(size);
	std::iota(order.begin(), order.end(), 0);
	std::shuffle(order.begin(), order.end(), random);
	// The weight from the node being moved to each community, and the communities it touches (ascending, so that
	// of equal gains the smallest community wins).
	std::vector<double> link(size, 0);
	std::vector<char> linked(size, 0);
	std::vector<int64_t> touched;
	while (!phase.settled && phase.sweeps < max_sweeps) {
		phase.sweeps++;
		// What this sweep's moves add to the modularity (2 / total for each unit of gain).
		double risen = 0;
		for (int64_t u : order) {
			touched.clear();
			int64_t current = assign[u];
			// The current community is entered first, so that its link weight is reset below even
			// when no neighbour belongs to it.
			linked[current] = 1;
			touched.push_back(current);
			for (const auto &[v, w] : adjacency[u]) {
				int64_t c = assign[v];
				if (!linked[c]) {
					linked[c] = 1;
					touched.push_back(c);
				}
				link[c] += w;
			}
			std::sort(touched.begin(), touched.end());
			// The node leaves its community before the gains are compared, so staying and moving
			// are measured alike. Two nodes joined by weight 1 have total 2 and strength 1 each:
			// staying gains 0, joining the other gains 1 - 1 * 1 / 2 = 0.5, and the modularity
			// rises by 2 * 0.5 / 2 = 0.5.
			community_strength[current] -= strength[u];
			double stay_gain = link[current] - resolution * strength[u] * community_strength[current] / total;
			double best_gain = stay_gain;
			int64_t best = current;
			for (int64_t c : touched) {
				double gain = link[c] - resolution * strength[u] * community_strength[c] / total;
				if (gain > best_gain + 1e-12) {
					best_gain = gain;
					best = c;
				}
			}
			// Clearing just the touched entries keeps the cost of a move at the node's degree
			// instead of the number of communities.
			for (int64_t c : touched) {
				link[c] = 0;
				linked[c] = 0;
			}
			// This also runs when the node stays, since its strength was taken out above.
			community_strength[best] += strength[u];
			if (best != current) {
				risen += 2 * (best_gain - stay_gain) / total;
				assign[u] = best;
				phase.moved = true;
			}
			Poll();
		}
		// The negated comparison ends the loop on a NaN as well. The moves of the last sweep are
		// kept even if they gained too little to go on.
		phase.settled = !(risen > tolerance);
		Poll();
	}
	return phase;
}

// Alternates moving nodes and folding communities into nodes of a smaller graph. Throughout,
// `community` maps each original node to its node of the current level. `nodes` and `loops` stay
// unchanged because the last pass works on the original graph again.
std::vector<int64_t> Runner::LouvainCommunities(const std::vector<std::vector<std::pair<int64_t, double>>> &nodes,
                                                const std::vector<double> &loops, int64_t levels, int64_t sweeps,
                                                double resolution, double tolerance, std::mt19937_64 &random) {
	std::vector<int64_t> community(n_);
	std::iota(community.begin(), community.end(), 0);
	auto adjacency = nodes;
	auto inner = loops;
	int64_t size = n_;
	bool folded = false;
	for (int64_t level = 0; level < levels && size > 0; level++) {
		std::vector<int64_t> assign(size);
		std::iota(assign.begin(), assign.end(), 0);
		auto phase = MoveNodes(adjacency, inner, assign, sweeps, resolution, tolerance, random);
		if (!phase.moved) {
			break;
		}
		int64_t count = 0;
		auto dense = RenumberDense(assign, community, count);
		// RenumberDense has already carried this level's moves into `community`, so leaving here
		// loses nothing; a further fold would not shrink the graph or would go unused.
		if (count == size || level + 1 == levels) {
			break;
		}
		// Fold each community into one node; its inner edges (both directions) become its inner weight.
		std::vector<std::vector<int64_t>> members(count);
		for (int64_t u = 0; u < size; u++) {
			members[dense[assign[u]]].push_back(u);
		}
		std::vector<double> folded_inner(count, 0);
		std::vector<std::vector<std::pair<int64_t, double>>> folded_adjacency(count);
		std::vector<double> link(count, 0);
		std::vector<char> linked(count, 0);
		std::vector<int64_t> touched;
		for (int64_t a = 0; a < count; a++) {
			touched.clear();
			for (int64_t u : members[a]) {
				folded_inner[a] += inner[u];
				for (const auto &[v, w] : adjacency[u]) {
					int64_t b = dense[assign[v]];
					if (a == b) {
						// An inner edge is met from both of its ends, so weight 3 between two
						// members adds 6, the same double count that self-loops get in `loops`.
						folded_inner[a] += w;
						continue;
					}
					if (!linked[b]) {
						linked[b] = 1;
						touched.push_back(b);
					}
					link[b] += w;
				}
			}
			std::sort(touched.begin(), touched.end());
			folded_adjacency[a].reserve(touched.size());
			for (int64_t b : touched) {
				folded_adjacency[a].emplace_back(b, link[b]);
				link[b] = 0;
				linked[b] = 0;
			}
			Poll();
		}
		inner.swap(folded_inner);
		adjacency.swap(folded_adjacency);
		size = count;
		folded = true;
	}
	if (folded) {
		// A folded community moves as a whole; the original nodes move once more from the communities found.
		MoveNodes(nodes, loops, community, sweeps, resolution, tolerance, random);
	}
	// The last pass can empty a community, so the ids may have gaps, but they stay below n_.
	return community;
}

double Runner::Modularity(const std::vector<std::vector<std::pair<int64_t, double>>> &nodes,
                          const std::vector<double> &loops, const std::vector<int64_t> &community,
                          double resolution) const {
	std::vector<double> inside(n_, 0);
	std::vector<double> strength(n_, 0);
	double total = 0;
	for (int64_t u = 0; u < n_; u++) {
		double own = loops[u];
		inside[community[u]] += loops[u];
		for (const auto &[v, w] : nodes[u]) {
			own += w;
			if (community[v] == community[u]) {
				inside[community[u]] += w;
			}
		}
		strength[community[u]] += own;
		total += own;
	}
	if (total == 0) {
		return 0;
	}
	double q = 0;
	for (int64_t c = 0; c < n_; c++) {
		q += inside[c] / total - resolution * (strength[c] / total) * (strength[c] / total);
	}
	return q;
}

std::vector<int64_t> Runner::BestLouvainCommunities(int64_t levels, int64_t sweeps, double resolution,
                                                    double tolerance, uint64_t seed) {
	const auto nodes = UndirectedWeights();
	// Weight inside each node: both ends of its self-loops.
	std::vector<double> loops(n_, 0);
	int64_t arcs = 0;
	for (const auto &e : edges_) {
		if (e.src == e.dst) {
			loops[e.src] += 2 * e.weight;
		}
	}
	for (const auto &list : nodes) {
		arcs += static_cast<int64_t>(list.size());
	}
	// The moves are greedy, so one visiting order can settle on a local optimum a few percent short of another's.
	// Small graphs take the best of several orders, drawn one after another from the seed; the larger the graph,
	// the fewer orders, down to one.
	const int64_t work = std::max<int64_t>(1, n_ + arcs);
	// The integer division yields 0 once the work exceeds the budget; the clamp still grants one
	// run.
	const int64_t runs = std::clamp<int64_t>(kLouvainRunBudget / work, 1, kLouvainRuns);
	std::mt19937_64 random(seed);
	std::vector<int64_t> best;
	double best_modularity = -kInfinity;
	for (int64_t run = 0; run < runs; run++) {
		auto community = LouvainCommunities(nodes, loops, levels, sweeps, resolution, tolerance, random);
		double modularity = Modularity(nodes, loops, community, resolution);
		// The margin keeps the earlier run on a tie, so rounding noise does not decide between
		// equal partitions.
		if (modularity > best_modularity + 1e-12) {
			best_modularity = modularity;
			best.swap(community);
		}
		Poll();
	}
	return best;
}

std::vector<ResultRow> Runner::Louvain() {
	RequireNonNegativeStrengths("Louvain");
	// Checked for their form only: the levels go on while one moves a node, and each level's sweeps while one
	// raises the modularity by more than sweep_tolerance.
	CountOption("max_levels", 1, 1);
	CountOption("max_sweeps", 10, 1);
	auto seed = static_cast<uint64_t>(Option("randomization_seed", 8675309));
	double tolerance = Option("sweep_tolerance", 1e-4);
	return Labelled(BestLouvainCommunities(kUnboundedLevels, kSweepsPerLevel, 1.0, tolerance, seed));
}

// Takes the best Louvain partition and splits each community into its connected parts, so nodes
// with one label are always linked through nodes of that label. The seed is fixed, not read from
// the options.
std::vector<ResultRow> Runner::Leiden() {
	RequireNonNegativeStrengths("Leiden");
	double resolution = Option("resolution", 1.0);
	// Written as a negation so that NaN is refused too.
	if (!(resolution > 0)) {
		throw GraphError("The Leiden resolution must be greater than 0.");
	}
	int64_t levels = CountOption("max_levels", 100, 1);
	auto community = BestLouvainCommunities(levels, kSweepsPerLevel, resolution, 1e-7, 8675309);
	auto adjacency = UndirectedWeights();
	std::vector<int64_t> part(n_, -1);
	int64_t next = 0;
	for (int64_t u = 0; u < n_; u++) {
		if (part[u] >= 0) {
			continue;
		}
		part[u] = next;
		std::vector<int64_t> stack {u};
		while (!stack.empty()) {
			int64_t x = stack.back();
			stack.pop_back();
			for (const auto &[v, w] : adjacency[x]) {
				// The fill crosses only edges inside the community of `u`. A community 0, 1, 2
				// whose one inner edge is 0-1 becomes the parts 0, 1 and 2 alone.
				if (part[v] < 0 && community[v] == community[u]) {
					part[v] = next;
					stack.push_back(v);
				}
			}
		}
		next++;
	}
	return Labelled(part);
}

// p * log2(p) tends to 0 at 0, and a difference of flows that rounding pushed slightly below 0
// also gives 0 instead of NaN.
double Runner::Plogp(double p) {
	return p > 0 ? p * std::log2(p) : 0.0;
}

// Minimises the two-level map equation, the code length of a random walk over modules. It first
// derives visit rates and arc flows, then greedily moves nodes between modules, folds the modules
// into nodes and repeats until a level brings no move or no smaller graph.
std::vector<ResultRow> Runner::Infomap() {
	RequireNonNegativeStrengths("Infomap");
	int64_t sweeps = CountOption("max_sweeps", 10, 1);
	double tau = Option("teleportation_rate", 0.15);
	double sweep_tolerance = Option("sweep_tolerance", 1e-4);
	auto seed = static_cast<uint64_t>(Option("randomization_seed", 8675309));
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
		// The nested runner shares the interrupt callback and its state, so the ranking can be
		// stopped like the rest of the run.
		Runner ranker(n_, edges_, true, weighted_, rank_options, stop_poll_.Stopped(), stop_poll_.State());
		auto rank = ranker.Pagerank();
		std::vector<double> out_weight(n_, 0);
		for (const auto &e : edges_) {
			out_weight[e.src] += e.weight;
		}
		for (int64_t u = 0; u < n_; u++) {
			visit[u] = rank[u].value;
		}
		for (const auto &e : edges_) {
			if (e.src != e.dst && out_weight[e.src] > 0) {
				// With tau 0.15, a node visited at 0.4 with out-edges of weight 1 and 3 sends 0.85
				// * 0.4 * 1 / 4 = 0.085 along the lighter one. Self-loops count in `out_weight`,
				// so their share appears in no arc.
				flow[e.src][e.dst] += (1 - tau) * visit[e.src] * e.weight / out_weight[e.src];
			}
		}
	} else {
		double total = 0;
		for (const auto &e : edges_) {
			if (e.src != e.dst) {
				// Each edge counts for both directions, so all flows sum to 1. The path 0-1-2 with
				// weights 1 has total 4, 0.25 on each arc and visits 0.25, 0.5, 0.25.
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
	// Taken once over the original nodes and kept for all levels, because folding changes the
	// modules but not the nodes being coded.
	double node_entropy = 0;
	for (double p : visit) {
		node_entropy += Plogp(p);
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
		// Each node starts as its own module, so all its outgoing flow is exit flow.
		std::vector<double> exit(out_total);
		std::vector<double> module_flow(level_visit);
		double exit_sum = std::accumulate(exit.begin(), exit.end(), 0.0);
		double exit_terms = 0;
		double module_terms = 0;
		for (int64_t m = 0; m < size; m++) {
			exit_terms += Plogp(exit[m]);
			module_terms += Plogp(exit[m] + module_flow[m]);
		}
		auto codelength = [&]() { return Plogp(exit_sum) - 2 * exit_terms - node_entropy + module_terms; };
		bool moved_any = false;
		std::vector<int64_t> order(size);
		std::iota(order.begin(), order.end(), 0);
		for (int64_t sweep = 0; sweep < sweeps; sweep++) {
			double before = codelength();
			std::shuffle(order.begin(), order.end(), random);
			for (int64_t a : order) {
				Poll();
				std::map<int64_t, std::pair<double, double>> links; // module -> (out to it, in from it)
				for (const auto &[b, f] : level_flow[a]) {
					links[module[b]].first += f;
				}
				for (const auto &[b, f] : in_flow[a]) {
					links[module[b]].second += f;
				}
				int64_t from = module[a];
				auto own = links[from];
				// Without `a` the module loses a's flow to outside but gains its members' flow
				// into `a`. With exit 0.4, a's outflow 0.5, of which 0.2 stays inside, and 0.1
				// coming in, the new exit is 0.4 - 0.3 + 0.1 = 0.2.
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
					double delta = Plogp(new_exit_sum) - Plogp(exit_sum) -
					               2 * (Plogp(from_exit) + Plogp(to_exit) - Plogp(exit[from]) - Plogp(exit[to])) +
					               Plogp(from_exit + from_flow) + Plogp(to_exit + to_flow) -
					               Plogp(exit[from] + module_flow[from]) - Plogp(exit[to] + module_flow[to]);
					// A move must shorten the code by more than the margin; among equal savings
					// the smallest module wins, as `links` is in ascending order.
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
				// The running sums must be updated while `exit` and `module_flow` still hold the
				// old values, which are subtracted here.
				exit_terms += Plogp(from_exit) + Plogp(to_exit) - Plogp(exit[from]) - Plogp(exit[best]);
				module_terms += Plogp(from_exit + from_flow) + Plogp(to_exit + module_flow[best] + level_visit[a]) -
				                Plogp(exit[from] + module_flow[from]) - Plogp(exit[best] + module_flow[best]);
				exit_sum += from_exit + to_exit - exit[from] - exit[best];
				exit[from] = from_exit;
				exit[best] = to_exit;
				module_flow[from] = from_flow;
				module_flow[best] += level_visit[a];
				module[a] = best;
				moved_any = true;
			}
			Poll();
			// The saving is relative to the code length: from 3 bits, a tolerance of 1e-4 stops
			// the sweeps when one saves less than 0.0003. The floor keeps the threshold above 0 at
			// a length near 0.
			if (before - codelength() < sweep_tolerance * std::max(1e-12, std::fabs(before))) {
				break;
			}
		}
		if (!moved_any) {
			break;
		}
		auto dense = Renumber(module, community);
		int64_t folded = static_cast<int64_t>(dense.size());
		// Nodes moved but no module emptied, so another level would have the same size;
		// `community` already holds the result.
		if (folded == size) {
			break;
		}
		std::vector<std::map<int64_t, double>> next_flow(folded);
		std::vector<double> next_visit(folded, 0);
		for (int64_t u = 0; u < size; u++) {
			next_visit[dense[module[u]]] += level_visit[u];
			for (const auto &[v, f] : level_flow[u]) {
				// Flow inside a module is dropped, so the folded graph has no self arcs and a
				// folded node's outflow equals its module's exit flow. The visits are summed in
				// full.
				if (dense[module[u]] != dense[module[v]]) {
					next_flow[dense[module[u]]][dense[module[v]]] += f;
				}
			}
		}
		level_flow.swap(next_flow);
		level_visit.swap(next_visit);
	}
	return Labelled(community);
}

} // namespace vesk::graph
