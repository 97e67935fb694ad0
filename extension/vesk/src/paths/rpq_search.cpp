#include "paths/rpq_search.hpp"

#include "common/memory_ceiling.hpp"
#include "common/stop_poll.hpp"
#include "paths/rpq_limits.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace vesk::paths {

namespace {

// The states of the deterministic automaton are sets of pattern positions; their sizes together are
// held to this many, since a repetition of a pattern whose branches differ in length makes each set
// grow with the count.
constexpr size_t kMaxAutomatonPositions = 10000000;
constexpr size_t kMaxSearchItems = 20000000;
constexpr int64_t kUnreached = INT64_MAX / 4;
// Repetitions bounded this high or higher are first searched without their bound (see find_paths).
constexpr int64_t kOpenBoundsFrom = 64;
// What a node of the walk costs in the arrays kept per node, and a node of a path kept in the search
// and then in the returned list.
constexpr double kBytesPerNode = 64;
constexpr double kBytesPerResultItem = 64;

double ResultItemsLimit();

std::string Megabytes(double bytes) {
	return std::to_string(static_cast<int64_t>(bytes / 1e6));
}

// A node count from the caller is checked before any array of that size is made.
void CheckNodeCount(int64_t node_count) {
	if (node_count < 0) {
		throw RpqError("the walk cannot have a negative number of nodes (" + std::to_string(node_count) + " given)");
	}
	const double needed = static_cast<double>(node_count) * kBytesPerNode;
	const double ceiling = MemoryCeiling();
	if (needed > ceiling) {
		throw RpqError("the walk was given " + std::to_string(node_count) +
		               " nodes; walking over that many needs about " + Megabytes(needed) + " MB, more than the " +
		               Megabytes(ceiling) + " MB this process can hold");
	}
}

const std::set<std::string> &Selectors() {
	static const std::set<std::string> names = {"ANY",   "ANY_SHORTEST", "ALL_SHORTEST",     "REACHABLE",
	                                            "ANY_K", "SHORTEST_K",   "SHORTEST_K_GROUPS"};
	return names;
}

bool CountsPaths(const std::string &selector) {
	return selector == "ANY_K" || selector == "SHORTEST_K" || selector == "SHORTEST_K_GROUPS";
}

// Whether a path (its nodes, and the edges of its hops) obeys the restrictor: TRAIL repeats no edge,
// ACYCLIC no node, SIMPLE no node except that it may end where it started.
bool Obeys(const std::string &restrictor, const std::vector<int64_t> &nodes, const std::vector<int64_t> &edges) {
	if (restrictor == "WALK") {
		return true;
	}
	if (restrictor == "TRAIL") {
		std::set<int64_t> distinct(edges.begin(), edges.end());
		return distinct.size() == edges.size();
	}
	size_t checked = nodes.size();
	if (restrictor == "SIMPLE" && nodes.size() > 1 && nodes.front() == nodes.back()) {
		checked--;
	}
	std::set<int64_t> distinct(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(checked));
	return distinct.size() == checked;
}

// One step of a search tree: the product state reached, the item it came from, the hop's label.
struct Item {
	int64_t node;
	int64_t state;
	int64_t parent;
	int64_t label;
	int64_t length;
};

class Search {
public:
	Search(const LabelAutomaton &nfa, int64_t n, const std::vector<LabelledEdge> &edges, StopPoll stop)
	    : nfa_(nfa), n_(n), stop_(stop) {
		edge_count_ = static_cast<int64_t>(edges.size());
		offsets_.assign(n + 1, 0);
		for (const auto &e : edges) {
			offsets_[e.src + 1]++;
		}
		for (int64_t u = 0; u < n; u++) {
			offsets_[u + 1] += offsets_[u];
		}
		out_.resize(edges.size());
		std::vector<int64_t> fill(offsets_.begin(), offsets_.end() - 1);
		for (size_t i = 0; i < edges.size(); i++) {
			out_[fill[edges[i].src]++] = {edges[i].dst, edges[i].label, static_cast<int64_t>(i)};
		}
		start_ = DfaState(nfa.Closure({nfa.Start()}));
	}

	// The deterministic state of a set of NFA states (built on first use): each walk then has one run.
	int64_t DfaState(const std::vector<int64_t> &set) {
		auto found = dfa_index_.find(set);
		if (found != dfa_index_.end()) {
			return found->second;
		}
		dfa_positions_ += set.size();
		if (dfa_positions_ > kMaxAutomatonPositions) {
			throw RpqError("the path pattern's repetitions need more than " + std::to_string(kMaxAutomatonPositions) +
			               " automaton positions to walk; lower the repetition bounds or repeat a pattern whose "
			               "branches have one length");
		}
		int64_t id = static_cast<int64_t>(dfa_sets_.size());
		dfa_index_.emplace(set, id);
		dfa_sets_.push_back(set);
		bool accepts = false;
		for (int64_t q : set) {
			accepts = accepts || nfa_.Accepting(q);
		}
		dfa_accepting_.push_back(accepts);
		dfa_moves_.emplace_back();
		dfa_moves_built_.push_back(false);
		if (dfa_sets_.size() > static_cast<size_t>(kMaxAutomatonStates)) {
			throw RpqError("the path pattern needs too many automaton states to walk");
		}
		return id;
	}

	// (label, next state) moves of a deterministic state.
	const std::vector<std::pair<int64_t, int64_t>> &DfaMoves(int64_t state) {
		if (!dfa_moves_built_[state]) {
			std::map<int64_t, std::vector<int64_t>> targets;
			for (int64_t q : dfa_sets_[state]) {
				for (const auto &[label, to] : nfa_.Moves(q)) {
					targets[label].push_back(to);
				}
			}
			std::vector<std::pair<int64_t, int64_t>> moves;
			for (auto &[label, to] : targets) {
				moves.emplace_back(label, DfaState(nfa_.Closure(to)));
			}
			dfa_moves_[state] = std::move(moves);
			dfa_moves_built_[state] = true;
		}
		return dfa_moves_[state];
	}

	// Every hop out of (node, state): (next node, next state, label, edge index).
	template <class Visit>
	void Hops(int64_t node, int64_t state, Visit visit) {
		auto moves = DfaMoves(state);
		for (const auto &[label, next_state] : moves) {
			for (int64_t k = offsets_[node]; k < offsets_[node + 1]; k++) {
				if (out_[k].label == label) {
					visit(out_[k].dst, next_state, label, out_[k].edge);
				}
			}
		}
	}

	std::vector<int64_t> StartStates() const {
		return {start_};
	}
	bool Accepting(int64_t state) const {
		return dfa_accepting_[state];
	}

	// The product graph of (node, automaton state) pairs reached from a start, numbered in breadth-first
	// order (0 is the start), with its hops in both directions and the first way each pair was reached.
	struct ProductHop {
		int64_t to;
		int64_t label;
		int64_t edge;
	};
	struct ProductGraph {
		std::vector<int64_t> node_of;
		std::vector<int64_t> state_of;
		std::vector<int64_t> depth;
		std::vector<int64_t> parent_hop; // index into hops of the first hop reaching the pair; -1 at the start
		std::vector<int64_t> offsets;    // hops out of pair i: hops[offsets[i] .. offsets[i + 1])
		std::vector<ProductHop> hops;
		std::vector<int64_t> from_of_hop;
		std::vector<int64_t> in_offsets; // hops into pair i: in_hops[in_offsets[i] .. in_offsets[i + 1])
		std::vector<int64_t> in_hops;
	};
	// What one end node still wants from a restricted search.
	struct EndWant {
		int64_t kept = 0;
		int64_t groups = 0;
		bool kept_this_round = false;
		bool done = false;
	};

	ProductGraph Reach(int64_t start) {
		ProductGraph graph;
		std::unordered_map<int64_t, int64_t> index;
		auto add = [&](int64_t node, int64_t state, int64_t depth, int64_t parent_hop) {
			auto inserted = index.emplace(Product(node, state), static_cast<int64_t>(graph.node_of.size()));
			if (inserted.second) {
				graph.node_of.push_back(node);
				graph.state_of.push_back(state);
				graph.depth.push_back(depth);
				graph.parent_hop.push_back(parent_hop);
				CountStep();
			}
			return inserted.first->second;
		};
		add(start, start_, 0, -1);
		for (size_t at = 0; at < graph.node_of.size(); at++) {
			graph.offsets.push_back(static_cast<int64_t>(graph.hops.size()));
			int64_t depth = graph.depth[at] + 1;
			Hops(graph.node_of[at], graph.state_of[at],
			     [&](int64_t next, int64_t next_state, int64_t label, int64_t edge) {
				     int64_t hop_index = static_cast<int64_t>(graph.hops.size());
				     int64_t to = add(next, next_state, depth, hop_index);
				     graph.hops.push_back({to, label, edge});
				     graph.from_of_hop.push_back(static_cast<int64_t>(at));
				     CountStep();
			     });
		}
		graph.offsets.push_back(static_cast<int64_t>(graph.hops.size()));
		graph.in_offsets.assign(graph.node_of.size() + 1, 0);
		for (const auto &hop : graph.hops) {
			graph.in_offsets[hop.to + 1]++;
		}
		for (size_t i = 0; i < graph.node_of.size(); i++) {
			graph.in_offsets[i + 1] += graph.in_offsets[i];
		}
		graph.in_hops.resize(graph.hops.size());
		std::vector<int64_t> fill(graph.in_offsets.begin(), graph.in_offsets.end() - 1);
		for (size_t h = 0; h < graph.hops.size(); h++) {
			graph.in_hops[fill[graph.hops[h].to]++] = static_cast<int64_t>(h);
		}
		return graph;
	}

	// Per pair of the product graph, the fewest hops to an accepting pair whose end node still wants
	// paths, ignoring the restrictor (so never more than a restricted path needs); kUnreached if none.
	std::vector<int64_t> HopsNeeded(const ProductGraph &graph, const std::vector<EndWant> &wants) {
		std::vector<int64_t> needed(graph.node_of.size(), kUnreached);
		std::vector<int64_t> queue;
		for (size_t i = 0; i < graph.node_of.size(); i++) {
			if (Accepting(graph.state_of[i]) && !wants[graph.node_of[i]].done) {
				needed[i] = 0;
				queue.push_back(static_cast<int64_t>(i));
			}
		}
		for (size_t head = 0; head < queue.size(); head++) {
			int64_t at = queue[head];
			for (int64_t h = graph.in_offsets[at]; h < graph.in_offsets[at + 1]; h++) {
				Poll();
				int64_t from = graph.from_of_hop[graph.in_hops[h]];
				if (needed[from] == kUnreached) {
					needed[from] = needed[at] + 1;
					queue.push_back(from);
				}
			}
		}
		return needed;
	}

	// The first walk that reached pair `at`: its nodes, labels and edges.
	void FirstWalkTo(const ProductGraph &graph, int64_t at, FoundPath &path, std::vector<int64_t> &edges) const {
		for (int64_t pair = at; pair >= 0;) {
			path.nodes.push_back(graph.node_of[pair]);
			int64_t hop = graph.parent_hop[pair];
			if (hop < 0) {
				break;
			}
			path.labels.push_back(graph.hops[hop].label);
			edges.push_back(graph.hops[hop].edge);
			pair = graph.from_of_hop[hop];
		}
		std::reverse(path.nodes.begin(), path.nodes.end());
		std::reverse(path.labels.begin(), path.labels.end());
	}

	// A shortest walk that already obeys the restrictor is a shortest restricted path: keep it for its
	// end node, so that only the other end nodes need the restricted search.
	void TakeValidShortestWalks(const ProductGraph &graph, const std::string &restrictor, std::vector<EndWant> &wants,
	                            std::vector<FoundPath> &found) {
		std::vector<int64_t> shortest(n_, -1);
		for (size_t i = 0; i < graph.node_of.size(); i++) {
			Poll();
			int64_t end = graph.node_of[i];
			if (!Accepting(graph.state_of[i]) || wants[end].done ||
			    (shortest[end] >= 0 && shortest[end] != graph.depth[i])) {
				continue;
			}
			shortest[end] = graph.depth[i];
			FoundPath path;
			std::vector<int64_t> edges;
			FirstWalkTo(graph, static_cast<int64_t>(i), path, edges);
			if (Obeys(restrictor, path.nodes, edges)) {
				CountKept(path.nodes.size());
				kept_.insert({path.nodes, path.labels});
				found.push_back(std::move(path));
				wants[end].kept = 1;
				wants[end].done = true;
			}
		}
	}

	// Keeps the current path when it ends exactly at the round's bound, in an accepting state, at an
	// end node that still wants paths.
	void TakeIfWanted(const ProductGraph &graph, int64_t at, int64_t depth, int64_t bound,
	                  const std::vector<int64_t> &nodes, const std::vector<int64_t> &labels,
	                  const std::string &selector, int64_t k, std::vector<EndWant> &wants,
	                  std::vector<FoundPath> &found) {
		if (depth != bound || !Accepting(graph.state_of[at])) {
			return;
		}
		EndWant &want = wants[nodes.back()];
		if (want.done || !kept_.insert({nodes, labels}).second) {
			return;
		}
		CountKept(nodes.size());
		found.push_back({nodes, labels, 0, 0});
		want.kept++;
		want.kept_this_round = true;
		bool counted = selector == "ANY_K" || selector == "SHORTEST_K";
		if ((counted && want.kept >= k) || (!counted && selector != "ALL_SHORTEST" && selector != "SHORTEST_K_GROUPS")) {
			want.done = true;
			ends_done_++;
		}
	}

	// Ends a round: an end node that got paths this round has its shortest (ALL_SHORTEST) or one more
	// length group (SHORTEST_K_GROUPS). Whether any end node stopped wanting paths since the last call.
	bool CloseRound(const std::string &selector, int64_t k, std::vector<EndWant> &wants) {
		for (auto &want : wants) {
			if (!want.kept_this_round || want.done) {
				want.kept_this_round = false;
				continue;
			}
			want.kept_this_round = false;
			want.groups++;
			if (selector == "ALL_SHORTEST" || (selector == "SHORTEST_K_GROUPS" && want.groups >= k)) {
				want.done = true;
				ends_done_++;
			}
		}
		bool changed = ends_done_ != ends_done_seen_;
		ends_done_seen_ = ends_done_;
		return changed;
	}

	// Called in every inner loop of a search: throws WalkInterrupted once the run was asked to stop.
	void Poll() {
		if (stop_.StopAsked()) {
			throw WalkInterrupted();
		}
	}

	// Called before a path of `nodes` nodes is kept: the paths kept from every start together are held
	// to what one call may return.
	void CountKept(size_t nodes) {
		kept_items_ += nodes;
		// The limit is read once per search: reading the machine's memory costs a system call.
		if (static_cast<double>(kept_items_) > result_items_limit_) {
			CheckResultItems(kept_items_);
		}
	}

	void CountStep() {
		Poll();
		if (++steps_ > kMaxSearchItems) {
			throw RpqError("the restricted path search took more than " + std::to_string(kMaxSearchItems) +
			               " steps; narrow the start nodes or the pattern");
		}
	}

	// The paths a selector keeps from `start` under a restrictor, found by iterative deepening: each
	// round walks depth first the restricted paths whose length plus a lower bound on the hops still
	// needed (the walk distance to an end node that still wants paths) stays within the round's
	// bound, and keeps the paths that end exactly at the bound. Memory holds the product graph
	// reached from `start`, the current path and the paths kept, never the paths explored.
	void Restricted(int64_t start, const std::string &restrictor, const std::string &selector, int64_t k,
	                std::vector<FoundPath> &found) {
		steps_ = 0;
		ends_done_ = 0;
		ends_done_seen_ = 0;
		kept_.clear();
		ProductGraph graph = Reach(start);
		const bool one_per_end = !CountsPaths(selector) && selector != "ALL_SHORTEST";
		std::vector<EndWant> wants(n_);
		if (one_per_end) {
			TakeValidShortestWalks(graph, restrictor, wants, found);
		}
		if (restrictor == "ACYCLIC") {
			// An acyclic path that ends where it starts has no hop: the start is done once its empty path is
			// taken, rather than searched for at every length.
			if (Accepting(graph.state_of[0]) && !wants[start].done) {
				CountKept(1);
				kept_.insert({{start}, {}});
				found.push_back({{start}, {}, 0, 0});
				wants[start].groups = 1;
			}
			if (!wants[start].done) {
				wants[start].done = true;
				ends_done_++;
			}
		}
		std::vector<int64_t> needed = HopsNeeded(graph, wants);
		int64_t bound = needed[0];
		std::vector<int64_t> nodes;
		std::vector<int64_t> labels;
		std::vector<int32_t> visits(n_, 0);
		std::vector<char> used(edge_count_, 0);
		struct Frame {
			int64_t at;
			int64_t next_hop;
			int64_t via; // the hop that led here; -1 at the start
			bool closed;
		};
		std::vector<Frame> stack;
		while (bound < kUnreached) {
			int64_t next_bound = kUnreached;
			stack.clear();
			stack.push_back({0, graph.offsets[0], -1, false});
			nodes.assign(1, start);
			labels.clear();
			visits[start] = 1;
			TakeIfWanted(graph, 0, 0, bound, nodes, labels, selector, k, wants, found);
			while (!stack.empty()) {
				Frame &top = stack.back();
				int64_t depth = static_cast<int64_t>(stack.size()) - 1;
				if (top.closed || top.next_hop == graph.offsets[top.at + 1]) {
					if (depth > 0) {
						visits[nodes.back()]--;
						used[graph.hops[top.via].edge] = 0;
						nodes.pop_back();
						labels.pop_back();
					}
					stack.pop_back();
					continue;
				}
				int64_t via = top.next_hop++;
				const ProductHop &hop = graph.hops[via];
				CountStep();
				int64_t node = graph.node_of[hop.to];
				bool closes = false;
				if (restrictor == "TRAIL") {
					if (used[hop.edge]) {
						continue;
					}
				} else if (visits[node] > 0) {
					if (restrictor == "SIMPLE" && node == start) {
						closes = true;
					} else {
						continue;
					}
				}
				int64_t reach_bound = depth + 1 + needed[hop.to];
				if (needed[hop.to] >= kUnreached) {
					continue;
				}
				if (reach_bound > bound) {
					next_bound = std::min(next_bound, reach_bound);
					continue;
				}
				visits[node]++;
				used[hop.edge] = 1;
				nodes.push_back(node);
				labels.push_back(hop.label);
				stack.push_back({hop.to, graph.offsets[hop.to], via, closes});
				TakeIfWanted(graph, hop.to, depth + 1, bound, nodes, labels, selector, k, wants, found);
			}
			visits[start] = 0;
			if (CloseRound(selector, k, wants)) {
				needed = HopsNeeded(graph, wants);
			}
			bound = next_bound;
		}
	}

	// One shortest accepted walk from `start` to each end node, listed by end node: a breadth-first
	// search over (node, automaton state) pairs that visits each pair once, so its work grows with the
	// pairs reached and their hops, never with the walks among them. Each end's walk is the first the
	// breadth-first order meets, the one a search over every walk in order of length keeps. With
	// `ends_only` a walk comes back as its ends and hop count (FoundPath::hops).
	void FirstWalks(int64_t start, bool ends_only, std::vector<FoundPath> &found) {
		// Stamps mark what this start reached: the arrays are cleared once, not per start.
		if (++stamp_ == 0) {
			for (auto &marks : reached_) {
				std::fill(marks.begin(), marks.end(), 0);
			}
			std::fill(end_mark_.begin(), end_mark_.end(), 0);
			stamp_ = 1;
		}
		end_mark_.resize(n_, 0);
		end_pair_.resize(n_, 0);
		pairs_.clear();
		std::vector<int64_t> ends;
		MarkReached(start, start_);
		pairs_.push_back({start, start_, -1, -1, 0});
		for (size_t at = 0; at < pairs_.size(); at++) {
			Poll();
			const Pair pair = pairs_[at];
			if (Accepting(pair.state) && end_mark_[pair.node] != stamp_) {
				end_mark_[pair.node] = stamp_;
				end_pair_[pair.node] = static_cast<int64_t>(at);
				ends.push_back(pair.node);
			}
			const auto moves = DfaMoves(pair.state);
			for (const auto &[label, next_state] : moves) {
				for (int64_t e = offsets_[pair.node]; e < offsets_[pair.node + 1]; e++) {
					if (out_[e].label == label && MarkReached(out_[e].dst, next_state)) {
						pairs_.push_back({out_[e].dst, next_state, static_cast<int64_t>(at), label, pair.hops + 1});
					}
				}
			}
		}
		std::sort(ends.begin(), ends.end());
		for (int64_t end : ends) {
			const Pair &last = pairs_[end_pair_[end]];
			FoundPath path;
			if (ends_only) {
				CountKept(last.hops == 0 ? 1 : 2);
				path.nodes = last.hops == 0 ? std::vector<int64_t> {start} : std::vector<int64_t> {start, end};
				path.hops = last.hops;
			} else {
				CountKept(static_cast<size_t>(last.hops) + 1);
				for (int64_t at = end_pair_[end]; at >= 0; at = pairs_[at].from) {
					path.nodes.push_back(pairs_[at].node);
					if (pairs_[at].from >= 0) {
						path.labels.push_back(pairs_[at].label);
					}
				}
				std::reverse(path.nodes.begin(), path.nodes.end());
				std::reverse(path.labels.begin(), path.labels.end());
			}
			found.push_back(std::move(path));
		}
	}

	// Marks (node, state) reached from the current start; whether it was not yet.
	bool MarkReached(int64_t node, int64_t state) {
		if (static_cast<size_t>(state) >= reached_.size()) {
			reached_.resize(state + 1);
		}
		auto &marks = reached_[state];
		if (marks.empty()) {
			// One array of marks per automaton state the search enters, each as long as the nodes.
			reached_bytes_ += static_cast<double>(n_) * sizeof(uint32_t);
			if (reached_bytes_ > MemoryCeiling() / 2) {
				throw RpqError("the path search needs more memory than this process can hold; narrow the pattern");
			}
			marks.assign(n_, 0);
		}
		if (marks[node] == stamp_) {
			return false;
		}
		marks[node] = stamp_;
		return true;
	}

	// Walks in order of length from `start`: each product state is expanded while `expand` allows.
	template <class Expand, class Accept>
	void BreadthFirst(int64_t start, Expand expand, Accept accept) {
		items_.clear();
		for (int64_t q : StartStates()) {
			items_.push_back({start, q, -1, -1, 0});
		}
		for (size_t head = 0; head < items_.size(); head++) {
			Item item = items_[head];
			Poll();
			if (!expand(item)) {
				continue;
			}
			if (Accepting(item.state)) {
				accept(static_cast<int64_t>(head));
			}
			Hops(item.node, item.state, [&](int64_t next, int64_t next_state, int64_t label, int64_t) {
				Poll();
				items_.push_back({next, next_state, static_cast<int64_t>(head), label, item.length + 1});
			});
			if (items_.size() > kMaxSearchItems) {
				throw RpqError("the path search built more than " + std::to_string(kMaxSearchItems) +
				               " partial paths; narrow the start nodes, the pattern or k");
			}
		}
	}

	FoundPath PathOf(int64_t index) const {
		FoundPath path;
		for (int64_t at = index; at >= 0; at = items_[at].parent) {
			path.nodes.push_back(items_[at].node);
			if (items_[at].parent >= 0) {
				path.labels.push_back(items_[at].label);
			}
		}
		std::reverse(path.nodes.begin(), path.nodes.end());
		std::reverse(path.labels.begin(), path.labels.end());
		return path;
	}
	const Item &GetItem(int64_t index) const {
		return items_[index];
	}
	int64_t Product(int64_t node, int64_t state) const {
		return state * n_ + node;
	}

	// All shortest accepted paths to each end node: a BFS DAG over product states, enumerated back.
	void AllShortest(int64_t start, std::vector<FoundPath> &found) {
		std::map<int64_t, int64_t> dist;
		std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> preds; // product -> (pred product, label)
		std::vector<int64_t> frontier;
		for (int64_t q : StartStates()) {
			dist[Product(start, q)] = 0;
			frontier.push_back(Product(start, q));
		}
		std::map<int64_t, int64_t> best; // end node -> shortest accepted length
		for (int64_t level = 0; !frontier.empty(); level++) {
			for (int64_t p : frontier) {
				if (Accepting(p / n_) && best.count(p % n_) == 0) {
					best[p % n_] = level;
				}
			}
			std::vector<int64_t> next_frontier;
			for (int64_t p : frontier) {
				Hops(p % n_, p / n_, [&](int64_t next, int64_t next_state, int64_t label, int64_t) {
					Poll();
					int64_t q = Product(next, next_state);
					auto d = dist.find(q);
					if (d == dist.end()) {
						dist[q] = level + 1;
						next_frontier.push_back(q);
						preds[q].push_back({p, label});
					} else if (d->second == level + 1) {
						preds[q].push_back({p, label});
					}
				});
			}
			frontier.swap(next_frontier);
			if (dist.size() > kMaxSearchItems) {
				throw RpqError("the path search grew too large; narrow the start nodes or the pattern");
			}
		}
		for (const auto &[end, length] : best) {
			std::set<std::pair<std::vector<int64_t>, std::vector<int64_t>>> seen;
			std::vector<int64_t> nodes{end};
			std::vector<int64_t> labels;
			std::function<void(int64_t)> back = [&](int64_t p) {
				Poll();
				if (dist[p] == 0) {
					CountKept(nodes.size());
					std::vector<int64_t> n(nodes.rbegin(), nodes.rend());
					std::vector<int64_t> l(labels.rbegin(), labels.rend());
					if (seen.insert({n, l}).second) {
						found.push_back({n, l, 0, 0});
					}
					return;
				}
				for (const auto &[pred, label] : preds[p]) {
					nodes.push_back(pred % n_);
					labels.push_back(label);
					back(pred);
					nodes.pop_back();
					labels.pop_back();
				}
			};
			for (int64_t q = 0; q < static_cast<int64_t>(dfa_sets_.size()); q++) {
				auto d = dist.find(Product(end, q));
				if (Accepting(q) && d != dist.end() && d->second == length) {
					back(Product(end, q));
				}
			}
		}
	}

	// The paths of the first k lengths to each end node: a breadth-first layering of (product state,
	// length) pairs, each product state at its first k lengths only, enumerated back. Memory holds the
	// pairs, never the walks explored.
	void ShortestGroups(int64_t start, int64_t k, std::vector<FoundPath> &found) {
		struct Pair {
			int64_t product;
			int64_t length;
			std::vector<std::pair<int64_t, int64_t>> preds; // (pair index, label)
		};
		std::vector<Pair> pairs;
		std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>> lengths; // product -> (length, pair)
		std::vector<int64_t> frontier;
		for (int64_t q : StartStates()) {
			lengths[Product(start, q)].push_back({0, static_cast<int64_t>(pairs.size())});
			frontier.push_back(static_cast<int64_t>(pairs.size()));
			pairs.push_back({Product(start, q), 0, {}});
		}
		std::unordered_map<int64_t, std::vector<int64_t>> groups; // end node -> accepted lengths
		std::vector<int64_t> accepted;                            // pairs whose paths are kept
		for (int64_t level = 0; !frontier.empty(); level++) {
			for (int64_t at : frontier) {
				const int64_t p = pairs[at].product;
				if (!Accepting(p / n_)) {
					continue;
				}
				auto &kept = groups[p % n_];
				if (kept.empty() || kept.back() != level) {
					if (static_cast<int64_t>(kept.size()) >= k) {
						continue;
					}
					kept.push_back(level);
				}
				accepted.push_back(at);
			}
			std::vector<int64_t> next_frontier;
			for (int64_t at : frontier) {
				const int64_t p = pairs[at].product;
				Hops(p % n_, p / n_, [&](int64_t next, int64_t next_state, int64_t label, int64_t) {
					Poll();
					auto &seen = lengths[Product(next, next_state)];
					if (!seen.empty() && seen.back().first == level + 1) {
						pairs[seen.back().second].preds.push_back({at, label});
						return;
					}
					if (static_cast<int64_t>(seen.size()) >= k) {
						return;
					}
					seen.push_back({level + 1, static_cast<int64_t>(pairs.size())});
					next_frontier.push_back(static_cast<int64_t>(pairs.size()));
					pairs.push_back({Product(next, next_state), level + 1, {{at, label}}});
				});
			}
			frontier.swap(next_frontier);
			if (pairs.size() > kMaxSearchItems) {
				throw RpqError("the path search grew too large; narrow the start nodes or the pattern");
			}
		}
		std::set<std::pair<std::vector<int64_t>, std::vector<int64_t>>> seen;
		std::vector<int64_t> nodes;
		std::vector<int64_t> labels;
		std::function<void(int64_t)> back = [&](int64_t at) {
			Poll();
			nodes.push_back(pairs[at].product % n_);
			if (pairs[at].preds.empty()) {
				CountKept(nodes.size());
				std::vector<int64_t> n(nodes.rbegin(), nodes.rend());
				std::vector<int64_t> l(labels.rbegin(), labels.rend());
				if (seen.insert({n, l}).second) {
					found.push_back({std::move(n), std::move(l), 0, 0});
				}
			}
			for (const auto &[pred, label] : pairs[at].preds) {
				labels.push_back(label);
				back(pred);
				labels.pop_back();
			}
			nodes.pop_back();
		};
		for (int64_t at : accepted) {
			back(at);
		}
	}

private:
	struct Hop {
		int64_t dst;
		int64_t label;
		int64_t edge;
	};
	const LabelAutomaton &nfa_;
	int64_t n_;
	StopPoll stop_;
	int64_t start_ = 0;
	std::vector<int64_t> offsets_;
	std::vector<Hop> out_;
	std::map<std::vector<int64_t>, int64_t> dfa_index_;
	std::vector<std::vector<int64_t>> dfa_sets_;
	std::vector<bool> dfa_accepting_;
	std::vector<std::vector<std::pair<int64_t, int64_t>>> dfa_moves_;
	std::vector<bool> dfa_moves_built_;
	std::vector<Item> items_;
	int64_t edge_count_ = 0;
	size_t dfa_positions_ = 0;
	size_t steps_ = 0;
	size_t kept_items_ = 0;
	double result_items_limit_ = ResultItemsLimit();
	int64_t ends_done_ = 0;
	int64_t ends_done_seen_ = 0;
	std::set<std::pair<std::vector<int64_t>, std::vector<int64_t>>> kept_;
	// FirstWalks: per automaton state, the stamp of the last start that reached each node; per node,
	// the stamp of the last start it was an end of, and the pair that first ended there; the pairs reached
	// from the current start, each with the pair and hop that first reached it.
	struct Pair {
		int64_t node;
		int64_t state;
		int64_t from; // -1 at the start
		int64_t label;
		int64_t hops;
	};
	std::vector<std::vector<uint32_t>> reached_;
	std::vector<uint32_t> end_mark_;
	std::vector<int64_t> end_pair_;
	std::vector<Pair> pairs_;
	uint32_t stamp_ = 0;
	double reached_bytes_ = 0;
};

// Keeps, per end node, the paths the selector asks for out of `paths` (all from one start), in
// order of length; fills group and rank for SHORTEST_K_GROUPS.
void SelectPaths(std::vector<FoundPath> paths, const std::string &selector, int64_t k, std::vector<FoundPath> &out) {
	std::stable_sort(paths.begin(), paths.end(), [](const FoundPath &a, const FoundPath &b) {
		return std::make_pair(a.nodes.back(), HopCount(a)) < std::make_pair(b.nodes.back(), HopCount(b));
	});
	size_t i = 0;
	while (i < paths.size()) {
		size_t j = i;
		while (j < paths.size() && paths[j].nodes.back() == paths[i].nodes.back()) {
			j++;
		}
		int64_t shortest = HopCount(paths[i]);
		int64_t group = 0;
		int64_t last_length = -1;
		int64_t rank = 0;
		for (size_t at = i; at < j; at++) {
			FoundPath path = paths[at];
			int64_t length = HopCount(path);
			if (selector == "ANY" || selector == "ANY_SHORTEST" || selector == "REACHABLE") {
				out.push_back(path);
				break;
			}
			if (selector == "ALL_SHORTEST") {
				if (length != shortest) {
					break;
				}
				out.push_back(path);
				continue;
			}
			if (selector == "SHORTEST_K_GROUPS") {
				if (length != last_length) {
					group++;
					rank = 0;
					last_length = length;
				}
				if (group > k) {
					break;
				}
				path.group = group;
				path.rank = ++rank;
				out.push_back(path);
				continue;
			}
			if (static_cast<int64_t>(at - i) >= k) {
				break;
			}
			out.push_back(path);
		}
		i = j;
	}
}

// The most path nodes one call may return: kMaxResultItems, or fewer when this process's memory is smaller.
double ResultItemsLimit() {
	return std::min(static_cast<double>(kMaxResultItems), MemoryCeiling() / 2 / kBytesPerResultItem);
}

} // namespace

void CheckResultItems(size_t items) {
	const double limit = ResultItemsLimit();
	if (static_cast<double>(items) > limit) {
		throw RpqError("the paths found hold more than " + std::to_string(static_cast<int64_t>(limit)) +
		               " nodes in all, more than one walk can return; narrow the start nodes, the pattern or k");
	}
}

bool OneWalkPerEnd(const std::string &selector, const std::string &restrictor) {
	return restrictor == "WALK" && (selector == "ANY" || selector == "ANY_SHORTEST" || selector == "REACHABLE");
}

void CheckWalkSettings(const std::string &selector, int64_t k, const std::string &restrictor) {
	if (Selectors().count(selector) == 0) {
		throw RpqError("the selector \"" + selector +
		               "\" is none of ALL_SHORTEST, ANY, ANY_K, ANY_SHORTEST, REACHABLE, SHORTEST_K, "
		               "SHORTEST_K_GROUPS");
	}
	if (restrictor != "WALK" && restrictor != "TRAIL" && restrictor != "SIMPLE" && restrictor != "ACYCLIC") {
		throw RpqError("the restrictor \"" + restrictor + "\" is none of ACYCLIC, SIMPLE, TRAIL, WALK");
	}
	if (CountsPaths(selector) && k < 1) {
		throw RpqError("the selector " + selector + " needs k of at least 1, got " + std::to_string(k));
	}
}

std::vector<FoundPath> SearchPaths(const LabelAutomaton &automaton, int64_t node_count,
                                   const std::vector<LabelledEdge> &edges, const std::vector<int64_t> &starts,
                                   const std::string &selector, int64_t k, const std::string &restrictor,
                                   bool (*interrupted)(void *), void *interrupt_state, bool ends_only) {
	CheckWalkSettings(selector, k, restrictor);
	CheckNodeCount(node_count);
	for (const auto &e : edges) {
		if (e.src < 0 || e.src >= node_count || e.dst < 0 || e.dst >= node_count) {
			throw RpqError("an edge leads to a node outside the walk's " + std::to_string(node_count) + " nodes");
		}
	}
	Search search(automaton, node_count, edges, StopPoll(interrupted, interrupt_state));
	std::vector<FoundPath> out;
	for (int64_t start : starts) {
		if (start < 0 || start >= node_count) {
			throw RpqError("a start node lies outside the walk's nodes");
		}
		std::vector<FoundPath> found;
		if (OneWalkPerEnd(selector, restrictor)) {
			search.FirstWalks(start, ends_only, out);
			continue;
		}
		if (restrictor != "WALK") {
			search.Restricted(start, restrictor, selector, k, found);
			SelectPaths(std::move(found), selector, k, out);
			continue;
		}
		if (selector == "SHORTEST_K_GROUPS") {
			search.ShortestGroups(start, k, found);
			SelectPaths(std::move(found), selector, k, out);
			continue;
		}
		if (selector == "ALL_SHORTEST") {
			search.AllShortest(start, found);
			SelectPaths(std::move(found), selector, k, out);
			continue;
		}
		std::unordered_map<int64_t, int64_t> expanded;
		std::unordered_map<int64_t, std::vector<int64_t>> lengths;
		std::set<std::pair<std::vector<int64_t>, std::vector<int64_t>>> seen;
		std::map<int64_t, int64_t> accepted_per_end;
		auto expand = [&](const Item &item) {
			int64_t p = search.Product(item.node, item.state);
			if (selector == "SHORTEST_K_GROUPS") {
				auto &seen_lengths = lengths[p];
				if (std::find(seen_lengths.begin(), seen_lengths.end(), item.length) == seen_lengths.end()) {
					if (static_cast<int64_t>(seen_lengths.size()) >= k) {
						return false;
					}
					seen_lengths.push_back(item.length);
				}
				return true;
			}
			int64_t limit = CountsPaths(selector) ? k : 1;
			return ++expanded[p] <= limit;
		};
		// Walks come in order of length, so an end node that has what the selector keeps needs no more.
		std::unordered_map<int64_t, std::pair<int64_t, int64_t>> kept_per_end; // end -> (paths, length groups)
		std::unordered_map<int64_t, int64_t> last_length;
		auto accept = [&](int64_t index) {
			const Item &item = search.GetItem(index);
			auto &[paths, groups] = kept_per_end[item.node];
			if (selector == "SHORTEST_K_GROUPS") {
				auto last = last_length.find(item.node);
				if (last == last_length.end() || last->second != item.length) {
					if (groups >= k) {
						return;
					}
					groups++;
					last_length[item.node] = item.length;
				}
			} else if (paths >= (CountsPaths(selector) ? k : 1)) {
				return;
			}
			search.CountKept(static_cast<size_t>(item.length) + 1);
			FoundPath path = search.PathOf(index);
			if (seen.insert({path.nodes, path.labels}).second) {
				found.push_back(std::move(path));
				paths++;
			}
		};
		search.BreadthFirst(start, expand, accept);
		SelectPaths(std::move(found), selector, k, out);
	}
	return out;
}

std::vector<FoundPath> FindPaths(const std::string &regex, const std::vector<std::string> &label_names,
                                 int64_t node_count, const std::vector<LabelledEdge> &edges,
                                 const std::vector<int64_t> &starts, const std::string &selector, int64_t k,
                                 const std::string &restrictor, bool (*interrupted)(void *), void *interrupt_state,
                                 bool ends_only) {
	CheckWalkSettings(selector, k, restrictor);
	// First with large bounds dropped: the pattern then matches more paths. No repetition in a path
	// runs more non-empty rounds than the path has hops, so when every path kept is no longer than
	// the lowest bound dropped, each also matches the pattern as written, and the shortest ones of
	// the wider pattern are the shortest ones of the pattern as written.
	LabelAutomaton opened(regex, label_names, kOpenBoundsFrom);
	auto found =
	    SearchPaths(opened, node_count, edges, starts, selector, k, restrictor, interrupted, interrupt_state, ends_only);
	int64_t longest = 0;
	for (const auto &path : found) {
		longest = std::max(longest, HopCount(path));
	}
	if (opened.SmallestOpenedBound() == INT64_MAX || longest <= opened.SmallestOpenedBound()) {
		return found;
	}
	found.clear();
	LabelAutomaton exact(regex, label_names);
	return SearchPaths(exact, node_count, edges, starts, selector, k, restrictor, interrupted, interrupt_state,
	                   ends_only);
}

} // namespace vesk::paths
